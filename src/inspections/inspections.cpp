/*
 * Gathers the table definitions of the module's records into one list; flight_inspections stands
 * before the file checklist table, whose foreign key refers to it.
 */
#include "inspections/inspections.hpp"

#include "inspections/air_rescuer_checklist/checklist.hpp"
#include "inspections/records.hpp"

namespace inspections {

std::vector<core::db::Table> Tables() {
  return {FlightInspectionColumns().Schema(), ReserveAcColumns().Schema(), BeforeFlightInspectionColumns().Schema(),
          AfterFlightInspectionColumns().Schema(), FlightPrepCheckColumns().Schema(),
          FlightInspectionFileChecklistColumns().Schema(),
          AirRescuerChecklistColumns().Schema(), AirRescuerChecklistItemColumns().Schema()};
}

}  // namespace inspections
