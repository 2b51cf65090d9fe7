#pragma once
// The file checklist: the store and service of the ticks of helicopter files
// in flight inspections, one row per (flight inspection, helicopter file).
//
//   inspections::FlightInspectionFileChecklist row;
//   row.flight_inspection_id = fi, row.helicopter_file_id = file, row.is_done = true;
//   auto done = service.Create(ctx, row);                      // row.id filled in; a second pair: 1062
//   auto ticks = service.ListByInspectionID(ctx, fi);          // not done first, oldest first
//   auto page = service.List(ctx, "1", "-is_done", 0, 0);      // every match
//
// An empty id is answered without a query where the operation says so.
// Store errors pass unchanged. Every statement runs in the transaction the
// context carries, if any.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/sortkey.hpp"

namespace inspections {

using FileChecklistPage = Page<FlightInspectionFileChecklist>;

namespace file_checklist {

class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts row (a new id when it has none). A second row of the same pair
  // fails with 1062, a missing file or inspection on the foreign keys.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, FlightInspectionFileChecklist& row) = 0;
  // Refused with a DeleteConflictError while other rows point at it; then
  // removed for good. An unknown id is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) = 0;
  // False without a query for an empty id.
  virtual kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) = 0;
  // None without an error when no row has the id.
  virtual kernel::Result<std::optional<FlightInspectionFileChecklist>> GetByID(const kernel::Context& ctx,
                                                                               const Id& id) = 0;
  // False without a query for an empty id.
  virtual kernel::Result<bool> HelicopterFileExists(const kernel::Context& ctx, const Id& id) = 0;
  // The rows whose hexadecimal ids (no dashes) or is_done ("0", "1")
  // contain the trimmed, lower-cased search (LIKE: % and _ keep their
  // meaning); counted, then read in order (for the store an ORDER BY text
  // from code, none when empty; for the service a sort key), one page when
  // limit is positive.
  virtual kernel::Result<FileChecklistPage> List(const kernel::Context& ctx, std::string_view search,
                                                 std::string_view sort, std::int64_t limit, std::int64_t offset) = 0;
  // The inspection's rows, not done first, each group oldest first; empty
  // without a query for an empty id.
  virtual kernel::Result<std::vector<FlightInspectionFileChecklist>> ListByInspectionID(
      const kernel::Context& ctx, const Id& flight_inspection_id) = 0;
  // Saves every column by id; inserts when no row has it.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, FlightInspectionFileChecklist& row) = 0;
};

// The store's operations, forwarded; List takes a sort key: "is_done",
// "created_at" or "updated_at", "-" before for descending (trimmed, exact
// case); anything else "created_at DESC".
class Service : public Repository {};

// The sort allow-list of List.
const std::vector<kernel::sortkey::SortRule>& SortRules();
// The ORDER BY text of a sort key; the default order for any other.
std::string NormalizeSort(std::string_view sort);

}  // namespace file_checklist

class FlightInspectionFileChecklistRepository final : public file_checklist::Repository {
 public:
  explicit FlightInspectionFileChecklistRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, FlightInspectionFileChecklist& row) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<FlightInspectionFileChecklist>> GetByID(const kernel::Context& ctx,
                                                                       const Id& id) override;
  kernel::Result<bool> HelicopterFileExists(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<FileChecklistPage> List(const kernel::Context& ctx, std::string_view search, std::string_view order,
                                         std::int64_t limit, std::int64_t offset) override;
  kernel::Result<std::vector<FlightInspectionFileChecklist>> ListByInspectionID(const kernel::Context& ctx,
                                                                                const Id& flight_inspection_id) override;
  kernel::Result<void> Update(const kernel::Context& ctx, FlightInspectionFileChecklist& row) override;

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

class FlightInspectionFileChecklistService final : public file_checklist::Service {
 public:
  explicit FlightInspectionFileChecklistService(std::shared_ptr<file_checklist::Repository> repo)
      : repo_(std::move(repo)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, FlightInspectionFileChecklist& row) override {
    return repo_->Create(ctx, row);
  }
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override { return repo_->Delete(ctx, id); }
  kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) override {
    return repo_->FlightInspectionExists(ctx, id);
  }
  kernel::Result<std::optional<FlightInspectionFileChecklist>> GetByID(const kernel::Context& ctx,
                                                                       const Id& id) override {
    return repo_->GetByID(ctx, id);
  }
  kernel::Result<bool> HelicopterFileExists(const kernel::Context& ctx, const Id& id) override {
    return repo_->HelicopterFileExists(ctx, id);
  }
  kernel::Result<FileChecklistPage> List(const kernel::Context& ctx, std::string_view search, std::string_view sort,
                                         std::int64_t limit, std::int64_t offset) override {
    return repo_->List(ctx, search, file_checklist::NormalizeSort(sort), limit, offset);
  }
  kernel::Result<std::vector<FlightInspectionFileChecklist>> ListByInspectionID(const kernel::Context& ctx,
                                                                                const Id& flight_inspection_id) override {
    return repo_->ListByInspectionID(ctx, flight_inspection_id);
  }
  kernel::Result<void> Update(const kernel::Context& ctx, FlightInspectionFileChecklist& row) override {
    return repo_->Update(ctx, row);
  }

 private:
  std::shared_ptr<file_checklist::Repository> repo_;
};

}  // namespace inspections
