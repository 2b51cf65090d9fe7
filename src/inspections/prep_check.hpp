#pragma once
// The flight preparation check: the middle stage of a flight inspection,
// three briefing flags made false at first and then changed flag by flag (a
// flag a request leaves out keeps its stored value).
//
//   auto created = service.InitializeChecks(ctx, flight_inspection_id);   // 1, then 0
//   prep_check::UpsertRequest req{.weather_briefing = true};
//   auto saved = service.UpsertByFlightInspection(ctx, flight_inspection_id, req);
//
// Refusals are inspections::ValidationError (400 "Invalid ID", 404 "Not
// found"). Every statement runs in the transaction the context carries, if
// any.
#include <memory>
#include <optional>

#include "core/db/db.hpp"
#include "inspections/flight_inspection.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

namespace prep_check {

// The stage's refusals: one type for every stage.
using ValidationError = inspections::ValidationError;

// Absent flags leave the stored ones as they are.
struct UpsertRequest {
  std::optional<bool> notam_briefing;
  std::optional<bool> weather_briefing;
  std::optional<bool> operational_flight_plan;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the row (a new id when it has none); a second row for one flight
  // inspection fails with 1062.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, FlightPrepCheck& row) = 0;
  // The first row of the flight inspection in id order, or none.
  virtual kernel::Result<std::optional<FlightPrepCheck>> GetByFlightInspectionID(const kernel::Context& ctx,
                                                                                 const Id& flight_inspection_id) = 0;
  virtual kernel::Result<std::optional<FlightPrepCheck>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // Saves every column by id.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, FlightPrepCheck& row) = 0;
  // The rows of the stored flight inspections among ids, by flight
  // inspection, in one statement.
  virtual kernel::Result<std::unordered_map<Id, FlightPrepCheck>> GetByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // The stage row or none, as the store gives it.
  virtual kernel::Result<std::optional<FlightPrepCheck>> GetByFlightInspection(const kernel::Context& ctx,
                                                                               const Id& flight_inspection_id) = 0;
  // The rows of many flight inspections, as GetByFlightInspection finds
  // each, in one read; those without one are missing.
  virtual kernel::Result<std::unordered_map<Id, FlightPrepCheck>> GetByFlightInspections(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
  // 1 when a row of false flags was created, 0 when one existed.
  virtual kernel::Result<int> InitializeChecks(const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
  // The flags of req over the row with that id; the saved row.
  virtual kernel::Result<FlightPrepCheck> UpdateCheck(const kernel::Context& ctx, const Id& check_id,
                                                      const UpsertRequest& req) = 0;
  // The flags of req over the flight inspection's row, or over a new row of
  // false flags; the saved row.
  virtual kernel::Result<FlightPrepCheck> UpsertByFlightInspection(const kernel::Context& ctx,
                                                                   const Id& flight_inspection_id,
                                                                   const UpsertRequest& req) = 0;
};

}  // namespace prep_check

class FlightPrepCheckRepository final : public prep_check::Repository {
 public:
  explicit FlightPrepCheckRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, FlightPrepCheck& row) override;
  kernel::Result<std::optional<FlightPrepCheck>> GetByFlightInspectionID(const kernel::Context& ctx,
                                                                         const Id& id) override;
  kernel::Result<std::optional<FlightPrepCheck>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FlightPrepCheck& row) override;
  kernel::Result<std::unordered_map<Id, FlightPrepCheck>> GetByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) override;

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

class FlightPrepCheckService final : public prep_check::Service {
 public:
  // inspections tells whether a flight inspection exists (its GetByID).
  FlightPrepCheckService(std::shared_ptr<prep_check::Repository> repo,
                         std::shared_ptr<flight_inspection::Repository> inspections)
      : repo_(std::move(repo)), inspections_(std::move(inspections)) {}

  kernel::Result<std::optional<FlightPrepCheck>> GetByFlightInspection(const kernel::Context& ctx,
                                                                       const Id& id) override;
  kernel::Result<std::unordered_map<Id, FlightPrepCheck>> GetByFlightInspections(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) override {
    return repo_->GetByFlightInspectionIDs(ctx, flight_inspection_ids);
  }
  kernel::Result<int> InitializeChecks(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<FlightPrepCheck> UpdateCheck(const kernel::Context& ctx, const Id& check_id,
                                              const prep_check::UpsertRequest& req) override;
  kernel::Result<FlightPrepCheck> UpsertByFlightInspection(const kernel::Context& ctx, const Id& id,
                                                           const prep_check::UpsertRequest& req) override;

 private:
  // 400 for an empty id, "failed to check flight inspection: %w", 404 for a
  // missing one.
  kernel::Result<void> CheckFlightInspection(const kernel::Context& ctx, const Id& id);
  // The flight inspection's row ("failed to get prep check: %w").
  kernel::Result<std::optional<FlightPrepCheck>> Stored(const kernel::Context& ctx, const Id& id);
  // A new row of false flags and req's ("failed to create prep check: %w").
  kernel::Result<FlightPrepCheck> CreateRow(const kernel::Context& ctx, const Id& id,
                                            const prep_check::UpsertRequest& req);
  // req's flags over row, the actor as updated_by ("failed to update prep check: %w").
  kernel::Result<FlightPrepCheck> UpdateRow(const kernel::Context& ctx, FlightPrepCheck row,
                                            const prep_check::UpsertRequest& req);

  std::shared_ptr<prep_check::Repository> repo_;
  std::shared_ptr<flight_inspection::Repository> inspections_;
};

}  // namespace inspections
