#pragma once
// Patient data: a patient's names, birth date, gender and contact data, the
// OPC entry and the insurance record it names. Every read shows the
// patient's age on the current UTC date, and the live OPC entry and the live
// insurance record (with its live company and federal state) nested.
#include <chrono>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace hems {

struct PatientData : core::entity::Record {
  std::string family_name;
  std::string first_name;
  kernel::Id opc_id;
  std::optional<std::chrono::year_month_day> birth_date;
  std::string gender;  // "male" or "female"
  std::string street;
  std::string svnr;  // social insurance number, no format rule
  std::string email;
  std::string phone;
  bool co_insured = false;
  kernel::Id insurance_patient_data_id;
};

// The age on today of someone born on birth: the difference of the years,
// less one while this year's birthday is still ahead (a birthday on February
// 29 counts as reached on March 1). A birth date after today gives a
// negative age.
int ComputeAge(std::chrono::year_month_day birth, std::chrono::year_month_day today);

// Table "patient_data", routes under /patient-data with GET /get/:uuid, keys
// "patient_data.*", codes of module "23" except on the delete, which answers
// with the general codes and runs no reference guard. The birth date and the
// two references can never be cleared; lists have no default order, and the
// datatable sorts as the list does.
const core::entity::Entity<PatientData>& PatientDataEntity();

}  // namespace hems
