#pragma once
// The entity frame's declaration: a CRUD entity is its record, one field
// table and the rules where it differs. Everything else (table, body
// decoding, validation, SQL, resource, sort allow-list, list and datatable
// parameters, error answers, routes, soft delete) is derived by the frame
// (core/entity/frame.hpp).
//
//   struct Vocation : core::entity::Record {
//     std::string name;
//     std::optional<std::int64_t> sortkey;
//     std::string note;
//     bool is_active = true;                        // the create's default
//   };
//
//   const core::entity::Entity<Vocation>& VocationEntity() {
//     namespace e = core::entity;
//     static const e::Entity<Vocation> entity{
//         .type = "vocation", .table = "vocations", .route = "/vocation", .permission = "vocation",
//         .errors = {.module = "18", .prefix = "VOCATION"},
//         .fields = {
//             e::Attr("name", &Vocation::name).Size(64).NotNull().Unique().Required().Searchable().Sortable(),
//             e::SortKey(&Vocation::sortkey),
//             e::Attr("note", &Vocation::note).Size(255).OmitEmpty().Searchable().Sortable(),
//             e::Active(&Vocation::is_active),
//         },
//     };
//     return entity;
//   }
//
// Stores and writes (the members marked so below): every write is one
// transaction with the entity's steps; a delete may remove its row, skip the
// reference guard or add a check after it; reads and writes may run under a
// scope from the request; the rows may live in a store the entity supplies.
//   .rules = {.conflict_status = 400, .hard_delete = true, .reference_guard = false, .own_table = false},
//   .hooks = {.scope = ..., .write_check = ..., .after_guard = StillInUse, .steps = {...},
//             .after_commit = [](const kernel::Context& ctx, e::Change, const Base& b) { return Notify(ctx, b); }},
//   .store = ...,
//
// The kind of a field follows from its member's type:
//   std::string                  text: a JSON string; null counts as absent; trimmed unless Untrimmed()
//   std::optional<std::int64_t>  number: a JSON integer; null is absent on create and clears on update
//   bool                         flag: a JSON boolean; null counts as absent
//   kernel::Id                   reference: UUID text; blank clears, null is absent,
//                                other text answers 422 "<name> is invalid UUID"
//   std::int64_t                 integer: a JSON integer, NOT NULL DEFAULT 0, always shown; null is absent
//   double                       real: any JSON number; shown shortest ("0", "21.5")
//   std::optional<TimePoint>     instant: RFC 3339 text, any offset or fraction; datetime(3) UTC;
//                                shown to the second with "Z"
//   std::optional<std::chrono::year_month_day>  date: "YYYY-MM-DD", a real calendar day
//   std::optional<std::chrono::seconds>         clock time: "HH:MM" or "HH:MM:SS"; `time` NULL is no clock
// Unset instants, dates and clock times are shown null, or left out with
// OmitEmpty; a null member is absent unless NullClears; an empty text is
// refused like any text that does not parse, so none can be cleared by "".
// The create starts from a value-initialised record, so the record's member
// initialisers are the create's defaults.
//
// Lists, datatables and routes (core/entity/lists.hpp, core/entity/routes.hpp):
//   .list = {.search = {"filter[search]", "search"}, .pick = e::FirstNumber, .cap = 100,
//            .non_positive = e::ReadAll, .order = e::NoOrder},
//   .routes = {.get = true, .param = "id", .nested = true},
//   .list_answer = GroupByBase,        // a grouped answer in place of the list of resources
// the list's keys and chains, pick, default size, cap, what a size of 0 or
// less means, the meta shape (page, limit/offset), the datatable's own keys
// and window (page or start/length), sort and order, a query filter that
// refuses or fails; which standard routes exist, the path parameter, GET
// /get/:<param>, extra routes before or after, public routes, a second group,
// own handlers, nested answers.
//
// Attributes beyond the columns:
//   .audit = {.shown = {e::CreatedBy, e::CreatedAt, e::UpdatedAt}, .after = "name",
//             .omit_empty = true, .authors = e::AuthorIdAndName},
//   .resource_type = [](const Base& b) { return b.hems ? std::string("hems_base") : std::string("base"); },
//   .attribute_order = e::KeyOrder::Lexical,
// which audit attributes show, where, left out when empty, as names, ids or
// {id, name}; the resource type per row; the attributes in lexical key order.
// Options are chained on the field (each documented at Field below):
//   e::Attr("take_off", &Flight::take_off).Message("invalid RFC3339 datetime")
//   e::Attr("duration", &Flight::duration).Seconds()          // std::int64_t nanoseconds
//   e::Attr("consumption", &Heli::consumption).Decimal(10, 2) // double
//   e::Attr("export_id", &Land::export_id).Size(10).NullWhenEmpty()
//   e::Attr("weight", &Medicine::weight).Hidden()
//   e::Attr("note", &Medicine::note).SortBy("COALESCE(NULLIF(`medicines`.`note`, ''), `medicines`.`dose`)")
//   e::Attr("no", &Notice::no).Unsigned().Bits(32).Assigned()
//   e::Attr("opc_id", &Patient::opc_id).BlankRefused()
//   e::Attr("phone", &Contact::phone).NullClears()
//   e::Attr("mission_id", &Flight::mission_id).RequiredAlways()
//   e::Attr("from_icao_id", &Flight::from_icao_id).ClearedWhenAbsent()
//   e::Attr("type", &Category::type).Normalize(e::Lower).Rules(e::Write::Create, "required,oneof=a b c")
//   e::Input("role_ids", &User::role_ids)                     // body::Member<std::vector<std::string>>
// and the update's variants and the first-refusal rule are Rules members:
//   .rules = {.update_checks_id = false, .update_takes_create_type = true,
//             .update_nulls = e::Rules::Nulls::Count, .first_refusal_only = true}
// as are the order of each write's own checks and one refusal of every blank
// required text of a create:
//   .rules = {.check_order = {.create = {"code", "land_id"}, .update = {"code", "state_id"}},
//             .blank_required = e::General(422, parts::Invalid("code and name are required", "/data/attributes"))}
//
// The order of a write's checks: the body decodes (else 400 "Invalid JSON");
// data.type, Required and the validator Rules (failures together, 422, with
// the codes ErrorFamily::validator_codes says); on
// an update the path and data.id checks and at least one attribute; then
// each field's own checks in field order, or in the declared check order
// (trimming, Normalize, blank and parse refusals; all of them, or only the
// first), then before_write.
// Attributes beyond the columns (core/entity/relations.hpp), each a field
// shown at its place in the field list:
//   e::Computed("country_name", [](const Site& s, const Found& f, e::AttributeWriter& w) {
//     if (auto it = f.countries.find(s.country_id); it != f.countries.end()) w.Text("country_name", it->second);
//   }),
//     from the page's lookup: Hooks::page_lookup (run on the store once per
//     page as it is read) or Hooks::lookup, holding the Found; no column.
//   e::Attr("name", &Site::name).ShownBy([](const Site& s, const Found& f, e::AttributeWriter& w) { ... }),
//     a stored field shown computed the same way.
//   e::Embedded("group", GroupEntity(), &Item::group_id),
//   e::Embedded("country", CountryEntity(), &Site::country_id, {.deleted_too = true, .members = {"id", "name"}}),
//     the row the member names, loaded by id once per page through the other
//     entity's own frame (live rows only unless deleted_too; its own
//     relations come along, again once per page, so two levels cost no query
//     per row), shown as that frame's resource or as an object of the chosen
//     members of its attributes; left out when there is none. An entity
//     never embeds itself, directly or through others.
//   e::Links("tag_ids", &Item::tag_ids, {.table = "item_tags", .owner = "item_id", .target = "tag_id"},
//            e::Objects("tags", TagEntity())).OmitEmpty(),
//     an id list (std::vector<kernel::Id>) in a link table, loaded once per
//     page, written in the transaction of the create or update (the update
//     replaces the set); repeats dropped by bytes or by text (.dedupe), link
//     rows with an own id and times (.row_id), shown as ids and/or as the
//     linked resources under another name; the link table's foreign key
//     refuses an unknown id. The link tables come from RelationTablesOf(e).
//   e::Joined("author_name", &Item::author_name, "CONCAT_WS(' ', `au`.`first_name`, `au`.`last_name`)",
//             "LEFT JOIN `users` `au` ON `au`.`id` = `items`.`created_by`"),
//     a read-only select-list expression over a LEFT JOIN; every column the
//     frame itself writes into SQL is quoted and qualified with its table, so
//     joined tables may share column names, and a column may be named
//     `column`.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/errors.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/routes.hpp"
#include "core/entity/member.hpp"
#include "kernel/any_value.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/validator.hpp"

namespace core::entity {

using core::db::TimePoint;
using kernel::Id;

// What every entity record holds besides its own fields: the id (first
// column) and the Audit columns with the soft delete (last columns).
struct Record {
  Id id;
  std::optional<TimePoint> created_at;
  Id created_by;
  std::optional<TimePoint> updated_at;
  Id updated_by;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;
};

// What a field holds, as its member's type gives it (see the table at the top).
enum class Kind : std::uint8_t {
  Text,
  Number,
  Flag,
  Reference,
  // ---- field kinds ----
  Instant,   // std::optional<TimePoint>
  Date,      // std::optional<std::chrono::year_month_day>
  Clock,     // std::optional<std::chrono::seconds>, the time since midnight
  Real,      // double
  Integer,   // std::int64_t, NOT NULL
  TextList,  // std::vector<std::string>, inputs only
};

// The part a field plays in the Catalog columns.
enum class Role : std::uint8_t { Plain, SortKey, Active };

// What a write is.
enum class Write : std::uint8_t { Create, Update };

// One attribute of a request body as decoded (and, for the kinds read from
// text, as parsed by the frame before it is set).
struct Decoded {
  enum class State : std::uint8_t { Absent, Null, Value };
  State state = State::Absent;
  std::string text;         // Text, Reference, Instant, Date, Clock
  std::int64_t number = 0;  // Number, Integer (Seconds: as stored)
  bool flag = false;        // Flag
  // ---- field kinds ----
  double real = 0;                                  // Real
  std::vector<std::string> list;                    // TextList
  std::optional<TimePoint> instant;                 // Instant, parsed
  std::optional<std::chrono::year_month_day> date;  // Date, parsed
  std::optional<std::chrono::seconds> clock;        // Clock, parsed

  bool Given() const { return state == State::Value; }
};

// The order in which a writer puts the members of an object.
enum class KeyOrder : std::uint8_t {
  Written,  // as written
  Lexical,  // by key, bytewise (as a JSON encoder of a key-value map writes them)
};

class ArrayWriter;

// Appends the members of one JSON object to an answer (the braces are the
// caller's). Hand-written answers use it too:
//
//   std::string out = "{";
//   {
//     core::entity::AttributeWriter w(out, core::entity::KeyOrder::Lexical);
//     w.Real("max_n1", 97.5);
//     w.Object("helicopter", [&](core::entity::AttributeWriter& o) { o.Text("id", id); o.Text("name", name); });
//     w.Array("sections", [&](core::entity::ArrayWriter& a) { for (auto& s : sections) a.Text(s); });
//   }  // or w.Finish()
//   out += "}";
//
// In the lexical order the members are held back and written by Finish (or
// the destructor), nested objects in the same order. A fill function writes
// only to the writer it is given.
// The normaliser of Field::Normalize that lower-cases ASCII letters.
std::string Lower(std::string_view text);

// Appends the members of one JSON object to an answer, in the order written.
class AttributeWriter {
 public:
  explicit AttributeWriter(std::string& out, KeyOrder order = KeyOrder::Written) : out_(out), order_(order) {}
  ~AttributeWriter() { Finish(); }
  AttributeWriter(const AttributeWriter&) = delete;
  AttributeWriter& operator=(const AttributeWriter&) = delete;

  void Text(std::string_view key, std::string_view value);
  void TextIfAny(std::string_view key, std::string_view value);  // left out when empty
  void Number(std::string_view key, std::int64_t value);
  void Number(std::string_view key, const std::optional<std::int64_t>& value);  // null when empty
  // The shortest text that reads back as value (kernel::json::AppendDouble):
  // 0, 21.5, 1e-7; null for NaN and the infinities.
  void Real(std::string_view key, double value);
  void Real(std::string_view key, const std::optional<double>& value);  // null when empty
  void Flag(std::string_view key, bool value);
  void FlagIfSet(std::string_view key, const std::optional<bool>& value);  // left out when unset
  void Null(std::string_view key);
  // A value already encoded as JSON text.
  void Raw(std::string_view key, std::string_view json);
  // A nested object, its members written by fill in this writer's order.
  void Object(std::string_view key, const std::function<void(AttributeWriter&)>& fill);
  // A nested array, its elements written by fill in order.
  void Array(std::string_view key, const std::function<void(ArrayWriter&)>& fill);
  // Writes the members held back for the lexical order; idempotent, and
  // nothing may be written after it.
  void Finish();

  KeyOrder order() const { return order_; }

 private:
  // Where the value of the member key goes.
  std::string& Key(std::string_view key);
  std::string& out_;
  KeyOrder order_;
  bool first_ = true;
  std::vector<std::pair<std::string, std::string>> held_;  // lexical order: key, value
};

// Appends the elements of one JSON array (the brackets are the caller's).
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out, KeyOrder order = KeyOrder::Written) : out_(out), order_(order) {}

  void Text(std::string_view value);
  void Number(std::int64_t value);
  void Real(double value);
  void Flag(bool value);
  void Null();
  void Raw(std::string_view json);
  void Object(const std::function<void(AttributeWriter&)>& fill);
  void Array(const std::function<void(ArrayWriter&)>& fill);

 private:
  std::string& Next();
  std::string& out_;
  KeyOrder order_;
  bool first_ = true;
};

template <class R>
class Relation;  // core/entity/relations.hpp

namespace detail {

// The record and lookup types of a computed attribute's function
// (const R&, const Found&, AttributeWriter&).
template <class Fn>
struct ComputedArgs;
template <class C, class R, class F>
struct ComputedArgs<void (C::*)(const R&, const F&, AttributeWriter&) const> {
  using Record = R;
  using Found = std::remove_cvref_t<F>;
};

// fn over the page's lookup: the lookup's value when it holds a Found, else
// a value-initialised Found.
template <class Fn>
auto ShowFrom(Fn fn) {
  using A = ComputedArgs<decltype(&Fn::operator())>;
  return [fn](const typename A::Record& r, const std::any& found, AttributeWriter& w) {
    if constexpr (std::is_same_v<typename A::Found, std::any>) {
      fn(r, found, w);
    } else if (const auto* f = std::any_cast<typename A::Found>(&found)) {
      fn(r, *f, w);
    } else {
      fn(r, typename A::Found{}, w);
    }
  };
}

}  // namespace detail

// One declared field of record R.
template <class R>
struct Field {
  std::string json;  // the attribute's name in bodies and resources
  Kind kind = Kind::Text;
  Role role = Role::Plain;
  core::db::Column column;
  bool trim = true;         // texts are stored trimmed
  bool required = false;    // required on create, not blank on update
  bool omit_empty = false;  // left out of the resource when empty
  bool searchable = false;  // matched by the list's search text (LIKE)
  bool sortable = false;    // a sort key of the list: "<json>" and "-<json>"
  bool writable = true;     // taken from request bodies

  // Typed access to the member, set by Attr.
  std::function<void(R&, const Decoded&)> assign;
  std::function<void(const R&, AttributeWriter&, bool omit_empty)> write;
  std::function<core::db::Param(const R&)> param;
  std::function<void(R&, const core::db::Row&, std::size_t)> decode;

  Field Size(std::int64_t n) const {
    return With([&](Field& f) { f.column.size = n; });
  }
  Field NotNull() const {
    return With([](Field& f) { f.column = f.column.NotNull(); });
  }
  Field Default(std::string literal) const {
    return With([&](Field& f) { f.column = f.column.Default(literal); });
  }
  Field Index(std::string name = {}) const {
    return With([&](Field& f) { f.column = f.column.Index(name); });
  }
  Field Unique(std::string name = {}) const {
    return With([&](Field& f) { f.column = f.column.Unique(name); });
  }
  Field Type(std::string sql) const {
    return With([&](Field& f) { f.column = f.column.Type(sql); });
  }
  // Stored in a column of another name than the attribute's.
  Field Column(std::string name) const {
    return With([&](Field& f) { f.column.name = name; });
  }
  Field Required() const {
    return With([](Field& f) { f.required = true; });
  }
  Field OmitEmpty() const {
    return With([](Field& f) { f.omit_empty = true; });
  }
  Field Searchable() const {
    return With([](Field& f) { f.searchable = true; });
  }
  Field Sortable() const {
    return With([](Field& f) { f.sortable = true; });
  }
  Field Untrimmed() const {
    return With([](Field& f) { f.trim = false; });
  }
  // Shown in resources, never taken from a body (set by a hook).
  Field ReadOnly() const {
    return With([](Field& f) { f.writable = false; });
  }
  Field As(Role r) const {
    return With([&](Field& f) { f.role = r; });
  }
  // A sort key of the list ordered by this expression (SQL from code, the
  // entity's columns quoted and qualified with its table) instead of the
  // column; no index is derived for it.
  Field SortBy(std::string expression) const {
    return With([&](Field& f) {
      f.sortable = true;
      f.sort_sql = std::move(expression);
    });
  }

  // ---- field kinds and options ----

  // Integers: the column's width (8, 16, 24, 32 or 64 bits) and sign. A body
  // value outside the width is a decoding failure (400 "Invalid JSON").
  Field Bits(int n) const {
    return With([&](Field& f) { f.column.bits = n; });
  }
  Field Unsigned() const {
    return With([](Field& f) { f.column.kind = core::db::ColumnKind::Uint; });
  }
  // Integers: whole seconds in bodies and resources, nanoseconds in the column
  // (shown truncated toward zero).
  Field Seconds() const {
    return With([](Field& f) { f.scale = 1'000'000'000; });
  }
  // Reals: a decimal(precision, scale) column instead of double.
  Field Decimal(int precision, int digits) const {
    return With([&](Field& f) {
      f.column.size = precision;
      f.column.scale = digits;
    });
  }
  // Texts: the empty text is stored as NULL; shown as null, or left out with
  // OmitEmpty.
  Field NullWhenEmpty() const {
    return With([](Field& f) { f.null_when_empty = true; });
  }
  // Stored, and written back as read, but never taken from a body (nor
  // decoded: a member of any JSON type is ignored) and never shown.
  Field Hidden() const {
    return With([](Field& f) {
      f.hidden = true;
      f.writable = false;
    });
  }
  // Integers: assigned by the database (AUTO_INCREMENT, NOT NULL, unique),
  // left out of the insert and read back; never taken from a body (nor
  // decoded: a member of any JSON type is ignored).
  Field Assigned() const {
    return With([](Field& f) {
      f.assigned = true;
      f.writable = false;
      f.column = f.column.AutoIncrement().NotNull();
      f.column.default_value.reset();
      if (f.column.indexes.empty()) f.column = f.column.Unique();
    });
  }
  // A null member of an update clears the field (empty text, no reference,
  // no time, zero); without it a null counts as absent. Optional numbers and
  // inputs always take their null.
  Field NullClears() const {
    return With([](Field& f) { f.null_clears = true; });
  }
  // References: a blank text is refused ("<name> is invalid UUID", or the
  // Message) instead of clearing the reference.
  Field BlankRefused() const {
    return With([](Field& f) { f.blank_refused = true; });
  }
  // The refusal text of every refusal of the field's own checks (a reference
  // that is not UUID text, a date, instant or clock time that does not parse,
  // a blank refused, a required text left blank), instead of the frame's.
  Field Message(std::string text) const {
    return With([&](Field& f) { f.message = std::move(text); });
  }
  // Required on every write, the update included: an update without it is
  // refused "<name> is required" with the validator's failures.
  Field RequiredAlways() const {
    return With([](Field& f) {
      f.required = true;
      f.required_always = true;
    });
  }
  // Replaced by every update: a member the update leaves out (or sends null)
  // empties the field (empty text, no reference, no time, zero) instead of
  // keeping the stored value.
  Field ClearedWhenAbsent() const {
    return With([](Field& f) { f.cleared_when_absent = true; });
  }
  // Texts: the given text (trimmed unless Untrimmed) passes through fn before
  // the entity's checks and the store: Normalize(e::Lower).
  Field Normalize(std::function<std::string(std::string_view)> fn) const {
    return With([&](Field& f) { f.normalize = std::move(fn); });
  }
  // Rules of the kernel validator ("required,max=50", "email", "oneof=a b")
  // checked on the member as sent, before anything else of that write, every
  // failure answered together with the others as 422 "<name> is <rule>". On
  // a create an absent or null member is checked as the empty value of its
  // kind; on an update as an empty optional, which fails its first rule
  // unless that rule is omitempty. Lists check their length, and the rules
  // after "dive" each element.
  Field Rules(Write w, std::string rules) const {
    return With([&](Field& f) {
      auto plan = kernel::validation::detail::ParsePlan(f.json, rules);
      (w == Write::Create ? f.create_rules : f.update_rules) = std::move(plan);
    });
  }

  std::int64_t scale = 1;  // stored value = body value * scale
  bool hidden = false;
  bool assigned = false;
  bool null_when_empty = false;
  bool null_clears = false;
  bool blank_refused = false;
  bool required_always = false;
  bool cleared_when_absent = false;
  bool column_backed = true;  // false for Input: taken from bodies only
  std::string message;
  std::function<std::string(std::string_view)> normalize;
  std::shared_ptr<const kernel::validation::detail::Plan> create_rules, update_rules;
  // Sets the member from the database's assigned number (Assigned).
  std::function<void(R&, std::int64_t)> set_assigned;
  // Rebuilds the typed access after an option changed it.
  std::function<void(Field&)> bind;

  // ---- attributes beyond the columns (core/entity/relations.hpp) ----
  // What a relation field (embedded resource, link set) loads and shows;
  // empty for every other field.
  std::shared_ptr<const Relation<R>> relation = {};
  // Shows the attribute from the page's lookup in place of write (Computed,
  // ShownBy).
  std::function<void(const R&, const std::any& found, AttributeWriter&)> show = {};
  // The user member shown by name (UserName): their display name, else the
  // id's text, left out for the empty id; the names of a page are read at
  // once, when it is first shown.
  Id R::*user = nullptr;
  // Refuses a given input before it is assigned (a link set's ids).
  std::function<std::optional<kernel::jsonapi::ErrorObject>(const Decoded&)> refuse = {};
  // A joined read-only column: the select-list expression and the LEFT JOIN
  // it reads from (SQL from code, tables quoted and qualified).
  std::string select_sql = {};
  std::string join_sql = {};
  // The expression the list sorts the field by (SortBy); empty: its column.
  std::string sort_sql = {};

  // Held in a column of the entity's table (not computed, related or joined).
  bool Stored() const { return column_backed && !column.name.empty(); }
  // A stored field shown by fn(const R&, const Found&, AttributeWriter&)
  // from the page's lookup, as Computed attributes are.
  template <class Fn>
  Field ShownBy(Fn fn) const {
    return With([&](Field& f) { f.show = detail::ShowFrom(fn); });
  }

 private:
  template <class Fn>
  Field With(Fn fn) const {
    Field f = *this;
    fn(f);
    if (f.bind) f.bind(f);
    return f;
  }
};

namespace detail {

// The member's access as the data layer's column tables take it.
template <class R, class M, class Owner>
void Bind(Field<R>& f, M Owner::*member) {
  auto column = core::db::Field<R>(f.column, member);
  f.param = std::move(column.get);
  f.decode = std::move(column.set);
}

// The field with its access built by bind, rebuilt after every option.
template <class R>
Field<R> Bound(Field<R> f, std::function<void(Field<R>&)> bind) {
  f.bind = [bind = std::move(bind)](Field<R>& g) {
    bind(g);
    if (g.hidden) g.write = [](const R&, AttributeWriter&, bool) {};
  };
  f.bind(f);
  return f;
}

std::string RealText(double v);
std::string InstantText(TimePoint t);
std::string DateText(const std::chrono::year_month_day& d);
std::string ClockText(std::chrono::seconds t);

// An optional value shown by text: left out when empty and omitted, else null.
template <class T, class Show>
void WriteOptional(AttributeWriter& w, const std::string& name, const std::optional<T>& v, bool omit, Show show) {
  if (v) return w.Text(name, show(*v));
  if (!omit) w.Null(name);
}

}  // namespace detail

// The field `json` held in `member`; the column is named alike and typed by
// the member (text, bigint NULL, boolean, binary(16) NULL).
template <class R>
Field<R> Attr(std::string json, std::string R::*member) {
  Field<R> f{.json = json, .kind = Kind::Text, .column = core::db::Text(json)};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    detail::Bind(g, member);
    if (g.null_when_empty) g.param = core::db::ColumnField<R>(g.column, g.param, g.decode).EmptyAsNull().get;
    g.assign = [member](R& r, const Decoded& in) { r.*member = in.text; };
    g.write = [member, name = g.json, nulls = g.null_when_empty](const R& r, AttributeWriter& w, bool omit) {
      const std::string& v = r.*member;
      if (v.empty() && omit) return;
      if (v.empty() && nulls) return w.Null(name);
      w.Text(name, v);
    };
  });
}

template <class R>
Field<R> Attr(std::string json, std::optional<std::int64_t> R::*member) {
  Field<R> f{.json = json, .kind = Kind::Number, .column = core::db::Int(json)};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    detail::Bind(g, member);
    g.assign = [member](R& r, const Decoded& in) {
      r.*member = in.state == Decoded::State::Value ? std::optional<std::int64_t>(in.number) : std::nullopt;
    };
    g.write = [member, name = g.json, scale = g.scale](const R& r, AttributeWriter& w, bool omit) {
      const auto& v = r.*member;
      if (!omit || v) w.Number(name, v ? std::optional<std::int64_t>(*v / scale) : std::nullopt);
    };
    g.set_assigned = [member](R& r, std::int64_t v) { r.*member = v; };
  });
}

// A plain integer: NOT NULL DEFAULT 0, always shown; a null member is absent.
template <class R>
Field<R> Attr(std::string json, std::int64_t R::*member) {
  Field<R> f{.json = json, .kind = Kind::Integer, .column = core::db::Int(json).NotNull().Default("0")};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    detail::Bind(g, member);
    g.assign = [member](R& r, const Decoded& in) { r.*member = in.number; };
    g.write = [member, name = g.json, scale = g.scale](const R& r, AttributeWriter& w, bool omit) {
      if (!omit || r.*member != 0) w.Number(name, r.*member / scale);
    };
    g.set_assigned = [member](R& r, std::int64_t v) { r.*member = v; };
  });
}

template <class R>
Field<R> Attr(std::string json, bool R::*member) {
  Field<R> f{.json = json, .kind = Kind::Flag, .column = core::db::Bool(json)};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    detail::Bind(g, member);
    g.assign = [member](R& r, const Decoded& in) { r.*member = in.flag; };
    g.write = [member, name = g.json](const R& r, AttributeWriter& w, bool omit) {
      if (!omit || r.*member) w.Flag(name, r.*member);
    };
  });
}

template <class R>
Field<R> Attr(std::string json, Id R::*member) {
  Field<R> f{.json = json, .kind = Kind::Reference, .column = core::db::Id(json)};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    detail::Bind(g, member);
    g.assign = [member](R& r, const Decoded& in) {
      auto id = Id::Parse(in.text);  // checked by the frame before any assignment
      r.*member = id ? *id : Id();
    };
    g.write = [member, name = g.json](const R& r, AttributeWriter& w, bool omit) {
      if (!omit || !(r.*member).Empty()) w.Text(name, (r.*member).ToString());
    };
  });
}

// A real: any JSON number; double, or decimal(p, s) with Decimal; shown in
// the shortest form that reads back ("0", "21.5").
template <class R>
Field<R> Attr(std::string json, double R::*member) {
  Field<R> f{.json = json, .kind = Kind::Real, .column = core::db::Real(json)};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    detail::Bind(g, member);
    g.assign = [member](R& r, const Decoded& in) { r.*member = in.real; };
    g.write = [member, name = g.json](const R& r, AttributeWriter& w, bool omit) {
      if (!omit || r.*member != 0) w.Raw(name, detail::RealText(r.*member));
    };
  });
}

namespace detail {

// A kind read from text and shown as text, held as std::optional<T>; the
// frame leaves the parsed value in slot of the decoded input.
template <class R, class T, class Show>
Field<R> Textual(std::string json, Kind kind, core::db::Column column, std::optional<T> R::*member,
                 std::optional<T> Decoded::*slot, Show show) {
  Field<R> f{.json = json, .kind = kind, .column = std::move(column)};
  return Bound<R>(f, [member, slot, show](Field<R>& g) {
    Bind(g, member);
    g.assign = [member, slot](R& r, const Decoded& in) { r.*member = in.Given() ? in.*slot : std::nullopt; };
    g.write = [member, show, name = g.json](const R& r, AttributeWriter& w, bool omit) {
      WriteOptional(w, name, r.*member, omit, show);
    };
  });
}

}  // namespace detail

// An instant: RFC 3339 text in (any offset or fraction), datetime(3) UTC
// stored, shown to the second with "Z"; an unset one is null (left out with
// OmitEmpty). Refused: "<name> is invalid RFC3339 datetime".
template <class R>
Field<R> Attr(std::string json, std::optional<TimePoint> R::*member) {
  return detail::Textual<R>(json, Kind::Instant, core::db::Timestamp(json), member, &Decoded::instant,
                            detail::InstantText);
}

// A calendar date: "YYYY-MM-DD" in (trimmed, a day that exists) and out,
// `date` stored. Refused: "<name> must be in YYYY-MM-DD format".
template <class R>
Field<R> Attr(std::string json, std::optional<std::chrono::year_month_day> R::*member) {
  return detail::Textual<R>(json, Kind::Date, core::db::Date(json), member, &Decoded::date, detail::DateText);
}

// A clock time: "HH:MM" or "HH:MM:SS" in, "HH:MM:SS" out, `time` stored; no
// clock is NULL, never midnight. Refused: "<name> must be HH:MM or HH:MM:SS".
template <class R>
Field<R> Attr(std::string json, std::optional<std::chrono::seconds> R::*member) {
  Field<R> f{.json = json, .kind = Kind::Clock, .column = core::db::Time(json)};
  return detail::Bound<R>(f, [member](Field<R>& g) {
    g.param = [member](const R& r) {
      return (r.*member) ? core::db::Param(detail::ClockText(*(r.*member))) : core::db::Param(nullptr);
    };
    g.decode = [member](R& r, const core::db::Row& row, std::size_t i) {
      auto t = row.Get<std::optional<std::chrono::microseconds>>(i);
      r.*member = t ? std::optional(std::chrono::floor<std::chrono::seconds>(*t)) : std::nullopt;
    };
    g.assign = [member](R& r, const Decoded& in) { r.*member = in.Given() ? in.clock : std::nullopt; };
    g.write = [member, name = g.json](const R& r, AttributeWriter& w, bool omit) {
      detail::WriteOptional(w, name, r.*member, omit, detail::ClockText);
    };
  });
}

namespace detail {

// The kind of an input's value type.
template <class T>
constexpr Kind InputKind() {
  if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return Kind::TextList;
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Kind::Number;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Flag;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::Real;
  else
    static_assert(sizeof(T) == 0, "an input holds a list of texts, a text, an integer, a flag or a real");
}

template <class T>
T InputValue(const Decoded& in) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return in.list;
  else if constexpr (std::is_same_v<T, std::string>)
    return in.text;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return in.number;
  else if constexpr (std::is_same_v<T, bool>)
    return in.flag;
  else
    return in.real;
}

}  // namespace detail

// An attribute taken from bodies that is no column and is never shown: the
// entity's hooks read it from the record. Held as a body::Member, it tells an
// absent member, a null one and a value (an empty list included) apart:
//   body::Member<std::vector<std::string>> role_ids;
//   e::Input("role_ids", &User::role_ids)
// A member of another JSON type (a list holding other than texts) answers 400
// "Invalid JSON".
template <class R, class T>
Field<R> Input(std::string json, body::Member<T> R::*member) {
  Field<R> f{.json = json, .kind = detail::InputKind<T>()};
  f.column_backed = false;
  return detail::Bound<R>(f, [member](Field<R>& g) {
    g.assign = [member](R& r, const Decoded& in) {
      if (in.state == Decoded::State::Value) r.*member = body::Member<T>(detail::InputValue<T>(in));
      if (in.state == Decoded::State::Null) r.*member = body::Member<T>::Null();
    };
    g.write = [](const R&, AttributeWriter&, bool) {};
  });
}

// A list of texts taken from bodies, no column: absent leaves it as it is,
// null empties it.
template <class R>
Field<R> Input(std::string json, std::vector<std::string> R::*member) {
  Field<R> f{.json = json, .kind = Kind::TextList};
  f.column_backed = false;
  return detail::Bound<R>(f, [member](Field<R>& g) {
    g.assign = [member](R& r, const Decoded& in) { r.*member = in.list; };
    g.write = [](const R&, AttributeWriter&, bool) {};
  });
}

// The Catalog columns: "sortkey" (bigint NULL) and "is_active" (tinyint(1)
// NOT NULL DEFAULT 1, indexed), both sortable.
template <class R>
Field<R> SortKey(std::optional<std::int64_t> R::*member) {
  return Attr("sortkey", member).As(Role::SortKey).Sortable();
}
template <class R>
Field<R> Active(bool R::*member) {
  return Attr("is_active", member).Type("tinyint(1)").NotNull().Default("1").Index().As(Role::Active).Sortable();
}

// The entity's codes in the error catalogue: "<prefix>_NOT_FOUND" and so on,
// of the two-digit module. Without a table the codes are inferred from the
// status and words of each error object (parts::InferErrorCode); the rest of
// the members change how errors are answered (core/entity/errors.hpp has the
// rules, the evaluator and more examples):
//
//   .errors = {.module = "23", .prefix = "PATIENT_DATA",
//              .table = {{422, e::Detail, {"birth_date must be"}, "PATIENT_DATA_BIRTH_DATE_INVALID"},
//                        {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
//              .general_routes = {"/delete/:uuid"}},
//   .errors = {.codes = e::Codes::General},                       // codes by status alone
//   .errors = {.module = "29", .prefix = "DUL", .table = {...}, .validator_codes = e::Codes::General},
//   .errors = {.module = "11", .prefix = "HOSPITAL", .table = {...},
//              .translate = {.module = "11", .keep = {"HOSPITAL_NOT_FOUND", "HOSPITAL_INVALID_PAYLOAD"}}},
//
// Typed refusals (e::Refuse) returned by a hook or the store are answered
// exactly; e::General(status, object) makes one object carry the general codes.
// Any other store failure answers 400 with the title of the failed step and the
// catalogue message of the code the family gives it; the cause goes to the log
// with the request id, never to the client.
struct ErrorFamily {
  std::string module;  // "18"
  std::string prefix;  // "VOCATION"
  // The code table, rows tried in order; empty: the inferred codes.
  std::vector<ErrorRow> table = {};
  // General: every answer carries the general codes of its status.
  Codes codes = Codes::Family;
  // The codes of the request validator's objects (Frame::ValidatorErrors).
  Codes validator_codes = Codes::Family;
  // Routes, as registered in the entity's group ("/delete/:uuid"), whose
  // answers carry the general codes of their status.
  std::vector<std::string> general_routes = {};
  // Field errors for a failed create or update; empty: not used.
  WriteFailureMapper write_failure = {};
  // The catalogue's translation of store failures; no module: not used.
  Translation translate = {};
};

// The route guards, handed in by the module that mounts the entity (they
// live in the identity module).
struct Guards {
  kernel::http::Handler auth;                                        // the group's sign-in check
  std::function<kernel::http::Handler(std::string key)> permission;  // one per route, by key
};

// Where the entity's answers differ from the frame's defaults.
struct Rules {
  // The update compares data.id with the path ("id is required", "id does
  // not match path uuid").
  bool update_checks_id = true;
  // The update needs at least one attribute.
  bool update_needs_attribute = true;
  // The answer to a delete the reference guard refuses: 409 "Conflict", or
  // 400 "Delete failed", each with the refusal's text.
  int conflict_status = 409;
  // created_by and updated_by are left out of resources when empty.
  bool omit_empty_authors = false;
  // created_by, updated_by, deleted_by show the id text, not the user's name.
  bool authors_as_ids = false;

  // ---- Stores and writes ----
  // The delete removes the row (DELETE); the table has no deleted_at and
  // deleted_by, every read sees every row, and deleting an id without a row
  // answers 200 as well.
  bool hard_delete = false;
  // The delete asks the reference guard first (core/schema/reference_guard);
  // false: the delete never asks it (the foreign keys still refuse).
  bool reference_guard = true;
  // The table is the entity's own and migrated by its module (TablesOf);
  // false: another module owns and migrates it, and TablesOf gives none.
  bool own_table = true;
  // ---- update options and refusals ----
  // The update takes the create's data.type ("<type>_create" or "<type>"),
  // as when both writes read one request record.
  bool update_takes_create_type = false;
  // Which null members count as attributes for the update's at-least-one
  // check: those that clear their field (optional numbers, NullClears,
  // inputs), all of them, or none.
  enum class Nulls : std::uint8_t { Clearing, Count, Ignore };
  Nulls update_nulls = Nulls::Clearing;
  // After the validator's failures (answered together), the frame's own
  // checks of the fields and the before_write hook answer only their first
  // refusal, in field order.
  bool first_refusal_only = false;
  // The order in which each write runs the fields' own checks (and sets
  // them): the fields named (by json name) first, in this order, then the
  // others in field order; empty: field order.
  struct CheckOrder {
    std::vector<std::string> create, update;
  };
  CheckOrder check_order = {};
  // The create's refusal of a required text left blank after trimming: this
  // one object for all of them (with codes of its own, e::General), in place
  // of "<name> is required" per field; empty: per field.
  std::optional<kernel::jsonapi::ErrorObject> blank_required = {};
};

// A list's condition: SQL from code with its own placeholders.
struct Condition {
  std::string sql;
  core::db::Params params;
  // Adds "AND (<sql>)".
  void And(std::string_view clause, core::db::Params values = {});
};

// ---- Stores and writes ----

// What a write step or an after-commit hook sees done.
enum class Change : std::uint8_t { Create, Update, Delete };

// One step of a write, run inside the write's transaction after the row's
// own statement (the insert, the update of the live row, the delete): db is
// the transaction and tx carries it, so another module's store called with
// tx joins it (core::db::DB(tx, pool)). row is the record as written; for a
// delete it holds only the id and deleted_by. An error rolls the whole write
// back (the row, the earlier steps) and answers as the write's failure. A
// link set is one such step; so is any other table kept in step with the row.
//
//   .steps = {[](const kernel::Context& tx, core::db::Executor& db, e::Change change, const Base& b)
//                 -> kernel::Result<void> {
//     auto cleared = db.Exec(tx, "DELETE FROM `base_contacts` WHERE `base_id` = ?", {b.id});
//     if (!cleared || change == e::Change::Delete) return ...;
//     return InsertContacts(tx, db, b);
//   }},
template <class R>
using Step =
    std::function<kernel::Result<void>(const kernel::Context& tx, core::db::Executor& db, Change, const R& row)>;

// A write check's refusal: answered with status and the error objects
// (through the entity's error writer), or, when answered is set, already
// written to the exchange by the check itself (a collaborator's own answer).
struct WriteRefusal {
  int status = 422;
  std::vector<kernel::jsonapi::ErrorObject> errors = {};
  bool answered = false;
};

template <class R>
class Store;

// The entity's own rules at the frame's seams. Every hook may be left empty.
template <class R>
struct Hooks {
  // Extra checks after the frame's own and before the write (create: the new
  // record; update: the row read and changed), inside the write's
  // transaction, which the context carries. Error objects refuse the write
  // with status 422 and are answered together.
  std::function<std::vector<kernel::jsonapi::ErrorObject>(const kernel::Context&, Write, R&)> before_write;
  // Runs before the reference guard of the delete; an error refuses the
  // delete (a DeleteConflictError is answered like the guard's refusal).
  std::function<kernel::Result<void>(const kernel::Context&, core::db::Executor&, const Id&)> before_delete;
  // Extra conditions of list and datatable, from the query.
  std::function<void(const kernel::http::Exchange&, Condition&)> filter;
  // Looked up once per answer for all its rows (names of references, ...);
  // handed to the two attribute hooks.
  std::function<std::any(const kernel::Context&, std::span<const R>)> lookup;
  // Attributes written before the declared fields, and after the audit ones.
  std::function<void(const R&, const std::any&, AttributeWriter&)> leading;
  std::function<void(const R&, const std::any&, AttributeWriter&)> trailing;
  // More routes in the entity's group, after the standard ones and routes.after.
  std::function<void(kernel::http::Router& group, const Guards&)> routes;

  // ---- Stores and writes ----
  // The condition every get, update, delete and list of the request runs
  // under, from the request (a category looked up per call, say): a row
  // outside it is not found. An error answers as the operation's failure
  // ("Create failed", "Update failed", "Delete failed", "List failed").
  //   .scope = [](const kernel::http::Exchange& ex, e::Condition& c) -> kernel::Result<void> {
  //     auto category = CategoryID(ex.Ctx(), ex.Param("category"));
  //     if (!category) return std::unexpected(category.error());
  //     c.And("`category_id` = ?", {*category});
  //     return {};
  //   },
  std::function<kernel::Result<void>(const kernel::http::Exchange&, Condition&)> scope;
  // After before_write and before the store, on the record to write (which
  // it may still change, say to set the scope's column on a create): a
  // refusal answers with any status, or lets the check (or a collaborator it
  // called) write the answer itself. It runs inside the write's transaction
  // (the exchange's context carries it), so that what it writes is rolled
  // back with a refused or failed write, and a locking read of a row the
  // record names holds that row until the write commits.
  //   .write_check = [](kernel::http::Exchange& ex, e::Write, Base& b) -> std::optional<e::WriteRefusal> {
  //     if (!Allowed(b)) return e::WriteRefusal{.status = 409, .errors = {{.title = "Conflict", .detail = "..."}}};
  //     return std::nullopt;
  //   },
  std::function<std::optional<WriteRefusal>(kernel::http::Exchange&, Write, R&)> write_check;
  // Run after the reference guard (or in its place when it is off) and
  // before the delete, inside the delete's transaction; a DeleteConflictError
  // is answered like the guard's refusal (Rules::conflict_status).
  std::function<kernel::Result<void>(const kernel::Context&, core::db::Executor&, const Id&)> after_guard;
  // The write's steps, in order, inside its transaction (see Step).
  std::vector<Step<R>> steps;
  // Run by the frame's create and update routes inside the write's
  // transaction, once the row and its steps are written, also given the live
  // row as it was before the write (none on a create; on an update the row
  // the update read, its link sets as read): what the write newly names and
  // another module must claim in the same transaction, under that module's
  // own lock (a file the row now references, say). An error rolls the write
  // back and answers as the write's failure (a Refusal exactly). The store
  // methods never run it.
  std::function<kernel::Result<void>(const kernel::Context&, Change, const R* before, const R& row)>
      before_commit_from = {};
  // Run by the frame's create, update and delete routes once the write's
  // transaction has committed (row as in Step; for a delete only when a row
  // was deleted), as a best-effort step: clean-up and reconciliation whose
  // failure is logged and leaves the write's answer as it is (what must
  // hold with the write belongs in before_commit_from). The store methods
  // (Frame::Create, ...) never run it.
  std::function<kernel::Result<void>(const kernel::Context&, Change, const R& row)> after_commit;
  // Run as after_commit (right after it), also given the live row as it was
  // before the write: none on a create; on an update the row the update read
  // (its link sets as read); on a delete the live row read just before it
  // (none when that read failed or found no row).
  std::function<kernel::Result<void>(const kernel::Context&, Change, const R* before, const R& row)> after_commit_from;
  // Run by the frame's create and update routes when the write itself
  // failed (its transaction rolled back, before the failure is answered), on
  // the record as the checks left it: undoes what the write check made
  // outside the write's transaction (on a create, an attachment made for the
  // row, say; on an update the check ran inside it).
  std::function<void(const kernel::Context&, Write, const R& row)> write_failed = {};

  // ---- attributes beyond the columns ----
  // Looked up once per page as it is read, on the store (rows of other
  // tables named by the page); an error fails the read. When set, its value
  // is the lookup handed to Computed attributes and the attribute hooks, in
  // place of lookup's.
  std::function<kernel::Result<kernel::AnyValue>(const kernel::Context&, core::db::Executor&, std::span<const R>)> page_lookup =
      {};
};

// ---- audit attributes ----

// The audit attributes a resource may show.
enum class Audit : std::uint8_t { CreatedAt, CreatedBy, UpdatedAt, UpdatedBy, DeletedAt, DeletedBy };
inline constexpr Audit CreatedAt = Audit::CreatedAt;
inline constexpr Audit CreatedBy = Audit::CreatedBy;
inline constexpr Audit UpdatedAt = Audit::UpdatedAt;
inline constexpr Audit UpdatedBy = Audit::UpdatedBy;
inline constexpr Audit DeletedAt = Audit::DeletedAt;
inline constexpr Audit DeletedBy = Audit::DeletedBy;

// How created_by and updated_by show their user.
enum class AuthorForm : std::uint8_t {
  Name,       // the display name (kernel::userctx::DisplayName of the users row), "" for no id
  Id,         // the id text, "" for no id
  IdAndName,  // {"id": the id text or "", "name": the display name or ""}
};
inline constexpr AuthorForm AuthorName = AuthorForm::Name;
inline constexpr AuthorForm AuthorId = AuthorForm::Id;
inline constexpr AuthorForm AuthorIdAndName = AuthorForm::IdAndName;

// Which audit attributes a resource shows, in which order, and where:
//
//   .audit = {.shown = {e::CreatedBy, e::CreatedAt, e::UpdatedAt}, .omit_empty = true},
//
// Times are RFC 3339 to the second with "Z". deleted_at and deleted_by are
// shown only when set (rows are read live, so only on a row as written);
// deleted_by is always the id text.
struct AuditAttributes {
  std::vector<Audit> shown = {CreatedAt, CreatedBy, UpdatedAt, UpdatedBy, DeletedAt, DeletedBy};
  // The json name of the field after which they are shown; empty: after the
  // last field.
  std::string after = {};
  // Each left out when empty (else an empty text, for authors and times).
  bool omit_empty = false;
  AuthorForm authors = AuthorName;
};

// What a list answer hook gets: the query as read, the rows of the page with
// each row's resource (rendered once for the page) and the total.
template <class R>
struct ListAnswer {
  parts::ListQuery query;
  bool datatable = false;
  std::span<const R> rows;
  std::span<const std::string> resources;  // one per row, JSON text
  std::int64_t total = 0;
  std::string meta;  // the meta object the frame would send
};

template <class R>
struct Entity {
  std::string type;        // resource type; requests name "<type>_create", "<type>_update" or "<type>"
  std::string table;       // "vocations"
  std::string route;       // the route group under /api/v1: "/vocation"
  std::string permission;  // keys "<permission>.create", ".read", ".update", ".delete"
  ErrorFamily errors;
  std::vector<Field<R>> fields;  // in resource order, without id and the Audit columns
  // The detail of the update's 404; empty: "<type with blanks> not found".
  std::string not_found = {};
  // The sort allow-list; empty: every Sortable field ("sortkey" giving the
  // Catalog columns order), then created_at and updated_at.
  std::vector<kernel::sortkey::SortRule> sort = {};
  // The order when no sort rule applies; empty: the Catalog columns order
  // over is_active, sortkey and the first text field, or none at all.
  std::string default_order = {};
  // The SQL expressions the search matches with LIKE; empty: the Searchable fields.
  std::vector<std::string> search = {};
  // More table facts for the migration (foreign keys, checks, indexes).
  std::vector<core::db::ForeignKey> foreign_keys = {};
  // The indexes that serve the default order (and a list's equality filter
  // ahead of it), beyond those the Sortable fields and the Catalog columns
  // get: the columns as ordered, led by deleted_at where rows are
  // soft-deleted, so that the default page reads its ids off the index
  // however large the table grows.
  //   .order_indexes = {{.name = "idx_flight_data_live_order", .columns = {"take_off", "created_at"}}},
  std::vector<core::db::Index> order_indexes = {};
  Rules rules = {};
  Hooks<R> hooks = {};

  // ---- Stores and writes ----
  // The entity's own store in place of the frame's SQL store (the default
  // when empty), built once when the entity is mounted, on the pool the
  // frame is given (core/entity/store.hpp). Transactions, steps, hooks,
  // guards and answers stay the frame's; the store only reads and writes rows.
  //   .store = [](std::shared_ptr<core::db::Pool> pool) { return std::make_shared<RoleStore>(pool); },
  std::function<std::shared_ptr<Store<R>>(std::shared_ptr<core::db::Pool>)> store = {};
  // ---- lists, datatables and routes ----
  // The list's and the datatable's query (core/entity/lists.hpp).
  ListRules list = {};
  // The routes (core/entity/routes.hpp).
  Routes<R> routes = {};
  // Writes the whole answer of the list and the datatable in place of the
  // frame's (grouped answers), with parts::SendDocument; empty: the plain
  // list of resources.
  //   .list_answer = [](kernel::http::Exchange& ex, const e::ListAnswer<Row>& a) {
  //     ... group a.resources by a.rows[i].base_id ...
  //     core::entity::parts::SendDocument(ex.Res(), 200, groups, meta);
  //     return kernel::Result<void>();
  //   },
  std::function<kernel::Result<void>(kernel::http::Exchange&, const ListAnswer<R>&)> list_answer = {};

  // ---- attributes beyond the columns ----
  // The audit attributes shown (by default all of them after the fields).
  AuditAttributes audit = {};
  // The resource type of a row; empty: type for every row. Bodies still name
  // type.
  std::function<std::string(const R&)> resource_type = {};
  // The order of a resource's attributes.
  KeyOrder attribute_order = KeyOrder::Written;
};

}  // namespace core::entity
