/*
 * Serves one page of the audit trail as a JSON document. A request passes the sign-in and
 * permission guards, then List reads its filters, validates them, asks the audit service for the
 * rows and writes each as a resource. Validation comes before the service call, so a bad filter or
 * sort key is refused without a query. The validation and the guessing of a module from a path are
 * public functions without state and can be called on their own. The error family and the page
 * rules are constants built on first use.
 */
#include "access/audit_logs.hpp"

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/audit/audit_middleware.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "identity/guards.hpp"
#include "kernel/text.hpp"

namespace access_admin {

namespace {

namespace e = core::entity;
using kernel::jsonapi::ErrorObject;
using kernel::text::ToLowerASCII;
using kernel::text::ToUpperASCII;
using kernel::text::TrimSpace;

// Shared by the route's guard and AuditPermissionKeys, so the key that is checked and the key that
// is reported stay the same.
constexpr std::string_view kPermission = "audit.read";

// Every answer of the route carries the general codes of its status
// (VALIDATION_ERROR, INVALID_REQUEST).
const e::ErrorFamily& AuditErrors() {
  // Built once, on the first call, and shared by later requests; it is const, so handing out a
  // reference is fine.
  static const e::ErrorFamily family{.codes = e::Codes::General};
  return family;
}

// The page: page[number] (default 1, below 1 is 1) and page[size] (default
// 20, 0 or less is 20, at most 200); the search text is filter[search], else
// filter[action], else filter[layer], each as sent.
const e::ListRules& AuditListRules() {
  // filter[action] is also read as an exact filter in List. A request with filter[action]=create
  // and no filter[search] therefore uses "create" both as action filter and as search text.
  static const e::ListRules rules{.search = {"filter[search]", "filter[action]", "filter[layer]"},
                                  .page = {"page[number]"},
                                  .size = {"page[size]"},
                                  .pick = e::FirstNumber,
                                  .default_size = 20,
                                  .cap = 200,
                                  .non_positive = e::Fallback};
  return rules;
}

// Kept in upper case because CheckEach raises methods to upper case before the lookup; the action
// and module names are in lower case for the same reason.
constexpr std::array<std::string_view, 5> kMethods = {"POST", "PUT", "PATCH", "DELETE", "UPDATE"};
constexpr std::array<std::string_view, 7> kActions = {"list", "get", "create", "update", "delete", "export", "custom"};
// Compared exactly as written: unlike the filters, the sort key is not folded to lower case, so
// "Created_At" is refused.
constexpr std::array<std::string_view, 6> kSortKeys = {"created_at", "module",      "action",
                                                       "layer",      "status_code", "success"};
// The length is part of the type, so a new name needs the count raised with it. A count above the
// number of names would leave empty names at the end, and OneOf would accept an empty value.
// "unknown" is listed because InferAuditModuleFromPath can return it.
constexpr std::array<std::string_view, 33> kModules = {"air_rescuer_checklist",
                                                       "audit_log",
                                                       "auth",
                                                       "base",
                                                       "base_regular",
                                                       "base_hems",
                                                       "branding",
                                                       "contact",
                                                       "duty_roster",
                                                       "dul",
                                                       "facility",
                                                       "federal_state",
                                                       "file_manager",
                                                       "flight_data",
                                                       "flight",
                                                       "forces_present",
                                                       "health_insurance_company",
                                                       "helicopter_file",
                                                       "helicopter",
                                                       "hospital",
                                                       "icao",
                                                       "insurance_patient_data",
                                                       "land",
                                                       "master_setting",
                                                       "medicine",
                                                       "mission",
                                                       "opc",
                                                       "patient_data",
                                                       "reserve_ac",
                                                       "role",
                                                       "user",
                                                       "vocation",
                                                       "unknown"};

// The size is a template parameter so that the name tables, which differ in length, share one
// lookup.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The value of the first name, else the second's, trimmed and split at ","
// with every piece trimmed and empty pieces dropped.
std::vector<std::string> ListParam(const kernel::http::Exchange& ex, std::string_view first, std::string_view second) {
  // The second name is used only when the first is missing or empty. A first value of blanks
  // counts as given: it hides the second and then trims to an empty list, which means no filter.
  std::string raw = ex.Query(first).value_or("");
  if (raw.empty()) raw = ex.Query(second).value_or("");
  std::vector<std::string> out;
  std::string_view rest = TrimSpace(raw);
  // For "a, ,b" the pieces are "a", a blank one that is dropped, and "b". A trailing comma leaves
  // rest empty and ends the loop.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// Returns the refusal of the first item that is neither in the table nor the "all" word nor "*".
// Only a folded copy is compared; the items keep their spelling. With the action table "Create"
// passes, while "drop" gives "invalid action filter: drop" at "/query/action". An empty list
// passes.
std::optional<ErrorObject> CheckEach(const std::vector<std::string>& items, bool upper, std::string_view all,
                                     const auto& allowed, std::string_view what) {
  for (const auto& item : items) {
    const std::string name = upper ? ToUpperASCII(TrimSpace(item)) : ToLowerASCII(TrimSpace(item));
    if (name == all || name == "*" || OneOf(allowed, name)) continue;
    return e::parts::Invalid("invalid " + std::string(what) + " filter: " + item, "/query/" + std::string(what));
  }
  return std::nullopt;
}

// The entry as the "audit_log" resource; texts trimmed, the optional ones
// left out when empty or 0.
void WriteEntry(std::string& out, const core::audit::AuditLog& entry) {
  e::parts::OpenResource(out, "audit_log", entry.id);
  {
    // The block ends the writer's life before CloseResource appends to the same string.
    e::AttributeWriter w(out);
    // With always set, a blank text is written as an empty string, so layer and action are present
    // in each entry; the other texts disappear when blank.
    const auto text = [&](std::string_view key, std::string_view value, bool always) {
      value = TrimSpace(value);
      if (always || !value.empty()) w.Text(key, value);
    };
    text("request_id", entry.request_id, false);
    if (!entry.actor_user_id.Empty()) w.Text("actor_user_id", entry.actor_user_id.ToString());
    text("layer", entry.layer, true);
    // An entry stored with a blank module gets one worked out from its path, so the attribute is
    // never left out.
    const std::string_view module = TrimSpace(entry.module);
    w.Text("module", module.empty() ? InferAuditModuleFromPath(entry.path) : std::string(module));
    text("action", entry.action, true);
    text("method", entry.method, false);
    text("path", entry.path, false);
    // 0 stands for no status recorded and is left out, whereas success is written even when false.
    if (entry.status_code != 0) w.Number("status_code", entry.status_code);
    w.Flag("success", entry.success);
    text("ip", entry.ip, false);
    text("user_agent", entry.user_agent, false);
    text("message", entry.message, false);
    if (entry.metadata) {
      std::error_code ec;
      // Stored metadata is parsed and written anew instead of being copied, so text that is not
      // valid JSON cannot break the document. Such text, and a JSON null, leave the attribute out
      // while the rest of the entry is still written.
      const boost::json::value metadata = boost::json::parse(*entry.metadata, ec);
      if (!ec && !metadata.is_null()) w.Raw("metadata", boost::json::serialize(metadata));
    }
    if (entry.created_at) w.Text("created_at", e::fields::FormatInstant(*entry.created_at));
  }
  e::parts::CloseResource(out);
}

// Handles one listing request: 422 for a bad filter or sort, 400 for the service's own refusals,
// the store failure answer for other errors, else 200 with the page.
kernel::Result<void> List(kernel::http::Exchange& ex, const core::audit::AuditLogService* service) {
  AuditListFilters filters{.methods = ListParam(ex, "filter[method]", "method"),
                           .modules = ListParam(ex, "filter[module]", "module"),
                           .actions = ListParam(ex, "filter[action]", "action"),
                           .sort = ex.Query("sort").value_or("")};
  // Only the first refusal is reported, even if several filters are wrong.
  if (auto refusal = ValidateAuditListQuery(filters)) {
    return e::WriteFamilyErrors(ex.Res(), AuditErrors(), 422, {std::move(*refusal)});
  }
  const e::parts::ListQuery q = e::parts::ReadListQuery(ex, AuditListRules());

  // The lambda gives a missing service and a failed query the same result type, so both go through
  // the one error branch below.
  const auto listed = [&]() -> kernel::Result<core::audit::AuditLogPage> {
    if (!service) return kernel::Fail(core::audit::ErrAuditServiceNotConfigured());
    // The filters go on as the client spelled them, since validation changes nothing: "post"
    // reaches the service as "post", and the sort text is still untrimmed.
    return service->List(ex.Ctx(), q.search, filters.methods, filters.modules, filters.actions, filters.sort, q.size,
                         q.Offset());
  }();
  if (!listed) {
    const kernel::Error& err = listed.error();
    // The service's own refusals are answered as they are; anything else is
    // a failure of the database, logged and answered with the generic text.
    if (err.Is(core::audit::ErrAuditServiceNotConfigured()) || err.Is(core::audit::ErrAuditListingNotSupported())) {
      return e::WriteFamilyErrors(ex.Res(), AuditErrors(), 400,
                                  {ErrorObject{.title = "List failed", .detail = err.Message()}});
    }
    return e::parts::WriteStoreFailure(ex, AuditErrors(), {}, "List failed", "LIST_FAILED", err);
  }

  std::string data = "[";
  for (const auto& entry : listed->rows) {
    // More than the opening bracket means an entry has been written, so a comma is due. A page
    // without rows comes out as "[]".
    if (data.size() > 1) data += ',';
    WriteEntry(data, entry);
  }
  data += ']';
  // The meta takes the total reported by the service, not the number of rows on this page.
  e::parts::SendDocument(ex.Res(), 200, data, e::parts::ListMeta(e::PageMeta, q, listed->total));
  return {};
}

}  // namespace

std::optional<ErrorObject> ValidateAuditListQuery(const AuditListFilters& filters) {
  if (auto r = CheckEach(filters.methods, true, "ALL", kMethods, "method")) return r;
  if (auto r = CheckEach(filters.modules, false, "all", kModules, "module")) return r;
  if (auto r = CheckEach(filters.actions, false, "all", kActions, "action")) return r;
  std::string_view key = TrimSpace(filters.sort);
  // Takes off one minus sign only: "-created_at" is looked up as "created_at", while
  // "--created_at" is refused.
  if (key.starts_with('-')) key.remove_prefix(1);
  // Tests the whole sort text for emptiness, not the key. No sort at all passes, but a lone "-"
  // leaves an empty key that is not in the table and is refused.
  if (!TrimSpace(filters.sort).empty() && !OneOf(kSortKeys, key)) {
    return e::parts::Invalid("invalid sort: " + filters.sort, "/query/sort");
  }
  return std::nullopt;
}

std::string InferAuditModuleFromPath(std::string_view path) {
  // Named and kept until the return because rest and parts are views into it.
  const std::string lower = ToLowerASCII(TrimSpace(path));
  std::string_view rest = lower;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Stops after three segments, as later ones do not matter. "/api/v1/bases/12" gives "api", "v1"
  // and "bases", and the last picks the module. A doubled slash yields an empty segment, so
  // "/api//v1/bases" ends as "unknown".
  for (std::size_t at = 0; parts.size() < 3;) {
    const auto slash = rest.find('/', at);
    parts.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // The size test comes first because it guards the indexing: "/api/v1" has only two segments.
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") return "unknown";
  return core::audit::ModuleFromPathSegment(parts[2]);
}

core::routes::RouteFile AuditRouteFile(AuditRouteContext context) {
  // The closure owns the context. The handler takes its own share of the service, but auth is a
  // plain pointer, so its owner has to keep it alive while the routes are in use.
  return [context = std::move(context)](kernel::http::Router& v1) {
    auto group = v1.Group("/audit-logs", {identity::AuthRequired(context.auth)});
    group.Get(
        "/get-all",
        {identity::PermissionRequiredReusable(context.auth, std::string(kPermission)),
         [service = context.service](kernel::http::Exchange& ex) { return List(ex, service.get()); }},
        e::detail::RouteDocFor("audit_log", "List", "", 200, "ListDocument", "",
                               {"filter[search]", "filter[method]", "filter[module]", "filter[action]", "filter[layer]",
                                "method", "module", "action", "page[number]", "page[size]", "sort"}));
  };
}

std::vector<std::string> AuditPermissionKeys() { return {std::string(kPermission)}; }

}  // namespace access_admin
