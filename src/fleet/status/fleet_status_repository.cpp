/*
 * Stores fleet status sheets with their maintenance schedules and file links, and reads them back
 * complete with helicopter and, for a single sheet, file attachments. Reads run in two steps: Read
 * fetches the bare sheets, then Load adds what hangs off them with one statement per kind, so the
 * cost does not grow with the number of sheets. Writes that touch several tables run in one
 * transaction, and Update and MarkServiced take the sheet's row lock before they touch its
 * children. Flight totals come from a summary statement that the constructor builds once and later
 * calls only fill with ids.
 */
#include "fleet/status/fleet_status_repository.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/db/id_list.hpp"
#include "core/schema/probe_cache.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace fleet {

namespace db = core::db;

namespace {

// New ids for the entries without one, handed out in ascending order so that
// reading by id gives the entries back in the order they were written (ids
// of one millisecond are otherwise random among themselves).
template <class T>
void AssignOrderedIds(std::vector<T>& entries) {
  // Entries that already have an id keep it; only the blank ones draw from fresh. With ids {"", X,
  // ""} two ids a < b are made, the first entry gets a and the third gets b. Both loops test the
  // same condition, so next cannot run past the end.
  std::vector<Id> fresh;
  for (const auto& e : entries) {
    if (e.id.Empty()) fresh.push_back(kernel::uuidv7::MustNew());
  }
  std::sort(fresh.begin(), fresh.end());
  auto next = fresh.begin();
  for (auto& e : entries) {
    if (e.id.Empty()) e.id = *next++;
  }
}

// One insert of every entry of a child table, each owned by owner.
template <class T>
kernel::Result<void> InsertChildren(const kernel::Context& ctx, db::Executor& x, const db::ColumnTable<T>& columns,
                                    std::vector<T>& entries, const Id& owner) {
  // Without entries no statement is sent, so a sheet with empty lists costs no child insert.
  if (entries.empty()) return {};
  AssignOrderedIds(entries);
  std::vector<db::Params> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    // The owner overwrites whatever the entry carried, so an entry copied from another sheet ends
    // up under this one. Entries are changed in place: after the insert the caller's sheet holds
    // the ids and owner that were written.
    e.fleet_status_id = owner;
    rows.push_back(columns.Values(e));
  }
  auto done = db::Insert(ctx, x, columns.Table(), columns.Names(), std::move(rows), {.timestamps = false});
  if (!done) return std::unexpected(done.error());
  return {};
}

// The child rows of the owners, in creation order.
template <class T>
kernel::Result<std::vector<T>> ReadChildren(const kernel::Context& ctx, db::Executor& x,
                                            const db::ColumnTable<T>& columns, const std::vector<Id>& owners) {
  std::vector<T> out;
  // Returns before the query, so the IN list has at least one id.
  if (owners.empty()) return out;
  auto rows = x.Query(ctx,
                      "SELECT " + columns.SelectList() + " FROM " + db::QuoteIdent(columns.Table()) +
                          " WHERE `fleet_status_id` IN (?) ORDER BY `id`",
                      {db::In(owners)});
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(columns.Decode(row));
  return out;
}

// The helicopters of ids by id, in one statement (none for no ids).
kernel::Result<std::map<Id, Helicopter>> ReadHelicopters(const kernel::Context& ctx, db::Executor& x,
                                                         const std::set<Id>& ids) {
  // The WHERE clause names only the ids and has no live check, unlike the sheet reads. An id
  // without a row is simply absent from the map, and callers have to look it up with find.
  std::map<Id, Helicopter> out;
  if (ids.empty()) return out;
  const auto& columns = HelicopterColumns();
  auto rows = x.Query(ctx, "SELECT " + columns.SelectList() + " FROM `helicopters` WHERE `id` IN (?)", {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    Helicopter h = columns.Decode(row);
    // The pair builds its key from h.id first and moves h into the value second, so the key is
    // read before h is emptied.
    out.emplace(h.id, std::move(h));
  }
  return out;
}

// Takes the live sheet's row lock; ErrNotFound() without a live sheet.
kernel::Result<void> LockLive(const kernel::Context& ctx, db::Executor& x, const Id& id) {
  // The lock lasts until the surrounding transaction ends, so ctx has to be the context of an open
  // transaction. Outside one the lock would be gone as soon as the statement finished.
  auto row =
      x.QueryOne(ctx, "SELECT `id` FROM `fleet_statuses` WHERE `id` = ? AND `deleted_at` IS NULL FOR UPDATE", {id});
  if (!row) return std::unexpected(row.error());
  return {};
}

// ---- the summary statement ----

// The joins from a flight data row `fd` up to its reserve aircraft `ra`, each
// joined row live.
constexpr std::string_view kChainJoins =
    " JOIN `missions` `m` ON `m`.`id` = `fd`.`mission_id` AND `m`.`deleted_at` IS NULL"
    " JOIN `flights` `f` ON `f`.`id` = `m`.`flight_id` AND `f`.`deleted_at` IS NULL"
    " JOIN `takeover_acs` `ta` ON `ta`.`id` = `f`.`takeover_ac_id` AND `ta`.`deleted_at` IS NULL"
    " JOIN `reserve_acs` `ra` ON `ra`.`id` = `ta`.`reserve_ac_id` AND `ra`.`deleted_at` IS NULL";

// A summary figure whose table may be missing from the database. The constructor turns each one
// either into a joined subquery or into a constant 0, under the same result column.
struct OptionalFigure {
  std::string_view table;
  std::string_view alias;
  std::string_view column;     // the result column
  std::string_view aggregate;  // over the section's rows `hf`
};

// The position in this array is also the index into the constructor's present flags. Two figures
// sum a column and count a NULL as 0, while the logging figure counts rows, so three rows in
// logging_slings give 3 whatever they contain. A new entry also needs its column read in
// GetSummaryStatsByHelicopterIDs.
constexpr std::array<OptionalFigure, 3> kOptionalFigures = {{
    {"heslo_flights", "heslo_stats", "total_hoist_rotations", "COALESCE(SUM(COALESCE(`hf`.`rot`, 0)), 0)"},
    {"logging_slings", "logging_stats", "total_logging_rotations", "COUNT(`hf`.`id`)"},
    {"hec_flights", "hec_stats", "total_hec_rotations", "COALESCE(SUM(COALESCE(`hf`.`hec_cycle`, 0)), 0)"},
}};

}  // namespace

// Looks up which optional tables exist and fixes the summary statement for the life of the object,
// so a table added later is picked up only by a newly built repository. Without a pool nothing is
// probed, and the optional figures count as missing.
FleetStatusRepository::FleetStatusRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {
  std::array<bool, kOptionalFigures.size()> present{};
  if (pool_) {
    core::schema::SchemaCache probe(*pool_);
    for (std::size_t i = 0; i < kOptionalFigures.size(); ++i) {
      present[i] = probe.HasTable(kernel::Context::Background(), kOptionalFigures[i].table);
    }
  }
  // One row per helicopter of the IN lists that has live flight data; every
  // row of an optional table hangs off such flight data, so the figures
  // joined to it miss none.
  std::string select =
      "SELECT `flight_stats`.`helicopter_id` AS `helicopter_id`,"
      " COALESCE(`flight_stats`.`flight_count`, 0) AS `flight_count`,"
      " COALESCE(`flight_stats`.`total_duration_nanoseconds`, 0) AS `total_duration_nanoseconds`,"
      " COALESCE(`flight_stats`.`total_landing_count`, 0) AS `total_landing_count`,"
      " COALESCE(`flight_stats`.`total_rotor_brake_cycles`, 0) AS `total_rotor_brake_cycles`,"
      " COALESCE(`flight_stats`.`total_hook_releases`, 0) AS `total_hook_releases`";
  // Grouping happens inside the subquery, so it yields one row per helicopter to which the
  // optional figures can be joined. The id filter also sits inside, which keeps the grouping to
  // the helicopters asked for instead of the whole flight_data table.
  std::string from =
      " FROM (SELECT `ra`.`helicopter_id` AS `helicopter_id`, COUNT(`fd`.`id`) AS `flight_count`,"
      " COALESCE(SUM(`fd`.`duration`), 0) AS `total_duration_nanoseconds`,"
      " COALESCE(SUM(`fd`.`landing_count`), 0) AS `total_landing_count`,"
      " COALESCE(SUM(`fd`.`rotor_brake_cycle`), 0) AS `total_rotor_brake_cycles`,"
      " COALESCE(SUM(`fd`.`hook_releases`), 0) AS `total_hook_releases`,"
      " COALESCE(MAX(`fd`.`max_n1`), 0) AS `peak_max_n1`,"
      " COALESCE(MAX(`fd`.`max_n2`), 0) AS `peak_max_n2`"
      " FROM `flight_data` `fd`" +
      std::string(kChainJoins) +
      " WHERE `fd`.`deleted_at` IS NULL AND `ra`.`helicopter_id` IN (?) GROUP BY `ra`.`helicopter_id`) `flight_stats`";
  // Counts the IN (?) lists in the statement, starting with the one in flight_stats. It must rise
  // with every further list, because the query passes exactly this many parameters.
  summary_params_ = 1;
  // Each figure is summed per helicopter in its own subquery before it is joined. Joining the raw
  // rows instead would repeat the flight data: a flight of duration 60 with three heslo rows would
  // count as 180.
  for (std::size_t i = 0; i < kOptionalFigures.size(); ++i) {
    const auto& fig = kOptionalFigures[i];
    const std::string column = db::QuoteIdent(fig.column);
    if (!present[i]) {
      // The column is still selected when its table is missing, so the reader finds the same
      // column names in every database.
      select += ", 0 AS " + column;
      continue;
    }
    const std::string alias = db::QuoteIdent(fig.alias);
    // The LEFT JOIN leaves NULL for a helicopter that has flights but no rows in this table; it is
    // turned into 0 here.
    select += ", COALESCE(" + alias + "." + column + ", 0) AS " + column;
    from += " LEFT JOIN (SELECT `ra`.`helicopter_id` AS `helicopter_id`, " + std::string(fig.aggregate) + " AS " +
            column + " FROM " + db::QuoteIdent(fig.table) +
            " `hf` JOIN `flight_data` `fd` ON `fd`.`id` = `hf`.`flight_data_id` AND `fd`.`deleted_at` IS NULL" +
            std::string(kChainJoins) + " WHERE `ra`.`helicopter_id` IN (?) GROUP BY `ra`.`helicopter_id`) " + alias +
            " ON " + alias + ".`helicopter_id` = `flight_stats`.`helicopter_id`";
    // With all three optional tables present the count ends at 4, with none it stays at 1.
    ++summary_params_;
  }
  select +=
      ", COALESCE(`flight_stats`.`peak_max_n1`, 0) AS `peak_max_n1`,"
      " COALESCE(`flight_stats`.`peak_max_n2`, 0) AS `peak_max_n2`";
  summary_sql_ = select + from;
}

// Goes through the batch read with a single id. A helicopter without live flight data has no row
// there and gets default figures, not an error.
kernel::Result<FleetStatusSummaryStats> FleetStatusRepository::GetSummaryStatsByHelicopterID(const kernel::Context& ctx,
                                                                                             const Id& helicopter_id) {
  auto stats = GetSummaryStatsByHelicopterIDs(ctx, {helicopter_id});
  if (!stats) return std::unexpected(stats.error());
  const auto it = stats->find(helicopter_id);
  return it == stats->end() ? FleetStatusSummaryStats{} : it->second;
}

kernel::Result<std::unordered_map<Id, FleetStatusSummaryStats>> FleetStatusRepository::GetSummaryStatsByHelicopterIDs(
    const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) {
  std::unordered_map<Id, FleetStatusSummaryStats> out;
  const std::vector<Id> ids = db::SetIDs(helicopter_ids);
  if (ids.empty()) return out;
  // Every IN list takes the same ids, so the list is repeated once per placeholder: with two
  // optional tables present that is three copies. The count and value form of the constructor is
  // meant, hence parentheses and not braces.
  db::Params params(summary_params_, db::In(ids));
  auto rows = DB(ctx).Query(ctx, summary_sql_, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Columns are looked up by name, so their order in the statement may change freely, but each
    // alias must match the name used here.
    const auto num = [&](std::string_view name) { return row.Get<std::int64_t>(row.IndexOf(name)); };
    const auto real = [&](std::string_view name) { return row.Get<double>(row.IndexOf(name)); };
    out.insert_or_assign(row.Get<Id>(row.IndexOf("helicopter_id")),
                         FleetStatusSummaryStats{
                             .FlightCount = num("flight_count"),
                             .TotalDurationNanoseconds = num("total_duration_nanoseconds"),
                             .TotalLandingCount = num("total_landing_count"),
                             .TotalRotorBrakeCycles = num("total_rotor_brake_cycles"),
                             .TotalHookReleases = num("total_hook_releases"),
                             .TotalHoistRotations = num("total_hoist_rotations"),
                             .TotalLoggingRotations = num("total_logging_rotations"),
                             .TotalHecRotations = num("total_hec_rotations"),
                             .PeakMaxN1 = real("peak_max_n1"),
                             .PeakMaxN2 = real("peak_max_n2"),
                         });
  }
  return out;
}

// ---- reads ----

kernel::Result<std::vector<FleetStatus>> FleetStatusRepository::Read(const kernel::Context& ctx,
                                                                     const std::string& condition, db::Params params,
                                                                     std::string_view order, std::int64_t limit,
                                                                     std::int64_t offset) const {
  // The condition is SQL text with placeholders, and its values belong in params in the same
  // order. A limit of 0 or less reads all matching rows and ignores the offset.
  const auto& columns = FleetStatusColumns();
  std::string sql = "SELECT " + columns.SelectList() + " FROM `fleet_statuses` WHERE " + condition;
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    // Limit and offset are appended last because their placeholders follow those of the condition.
    // A negative offset becomes 0, so limit 20 with offset -5 reads the first 20 rows.
    params.emplace_back(limit);
    params.emplace_back(offset > 0 ? offset : 0);
  }
  auto rows = DB(ctx).Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<FleetStatus> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(columns.Decode(row));
  return out;
}

// Completes the sheets in place. The children of all sheets are read together and then dealt out
// by owner id, instead of being queried sheet by sheet. On an error the rows have not been changed
// yet, since they are filled only after the last read.
kernel::Result<void> FleetStatusRepository::Load(const kernel::Context& ctx, std::vector<FleetStatus>& rows,
                                                 bool attachments) const {
  if (rows.empty()) return {};
  auto& x = DB(ctx);
  std::vector<Id> ids;
  std::set<Id> helicopter_ids;
  // Holds pointers into rows, so rows must not grow, shrink or be reordered until the children
  // have been handed out.
  std::map<Id, FleetStatus*> by_id;
  for (auto& fs : rows) {
    ids.push_back(fs.id);
    helicopter_ids.insert(fs.helicopter_id);
    by_id.emplace(fs.id, &fs);
  }
  auto helicopters = ReadHelicopters(ctx, x, helicopter_ids);
  if (!helicopters) return std::unexpected(helicopters.error());
  auto schedules = ReadChildren(ctx, x, MaintenanceScheduleColumns(), ids);
  if (!schedules) return std::unexpected(schedules.error());
  auto links = ReadChildren(ctx, x, FleetStatusFileColumns(), ids);
  if (!links) return std::unexpected(links.error());
  // Only GetByID asks for attachments. The list reads skip this query, and their links carry just
  // the attachment id.
  if (attachments && !links->empty()) {
    std::vector<Id> attachment_ids;
    for (const auto& l : *links) attachment_ids.push_back(l.file_attachment_id);
    auto found = files::ReadAttachmentsWithFiles(ctx, x, attachment_ids);
    if (!found) return std::unexpected(found.error());
    std::map<Id, const files::Attachment*> by_attachment;
    for (const auto& a : *found) by_attachment.emplace(a.id, &a);
    for (auto& l : *links) {
      // Copied, not moved, because several links may name the same attachment. A link whose
      // attachment was not found keeps its attachment unset.
      if (auto it = by_attachment.find(l.file_attachment_id); it != by_attachment.end()) l.attachment = *it->second;
    }
  }
  for (auto& fs : rows) {
    // Copied as well, since several sheets can belong to one helicopter. A sheet whose helicopter
    // row is missing stays in the result without one.
    if (auto it = helicopters->find(fs.helicopter_id); it != helicopters->end()) fs.helicopter = it->second;
  }
  // at() finds every owner, because the children were selected by the very ids that are the keys
  // of by_id. They arrive ordered by id, and appending keeps that order within each sheet.
  for (auto& s : *schedules) by_id.at(s.fleet_status_id)->maintenance_schedules.push_back(std::move(s));
  for (auto& l : *links) by_id.at(l.fleet_status_id)->files.push_back(std::move(l));
  return {};
}

// A missing or deleted sheet is an empty optional and not an error, so callers must check both the
// result and the optional.
kernel::Result<std::optional<FleetStatus>> FleetStatusRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  auto rows = Read(ctx, "`id` = ? AND `deleted_at` IS NULL", {id}, {}, 1, 0);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<FleetStatus>();
  if (auto loaded = Load(ctx, *rows, true); !loaded) return std::unexpected(loaded.error());
  return std::optional<FleetStatus>(std::move(rows->front()));
}

kernel::Result<LatestFleetStatuses> FleetStatusRepository::LatestByHelicopterIDs(
    const kernel::Context& ctx, const std::vector<Id>& helicopter_ids) {
  // Blank and repeated ids are dropped: {A, "", B, A} becomes {A, B}. The search is linear, which
  // suits the page-sized lists it is used for.
  std::vector<Id> kept;
  for (const auto& id : helicopter_ids) {
    if (!id.Empty() && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  }
  LatestFleetStatuses out;
  if (kept.empty()) return out;
  // The newest live sheet of each helicopter, each found off the index by
  // its helicopter: however many sheets a helicopter has, one is read.
  auto newest = Read(ctx,
                     "`id` IN (SELECT (SELECT `s`.`id` FROM `fleet_statuses` `s` WHERE `s`.`helicopter_id` = `h`.`id`"
                     " AND `s`.`deleted_at` IS NULL ORDER BY `s`.`created_at` DESC, `s`.`id` DESC LIMIT 1)"
                     " FROM `helicopters` `h` WHERE `h`.`id` IN (?))",
                     {db::In(kept)}, {}, 0, 0);
  if (!newest) return std::unexpected(newest.error());
  if (auto loaded = Load(ctx, *newest, false); !loaded) return std::unexpected(loaded.error());
  // A helicopter without a live sheet made the inner SELECT yield NULL, which matches no id. It
  // therefore has no entry in the result, and callers must expect the gap.
  for (auto& fs : *newest) {
    // The map is keyed by the text of FleetStatusKey and not by the id itself, so lookups have to
    // build their key with the same function.
    std::string key = FleetStatusKey(fs.helicopter_id);
    out.emplace(std::move(key), std::move(fs));
  }
  return out;
}

kernel::Result<FleetStatusPage> FleetStatusRepository::List(const kernel::Context& ctx, std::string_view filter,
                                                            std::string_view sort, std::int64_t limit,
                                                            std::int64_t offset) {
  // The count and the page share this condition and its parameters. A change to the filter made
  // here reaches both, so the total keeps matching the rows that can be paged through.
  std::string condition = "`deleted_at` IS NULL";
  db::Params params;
  // Lowercased because the statement compares against LOWER(HEX(...)). A filter of " 3F " becomes
  // "3f" and then the pattern "%3f%", while a filter of blanks only adds no condition.
  const std::string text = kernel::text::ToLowerASCII(kernel::text::TrimSpace(filter));
  if (!text.empty()) {
    // The pattern keeps the filter's own wildcards.
    condition += " AND (LOWER(HEX(`id`)) LIKE ? OR LOWER(HEX(`helicopter_id`)) LIKE ?)";
    const std::string like = "%" + text + "%";
    params = {like, like};
  }
  // Takes a copy of params, since the same values are moved into the page read below. The total
  // covers all matches, not just the page.
  auto total = DB(ctx).QueryOne(ctx, "SELECT COUNT(*) FROM `fleet_statuses` WHERE " + condition, params);
  if (!total) return std::unexpected(total.error());
  auto rows = Read(ctx, condition, std::move(params), sort.empty() ? std::string_view("`created_at` DESC") : sort,
                   limit, offset);
  if (!rows) return std::unexpected(rows.error());
  if (auto loaded = Load(ctx, *rows, false); !loaded) return std::unexpected(loaded.error());
  return FleetStatusPage{.rows = std::move(*rows), .total = total->Get<std::int64_t>(0)};
}

kernel::Result<FleetStatusServiceLogPage> FleetStatusRepository::ListServiceHistoryByHelicopterID(
    const kernel::Context& ctx, const Id& helicopter_id, std::int64_t limit, std::int64_t offset) {
  // The log is read by helicopter and not by sheet, so it includes entries of sheets that have
  // since been deleted.
  auto& x = DB(ctx);
  auto total =
      x.QueryOne(ctx, "SELECT COUNT(*) FROM `fleet_status_service_logs` WHERE `helicopter_id` = ?", {helicopter_id});
  if (!total) return std::unexpected(total.error());
  const auto& columns = FleetStatusServiceLogColumns();
  std::string sql = "SELECT " + columns.SelectList() +
                    " FROM `fleet_status_service_logs` WHERE `helicopter_id` = ?"
                    " ORDER BY `serviced_at` DESC, `created_at` DESC";
  db::Params params = {helicopter_id};
  // As in Read, a limit of 0 or less returns the whole history and ignores the offset.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset > 0 ? offset : 0);
  }
  auto rows = x.Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  FleetStatusServiceLogPage page{.total = total->Get<std::int64_t>(0)};
  page.rows.reserve(rows->size());
  for (const auto& row : *rows) page.rows.push_back(columns.Decode(row));
  // Every row has the same helicopter, so it is read once and copied into each. An empty page
  // skips that read, and a missing helicopter row leaves the field unset.
  if (!page.rows.empty()) {
    auto helicopters = ReadHelicopters(ctx, x, {helicopter_id});
    if (!helicopters) return std::unexpected(helicopters.error());
    if (auto it = helicopters->find(helicopter_id); it != helicopters->end()) {
      for (auto& log : page.rows) log.helicopter = it->second;
    }
  }
  return page;
}

// ---- writes ----

kernel::Result<void> FleetStatusRepository::Create(const kernel::Context& ctx, FleetStatus& fs) {
  // The sheet goes in before its children, which refer to it by id, and a failure in any insert
  // undoes them all. fs is filled in as a side effect, so after success the caller can use its id
  // and times.
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = DB(tx);
    // Has to run before the column values are taken and before fs.id is passed on as the owner of
    // the children.
    fs.BeforeCreate();
    // Both times come from one clock reading, so a new sheet has created_at equal to updated_at.
    fs.created_at = fs.updated_at = db::NowUTC();
    const auto& columns = FleetStatusColumns();
    auto row = db::Insert(tx, x, "fleet_statuses", columns.Names(), {columns.Values(fs)}, {.timestamps = false});
    if (!row) return std::unexpected(row.error());
    if (auto done = InsertChildren(tx, x, MaintenanceScheduleColumns(), fs.maintenance_schedules, fs.id); !done) {
      return done;
    }
    return InsertChildren(tx, x, FleetStatusFileColumns(), fs.files, fs.id);
  });
}

kernel::Result<void> FleetStatusRepository::Update(const kernel::Context& ctx, FleetStatus& fs) {
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = DB(tx);
    // The lock keeps a concurrent MarkServiced from reading schedules that
    // this update is about to replace.
    if (auto locked = LockLive(tx, x, fs.id); !locked) {
      // A sheet that is gone or deleted counts as success with nothing written. Callers that must
      // report a missing sheet have to look it up themselves, ideally under WithRowLocked.
      if (locked.error().Is(db::ErrNotFound())) return {};
      return locked;
    }
    fs.updated_at = db::NowUTC();
    // Only the listed columns change. The creation columns are left out, so whatever fs holds for
    // them does not reach the database.
    auto row = db::Update(tx, x, "fleet_statuses",
                          {{"helicopter_id", fs.helicopter_id},
                           {"status", fs.status},
                           {"serviced_at", fs.serviced_at},
                           {"mcf", fs.mcf},
                           {"nsr", fs.nsr},
                           {"updated_by", fs.updated_by},
                           {"updated_at", *fs.updated_at}},
                          "`id` = ? AND `deleted_at` IS NULL", {fs.id}, false);
    if (!row) return std::unexpected(row.error());
    // Children are replaced as a whole, so fs must carry the full lists; an entry left out is
    // lost. The delete has to come before the inserts because kept entries go back in under their
    // old ids. With A and B stored and a sheet carrying A and one new entry, A returns with its
    // id, B disappears and the new entry gets a fresh id.
    for (const char* table : {"maintenance_schedules", "fleet_status_files"}) {
      auto gone = x.Exec(tx, "DELETE FROM " + db::QuoteIdent(table) + " WHERE `fleet_status_id` = ?", {fs.id});
      if (!gone) return std::unexpected(gone.error());
    }
    if (auto done = InsertChildren(tx, x, MaintenanceScheduleColumns(), fs.maintenance_schedules, fs.id); !done) {
      return done;
    }
    return InsertChildren(tx, x, FleetStatusFileColumns(), fs.files, fs.id);
  });
}

kernel::Result<void> FleetStatusRepository::WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) {
  // Lets a caller read, decide and write while the sheet is held. fn should pass the context it
  // receives to the repository calls it makes, because DB picks its executor from that context.
  return db::WithRowLocked(ctx, *pool_, "fleet_statuses", id, fn);
}

kernel::Result<void> FleetStatusRepository::InTransaction(const kernel::Context& ctx, const Body& fn) {
  return db::WithTransaction(ctx, *pool_, fn);
}

kernel::Result<void> FleetStatusRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  // One time serves both deleted_at and updated_at. The row is only marked, and its schedules and
  // file links stay in their tables.
  const auto now = db::NowUTC();
  auto done = DB(ctx).Exec(ctx,
                           "UPDATE `fleet_statuses` SET `deleted_at` = ?, `deleted_by` = ?, `updated_by` = ?,"
                           " `updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL",
                           {now, actor, actor, now, id});
  // The number of changed rows is not looked at, so deleting a missing sheet succeeds. A second
  // delete matches nothing and leaves the first deletion's time and actor in place.
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<void> FleetStatusRepository::MarkServiced(const kernel::Context& ctx, const Id& id,
                                                         TimePoint serviced_at, const Id& actor) {
  // Moves the open schedules into the service log and marks the sheet serviced as one unit, so a
  // failure leaves neither a log without the status nor deleted schedules without a log.
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto& x = DB(tx);
    auto row = x.QueryOne(tx,
                          "SELECT `helicopter_id` FROM `fleet_statuses` WHERE `id` = ? AND `deleted_at` IS NULL"
                          " FOR UPDATE",
                          {id});
    // Unlike Update, a missing or deleted sheet is passed on as an error here.
    if (!row) return std::unexpected(row.error());
    const Id helicopter_id = row->Get<Id>(0);
    // Read only after the row lock is held. Update takes the same lock first, so the schedules
    // logged here are the ones deleted below.
    auto schedules = ReadChildren(tx, x, MaintenanceScheduleColumns(), {id});
    if (!schedules) return std::unexpected(schedules.error());
    // Without schedules there is nothing to log, but the status and service time are still set. A
    // repeated call therefore adds no second set of log entries unless new schedules were saved in
    // between.
    if (!schedules->empty()) {
      const auto now = db::NowUTC();
      std::vector<FleetStatusServiceLog> logs;
      logs.reserve(schedules->size());
      for (const auto& s : *schedules) {
        logs.push_back({.fleet_status_id = id,
                        .helicopter_id = helicopter_id,
                        .inspection_type = s.inspection_type,
                        .type = s.type,
                        .due = s.due,
                        .ext = s.ext,
                        .serviced_at = serviced_at,
                        .created_at = now,
                        .created_by = actor});
      }
      // The schedules came in id order, and the new log ids ascend in that same order, so the log
      // keeps their sequence.
      AssignOrderedIds(logs);
      const auto& columns = FleetStatusServiceLogColumns();
      std::vector<db::Params> values;
      for (const auto& log : logs) values.push_back(columns.Values(log));
      auto logged = db::Insert(tx, x, columns.Table(), columns.Names(), std::move(values), {.timestamps = false});
      if (!logged) return std::unexpected(logged.error());
      // Runs after the log insert, since the log rows are the only place where the schedules live
      // on. File links are not touched.
      auto gone = x.Exec(tx, "DELETE FROM `maintenance_schedules` WHERE `fleet_status_id` = ?", {id});
      if (!gone) return std::unexpected(gone.error());
    }
    // Runs with or without schedules, under the lock taken at the start. updated_at comes from a
    // fresh clock reading and may be slightly later than the created_at of the log rows.
    auto done = x.Exec(tx,
                       "UPDATE `fleet_statuses` SET `status` = ?, `serviced_at` = ?, `updated_by` = ?, `updated_at` = ?"
                       " WHERE `id` = ? AND `deleted_at` IS NULL",
                       {std::string(kFleetStatusServiced), serviced_at, actor, db::NowUTC(), id});
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

}  // namespace fleet
