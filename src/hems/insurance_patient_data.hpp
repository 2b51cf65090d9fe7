#pragma once
// Insurance patient data: a health insurance company paired with a federal
// state, the insurance details that patient records point at.
#include "core/entity/entity.hpp"

namespace hems {

struct InsurancePatientData : core::entity::Record {
  kernel::Id health_insurance_companies_id;
  kernel::Id federal_state_id;
};

// Table "insurance_patient_data", routes under /insurance-patient-data with
// GET /get/:uuid, keys "insurance_patient_data.*", codes of module "24".
// Both ids are required on create and can never be cleared; an id naming no
// row is refused by the foreign keys ("Create failed"). The live company and
// federal state are shown nested. Lists have no default order; the search
// matches the hexadecimal text of the two ids. A delete runs the reference
// guard, and its refusal answers 400 "Delete failed".
const core::entity::Entity<InsurancePatientData>& InsurancePatientDataEntity();

}  // namespace hems
