/*
 * Stores flight inspections and puts the rules of a draft and of the list order in front of the
 * store. A call enters the service, which trims the date to its UTC day or turns the sort value
 * into ORDER BY text, then passes to the repository, which runs it on the pool through the shared
 * column table. The repository keeps no state beyond the pool pointer, and each of its methods
 * fails with ErrInvalidDB when that pointer is null.
 */
#include "inspections/flight_inspection.hpp"

#include "core/db/save.hpp"
#include "inspections/stage.hpp"
#include "kernel/text.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;

namespace {

// Inspection dates are whole days, so rows often tie on them; created_at puts the newest of one
// day first.
constexpr std::string_view kDefaultOrder = "inspection_date DESC, created_at DESC";

}  // namespace

// Floor rounds towards the past, so times before 1970 also land on the start of their own day:
// 2024-05-03 17:45 UTC gives 2024-05-03 00:00.
TimePoint UTCDay(TimePoint when) { return std::chrono::floor<std::chrono::days>(when); }

namespace flight_inspection {

const std::vector<kernel::sortkey::SortRule>& SortRules() {
  // Each rule holds the accepted name, its ascending text and its descending text. Built on first
  // use and kept for the whole run, so the returned reference stays valid.
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"inspection_date"}, "inspection_date ASC, created_at ASC", std::string(kDefaultOrder)},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at"}, "updated_at ASC", "updated_at DESC"},
  };
  return rules;
}

std::string NormalizeSort(std::string_view sort) {
  return SortOrder(sort, SortRules(), kDefaultOrder);
}

}  // namespace flight_inspection

// ---- FlightInspectionRepository ----

Result<void> FlightInspectionRepository::Create(const kernel::Context& ctx, FlightInspection& fi) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), FlightInspectionColumns(), fi);
}

Result<std::optional<FlightInspection>> FlightInspectionRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return FindOne(ctx, db::DB(ctx, *pool_), FlightInspectionColumns(), "`id` = ?", {id});
}

Result<FlightInspectionPage> FlightInspectionRepository::List(const kernel::Context& ctx, std::string_view order,
                                                              std::int64_t limit, std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // The empty condition with no arguments selects every row.
  return ReadPage(ctx, db::DB(ctx, *pool_), FlightInspectionColumns(), "", {}, order, limit, offset);
}

Result<void> FlightInspectionRepository::Update(const kernel::Context& ctx, FlightInspection& fi) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), FlightInspectionColumns(), fi);
}

// ---- FlightInspectionService ----

Result<void> FlightInspectionService::CreateDraft(const kernel::Context& ctx, FlightInspection& fi) {
  // Replaces whatever status the caller set; Update leaves the status as given.
  fi.status = "Draft";
  fi.inspection_date = UTCDay(fi.inspection_date);
  return repo_->Create(ctx, fi);
}

Result<std::optional<FlightInspection>> FlightInspectionService::GetByID(const kernel::Context& ctx, const Id& id) {
  return repo_->GetByID(ctx, id);
}

Result<FlightInspectionPage> FlightInspectionService::List(const kernel::Context& ctx, std::string_view sort,
                                                           std::int64_t limit, std::int64_t offset) {
  return repo_->List(ctx, flight_inspection::NormalizeSort(sort), limit, offset);
}

Result<void> FlightInspectionService::Update(const kernel::Context& ctx, FlightInspection& fi) {
  // Trimmed here too, so an edited date keeps the whole-day form that CreateDraft stores. The save
  // writes every column, so fi must be a complete record.
  fi.inspection_date = UTCDay(fi.inspection_date);
  return repo_->Update(ctx, fi);
}

}  // namespace inspections
