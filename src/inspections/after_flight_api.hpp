#pragma once
// The after-flight inspection as the /after-flight-inspection routes read,
// save and delete it, addressed by the flight inspection id: the stage row
// with the "afi" ticks of the helicopter's files, answered with the flight
// inspection, the helicopter and a summary of the flight (mission code and
// types, missions, flight data forms, flight time, route).
//
//   inspections::AfterFlightInspections afi(deps);
//   auto doc = afi.Save(ctx, fi, inspections::AfterFlightInspections::Mode::Create, request, actor);
//   if (!doc) if (const auto* v = doc.error().As<inspections::ValidationError>()) answer(*v);
//   parts::SendDocument(res, 200, *doc);
//
// A save (stage row and ticks) and a delete (stage row and ticks) each run in
// one database transaction: the stage row alone ends the helicopter's
// booking, so a refused or failed call changes nothing. Every error either
// returns holds a ValidationError: a refusal as the stage or the checklist
// gives it, 404 "Not found", 422 "Validation error", or a failure (400 with
// the operation's title, whose detail is the failing step's text, or
// "invalid request" for a database failure, logged with the request id).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "flights/flight.hpp"
#include "flights/flight_data.hpp"
#include "flights/mission.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/checklist_sections.hpp"
#include "inspections/records.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

// What the flight of a reserve aircraft shows in the answer.
struct AfterFlightInspectionSummary {
  std::string mission_code;               // trimmed
  std::vector<std::string> mission_type;  // upper case, each once, in mission order
  std::int64_t total_flight = 0;          // live missions
  std::int64_t flight_data_count = 0;
  std::int64_t flight_time_seconds = 0;
  std::vector<std::string> route;  // origin and destination labels, no point twice in a row
};

// A create or update request.
struct AfterFlightInspectionRequest {
  after_flight::UpsertRequest stage;
  std::vector<FileChecklistItem> file_checklist;
};

class AfterFlightInspections {
 public:
  struct Dependencies {
    std::shared_ptr<core::db::Pool> pool;  // the transactions and the location reads
    std::shared_ptr<reserve_ac::Service> reserve;
    std::shared_ptr<after_flight::Service> after;
    std::shared_ptr<flights::flight::Service> flights;
    std::shared_ptr<flights::mission::Service> missions;
    std::shared_ptr<flights::FlightDataService> flight_data;
    ChecklistSections::Dependencies sections;  // flight inspections, ticks, helicopters and their files
  };

  enum class Mode { Create, Update };

  explicit AfterFlightInspections(Dependencies deps) : deps_(std::move(deps)), sections_(deps_.sections) {}

  // The answer's data object for the flight inspection ("Get failed").
  kernel::Result<std::string> getAfterFlightInspectionByID(const kernel::Context& ctx, const Id& id) const;
  // Create: refused when the stage exists ("Create failed"); update:
  // refused when it does not ("Update failed"). Then the checklist check,
  // the stage and the ticks with actor as author; the answer's data object.
  kernel::Result<std::string> Save(const kernel::Context& ctx, const Id& id, Mode mode,
                                   const AfterFlightInspectionRequest& request, const Id& actor) const;
  // The stage row and its "afi" ticks ("Delete failed").
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) const;

  // The summary of the reserve aircraft's flight; a read that fails is the
  // error.
  kernel::Result<AfterFlightInspectionSummary> buildAfterFlightInspectionSummary(const kernel::Context& ctx,
                                                                                 const Id& reserve_ac_id) const;

 private:
  // The answer's data object over the stage row (none: not saved yet):
  // the flight inspection, the "afi" section (its read error is the
  // error, under failed), the helicopter and the flight summary.
  kernel::Result<std::string> Document(const kernel::Context& ctx, const Id& id, const ReserveAc& ra,
                                       const std::optional<AfterFlightInspection>& stage,
                                       std::string_view failed) const;
  // The helicopter resource (JSON), "" without a helicopter; a read that
  // fails is the error.
  kernel::Result<std::string> afterFlightInspectionHelicopterResource(const kernel::Context& ctx,
                                                                      const ReserveAc& ra) const;

  Dependencies deps_;
  ChecklistSections sections_;
};

// Whole seconds from take-off to landing when landing is later, else the
// stored duration when positive, else 0.
std::int64_t flightDataFlightTimeSeconds(const flights::FlightData& fd);

}  // namespace inspections
