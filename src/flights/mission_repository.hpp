#pragma once
// The MySQL store of missions and mission types (mission::Repository).
//
//   auto repo = std::make_shared<flights::MissionRepository>(pool);
//   auto page = repo->List(ctx, "HEM", "missions.created_at DESC", kernel::Id(), 20, 0);
//
// Create and UpdateFlightDataIDByID join the transaction the context
// carries; so does every other statement here, which outside the mission
// create (the only caller that opens one) makes no difference.
#include <memory>

#include "core/db/db.hpp"
#include "flights/mission.hpp"

namespace flights {

class MissionRepository final : public mission::Repository {
 public:
  explicit MissionRepository(std::shared_ptr<core::db::Pool> pool);

  kernel::Result<void> Create(const kernel::Context& ctx, Mission& m) override;
  kernel::Result<void> CreateCategory(const kernel::Context& ctx, MissionCategory& c) override;
  kernel::Result<void> UpdateFlightDataIDByID(const kernel::Context& ctx, const Id& id, const Id& flight_data_id,
                                              const Id& actor) override;
  kernel::Result<void> UpdateByFlightID(const kernel::Context& ctx, const Id& flight_id, std::string_view type,
                                        const Id& type_id, const Id& subtype_id, std::string_view note,
                                        const Id& actor) override;
  kernel::Result<void> DeleteByID(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<void> DeleteByFlightID(const kernel::Context& ctx, const Id& flight_id, const Id& actor) override;
  kernel::Result<std::vector<Mission>> ListByFlightID(const kernel::Context& ctx, const Id& flight_id) override;
  kernel::Result<std::vector<Mission>> ListByFlightIDs(const kernel::Context& ctx,
                                                       const std::vector<Id>& flight_ids) override;
  kernel::Result<std::optional<Mission>> GetByFlightID(const kernel::Context& ctx, const Id& flight_id) override;
  kernel::Result<mission::MissionPage> List(const kernel::Context& ctx, std::string_view search, std::string_view order,
                                            const Id& flight_id, std::int64_t limit, std::int64_t offset) override;
  kernel::Result<std::vector<MissionCategory>> ListCategoriesWithSubCategories(const kernel::Context& ctx) override;
  kernel::Result<std::optional<MissionCategory>> FindCategoryByCode(const kernel::Context& ctx,
                                                                    std::string_view code) override;
  kernel::Result<bool> SubCategoryBelongsToCategory(const kernel::Context& ctx, const Id& subtype_id,
                                                    const Id& type_id) override;

 private:
  // The missions of "FROM missions WHERE missions.deleted_at IS NULL
  // <condition> ORDER BY <order><tail>" (with_flights: joined to flights,
  // which condition and order may name), each with its subtype, its newest
  // live form and, with_flights, its flight: one statement.
  kernel::Result<std::vector<Mission>> Rows(const kernel::Context& ctx, std::string_view condition,
                                            const core::db::Params& params, std::string_view order,
                                            std::string_view tail, bool with_flights = true) const;
  // Whether a live mission matches "<column> = ?" (an update that changed
  // nothing still found its rows).
  kernel::Result<bool> AnyLive(const kernel::Context& ctx, std::string_view column, const Id& id) const;

  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace flights
