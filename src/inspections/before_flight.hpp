#pragma once
// The before-flight inspection: the first stage of a flight inspection, the
// fuel rules, and the checks the helicopter's capabilities make required (a
// check for a part it lacks is stored as sent).
//
//   before_flight::UpsertRequest req;
//   req.oil_engine_nr1_checked = true;
//   req.fuel_unit = " pound ";
//   auto saved = service.Upsert(ctx, flight_inspection_id, req);   // fuel_unit "POUND"
//   if (!saved) if (const auto* v = saved.error().As<inspections::ValidationError>()) ...  // 400, 404, 422
//
// A save rebuilds the row from the request: what it leaves out is stored as
// NULL; the row's id and creation stamp stay. Every statement runs in the
// transaction the context carries, if any.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

namespace before_flight {

// The stage's refusals: one type for every stage.
using ValidationError = inspections::ValidationError;

// Every member optional; absent ones are stored as NULL.
struct UpsertRequest : InspectionChecks {
  std::optional<double> fuel_amount;
  std::optional<std::string> fuel_unit;
  std::optional<double> fuel_added_amount;
  std::optional<std::string> note;
};

// The unit trimmed and upper-cased: "LT", "KG" and "POUND" are accepted, and
// so is the empty text (no unit, an empty unit); anything else is refused
// (an empty unit).
struct FuelUnit {
  std::string unit;
  bool accepted = false;
};
FuelUnit NormalizeFuelUnit(std::string_view unit);

class Repository : public StageProbe {
 public:
  // The stage row of the flight inspection, or none.
  virtual kernel::Result<std::optional<BeforeFlightInspection>> GetByFlightInspectionID(
      const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
  // Saves every column by id; a record without an id is inserted and gets one.
  virtual kernel::Result<void> Upsert(const kernel::Context& ctx, BeforeFlightInspection& row) = 0;
  // The stage rows of the stored flight inspections among ids, by flight
  // inspection, in one statement.
  virtual kernel::Result<std::unordered_map<Id, BeforeFlightInspection>> GetByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // The stage row, or none when it was not recorded yet.
  virtual kernel::Result<std::optional<BeforeFlightInspection>> GetByFlightInspectionID(
      const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
  // Checks, validates, and saves the stage rebuilt from req; the stored row.
  virtual kernel::Result<BeforeFlightInspection> Upsert(const kernel::Context& ctx, const Id& flight_inspection_id,
                                                        const UpsertRequest& req) = 0;
  // The stage rows of many flight inspections, as GetByFlightInspectionID
  // finds each, in one read; those without one are missing.
  virtual kernel::Result<std::unordered_map<Id, BeforeFlightInspection>> GetByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) = 0;
};

}  // namespace before_flight

class BeforeFlightInspectionRepository final : public StageStore<before_flight::Repository, BeforeFlightInspection> {
 public:
  explicit BeforeFlightInspectionRepository(std::shared_ptr<core::db::Pool> pool)
      : StageStore(std::move(pool), BeforeFlightInspectionColumns()) {}

  kernel::Result<std::unordered_map<Id, BeforeFlightInspection>> GetByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) override {
    if (!pool_) return kernel::Fail(core::db::ErrInvalidDB());
    return FindByFlightInspections(ctx, core::db::DB(ctx, *pool_), t_, flight_inspection_ids);
  }
};

class BeforeFlightInspectionService final : public before_flight::Service {
 public:
  explicit BeforeFlightInspectionService(std::shared_ptr<before_flight::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<std::optional<BeforeFlightInspection>> GetByFlightInspectionID(const kernel::Context& ctx,
                                                                                const Id& id) override;
  kernel::Result<BeforeFlightInspection> Upsert(const kernel::Context& ctx, const Id& flight_inspection_id,
                                                const before_flight::UpsertRequest& req) override;
  kernel::Result<std::unordered_map<Id, BeforeFlightInspection>> GetByFlightInspectionIDs(
      const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) override {
    return repo_->GetByFlightInspectionIDs(ctx, flight_inspection_ids);
  }

 private:
  std::shared_ptr<before_flight::Repository> repo_;
};

}  // namespace inspections
