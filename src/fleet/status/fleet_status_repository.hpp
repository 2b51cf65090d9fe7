#pragma once
// The MySQL store of fleet statuses: the sheets with their schedules and file
// links, the newest live sheet per helicopter, marking serviced into the
// service log, the history, and the flight figures of a helicopter over the
// flight chain (flight_data → missions → flights → takeover_acs →
// reserve_acs, every joined row live).
//
//   auto repo = std::make_shared<fleet::FleetStatusRepository>(pool);  // probes the optional tables once
//   auto stats = repo->GetSummaryStatsByHelicopterID(ctx, helicopter_id);  // one statement
//   auto page = repo->GetSummaryStatsByHelicopterIDs(ctx, ids);             // one statement for all
//
// The figures of HESLO, logging and HEC rotations come from the tables
// heslo_flights, logging_slings and hec_flights, which no migration of this
// system creates: a table missing at construction adds 0, and the statement
// leaves it out.
#include <memory>
#include <string>

#include "core/db/db.hpp"
#include "fleet/status/fleet_status.hpp"

namespace fleet {

class FleetStatusRepository final : public fleetstatus::Repository {
 public:
  explicit FleetStatusRepository(std::shared_ptr<core::db::Pool> pool);

  kernel::Result<void> Create(const kernel::Context& ctx, FleetStatus& fs) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<std::optional<FleetStatus>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<FleetStatusSummaryStats> GetSummaryStatsByHelicopterID(const kernel::Context& ctx,
                                                                        const Id& helicopter_id) override;
  kernel::Result<std::unordered_map<Id, FleetStatusSummaryStats>> GetSummaryStatsByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override;
  kernel::Result<LatestFleetStatuses> LatestByHelicopterIDs(const kernel::Context& ctx,
                                                            const std::vector<Id>& helicopter_ids) override;
  kernel::Result<FleetStatusPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                       std::int64_t limit, std::int64_t offset) override;
  kernel::Result<FleetStatusServiceLogPage> ListServiceHistoryByHelicopterID(const kernel::Context& ctx,
                                                                             const Id& helicopter_id,
                                                                             std::int64_t limit,
                                                                             std::int64_t offset) override;
  kernel::Result<void> MarkServiced(const kernel::Context& ctx, const Id& id, TimePoint serviced_at,
                                    const Id& actor) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FleetStatus& fs) override;
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override;
  kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) override;

  // The summary statement as built at construction (one IN list per
  // sub-select).
  const std::string& SummaryStatement() const { return summary_sql_; }

 private:
  core::db::Executor& DB(const kernel::Context& ctx) const { return core::db::DB(ctx, *pool_); }
  // Fills the helicopters, schedules and links of rows: one statement each
  // (none for no rows), the links' attachments when asked.
  kernel::Result<void> Load(const kernel::Context& ctx, std::vector<FleetStatus>& rows, bool attachments) const;
  kernel::Result<std::vector<FleetStatus>> Read(const kernel::Context& ctx, const std::string& condition,
                                                core::db::Params params, std::string_view order, std::int64_t limit,
                                                std::int64_t offset) const;

  std::shared_ptr<core::db::Pool> pool_;
  std::string summary_sql_;
  std::size_t summary_params_ = 0;
};

}  // namespace fleet
