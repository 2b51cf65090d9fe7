#pragma once
// The fleet status service: the store's operations passed through, the sort
// allow-list of the list, the service time of MarkServiced defaulted to now
// in UTC, and the summary block of a helicopter's flight figures.
//
//   auto service = std::make_shared<fleet::FleetStatusService>(repo);
//   auto summary = service->GetSummaryByHelicopterID(ctx, helicopter_id);  // every value null without flights
//
// It is also the helicopter and takeover handlers' fleetstatus::LatestProvider.
#include <memory>
#include <string>
#include <string_view>

#include "fleet/status/fleet_status.hpp"
#include "kernel/sortkey.hpp"

namespace fleet {

// created_at and updated_at, each "-" for descending.
const std::vector<kernel::sortkey::SortRule>& FleetStatusSortRules();

// The summary block of the figures: every value null when there are no
// flights; else the hours (nanoseconds / 3,600,000,000,000) for the airframe
// and both engines, the airframe cycles (landings, hoist, logging and HEC
// rotations), the peak N1 on engine 1 and the peak N2 on engine 2 (each only
// when above 0), and the landings, rotor brake cycles and hook releases.
FleetStatusSummary buildFleetStatusSummary(const FleetStatusSummaryStats& stats);

class FleetStatusService final : public fleetstatus::Service {
 public:
  explicit FleetStatusService(std::shared_ptr<fleetstatus::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, FleetStatus& fs) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<std::optional<FleetStatus>> GetByID(const kernel::Context& ctx, const Id& id) override;
  // A failure of the figures is returned as it is; the caller shows the empty
  // summary (FleetStatusSummary{}).
  kernel::Result<FleetStatusSummary> GetSummaryByHelicopterID(const kernel::Context& ctx,
                                                              const Id& helicopter_id) override;
  kernel::Result<std::unordered_map<Id, FleetStatusSummary>> GetSummariesByHelicopterIDs(
      const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) override;
  kernel::Result<LatestFleetStatuses> LatestByHelicopterIDs(const kernel::Context& ctx,
                                                            const std::vector<Id>& helicopter_ids) override;
  // sort is a key of FleetStatusSortRules; anything else is the store's
  // default order (created_at descending).
  kernel::Result<FleetStatusPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                       std::int64_t limit, std::int64_t offset) override;
  kernel::Result<FleetStatusServiceLogPage> ListServiceHistoryByHelicopterID(const kernel::Context& ctx,
                                                                             const Id& helicopter_id,
                                                                             std::int64_t limit,
                                                                             std::int64_t offset) override;
  kernel::Result<void> MarkServiced(const kernel::Context& ctx, const Id& id, TimePoint serviced_at,
                                    const Id& actor) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FleetStatus& fs) override;
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override {
    return repo_->WithRowLocked(ctx, id, fn);
  }
  kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) override {
    return repo_->InTransaction(ctx, fn);
  }

 private:
  std::shared_ptr<fleetstatus::Repository> repo_;
};

}  // namespace fleet
