#pragma once
// The access administration module: its route files with the permission
// keys they ask for (the roles here, the users in access/user_routes.hpp,
// the user service in access/users.hpp and the display-name cache in
// access/user_name_cache.hpp). Its rows live in the identity module's
// tables, so it migrates none.
#include <memory>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"

namespace access_admin {

// What the module's routes are made over: the one pool and the guards.
struct RouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
};

// The role routes (slot Role) and every permission key they ask for.
core::routes::RouteFile RoleRouteFile(const RouteContext& context);
std::vector<std::string> RolePermissionKeys();

}  // namespace access_admin
