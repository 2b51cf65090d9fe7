/*
 * Mounts the role entity's routes on a router and collects the permission keys they ask for,
 * including those of its extra routes, without adding a key already collected.
 */
#include "access/access.hpp"

#include <algorithm>

#include "access/roles.hpp"
#include "core/entity/frame.hpp"

namespace access_admin {

core::routes::RouteFile RoleRouteFile(const RouteContext& context) {
  // The closure holds its own copy of the context, and with it a share of the pool.
  return [context](kernel::http::Router& v1) { core::entity::Mount(v1, RoleEntity(), context.pool, context.guards); };
}

std::vector<std::string> RolePermissionKeys() {
  std::vector<std::string> keys = core::entity::PermissionKeys(RoleEntity());
  for (const auto& route : RoleEntity().routes.after) {
    if (std::find(keys.begin(), keys.end(), route.permission) == keys.end()) keys.push_back(route.permission);
  }
  return keys;
}

}  // namespace access_admin
