#pragma once
// The audit trail as administrators read it: GET /audit-logs/get-all, one
// page of change entries with filters by method, module and action, a search
// text and one sort key.
//
//   auto file = access_admin::AuditRouteFile({.service = audit, .auth = auth});
//
// The route's permission ("audit.read") needs a PIN action token; its guard
// only checks the token, so one token serves every page the user reads
// until it expires.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit/audit_log.hpp"
#include "core/routes/routes.hpp"
#include "kernel/jsonapi.hpp"

namespace identity {
class AuthService;
}

namespace access_admin {

struct AuditRouteContext {
  // Null: every listing answers 400 "audit service not configured".
  std::shared_ptr<const core::audit::AuditLogService> service;
  const identity::AuthService* auth = nullptr;
};

// The audit log route (slot Audit) and the permission key it asks for.
core::routes::RouteFile AuditRouteFile(AuditRouteContext context);
std::vector<std::string> AuditPermissionKeys();

// The list query's filters as read: trimmed, split at ",", each piece
// trimmed, empty pieces dropped.
struct AuditListFilters {
  std::vector<std::string> methods;
  std::vector<std::string> modules;
  std::vector<std::string> actions;
  std::string sort;  // as given
};

// The first refusal of the filters and the sort (422 "Validation error" at
// "/query/method", "/query/module", "/query/action" or "/query/sort"), in
// that order; none when all pass.
std::optional<kernel::jsonapi::ErrorObject> ValidateAuditListQuery(const AuditListFilters& filters);

// The module of an entry stored without one, from its path: the third
// segment under /api/v1 ("bases" "base", "public" "branding", ...), else
// "unknown".
std::string InferAuditModuleFromPath(std::string_view path);

}  // namespace access_admin
