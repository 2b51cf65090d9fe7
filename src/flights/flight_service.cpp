/*
 * Numbers new flights and limits list sorting in front of a flight repository that does the
 * storage. Create builds the day's code prefix from the injected clock, then reads the latest
 * code, derives the next one and inserts, all inside the repository's lock call for that prefix.
 * List and ListByCreatedBy copy the query and swap its sort key for ORDER BY text; the other
 * methods hand their arguments straight on.
 */
#include "flights/flight_service.hpp"

#include <utility>

#include "flights/mission_code.hpp"
#include "kernel/text.hpp"

namespace flights {

using kernel::Result;

const std::vector<kernel::sortkey::SortRule>& FlightSortRules() {
  // Built once, on the first call, and shared by reference afterwards. Each rule pairs a key with
  // its ascending and then its descending text; a new sort key needs a row here, or it falls to
  // the default order.
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"mission_code"}, "flights.mission_code ASC", "flights.mission_code DESC"},
      {{"date"}, "flights.date ASC", "flights.date DESC"},
      {{"created_at"}, "flights.created_at ASC", "flights.created_at DESC"},
      {{"updated_at"}, "flights.updated_at ASC", "flights.updated_at DESC"},
  };
  return rules;
}

std::string NormalizeFlightSort(std::string_view sort) {
  std::string order = kernel::sortkey::NormalizeSortByRules(kernel::text::TrimSpace(sort), FlightSortRules());
  // created_at orders flights of the same date. " -date " is trimmed and gives "flights.date
  // DESC"; "pilot" matches no rule, so order is empty and the default is used.
  return order.empty() ? "flights.date DESC, flights.created_at DESC" : order;
}

// repo must not be null, since every method dereferences it, and now must hold a callable: Create
// calls it, and an empty std::function throws std::bad_function_call.
FlightService::FlightService(std::shared_ptr<flight::Repository> repo,
                             std::function<std::chrono::system_clock::time_point()> now)
    : repo_(std::move(repo)), now_(std::move(now)) {}

Result<void> FlightService::Create(const kernel::Context& ctx, Flight& f) {
  // Computed once, before the lock, because it names the lock. Lock, lookup and new code thus
  // share one day even when midnight passes during the wait.
  const std::string prefix = mission_code::BuildPrefix(kernel::ToInstant(now_()), mission_code::Zone::Local);
  return repo_->WithMissionCodeLock(ctx, prefix, [&](const kernel::Context& tx) -> Result<void> {
    // Both repository calls take tx, not ctx, so that they run under the context the lock call
    // supplies.
    auto latest = repo_->GetLatestMissionCodeByPrefix(tx, prefix);
    if (!latest) return std::unexpected(latest.error());
    // Replaces any code the caller set: "M-042426-007" leads to "M-042426-008", and no earlier
    // code to "M-042426-001". f keeps the code even if the insert then fails.
    f.mission_code = mission_code::NextFromLatest(prefix, *latest);
    return repo_->Create(tx, f);
  });
}

Result<void> FlightService::Update(const kernel::Context& ctx, Flight& f) { return repo_->Update(ctx, f); }

Result<bool> FlightService::MarkUpdatedBy(const kernel::Context& ctx, const Id& id, const Id& actor) {
  return repo_->MarkUpdatedBy(ctx, id, actor);
}

Result<void> FlightService::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  return repo_->Delete(ctx, id, actor);
}

Result<std::optional<Flight>> FlightService::GetByID(const kernel::Context& ctx, const Id& id) {
  return repo_->GetByID(ctx, id);
}

Result<std::optional<Flight>> FlightService::GetByTakeoverAcID(const kernel::Context& ctx, const Id& takeover_id) {
  return repo_->GetByTakeoverAcID(ctx, takeover_id);
}

Result<std::optional<Flight>> FlightService::GetByReserveAcID(const kernel::Context& ctx, const Id& reserve_ac_id) {
  return repo_->GetByReserveAcID(ctx, reserve_ac_id);
}

Result<std::optional<Flight>> FlightService::GetByDutyRosterID(const kernel::Context& ctx, const Id& roster_id) {
  return repo_->GetByDutyRosterID(ctx, roster_id);
}

Result<std::vector<Flight>> FlightService::ListByTakeoverAcIDs(const kernel::Context& ctx,
                                                               const std::vector<Id>& takeover_ids) {
  return repo_->ListByTakeoverAcIDs(ctx, takeover_ids);
}

Result<std::vector<Flight>> FlightService::ListByDutyRosterIDs(const kernel::Context& ctx,
                                                               const std::vector<Id>& roster_ids) {
  return repo_->ListByDutyRosterIDs(ctx, roster_ids);
}

Result<std::vector<Flight>> FlightService::ListWithTakeoverHeadersByDutyRosterIDs(const kernel::Context& ctx,
                                                                                  const std::vector<Id>& roster_ids) {
  return repo_->ListWithTakeoverHeadersByDutyRosterIDs(ctx, roster_ids);
}

Result<FlightPage> FlightService::ListByUserID(const kernel::Context& ctx, const Id& user_id, std::int64_t limit,
                                               std::int64_t offset) {
  return repo_->ListByUserID(ctx, user_id, limit, offset);
}

Result<FlightPage> FlightService::ListByCreatedBy(const kernel::Context& ctx, const Id& creator,
                                                  const flight::ListQuery& query) {
  flight::ListQuery mapped = query;
  mapped.sort = NormalizeFlightSort(query.sort);
  return repo_->ListByCreatedBy(ctx, creator, mapped);
}

Result<FlightPage> FlightService::List(const kernel::Context& ctx, const flight::ListQuery& query) {
  flight::ListQuery mapped = query;
  mapped.sort = NormalizeFlightSort(query.sort);
  return repo_->List(ctx, mapped);
}

}  // namespace flights
