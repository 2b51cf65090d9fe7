/*
 * Carries an entity request from JSON body to answer: it decodes and checks the attributes, builds
 * SQL fragments for search, order and author names, writes resource documents and turns failures
 * into coded error objects. DecodeBody yields one input per AttributeSpec at the same index, which
 * PrepareInput and CheckRules then take together with that spec. Failures from the store enter at
 * WriteStoreFailure, which picks status and text and passes on to WriteErrors; that fills blank
 * codes through FamilyCode. Since codes may be inferred from the wording of titles and details,
 * the message texts here are part of the behaviour.
 */
#include "core/entity/parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "core/entity/fields.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/json.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/userctx.hpp"

namespace core::entity {

// Parentheses around each clause keep an OR inside it from escaping the surrounding AND: "a = ?"
// followed by "b = ? OR c = ?" gives "(a = ?) AND (b = ? OR c = ?)". The values are appended in
// the same order as the clauses, so they line up with the placeholders; a clause must bring
// exactly one value per placeholder.
void Condition::And(std::string_view clause, core::db::Params values) {
  sql += sql.empty() ? "(" : " AND (";
  sql += clause;
  sql += ')';
  for (auto& v : values) params.push_back(std::move(v));
}

}  // namespace core::entity

namespace core::entity::parts {

namespace json = boost::json;

namespace {

// The member key of object o: absent, null or a value.
const json::value* Member(const json::object& o, std::string_view key) {
  // A null pointer means absent, a pointer to a JSON null means null. The pointer looks into the
  // object and is good only while the parsed tree lives.
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// A nested object that may be missing or null (read as empty); another JSON
// type fails the decoding.
kernel::Result<const json::object*> Nested(const json::object* parent, std::string_view key, std::string_view path) {
  // A missing parent is a success holding a null pointer, so lookups can be chained: a body
  // without data simply has no attributes either.
  if (!parent) return nullptr;
  const json::value* v = Member(*parent, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    return kernel::Fail(std::string("json: cannot decode ") + kernel::json::KindName(*v) + " into " +
                        std::string(path) + " (an object)");
  }
  return &v->get_object();
}

kernel::Result<std::optional<std::string>> OptionalText(const json::object* o, std::string_view key,
                                                        std::string_view path) {
  if (!o) return std::nullopt;
  const json::value* v = Member(*o, key);
  // Absent and null come out the same here, unlike in ReadInput, which keeps null as a state of
  // its own.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    return kernel::Fail(std::string("json: cannot decode ") + kernel::json::KindName(*v) + " into " +
                        std::string(path) + " (a string)");
  }
  return std::string(v->get_string());
}

// The integer bounds of a field's width and sign, within a signed 64-bit integer.
struct IntegerBounds {
  std::int64_t min;
  std::int64_t max;
};
IntegerBounds BoundsOf(const AttributeSpec& spec) {
  // A width outside 1 to 64 counts as 64.
  const int bits = spec.bits <= 0 || spec.bits > 64 ? 64 : spec.bits;
  if (spec.is_unsigned) {
    // Unsigned 8 bits gives 0 to 255. From 63 bits on, the shift would leave the signed range, so
    // the upper bound is the signed maximum, and larger unsigned values are refused.
    return {0, bits >= 63 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << bits) - 1};
  }
  // Handled apart because 1 << 63 does not fit a signed 64-bit integer. Signed 8 bits goes through
  // the line below and gives -128 to 127.
  if (bits == 64) return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  return {-(std::int64_t{1} << (bits - 1)), (std::int64_t{1} << (bits - 1)) - 1};
}

// Converts one attribute that is present in the body, checking its JSON type against the kind of
// the spec. Null is accepted for every kind and recorded as a state, leaving the value members at
// their defaults. A wrong type fails the whole decoding, with an error that names the attribute's
// path, the JSON type found and the type wanted.
kernel::Result<Decoded> ReadInput(const json::value& v, const AttributeSpec& spec) {
  Decoded in;
  if (v.is_null()) {
    in.state = Decoded::State::Null;
    return in;
  }
  in.state = Decoded::State::Value;
  auto fail = [&](std::string_view wanted, const json::value& got, std::string_view at = {}) {
    return kernel::Fail(std::string("json: cannot decode ") + kernel::json::KindName(got) + " into data.attributes." +
                        std::string(spec.json) + std::string(at) + " (" + std::string(wanted) + ")");
  };
  switch (spec.kind) {
    case Kind::Text:
    case Kind::Reference:
    case Kind::Instant:
    case Kind::Date:
    case Kind::Clock:
      // These kinds share the JSON string form; whether the text is a valid id, instant, date or
      // clock time is decided later in PrepareInput.
      if (!v.is_string()) return fail("a string", v);
      in.text = std::string(v.get_string());
      return in;
    case Kind::Flag:
      if (!v.is_bool()) return fail("a boolean", v);
      in.flag = v.get_bool();
      return in;
    case Kind::Number:
    case Kind::Integer: {
      const IntegerBounds b = BoundsOf(spec);
      const std::string wanted = std::string("a ") + std::to_string(spec.bits <= 0 ? 64 : spec.bits) + "-bit " +
                                 (spec.is_unsigned ? "unsigned " : "") + "integer";
      if (v.is_int64() && v.get_int64() >= b.min && v.get_int64() <= b.max) {
        in.number = v.get_int64();
        return in;
      }
      // b.max is at least 0 and at most the signed maximum, so both this comparison and the cast
      // after it keep the value intact.
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(b.max)) {
        in.number = static_cast<std::int64_t>(v.get_uint64());
        return in;
      }
      return fail(wanted, v);
    }
    case Kind::Real:
      // Beyond a double's range a number parses as infinity: refused.
      if (!v.is_number() || !std::isfinite(v.to_number<double>())) return fail("a number", v);
      in.real = v.to_number<double>();
      return in;
    case Kind::TextList: {
      if (!v.is_array()) return fail("a list of strings", v);
      const auto& items = v.get_array();
      in.list.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The index goes into the path, so a number as third item of tags is reported at
        // data.attributes.tags[2].
        if (!items[i].is_string()) return fail("a string", items[i], "[" + std::to_string(i) + "]");
        in.list.emplace_back(items[i].get_string());
      }
      return in;
    }
  }
  return fail("a value", v);
}

std::string RequestID(const kernel::RequestValues* values) {
  if (!values) return {};
  const std::any* v = values->Get("requestid");
  if (!v) return {};
  // The request values can hold any type; an id stored as something other than std::string reads
  // as empty and is then left out of the log.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, which makes the code suffix of a field name independent of the
    // locale: first_name becomes FIRST_NAME.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Reads type, id and the attributes named by specs, and stops at the first value of a wrong JSON
// type. Attributes without a spec are ignored. A body of JSON null is read like an empty object,
// so a missing type is reported by the later checks and not as a decoding error.
kernel::Result<Body> DecodeBody(std::string_view text, std::span<const AttributeSpec> specs) {
  std::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return kernel::Fail("json: " + ec.message());
  if (!root.is_object() && !root.is_null()) {
    return kernel::Fail(std::string("json: cannot decode ") + kernel::json::KindName(root) +
                        " into the body (an object)");
  }
  const json::object* top = root.is_object() ? &root.get_object() : nullptr;
  auto data = Nested(top, "data", "data");
  if (!data) return std::unexpected(data.error());
  auto attributes = Nested(*data, "attributes", "data.attributes");
  if (!attributes) return std::unexpected(attributes.error());

  Body body;
  auto type = OptionalText(*data, "type", "data.type");
  if (!type) return std::unexpected(type.error());
  body.type = std::move(*type);
  auto id = OptionalText(*data, "id", "data.id");
  if (!id) return std::unexpected(id.error());
  body.id = std::move(*id);

  // Sized before the early return, so callers can index inputs by spec even when the body has no
  // attributes. A slot that is not filled below keeps its default Decoded.
  body.inputs.resize(specs.size());
  if (!*attributes) return body;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].skip || specs[i].json.empty()) continue;  // not taken from bodies
    const json::value* v = Member(**attributes, specs[i].json);
    if (!v) continue;
    auto in = ReadInput(*v, specs[i]);
    if (!in) return std::unexpected(in.error());
    body.inputs[i] = std::move(*in);
  }
  return body;
}

ErrorObject RuleFailure(std::string_view name, std::string_view rule) {
  return Invalid(std::string(name) + " is " + std::string(rule), "/data/attributes/" + std::string(name));
}

// Brings a decoded value into its final form inside in and returns an error object if that fails,
// or nothing on success. The wording of the refusals matters: InferErrorCode searches for "is
// required", "cannot be empty" and "is invalid" after the field name, so a changed text or a
// spec.message without these phrases can lead to another code.
std::optional<ErrorObject> PrepareInput(const AttributeSpec& spec, Decoded& in, Write write) {
  const std::string name(spec.json);
  auto refuse = [&](std::string own) {
    return Invalid(spec.message.empty() ? std::move(own) : std::string(spec.message), "/data/attributes/" + name);
  };
  switch (spec.kind) {
    case Kind::Text:
      // Trim, then normalize, then the emptiness test: with trim set, a required value of blanks
      // is refused, and so is one that the normalizer empties.
      if (spec.trim) in.text = Trim(in.text);
      if (spec.normalize && *spec.normalize) in.text = (*spec.normalize)(in.text);
      if (spec.required && in.text.empty()) {
        return refuse(name + (write == Write::Create ? " is required" : " cannot be empty"));
      }
      return std::nullopt;
    case Kind::Reference:
      if (spec.trim) in.text = Trim(in.text);
      // An empty reference is refused only under blank_refused; a text that is not empty has to
      // parse as an Id.
      if (in.text.empty() ? spec.blank_refused : !Id::Parse(in.text)) {
        return refuse(name + " is invalid UUID");
      }
      return std::nullopt;
    case Kind::Instant:
      // The parsed value is stored beside the text, which stays as sent; CheckRules probes that
      // text for instants, dates and clock times.
      in.instant = fields::ParseInstant(in.text);
      if (!in.instant) return refuse(name + " is invalid RFC3339 datetime");
      return std::nullopt;
    case Kind::Date:
      in.date = fields::ParseDate(in.text);
      if (!in.date) return refuse(name + " must be in YYYY-MM-DD format");
      return std::nullopt;
    case Kind::Clock:
      in.clock = fields::ParseClock(in.text);
      if (!in.clock) return refuse(name + " must be HH:MM or HH:MM:SS");
      return std::nullopt;
    case Kind::Number:
    case Kind::Integer:
      if (spec.scale != 1) {
        // The limits are divided before anything is multiplied, so the product cannot overflow. At
        // scale 100 the largest number accepted is 92233720368547758. The scale is expected to be
        // positive.
        if (in.number > std::numeric_limits<std::int64_t>::max() / spec.scale ||
            in.number < std::numeric_limits<std::int64_t>::min() / spec.scale) {
          return refuse(name + " is out of range");
        }
        in.number *= spec.scale;
      }
      return std::nullopt;
    case Kind::Flag:
    case Kind::Real:
    case Kind::TextList:
      return std::nullopt;
  }
  return std::nullopt;
}

// Runs the validation plan of one attribute and appends its failures, leaving earlier ones in
// place. The decoded value is first put into a Probe of the kind the plan works on.
void CheckRules(const AttributeSpec& spec, const kernel::validation::detail::Plan& plan, const Decoded& in, Write write,
                std::vector<ErrorObject>& failures) {
  namespace v = kernel::validation::detail;
  v::Probe p;
  const bool given = in.Given();
  // On update a value that was not given is marked absent. On create it is probed as the zero of
  // its kind (empty text, 0, false or an empty list), so the plan's rules see that zero.
  if (!given && write == Write::Update) {
    p.absent = true;
  } else {
    p.pointer = given && write == Write::Update;
    switch (spec.kind) {
      case Kind::Flag:
        p.kind = v::Probe::Kind::Bool;
        p.b = given && in.flag;
        break;
      case Kind::Number:
      case Kind::Integer:
        p.kind = v::Probe::Kind::Signed;
        p.i = given ? in.number : 0;
        break;
      case Kind::Real:
        p.kind = v::Probe::Kind::Float;
        p.f = given ? in.real : 0;
        break;
      case Kind::TextList:
        p.kind = v::Probe::Kind::List;
        p.size = given ? in.list.size() : 0;
        break;
      default:
        p.kind = v::Probe::Kind::String;
        p.text = given ? std::string_view(in.text) : std::string_view();
        break;
    }
  }
  v::Report report;
  // Items are looked at only after CheckField returns true for the list itself, and only for a
  // list that was given and a plan that has rules to dive into. Item failures join the same
  // report, with i as the position.
  if (v::CheckField(plan, p, report) && spec.kind == Kind::TextList && given && v::Dives(plan)) {
    for (std::size_t i = 0; i < in.list.size(); ++i) {
      v::Probe item;
      item.kind = v::Probe::Kind::String;
      item.text = in.list[i];
      v::CheckElement(plan, i, item, report);
    }
  }
  for (auto& e : report.Take()) failures.push_back(std::move(e));
}

ErrorObject Invalid(std::string detail, std::string pointer) {
  // The status here is the usual one for a refused payload; WriteErrors replaces it with the
  // status of the whole answer.
  return ErrorObject{.status = "422",
                     .title = "Validation error",
                     .detail = std::move(detail),
                     .source = kernel::jsonapi::ErrorSource{std::move(pointer)}};
}

std::optional<ErrorObject> CheckType(const std::optional<std::string>& type, std::string_view entity_type,
                                     std::string_view action) {
  if (!type || type->empty()) return RuleFailure("type", "required");
  if (*type == entity_type) return std::nullopt;
  // Besides the plain entity type, the type joined to the action by an underscore is accepted: for
  // entity vessel and action create, both "vessel" and "vessel_create" pass and "vessel_update"
  // does not. The exact length is compared first, which keeps the index of the underscore within
  // the text and rules out anything between the two parts.
  if (type->size() == entity_type.size() + 1 + action.size() && type->starts_with(entity_type) &&
      (*type)[entity_type.size()] == '_' && type->ends_with(action)) {
    return std::nullopt;
  }
  return RuleFailure("type", "oneof");
}

std::string Trim(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// Adds one clause that matches when at least one expression contains the text. The same pattern is
// bound once per expression: two expressions a and b give "a LIKE ? OR b LIKE ?" with two equal
// values. An empty text or an empty list of expressions leaves the condition as it was.
void AddSearch(Condition& where, std::span<const std::string> expressions, std::string_view text) {
  if (text.empty() || expressions.empty()) return;
  std::string clause;
  core::db::Params values;
  const std::string pattern = "%" + std::string(text) + "%";
  for (const auto& e : expressions) {
    clause += (clause.empty() ? "" : " OR ") + e + " LIKE ?";
    values.emplace_back(pattern);
  }
  where.And(clause, std::move(values));
}

namespace {

// The second and third term of ActivePositiveSortClauses without direction.
std::string CatalogTerm(std::size_t i, std::string_view active, std::string_view sortkey) {
  // Takes the term from the shared sort clauses instead of spelling it again, so both stay the
  // same expression. The index counts from 0 and at() throws if there is no such clause. The
  // trailing " ASC" is cut because an expression used outside ORDER BY cannot carry a direction.
  std::string term = kernel::sortkey::ActivePositiveSortClauses({}, active, sortkey, "-", false).at(i);
  constexpr std::string_view kAsc = " ASC";
  if (term.ends_with(kAsc)) term.resize(term.size() - kAsc.size());
  return term;
}

}  // namespace

std::string CatalogBucketExpression(std::string_view active, std::string_view sortkey) {
  return CatalogTerm(1, active, sortkey);
}

std::string CatalogSortKeyExpression(std::string_view active, std::string_view sortkey) {
  return CatalogTerm(2, active, sortkey);
}

// Puts active rows first, then orders by bucket, sort key and fallback. Only the sort key follows
// descending; the other terms keep their direction. The qualifier is put before the bucket and the
// sort key alone, so a caller that needs active or fallback qualified must pass them that way.
std::string CatalogOrder(std::string_view active, std::string_view fallback, bool descending,
                         std::string_view qualifier) {
  const std::string q = qualifier.empty() ? std::string() : std::string(qualifier) + ".";
  return std::string(active) + " DESC, " + q + std::string(kCatalogBucket) + " ASC, " + q +
         std::string(kCatalogSortKey) + (descending ? " DESC, " : " ASC, ") + std::string(fallback) + " ASC";
}

// Yields four columns: first and last name of the creator, then first and last name of the
// updater. ReadAuthors relies on this order. The text begins with a comma, so it must follow at
// least one other column. As subselects, they leave a row in the result when its user no longer
// exists.
std::string AuthorColumns(std::string_view table) {
  std::string out;
  const std::string outer = core::db::QuoteIdent(table) + ".";
  for (const char* by : {"`created_by`", "`updated_by`"}) {
    for (const char* name : {"`first_name`", "`last_name`"}) {
      out += std::string(", (SELECT `au`.") + name + " FROM `users` `au` WHERE `au`.`id` = " + outer + by + ")";
    }
  }
  return out;
}

// Leaves both the resource and its attributes object open: the caller appends the members, then
// calls CloseResource. An empty id is left out altogether.
void OpenResource(std::string& out, std::string_view type, const Id& id) {
  out += "{\"type\":";
  kernel::json::AppendString(out, type);
  if (!id.Empty()) {
    out += ",\"id\":\"";
    out += id.ToString();
    out += '"';
  }
  out += ",\"attributes\":{";
}

void CloseResource(std::string& out) { out += "}}"; }

void SendDocument(kernel::http::Response& res, int status, std::string_view data, std::string_view meta) {
  std::string doc;
  // The fixed text comes to 17 characters with meta and 9 without, so 20 covers it and the
  // document is built in one allocation. Both data and meta must already be JSON text, as they are
  // copied in unchanged.
  doc.reserve(data.size() + meta.size() + 20);
  doc += "{\"data\":";
  doc += data;
  if (!meta.empty()) {
    doc += ",\"meta\":";
    doc += meta;
  }
  doc += '}';
  res.errors_document = false;
  res.Send(status, "application/json", std::move(doc));
}

void SendDeleted(kernel::http::Response& res, std::string_view type) { SendDocument(res, 200, DeletedResource(type)); }

// Reads the columns of AuthorColumns, with at as the index of the first: the creator's names are
// at at and at + 1, the updater's at at + 2 and at + 3. An empty author id gives an empty name
// without touching its columns.
Authors ReadAuthors(const core::db::Row& row, std::size_t at, const Record& r) {
  auto name = [&](const Id& id, std::size_t first) {
    if (id.Empty()) return std::string();
    return kernel::userctx::DisplayName(row.Get<std::string>(first), row.Get<std::string>(first + 1));
  };
  return {name(r.created_by, at), name(r.updated_by, at + 2)};
}

// The same pair as ReadAuthors gives, but filled with the ids as text, so no author columns are
// needed in the row.
Authors AuthorIds(const Record& r) {
  auto text = [](const Id& id) { return id.Empty() ? std::string() : id.ToString(); };
  return {text(r.created_by), text(r.updated_by)};
}

// Derives a code from the text of an error: the title decides for 400, the detail for 422, and 404
// and 409 have one suffix each. The suffix joined to the family prefix is looked up in the
// catalogue. Title and detail are lowered first, so the names in fields must be lower case to
// match.
InferredCode InferErrorCode(const ErrorFamily& family, const FamilyFields& fields, int status, std::string_view title,
                            std::string_view detail) {
  const std::string t = kernel::text::ToLowerASCII(kernel::text::TrimSpace(title));
  const std::string d = kernel::text::ToLowerASCII(kernel::text::TrimSpace(detail));
  std::string suffix;
  switch (status) {
    case 400:
      suffix = Contains(t, "invalid json")    ? "INVALID_JSON"
               : Contains(t, "create failed") ? "CREATE_FAILED"
               : Contains(t, "update failed") ? "UPDATE_FAILED"
               : Contains(t, "delete failed") ? "DELETE_FAILED"
               : Contains(t, "list failed")   ? "LIST_FAILED"
                                              : "INVALID_PAYLOAD";
      break;
    case 404:
      suffix = "NOT_FOUND";
      break;
    case 409:
      suffix = "RELATION_DELETE_ERROR";
      break;
    case 422:
      // The route parameter is compared at the start of the detail, not anywhere in it: with param
      // "id", "id is invalid uuid" gives INVALID_UUID, while "role_id is invalid uuid" goes on to
      // the references and gives ROLE_ID_INVALID.
      if (Contains(d, "uuid is invalid") || d.starts_with(fields.param + " is invalid uuid")) {
        suffix = "INVALID_UUID";
      } else if (Contains(d, "id is required")) {
        suffix = "ID_REQUIRED";
      } else if (Contains(d, "id does not match")) {
        suffix = "ID_MISMATCH";
      } else if (Contains(d, "at least one attribute")) {
        suffix = "ATTRIBUTES_REQUIRED";
      } else {
        for (const auto& name : fields.required) {
          if (Contains(d, name + " is required") || Contains(d, name + " cannot be empty")) {
            suffix = Upper(name) + "_REQUIRED";
            break;
          }
        }
        for (const auto& name : fields.references) {
          // The test for an empty suffix lets a required field found above win, and after that the
          // first matching reference.
          if (suffix.empty() && Contains(d, name + " is invalid")) suffix = Upper(name) + "_INVALID";
        }
        if (suffix.empty()) suffix = "INVALID_PAYLOAD";
      }
      break;
    default:
      break;
  }
  // Stands for a status without a suffix of its own, such as 500. A suffix the catalogue does not
  // know falls back to the family's INVALID_PAYLOAD entry.
  const kernel::apperrors::Def* def = &kernel::apperrors::ErrInternal;
  if (!suffix.empty()) {
    def = kernel::apperrors::FindByCode(family.prefix + "_" + suffix);
    if (!def) def = kernel::apperrors::FindByCode(family.prefix + "_INVALID_PAYLOAD");
  }
  if (!def) return {};  // the general entries of the enriching writer apply
  return {std::string(def->code), std::string(def->error_code.view())};
}

ErrorCode FamilyCode(const ErrorFamily& family, const FamilyFields& fields, int status, const ErrorObject& object) {
  // The order sets the precedence: general codes switch the family off, then an explicit table,
  // and the inference from texts only for a family that has a prefix but no table. An empty result
  // leaves the code blank.
  if (family.codes == Codes::General) return {};
  if (!family.table.empty()) return ChooseErrorCode(family.table, status, object);
  if (family.prefix.empty()) return {};
  return InferErrorCode(family, fields, status, object.title, object.detail);
}

bool GeneralCodes(const ErrorFamily& family, const kernel::http::Exchange& ex) {
  if (family.codes == Codes::General) return true;
  const std::string& pattern = ex.RoutePattern();
  for (const auto& route : family.general_routes) {
    // An empty route is skipped because every pattern ends with an empty string, which would make
    // the whole family general.
    if (!route.empty() && pattern.ends_with(route)) return true;
  }
  return false;
}

// Gives all objects the same status and fills in codes that are blank. code and error_code are
// treated separately, so one that the caller has set is kept even when the other is chosen here.
kernel::Result<void> WriteErrors(kernel::http::Response& res, const ErrorFamily& family, const FamilyFields& fields,
                                 int status, std::vector<ErrorObject> objects) {
  for (auto& o : objects) {
    o.status = std::to_string(status);
    const bool no_code = kernel::text::TrimSpace(o.code).empty();
    const bool no_error_code = kernel::text::TrimSpace(o.error_code).empty();
    if (!no_code && !no_error_code) continue;
    auto chosen = FamilyCode(family, fields, status, o);
    if (no_code) o.code = std::move(chosen.code);
    if (no_error_code) o.error_code = std::move(chosen.error_code);
  }
  return kernel::response::WriteErrors(res, status, std::move(objects));
}

namespace {

void LogStoreFailure(const kernel::http::Exchange& ex, int status, std::string_view code, const kernel::Error& cause) {
  const auto& logger = kernel::log::Default();
  // Checked first, so the attributes are not built when warnings are switched off.
  if (!logger.Enabled(kernel::log::Level::Warn)) return;
  std::vector<kernel::log::Attr> attrs;
  if (std::string id = RequestID(&ex.Values()); !id.empty()) attrs.emplace_back("request_id", std::move(id));
  attrs.emplace_back("status", status);
  attrs.emplace_back("code", std::string(code));
  attrs.emplace_back("error", cause.Message());
  logger.Log(kernel::log::Level::Warn, "error answer cause", attrs);
}

// The status text of a mapped object, else 422.
int MappedStatus(const ErrorObject& o) {
  // A status that is missing, no number or outside 100 to 599 becomes 422.
  const std::int64_t status = kernel::handlers::ParseIntDefault(o.status, 0);
  return status >= 100 && status <= 599 ? static_cast<int>(status) : 422;
}

}  // namespace

// Answers a failed store operation by the first source that applies: a Refusal carried by the
// cause, the family's own write_failure mapping, the module's translation, and last the catalogue
// entry of the failed step. The last two also log the cause, since their answer may not show it.
kernel::Result<void> WriteStoreFailure(kernel::http::Exchange& ex, const ErrorFamily& family,
                                       const FamilyFields& fields, std::string_view title, std::string_view suffix,
                                       const kernel::Error& cause) {
  const bool general = GeneralCodes(family, ex);
  auto answer = [&](int status, std::vector<ErrorObject> objects) {
    // Has to come before WriteErrors: on a route listed in general_routes the family is not
    // General itself, so WriteErrors would fill codes that are still blank from the family.
    if (general) ApplyCodes(Codes::General, status, objects);
    return WriteErrors(ex.Res(), family, fields, status, std::move(objects));
  };
  if (const Refusal* refusal = AsRefusal(cause)) return answer(refusal->status, {refusal->Object()});
  // Asked only for creates and updates. An empty mapping means the cause is not one it knows, and
  // the search goes on; otherwise the first object's status holds for the whole answer.
  if (family.write_failure && (suffix == "CREATE_FAILED" || suffix == "UPDATE_FAILED")) {
    if (auto mapped = family.write_failure(cause); !mapped.empty()) {
      const int status = MappedStatus(mapped.front());
      return answer(status, std::move(mapped));
    }
  }

  // The family's entry for the failed step.
  ErrorObject failed{.title = std::string(title)};
  const kernel::apperrors::Def* def = nullptr;
  if (general) {
    // the general entries of the status
  } else if (!family.table.empty()) {
    // The table is searched as if for a 400 object that has just the title, and the code found
    // leads to the full catalogue entry.
    def = kernel::apperrors::FindByCode(ChooseErrorCode(family.table, 400, failed).code);
  } else {
    def = kernel::apperrors::FindByCode(family.prefix + "_" + std::string(suffix));
  }
  // A failure of the database or another dependency is never the module's
  // own answer (a missing record, a refused payload): it answers as the
  // failed step, whatever the module's translation would make of it.
  if (!family.translate.module.empty() && kernel::dependency::Of(cause) == kernel::dependency::Failure::kNone) {
    const auto translated = kernel::apperrors::Translate(family.translate.module, cause);
    bool kept = false;
    // Only translations listed in keep reach the client; another code, or no translation, falls
    // back to the entry of the failed step, and without one to the caller's title with the general
    // message.
    for (const auto& code : family.translate.keep) kept = kept || (translated && translated->code == code);
    ErrorObject o;
    int status = 400;
    if (kept) {
      status = translated->status;
      o = {.code = translated->code,
           .error_code = translated->error_code,
           .title = translated->title,
           .detail = translated->message};
    } else if (def) {
      status = def->status;
      o = {.code = std::string(def->code),
           .error_code = std::string(def->error_code.view()),
           .title = std::string(def->title),
           .detail = std::string(def->message)};
    } else {
      o = {.title = std::string(title), .detail = std::string(kernel::apperrors::ErrInvalidRequest.message)};
    }
    LogStoreFailure(ex, status, o.code, cause);
    return answer(status, {std::move(o)});
  }

  // The client gets the catalogue's message, or the general one if there is no entry; the text of
  // the cause goes to the log.
  failed.detail = def ? def->message : kernel::apperrors::ErrInvalidRequest.message;
  // A family with a table takes its codes from the entry found above. One with a prefix leaves
  // them blank, and WriteErrors infers them from the title: "Create failed" leads to
  // CREATE_FAILED.
  if (def && !family.table.empty()) {
    failed.code = def->code;
    failed.error_code = def->error_code.view();
  }
  LogStoreFailure(ex, 400, def ? def->code : family.prefix + "_" + std::string(suffix), cause);
  return answer(400, {std::move(failed)});
}

}  // namespace core::entity::parts
