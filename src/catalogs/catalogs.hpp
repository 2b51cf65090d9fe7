#pragma once
// The catalogs module: its tables for the migration and its route file.
#include <map>
#include <memory>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"

namespace identity {
class AuthService;
}

namespace catalogs {

// Every table of the module.
std::vector<core::db::Table> Tables();

// The identity module's guards: AuthRequired for each group, a consuming
// PermissionRequired per route. auth must outlive the routes.
core::entity::Guards IdentityGuards(const identity::AuthService* auth);

// The route files of the module by slot, on the one pool and behind the
// given guards.
std::map<core::routes::RouteSlot, core::routes::RouteFile> RouteFiles(std::shared_ptr<core::db::Pool> pool,
                                                                       core::entity::Guards guards);

}  // namespace catalogs
