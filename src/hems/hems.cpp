/*
 * Turns the six entity declarations of the module into its tables, its route functions and its
 * permission keys. A route function mounts nothing by itself: it returns a lambda that does so
 * once it is run with a router. Operational data is the special case, as its entity is built with
 * a file manager; the routes build one from their context, while tables and keys use a shared
 * declaration without it.
 */
#include "hems/hems.hpp"

#include "core/entity/frame.hpp"
#include "hems/forces_present.hpp"
#include "hems/insurance_patient_data.hpp"
#include "hems/operation.hpp"
#include "hems/operation_category.hpp"
#include "hems/operational_data.hpp"
#include "hems/patient_data.hpp"

namespace hems {

namespace {

// The declaration as the migration and the permission list read it.
const core::entity::Entity<HEMSOperationalData>& OperationalDataDeclaration() {
  // The null file manager is enough here because only tables and permission keys are read from
  // this object. Do not mount it in place of the one the route function builds.
  static const auto entity = HEMSOperationalDataEntity(nullptr);
  return entity;
}

}  // namespace

std::vector<core::db::Table> Tables() {
  std::vector<core::db::Table> tables = {core::entity::TableOf(ForcesPresentEntity()),
                                         core::entity::TableOf(HEMSOperationCategoryEntity()),
                                         core::entity::TableOf(OperationalDataDeclaration())};
  // The relation tables follow directly after the table of the entity they belong to, ahead of the
  // operation table.
  for (auto& t : core::entity::RelationTablesOf(OperationalDataDeclaration())) tables.push_back(std::move(t));
  tables.push_back(core::entity::TableOf(HEMSOperationEntity()));
  tables.push_back(core::entity::TableOf(InsurancePatientDataEntity()));
  tables.push_back(core::entity::TableOf(PatientDataEntity()));
  return tables;
}

// The lambda holds its own copy of the context, because the reference passed in may be gone by the
// time the lambda runs.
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

core::routes::RouteFile HEMSOperationalDataRouteFile(const OperationalDataRouteContext& context) {
  return [context](kernel::http::Router& v1) {
    // Built anew on each run and handed over as a shared pointer. A function-local static would
    // keep the file manager of the first context for all later ones.
    auto entity = std::make_shared<const core::entity::Entity<HEMSOperationalData>>(
        HEMSOperationalDataEntity(context.file_manager));
    core::entity::Mount(v1, std::move(entity), context.pool, context.guards);
  };
}

// Needs no route context, so the keys can be listed before a file manager exists.
std::vector<std::string> HEMSOperationalDataPermissionKeys() {
  return core::entity::PermissionKeys(OperationalDataDeclaration());
}

core::routes::RouteFile HEMSOperationRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    core::entity::Mount(v1, HEMSOperationEntity(), context.pool, context.guards);
  };
}

std::vector<std::string> HEMSOperationPermissionKeys() { return core::entity::PermissionKeys(HEMSOperationEntity()); }

core::routes::RouteFile InsurancePatientDataRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    core::entity::Mount(v1, InsurancePatientDataEntity(), context.pool, context.guards);
  };
}

std::vector<std::string> InsurancePatientDataPermissionKeys() {
  return core::entity::PermissionKeys(InsurancePatientDataEntity());
}

core::routes::RouteFile PatientDataRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    core::entity::Mount(v1, PatientDataEntity(), context.pool, context.guards);
  };
}

// Uses the same declaration that the route function mounts, so a change to its permission shows in
// both.
std::vector<std::string> PatientDataPermissionKeys() { return core::entity::PermissionKeys(PatientDataEntity()); }

}  // namespace hems
