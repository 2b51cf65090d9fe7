#pragma once
// Hospitals (table "no_icao_codes", resource "hospital"): places without an
// ICAO code where flights start or end. Every failed store call is answered
// with the error catalogue's texts of module "11".
#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace org {

struct Hospital : core::entity::Record {
  std::string name;  // column hospital_name
  std::optional<std::int64_t> sortkey;
  std::string address;
  std::string landline_number;
  std::string mobile_number;
  std::string email;
  std::string note;
  bool is_active = true;
};

// Routes under /hospital, keys "hospital.*", codes of module "11".
const core::entity::Entity<Hospital>& HospitalEntity();

}  // namespace org
