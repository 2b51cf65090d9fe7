#pragma once
// The vocation catalog: the professions that HEMS operational data names.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace catalogs {

struct Vocation : core::entity::Record {
  std::string name;
  std::optional<std::int64_t> sortkey;
  std::string note;
  bool is_active = true;
};

// Table "vocations", routes under /vocation, keys "vocation.*".
const core::entity::Entity<Vocation>& VocationEntity();

}  // namespace catalogs
