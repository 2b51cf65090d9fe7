#pragma once
// The flight inspection: the store and service of the head record of the
// three inspection stages.
//
//   inspections::FlightInspection fi;
//   fi.inspection_date = when;
//   auto done = service.CreateDraft(ctx, fi);          // "Draft", the UTC day of when; fi.id filled in
//   auto page = service.List(ctx, "-inspection_date", 20, 0);
//
// Every statement runs in the transaction the context carries, if any.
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
#include "kernel/sortkey.hpp"

namespace inspections {

using FlightInspectionPage = Page<FlightInspection>;

// Midnight UTC of the UTC day of when.
TimePoint UTCDay(TimePoint when);

namespace flight_inspection {

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts fi (a new id when it has none); a used id fails with 1062.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, FlightInspection& fi) = 0;
  // None without an error when no row has the id.
  virtual kernel::Result<std::optional<FlightInspection>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // Every row counted; read in order (an ORDER BY text from code, none when
  // empty), one page when limit is positive.
  virtual kernel::Result<FlightInspectionPage> List(const kernel::Context& ctx, std::string_view order,
                                                    std::int64_t limit, std::int64_t offset) = 0;
  // Saves every column by id; inserts when no row has it.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, FlightInspection& fi) = 0;
};

// Store errors pass unchanged.
class Service {
 public:
  virtual ~Service() = default;
  // Status "Draft" and the UTC day of the date, then the insert.
  virtual kernel::Result<void> CreateDraft(const kernel::Context& ctx, FlightInspection& fi) = 0;
  virtual kernel::Result<std::optional<FlightInspection>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // sort: "inspection_date", "created_at" or "updated_at", "-" before for
  // descending (exact case); anything else the default, newest day first.
  virtual kernel::Result<FlightInspectionPage> List(const kernel::Context& ctx, std::string_view sort,
                                                    std::int64_t limit, std::int64_t offset) = 0;
  // The UTC day of the date, then the save.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, FlightInspection& fi) = 0;
};

// The sort allow-list of List.
const std::vector<kernel::sortkey::SortRule>& SortRules();
// The ORDER BY text of a sort value; the default order for any other.
std::string NormalizeSort(std::string_view sort);

}  // namespace flight_inspection

class FlightInspectionRepository final : public flight_inspection::Repository {
 public:
  explicit FlightInspectionRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, FlightInspection& fi) override;
  kernel::Result<std::optional<FlightInspection>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<FlightInspectionPage> List(const kernel::Context& ctx, std::string_view order, std::int64_t limit,
                                            std::int64_t offset) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FlightInspection& fi) override;

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

class FlightInspectionService final : public flight_inspection::Service {
 public:
  explicit FlightInspectionService(std::shared_ptr<flight_inspection::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> CreateDraft(const kernel::Context& ctx, FlightInspection& fi) override;
  kernel::Result<std::optional<FlightInspection>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<FlightInspectionPage> List(const kernel::Context& ctx, std::string_view sort, std::int64_t limit,
                                            std::int64_t offset) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FlightInspection& fi) override;

 private:
  std::shared_ptr<flight_inspection::Repository> repo_;
};

}  // namespace inspections
