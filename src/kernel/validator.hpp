#pragma once
// Declarative validation of decoded request records.
//
// Each request record declares its rules once, next to the record, as a
// Schema found by argument-dependent lookup:
//
//   struct CreateBaseRequest {
//     std::string name;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//   };
//   inline const kernel::validation::Schema<CreateBaseRequest>& ValidationSchema(
//       kernel::validation::Tag<CreateBaseRequest>) {
//     static const kernel::validation::Schema<CreateBaseRequest> schema{
//         {"name", &CreateBaseRequest::name, "required,max=128"},
//         {"note", &CreateBaseRequest::note, "omitempty,max=500"},
//         {"tags", &CreateBaseRequest::tags, "max=10,dive,required,max=32"},
//     };
//     return schema;
//   }
//
// The first text is the field's JSON name (anything from the first "," on is
// ignored, so a json tag like "display_name,omitempty" may be given as is).
// Rules are separated by ",": required, omitempty, omitzero, len=N, min=N, max=N,
// eq=X, ne=X, gt=N, gte=N, lt=N, lte=N, oneof=a b 'c d', email, url, uuid,
// uuid4, numeric, and dive (the rules after it apply to each list element).
// Lengths of texts count characters, of lists elements; numbers compare by
// value. An empty optional passes when its first rule is omitempty or
// omitzero and otherwise fails that first rule; a present optional passes
// required. omitempty skips the rules after it for a zero value (empty text,
// 0, no elements) that is not a present optional; omitzero also for a
// present optional holding a zero value ("given but empty").
// Fields that hold a record with its own schema (directly, optional, or as
// list elements after dive) are validated by that schema, each failure named
// by the nested field's own name.
//
// Schemas are parsed once and only read afterwards, so one schema serves any
// number of threads.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel/jsonapi.hpp"

namespace kernel::validation {

template <class T>
class Schema;

// The lookup tag of ValidationSchema: a record T is validated by the schema
// that `ValidationSchema(Tag<T>)` returns.
template <class T>
struct Tag {};

template <class T>
concept Validated = requires {
  { ValidationSchema(Tag<T>{}) } -> std::convertible_to<const Schema<T>&>;
};

namespace detail {

// The parsed rules of one field; defined where the rules are checked.
struct Plan;
std::shared_ptr<const Plan> ParsePlan(std::string_view name, std::string_view rules);

// One value as the rules see it.
struct Probe {
  enum class Kind : unsigned char { String, Signed, Unsigned, Float, Bool, List, Record };
  Kind kind = Kind::Record;
  bool absent = false;   // an empty optional
  bool pointer = false;  // a present optional
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::size_t size = 0;  // list length
};

// Collects the failures of one validation.
class Report {
 public:
  // One failed rule of the field called name.
  void Fail(std::string_view name, std::string_view rule);
  // A failure of the declaration itself; the whole result becomes one 400.
  void Invalid(std::string text);
  std::vector<jsonapi::ErrorObject> Take();

 private:
  std::vector<jsonapi::ErrorObject> errors_;
  std::optional<std::string> invalid_;
};

// Checks the field's own rules (those before dive). True when the value is to
// be looked into further: its list elements or its nested record.
bool CheckField(const Plan& plan, const Probe& value, Report& report);
bool Dives(const Plan& plan);
// Checks the rules after dive on list element index; true when the element is
// to be looked into further.
bool CheckElement(const Plan& plan, std::size_t index, const Probe& value, Report& report);

template <class M>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class M>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class M>
Probe ProbeOf(const M& v) {
  Probe p;
  if constexpr (IsOptional<M>::value) {
    if (!v) {
      p.absent = true;
      return p;
    }
    p = ProbeOf(*v);
    p.pointer = true;
  } else if constexpr (std::is_same_v<M, bool>) {
    p.kind = Probe::Kind::Bool;
    p.b = v;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    p.kind = Probe::Kind::Signed;
    p.i = v;
  } else if constexpr (std::is_integral_v<M>) {
    p.kind = Probe::Kind::Unsigned;
    p.u = v;
  } else if constexpr (std::is_floating_point_v<M>) {
    p.kind = Probe::Kind::Float;
    p.f = v;
  } else if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    p.kind = Probe::Kind::String;
    p.text = v;
  } else if constexpr (IsVector<M>::value) {
    p.kind = Probe::Kind::List;
    p.size = v.size();
  } else {
    static_assert(Validated<M>, "a nested record needs its own ValidationSchema");
    p.kind = Probe::Kind::Record;
  }
  return p;
}

// Validates a nested record (present optionals included) by its own schema.
template <class M>
void Descend(const M& v, Report& report) {
  if constexpr (IsOptional<M>::value) {
    if (v) Descend(*v, report);
  } else if constexpr (Validated<M>) {
    ValidationSchema(Tag<M>{}).Run(v, report);
  }
}

template <class M>
void RunInner(const M& v, const Plan& plan, Report& report) {
  if constexpr (IsVector<M>::value) {
    if (!Dives(plan)) return;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (CheckElement(plan, i, ProbeOf(v[i]), report)) Descend(v[i], report);
    }
  } else {
    Descend(v, report);
  }
}

template <class M>
void RunField(const M& v, const Plan& plan, Report& report) {
  if (!CheckField(plan, ProbeOf(v), report)) return;
  if constexpr (IsOptional<M>::value) {
    RunInner(*v, plan, report);  // present: CheckField refuses empty optionals
  } else {
    RunInner(v, plan, report);
  }
}

}  // namespace detail

// One declared field of record T.
template <class T>
class Field {
 public:
  template <class M>
  Field(std::string_view name, M T::*member, std::string_view rules = {})
      : plan_(detail::ParsePlan(name, rules)),
        run_([member](const T& record, const detail::Plan& plan, detail::Report& report) {
          detail::RunField(record.*member, plan, report);
        }) {}

  void Run(const T& record, detail::Report& report) const { run_(record, *plan_, report); }

 private:
  std::shared_ptr<const detail::Plan> plan_;
  std::function<void(const T&, const detail::Plan&, detail::Report&)> run_;
};

// The declared fields of record T, checked in declaration order.
template <class T>
class Schema {
 public:
  Schema(std::initializer_list<Field<T>> fields) : fields_(fields) {}

  void Run(const T& record, detail::Report& report) const {
    for (const auto& f : fields_) f.Run(record, report);
  }

  std::vector<jsonapi::ErrorObject> Validate(const T& record) const {
    detail::Report report;
    Run(record, report);
    return report.Take();
  }

 private:
  std::vector<Field<T>> fields_;
};

// Turns failed rules into error objects: per failing field one 422
// "Validation error" with detail "<name> is <rule>" and the pointer
// "/data/attributes/<name>"; a faulty declaration gives one 400
// "Invalid request". Holds no state: one instance serves all requests.
class Validator {
 public:
  template <Validated T>
  std::vector<jsonapi::ErrorObject> ValidateStruct(const T& record) const {
    return ValidationSchema(Tag<T>{}).Validate(record);
  }
};

inline Validator New() { return Validator{}; }

}  // namespace kernel::validation
