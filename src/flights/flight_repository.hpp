#pragma once
// The MySQL store of flights (flight::Repository): the reads with their two
// derived ids, the audit names and the takeover preloads, the writes, and
// the mission code lookup and lock.
//
//   auto repo = std::make_shared<flights::FlightRepository>(pool);
//   auto page = repo->List(ctx, {.search = "M-0424", .sort = "flights.date DESC", .limit = 20});
//
// Every statement runs in the transaction the context carries, if any.
#include <memory>

#include "core/db/db.hpp"
#include "flights/flight.hpp"
#include "flights/takeover_view.hpp"

namespace flights {

class FlightRepository final : public flight::Repository {
 public:
  explicit FlightRepository(std::shared_ptr<core::db::Pool> pool);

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
  kernel::Result<std::string> GetLatestMissionCodeByPrefix(const kernel::Context& ctx,
                                                           std::string_view prefix) override;
  kernel::Result<void> WithMissionCodeLock(
      const kernel::Context& ctx, std::string_view prefix,
      const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override;

  // How one read is put together (flight_repository.cpp).
  struct Read;

 private:
  kernel::Result<std::vector<Flight>> Rows(const kernel::Context& ctx, const Read& read) const;
  kernel::Result<std::optional<Flight>> First(const kernel::Context& ctx, Read read) const;
  kernel::Result<FlightPage> Page(const kernel::Context& ctx, Read read, std::int64_t limit, std::int64_t offset) const;
  // The flights of the live duty rosters with the takeover's set.
  kernel::Result<std::vector<Flight>> OfDutyRosters(const kernel::Context& ctx, const std::vector<Id>& roster_ids,
                                                    PreloadSet set) const;

  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace flights
