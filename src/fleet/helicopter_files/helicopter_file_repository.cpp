/*
 * Stores and reads rows of `helicopter_files`, with one column table supplying the select list,
 * the decoding, the insert columns and the update values. The lookups and lists settle a
 * condition, its parameters and an order, then leave the query to Read, which also attaches
 * helicopters and attachments. An empty id or id list ends a lookup by helicopter or an existence
 * probe before a statement is sent. Database errors come back as the result's error, so a missing
 * row and a failed query stay distinct.
 */
#include "fleet/helicopter_files/helicopter_file_repository.hpp"

#include <map>

#include "core/db/id_list.hpp"
#include "core/schema/reference_guard.hpp"
#include "files/attachments/attachment.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/uuid.hpp"

namespace fleet {

namespace db = core::db;
using HF = HelicopterFile;

namespace {

// These texts go into ORDER BY as they stand. created_at comes last to settle rows that share a
// position.
constexpr std::string_view kDefaultOrder = "section ASC, position ASC, created_at ASC";
// For reads already narrowed to one section, where sorting by section would add nothing.
constexpr std::string_view kPositionOrder = "position ASC, created_at ASC";
// Puts helicopter_id first so that the rows of one helicopter stand next to each other in a read
// over several.
constexpr std::string_view kHelicopterOrder = "helicopter_id ASC, section ASC, position ASC, created_at ASC";

}  // namespace

// Built once, on first use, and shared from then on. The section names in the check constraint and
// those accepted by IsValidHelicopterFileSection have to change together, or a section that passes
// validation fails at the insert.
const db::ColumnTable<HelicopterFile>& HelicopterFileColumns() {
  // The section compares byte for byte: "BFI" is neither stored nor found.
  static const db::ColumnTable<HF> t(
      "helicopter_files",
      db::Fields<HF>(
          {
              db::Field(db::Id("id").PrimaryKey(), &HF::id),
              db::Field(db::Text("section", 64).NotNull().Index().Collate("utf8mb4_bin"), &HF::section),
              db::Field(db::Int("position").NotNull().Default("1"), &HF::position),
              db::Field(db::Id("helicopter_id").NotNull().Index(), &HF::helicopter_id),
              db::Field(db::Id("file_attachment_id").NotNull().Index(), &HF::file_attachment_id),
          },
          db::AuditFieldsOf<HF>()),
      // The list reads every row in its default order, off this index.
      {.indexes = {{"idx_helicopter_files_order", {"section", "position", "created_at"}, false}},
       .checks = {{"chk_helicopter_files_section", "section IN ('bfi','fpwb','afi')"}},
       .foreign_keys = {{.columns = {"helicopter_id"}, .ref_table = "helicopters"},
                        {.columns = {"file_attachment_id"}, .ref_table = "attachments"}}});
  return t;
}

// Judges the trimmed text, so " bfi " passes; a caller that stores the section must trim it too,
// as the bulk create does. Case counts: "BFI" is refused.
bool IsValidHelicopterFileSection(std::string_view section) {
  const std::string_view s = kernel::text::TrimSpace(section);
  return s == kSectionBeforeFirstFlight || s == kSectionFlightPreparation || s == kSectionAfterLastFlight;
}

// Maps a requested sort to one of the fixed clauses below. A sort on section carries position and
// created_at along in the same direction, while the other rules order by their one column.
std::string normalizeHelicopterFileSort(std::string_view sort) {
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"section"}, std::string(kDefaultOrder), "section DESC, position DESC, created_at DESC"},
      {{"position"}, "position ASC", "position DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at"}, "updated_at ASC", "updated_at DESC"},
  };
  std::string order = kernel::sortkey::NormalizeSortByRules(kernel::text::TrimSpace(sort), rules);
  // A sort that yields no clause, such as a blank one, gets the default order.
  return order.empty() ? std::string(kDefaultOrder) : order;
}

// condition and order become part of the SQL text, so values belong in params, in the order of
// their placeholders. A limit of 0 or less reads all matching rows.
kernel::Result<std::vector<HF>> HelicopterFileRepository::Read(const kernel::Context& ctx,
                                                               const std::string& condition, db::Params params,
                                                               std::string_view order, std::int64_t limit,
                                                               std::int64_t offset) const {
  const auto& columns = HelicopterFileColumns();
  std::string sql = "SELECT " + columns.SelectList() + " FROM `helicopter_files`";
  if (!condition.empty()) sql += " WHERE " + condition;
  sql += " ORDER BY " + std::string(order.empty() ? kDefaultOrder : order);
  if (limit > 0) {
    // The two placeholders come last in the statement, so their values are appended after those of
    // the condition. A limit of 20 with an offset of -5 reads LIMIT 20 OFFSET 0.
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset > 0 ? offset : 0);
  }
  auto& x = DB(ctx);
  auto read = x.Query(ctx, sql, std::move(params));
  if (!read) return std::unexpected(read.error());
  std::vector<HF> rows;
  rows.reserve(read->size());
  std::vector<Id> helicopter_ids, attachment_ids;
  for (const auto& r : *read) {
    rows.push_back(columns.Decode(r));
    helicopter_ids.push_back(rows.back().helicopter_id);
    attachment_ids.push_back(rows.back().file_attachment_id);
  }
  // Without rows there are no ids to look up, so the further statements are skipped.
  if (rows.empty()) return rows;

  std::map<Id, Helicopter> helicopters;
  const auto& helicopter_columns = HelicopterColumns();
  auto found = x.Query(ctx,
                       "SELECT " + helicopter_columns.SelectList() + " FROM `helicopters` WHERE `id` IN (?)",
                       {db::In(helicopter_ids)});
  if (!found) return std::unexpected(found.error());
  for (const auto& r : *found) {
    Helicopter h = helicopter_columns.Decode(r);
    // The map's pair builds its key before its value, so h.id is copied before h is moved from.
    helicopters.emplace(h.id, std::move(h));
  }
  auto attachments = files::ReadAttachmentsWithFiles(ctx, x, attachment_ids);
  if (!attachments) return std::unexpected(attachments.error());
  // Points into attachments, which therefore must stay alive and unchanged until the rows are
  // filled.
  std::map<Id, const files::Attachment*> by_id;
  for (const auto& a : *attachments) by_id.emplace(a.id, &a);
  for (auto& row : rows) {
    // Copied, not moved, because several rows can share one helicopter. A row whose helicopter or
    // attachment was not found is still returned, with that member left as decoded.
    if (auto it = helicopters.find(row.helicopter_id); it != helicopters.end()) row.helicopter = it->second;
    if (auto it = by_id.find(row.file_attachment_id); it != by_id.end()) row.file_attachment = *it->second;
  }
  return rows;
}

// Writes the id and times into the caller's row, which is how the caller learns a generated id. An
// id that is already set is kept.
kernel::Result<void> HelicopterFileRepository::Create(const kernel::Context& ctx, HF& row) {
  if (row.id.Empty()) row.id = kernel::uuidv7::MustNew();
  // One clock reading serves both fields, so a new row has equal times.
  row.created_at = row.updated_at = db::NowUTC();
  const auto& columns = HelicopterFileColumns();
  auto done = db::Insert(ctx, DB(ctx), columns.Table(), columns.Names(), {columns.Values(row)}, {.timestamps = false});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Writes the whole row except its id, audit columns included. Pass a row that was read first: a
// member left at its default overwrites the stored value.
kernel::Result<void> HelicopterFileRepository::Update(const kernel::Context& ctx, HF& row) {
  row.updated_at = db::NowUTC();
  std::vector<std::pair<std::string, db::Param>> values;
  for (const auto& f : HelicopterFileColumns().Fields()) {
    if (f.Name() == "id") continue;
    values.emplace_back(f.Name(), f.get(row));
  }
  auto done = db::Update(ctx, DB(ctx), "helicopter_files", std::move(values), "`id` = ?", {row.id}, false);
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<void> HelicopterFileRepository::Delete(const kernel::Context& ctx, const Id& id) {
  auto& x = DB(ctx);
  // The guard runs first and its refusal is returned as it is. A constraint error from the DELETE
  // itself is still mapped below, since a reference can appear between the two statements.
  if (auto ok = core::schema::EnsureNoReferenceBeforeDelete(ctx, x, "helicopter_files", id); !ok) return ok;
  auto done = x.Exec(ctx, "DELETE FROM `helicopter_files` WHERE `id` = ?", {id});
  if (!done) return std::unexpected(core::schema::MapDeleteConstraintError(done.error()));
  return {};
}

kernel::Result<std::optional<HF>> HelicopterFileRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  auto rows = Read(ctx, "`id` = ?", {id}, {}, 1);
  if (!rows) return std::unexpected(rows.error());
  // No such row is a success with an empty optional, not an error.
  if (rows->empty()) return std::optional<HF>();
  return std::optional<HF>(std::move(rows->front()));
}

kernel::Result<helicopter_file::Page> HelicopterFileRepository::List(const kernel::Context& ctx,
                                                                     std::string_view filter, std::string_view sort,
                                                                     std::int64_t limit, std::int64_t offset) {
  std::string condition;
  db::Params params;
  const std::string_view search = kernel::text::TrimSpace(filter);
  if (!search.empty()) {
    // Both sides are lowered because section compares byte for byte: " BF " becomes "%bf%" and
    // finds the section "bfi". The same pattern is tried on the hex form of the three ids, hence
    // four equal parameters.
    const std::string like = "%" + kernel::text::ToLowerUnicode(search) + "%";
    condition =
        "(LOWER(section) LIKE ? OR LOWER(HEX(id)) LIKE ? OR LOWER(HEX(helicopter_id)) LIKE ? OR "
        "LOWER(HEX(file_attachment_id)) LIKE ?)";
    params = {like, like, like, like};
  }
  // Counts with the condition but without the limit, so total covers all pages. params is copied
  // here because Read still needs it.
  auto total = DB(ctx).QueryOne(
      ctx, "SELECT COUNT(*) FROM `helicopter_files`" + (condition.empty() ? std::string() : " WHERE " + condition),
      params);
  if (!total) return std::unexpected(total.error());
  auto rows = Read(ctx, condition, std::move(params), sort, limit, offset);
  if (!rows) return std::unexpected(rows.error());
  return helicopter_file::Page{.rows = std::move(*rows), .total = total->Get<std::int64_t>(0)};
}

kernel::Result<std::vector<HF>> HelicopterFileRepository::ListByHelicopter(const kernel::Context& ctx,
                                                                           const Id& helicopter_id) {
  if (helicopter_id.Empty()) return std::vector<HF>();
  return Read(ctx, "`helicopter_id` = ?", {helicopter_id}, kDefaultOrder);
}

kernel::Result<std::vector<HF>> HelicopterFileRepository::ListByHelicopterAndSection(const kernel::Context& ctx,
                                                                                     const Id& helicopter_id,
                                                                                     std::string_view section) {
  const std::string_view trimmed = kernel::text::TrimSpace(section);
  // A blank section gives an empty list here, not the rows of all sections.
  if (helicopter_id.Empty() || trimmed.empty()) return std::vector<HF>();
  return Read(ctx, "`helicopter_id` = ? AND `section` = ?", {helicopter_id, std::string(trimmed)}, kPositionOrder);
}

kernel::Result<std::vector<HF>> HelicopterFileRepository::ListByHelicopters(const kernel::Context& ctx,
                                                                            const std::vector<Id>& helicopter_ids) {
  // Works on what SetIDs makes of the list; if nothing is left, no statement is sent.
  const std::vector<Id> wanted = core::db::SetIDs(helicopter_ids);
  if (wanted.empty()) return std::vector<HF>();
  return Read(ctx, "`helicopter_id` IN (?)", {db::In(wanted)}, kHelicopterOrder);
}

// table is quoted as an identifier because a placeholder can stand for a value but not for a table
// name.
kernel::Result<bool> HelicopterFileRepository::Exists(const kernel::Context& ctx, std::string_view table,
                                                      const Id& id) const {
  if (id.Empty()) return false;
  auto row = DB(ctx).QueryOne(ctx, "SELECT COUNT(*) FROM " + db::QuoteIdent(table) + " WHERE `id` = ?", {id});
  if (!row) return std::unexpected(row.error());
  // COUNT gives a row even when nothing matches, so an unknown id reads as 0 and answers false.
  return row->Get<std::int64_t>(0) > 0;
}

// The bulk create asks this before it completes an upload, so an unknown helicopter costs no file.
kernel::Result<bool> HelicopterFileRepository::HelicopterExists(const kernel::Context& ctx, const Id& helicopter_id) {
  return Exists(ctx, "helicopters", helicopter_id);
}

// Handed to the attachment resolver by the service as its existence check.
kernel::Result<bool> HelicopterFileRepository::AttachmentExists(const kernel::Context& ctx,
                                                                const Id& attachment_id) {
  return Exists(ctx, "attachments", attachment_id);
}

}  // namespace fleet
