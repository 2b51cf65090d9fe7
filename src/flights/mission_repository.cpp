/*
 * Reads and writes missions and their categories over a shared connection pool, and treats a
 * mission as gone once deleted_at is set. The mission reads go through Rows, which joins each
 * mission with its subtype, its newest live form and, on request, its flight, then cuts the wide
 * row back into records by column position. The two updates call AnyLive when nothing was changed,
 * to tell a missing mission from one that already held the values. Soft deletes take their audit
 * columns from DeleteValues, and deleting by mission id also covers the forms in one transaction.
 */
#include "flights/mission_repository.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/db/save.hpp"
#include "kernel/text.hpp"

namespace flights {

namespace db = core::db;
using kernel::Result;

namespace {

// Carries the WHERE itself, so every condition added after it must start with " AND". The table
// name is spelled out because the joined flight_data also has a deleted_at column.
constexpr std::string_view kLive = " WHERE missions.deleted_at IS NULL";
constexpr std::string_view kFlightJoin = " LEFT JOIN flights ON flights.id = missions.flight_id";

// The subtype, the newest live form (what FlightDataStore::GetByMissionID
// gives) and the flight of each mission, whether or not it is soft-deleted.
constexpr std::string_view kSubtypeJoin = " LEFT JOIN mission_subcategories s ON s.id = missions.subtype_id";
// LIMIT 1 gives at most one form per mission, so the join never multiplies mission rows and a page
// limit still counts missions. With live forms created at 10:00 and 10:05 the later one is joined;
// once that one is soft-deleted, the 10:00 form takes its place. Equal times are settled by the
// lower id.
constexpr std::string_view kFormJoin =
    " LEFT JOIN flight_data fd ON fd.id = (SELECT f.id FROM flight_data f WHERE f.mission_id = missions.id AND "
    "f.deleted_at IS NULL ORDER BY f.created_at DESC, f.id LIMIT 1)";

// The audit values of a soft delete at now by actor.
std::vector<std::pair<std::string, db::Param>> DeleteValues(db::TimePoint now, const Id& actor) {
  // deleted_by is written even for an empty actor, while updated_by then keeps its earlier value.
  // The same instant goes into deleted_at and updated_at.
  std::vector<std::pair<std::string, db::Param>> values = {{"deleted_at", now}, {"deleted_by", actor}};
  if (!actor.Empty()) values.emplace_back("updated_by", actor);
  values.emplace_back("updated_at", now);
  return values;
}

void TrimTexts(MissionSubCategory& s) {
  s.sub_type = kernel::text::Trimmed(s.sub_type);
  s.name = kernel::text::Trimmed(s.name);
  s.task_name = kernel::text::Trimmed(s.task_name);
}

}  // namespace

// A null pool is accepted here; the methods answer ErrInvalidDB once they need the database.
MissionRepository::MissionRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// condition, order and tail are pasted in as SQL text, so values belong in params, in the order of
// their question marks. condition and tail bring their own leading space; order comes without the
// ORDER BY words. A condition or order that names a flights column needs with_flights, or the
// table is absent from the statement.
Result<std::vector<Mission>> MissionRepository::Rows(const kernel::Context& ctx, std::string_view condition,
                                                     const db::Params& params, std::string_view order,
                                                     std::string_view tail, bool with_flights) const {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  const auto& missions = MissionColumns();
  const auto& subtypes = MissionSubCategoryColumns();
  const auto& forms = FlightDataColumns();
  const auto& flights = FlightColumns();
  // The order of these select lists fixes the offsets computed below; moving one means moving its
  // offset too.
  std::string sql = "SELECT " + missions.SelectList("missions") + ", " + subtypes.SelectList("s") + ", " +
                    forms.SelectList("fd");
  if (with_flights) sql += ", " + flights.SelectList("flights");
  sql += " FROM missions" + std::string(kSubtypeJoin) + std::string(kFormJoin);
  if (with_flights) sql += kFlightJoin;
  sql += std::string(kLive) + std::string(condition);
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  sql += tail;
  auto rows = db::DB(ctx, *pool_).Query(ctx, sql, params);
  if (!rows) return std::unexpected(rows.error());
  // Where each joined record starts in a row; a NULL id there is no match.
  const std::size_t subtype_at = missions.Fields().size();
  // For example, 12 mission fields and 8 subtype fields put the subtype at index 12 and the form
  // at index 20.
  const std::size_t form_at = subtype_at + subtypes.Fields().size();
  const std::size_t flight_at = form_at + forms.Fields().size();
  std::vector<Mission> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Mission m = missions.Decode(r);
    // The flag is true even when the join matched nothing, so it says that the relation was read,
    // not that a record exists. Without with_flights, m.flight is left as Decode made it.
    m.subcategory = {true, DecodeJoined(subtypes, r, subtype_at)};
    m.form = {true, DecodeJoined(forms, r, form_at)};
    if (with_flights) m.flight = {true, DecodeJoined(flights, r, flight_at)};
    out.push_back(std::move(m));
  }
  return out;
}

// Does not check the pool, so callers must have done so. column becomes part of the statement as a
// quoted identifier, while id is bound.
Result<bool> MissionRepository::AnyLive(const kernel::Context& ctx, std::string_view column, const Id& id) const {
  auto row =
      db::DB(ctx, *pool_)
          .QueryOne(ctx,
                    "SELECT COUNT(*) FROM missions WHERE " + db::QuoteIdent(column) + " = ? AND deleted_at IS NULL",
                    {id});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

Result<void> MissionRepository::Create(const kernel::Context& ctx, Mission& m) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Trims the caller's own object, so the caller sees the note as it is stored.
  m.note = kernel::text::Trimmed(m.note);
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), MissionColumns(), m);
}

Result<void> MissionRepository::CreateCategory(const kernel::Context& ctx, MissionCategory& c) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Has to run before t.Values(c) reads the record, or whatever it sets would be missing from the
  // inserted row.
  c.BeforeCreate();
  const auto& t = MissionCategoryColumns();
  auto done = db::Insert(ctx, db::DB(ctx, *pool_), t.Table(), t.Names(), {t.Values(c)}, {.timestamps = false});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> MissionRepository::UpdateFlightDataIDByID(const kernel::Context& ctx, const Id& id,
                                                       const Id& flight_data_id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  std::vector<std::pair<std::string, db::Param>> values = {{"flight_data_id", flight_data_id}};
  if (!actor.Empty()) values.emplace_back("updated_by", actor);
  auto done =
      db::Update(ctx, db::DB(ctx, *pool_), "missions", std::move(values), "`id` = ? AND `deleted_at` IS NULL", {id});
  if (!done) return std::unexpected(done.error());
  // MySQL can report zero affected rows for a row that matched but already held these values. Zero
  // alone is therefore no proof of a missing mission, and the count below decides: a live row
  // means success, none means ErrNotFound.
  if (done->affected_rows > 0) return {};
  auto found = AnyLive(ctx, "id", id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return kernel::Fail(db::ErrNotFound());
  return {};
}

// Overwrites type, category, subtype and note together on every live mission of the flight, so a
// caller must pass all four, including those it wants to keep.
Result<void> MissionRepository::UpdateByFlightID(const kernel::Context& ctx, const Id& flight_id, std::string_view type,
                                                 const Id& type_id, const Id& subtype_id, std::string_view note,
                                                 const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  const std::string trimmed = kernel::text::Trimmed(note);
  // A note of only spaces trims to nothing and is stored as NULL, so it clears the old note; "
  // night " is stored as "night".
  std::vector<std::pair<std::string, db::Param>> values = {{"type", std::string(type)},
                                                           {"mission_category_id", type_id},
                                                           {"note", trimmed.empty() ? db::Param() : db::Param(trimmed)},
                                                           {"subtype_id", subtype_id}};
  if (!actor.Empty()) values.emplace_back("updated_by", actor);
  auto done = db::Update(ctx, db::DB(ctx, *pool_), "missions", std::move(values),
                         "`flight_id` = ? AND `deleted_at` IS NULL", {flight_id});
  if (!done) return std::unexpected(done.error());
  if (done->affected_rows > 0) return {};
  // As in UpdateFlightDataIDByID, an unchanged but existing set of missions counts as success.
  auto found = AnyLive(ctx, "flight_id", flight_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return kernel::Fail(db::ErrNotFound());
  return {};
}

Result<void> MissionRepository::DeleteByID(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // The statements use tx rather than ctx so that both belong to the transaction; an error
  // returned from the lambda keeps the mission from being deleted without its forms.
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> Result<void> {
    auto& x = db::DB(tx, *pool_);
    const auto now = db::NowUTC();
    auto mission =
        db::Update(tx, x, "missions", DeleteValues(now, actor), "`id` = ? AND `deleted_at` IS NULL", {id}, false);
    if (!mission) return std::unexpected(mission.error());
    // A second delete of the same mission ends here, since the live condition no longer matches.
    if (mission->affected_rows == 0) return kernel::Fail(db::ErrNotFound());
    auto forms = db::Update(tx, x, FlightData::TableName(), DeleteValues(now, actor),
                            "`mission_id` = ? AND `deleted_at` IS NULL", {id}, false);
    // The number of forms is not checked, because a mission without live forms is still deleted
    // successfully.
    if (!forms) return std::unexpected(forms.error());
    return {};
  });
}

Result<void> MissionRepository::DeleteByFlightID(const kernel::Context& ctx, const Id& flight_id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto done = db::Update(ctx, db::DB(ctx, *pool_), "missions", DeleteValues(db::NowUTC(), actor),
                         "`flight_id` = ? AND `deleted_at` IS NULL", {flight_id}, false);
  if (!done) return std::unexpected(done.error());
  // No AnyLive check is needed: a matched row always changes, as deleted_at goes from NULL to a
  // time, so zero means that the flight had no live mission.
  if (done->affected_rows == 0) return kernel::Fail(db::ErrNotFound());
  return {};
}

Result<std::vector<Mission>> MissionRepository::ListByFlightID(const kernel::Context& ctx, const Id& flight_id) {
  return Rows(ctx, " AND missions.flight_id = ?", {flight_id}, "missions.created_at ASC, missions.id ASC", "");
}

Result<std::vector<Mission>> MissionRepository::ListByFlightIDs(const kernel::Context& ctx,
                                                              const std::vector<Id>& flight_ids) {
  // An empty IN list is not valid MySQL, so no ids gives no missions without touching the
  // database. Otherwise the result mixes the flights in creation order, and the caller has to
  // group it by flight_id.
  if (flight_ids.empty()) return std::vector<Mission>();
  return Rows(ctx, " AND missions.flight_id IN (?)", {db::In(flight_ids)}, "missions.created_at ASC, missions.id ASC",
              "", false);
}

// When a flight has several live missions, ordering by id makes the pick repeatable: it is the
// lowest id, whereas ListByFlightID starts with the earliest created_at. No live mission gives an
// empty optional, not an error.
Result<std::optional<Mission>> MissionRepository::GetByFlightID(const kernel::Context& ctx, const Id& flight_id) {
  auto rows = Rows(ctx, " AND missions.flight_id = ?", {flight_id}, "missions.id", " LIMIT 1");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Mission>();
  return std::optional<Mission>(std::move(rows->front()));
}

Result<mission::MissionPage> MissionRepository::List(const kernel::Context& ctx, std::string_view search,
                                                     std::string_view order, const Id& flight_id, std::int64_t limit,
                                                     std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  std::string condition;
  db::Params params;
  if (!search.empty()) {
    // The date is compared as text, so "2024-05" finds every flight of May 2024. The brackets keep
    // the OR terms from escaping the live and flight conditions. A mission with no flight row can
    // match by type only, since LIKE on NULL is not true.
    condition +=
        " AND (missions.type LIKE ? OR flights.mission_code LIKE ? OR DATE_FORMAT(flights.date, '%Y-%m-%d') LIKE ?)";
    const std::string like = "%" + std::string(search) + "%";
    params.insert(params.end(), {like, like, like});
  }
  if (!flight_id.Empty()) {
    condition += " AND missions.flight_id = ?";
    params.emplace_back(flight_id);
  }
  // Counts before the limit and offset are added to params, because this statement has no
  // placeholders for them. It needs the flights join for the search, but not the subtype and form
  // joins, which add no rows.
  auto count =
      db::DB(ctx, *pool_)
          .QueryOne(ctx, "SELECT COUNT(*) FROM missions" + std::string(kFlightJoin) + std::string(kLive) + condition,
                    params);
  if (!count) return std::unexpected(count.error());
  mission::MissionPage page;
  page.total = count->Get<std::int64_t>(0);
  std::string tail;
  // A limit of zero or less returns all matches and ignores the offset. With limit 20 and offset
  // -5, 20 and 0 are bound.
  if (limit > 0) {
    tail = " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset > 0 ? offset : 0);
  }
  auto rows = Rows(ctx, condition, params, order, tail);
  if (!rows) return std::unexpected(rows.error());
  page.missions = std::move(*rows);
  return page;
}

Result<std::vector<MissionCategory>> MissionRepository::ListCategoriesWithSubCategories(const kernel::Context& ctx) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto rows = x.Query(
      ctx, "SELECT " + MissionCategoryColumns().SelectList() + " FROM mission_categories ORDER BY code_type ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<MissionCategory> out;
  for (const auto& r : *rows) {
    MissionCategory c = MissionCategoryColumns().Decode(r);
    c.code_type = kernel::text::Trimmed(c.code_type);
    c.name = kernel::text::Trimmed(c.name);
    out.push_back(std::move(c));
  }
  // Also keeps the IN list of the next statement from being empty.
  if (out.empty()) return out;
  std::vector<Id> ids;
  for (const auto& c : out) ids.push_back(c.id);
  // One statement fetches the subcategories of all categories. Since rows arrive by sub_type and
  // are appended as they come, each category's list keeps that order.
  auto subs = x.Query(ctx,
                      "SELECT " + MissionSubCategoryColumns().SelectList() +
                          " FROM mission_subcategories WHERE mission_category_id IN (?) ORDER BY sub_type ASC",
                      {db::In(ids)});
  if (!subs) return std::unexpected(subs.error());
  for (const auto& r : *subs) {
    MissionSubCategory s = MissionSubCategoryColumns().Decode(r);
    TrimTexts(s);
    for (auto& c : out) {
      if (c.id == s.mission_category_id) {
        c.subcategories.push_back(std::move(s));
        // Needed because s has just been moved from and must not be compared again.
        break;
      }
    }
  }
  return out;
}

// Compares code as given and returns the stored texts untrimmed, unlike
// ListCategoriesWithSubCategories. An unknown code gives an empty optional.
Result<std::optional<MissionCategory>> MissionRepository::FindCategoryByCode(const kernel::Context& ctx,
                                                                             std::string_view code) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto rows = db::DB(ctx, *pool_)
                  .Query(ctx,
                         "SELECT " + MissionCategoryColumns().SelectList() +
                             " FROM mission_categories WHERE code_type = ? LIMIT 1",
                         {code});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<MissionCategory>();
  return std::optional<MissionCategory>(MissionCategoryColumns().Decode(rows->front()));
}

Result<bool> MissionRepository::SubCategoryBelongsToCategory(const kernel::Context& ctx, const Id& subtype_id,
                                                             const Id& type_id) {
  // A missing id belongs to nothing, so the answer is false rather than an error, even without a
  // pool.
  if (subtype_id.Empty() || type_id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto row = db::DB(ctx, *pool_)
                 .QueryOne(ctx, "SELECT COUNT(*) FROM mission_subcategories WHERE id = ? AND mission_category_id = ?",
                           {subtype_id, type_id});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

}  // namespace flights
