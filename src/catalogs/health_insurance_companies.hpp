#pragma once
// The health insurance companies that patients' insurance records name. A
// company is shown with the federal state its free-text state names and with
// its country (land), both looked up once per answer in the organisation
// module's tables `federal_states` and `lands` when they exist.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"

namespace catalogs {

struct HealthInsuranceCompany : core::entity::Record {
  std::string name;
  std::optional<std::int64_t> sortkey;
  kernel::Id land_id;  // a land's id; no foreign key, never checked
  std::string state;   // free text naming a federal state
  std::string address;
  std::string mobile_number;
  std::string email;
  std::string note;
  bool is_active = true;
};

// A live federal state with a live land; the ids are 32 lower-case hex digits.
struct StateDetail {
  std::string land_id, federal_state_id, federal_state, land_name, land_iso_code;
};
// A live land; land_id is 32 lower-case hex digits.
struct LandDetail {
  std::string land_id, land_name, land_iso_code;
};

// What an answer's rows name: federal states by normalised state name
// (StateKey), lands by normalised land key (LandKey).
struct CompanyDetails {
  std::map<std::string, StateDetail, std::less<>> states;
  std::map<std::string, LandDetail, std::less<>> lands;
};

// A state name as matched: trimmed and lower-cased (Unicode).
std::string StateKey(std::string_view name);
// A land id as matched: trimmed, lower-cased, every "-" removed, so canonical
// UUID text and bare hex in either case give the same key.
std::string LandKey(std::string_view id);

// The federal states named by names, and the lands of ids: one statement
// each, none when no key is left or while the tables do not exist (probed
// once per process). Several rows of one key: the first wins.
kernel::Result<std::map<std::string, StateDetail, std::less<>>> ResolveStateDetails(const kernel::Context& ctx,
                                                                                    core::db::Executor& db,
                                                                                    std::span<const std::string> names);
kernel::Result<std::map<std::string, LandDetail, std::less<>>> ResolveLandDetails(const kernel::Context& ctx,
                                                                                  core::db::Executor& db,
                                                                                  std::span<const std::string> ids);

// Table "health_insurance_companies", routes under
// /health-insurance-companies, keys "health_insurance_companies.*".
const core::entity::Entity<HealthInsuranceCompany>& HealthInsuranceCompanyEntity();

}  // namespace catalogs
