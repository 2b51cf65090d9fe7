#include "hems/hems.hpp"

#include "core/entity/frame.hpp"
#include "hems/forces_present.hpp"
#include "hems/operation_category.hpp"

namespace hems {

std::vector<core::db::Table> Tables() {
  return {core::entity::TableOf(ForcesPresentEntity()), core::entity::TableOf(HEMSOperationCategoryEntity())};
}

core::routes::RouteFile ForcesPresentRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    core::entity::Mount(v1, ForcesPresentEntity(), context.pool, context.guards);
  };
}

std::vector<std::string> ForcesPresentPermissionKeys() { return core::entity::PermissionKeys(ForcesPresentEntity()); }

core::routes::RouteFile HEMSOperationCategoryRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    core::entity::Mount(v1, HEMSOperationCategoryEntity(), context.pool, context.guards);
  };
}

std::vector<std::string> HEMSOperationCategoryPermissionKeys() {
  return core::entity::PermissionKeys(HEMSOperationCategoryEntity());
}

}  // namespace hems
