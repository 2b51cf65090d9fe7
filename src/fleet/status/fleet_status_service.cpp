/*
 * Puts the fleet status operations in front of the repository and adds a little work where an
 * argument or an answer needs it. Most calls go straight to repo_ and bring back its result or
 * error unchanged. The summary calls fetch raw flight figures and shape them through
 * buildFleetStatusSummary, which the single and the batch path share, so equal figures give equal
 * summaries. Listing and marking serviced adjust one argument before the call.
 */
#include "fleet/status/fleet_status_service.hpp"

#include "core/db/db.hpp"

namespace fleet {

const std::vector<kernel::sortkey::SortRule>& FleetStatusSortRules() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"created_at"}, "`created_at` ASC", "`created_at` DESC"},
      {{"updated_at"}, "`updated_at` ASC", "`updated_at` DESC"},
  };
  return rules;
}

FleetStatusSummary buildFleetStatusSummary(const FleetStatusSummaryStats& stats) {
  // The flight count decides, not the totals: flights that add up to nothing still give 0 hours
  // and 0 landings, while no flights give nulls.
  if (stats.FlightCount == 0) return {};
  constexpr double kNanosecondsPerHour = 3'600'000'000'000.0;
  // 5,400,000,000,000 ns gives 1.5 hours.
  const double hours = static_cast<double>(stats.TotalDurationNanoseconds) / kNanosecondsPerHour;
  // A peak of 0 or less becomes null, and so does NaN, because v > 0 is false for it.
  const auto positive = [](double v) { return v > 0 ? std::optional(v) : std::nullopt; };
  FleetStatusSummary s;
  s.airframe_hours = hours;
  // With 4 landings, 2 hoist, 3 logging and 1 HEC rotations this is 10 cycles.
  s.airframe_cycles = static_cast<double>(stats.TotalLandingCount + stats.TotalHoistRotations +
                                          stats.TotalLoggingRotations + stats.TotalHecRotations);
  s.engine_1 = {.hours = hours, .gpc_ng_n1 = positive(stats.PeakMaxN1)};
  s.engine_2 = {.hours = hours, .ptc_nf_n2 = positive(stats.PeakMaxN2)};
  s.landings = static_cast<double>(stats.TotalLandingCount);
  s.rotor_brake_cycles = static_cast<double>(stats.TotalRotorBrakeCycles);
  s.hook_releases = static_cast<double>(stats.TotalHookReleases);
  return s;
}

kernel::Result<void> FleetStatusService::Create(const kernel::Context& ctx, FleetStatus& fs) {
  return repo_->Create(ctx, fs);
}

kernel::Result<void> FleetStatusService::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  return repo_->Delete(ctx, id, actor);
}

kernel::Result<std::optional<FleetStatus>> FleetStatusService::GetByID(const kernel::Context& ctx, const Id& id) {
  return repo_->GetByID(ctx, id);
}

kernel::Result<FleetStatusSummary> FleetStatusService::GetSummaryByHelicopterID(const kernel::Context& ctx,
                                                                                const Id& helicopter_id) {
  auto stats = repo_->GetSummaryStatsByHelicopterID(ctx, helicopter_id);
  if (!stats) return std::unexpected(stats.error());
  return buildFleetStatusSummary(*stats);
}

kernel::Result<std::unordered_map<Id, FleetStatusSummary>> FleetStatusService::GetSummariesByHelicopterIDs(
    const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) {
  auto stats = repo_->GetSummaryStatsByHelicopterIDs(ctx, helicopter_ids);
  if (!stats) return std::unexpected(stats.error());
  std::unordered_map<Id, FleetStatusSummary> out;
  for (const auto& id : helicopter_ids) {
    if (id.Empty()) continue;
    const auto it = stats->find(id);
    // An id the repository has no figures for still gets an entry, built from default figures. A
    // repeated id just overwrites its entry with the same summary.
    out.insert_or_assign(id, buildFleetStatusSummary(it == stats->end() ? FleetStatusSummaryStats{} : it->second));
  }
  return out;
}

kernel::Result<LatestFleetStatuses> FleetStatusService::LatestByHelicopterIDs(const kernel::Context& ctx,
                                                                              const std::vector<Id>& helicopter_ids) {
  return repo_->LatestByHelicopterIDs(ctx, helicopter_ids);
}

kernel::Result<FleetStatusPage> FleetStatusService::List(const kernel::Context& ctx, std::string_view filter,
                                                         std::string_view sort, std::int64_t limit,
                                                         std::int64_t offset) {
  return repo_->List(ctx, filter, kernel::sortkey::NormalizeSortByRules(sort, FleetStatusSortRules()), limit, offset);
}

kernel::Result<FleetStatusServiceLogPage> FleetStatusService::ListServiceHistoryByHelicopterID(
    const kernel::Context& ctx, const Id& helicopter_id, std::int64_t limit, std::int64_t offset) {
  return repo_->ListServiceHistoryByHelicopterID(ctx, helicopter_id, limit, offset);
}

kernel::Result<void> FleetStatusService::MarkServiced(const kernel::Context& ctx, const Id& id, TimePoint serviced_at,
                                                      const Id& actor) {
  // A default-constructed time means "not given", so that exact value cannot be recorded as a
  // service time.
  if (serviced_at == TimePoint{}) serviced_at = core::db::NowUTC();
  return repo_->MarkServiced(ctx, id, serviced_at, actor);
}

kernel::Result<void> FleetStatusService::Update(const kernel::Context& ctx, FleetStatus& fs) {
  return repo_->Update(ctx, fs);
}

}  // namespace fleet
