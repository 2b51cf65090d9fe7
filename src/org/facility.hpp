#pragma once
// Facilities (table "facilities", resource "facility"): the equipment
// catalogue (slings, fuel trucks, ...) grouped by category. Flight data
// reads their names by id.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace org {

struct Facility : core::entity::Record {
  std::string category;
  std::string name;
  std::string type;
  std::optional<std::int64_t> sortkey;
  std::string length;  // "" is NULL
  std::string weight;  // "" is NULL
  std::string electric;
  std::string note;
  bool is_active = true;
};

// Routes under /facilities (with GET /get/:uuid), keys "facility.*", codes of
// module "10".
const core::entity::Entity<Facility>& FacilityEntity();

}  // namespace org
