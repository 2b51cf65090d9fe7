#pragma once
// The flight service (flight::Service) over a flight store: numbering on
// create, the sort allow-list of the lists, everything else passed through.
//
//   auto service = std::make_shared<flights::FlightService>(std::make_shared<flights::FlightRepository>(pool));
//   auto page = service->List(ctx, {.search = "M-0424", .sort = "-date", .limit = 20});
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flights/flight.hpp"
#include "kernel/sortkey.hpp"

namespace flights {

// The sort keys of the flight lists: mission_code, date, created_at and
// updated_at, "-" before one for descending.
const std::vector<kernel::sortkey::SortRule>& FlightSortRules();

// The ORDER BY text of a sort key: the key trimmed, then matched exactly
// (case-sensitive) against FlightSortRules, giving "flights.<key> ASC" or,
// after "-", "flights.<key> DESC"; anything else, "" included, gives
// "flights.date DESC, flights.created_at DESC".
std::string NormalizeFlightSort(std::string_view sort);

class FlightService final : public flight::Service {
 public:
  // now gives the current time (the clock, unless a test sets it).
  explicit FlightService(std::shared_ptr<flight::Repository> repo,
                         std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now);

  kernel::Result<void> Create(const kernel::Context& ctx, Flight& f) override;
  kernel::Result<void> Update(const kernel::Context& ctx, Flight& f) override;
  kernel::Result<bool> MarkUpdatedBy(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<std::optional<Flight>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Flight>> GetByTakeoverAcID(const kernel::Context& ctx, const Id& takeover_id) override;
  kernel::Result<std::optional<Flight>> GetByReserveAcID(const kernel::Context& ctx, const Id& reserve_ac_id) override;
  kernel::Result<std::optional<Flight>> GetByDutyRosterID(const kernel::Context& ctx, const Id& roster_id) override;
  kernel::Result<std::vector<Flight>> ListByTakeoverAcIDs(const kernel::Context& ctx,
                                                          const std::vector<Id>& takeover_ids) override;
  kernel::Result<std::vector<Flight>> ListByDutyRosterIDs(const kernel::Context& ctx,
                                                          const std::vector<Id>& roster_ids) override;
  kernel::Result<std::vector<Flight>> ListWithTakeoverHeadersByDutyRosterIDs(
      const kernel::Context& ctx, const std::vector<Id>& roster_ids) override;
  kernel::Result<FlightPage> ListByUserID(const kernel::Context& ctx, const Id& user_id, std::int64_t limit,
                                          std::int64_t offset) override;
  kernel::Result<FlightPage> ListByCreatedBy(const kernel::Context& ctx, const Id& creator,
                                             const flight::ListQuery& query) override;
  kernel::Result<FlightPage> List(const kernel::Context& ctx, const flight::ListQuery& query) override;

 private:
  std::shared_ptr<flight::Repository> repo_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace flights
