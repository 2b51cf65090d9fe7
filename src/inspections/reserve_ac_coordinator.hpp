#pragma once
// The reserve aircraft coordinator: a reserve aircraft created or changed
// together with its flight inspection, both stages before the flight, the
// file checklist ticks of the helicopter's "bfi" and "fpwb" files and its
// flight, its status following how far those ticks go.
//
//   inspections::ReserveAcCoordinator coordinator(deps);
//   auto ra = coordinator.CreateDetailed(ctx, {.HelicopterID = heli, .FlightID = flight,
//                                              .InspectionDate = day, .Before = before, .Prepare = prepare,
//                                              .ActorUserID = actor});
//   if (!ra) if (const auto* e = ra.error().As<inspections::ReserveAcUpdateError>()) answer(*e);
//
// Each call runs in one database transaction: a refused or failed call
// leaves nothing behind. Every error either call returns holds a
// ReserveAcUpdateError: a refusal (422 "Validation error" at a pointer, 404
// "Not found") or a failure: 400 "Create failed" / "Update failed" whose
// detail is the failing step's own text, or for a failure of the database
// the catalogue's failure answer (503 or 500), its text logged with the
// request id instead.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "flights/flight.hpp"
#include "inspections/checklist_sections.hpp"
#include "inspections/records.hpp"
#include "inspections/reserve_ac.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

// Status, title, detail and pointer (empty when the error concerns no field).
using ReserveAcUpdateError = ValidationError;

// The id of the trimmed text; none when it is no UUID.
std::optional<Id> ParseTrimmedID(std::string_view text);

// The before-flight part of a request; every member tells "not sent" apart.
struct ReserveAcBeforeInspectionAttributes : InspectionChecks {
  std::optional<double> fuel_amount;
  std::optional<std::string> fuel_unit;
  std::optional<double> fuel_added_amount;
  std::optional<std::string> note;
  std::optional<std::vector<FileChecklistItem>> file_checklist;  // a list was sent, [] included

  // Whether one of the eleven value members was sent (the list does not count).
  bool HasValues() const;
};

struct ReserveAcPrepareInspectionAttributes {
  std::optional<bool> notam_briefing;
  std::optional<bool> weather_briefing;
  std::optional<bool> operational_flight_plan;
  std::optional<std::vector<FileChecklistItem>> file_checklist;

  // Whether one of the three flags was sent.
  bool HasValues() const;
};

struct ReserveAcInspectionUpdateAttributes {
  std::optional<std::string> inspection_date;  // YYYY-MM-DD
  std::optional<ReserveAcBeforeInspectionAttributes> before;
  std::optional<ReserveAcPrepareInspectionAttributes> prepare;
};

struct ReserveAcCreateInput {
  Id HelicopterID;
  Id FlightID;
  TimePoint InspectionDate{};  // the day, midnight UTC
  std::optional<ReserveAcBeforeInspectionAttributes> Before;
  std::optional<ReserveAcPrepareInspectionAttributes> Prepare;
  Id ActorUserID;
};

struct ReserveAcUpdateInput {
  Id ID;
  Id ActorUserID;
  std::optional<std::string> AircraftID;  // blank: ignored
  std::optional<std::string> FlightID;    // must be a UUID when sent
  std::optional<ReserveAcInspectionUpdateAttributes> Inspection;
};

class ReserveAcCoordinator {
 public:
  struct Dependencies {
    std::shared_ptr<core::db::Pool> pool;  // the transactions
    std::shared_ptr<reserve_ac::Service> reserve;
    std::shared_ptr<flights::flight::Service> flights;
    ChecklistSections::Dependencies sections;  // inspections, stages, checklist, helicopter files
  };

  explicit ReserveAcCoordinator(Dependencies deps) : deps_(std::move(deps)), sections_(deps_.sections) {}

  // Run inside the write's transaction with the stored record (the
  // caller's answer, read before the commit); its error takes the write
  // back and is answered as a failure of the call.
  using Then = std::function<kernel::Result<void>(const kernel::Context& tx, const ReserveAc& stored)>;

  // A new reserve aircraft of the helicopter for the flight, with its
  // flight inspection of the day, both stages, the sent ticks and its
  // computed status; the stored record.
  kernel::Result<ReserveAc> CreateDetailed(const kernel::Context& ctx, const ReserveAcCreateInput& in,
                                           const Then& then = nullptr) const;
  // The sent parts changed (flight, helicopter, inspection date, stages,
  // ticks), the updater and the status recomputed; the stored record. The
  // reserve aircraft is locked until the call ends, so a delete waits.
  kernel::Result<ReserveAc> UpdateDetailed(const kernel::Context& ctx, const ReserveAcUpdateInput& in,
                                           const Then& then = nullptr) const;
  // "pending", "onprogress" or "approved" from the ticks of the helicopter's
  // "bfi" and "fpwb" files ("pending" for a missing inspection); a read that
  // fails is the error, so that no write stores a status it did not see.
  kernel::Result<std::string> calculateReserveAcStatus(const kernel::Context& ctx, const Id& inspection_id,
                                                       const Id& helicopter_id) const;

 private:
  kernel::Result<ReserveAc> Create(const kernel::Context& ctx, const ReserveAcCreateInput& in) const;
  kernel::Result<ReserveAc> Update(const kernel::Context& ctx, const ReserveAcUpdateInput& in) const;
  // The flight's updater and update time, nothing else of it (a locked
  // partial write); no live flight is "flight_id does not exist", a failure
  // the failure answer of that title.
  kernel::Result<void> markFlightUpdated(const kernel::Context& ctx, const Id& flight_id, const Id& actor,
                                         std::string_view failure) const;

  Dependencies deps_;
  ChecklistSections sections_;
};

}  // namespace inspections
