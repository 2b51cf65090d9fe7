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
//   auto last = service.GetLastDailyInspectionByHelicopterID(ctx, heli);        // who ticked last, when
//   auto summary = service.GetLastDailyInspectionSummaryByHelicopterID(ctx, heli);  // inspector, base, counts
//
// An empty id is answered without a query where the operation says so.
// Store errors pass unchanged; "not found" reads give none. Every statement
// runs in the transaction the context carries, if any.
//
// The last daily inspection of a helicopter is the newest recorded stage on
// any of its live reserve aircraft: the day of the flight inspection first,
// then the stage's time. Of one flight inspection the after-flight
// inspection counts when it was saved, else the preparation check, else the
// before-flight inspection, whatever their times.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/db.hpp"
#include "fleet/helicopters/last_daily_inspection.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/sortkey.hpp"

namespace inspections {

using ReserveAcPage = Page<ReserveAc>;

// Who made the latest stage change of the last daily inspection, and when.
struct LastDailyInspection {
  std::string name;        // first and last name, trimmed
  std::string short_name;  // the pilot profile's, else the technician profile's, else ""
  TimePoint at{};          // UTC
};

// The fuller summary the helicopter answers show.
using LastDailyInspectionSummary = fleet::LastDailyInspectionSummary;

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
  // The live rows of the ids, by id, in one statement, nothing preloaded;
  // empty ids are left out, and none asks nothing.
  virtual kernel::Result<std::unordered_map<Id, ReserveAc>> GetLiveByIDs(const kernel::Context& ctx,
                                                                         const std::vector<Id>& ids) = 0;
  // The last daily inspection of the helicopter, counting only a recorded
  // stage whose updater is a user; none without a query for an empty id.
  virtual kernel::Result<std::optional<LastDailyInspection>> GetLastDailyInspectionByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) = 0;
  // The same for many helicopters in one statement, by helicopter (those
  // without one are missing); empty ids are left out, and none asks nothing.
  virtual kernel::Result<std::unordered_map<Id, LastDailyInspection>> GetLastDailyInspectionsByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) = 0;
  // The live rows whose status or hexadecimal id, helicopter id or
  // inspection id contains the trimmed, lower-cased filter (LIKE: % and _
  // keep their meaning); counted, then read in order (an ORDER BY text from
  // code, none when empty), one page when limit is positive. Nothing
  // preloaded.
  virtual kernel::Result<ReserveAcPage> List(const kernel::Context& ctx, std::string_view filter,
                                             std::string_view order, std::int64_t limit, std::int64_t offset) = 0;
  // Saves every column by id; inserts when no row has it.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, ReserveAc& ra) = 0;
  // Locks the live row (FOR UPDATE, held until the carried transaction
  // ends): whether there is one. A delete waits for the lock holder.
  virtual kernel::Result<bool> LockLive(const kernel::Context& ctx, const Id& id) = 0;
};

// The store's read of the summary, offered beside Repository.
class LastDailyInspectionSummaryRepository {
 public:
  virtual ~LastDailyInspectionSummaryRepository() = default;
  // As GetLastDailyInspectionByHelicopterID, but a reserve aircraft without
  // a recorded stage counts by its own update time and updater, and the
  // updater need not be a user. Status "inspected_cleared"; the base is the
  // reserve aircraft's live one; the counts are the flight inspection's
  // file checklist rows, ticked and all. None without a query for an empty
  // id.
  virtual kernel::Result<std::optional<LastDailyInspectionSummary>> GetLastDailyInspectionSummaryByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) = 0;
  // The same for many helicopters, by helicopter (those without a summary
  // are missing). The default asks one by one; the MySQL store answers with
  // one statement.
  virtual kernel::Result<std::unordered_map<Id, LastDailyInspectionSummary>>
  GetLastDailyInspectionSummariesByHelicopterIDs(const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) {
    std::unordered_map<Id, LastDailyInspectionSummary> out;
    for (const auto& id : helicopter_ids) {
      auto one = GetLastDailyInspectionSummaryByHelicopterID(ctx, id);
      if (!one) return std::unexpected(one.error());
      if (*one) out.insert_or_assign(id, std::move(**one));
    }
    return out;
  }
};

// The store's operations; Create and Update put the status through
// NormalizeReserveAcStatus first, and List takes a sort key: "status",
// "created_at" or "updated_at", "-" before for descending (trimmed, exact
// case); anything else, the empty key included, "created_at DESC". The rest
// passes through. It is also the helicopter answers' last daily inspection
// provider.
class Service : public Repository,
                public LastDailyInspectionSummaryRepository,
                public fleet::HelicopterLastDailyInspectionProvider {
 public:
  // None as well when the store offers no summary read.
  kernel::Result<std::optional<LastDailyInspectionSummary>> GetLastDailyInspectionSummaryByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) override = 0;
  // One statement for all the helicopters, when the store offers it.
  kernel::Result<std::unordered_map<Id, LastDailyInspectionSummary>> GetLastDailyInspectionSummariesByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override = 0;
};

// The sort allow-list of List.
const std::vector<kernel::sortkey::SortRule>& SortRules();
// The ORDER BY text of a sort key; the default order for any other.
std::string NormalizeSort(std::string_view sort);

}  // namespace reserve_ac

class ReserveAcRepository final : public reserve_ac::Repository, public reserve_ac::LastDailyInspectionSummaryRepository {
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
  kernel::Result<std::unordered_map<Id, ReserveAc>> GetLiveByIDs(const kernel::Context& ctx,
                                                                 const std::vector<Id>& ids) override;
  kernel::Result<std::optional<LastDailyInspection>> GetLastDailyInspectionByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<std::unordered_map<Id, LastDailyInspection>> GetLastDailyInspectionsByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override;
  kernel::Result<std::optional<LastDailyInspectionSummary>> GetLastDailyInspectionSummaryByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<std::unordered_map<Id, LastDailyInspectionSummary>> GetLastDailyInspectionSummariesByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override;
  kernel::Result<ReserveAcPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view order,
                                     std::int64_t limit, std::int64_t offset) override;
  kernel::Result<void> Update(const kernel::Context& ctx, ReserveAc& ra) override;
  kernel::Result<bool> LockLive(const kernel::Context& ctx, const Id& id) override;

 private:
  // The first live row matching condition, with its relations.
  kernel::Result<std::optional<ReserveAc>> GetLive(const kernel::Context& ctx, std::string_view condition,
                                                   const Id& id);

  std::shared_ptr<core::db::Pool> pool_;
};

// The one reserve aircraft service; start-up hands the same object to every
// handler that reads reserve aircraft.
class ReserveAcService final : public reserve_ac::Service {
 public:
  explicit ReserveAcService(std::shared_ptr<reserve_ac::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<bool> AircraftExists(const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<void> Create(const kernel::Context& ctx, ReserveAc& ra) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<bool> ExistsActiveByInspectionID(const kernel::Context& ctx, const Id& inspection_id,
                                                  const Id& exclude) override;
  kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<ReserveAc>> GetActiveByInspectionID(const kernel::Context& ctx,
                                                                   const Id& inspection_id) override;
  kernel::Result<std::optional<ReserveAc>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::unordered_map<Id, ReserveAc>> GetLiveByIDs(const kernel::Context& ctx,
                                                                 const std::vector<Id>& ids) override;
  kernel::Result<std::optional<LastDailyInspection>> GetLastDailyInspectionByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<std::unordered_map<Id, LastDailyInspection>> GetLastDailyInspectionsByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override;
  kernel::Result<std::optional<LastDailyInspectionSummary>> GetLastDailyInspectionSummaryByHelicopterID(
      const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<std::unordered_map<Id, LastDailyInspectionSummary>> GetLastDailyInspectionSummariesByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override;
  kernel::Result<ReserveAcPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                     std::int64_t limit, std::int64_t offset) override;
  kernel::Result<void> Update(const kernel::Context& ctx, ReserveAc& ra) override;
  kernel::Result<bool> LockLive(const kernel::Context& ctx, const Id& id) override;

 private:
  std::shared_ptr<reserve_ac::Repository> repo_;
};

}  // namespace inspections
