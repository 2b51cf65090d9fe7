#pragma once
// The forces present catalog: the teams and services on site (a fire brigade
// team, the police) that the operational data of a HEMS operation names.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace hems {

struct ForcesPresent : core::entity::Record {
  std::string name;
  std::optional<std::int64_t> sortkey;
  std::string note;
  bool is_active = true;
};

// Table "forces_present", routes under /forces-present (no route reads one
// entry), keys "forces_present.*". A delete the reference guard refuses
// answers 400 "Delete failed" with the guard's text and the relation code.
const core::entity::Entity<ForcesPresent>& ForcesPresentEntity();

}  // namespace hems
