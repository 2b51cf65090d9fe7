#pragma once
// The hems module: its tables for the migration, its route files and the
// permission keys they ask for.
#include <memory>
#include <string>
#include <vector>

#include "catalogs/catalogs.hpp"
#include "core/db/table.hpp"
#include "core/routes/routes.hpp"
#include "files/attachments/attachment_service.hpp"

namespace hems {

// The one pool and the guards the module's routes are made over, as for the
// catalogs.
using RouteContext = catalogs::RouteContext;

// The operational data's routes are made over the pool, the guards and the
// file manager, which keeps the attached files' lifecycle in step.
struct OperationalDataRouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
  std::shared_ptr<files::AttachmentService> file_manager;  // none: the files' lifecycle is left alone
};

// Every table of the module.
std::vector<core::db::Table> Tables();

// The forces present routes (slot ForcesPresent) and their keys.
core::routes::RouteFile ForcesPresentRouteFile(const RouteContext& context);
std::vector<std::string> ForcesPresentPermissionKeys();

// The HEMS operation category routes (slot HEMSOperationCategory) and their keys.
core::routes::RouteFile HEMSOperationCategoryRouteFile(const RouteContext& context);
std::vector<std::string> HEMSOperationCategoryPermissionKeys();

// The HEMS operational data routes (slot HEMSOperationalData) and their keys.
core::routes::RouteFile HEMSOperationalDataRouteFile(const OperationalDataRouteContext& context);
std::vector<std::string> HEMSOperationalDataPermissionKeys();

// The HEMS operation routes (slot HEMSOperation) and their keys.
core::routes::RouteFile HEMSOperationRouteFile(const RouteContext& context);
std::vector<std::string> HEMSOperationPermissionKeys();

// The insurance patient data routes (slot InsurancePatientData) and their keys.
core::routes::RouteFile InsurancePatientDataRouteFile(const RouteContext& context);
std::vector<std::string> InsurancePatientDataPermissionKeys();

// The patient data routes (slot PatientData) and their keys.
core::routes::RouteFile PatientDataRouteFile(const RouteContext& context);
std::vector<std::string> PatientDataPermissionKeys();

}  // namespace hems
