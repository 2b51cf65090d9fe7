#pragma once
// The hems module: its tables for the migration, its route files and the
// permission keys they ask for.
#include <string>
#include <vector>

#include "catalogs/catalogs.hpp"
#include "core/db/table.hpp"
#include "core/routes/routes.hpp"

namespace hems {

// The one pool and the guards the module's routes are made over, as for the
// catalogs.
using RouteContext = catalogs::RouteContext;

// Every table of the module.
std::vector<core::db::Table> Tables();

// The forces present routes (slot ForcesPresent) and their keys.
core::routes::RouteFile ForcesPresentRouteFile(const RouteContext& context);
std::vector<std::string> ForcesPresentPermissionKeys();

// The HEMS operation category routes (slot HEMSOperationCategory) and their keys.
core::routes::RouteFile HEMSOperationCategoryRouteFile(const RouteContext& context);
std::vector<std::string> HEMSOperationCategoryPermissionKeys();

// The insurance patient data routes (slot InsurancePatientData) and their keys.
core::routes::RouteFile InsurancePatientDataRouteFile(const RouteContext& context);
std::vector<std::string> InsurancePatientDataPermissionKeys();

// The patient data routes (slot PatientData) and their keys.
core::routes::RouteFile PatientDataRouteFile(const RouteContext& context);
std::vector<std::string> PatientDataPermissionKeys();

}  // namespace hems
