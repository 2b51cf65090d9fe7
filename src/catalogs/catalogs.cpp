/*
 * Gathers the module's table definitions and turns its entity declarations into route files. Each
 * route file is a closure that does nothing until it is called with a router, and then mounts the
 * entities over the pool and guards it carries. The permission keys are derived from the same
 * declarations as the routes, so a change to an entity reaches both. The DUL routes are not made
 * here; only their table is.
 */
#include "catalogs/catalogs.hpp"

#include <utility>

#include "catalogs/dul.hpp"
#include "catalogs/health_insurance_companies.hpp"
#include "catalogs/medicine.hpp"
#include "catalogs/opc.hpp"
#include "catalogs/vocation.hpp"
#include "core/entity/frame.hpp"
#include "identity/guards.hpp"

namespace catalogs {

std::vector<core::db::Table> Tables() {
  std::vector<core::db::Table> tables = {
      core::entity::TableOf(VocationEntity()),
      core::entity::TableOf(OpcEntity()),
      core::entity::TableOf(HealthInsuranceCompanyEntity()),
  };
  for (auto& t : MedicineTables()) tables.push_back(std::move(t));
  tables.push_back(DULTable());
  return tables;
}

core::entity::Guards IdentityGuards(const identity::AuthService* auth) {
  // The inner lambda turns a permission key into a guard, so one Guards value serves entities with
  // different keys. Both parts hold the bare auth pointer.
  return {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
}

core::routes::RouteFile VocationRouteFile(const RouteContext& context) {
  return
      [context](kernel::http::Router& v1) { core::entity::Mount(v1, VocationEntity(), context.pool, context.guards); };
}

std::vector<std::string> VocationPermissionKeys() { return core::entity::PermissionKeys(VocationEntity()); }

core::routes::RouteFile MedicineRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    // All three entities get the same pool and guards.
    core::entity::Mount(v1, MedicineEntity(), context.pool, context.guards);
    core::entity::Mount(v1, MedicineGroupEntity(), context.pool, context.guards);
    core::entity::Mount(v1, MotorReactionEntity(), context.pool, context.guards);
  };
}

core::routes::RouteFile OpcRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) { core::entity::Mount(v1, OpcEntity(), context.pool, context.guards); };
}

std::vector<std::string> OpcPermissionKeys() { return core::entity::PermissionKeys(OpcEntity()); }

core::routes::RouteFile HealthInsuranceCompaniesRouteFile(const RouteContext& context) {
  return [context](kernel::http::Router& v1) {
    core::entity::Mount(v1, HealthInsuranceCompanyEntity(), context.pool, context.guards);
  };
}

std::vector<std::string> HealthInsuranceCompaniesPermissionKeys() {
  return core::entity::PermissionKeys(HealthInsuranceCompanyEntity());
}

}  // namespace catalogs
