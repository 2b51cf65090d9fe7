/*
 * Derives what an entity's routes say from its type key: the API-document entry of a route and the
 * JSON resource a delete answers with. The entry names its body and answer definitions by joining
 * the camel-cased type with the caller's suffixes, while the delete resource extends the raw type.
 * Neither keeps state between calls.
 */
#include "core/entity/routes.hpp"

#include "kernel/json.hpp"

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
    // Only a to z is raised, and any kept character uses up the flag: "a_1b" gives "A1b".
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

}  // namespace

kernel::http::RouteDoc RouteDocFor(std::string_view type, std::string_view summary, std::string_view body, int status,
                                   std::string_view answer, std::string_view param,
                                   const std::vector<std::string>& query) {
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
  if (!param.empty()) d.params.push_back(ParamDoc{.name = std::string(param), .in = "path", .required = true});
  for (const auto& name : query) {
    bool listed = false;
    // Checks the path parameter and the query keys added so far, so a repeated name is listed once
    // and the path entry wins.
    for (const auto& p : d.params) listed = listed || p.name == name;
    if (!listed) d.params.push_back(ParamDoc{.name = name});
  }
  d.responses = {{status, status == 201 ? "Created" : "OK", Camel(type) + std::string(answer)},
                 {400, "Bad request", "ErrorDocument"},
                 {401, "Unauthorized", "ErrorDocument"},
                 {403, "Forbidden", "ErrorDocument"},
                 {422, "Validation error", "ErrorDocument"}};
  return d;
}

}  // namespace core::entity::detail

namespace core::entity::parts {

std::string DeletedResource(std::string_view type) {
  std::string data = "{\"type\":";
  // AppendString supplies the quotes that the literals around it leave out.
  kernel::json::AppendString(data, std::string(type) + "_delete");
  data += ",\"attributes\":{\"deleted\":true}}";
  return data;
}

}  // namespace core::entity::parts
