#include "catalogs/catalogs.hpp"

#include "catalogs/vocation.hpp"
#include "core/entity/frame.hpp"
#include "identity/guards.hpp"

namespace catalogs {

std::vector<core::db::Table> Tables() { return {core::entity::TableOf(VocationEntity())}; }

core::entity::Guards IdentityGuards(const identity::AuthService* auth) {
  return {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
}

std::map<core::routes::RouteSlot, core::routes::RouteFile> RouteFiles(std::shared_ptr<core::db::Pool> pool,
                                                                       core::entity::Guards guards) {
  return {
      {core::routes::RouteSlot::Vocation,
       [pool, guards](kernel::http::Router& v1) { core::entity::Mount(v1, VocationEntity(), pool, guards); }},
  };
}

}  // namespace catalogs
