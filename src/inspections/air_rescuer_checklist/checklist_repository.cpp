/*
 * Reads and writes checklists and their items in the database. Reads use hand-written SELECT texts
 * whose columns are decoded by index into views, while inserts and locking reads go through the
 * column tables. Writes are reached through InTx, which hands a callback a store and a transaction
 * context; each statement picks its connection from the context it is given, so the callback must
 * pass that context on. Deleting only stamps a row, and the statements here therefore look for
 * rows with deleted_at NULL. Failures travel back as Result errors.
 */
#include <utility>

#include "core/db/save.hpp"
#include "inspections/air_rescuer_checklist/checklist.hpp"
#include "inspections/air_rescuer_checklist/scope.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "org/bases/base.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;
using namespace air_rescuer_checklist;

// Describes the stored record, not the joined view. Inserts and Lock share this table, so a new
// column has to be added here as well as in the hand-written SELECT and UPDATE texts that need it.
const db::ColumnTable<AirRescuerChecklist>& AirRescuerChecklistColumns() {
  using C = AirRescuerChecklist;
  // A function-local static is built once, on the first call, and later calls return the same
  // table.
  static const db::ColumnTable<C> t(
      "air_rescuer_checklists",
      db::Fields<C>(
          {
              db::Field(db::Id("id").PrimaryKey(), &C::id),
              db::Field(db::Id("hems_base_id").NotNull(), &C::hems_base_id),
              db::Field(db::Text("scope_code", 20).NotNull(), &C::scope_code),
              db::Field(db::Text("title", 150).NotNull(), &C::title),
              db::Field(db::Int("position").NotNull().Default("1"), &C::position),
          },
          db::AuditFieldsOf<C>(), db::SoftDeleteFieldsOf<C>(false)));
  return t;
}

// An item knows its checklist but not its base; the base is reached only through the checklist
// row.
const db::ColumnTable<AirRescuerChecklistItem>& AirRescuerChecklistItemColumns() {
  using I = AirRescuerChecklistItem;
  static const db::ColumnTable<I> t(
      "air_rescuer_checklist_items",
      db::Fields<I>(
          {
              db::Field(db::Id("id").PrimaryKey(), &I::id),
              db::Field(db::Id("checklist_id").NotNull(), &I::checklist_id),
              db::Field(db::Text("name", 255).NotNull(), &I::name),
              db::Field(db::Int("position").NotNull().Default("1"), &I::position),
          },
          db::AuditFieldsOf<I>(), db::SoftDeleteFieldsOf<I>(false)));
  return t;
}

namespace {

// DecodeHeader reads these columns by index, so their order must match it. Both joins are LEFT
// joins: callers add "hb.id IS NOT NULL" to drop checklists whose base row is gone, while a base
// without a category row stays in.
constexpr std::string_view kHeaderSelect =
    "SELECT c.id, c.hems_base_id, hb.base AS base_name, hb.base_abbreviation, bc.`key` AS base_category, "
    "c.scope_code, c.title, c.position, c.created_at, c.created_by, c.updated_at "
    "FROM `air_rescuer_checklists` c LEFT JOIN bases hb ON hb.id = c.hems_base_id "
    "LEFT JOIN base_categories bc ON bc.id = hb.base_category_id";
// Bases without a sortkey go last: sortkeys 2, NULL and 1 come out as 1, 2, NULL. Within a base,
// position decides and title breaks ties.
constexpr std::string_view kHeaderOrder =
    " ORDER BY CASE WHEN hb.sortkey IS NULL THEN 1 ELSE 0 END ASC, hb.sortkey ASC, hb.base ASC, c.position ASC, "
    "c.title ASC";
// Joining only live checklists hides the items of a deleted checklist even where the items
// themselves are not stamped. The condition sits in the JOIN, so callers start their own WHERE.
constexpr std::string_view kItemSelect =
    "SELECT i.id, i.checklist_id, i.name, i.position, i.created_at, i.created_by, i.updated_at "
    "FROM `air_rescuer_checklist_items` i JOIN air_rescuer_checklists c ON c.id = i.checklist_id AND c.deleted_at "
    "IS NULL";
// Lists only active bases flagged for checklists, and the inner join leaves out a base without a
// category. The text already holds a WHERE, so further conditions can be appended directly as "
// AND ...".
constexpr std::string_view kBaseSelect =
    "SELECT b.id, b.base AS base_name, b.base_abbreviation, bc.`key` AS base_category, COALESCE(b.sortkey, 0) AS "
    "position FROM bases b JOIN base_categories bc ON bc.id = b.base_category_id "
    "WHERE b.is_active = true AND b.checklist = true";
// Uses the same base order as kHeaderOrder, with bases lacking a sortkey at the end.
constexpr std::string_view kBaseOrder =
    " ORDER BY CASE WHEN b.sortkey IS NULL THEN 1 ELSE 0 END ASC, b.sortkey ASC, b.base ASC";

// The indexes follow the column order of kHeaderSelect; a column inserted in the middle there
// shifts the ones behind it here.
ChecklistHeaderView DecodeHeader(const db::Row& r) {
  return {.id = r.Get<Id>(0),
          .hems_base_id = r.Get<Id>(1),
          .base_name = r.Get<std::string>(2),
          .base_abbreviation = r.Get<std::string>(3),
          .base_category = r.Get<std::string>(4),
          .scope_code = r.Get<std::string>(5),
          .title = r.Get<std::string>(6),
          .position = r.Get<std::int64_t>(7),
          .created_at = r.Get<std::optional<TimePoint>>(8),
          .created_by = r.Get<Id>(9),
          .updated_at = r.Get<std::optional<TimePoint>>(10)};
}

// The indexes follow the column order of kItemSelect.
ChecklistItemView DecodeItem(const db::Row& r) {
  return {.id = r.Get<Id>(0),
          .checklist_id = r.Get<Id>(1),
          .name = r.Get<std::string>(2),
          .position = r.Get<std::int64_t>(3),
          .created_at = r.Get<std::optional<TimePoint>>(4),
          .created_by = r.Get<Id>(5),
          .updated_at = r.Get<std::optional<TimePoint>>(6)};
}

// A WHERE text and its values, built condition by condition.
struct Where {
  // Must follow or contain a WHERE, because Add puts " AND " in front of each condition. A header
  // filter starts with its own WHERE text; a base filter starts empty, as kBaseSelect brings one.
  std::string sql;
  db::Params params;
  // Each condition must hold exactly one "?", since one value is appended per call and values are
  // bound in the order of their marks.
  void Add(std::string condition, db::Param value) {
    sql += " AND " + std::move(condition);
    params.push_back(std::move(value));
  }
};

// The base name and abbreviation parts, on the columns of alias (bare
// columns without one). The parts keep their own wildcards.
void applyChecklistBaseFilters(Where& where, std::string_view alias, std::string_view name,
                               std::string_view abbreviation) {
  // With alias "hb" the column becomes "hb.base"; the header query needs this because it joins
  // several tables.
  const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  const auto like = [&](std::string_view column, std::string_view text) {
    // Column and text are both lower-cased, so the match ignores case: " Nord " becomes "%nord%"
    // and finds the text anywhere in the column. A blank part adds no condition. The text is bound
    // as a value and never put into the SQL.
    const std::string folded = kernel::text::ToLowerUnicode(kernel::text::TrimSpace(text));
    if (!folded.empty()) where.Add("LOWER(" + prefix + std::string(column) + ") LIKE ?", "%" + folded + "%");
  };
  like("base", name);
  like("base_abbreviation", abbreviation);
}

// Relies on both SELECT texts giving base_categories the alias bc. A blank category, or one that
// does not normalize, adds no condition; the listing refuses the latter before it gets here.
void applyCategory(Where& where, std::string_view category) {
  if (kernel::text::TrimSpace(category).empty()) return;
  if (auto key = org::NormalizeCategoryType(category)) where.Add("bc.`key` = ?", *key);
}

// The writes on the transaction the context carries.
class TxStore final : public TxRepository {
 public:
  explicit TxStore(db::Pool& pool) : pool_(pool) {}

  Result<void> CreateChecklist(const kernel::Context& ctx, AirRescuerChecklist& c) override {
    return db::InsertRecord(ctx, db::DB(ctx, pool_), AirRescuerChecklistColumns(), c);
  }
  Result<void> CreateChecklistItem(const kernel::Context& ctx, AirRescuerChecklistItem& item) override {
    return db::InsertRecord(ctx, db::DB(ctx, pool_), AirRescuerChecklistItemColumns(), item);
  }
  Result<void> CreateChecklistItems(const kernel::Context& ctx, std::vector<AirRescuerChecklistItem>& items) override {
    return db::InsertRecords(ctx, db::DB(ctx, pool_), AirRescuerChecklistItemColumns(), items);
  }
  Result<AirRescuerChecklist> LockChecklistByID(const kernel::Context& ctx, const Id& id) override {
    return Lock(ctx, AirRescuerChecklistColumns(), id);
  }
  Result<AirRescuerChecklistItem> LockChecklistItemByID(const kernel::Context& ctx, const Id& id) override {
    return Lock(ctx, AirRescuerChecklistItemColumns(), id);
  }
  // Positions count per checklist and over live items only. With items at 1, 2 and 3 and the last
  // one deleted, the next position is 3 again.
  Result<std::int64_t> NextChecklistItemPosition(const kernel::Context& ctx, const Id& checklist_id) override {
    return Next(ctx,
                "SELECT COALESCE(MAX(position), 0) FROM `air_rescuer_checklist_items` WHERE checklist_id = ? AND "
                "deleted_at IS NULL",
                {checklist_id});
  }
  // Each pair of base and scope has its own sequence, so the first checklist of a scope gets
  // position 1 whatever the other scopes hold.
  Result<std::int64_t> NextChecklistPosition(const kernel::Context& ctx, const Id& base_id,
                                             std::string_view scope_code) override {
    return Next(ctx,
                "SELECT COALESCE(MAX(position), 0) FROM `air_rescuer_checklists` WHERE hems_base_id = ? AND "
                "scope_code = ? AND deleted_at IS NULL",
                {base_id, scope_code});
  }
  // Stamps the checklist row alone; its items are stamped by SoftDeleteItemsByChecklistID. A
  // checklist that is absent or already deleted gives a not-found error.
  Result<void> SoftDeleteChecklist(const kernel::Context& ctx, const Id& id, const Id& user) override {
    return SoftDelete(ctx, "air_rescuer_checklists", "id", id, user, true);
  }
  Result<void> SoftDeleteChecklistItem(const kernel::Context& ctx, const Id& id, const Id& user) override {
    return SoftDelete(ctx, "air_rescuer_checklist_items", "id", id, user, true);
  }
  // Finding no live item is no error here, as a checklist may be empty.
  Result<void> SoftDeleteItemsByChecklistID(const kernel::Context& ctx, const Id& checklist_id,
                                            const Id& user) override {
    return SoftDelete(ctx, "air_rescuer_checklist_items", "checklist_id", checklist_id, user, false);
  }
  // The base is not among the written columns, so an update cannot move a checklist to another
  // base; a changed hems_base_id in c is ignored.
  Result<void> UpdateChecklist(const kernel::Context& ctx, const AirRescuerChecklist& c) override {
    return UpdateLive(ctx, "air_rescuer_checklists",
                      "UPDATE `air_rescuer_checklists` SET scope_code = ?, title = ?, position = ?, updated_by = ?, "
                      "updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                      {c.scope_code, c.title, c.position, c.updated_by, db::NowUTC(), c.id}, c.id);
  }
  // The item's checklist_id is not written, so an item stays with its checklist.
  Result<void> UpdateChecklistItem(const kernel::Context& ctx, const AirRescuerChecklistItem& item) override {
    return UpdateLive(ctx, "air_rescuer_checklist_items",
                      "UPDATE `air_rescuer_checklist_items` SET name = ?, position = ?, updated_by = ?, updated_at = "
                      "? WHERE id = ? AND deleted_at IS NULL",
                      {item.name, item.position, item.updated_by, db::NowUTC(), item.id}, item.id);
  }

 private:
  // FOR UPDATE holds the row lock until the surrounding transaction ends, so a caller can read,
  // change and write the row without another writer coming between. The lock is of use only under
  // the context that InTx passes to its callback.
  template <class R>
  Result<R> Lock(const kernel::Context& ctx, const db::ColumnTable<R>& t, const Id& id) {
    auto row = db::DB(ctx, pool_).QueryOne(ctx,
                                           "SELECT " + t.SelectList() + " FROM " + db::QuoteIdent(t.Table()) +
                                               " WHERE id = ? AND deleted_at IS NULL LIMIT 1 FOR UPDATE",
                                           {id});
    if (!row) return std::unexpected(row.error());
    // The select list and the decoding come from the same column table, which keeps their order in
    // step.
    return t.Decode(*row);
  }

  // The sql must yield one number. MAX over no rows is NULL, which the callers' COALESCE turns
  // into 0, so an empty set gives 1.
  Result<std::int64_t> Next(const kernel::Context& ctx, std::string_view sql, db::Params params) {
    auto row = db::DB(ctx, pool_).QueryOne(ctx, sql, std::move(params));
    if (!row) return std::unexpected(row.error());
    return row->Get<std::int64_t>(0) + 1;
  }

  // An update of the live row id; not found when there is none. The server
  // counts changed rows only, so an update that changes nothing asks again.
  Result<void> UpdateLive(const kernel::Context& ctx, std::string_view table, std::string_view sql, db::Params params,
                          const Id& id) {
    auto& exec = db::DB(ctx, pool_);
    auto done = exec.Exec(ctx, sql, std::move(params));
    if (!done) return std::unexpected(done.error());
    // A changed row proves that the id is live, which saves the second query.
    if (done->affected_rows > 0) return {};
    // Zero changed rows can mean a missing row or equal values. As updated_at is written too,
    // equal values take two like updates whose stored times do not differ. This read tells the
    // cases apart: a found row is success, and none comes back as QueryOne's error.
    auto live = exec.QueryOne(
        ctx, "SELECT 1 FROM " + db::QuoteIdent(table) + " WHERE id = ? AND deleted_at IS NULL LIMIT 1", {id});
    if (!live) return std::unexpected(live.error());
    return {};
  }

  // The column name goes into the SQL unquoted, so it must be a fixed name from this class and
  // never request text.
  Result<void> SoftDelete(const kernel::Context& ctx, std::string_view table, std::string_view column, const Id& id,
                          const Id& user, bool one_row) {
    // One reading of the clock serves deleted_at and updated_at, so both stamps are equal on each
    // row touched.
    const auto now = db::NowUTC();
    auto done = db::DB(ctx, pool_).Exec(ctx,
                                        "UPDATE " + db::QuoteIdent(table) +
                                            " SET deleted_at = ?, deleted_by = ?, updated_by = ?, updated_at = ? "
                                            "WHERE " +
                                            std::string(column) + " = ? AND deleted_at IS NULL",
                                        {now, user, user, now, id});
    if (!done) return std::unexpected(done.error());
    // Rows already deleted do not match, so a repeated delete keeps the first time and user and
    // ends here as not found when a single row was meant.
    if (one_row && done->affected_rows == 0) return kernel::Fail(db::ErrNotFound());
    return {};
  }

  // Borrowed, not owned: the pool has to outlive the store.
  db::Pool& pool_;
};

}  // namespace

// Three outcomes: an error when the read failed, an empty optional when no live checklist with an
// existing base has the id, and otherwise the view. Callers must test the Result before the
// optional.
Result<std::optional<ChecklistHeaderView>> AirRescuerChecklistRepository::GetChecklistByID(const kernel::Context& ctx,
                                                                                         const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto rows = db::DB(ctx, *pool_).Query(
      ctx, std::string(kHeaderSelect) + " WHERE c.id = ? AND c.deleted_at IS NULL AND hb.id IS NOT NULL LIMIT 1", {id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return DecodeHeader(rows->front());
}

// An item also counts as absent when its checklist is deleted, because kItemSelect joins live
// checklists only.
Result<std::optional<ChecklistItemView>> AirRescuerChecklistRepository::GetChecklistItemByID(
    const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto rows = db::DB(ctx, *pool_).Query(
      ctx, std::string(kItemSelect) + " WHERE i.id = ? AND i.deleted_at IS NULL LIMIT 1", {id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return DecodeItem(rows->front());
}

// The store lives on this call's stack, so fn must not keep a reference to it. Statements in fn
// must be given the context tx and not the outer ctx, since the store looks up its connection
// through the context.
Result<void> AirRescuerChecklistRepository::InTx(const kernel::Context& ctx, const TxFunction& fn) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  TxStore store(*pool_);
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) { return fn(tx, store); });
}

Result<std::vector<ChecklistHeaderView>> AirRescuerChecklistRepository::ListChecklistHeaders(
    const kernel::Context& ctx, const ChecklistHeaderFilter& filter) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  Where where{.sql = " WHERE c.deleted_at IS NULL AND hb.id IS NOT NULL"};
  if (!filter.hems_base_id.Empty()) where.Add("c.hems_base_id = ?", filter.hems_base_id);
  // The filter is brought to canonical form and compared with the upper-cased column, so the case
  // of a stored code does not matter. An empty scope adds no condition.
  if (auto scope = CanonicalizeAirRescuerChecklistScope(filter.scope_code); !scope.empty()) {
    where.Add("UPPER(c.scope_code) = ?", scope);
  }
  applyCategory(where, filter.category_type);
  applyChecklistBaseFilters(where, "hb", filter.base_name, filter.base_abbreviation);
  auto rows =
      db::DB(ctx, *pool_).Query(ctx, std::string(kHeaderSelect) + where.sql + std::string(kHeaderOrder), where.params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ChecklistHeaderView> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DecodeHeader(r));
  return out;
}

Result<std::vector<ChecklistItemView>> AirRescuerChecklistRepository::ListChecklistItemsByChecklistIDs(
    const kernel::Context& ctx, const std::vector<Id>& ids) {
  // Without ids there is nothing to read, so the answer is an empty list before the pool is even
  // checked, and no IN over an empty list is sent.
  if (ids.empty()) return std::vector<ChecklistItemView>{};
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Sorting by checklist, then position, then name lets a caller split the rows by checklist and
  // keep each part in display order.
  auto rows = db::DB(ctx, *pool_).Query(ctx,
                                        std::string(kItemSelect) +
                                            " WHERE i.deleted_at IS NULL AND i.checklist_id IN (?) ORDER BY "
                                            "i.checklist_id ASC, i.position ASC, i.name ASC",
                                        {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ChecklistItemView> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DecodeItem(r));
  return out;
}

Result<std::vector<HEMSBaseView>> AirRescuerChecklistRepository::ListHEMSBases(const kernel::Context& ctx,
                                                                             const HEMSBaseFilter& filter) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Starts empty because kBaseSelect already ends in a WHERE clause.
  Where where;
  if (!filter.hems_base_id.Empty()) where.Add("b.id = ?", filter.hems_base_id);
  applyCategory(where, filter.category_type);
  applyChecklistBaseFilters(where, "b", filter.base_name, filter.base_abbreviation);
  auto rows =
      db::DB(ctx, *pool_).Query(ctx, std::string(kBaseSelect) + where.sql + std::string(kBaseOrder), where.params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<HEMSBaseView> out;
  out.reserve(rows->size());
  // The indexes follow the column order of kBaseSelect, whose COALESCE gives a base without a
  // sortkey the position 0.
  for (const auto& r : *rows) {
    out.push_back({.id = r.Get<Id>(0),
                   .base_name = r.Get<std::string>(1),
                   .base_abbreviation = r.Get<std::string>(2),
                   .base_category = r.Get<std::string>(3),
                   .position = r.Get<std::int64_t>(4)});
  }
  return out;
}

}  // namespace inspections
