#pragma once
// Hospitals (table "no_icao_codes", resource "hospital"): places without an
// ICAO code where flights start or end. Every failed store call is answered
// with the error catalogue's texts of module "11", never the database's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/place_contact.hpp"

namespace org {

struct Hospital : core::entity::Record, PlaceContact {
  std::string name;  // column hospital_name
  std::optional<std::int64_t> sortkey;
  bool is_active = true;
};

// Routes under /hospital, keys "hospital.*", codes of module "11".
const core::entity::Entity<Hospital>& HospitalEntity();

// The live hospital with this id, or none; a failed read is the error.
kernel::Result<std::optional<Hospital>> GetHospitalByID(const kernel::Context& ctx,
                                                        std::shared_ptr<core::db::Pool> pool, const kernel::Id& id);

}  // namespace org
