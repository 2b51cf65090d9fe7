/*
 * Runs the SQL that stores, finds, pages and removes the ticks, working from one column
 * description that supplies the table name and the row mapping. Each repository method first
 * answers an empty id where it has such a test, then fails with ErrInvalidDB when there is no
 * pool, and only then takes its connection from the context and the pool. List places its order
 * text in the statement as it is, so a client's sort key has to pass through NormalizeSort first,
 * as the service's List does.
 */
#include "inspections/file_checklist.hpp"

#include "core/db/save.hpp"
#include "core/schema/reference_guard.hpp"
#include "kernel/text.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;
using Row = FlightInspectionFileChecklist;

namespace {

constexpr std::string_view kChecklistDefaultOrder = "created_at DESC";

}  // namespace

namespace file_checklist {

const std::vector<kernel::sortkey::SortRule>& SortRules() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The key "-is_done" selects "is_done DESC, created_at DESC"; created_at orders the many
  // rows that share one of the two tick values.
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"is_done"}, "is_done ASC, created_at ASC", "is_done DESC, created_at DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at"}, "updated_at ASC", "updated_at DESC"},
  };
  return rules;
}

std::string NormalizeSort(std::string_view sort) {
  return SortOrder(sort, SortRules(), kChecklistDefaultOrder);
}

}  // namespace file_checklist

Result<void> FlightInspectionFileChecklistRepository::Create(const kernel::Context& ctx, Row& row) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), FlightInspectionFileChecklistColumns(), row);
}

Result<void> FlightInspectionFileChecklistRepository::Delete(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  const auto& table = FlightInspectionFileChecklistColumns().Table();
  // Looks for referencing rows before the DELETE, so a refusal leaves the row untouched. A
  // reference added after this check can still fail the DELETE on its foreign key, which is why
  // that error is mapped too.
  if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(ctx, x, table, id); !ok) return ok;
  auto done = x.Exec(ctx, "DELETE FROM " + db::QuoteIdent(table) + " WHERE `id` = ?", {id});
  if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
  return {};
}

Result<bool> FlightInspectionFileChecklistRepository::FlightInspectionExists(const kernel::Context& ctx,
                                                                              const Id& id) {
  // Tested before the pool, so an empty id gives false even without a database.
  if (id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return inspections::FlightInspectionExists(ctx, db::DB(ctx, *pool_), id);
}

Result<std::optional<Row>> FlightInspectionFileChecklistRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return FindOne(ctx, db::DB(ctx, *pool_), FlightInspectionFileChecklistColumns(), "`id` = ?", {id});
}

Result<bool> FlightInspectionFileChecklistRepository::HelicopterFileExists(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto row = db::DB(ctx, *pool_).QueryOne(ctx, "SELECT count(*) FROM `helicopter_files` WHERE `id` = ?", {id});
  if (!row) return std::unexpected(row.error());
  // count(*) returns a row even when nothing matches, so an unknown file arrives here as 0 and not
  // as an error.
  return row->Get<std::int64_t>(0) > 0;
}

Result<FileChecklistPage> FlightInspectionFileChecklistRepository::List(const kernel::Context& ctx,
                                                                        std::string_view search,
                                                                        std::string_view order, std::int64_t limit,
                                                                        std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  std::string where;
  db::Params params;
  // A blank search leaves where and params empty, and the page then covers the whole table.
  if (const auto trimmed = kernel::text::TrimSpace(search); !trimmed.empty()) {
    // Lower-cased to match LOWER(HEX(...)) in the condition: " 3FA " becomes "%3fa%". A search for
    // "1" finds ticked rows and also any row with a 1 in one of its ids.
    const std::string pattern = "%" + kernel::text::ToLowerASCII(trimmed) + "%";
    where =
        " WHERE LOWER(HEX(id)) LIKE ? OR LOWER(HEX(flight_inspection_id)) LIKE ? OR "
        "LOWER(HEX(helicopter_file_id)) LIKE ? OR CAST(is_done AS CHAR) LIKE ?";
    // One value for each of the four placeholders, in step with the condition above.
    params = {pattern, pattern, pattern, pattern};
  }
  return ReadPage(ctx, db::DB(ctx, *pool_), FlightInspectionFileChecklistColumns(), where, std::move(params), order,
                  limit, offset);
}

Result<std::vector<Row>> FlightInspectionFileChecklistRepository::ListByInspectionID(const kernel::Context& ctx,
                                                                                    const Id& flight_inspection_id) {
  if (flight_inspection_id.Empty()) return std::vector<Row>();
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // The ordering travels inside the condition text; is_done ascending puts 0 before 1, so open
  // items lead.
  return FindAll(ctx, db::DB(ctx, *pool_), FlightInspectionFileChecklistColumns(),
                 "`flight_inspection_id` = ? ORDER BY is_done ASC, created_at ASC", {flight_inspection_id});
}

Result<void> FlightInspectionFileChecklistRepository::Update(const kernel::Context& ctx, Row& row) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), FlightInspectionFileChecklistColumns(), row);
}

}  // namespace inspections
