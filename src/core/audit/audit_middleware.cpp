/*
 * Records an audit entry for each writing request once the rest of the chain has answered it. The
 * handler runs and times the chain, leaves out the other methods, and then fills one entry from
 * the request, the answer and the request values. Module and action come from the lower-cased
 * path, cut into segments: the third is looked up in a table, and the last one, or else the
 * method, gives the action. The helpers pass string views into that local path, so whatever leaves
 * them is copied into a std::string. Requests share nothing here but the service pointer.
 */
#include "core/audit/audit_middleware.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <vector>

#include <boost/json.hpp>

#include "core/middleware/middleware.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/message.hpp"
#include "kernel/text.hpp"

namespace core::audit {
namespace {

using kernel::http::Exchange;
using kernel::text::ToLowerASCII;
using kernel::text::ToUpperASCII;
using kernel::text::TrimSpace;

// Keys are compared exactly with a lower-cased segment, so they must be lower case. A route whose
// segment has no row here is logged under "unknown".
constexpr std::pair<std::string_view, std::string_view> kSegmentModules[] = {
    {"dul", "dul"},
    {"opc", "opc"},
    {"land", "land"},
    {"auth", "auth"},
    {"icao", "icao"},
    {"bases", "base"},
    {"roles", "role"},
    {"users", "user"},
    {"public", "branding"},
    {"flights", "flight"},
    {"mission", "mission"},
    {"medicine", "medicine"},
    {"hospital", "hospital"},
    {"vocation", "vocation"},
    {"branding", "branding"},
    {"contacts", "contact"},
    {"audit-logs", "audit_log"},
    {"facilities", "facility"},
    {"helicopters", "helicopter"},
    {"reserve-acs", "reserve_ac"},
    {"duty-roster", "duty_roster"},
    {"flight-data", "flight_data"},
    {"file-manager", "file_manager"},
    {"patient-data", "patient_data"},
    {"federal-state", "federal_state"},
    {"forces-present", "forces_present"},
    {"master-settings", "master_setting"},
    {"helicopter-files", "helicopter_file"},
    {"air-rescuer-checklist", "air_rescuer_checklist"},
    {"insurance-patient-data", "insurance_patient_data"},
    {"health-insurance-companies", "health_insurance_company"},
};

// The request value under key when it holds text, else "".
std::string LocalString(const kernel::RequestValues& values, std::string_view key) {
  const std::any* v = values.Get(std::string(key));
  if (!v) return "";
  // The pointer form of any_cast gives null on another type instead of throwing, so a value stored
  // as anything but std::string reads as "".
  const auto* s = std::any_cast<std::string>(v);
  return s ? *s : "";
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and "" gives one empty piece, so the result
// has at least one element. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A known word wins over the method, so a POST ending in "export" is "export", not "create". Other
// endings, such as the id in DELETE /api/v1/users/42, fall back to the method and give "delete".
std::string ActionFromLastSegment(std::string_view last, std::string_view method) {
  if (last == "dt" || last == "get-all") return "list";
  for (std::string_view word : {"get", "export", "create", "update", "delete"}) {
    if (last == word) return std::string(word);
  }
  return ActionFromMethod(method);
}

}  // namespace

bool ShouldPersistAuditByMethod(std::string_view method) {
  const std::string m = ToUpperASCII(TrimSpace(method));
  return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}

std::string ActionFromMethod(std::string_view method) {
  const std::string m = ToUpperASCII(TrimSpace(method));
  if (m == "GET") return "get";
  if (m == "POST") return "create";
  if (m == "PUT" || m == "PATCH") return "update";
  if (m == "DELETE") return "delete";
  return "custom";
}

std::string ModuleFromPathSegment(std::string_view segment) {
  for (const auto& [seg, module] : kSegmentModules) {
    if (seg == segment) return std::string(module);
  }
  return "unknown";
}

std::string ResolveBaseModuleVariant(const Exchange& ex, std::string_view fallback) {
  std::string category;
  for (std::string_view name : {"category_type", "base_category", "category"}) {
    category = std::string(TrimSpace(ex.Query(name).value_or("")));
    // The first parameter that is not blank decides, even when its value is unknown:
    // category_type=x with category=hems gives the fallback.
    if (!category.empty()) break;
  }
  category = ToLowerASCII(category);
  if (category == "hems") return "base_hems";
  if (category == "regular") return "base_regular";
  return std::string(fallback);
}

std::pair<std::string, std::string> ResolveAuditModuleAction(const Exchange& ex) {
  const std::string& method = ex.Req().method;
  // This string owns the text that the segments point into, so it must live until the function
  // returns.
  const std::string path = ToLowerASCII(TrimSpace(ex.Req().path));
  const auto segments = Split(TrimSlashes(path), '/');
  // The size is tested first, which keeps the three index accesses in range.
  if (segments.size() < 3 || segments[0] != "api" || segments[1] != "v1") {
    return {"unknown", ActionFromMethod(method)};
  }
  const std::string_view segment = TrimSpace(segments[2]);
  std::string module = ModuleFromPathSegment(segment);
  if (segment == "bases") module = ResolveBaseModuleVariant(ex, module);
  // With exactly three segments the last one is the module itself, so the method decides. For
  // example, "/API/v1/Flights/dt/" has four and gives "flight" and "list".
  std::string action =
      segments.size() > 3 ? ActionFromLastSegment(TrimSpace(segments.back()), method) : ActionFromMethod(method);
  return {std::move(module), std::move(action)};
}

kernel::http::Handler AuditMiddleware(std::shared_ptr<AuditLogService> service) {
  return [service = std::move(service)](Exchange& ex) -> kernel::Result<void> {
    if (!service) return ex.Next();
    const auto start = std::chrono::steady_clock::now();
    auto result = ex.Next();
    // Taken before the entry is built, so the audit work does not count as latency.
    const auto latency = std::chrono::steady_clock::now() - start;
    if (!ShouldPersistAuditByMethod(ex.Req().method)) return result;

    // A returned failure is answered only at the top of the chain; the entry
    // shows the status the client gets then.
    const auto& res = ex.Res();
    // A status of 0 means the chain set none, and it is logged as 200.
    const int status = !result ? kernel::http::FailureStatus(result.error()) : res.status == 0 ? 200 : res.status;
    const bool refused = status >= 200 && status < 300 && res.errors_document;

    AuditLogInput in;
    in.request_id = std::string(TrimSpace(res.headers.Get("X-Request-ID").value_or("")));
    if (in.request_id.empty()) in.request_id = LocalString(ex.Values(), core::middleware::kRequestIDKey);
    in.actor_user_id = kernel::handlers::ActorUserID(ex.Values());
    in.layer = "api";
    std::tie(in.module, in.action) = ResolveAuditModuleAction(ex);
    in.method = ex.Req().method;
    in.path = ex.Req().path;
    in.status_code = status;
    in.success = result.has_value() && status >= 200 && status < 400 && !refused;
    in.ip = ex.Req().remote_ip;
    in.user_agent = std::string(ex.Req().Header("User-Agent").value_or(""));
    in.message = "HTTP " + std::to_string(status);
    in.metadata["latency_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    if (!result) in.metadata["error"] = result.error().Message();
    service->Log(ex.Ctx(), in);
    return result;
  };
}

}  // namespace core::audit
