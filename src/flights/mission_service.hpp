#pragma once
// The mission service (mission::Service) over a mission store, the flight
// data service and the pool on which it opens the creation transaction.
//
//   auto missions = std::make_shared<flights::MissionService>(
//       std::make_shared<flights::MissionRepository>(pool), flight_data_service, pool);
//   flights::Mission m{.flight_id = flight, .type = "hems", .subtype_id = prim};
//   m.created_by = m.updated_by = user;
//   auto made = missions->Create(ctx, &m);   // m.type "HEMS", m.flight_data_id the placeholder
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "flights/flight_data.hpp"
#include "flights/mission.hpp"
#include "kernel/sortkey.hpp"

namespace flights {

// The sort keys of the mission list: type, flight_date (flights.date),
// created_at and updated_at, "-" before one for descending.
const std::vector<kernel::sortkey::SortRule>& MissionSortRules();

// The ORDER BY text of a sort key, matched exactly (not trimmed,
// case-sensitive) against MissionSortRules; anything else, "" included,
// gives "missions.created_at DESC".
std::string NormalizeMissionSort(std::string_view sort);

class MissionService final : public mission::Service {
 public:
  MissionService(std::shared_ptr<mission::Repository> repo, std::shared_ptr<FlightDataService> flight_data,
                 std::shared_ptr<core::db::Pool> pool);

  kernel::Result<void> Create(const kernel::Context& ctx, Mission* m) override;
  kernel::Result<void> CreateType(const kernel::Context& ctx, MissionCategory* c) override;
  kernel::Result<void> UpdateByFlightID(const kernel::Context& ctx, const Id& flight_id, std::string_view type,
                                        const Id& subtype_id, std::string_view note, const Id& actor) override;
  kernel::Result<void> DeleteByID(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<void> DeleteByFlightID(const kernel::Context& ctx, const Id& flight_id, const Id& actor) override;
  kernel::Result<std::vector<Mission>> ListByFlightID(const kernel::Context& ctx, const Id& flight_id) override;
  kernel::Result<std::vector<Mission>> ListByFlightIDs(const kernel::Context& ctx,
                                                       const std::vector<Id>& flight_ids) override;
  kernel::Result<std::optional<Mission>> GetByFlightID(const kernel::Context& ctx, const Id& flight_id) override;
  kernel::Result<mission::MissionPage> List(const kernel::Context& ctx, std::string_view search, std::string_view sort,
                                            const Id& flight_id, std::int64_t limit, std::int64_t offset) override;
  kernel::Result<std::vector<MissionCategory>> ListTypes(const kernel::Context& ctx) override;
  kernel::Result<void> InTransaction(const kernel::Context& ctx,
                                     const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override;

 private:
  // The type of code (normalised) after the subtype rule.
  kernel::Result<MissionCategory> CheckType(const kernel::Context& ctx, const std::string& code,
                                            const Id& subtype_id) const;
  // has_flight_data (and an empty flight_data_id) of every mission from its
  // newest live form: the one the store brought along, else the forms of
  // all the others in one read (which also fills their form).
  kernel::Result<void> CompleteAll(const kernel::Context& ctx, std::vector<Mission>& ms) const;

  std::shared_ptr<mission::Repository> repo_;
  std::shared_ptr<FlightDataService> flight_data_;
  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace flights
