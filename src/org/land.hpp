#pragma once
// Countries (table "lands", resource "land"): the top of the place
// catalogues, each with an optional two-letter ISO code that is unique over
// the whole table, and shown with the list of its live federal states.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace org {

struct Land : core::entity::Record {
  std::string name;
  std::string note;
  std::string iso_code;       // "" or two letters A-Z; column land_iso_code
  std::string bmd_export_id;  // "" is NULL
  std::optional<std::int64_t> sortkey;
  bool is_active = true;
};

// Routes under /land, keys "land.*", codes of module "15".
const core::entity::Entity<Land>& LandEntity();

// The ISO code rule: trimmed and upper-cased, "" or exactly two letters A-Z.
bool ValidLandISOCode(std::string_view code);

}  // namespace org
