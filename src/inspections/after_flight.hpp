#pragma once
// The after-flight inspection: the last stage of a flight inspection. Its
// row ends the helicopter's booking; deleting it books the helicopter again
// while the flight is live. The helicopter's capabilities make checks
// required, and a check for a part it lacks is refused (false is accepted).
//
//   after_flight::UpsertRequest req;
//   req.ac_oil_upload_liter = 0.5;
//   req.oil_engine_nr1_checked = true;
//   auto saved = service.Upsert(ctx, flight_inspection_id, req);
//   auto gone = service.DeleteByFlightInspectionID(ctx, flight_inspection_id);   // no row: no error
//
// A save rebuilds the row from the request: what it leaves out is stored as
// NULL; the row's id and creation stamp stay. Every statement runs in the
// transaction the context carries, if any.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

namespace after_flight {

// The stage's refusals: one type for every stage.
using ValidationError = inspections::ValidationError;

// Every member optional; absent ones are stored as NULL.
struct UpsertRequest : InspectionChecks {
  std::optional<double> ac_oil_upload_liter;
  std::optional<std::string> note;
};

class Repository : public StageProbe {
 public:
  // DELETE by flight inspection; no row is no error.
  virtual kernel::Result<void> DeleteByFlightInspectionID(const kernel::Context& ctx,
                                                          const Id& flight_inspection_id) = 0;
  virtual kernel::Result<std::optional<AfterFlightInspection>> GetByFlightInspectionID(
      const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
  // The rows of the flight inspections that have one, in one statement; an
  // empty list asks nothing.
  virtual kernel::Result<std::vector<AfterFlightInspection>> ListByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
  // Saves every column by id; a record without an id is inserted and gets one.
  virtual kernel::Result<void> Upsert(const kernel::Context& ctx, AfterFlightInspection& row) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Checks the flight inspection, then deletes its stage row (none: success).
  virtual kernel::Result<void> DeleteByFlightInspectionID(const kernel::Context& ctx,
                                                          const Id& flight_inspection_id) = 0;
  // The stage row, or none.
  virtual kernel::Result<std::optional<AfterFlightInspection>> GetByFlightInspectionID(
      const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
  // The stage rows of the flight inspections that have one, for a list that
  // has the flight inspections in hand: no check of them, one read for all.
  virtual kernel::Result<std::vector<AfterFlightInspection>> ListByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
  // Checks, validates, and saves the stage rebuilt from req; the stored row.
  virtual kernel::Result<AfterFlightInspection> Upsert(const kernel::Context& ctx, const Id& flight_inspection_id,
                                                       const UpsertRequest& req) = 0;
};

}  // namespace after_flight

class AfterFlightInspectionRepository final : public StageStore<after_flight::Repository, AfterFlightInspection> {
 public:
  explicit AfterFlightInspectionRepository(std::shared_ptr<core::db::Pool> pool)
      : StageStore(std::move(pool), AfterFlightInspectionColumns()) {}

  kernel::Result<void> DeleteByFlightInspectionID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::vector<AfterFlightInspection>> ListByFlightInspectionIDs(const kernel::Context& ctx,
                                                                               const std::vector<Id>& ids) override;
};

class AfterFlightInspectionService final : public after_flight::Service {
 public:
  explicit AfterFlightInspectionService(std::shared_ptr<after_flight::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> DeleteByFlightInspectionID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<AfterFlightInspection>> GetByFlightInspectionID(const kernel::Context& ctx,
                                                                               const Id& id) override;
  kernel::Result<std::vector<AfterFlightInspection>> ListByFlightInspectionIDs(const kernel::Context& ctx,
                                                                               const std::vector<Id>& ids) override;
  kernel::Result<AfterFlightInspection> Upsert(const kernel::Context& ctx, const Id& flight_inspection_id,
                                               const after_flight::UpsertRequest& req) override;

 private:
  std::shared_ptr<after_flight::Repository> repo_;
};

}  // namespace inspections
