/*
 * Reads and writes the headers and crew rows of duty rosters as MySQL statements. An operation
 * first asks Exec for its executor, which is the transaction carried by the context or else the
 * pool, so the same methods serve inside and outside InTx. Header reads come together in
 * ReadHeaders, and crew soft deletes in SoftDeleteCrews. Two kinds of crew comparison exist side
 * by side: ExactMatch, where a missing user or day must be NULL in the row, and the looser
 * MatchCrewByFilter, where a missing value sets no condition. Column names and conditions are
 * fixed text joined into the SQL, while values travel as parameters in placeholder order.
 */
#include "roster/duty_roster.hpp"

#include "core/db/save.hpp"
#include "core/entity/fields.hpp"
#include "kernel/text.hpp"

namespace roster {

namespace db = core::db;
using kernel::Result;

namespace {

// The crew row's name: its label, else the account's first and last name.
constexpr std::string_view kCrewName =
    "COALESCE(NULLIF(c.name_label, ''), TRIM(CONCAT(COALESCE(u.first_name, ''), ' ', COALESCE(u.last_name, ''))), "
    "'')";

// Gives the shared start of the header reads, up to the join with bases; ReadHeaders adds the
// category join, the condition and the order. The aliases hdr and hb are relied on by the
// conditions passed there. The join is a LEFT JOIN, so a header whose base row is gone drops out
// through the callers' "hb.id IS NOT NULL", not here.
const std::string& HeaderSelect() {
  static const std::string s =
      "SELECT hdr.id, hdr.base_id, hb.base AS base_name, hb.base_abbreviation, '' AS helicopter_id, "
      "'' AS helicopter_type, '' AS helicopter_designation, '' AS helicopter_identifier, hdr.duty_date, "
      "TIME_FORMAT(hdr.shift_start, '%H:%i:%s') AS shift_start, TIME_FORMAT(hdr.shift_end, '%H:%i:%s') AS shift_end, "
      "hdr.created_at, hdr.created_by, hdr.updated_at FROM duty_rosters hdr LEFT JOIN bases hb ON hb.id = hdr.base_id";
  return s;
}

// Decodes by column name, so the aliases in HeaderSelect and the names here must change together.
// The order of the columns does not matter.
HeaderView DecodeHeader(const db::Row& r) {
  return {.id = r.Get<Id>("id"),
          .base_id = r.Get<Id>("base_id"),
          .base_name = r.Get<std::string>("base_name"),
          .base_abbreviation = r.Get<std::string>("base_abbreviation"),
          .helicopter_id = r.Get<std::string>("helicopter_id"),
          .helicopter_type = r.Get<std::string>("helicopter_type"),
          .helicopter_designation = r.Get<std::string>("helicopter_designation"),
          .helicopter_identifier = r.Get<std::string>("helicopter_identifier"),
          .duty_date = r.Get<std::chrono::year_month_day>("duty_date"),
          .shift_start = r.Get<std::string>("shift_start"),
          .shift_end = r.Get<std::string>("shift_end"),
          .created_at = r.Get<std::optional<TimePoint>>("created_at"),
          .created_by = r.Get<Id>("created_by"),
          .updated_at = r.Get<std::optional<TimePoint>>("updated_at")};
}

// The crew row's own shift as clock text; empty for NULL and 00:00:00.
std::string CrewShift(std::string_view column) {
  // The column name is joined into the SQL text and used again as the alias, so pass a fixed
  // column of duty_roster_crews. CrewShift("shift_start") reads c.shift_start and ends in "AS
  // shift_start", the name DecodeCrew looks up.
  const std::string f = "TIME_FORMAT(c." + std::string(column) + ", '%H:%i:%s')";
  return "CASE WHEN c." + std::string(column) + " IS NULL OR " + f + " = '00:00:00' THEN '' ELSE " + f + " END AS " +
         std::string(column);
}

const std::string& CrewSelect() {
  // Both joins are LEFT JOINs so that a person without an account stays in the list: u and r are
  // then NULL, and the COALESCE chains fall back to the row's own values, for instance role_code
  // for the role. In kCrewName the inner COALESCEs matter because CONCAT gives NULL as soon as one
  // argument is NULL; TRIM removes the blank left over when one of the two names is missing.
  static const std::string s =
      "SELECT c.id, c.roster_id, c.user_id, " + std::string(kCrewName) +
      " AS name, COALESCE(NULLIF(r.name, ''), c.role_code) AS role, c.role_code, c.crew_type, "
      "COALESCE(NULLIF(c.mobile_phone, ''), u.mobile_phone, '') AS mobile_phone, "
      "COALESCE(NULLIF(c.email, ''), u.email, '') AS email, c.date_start, c.date_end, " +
      CrewShift("shift_start") + ", " + CrewShift("shift_end") +
      ", c.flight_instructor, c.line_checker, c.supervisor, c.examiner, c.co_pilot FROM duty_roster_crews c "
      "LEFT JOIN users u ON u.id = c.user_id LEFT JOIN roles r ON r.id = u.role_id";
  return s;
}

// Decodes by name as DecodeHeader does, so it depends on the aliases that CrewSelect and CrewShift
// give.
CrewView DecodeCrew(const db::Row& r) {
  return {.id = r.Get<Id>("id"),
          .roster_id = r.Get<Id>("roster_id"),
          .user_id = r.Get<Id>("user_id"),
          .name = r.Get<std::string>("name"),
          .role = r.Get<std::string>("role"),
          .role_code = r.Get<std::string>("role_code"),
          .crew_type = r.Get<std::string>("crew_type"),
          .mobile_phone = r.Get<std::string>("mobile_phone"),
          .email = r.Get<std::string>("email"),
          .date_start = r.Get<Date>("date_start"),
          .date_end = r.Get<Date>("date_end"),
          .shift_start = r.Get<std::string>("shift_start"),
          .shift_end = r.Get<std::string>("shift_end"),
          .flight_instructor = r.Get<bool>("flight_instructor"),
          .line_checker = r.Get<bool>("line_checker"),
          .supervisor = r.Get<bool>("supervisor"),
          .examiner = r.Get<bool>("examiner"),
          .co_pilot = r.Get<bool>("co_pilot")};
}

// The exact-match filter of a crew record: " AND ..." conditions on the
// unqualified columns of duty_roster_crews, their parameters appended.
std::string ExactMatch(const DutyRosterCrew& c, db::Params& params) {
  // These seven conditions use a plain "=", which is not true for NULL in SQL. A row with a NULL
  // shift therefore does not match here, whatever the crew record holds.
  std::string where =
      " AND `role_code` = ? AND `crew_type` = ? AND `name_label` = ? AND `mobile_phone` = ? AND `email` = ? AND "
      "`shift_start` = ? AND `shift_end` = ?";
  // The parameters must come in the order of the seven placeholders above. They are appended, so
  // the caller has to put the values for its own earlier placeholders into params before calling
  // ExactMatch.
  for (db::Param p : {db::Param(c.role_code), db::Param(c.crew_type), db::Param(c.name_label),
                      db::Param(c.mobile_phone), db::Param(c.email), db::ClockParam(c.shift_start),
                      db::ClockParam(c.shift_end)}) {
    params.push_back(std::move(p));
  }
  // Adds a condition for a column that may be NULL. "= ?" with a NULL parameter would match no
  // row, so a missing value becomes IS NULL and pushes no parameter; pushing one would shift the
  // later values onto the wrong placeholders.
  const auto equalOrNull = [&](std::string_view column, db::Param value) {
    if (value.IsNull()) {
      where += " AND `" + std::string(column) + "` IS NULL";
    } else {
      where += " AND `" + std::string(column) + "` = ?";
      params.push_back(std::move(value));
    }
  };
  // For a crew with a user and a start day but no end day this appends "`user_id` = ?",
  // "`date_start` = ?" and "`date_end` IS NULL", with two parameters. A row that has an end day is
  // then not equal.
  equalOrNull("user_id", c.user_id);
  equalOrNull("date_start", c.date_start);
  equalOrNull("date_end", c.date_end);
  return where;
}

// Takes a base type, not a category key: " Base " gives "regular", but "regular" itself gives
// "hems", so a result must not be passed through again. The returned reference stays valid because
// both strings are static.
const std::string& KeyOf(std::string_view base_type) {
  static const std::string regular = "regular", hems = "hems";
  return rosterBaseCategoryKey(base_type) == regular ? regular : hems;
}

}  // namespace

std::string rosterBaseCategoryKey(std::string_view base_type) {
  // The lower-casing covers ASCII letters, which is enough for comparing with "base".
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(base_type)) == "base" ? "regular" : "hems";
}

std::chrono::year_month_day dateOnlyUTC(TimePoint t) {
  // floor rounds towards the past, also before 1970: one hour before the epoch gives 1969-12-31,
  // where a cast that cuts towards zero would give 1970-01-01.
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
}

// Every statement gets its executor here, and the pool check must come before the dereference. The
// pointer is borrowed for the operation; callers do not free it.
Result<db::Executor*> DutyRosterRepository::Exec(const kernel::Context& ctx) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return &db::DB(ctx, *pool_);
}

// ---- Reads ----

Result<std::string> DutyRosterRepository::GetBaseDefaultShift(const kernel::Context& ctx, const Id& base_id,
                                                              std::string_view base_type) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  std::string sql = "SELECT b.default_shift_start, b.default_shift_end, b.default_shift_time FROM bases b";
  db::Params params;
  // A blank type must leave the category out altogether: KeyOf would turn it into "hems" and hide
  // the regular bases.
  if (!kernel::text::TrimSpace(base_type).empty()) {
    sql += " JOIN base_categories bc ON bc.id = b.base_category_id WHERE b.id = ? AND bc.key = ?";
    // The order follows the placeholders: base id first, then the category key.
    params = {base_id, KeyOf(base_type)};
  } else {
    sql += " WHERE b.id = ?";
    params = {base_id};
  }
  // QueryOne answers a missing row with an error, so an unknown base, or one outside the category
  // asked for, leaves here and does not yield an empty shift.
  auto row = (*x)->QueryOne(ctx, sql + " LIMIT 1", std::move(params));
  if (!row) return std::unexpected(row.error());
  // Reads column i of the select as a time of day; NULL becomes the empty text that the choices
  // below test for. Fractions of a second are cut off.
  const auto clock = [&](std::size_t i) -> std::string {
    const auto t = row->Get<std::optional<std::chrono::microseconds>>(i);
    if (!t) return "";
    return core::entity::fields::FormatClock(std::chrono::duration_cast<std::chrono::seconds>(*t));
  };
  // Positions 0, 1 and 2 follow the select list above. With 06:00:00 and 21:00:00 the result is
  // "06:00:00-21:00:00"; with the end alone it is "21:00:00", which looks the same as a start
  // alone. The text column is used when both clocks are NULL.
  const std::string start = clock(0), end = clock(1);
  if (!start.empty() && !end.empty()) return start + "-" + end;
  if (!start.empty()) return start;
  if (!end.empty()) return end;
  return kernel::text::Trimmed(row->Get<std::string>(2));
}

Result<std::vector<CrewView>> DutyRosterRepository::GetCrewsByRosterIDs(const kernel::Context& ctx,
                                                                        const std::vector<Id>& roster_ids) {
  std::vector<CrewView> out;
  // "IN ()" is a syntax error in MySQL, so an empty list must end here. The check comes before
  // Exec, so it succeeds even without a pool.
  if (roster_ids.empty()) return out;
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  auto rows = (*x)->Query(ctx,
                          CrewSelect() +
                              " WHERE c.roster_id IN (?) AND c.deleted_at IS NULL ORDER BY c.role_code ASC, "
                              "c.crew_type ASC, c.created_at ASC",
                          {db::In(roster_ids)});
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DecodeCrew(r));
  return out;
}

// Because of the fallback in GetHeaderByIDByBaseType, this also finds a roster of a regular base:
// the "hems" read misses it and the second read returns it. ListHeadersByRange has no such
// fallback.
Result<std::optional<HeaderView>> DutyRosterRepository::GetHeaderByID(const kernel::Context& ctx, const Id& id) {
  return GetHeaderByIDByBaseType(ctx, id, "hems");
}

Result<std::optional<HeaderView>> DutyRosterRepository::GetHeaderByIDByBaseType(const kernel::Context& ctx,
                                                                                const Id& id,
                                                                                std::string_view base_type) {
  // by_category must be true here because the condition names bc, the alias that ReadHeaders joins
  // in on request.
  auto first = ReadHeaders(ctx, true, "hdr.id = ? AND hdr.deleted_at IS NULL AND bc.key = ? AND hb.id IS NOT NULL",
                           {id, KeyOf(base_type)}, "LIMIT 1");
  // A read that failed is a failure: the read over every base must not
  // stand in for it.
  if (!first) return std::unexpected(first.error());
  if (!first->empty() && !first->front().id.Empty()) return std::optional<HeaderView>(first->front());
  // The category only decides which read finds the roster: a miss of the
  // first read falls back to the read over every base.
  auto second =
      ReadHeaders(ctx, false, "hdr.id = ? AND hdr.deleted_at IS NULL AND hb.id IS NOT NULL", {id}, "LIMIT 1");
  // An empty second read is an answer, not a failure: the caller gets an empty optional and must
  // test it apart from the error.
  if (!second) return std::unexpected(second.error());
  if (second->empty()) return std::optional<HeaderView>();
  return std::optional<HeaderView>(second->front());
}

Result<void> DutyRosterRepository::InTx(const kernel::Context& ctx, const duty_roster::TxFunc& fn) {
  // The pool is dereferenced on the next line, so it has to be checked here; InTx does not go
  // through Exec.
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // The repository passed to fn is this same object and holds no transaction of its own. The
  // transaction lives in tx, where Exec finds it; an operation called with another context does
  // not join through the repository.
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) { return fn(tx, *this); });
}

Result<std::vector<BaseView>> DutyRosterRepository::ListBasesByType(const kernel::Context& ctx, const Id& base_id,
                                                                    std::string_view base_type) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // The inner join leaves out bases without a category.
  std::string sql =
      "SELECT b.id, b.base AS base_name, b.base_abbreviation FROM bases b JOIN base_categories bc ON bc.id = "
      "b.base_category_id WHERE b.is_active = true AND bc.key = ?";
  db::Params params = {KeyOf(base_type)};
  if (!base_id.Empty()) {
    sql += " AND b.id = ?";
    params.push_back(base_id);
  }
  // MySQL sorts NULL first in ascending order, so the CASE puts bases without a sortkey behind the
  // others: sortkeys NULL, 2, 1 come out as 1, 2, NULL. Equal sortkeys are ordered by base name.
  sql += " ORDER BY CASE WHEN b.sortkey IS NULL THEN 1 ELSE 0 END ASC, b.sortkey ASC, b.base ASC";
  auto rows = (*x)->Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<BaseView> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Decoded by position, so a column added to the select must go at the end or the numbers here
    // must move.
    out.push_back({.id = r.Get<Id>(0), .base_name = r.Get<std::string>(1), .base_abbreviation = r.Get<std::string>(2)});
  }
  return out;
}

Result<std::vector<BaseView>> DutyRosterRepository::ListHEMSBases(const kernel::Context& ctx, const Id& base_id) {
  return ListBasesByType(ctx, base_id, "hems");
}

Result<std::vector<HeaderView>> DutyRosterRepository::ListHeadersByRange(const kernel::Context& ctx, const Id& base_id,
                                                                         std::chrono::year_month_day from,
                                                                         std::chrono::year_month_day to) {
  return ListHeadersByRangeByBaseType(ctx, base_id, from, to, "hems");
}

Result<std::vector<HeaderView>> DutyRosterRepository::ListHeadersByRangeByBaseType(const kernel::Context& ctx,
                                                                                   const Id& base_id,
                                                                                   std::chrono::year_month_day from,
                                                                                   std::chrono::year_month_day to,
                                                                                   std::string_view base_type) {
  std::string condition =
      "hdr.deleted_at IS NULL AND hdr.duty_date BETWEEN ? AND ? AND bc.key = ? AND hb.id IS NOT NULL";
  // The values stand in placeholder order: the two days of BETWEEN, then the key. The base id is
  // pushed last because its condition is appended last.
  db::Params params = {from, to, KeyOf(base_type)};
  if (!base_id.Empty()) {
    condition += " AND hdr.base_id = ?";
    params.push_back(base_id);
  }
  // The condition on bc.key also removes headers whose LEFT JOIN found no category, so the join
  // acts as an inner one here.
  return ReadHeaders(ctx, true, condition, std::move(params), "ORDER BY hb.base ASC, hdr.duty_date ASC");
}

Result<std::vector<HeaderView>> DutyRosterRepository::ReadHeaders(const kernel::Context& ctx, bool by_category,
                                                                  const std::string& condition, db::Params params,
                                                                  std::string_view tail) {
  // condition and tail become part of the SQL text and must be fixed strings from the callers;
  // anything variable belongs in params.
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  std::string sql = HeaderSelect();
  // The join has to stand before WHERE, and without it a condition naming bc fails as an unknown
  // column. The read over all bases leaves it out.
  if (by_category) sql += " LEFT JOIN base_categories bc ON bc.id = hb.base_category_id";
  sql += " WHERE " + condition + " " + std::string(tail);
  auto rows = (*x)->Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<HeaderView> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(DecodeHeader(r));
  return out;
}

// ---- Headers ----

Result<void> DutyRosterRepository::CreateHeader(const kernel::Context& ctx, DutyRoster& roster) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // The column table that drives this insert also drives the select and decode in ReadRoster, so a
  // header column is maintained in one place.
  return db::InsertRecord(ctx, **x, DutyRosterColumns(), roster);
}

Result<Id> DutyRosterRepository::FindRosterIDByBaseDate(const kernel::Context& ctx, const Id& base_id,
                                                        TimePoint duty_date) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // Query is used because no roster on that day is a normal answer; QueryOne would make it an
  // error. The day is cut in UTC: 01:00 on 2 January at UTC+2 is 23:00 UTC on 1 January and looks
  // up 1 January.
  auto rows = (*x)->Query(
      ctx, "SELECT `id` FROM `duty_rosters` WHERE `base_id` = ? AND `duty_date` = ? AND `deleted_at` IS NULL LIMIT 1",
      {base_id, dateOnlyUTC(duty_date)});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? Id() : rows->front().Get<Id>(0);
}

Result<std::vector<Id>> DutyRosterRepository::FindRosterIDsByBaseDate(const kernel::Context& ctx, const Id& base_id,
                                                                      TimePoint duty_date) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // Without a LIMIT, since a base can have several live rosters on one day; SoftDeleteCrewForDate
  // needs them all.
  auto rows = (*x)->Query(
      ctx, "SELECT `id` FROM `duty_rosters` WHERE `base_id` = ? AND `duty_date` = ? AND `deleted_at` IS NULL",
      {base_id, dateOnlyUTC(duty_date)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Id> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.Get<Id>(0));
  return out;
}

Result<DutyRoster> DutyRosterRepository::GetRosterByID(const kernel::Context& ctx, const Id& id) {
  return ReadRoster(ctx, id, "");
}

// Call it inside InTx. Outside a transaction, autocommit ends the lock with the statement, and a
// write that follows is not protected.
Result<DutyRoster> DutyRosterRepository::LockRosterByID(const kernel::Context& ctx, const Id& id) {
  return ReadRoster(ctx, id, " FOR UPDATE");
}

Result<DutyRoster> DutyRosterRepository::ReadRoster(const kernel::Context& ctx, const Id& id,
                                                    std::string_view suffix) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  const auto& t = DutyRosterColumns();
  // The select list and the decoder come from the same table, which keeps their columns in step.
  // The suffix goes last because MySQL expects FOR UPDATE after LIMIT.
  auto row = (*x)->QueryOne(ctx,
                            "SELECT " + t.SelectList() +
                                " FROM `duty_rosters` WHERE `id` = ? AND `deleted_at` IS NULL LIMIT 1" +
                                std::string(suffix),
                            {id});
  if (!row) return std::unexpected(row.error());
  return t.Decode(*row);
}

Result<void> DutyRosterRepository::HardDeleteHeader(const kernel::Context& ctx, const Id& id) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // The number of removed rows is not looked at, so an id without a header succeeds, unlike in
  // SoftDeleteHeader.
  auto done = (*x)->Exec(ctx, "DELETE FROM `duty_rosters` WHERE `id` = ?", {id});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> DutyRosterRepository::SoftDeleteHeader(const kernel::Context& ctx, const Id& id, const Id& deleted_by) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  auto done = db::SoftDeleteByID(ctx, **x, "duty_rosters", id, deleted_by);
  if (!done) return std::unexpected(done.error());
  // Soft-deleting a live row changes deleted_at from NULL, so zero changed rows does mean that no
  // live header had the id; the second look that UpdateHeader takes is not needed. The statement
  // names duty_rosters alone; for the crew rows there is SoftDeleteCrewsByRosterID.
  if (done->affected_rows == 0) return kernel::Fail(db::ErrNotFound());
  return {};
}

Result<void> DutyRosterRepository::UpdateFlightID(const kernel::Context& ctx, const Id& roster_id,
                                                  const Id& flight_id) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // flight_id has its own statement, apart from UpdateHeader, so that an edit of base or day
  // leaves the stored flight alone.
  auto done = (*x)->Exec(ctx, "UPDATE duty_rosters SET flight_id = ? WHERE id = ? AND deleted_at IS NULL",
                         {flight_id, roster_id});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> DutyRosterRepository::UpdateHeader(const kernel::Context& ctx, const DutyRoster& roster) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  auto done = db::Update(ctx, **x, "duty_rosters",
                         {{"base_id", roster.base_id}, {"duty_date", roster.duty_date}, {"updated_by", roster.updated_by}},
                         "`id` = ? AND `deleted_at` IS NULL", {roster.id});
  if (!done) return std::unexpected(done.error());
  // A changed row proves that the header is live, and the second statement is saved.
  if (done->affected_rows > 0) return {};
  // The server counts changed rows only: a live row written again with the
  // same values in the same millisecond is still found.
  auto there = (*x)->QueryOne(ctx, "SELECT 1 FROM `duty_rosters` WHERE `id` = ? AND `deleted_at` IS NULL LIMIT 1",
                              {roster.id});
  // With no live row QueryOne returns its not-found error, which is passed on. If the row is
  // there, its value does not matter and the unchanged write counts as a success.
  if (!there) return std::unexpected(there.error());
  return {};
}

// ---- Crews ----

Result<bool> DutyRosterRepository::CrewExists(const kernel::Context& ctx, const DutyRosterCrew& crew) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // roster_id must be in params before ExactMatch appends its values, because its placeholder
  // comes first in the statement.
  db::Params params = {crew.roster_id};
  // Kept as a separate statement: inside the QueryOne call the order between building the text and
  // moving params away would not be fixed.
  const std::string where = ExactMatch(crew, params);
  auto row = (*x)->QueryOne(
      ctx, "SELECT COUNT(*) FROM `duty_roster_crews` WHERE `roster_id` = ? AND `deleted_at` IS NULL" + where,
      std::move(params));
  // COUNT(*) without grouping returns one row even when nothing matches, so an error here is a
  // real failure and not "no such crew". The read takes no lock; another transaction can insert an
  // equal row before the caller does.
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

Result<void> DutyRosterRepository::HardDeleteCrewsByRosterID(const kernel::Context& ctx, const Id& roster_id) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  auto done = (*x)->Exec(ctx, "DELETE FROM `duty_roster_crews` WHERE `roster_id` = ?", {roster_id});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> DutyRosterRepository::InsertCrew(const kernel::Context& ctx, DutyRosterCrew& crew) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  return db::InsertRecord(ctx, **x, DutyRosterCrewColumns(), crew);
}

Result<std::vector<DutyRosterCrew>> DutyRosterRepository::ListActiveCrewsByRosterID(const kernel::Context& ctx,
                                                                                    const Id& roster_id) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  const auto& t = DutyRosterCrewColumns();
  // Returns the stored records, with name_label, phone and e-mail as they are in the row.
  // GetCrewsByRosterIDs instead fills gaps from the account, so its views are not suited for
  // comparing or copying rows.
  auto rows = (*x)->Query(
      ctx, "SELECT " + t.SelectList() + " FROM `duty_roster_crews` WHERE `roster_id` = ? AND `deleted_at` IS NULL",
      {roster_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<DutyRosterCrew> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(t.Decode(r));
  return out;
}

Result<std::vector<DeletedCrewResult>> DutyRosterRepository::MatchCrewByFilter(const kernel::Context& ctx,
                                                                               const std::vector<Id>& roster_ids,
                                                                               const DutyRosterCrew& filter) {
  std::vector<DeletedCrewResult> out;
  if (roster_ids.empty()) return out;
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // The role code is the one condition on the crew that is set in every case. A filter with
  // nothing else therefore matches all live rows of that role on the given rosters.
  std::string sql = "SELECT c.id, c.roster_id, c.user_id, " + std::string(kCrewName) +
                    " AS name, c.role_code, c.crew_type, c.date_start, c.date_end FROM duty_roster_crews c LEFT JOIN "
                    "users u ON u.id = c.user_id WHERE c.roster_id IN (?) AND c.role_code = ? AND c.deleted_at IS NULL";
  db::Params params = {db::In(roster_ids), filter.role_code};
  // Adds the condition and its parameter together, which keeps text and values in step whichever
  // of the following filters apply.
  const auto also = [&](std::string_view column, db::Param value) {
    sql += " AND c." + std::string(column) + " = ?";
    params.push_back(std::move(value));
  };
  if (!kernel::text::TrimSpace(filter.crew_type).empty()) also("crew_type", filter.crew_type);
  // The user decides when there is one, and the label is then ignored; a row of the same user with
  // another label still matches.
  if (!filter.user_id.Empty()) {
    also("user_id", filter.user_id);
  } else if (!kernel::text::TrimSpace(filter.name_label).empty()) {
    also("name_label", filter.name_label);
  }
  // An unset day or shift leaves the column open. With a user and a start day but no end day, rows
  // with any end day match, where ExactMatch would ask for NULL. A shift set to 00:00:00 is a
  // condition too and finds the rows stored without an own shift, so a filter must leave the shift
  // unset to mean "any".
  if (filter.date_start) also("date_start", filter.date_start);
  if (filter.date_end) also("date_end", filter.date_end);
  if (filter.shift_start) also("shift_start", db::ClockParam(filter.shift_start));
  if (filter.shift_end) also("shift_end", db::ClockParam(filter.shift_end));
  auto rows = (*x)->Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // The positions follow the select list above. The ids collected here are what
    // SoftDeleteCrewRows uses to delete the rows.
    out.push_back({.id = r.Get<Id>(0),
                   .roster_id = r.Get<Id>(1),
                   .user_id = r.Get<Id>(2),
                   .name = r.Get<std::string>(3),
                   .role_code = r.Get<std::string>(4),
                   .crew_type = r.Get<std::string>(5),
                   .date_start = r.Get<Date>(6),
                   .date_end = r.Get<Date>(7)});
  }
  return out;
}

Result<void> DutyRosterRepository::SoftDeleteCrews(const kernel::Context& ctx, const std::string& condition,
                                                   db::Params params, const Id& by) {
  auto x = Exec(ctx);
  if (!x) return std::unexpected(x.error());
  // The added condition keeps the time and the user of an earlier deletion from being overwritten.
  // It is joined with AND and without parentheses, so condition must not contain a bare OR.
  // Matching no row is a success.
  auto done = db::Update(ctx, **x, "duty_roster_crews",
                         {{"deleted_at", db::NowUTC()}, {"deleted_by", by}, {"updated_by", by}},
                         condition + " AND `deleted_at` IS NULL", std::move(params));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> DutyRosterRepository::SoftDeleteCrewByUser(const kernel::Context& ctx, const Id& roster_id,
                                                        std::string_view role_code, std::string_view crew_type,
                                                        const Id& user_id, const Id& updated_by) {
  // A missing roster or user would find nothing by "=" anyway; returning early reports that as
  // success without needing an executor.
  if (roster_id.Empty() || user_id.Empty()) return {};
  return SoftDeleteCrews(ctx, "`roster_id` = ? AND `role_code` = ? AND `crew_type` = ? AND `user_id` = ?",
                         {roster_id, role_code, crew_type, user_id}, updated_by);
}

Result<void> DutyRosterRepository::SoftDeleteCrewForDate(const kernel::Context& ctx, const Id& base_id,
                                                         TimePoint duty_date, const DutyRosterCrew& crew,
                                                         const Id& updated_by) {
  auto ids = FindRosterIDsByBaseDate(ctx, base_id, duty_date);
  if (!ids) return std::unexpected(ids.error());
  // Besides saving a statement, this keeps an empty list out of "IN (?)".
  if (ids->empty()) return {};
  // The roster ids are pushed first because "`roster_id` IN (?)" stands before the text from
  // ExactMatch. As in CrewExists, that text is built before params is moved.
  db::Params params = {db::In(*ids)};
  const std::string where = ExactMatch(crew, params);
  return SoftDeleteCrews(ctx, "`roster_id` IN (?)" + where, std::move(params), updated_by);
}

Result<void> DutyRosterRepository::SoftDeleteCrewRows(const kernel::Context& ctx,
                                                      const std::vector<DeletedCrewResult>& rows,
                                                      const Id& deleted_by) {
  if (rows.empty()) return {};
  std::vector<Id> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  // Rows are addressed by id alone; the other fields of the results are not compared again. A row
  // deleted since MatchCrewByFilter ran is skipped by the live condition in SoftDeleteCrews.
  return SoftDeleteCrews(ctx, "`id` IN (?)", {db::In(ids)}, deleted_by);
}

Result<void> DutyRosterRepository::SoftDeleteCrewsByRosterID(const kernel::Context& ctx, const Id& roster_id,
                                                             const Id& deleted_by) {
  return SoftDeleteCrews(ctx, "`roster_id` = ?", {roster_id}, deleted_by);
}

}  // namespace roster
