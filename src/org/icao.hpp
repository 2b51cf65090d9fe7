#pragma once
// ICAO locations (table "icaos", resource "icao"): places named by an ICAO
// code, optionally in a country and a federal state, which are shown by name
// even once soft-deleted. Flight data names them as origin and destination.
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace org {

struct Icao : core::entity::Record {
  kernel::Id land_id;
  kernel::Id federal_state_id;
  std::string icao_code;
  std::string name;
  std::optional<std::int64_t> sortkey;
  std::string address;
  std::string landline_number;
  std::string mobile_number;
  std::string email;
  std::string note;
  bool is_active = true;
};

// Routes under /icao, keys "icao.*", codes of module "14".
const core::entity::Entity<Icao>& IcaoEntity();

}  // namespace org
