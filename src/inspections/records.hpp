#pragma once
// The records of the inspections module, each declared once: its column
// table gives the table for the migration, the SELECT list, the insert
// values and the decoder.
//
//   reserve_acs ──inspection_id──▶ flight_inspections ◀──flight_inspection_id── before_flight_inspections
//                                                     ◀──flight_inspection_id── flight_prep_checks
//                                                     ◀──flight_inspection_id── after_flight_inspections
//                                                     ◀──flight_inspection_id── flight_inspection_file_checklists
//                                                              helicopter_files ◀──helicopter_file_id──┘
//
// A reserve aircraft holds one helicopter for the operational day and points
// at one flight inspection (for ever: the unique key counts deleted rows
// too); each stage has at most one row per flight inspection. Timestamps are
// UTC.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/table.hpp"
#include "core/schema/record.hpp"
#include "flights/takeover_records.hpp"

namespace inspections {

using core::schema::Id;
using core::schema::TimePoint;

// The flight inspection and the reserve aircraft are declared below this
// module, where the flights module reads them too
// (flights/takeover_records.hpp).
using flights::FlightInspection;
using flights::FlightInspectionColumns;
using flights::NormalizeReserveAcStatus;
using flights::ReserveAc;
using flights::ReserveAcColumns;

// The seven checks that follow the helicopter's capability flags; absent
// means NULL.
struct InspectionChecks {
  std::optional<bool> oil_engine_nr1_checked;
  std::optional<bool> oil_engine_nr2_checked;
  std::optional<bool> hydraulic_lh_checked;
  std::optional<bool> hydraulic_rh_checked;
  std::optional<bool> oil_transmission_mgb_checked;
  std::optional<bool> oil_transmission_igb_checked;
  std::optional<bool> oil_transmission_tgb_checked;
};

// One of the seven checks: its name (the same in JSON and as a column) and
// its member.
struct InspectionCheck {
  std::string_view name;
  std::optional<bool> InspectionChecks::*member;
};

// The seven checks in the order InspectionChecks declares them.
inline constexpr std::array<InspectionCheck, 7> kInspectionChecks = {{
    {"oil_engine_nr1_checked", &InspectionChecks::oil_engine_nr1_checked},
    {"oil_engine_nr2_checked", &InspectionChecks::oil_engine_nr2_checked},
    {"hydraulic_lh_checked", &InspectionChecks::hydraulic_lh_checked},
    {"hydraulic_rh_checked", &InspectionChecks::hydraulic_rh_checked},
    {"oil_transmission_mgb_checked", &InspectionChecks::oil_transmission_mgb_checked},
    {"oil_transmission_igb_checked", &InspectionChecks::oil_transmission_igb_checked},
    {"oil_transmission_tgb_checked", &InspectionChecks::oil_transmission_tgb_checked},
}};

// The first stage: checks and fuel before the flight.
struct BeforeFlightInspection : core::schema::AuditFields, InspectionChecks {
  Id id;
  Id flight_inspection_id;
  std::optional<double> fuel_amount;
  std::optional<std::string> fuel_unit;  // "LT", "KG", "POUND" or none
  std::optional<double> fuel_added_amount;
  std::optional<std::string> note;

  static constexpr std::string_view TableName() { return "before_flight_inspections"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The last stage: oil added and checks after the flight. Its existence ends
// the helicopter's booking. Rows are deleted for good.
struct AfterFlightInspection : core::schema::AuditFields, InspectionChecks {
  Id id;
  Id flight_inspection_id;
  std::optional<double> ac_oil_upload_liter;  // litres, never negative
  std::optional<std::string> note;

  static constexpr std::string_view TableName() { return "after_flight_inspections"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The middle stage: the three briefings, changed flag by flag.
struct FlightPrepCheck : core::schema::AuditFields {
  Id id;
  bool notam_briefing = false;
  bool weather_briefing = false;
  bool operational_flight_plan = false;
  Id flight_inspection_id;

  static constexpr std::string_view TableName() { return "flight_prep_checks"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The tick of one helicopter file in one flight inspection: at most one row
// per pair. Which stage the file belongs to is the file's section. Rows are
// deleted for good.
struct FlightInspectionFileChecklist : core::schema::AuditFields {
  Id id;
  bool is_done = false;
  Id helicopter_file_id;
  Id flight_inspection_id;

  static constexpr std::string_view TableName() { return "flight_inspection_file_checklists"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

const core::db::ColumnTable<BeforeFlightInspection>& BeforeFlightInspectionColumns();
const core::db::ColumnTable<AfterFlightInspection>& AfterFlightInspectionColumns();
const core::db::ColumnTable<FlightPrepCheck>& FlightPrepCheckColumns();
const core::db::ColumnTable<FlightInspectionFileChecklist>& FlightInspectionFileChecklistColumns();

}  // namespace inspections
