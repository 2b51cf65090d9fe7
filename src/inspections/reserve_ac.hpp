#pragma once
// The reserve aircraft store: one helicopter held for one flight inspection,
// soft-deleted, its status normalised on insert.
//
//   inspections::ReserveAc ra;
//   ra.status = "APPROVED", ra.aircraft_id = heli, ra.inspection_id = fi;
//   auto done = repo.Create(ctx, ra);                        // ra.id filled in, status "approved"
//   auto live = repo.GetActiveByInspectionID(ctx, fi);       // with the helicopter and the inspection
//   auto gone = repo.Delete(ctx, ra.id, actor);              // again: no error
//
// An empty id is answered without a query where the operation says so.
// Store errors pass unchanged; "not found" reads give none. Every statement
// runs in the transaction the context carries, if any.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

using ReserveAcPage = Page<ReserveAc>;

namespace reserve_ac {

class Repository {
 public:
  virtual ~Repository() = default;
  // Whether a helicopter has the id; false without a query for an empty one.
  virtual kernel::Result<bool> AircraftExists(const kernel::Context& ctx, const Id& helicopter_id) = 0;
  // Inserts ra after BeforeCreate; an inspection already used by any row,
  // deleted ones included, fails with 1062.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, ReserveAc& ra) = 0;
  // Soft delete of the live row; a missing or deleted one is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  // Whether a live row holds the inspection, leaving out exclude when it is
  // set; false without a query for an empty inspection id.
  virtual kernel::Result<bool> ExistsActiveByInspectionID(const kernel::Context& ctx, const Id& inspection_id,
                                                          const Id& exclude) = 0;
  // Whether a flight inspection has the id; false without a query for an
  // empty one.
  virtual kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) = 0;
  // The live row of the inspection with its helicopter and inspection; none
  // without a query for an empty id.
  virtual kernel::Result<std::optional<ReserveAc>> GetActiveByInspectionID(const kernel::Context& ctx,
                                                                           const Id& inspection_id) = 0;
  // The live row with its helicopter and inspection.
  virtual kernel::Result<std::optional<ReserveAc>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The live rows whose status or hexadecimal id, helicopter id or
  // inspection id contains the trimmed, lower-cased filter (LIKE: % and _
  // keep their meaning); counted, then read in order (an ORDER BY text from
  // code, none when empty), one page when limit is positive. Nothing
  // preloaded.
  virtual kernel::Result<ReserveAcPage> List(const kernel::Context& ctx, std::string_view filter,
                                             std::string_view order, std::int64_t limit, std::int64_t offset) = 0;
  // Saves every column by id; inserts when no row has it.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, ReserveAc& ra) = 0;
};

}  // namespace reserve_ac

class ReserveAcRepository final : public reserve_ac::Repository {
 public:
  explicit ReserveAcRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<bool> AircraftExists(const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<void> Create(const kernel::Context& ctx, ReserveAc& ra) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<bool> ExistsActiveByInspectionID(const kernel::Context& ctx, const Id& inspection_id,
                                                  const Id& exclude) override;
  kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<ReserveAc>> GetActiveByInspectionID(const kernel::Context& ctx,
                                                                   const Id& inspection_id) override;
  kernel::Result<std::optional<ReserveAc>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<ReserveAcPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view order,
                                     std::int64_t limit, std::int64_t offset) override;
  kernel::Result<void> Update(const kernel::Context& ctx, ReserveAc& ra) override;

 private:
  // The first live row matching condition, with its relations.
  kernel::Result<std::optional<ReserveAc>> GetLive(const kernel::Context& ctx, std::string_view condition,
                                                   const Id& id);

  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace inspections
