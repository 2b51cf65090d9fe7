#include "core/entity/parts.hpp"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/json.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/userctx.hpp"

namespace core::entity {

// ---- AttributeWriter ----

void AttributeWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  kernel::json::AppendString(out_, key);
  out_ += ':';
}

void AttributeWriter::Text(std::string_view key, std::string_view value) {
  Key(key);
  kernel::json::AppendString(out_, value);
}

void AttributeWriter::Number(std::string_view key, std::int64_t value) {
  Key(key);
  out_ += std::to_string(value);
}

void AttributeWriter::Number(std::string_view key, const std::optional<std::int64_t>& value) {
  if (!value) return Null(key);
  Number(key, *value);
}

void AttributeWriter::Flag(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
}

void AttributeWriter::Null(std::string_view key) {
  Key(key);
  out_ += "null";
}

void AttributeWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
}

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
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// A nested object that may be missing or null (read as empty); another JSON
// type fails the decoding.
kernel::Result<const json::object*> Nested(const json::object* parent, std::string_view key, std::string_view path) {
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
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    return kernel::Fail(std::string("json: cannot decode ") + kernel::json::KindName(*v) + " into " +
                        std::string(path) + " (a string)");
  }
  return std::string(v->get_string());
}

kernel::Result<Input> ReadInput(const json::value& v, const AttributeSpec& spec) {
  Input in;
  if (v.is_null()) {
    in.state = Input::State::Null;
    return in;
  }
  in.state = Input::State::Value;
  auto fail = [&](const char* wanted) {
    return kernel::Fail(std::string("json: cannot decode ") + kernel::json::KindName(v) + " into data.attributes." +
                        std::string(spec.json) + " (" + wanted + ")");
  };
  switch (spec.kind) {
    case Kind::Text:
    case Kind::Reference:
      if (!v.is_string()) return fail("a string");
      in.text = std::string(v.get_string());
      return in;
    case Kind::Flag:
      if (!v.is_bool()) return fail("a boolean");
      in.flag = v.get_bool();
      return in;
    case Kind::Number:
      if (v.is_int64()) {
        in.number = v.get_int64();
        return in;
      }
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        in.number = static_cast<std::int64_t>(v.get_uint64());
        return in;
      }
      return fail("a 64-bit integer");
    case Kind::TextList:
      if (!v.is_array()) return fail("an array of strings");
      for (const auto& item : v.get_array()) {
        if (!item.is_string()) return fail("an array of strings");
        in.texts.emplace_back(item.get_string());
      }
      return in;
  }
  return fail("a value");
}

std::string RequestID(const kernel::RequestValues* values) {
  if (!values) return {};
  const std::any* v = values->Get("requestid");
  if (!v) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::int64_t PageSize(std::int64_t size) {
  if (size <= 0) return 20;
  return std::min<std::int64_t>(size, 100);
}

std::int64_t FirstPositive(std::initializer_list<std::int64_t> values) {
  for (std::int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

}  // namespace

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

  body.inputs.resize(specs.size());
  if (!*attributes) return body;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].json.empty()) continue;  // not taken from bodies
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

ErrorObject Invalid(std::string detail, std::string pointer) {
  return ErrorObject{.status = "422",
                     .title = "Validation error",
                     .detail = std::move(detail),
                     .source = kernel::jsonapi::ErrorSource{std::move(pointer)}};
}

std::optional<ErrorObject> CheckType(const std::optional<std::string>& type, std::string_view entity_type,
                                     std::string_view action) {
  if (!type || type->empty()) return RuleFailure("type", "required");
  if (*type == entity_type) return std::nullopt;
  if (type->size() == entity_type.size() + 1 + action.size() && type->starts_with(entity_type) &&
      (*type)[entity_type.size()] == '_' && type->ends_with(action)) {
    return std::nullopt;
  }
  return RuleFailure("type", "oneof");
}

std::string Trim(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

std::int64_t ListQuery::Offset() const { return kernel::handlers::PageOffset(page, size); }

ListQuery ReadListQuery(const kernel::http::Exchange& ex) {
  using kernel::handlers::ParseIntDefault;
  auto q = [&](std::string_view name) { return ex.Query(name).value_or(""); };
  ListQuery out;
  out.search = q("filter[search]");
  if (out.search.empty()) out.search = q("filter[name]");
  if (out.search.empty()) out.search = q("search");
  out.page = ParseIntDefault(q("page[number]"), 0);
  if (out.page <= 0) out.page = ParseIntDefault(q("page"), 1);
  if (out.page <= 0) out.page = 1;
  out.size = PageSize(FirstPositive(
      {ParseIntDefault(q("page[size]"), 0), ParseIntDefault(q("limit"), 0), ParseIntDefault(q("size"), 20)}));
  out.sort = q("sort");
  out.draw = out.page;
  return out;
}

ListQuery ReadDatatableQuery(const kernel::http::Exchange& ex) {
  using kernel::handlers::ParseIntDefault;
  auto q = [&](std::string_view name) { return ex.Query(name).value_or(""); };
  ListQuery out;
  out.page = ParseIntDefault(q("page"), 1);
  if (out.page <= 0) out.page = 1;
  out.size = PageSize(FirstPositive({ParseIntDefault(q("limit"), 0), ParseIntDefault(q("size"), 20)}));
  out.draw = ParseIntDefault(q("draw"), out.page);
  out.search = q("search");
  return out;
}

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

std::string CatalogOrder(std::string_view active, std::string_view fallback, bool descending,
                         std::string_view qualifier) {
  const std::string q = qualifier.empty() ? std::string() : std::string(qualifier) + ".";
  return std::string(active) + " DESC, " + q + std::string(kCatalogBucket) + " ASC, " + q +
         std::string(kCatalogSortKey) + (descending ? " DESC, " : " ASC, ") + std::string(fallback) + " ASC";
}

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

void SendDeleted(kernel::http::Response& res, std::string_view type) {
  std::string data = "{\"type\":";
  kernel::json::AppendString(data, std::string(type) + "_delete");
  data += ",\"attributes\":{\"deleted\":true}}";
  SendDocument(res, 200, data);
}

Authors ReadAuthors(const core::db::Row& row, std::size_t at, const Record& r) {
  auto name = [&](const Id& id, std::size_t first) {
    if (id.Empty()) return std::string();
    return kernel::userctx::DisplayName(row.Get<std::string>(first), row.Get<std::string>(first + 1));
  };
  return {name(r.created_by, at), name(r.updated_by, at + 2)};
}

Authors AuthorIds(const Record& r) {
  auto text = [](const Id& id) { return id.Empty() ? std::string() : id.ToString(); };
  return {text(r.created_by), text(r.updated_by)};
}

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
      if (Contains(d, "uuid is invalid")) {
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
          if (suffix.empty() && Contains(d, name + " is invalid")) suffix = Upper(name) + "_INVALID";
        }
        if (suffix.empty()) suffix = "INVALID_PAYLOAD";
      }
      break;
    default:
      break;
  }
  const kernel::apperrors::Def* def = &kernel::apperrors::ErrInternal;
  if (!suffix.empty()) {
    def = kernel::apperrors::FindByCode(family.prefix + "_" + suffix);
    if (!def) def = kernel::apperrors::FindByCode(family.prefix + "_INVALID_PAYLOAD");
  }
  if (!def) return {};  // the general entries of the enriching writer apply
  return {std::string(def->code), std::string(def->error_code.view())};
}

kernel::Result<void> WriteErrors(kernel::http::Response& res, const ErrorFamily& family, const FamilyFields& fields,
                                 int status, std::vector<ErrorObject> objects) {
  for (auto& o : objects) {
    o.status = std::to_string(status);
    if (!family.prefix.empty() &&
        (kernel::text::TrimSpace(o.code).empty() || kernel::text::TrimSpace(o.error_code).empty())) {
      auto inferred = InferErrorCode(family, fields, status, o.title, o.detail);
      if (kernel::text::TrimSpace(o.code).empty()) o.code = std::move(inferred.code);
      if (kernel::text::TrimSpace(o.error_code).empty()) o.error_code = std::move(inferred.error_code);
    }
  }
  return kernel::response::WriteErrors(res, status, std::move(objects));
}

kernel::Result<void> WriteStoreFailure(kernel::http::Exchange& ex, const ErrorFamily& family,
                                       const FamilyFields& fields, std::string_view title, std::string_view suffix,
                                       const kernel::Error& cause) {
  const std::string code = family.prefix + "_" + std::string(suffix);
  const auto* def = kernel::apperrors::FindByCode(code);
  std::string detail(def ? def->message : kernel::apperrors::ErrInvalidRequest.message);
  const auto& logger = kernel::log::Default();
  if (logger.Enabled(kernel::log::Level::Warn)) {
    std::vector<kernel::log::Attr> attrs;
    if (std::string id = RequestID(&ex.Values()); !id.empty()) attrs.emplace_back("request_id", std::move(id));
    attrs.emplace_back("status", 400);
    attrs.emplace_back("code", code);
    attrs.emplace_back("error", cause.Message());
    logger.Log(kernel::log::Level::Warn, "error answer cause", attrs);
  }
  return WriteErrors(ex.Res(), family, fields, 400,
                     {ErrorObject{.status = "400", .title = std::string(title), .detail = std::move(detail)}});
}

}  // namespace core::entity::parts

namespace core::entity::detail {

namespace {

// "health_insurance_company" -> "HealthInsuranceCompany".
std::string Camel(std::string_view type) {
  std::string out;
  bool up = true;
  for (char c : type) {
    if (c == '_' || c == '-') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

}  // namespace

kernel::http::RouteDoc RouteDocFor(std::string_view type, std::string_view summary, std::string_view body, int status,
                                   std::string_view answer, bool path_id, bool list) {
  using kernel::http::ParamDoc;
  kernel::http::RouteDoc d;
  std::string words;
  for (char c : type) words += c == '_' ? ' ' : c;
  d.summary = std::string(summary) + " " + words;
  d.tags = {std::string(type)};
  d.produces = {"application/json"};
  if (!body.empty()) {
    d.body = Camel(type) + std::string(body);
    d.consumes = {"application/json"};
  }
  if (path_id) d.params.push_back(ParamDoc{.name = "uuid", .in = "path", .required = true});
  if (list) {
    for (const char* name :
         {"filter[search]", "search", "page[number]", "page", "page[size]", "limit", "size", "sort", "draw"}) {
      d.params.push_back(ParamDoc{.name = name});
    }
  }
  d.responses = {{status, status == 201 ? "Created" : "OK", Camel(type) + std::string(answer)},
                 {400, "Bad request", "ErrorDocument"},
                 {401, "Unauthorized", "ErrorDocument"},
                 {403, "Forbidden", "ErrorDocument"},
                 {422, "Validation error", "ErrorDocument"}};
  return d;
}

}  // namespace core::entity::detail
