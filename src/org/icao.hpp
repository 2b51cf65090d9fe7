#pragma once
// ICAO locations (table "icaos", resource "icao"): places named by an ICAO
// code, optionally in a country and a federal state, which are shown by name
// even once soft-deleted. Flight data names them as origin and destination.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/place_contact.hpp"

namespace org {

struct Icao : core::entity::Record, PlaceContact {
  kernel::Id land_id;
  kernel::Id federal_state_id;
  std::string icao_code;
  std::string name;
  std::optional<std::int64_t> sortkey;
  bool is_active = true;
};

// The countries and federal states that ICAO locations name, read by id
// whether soft-deleted or not.
struct IcaoPlaces {
  struct Country {
    std::string name;
    std::string iso_code;
  };
  struct State {
    std::string name;
    kernel::Id land_id;
  };
  std::map<kernel::Id, Country> lands;  // those the locations and their states name
  std::map<kernel::Id, State> states;
};

// A live ICAO location with its country, its federal state and that state's
// country (each none when not named).
struct IcaoLocation {
  Icao icao;
  std::optional<IcaoPlaces::Country> land;
  std::optional<IcaoPlaces::State> federal_state;
  std::optional<IcaoPlaces::Country> federal_state_land;
};

// Routes under /icao, keys "icao.*", codes of module "14".
const core::entity::Entity<Icao>& IcaoEntity();

// The live ICAO location with this id, or none; a failed read is the error.
kernel::Result<std::optional<IcaoLocation>> GetIcaoByID(const kernel::Context& ctx,
                                                        std::shared_ptr<core::db::Pool> pool, const kernel::Id& id);

}  // namespace org
