#pragma once
// The stored records of the flights module: flights (flights/flight.hpp),
// missions with their types and subtypes, and flight data. Each is declared
// once by its column table, which gives the migration its table and the
// stores their SELECT list, insert values and decoder; flight data's column
// table is that of its entity declaration (flights/flight_data_entity.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/schema/record.hpp"
#include "flights/flight.hpp"

namespace flights {

using core::schema::Id;
using core::schema::TimePoint;

// A subtype of a mission type ("PRIM", "SECONDARY" of "HEMS").
struct MissionSubCategory {
  Id id;
  Id mission_category_id;
  std::string sub_type;
  std::string name;
  std::string task_name;

  static constexpr std::string_view TableName() { return "mission_subcategories"; }
  static const core::db::Table& Schema();
  // A new id when it has none; sub_type trimmed and in upper case, name and
  // task_name trimmed.
  void BeforeCreate();
};

// A mission type ("HEMS", "CAT", "SPO", "NCO").
struct MissionCategory {
  Id id;
  std::string code_type;
  std::string name;

  // The type's subtypes, for the reads that bring them along.
  std::vector<MissionSubCategory> subcategories;

  static constexpr std::string_view TableName() { return "mission_categories"; }
  static const core::db::Table& Schema();
  // A new id when it has none; code_type trimmed and in upper case, name
  // trimmed.
  void BeforeCreate();
};

// The form of one flown mission. Durations are whole nanoseconds.
struct FlightData : core::entity::Record {
  Id mission_id;
  Id pilot_id;
  Id from_icao_id;
  Id from_hospital_id;
  Id to_icao_id;
  Id to_hospital_id;
  std::optional<TimePoint> take_off;
  std::optional<TimePoint> landing;
  std::int64_t duration = 0;
  std::string flight_type;
  std::int64_t red = 0;
  double max_n1 = 0;
  double max_n2 = 0;
  std::int64_t pax_count = 0;
  std::string ticket_no;
  std::string engine;
  std::int64_t landing_count = 0;
  std::int64_t rotor_brake_cycle = 0;
  std::int64_t hook_releases = 0;
  std::string delivery_note_number;
  std::string customer_name;
  double flight_plan_distance = 0;
  std::int64_t flight_plan_time = 0;
  double flight_plan_true_course = 0;
  double fuel_before_flight = 0;
  double fuel_upload = 0;
  double fuel_after_flight = 0;
  double fuel_planning = 0;
  std::string other_information;

  static constexpr std::string_view TableName() { return "flight_data"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// One task flown under a flight.
struct Mission : core::schema::AuditFields {
  Id id;
  Id flight_id;
  Id flight_data_id;
  Id mission_category_id;
  Id subtype_id;
  std::string type;
  std::string note;  // empty is NULL
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  // Read-only: set from the completeness of the mission's flight data, never
  // written. The table's column of that name keeps its default.
  bool has_flight_data = false;

  // The relations the mission reads bring along: the subtype of subtype_id,
  // the flight of flight_id (soft-deleted or not) and the newest live form
  // (created_at, then the smaller id), the one has_flight_data is taken from.
  Loaded<std::optional<MissionSubCategory>> subcategory;
  Loaded<std::optional<Flight>> flight;
  Loaded<std::optional<FlightData>> form;

  static constexpr std::string_view TableName() { return "missions"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};


const core::db::ColumnTable<Flight>& FlightColumns();
const core::db::ColumnTable<MissionCategory>& MissionCategoryColumns();
const core::db::ColumnTable<MissionSubCategory>& MissionSubCategoryColumns();
const core::db::ColumnTable<Mission>& MissionColumns();
const core::db::ColumnTable<FlightData>& FlightDataColumns();

// The record of t on the side of a LEFT JOIN, read with t's SelectList at
// first in the row: none when the join matched nothing (its id is NULL).
template <class R>
std::optional<R> DecodeJoined(const core::db::ColumnTable<R>& t, const core::db::Row& row, std::size_t first) {
  std::size_t id = 0;
  while (id + 1 < t.Fields().size() && t.Fields()[id].Name() != "id") ++id;
  if (row.IsNull(first + id)) return std::nullopt;
  return t.Decode(row, first);
}

// A partial write of one flight: the live flight's row is locked (FOR UPDATE,
// until the transaction x belongs to ends), then only the given columns and
// updated_at (now) are written, so that what other writers changed in the
// other columns stays. Whether there was a live flight of that id; none, or
// no columns, writes nothing.
kernel::Result<bool> SaveFlightColumns(const kernel::Context& ctx, core::db::Executor& x, const Id& id,
                                       std::vector<std::pair<std::string, core::db::Param>> columns);

// Every table of this module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace flights
