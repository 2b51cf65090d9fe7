/*
 * Reads and writes reserve aircraft rows in MySQL and works out the newest daily inspection of a
 * helicopter, as a short form and as a fuller summary. The service passes its calls to the
 * repository, changing only the status on writes and the sort key on lists. The single and the
 * many-helicopter reads share one SELECT builder and one row mapper for each form, so the column
 * order in the SQL text and the indexes in the mapper must change together. Failures travel back
 * as the error side of Result, and the repository checks for a missing pool before it touches the
 * database.
 */
#include "inspections/reserve_ac.hpp"

#include "core/db/id_list.hpp"
#include "core/db/save.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "inspections/stage.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;

namespace {

// Turns the answer of a count(*) statement into yes or no: column 0 holds the count, so 0 gives
// false and 1 or more gives true. A failed query stays an error and is not read as "none".
Result<bool> Positive(const Result<db::Row>& row) {
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

constexpr std::string_view kReserveAcDefaultOrder = "created_at DESC";

// A reserve aircraft with its flight inspection and the three stages.
constexpr std::string_view kStagesFrom =
    " FROM reserve_acs ra"
    " JOIN flight_inspections fi ON fi.id = ra.inspection_id"
    " LEFT JOIN before_flight_inspections bfi ON bfi.flight_inspection_id = fi.id"
    " LEFT JOIN flight_prep_checks fpc ON fpc.flight_inspection_id = fi.id"
    " LEFT JOIN after_flight_inspections afi ON afi.flight_inspection_id = fi.id";

// The updater of the ranked stage: the after-flight inspection when saved,
// else the preparation check, else the before-flight inspection.
constexpr std::string_view kRankedUpdater =
    "CASE WHEN afi.updated_at IS NOT NULL THEN afi.updated_by"
    " WHEN fpc.updated_at IS NOT NULL THEN fpc.updated_by"
    " WHEN bfi.updated_at IS NOT NULL THEN bfi.updated_by";

// COALESCE takes the first stage that has a time, not the latest time: after-flight saved at 09:00
// and preparation at 11:00 gives 09:00. The order must stay the same as in kRankedUpdater, or the
// name of one stage would be shown with the time of another.
constexpr std::string_view kStageTime = "COALESCE(afi.updated_at, fpc.updated_at, bfi.updated_at)";
// The last fallback lets a reserve aircraft with no saved stage still have a time to be ranked and
// shown by.
constexpr std::string_view kSummaryTime = "COALESCE(afi.updated_at, fpc.updated_at, bfi.updated_at, ra.updated_at)";

// Refers to the alias u, so it has to follow the join of users. The left joins keep a user who has
// neither profile.
constexpr std::string_view kProfiles =
    " LEFT JOIN pilot_profiles pp ON pp.user_id = u.id"
    " LEFT JOIN technician_profiles tp ON tp.user_id = u.id";

// The inspection day outranks the time of saving: a stage of the 5 May inspection saved on 5 May
// comes before one of the 4 May inspection saved on 6 May.
std::string DailyNewestFirst() { return "fi.inspection_date DESC, " + std::string(kStageTime) + " DESC"; }

// The last daily inspection's name, short name and time (then extra
// columns) of the reserve aircraft of the helicopters that condition names.
std::string LastDailyInspectionSelect(std::string_view extra, std::string_view condition) {
  // kRankedUpdater leaves its CASE open, and the END here closes it without an ELSE. The inner
  // join on users drops a row whose ranked updater is no user; it does not fall back to an earlier
  // stage of that inspection, so the helicopter's next newest row wins instead. The extra text
  // goes straight after the third column and must bring its own leading comma.
  return "SELECT TRIM(CONCAT(COALESCE(u.first_name, ''), ' ', COALESCE(u.last_name, ''))),"
         " COALESCE(NULLIF(pp.short_name, ''), NULLIF(tp.short_name, ''), ''), " +
         std::string(kStageTime) + std::string(extra) + std::string(kStagesFrom) +
         " JOIN users u ON u.id = " + std::string(kRankedUpdater) + " END" + std::string(kProfiles) + " WHERE " +
         std::string(condition) + " AND ra.deleted_at IS NULL AND " + std::string(kStageTime) + " IS NOT NULL";
}

const std::string& LastDailyInspectionSQL() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. It binds one value, the helicopter id.
  static const std::string sql =
      LastDailyInspectionSelect("", "ra.helicopter_id = ?") + " ORDER BY " + DailyNewestFirst() + " LIMIT 1";
  return sql;
}

// The newest of each helicopter of the list, in one statement; the
// helicopter follows the three columns.
const std::string& LastDailyInspectionsSQL() {
  // ROW_NUMBER restarts at 1 for each helicopter. The ranking needs the outer SELECT because a
  // window function's result cannot be tested in the WHERE of the statement that computes it.
  // Columns 0 to 2 are those DailyOf reads, and the helicopter lands at 3, the key index the
  // caller passes.
  static const std::string sql =
      "SELECT * FROM (" +
      LastDailyInspectionSelect(", ra.helicopter_id, ROW_NUMBER() OVER (PARTITION BY ra.helicopter_id ORDER BY " +
                                    DailyNewestFirst() + ") AS `newest`",
                                "ra.helicopter_id IN (?)") +
      ") ranked WHERE `newest` = 1";
  return sql;
}

// Must use the same time as the summary's column and its WHERE; with the stage time alone, rows
// without a saved stage would be ordered by NULL.
std::string SummaryNewestFirst() { return "fi.inspection_date DESC, " + std::string(kSummaryTime) + " DESC"; }

// The summary's columns (the helicopter first, then extra ones) and joins
// for the reserve aircraft of the helicopters that condition names.
std::string LastDailyInspectionSummarySelect(std::string_view extra, std::string_view condition) {
  // The columns are read by position in SummaryOf, so a new one belongs in extra or needs the
  // indexes moved. Here the CASE ends with an ELSE and users is left joined, so a row survives
  // without a stage or a matching user; the inspector id is then ra.updated_by. A blank full name
  // gives way to the username, then the email. The test for a deleted base sits in the ON clause:
  // in the WHERE it would drop the whole row, while here the base's name is just empty and its
  // type becomes 'base'.
  return "SELECT ra.helicopter_id, ra.inspection_id, COALESCE(u.id, ra.updated_by),"
         " COALESCE(NULLIF(TRIM(CONCAT(COALESCE(u.first_name, ''), ' ', COALESCE(u.last_name, ''))), ''),"
         " NULLIF(TRIM(u.username), ''), NULLIF(TRIM(u.email), ''), ''),"
         " COALESCE(NULLIF(pp.license_no, ''), NULLIF(tp.license_no, ''), ''),"
         " ra.base_id, COALESCE(TRIM(b.base), ''), COALESCE(TRIM(b.base_abbreviation), ''),"
         " COALESCE(NULLIF(LOWER(bc.`key`), ''), 'base'), " +
         std::string(kSummaryTime) +
         ","
         " (SELECT COUNT(*) FROM flight_inspection_file_checklists c WHERE c.flight_inspection_id = fi.id),"
         " (SELECT COUNT(*) FROM flight_inspection_file_checklists c WHERE c.flight_inspection_id = fi.id"
         " AND c.is_done = 1)" +
         std::string(extra) + std::string(kStagesFrom) + " LEFT JOIN users u ON u.id = " + std::string(kRankedUpdater) +
         " ELSE ra.updated_by END" + std::string(kProfiles) +
         " LEFT JOIN bases b ON b.id = ra.base_id AND b.deleted_at IS NULL"
         " LEFT JOIN base_categories bc ON bc.id = b.base_category_id"
         " WHERE " +
         std::string(condition) + " AND ra.deleted_at IS NULL AND " + std::string(kSummaryTime) + " IS NOT NULL";
}

const std::string& LastDailyInspectionSummarySQL() {
  static const std::string sql =
      LastDailyInspectionSummarySelect("", "ra.helicopter_id = ?") + " ORDER BY " + SummaryNewestFirst() + " LIMIT 1";
  return sql;
}

// The newest summary of each helicopter of the list, in one statement.
const std::string& LastDailyInspectionSummariesSQL() {
  // The helicopter is already column 0, so only the rank is added. It lands at 12, after the last
  // column SummaryOf reads.
  static const std::string sql =
      "SELECT * FROM (" +
      LastDailyInspectionSummarySelect(
          ", ROW_NUMBER() OVER (PARTITION BY ra.helicopter_id ORDER BY " + SummaryNewestFirst() + ") AS `newest`",
          "ra.helicopter_id IN (?)") +
      ") ranked WHERE `newest` = 1";
  return sql;
}

// A NULL id column, as an unset updater gives, is read as an empty Id, so the mapper needs no
// check of its own.
std::string IdText(const db::Row& r, std::size_t i) {
  return kernel::handlers::IDString(r.Get<std::optional<Id>>(i).value_or(Id()));
}

// NULL and blank text both come out as "".
std::string TrimmedText(const db::Row& r, std::size_t i) {
  return kernel::text::Trimmed(r.Get<std::optional<std::string>>(i).value_or(""));
}

// A row of LastDailyInspectionSelect.
LastDailyInspection DailyOf(const db::Row& r) {
  // The time is read without an optional because the SELECT lets through only rows whose stage
  // time is not NULL.
  return LastDailyInspection{.name = TrimmedText(r, 0), .short_name = TrimmedText(r, 1), .at = r.Get<TimePoint>(2)};
}

// A row of LastDailyInspectionSummarySelect (the helicopter at 0).
LastDailyInspectionSummary SummaryOf(const db::Row& r) {
  LastDailyInspectionSummary s;
  s.inspection_id = IdText(r, 1);
  // A fixed value, not a column: being returned by the summary SELECT is all it takes to get this
  // status.
  s.status = "inspected_cleared";
  s.inspector_id = IdText(r, 2);
  s.inspector_name = TrimmedText(r, 3);
  s.inspector_license_no = TrimmedText(r, 4);
  s.base_id = IdText(r, 5);
  s.base_name = TrimmedText(r, 6);
  s.base_abbreviation = TrimmedText(r, 7);
  s.base_type = TrimmedText(r, 8);
  // Not optional for the same reason as in DailyOf: the WHERE demands a summary time. The two
  // counts below cannot be NULL either, since COUNT gives 0 when no row matches.
  s.inspected_at = r.Get<TimePoint>(9);
  s.inspection_files_checklist_total = r.Get<std::int64_t>(10);
  s.inspection_files_checklist_completed = r.Get<std::int64_t>(11);
  return s;
}

// The rows of sql, whose one IN list takes the non-empty helicopter ids, by
// the helicopter in column key, each made by of; no id asks nothing.
template <class T, class Of>
Result<std::unordered_map<Id, T>> ByHelicopter(const kernel::Context& ctx, const std::shared_ptr<db::Pool>& pool,
                                               const std::string& sql, const std::vector<Id>& helicopter_ids,
                                               std::size_t key, Of of) {
  std::unordered_map<Id, T> out;
  const std::vector<Id> ids = db::SetIDs(helicopter_ids);
  // Comes before the pool check, so an empty list succeeds with an empty map even without a pool.
  // It also keeps an empty IN list, which MySQL rejects, out of the statement.
  if (ids.empty()) return out;
  if (!pool) return kernel::Fail(db::ErrInvalidDB());
  auto rows = db::DB(ctx, *pool).Query(ctx, sql, {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  // emplace keeps the first row for a helicopter. The ranked statements give one row each, so
  // nothing is lost; a statement without the rank would need its newest row first.
  for (const auto& r : *rows) out.emplace(r.Get<Id>(key), of(r));
  return out;
}

}  // namespace

Result<bool> ReserveAcRepository::AircraftExists(const kernel::Context& ctx, const Id& helicopter_id) {
  // An empty id is answered before the pool is looked at, so it gives false, not an error, when
  // there is no pool.
  if (helicopter_id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return Positive(
      db::DB(ctx, *pool_).QueryOne(ctx, "SELECT count(*) FROM `helicopters` WHERE `id` = ?", {helicopter_id}));
}

Result<void> ReserveAcRepository::Create(const kernel::Context& ctx, ReserveAc& ra) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), ReserveAcColumns(), ra);
}

Result<void> ReserveAcRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Only an error is passed on; the success value is dropped, so a caller cannot learn from here
  // whether a row was really deleted.
  auto done = db::SoftDeleteByID(ctx, db::DB(ctx, *pool_), "reserve_acs", id, actor);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<bool> ReserveAcRepository::ExistsActiveByInspectionID(const kernel::Context& ctx, const Id& inspection_id,
                                                             const Id& exclude) {
  if (inspection_id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  std::string sql = "SELECT count(*) FROM `reserve_acs` WHERE `inspection_id` = ? AND `deleted_at` IS NULL";
  db::Params params = {inspection_id};
  // Lets a row be checked against the others while it is being edited: if row A alone holds
  // inspection F, asking for F with exclude A counts 0 and gives false. The placeholder and its
  // value are added together so that their numbers stay equal.
  if (!exclude.Empty()) {
    sql += " AND `id` <> ?";
    params.push_back(exclude);
  }
  return Positive(db::DB(ctx, *pool_).QueryOne(ctx, sql, std::move(params)));
}

Result<bool> ReserveAcRepository::FlightInspectionExists(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // The namespace must be written out: inside the class the bare name finds this method, which
  // hides the free function.
  return inspections::FlightInspectionExists(ctx, db::DB(ctx, *pool_), id);
}

Result<std::optional<ReserveAc>> ReserveAcRepository::GetActiveByInspectionID(const kernel::Context& ctx,
                                                                              const Id& inspection_id) {
  if (inspection_id.Empty()) return std::optional<ReserveAc>();
  return GetLive(ctx, "`inspection_id` = ?", inspection_id);
}

// Has no shortcut for an empty id, unlike the lookup by inspection; the id goes to the query as it
// is.
Result<std::optional<ReserveAc>> ReserveAcRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  return GetLive(ctx, "`id` = ?", id);
}

Result<std::unordered_map<Id, ReserveAc>> ReserveAcRepository::GetLiveByIDs(const kernel::Context& ctx,
                                                                            const std::vector<Id>& ids) {
  std::unordered_map<Id, ReserveAc> out;
  const std::vector<Id> wanted = core::db::SetIDs(ids);
  if (wanted.empty()) return out;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto rows =
      FindAll(ctx, db::DB(ctx, *pool_), ReserveAcColumns(), "`id` IN (?) AND `deleted_at` IS NULL", {db::In(wanted)});
  if (!rows) return std::unexpected(rows.error());
  for (auto& ra : *rows) {
    // Copied before the row is moved into the map, so the key does not depend on an object being
    // moved from.
    const Id id = ra.id;
    out.insert_or_assign(id, std::move(ra));
  }
  return out;
}

// Runs up to three statements: the row, then its helicopter, then its flight inspection. The
// condition is pasted into the SQL, so it must be fixed text from code with exactly one
// placeholder, which id fills.
Result<std::optional<ReserveAc>> ReserveAcRepository::GetLive(const kernel::Context& ctx, std::string_view condition,
                                                              const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto found = FindOne(ctx, x, ReserveAcColumns(), std::string(condition) + " AND `deleted_at` IS NULL", {id});
  // Returns both a failed query and "no such row" unchanged; past this line the double dereference
  // is valid.
  if (!found || !*found) return found;
  // A reference into found, so the relations set below are part of what is returned.
  ReserveAc& ra = **found;
  const auto& heli = fleet::HelicopterColumns();
  // Neither relation is filtered by deleted_at, so a live reserve aircraft is read with whatever
  // row its id points to. An error in either lookup fails the whole read.
  auto aircraft = FindOne(ctx, x, heli, "`id` = ?", {ra.aircraft_id});
  if (!aircraft) return std::unexpected(aircraft.error());
  ra.aircraft = std::move(*aircraft);
  auto inspection = FindOne(ctx, x, FlightInspectionColumns(), "`id` = ?", {ra.inspection_id});
  if (!inspection) return std::unexpected(inspection.error());
  ra.inspection = std::move(*inspection);
  return found;
}

Result<std::optional<LastDailyInspection>> ReserveAcRepository::GetLastDailyInspectionByHelicopterID(
    const kernel::Context& ctx, const Id& helicopter_id) {
  if (helicopter_id.Empty()) return std::optional<LastDailyInspection>();
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto rows = db::DB(ctx, *pool_).Query(ctx, LastDailyInspectionSQL(), {helicopter_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<LastDailyInspection>();
  return DailyOf(rows->front());
}

Result<std::unordered_map<Id, LastDailyInspection>> ReserveAcRepository::GetLastDailyInspectionsByHelicopterIDs(
    const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) {
  // 3 is the helicopter's column, after the name, the short name and the time.
  return ByHelicopter<LastDailyInspection>(ctx, pool_, LastDailyInspectionsSQL(), helicopter_ids, 3, DailyOf);
}

Result<std::optional<LastDailyInspectionSummary>> ReserveAcRepository::GetLastDailyInspectionSummaryByHelicopterID(
    const kernel::Context& ctx, const Id& helicopter_id) {
  if (helicopter_id.Empty()) return std::optional<LastDailyInspectionSummary>();
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto rows = db::DB(ctx, *pool_).Query(ctx, LastDailyInspectionSummarySQL(), {helicopter_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<LastDailyInspectionSummary>();
  return SummaryOf(rows->front());
}

Result<std::unordered_map<Id, LastDailyInspectionSummary>>
ReserveAcRepository::GetLastDailyInspectionSummariesByHelicopterIDs(const kernel::Context& ctx,
                                                                    const std::vector<Id>& helicopter_ids) {
  // 0 because the summary SELECT puts the helicopter first.
  return ByHelicopter<LastDailyInspectionSummary>(ctx, pool_, LastDailyInspectionSummariesSQL(), helicopter_ids, 0,
                                                  SummaryOf);
}

Result<ReserveAcPage> ReserveAcRepository::List(const kernel::Context& ctx, std::string_view filter,
                                                std::string_view order, std::int64_t limit, std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  std::string where = " WHERE `deleted_at` IS NULL";
  db::Params params;
  // A filter of spaces only counts as no filter.
  if (const auto trimmed = kernel::text::TrimSpace(filter); !trimmed.empty()) {
    // " Appr " becomes "%appr%". HEX gives capital letters, so the SQL lowers its side as well.
    // Its output has no dashes, so an id typed with dashes matches none of the id columns.
    const std::string pattern = "%" + kernel::text::ToLowerASCII(trimmed) + "%";
    where +=
        " AND (LOWER(status) LIKE ? OR LOWER(HEX(id)) LIKE ? OR LOWER(HEX(helicopter_id)) LIKE ? OR "
        "LOWER(HEX(inspection_id)) LIKE ?)";
    // One copy for each of the four placeholders above; a further searched column needs a further
    // copy.
    params = {pattern, pattern, pattern, pattern};
  }
  return ReadPage(ctx, x, ReserveAcColumns(), where, std::move(params), order, limit, offset);
}

Result<void> ReserveAcRepository::Update(const kernel::Context& ctx, ReserveAc& ra) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Since every column is written, ra should come from a full read: a partly filled object would
  // overwrite the stored values of the rest.
  return db::SaveByID(ctx, db::DB(ctx, *pool_), ReserveAcColumns(), ra);
}

Result<bool> ReserveAcRepository::LockLive(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Without a surrounding transaction the lock ends with the statement under autocommit, so
  // callers that act on the answer need one. If a delete commits first, no live row is left to
  // match and the answer is false.
  auto rows = db::DB(ctx, *pool_).Query(
      ctx, "SELECT `id` FROM `reserve_acs` WHERE `id` = ? AND `deleted_at` IS NULL FOR UPDATE", {id});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

// ---- the service ----

namespace reserve_ac {

// Each rule holds the accepted keys, then the ascending and the descending ORDER BY text:
// "-status" gives "status DESC, created_at DESC". The second column orders rows of equal status by
// age.
const std::vector<kernel::sortkey::SortRule>& SortRules() {
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"status"}, "status ASC, created_at ASC", "status DESC, created_at DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at"}, "updated_at ASC", "updated_at DESC"},
  };
  return rules;
}

// Turns a caller's sort key into text written in this code, which is what lets the repository put
// the order straight into its SQL.
std::string NormalizeSort(std::string_view sort) {
  return SortOrder(sort, SortRules(), kReserveAcDefaultOrder);
}

}  // namespace reserve_ac

Result<bool> ReserveAcService::AircraftExists(const kernel::Context& ctx, const Id& helicopter_id) {
  return repo_->AircraftExists(ctx, helicopter_id);
}

Result<void> ReserveAcService::Create(const kernel::Context& ctx, ReserveAc& ra) {
  // Changed in place, so the caller's object shows the stored form afterwards: "APPROVED" becomes
  // "approved".
  ra.status = NormalizeReserveAcStatus(ra.status);
  return repo_->Create(ctx, ra);
}

Result<void> ReserveAcService::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  return repo_->Delete(ctx, id, actor);
}

Result<bool> ReserveAcService::ExistsActiveByInspectionID(const kernel::Context& ctx, const Id& inspection_id,
                                                          const Id& exclude) {
  return repo_->ExistsActiveByInspectionID(ctx, inspection_id, exclude);
}

Result<bool> ReserveAcService::FlightInspectionExists(const kernel::Context& ctx, const Id& id) {
  return repo_->FlightInspectionExists(ctx, id);
}

Result<std::optional<ReserveAc>> ReserveAcService::GetActiveByInspectionID(const kernel::Context& ctx,
                                                                           const Id& inspection_id) {
  return repo_->GetActiveByInspectionID(ctx, inspection_id);
}

Result<std::optional<ReserveAc>> ReserveAcService::GetByID(const kernel::Context& ctx, const Id& id) {
  return repo_->GetByID(ctx, id);
}

Result<std::unordered_map<Id, ReserveAc>> ReserveAcService::GetLiveByIDs(const kernel::Context& ctx,
                                                                         const std::vector<Id>& ids) {
  return repo_->GetLiveByIDs(ctx, ids);
}

Result<std::optional<LastDailyInspection>> ReserveAcService::GetLastDailyInspectionByHelicopterID(
    const kernel::Context& ctx, const Id& helicopter_id) {
  return repo_->GetLastDailyInspectionByHelicopterID(ctx, helicopter_id);
}

Result<std::unordered_map<Id, LastDailyInspection>> ReserveAcService::GetLastDailyInspectionsByHelicopterIDs(
    const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) {
  return repo_->GetLastDailyInspectionsByHelicopterIDs(ctx, helicopter_ids);
}

Result<std::optional<LastDailyInspectionSummary>> ReserveAcService::GetLastDailyInspectionSummaryByHelicopterID(
    const kernel::Context& ctx, const Id& helicopter_id) {
  // repo_ is held as a Repository, which has no summary read, so the cast looks for the second
  // interface on the same object. ReserveAcRepository implements both; a store that implements
  // Repository alone gives null here, and the answer is none, not an error.
  auto* summaries = dynamic_cast<reserve_ac::LastDailyInspectionSummaryRepository*>(repo_.get());
  if (!summaries) return std::optional<LastDailyInspectionSummary>();
  return summaries->GetLastDailyInspectionSummaryByHelicopterID(ctx, helicopter_id);
}

Result<std::unordered_map<Id, LastDailyInspectionSummary>>
ReserveAcService::GetLastDailyInspectionSummariesByHelicopterIDs(const kernel::Context& ctx,
                                                                 const std::vector<Id>& helicopter_ids) {
  // The same check as for one helicopter; a store without the summary read gives an empty map,
  // which looks the same as no helicopter having a summary.
  auto* summaries = dynamic_cast<reserve_ac::LastDailyInspectionSummaryRepository*>(repo_.get());
  if (!summaries) return std::unordered_map<Id, LastDailyInspectionSummary>();
  return summaries->GetLastDailyInspectionSummariesByHelicopterIDs(ctx, helicopter_ids);
}

Result<ReserveAcPage> ReserveAcService::List(const kernel::Context& ctx, std::string_view filter,
                                             std::string_view sort, std::int64_t limit, std::int64_t offset) {
  // The third argument changes meaning here: a sort key comes in, ORDER BY text goes out. Calling
  // the repository's List directly skips this step, so a raw key must not be passed there.
  return repo_->List(ctx, filter, reserve_ac::NormalizeSort(sort), limit, offset);
}

Result<void> ReserveAcService::Update(const kernel::Context& ctx, ReserveAc& ra) {
  // Repeated from Create so that an edit cannot store a spelling of the status that an insert
  // would have normalised.
  ra.status = NormalizeReserveAcStatus(ra.status);
  return repo_->Update(ctx, ra);
}

Result<bool> ReserveAcService::LockLive(const kernel::Context& ctx, const Id& id) { return repo_->LockLive(ctx, id); }

}  // namespace inspections
