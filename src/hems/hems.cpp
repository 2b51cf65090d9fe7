#include "hems/hems.hpp"

#include "core/entity/frame.hpp"
#include "hems/forces_present.hpp"
#include "hems/insurance_patient_data.hpp"
#include "hems/operation_category.hpp"
#include "hems/patient_data.hpp"

namespace hems {

std::vector<core::db::Table> Tables() {
  return {core::entity::TableOf(ForcesPresentEntity()), core::entity::TableOf(HEMSOperationCategoryEntity()),
          core::entity::TableOf(InsurancePatientDataEntity()), core::entity::TableOf(PatientDataEntity())};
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

std::vector<std::string> PatientDataPermissionKeys() { return core::entity::PermissionKeys(PatientDataEntity()); }

}  // namespace hems
