#pragma once
// Federal states: the regions of a country. Each names its country and shows
// the live country's name and ISO code; a delete is refused while insurance
// patient data, health insurance companies or ICAO locations still use it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "kernel/context.hpp"

namespace org {

struct FederalState : core::entity::Record {
  std::string name;
  std::string note;
  kernel::Id land_id;
  std::string land_name;      // of the live country, read with the row
  std::string land_iso_code;  // likewise
  std::optional<std::int64_t> sortkey;
  bool is_active = true;
};

// Routes under /federal-state (no get route), keys "federal_state.*", codes
// of module "12".
const core::entity::Entity<FederalState>& FederalStateEntity();

// Probes, once, which of the tables and columns the usage check reads exist
// (federal_states.name; federal_state_id, state and deleted_at of
// insurance_patient_data and of health_insurance_companies; federal_state_id
// and deleted_at of icaos) and keeps the answers for every later delete. A
// delete before any probe probes for itself.
void ProbeFederalStateUsage(const kernel::Context& ctx, core::db::Executor& db);

}  // namespace org
