#pragma once
// The catalogs module: its tables for the migration and its route files.
#include <memory>
#include <string>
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

// What the module's routes are made over: the one pool and the guards they
// go behind.
struct RouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
};

// The identity module's guards: AuthRequired for each group, a consuming
// PermissionRequired per route. auth must outlive the routes.
core::entity::Guards IdentityGuards(const identity::AuthService* auth);

// The vocation routes (slot Vocation) and the permission keys they ask for.
core::routes::RouteFile VocationRouteFile(const RouteContext& context);
std::vector<std::string> VocationPermissionKeys();

// The medicine routes (slot Medicine): /medicine, /medicine-group, then
// /motor-reaction, all three under the medicine permission keys (MedicinePermissionKeys in
// catalogs/medicine.hpp).
core::routes::RouteFile MedicineRouteFile(const RouteContext& context);

// The OPC routes (slot Opc) and their permission keys.
core::routes::RouteFile OpcRouteFile(const RouteContext& context);
std::vector<std::string> OpcPermissionKeys();

// The health insurance company routes (slot HealthInsuranceCompanies) and
// their permission keys.
core::routes::RouteFile HealthInsuranceCompaniesRouteFile(const RouteContext& context);
std::vector<std::string> HealthInsuranceCompaniesPermissionKeys();

}  // namespace catalogs
