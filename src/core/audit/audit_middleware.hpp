#pragma once
// The audit step of the /api group: lets the request run through the rest of
// the chain and then, for POST, PUT, PATCH and DELETE only, hands one entry
// with layer "api" to the audit log: who did what to which module, with
// which outcome. It never changes the answer and never fails the request.
//
//   deps.audit_middleware = core::audit::AuditMiddleware(audit_service);
//
// The entry: the request id from the answer's X-Request-ID header (else the
// request value "requestid"); the actor from the request value "user_id"
// when it holds an identifier; module and action from the path and method
// (ResolveAuditModuleAction); the status the client gets (the answer's when
// the chain returned one, else that of the returned failure's answer, as
// kernel::http::FailureStatus says); success when the chain returned no error, the status is 2xx or
// 3xx and a 2xx answer is not an errors document (a guard's 202 refusal);
// the TCP peer's address; the User-Agent header; the message "HTTP <status>";
// metadata "latency_ms" (whole milliseconds, truncated) and, when the chain
// returned one, "error" with its text.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/audit/audit_log.hpp"
#include "kernel/http/exchange.hpp"

namespace core::audit {

// The step; without a service it only passes the request on.
kernel::http::Handler AuditMiddleware(std::shared_ptr<AuditLogService> service);

// The method, trimmed and upper-cased, is PUT, POST, PATCH or DELETE.
bool ShouldPersistAuditByMethod(std::string_view method);

// Module and action of a request. Under /api/v1 (letter case and surrounding
// blanks and slashes of the path ignored) the third segment names the module
// (ModuleFromPathSegment; /bases by ResolveBaseModuleVariant) and, when more
// segments follow, the last one the action ("dt" and "get-all" give "list";
// "get", "export", "create", "update", "delete" themselves); otherwise the
// module is "unknown" and the method gives the action.
std::pair<std::string, std::string> ResolveAuditModuleAction(const kernel::http::Exchange& ex);

// "base_hems" or "base_regular" by the query parameter "category_type", else
// "base_category", else "category" ("hems", "regular" in any case); else
// fallback.
std::string ResolveBaseModuleVariant(const kernel::http::Exchange& ex, std::string_view fallback);

// GET "get", POST "create", PUT and PATCH "update", DELETE "delete",
// anything else "custom" (trimmed, any case).
std::string ActionFromMethod(std::string_view method);

// The module of a path segment ("flights" "flight", "public" "branding",
// ...); "unknown" for a segment of no module.
std::string ModuleFromPathSegment(std::string_view segment);

}  // namespace core::audit
