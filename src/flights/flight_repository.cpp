/*
 * Builds and runs the SQL for flights. Each public read describes itself as a Read value (join,
 * condition, parameters, preload set), and Rows turns that into one SELECT, decodes the rows and
 * then preloads their takeovers. First narrows such a read to one row, and Page puts a count
 * before it, so both end in Rows. Writes go straight to the database helpers. The only state is
 * the pool, and methods that reach the database first fail with ErrInvalidDB when it is null.
 */
#include "flights/flight_repository.hpp"

#include <utility>

#include "core/db/handle.hpp"
#include "core/db/save.hpp"
#include "flights/mission_code.hpp"
#include "flights/records.hpp"
#include "flights/takeover_view.hpp"

namespace flights {

namespace db = core::db;
using kernel::Result;

namespace {

// Newest flight date first; created_at orders the flights that share a date.
constexpr std::string_view kDefaultOrder = "flights.date DESC, flights.created_at DESC";
// As an inner join it drops flights without a live duty roster. It has no placeholder, so the
// parameters still start with those of the condition.
constexpr std::string_view kRosterJoin = " JOIN duty_rosters dr ON dr.flight_id = flights.id AND dr.deleted_at IS NULL";

// The stored columns, the two derived ids and, with names, the two names.
std::string SelectList(bool names) {
  // The aliases dr and ta inside these subqueries hide the same aliases of an outer join, so a
  // read may join duty_rosters or takeover_acs itself. LIMIT 1 keeps each subquery to a single
  // value, and no live match gives NULL.
  std::string out = FlightColumns().SelectList("flights") +
                    ", (SELECT dr.id FROM duty_rosters dr WHERE dr.flight_id = flights.id AND dr.deleted_at IS NULL "
                    "LIMIT 1) AS duty_roster_id"
                    ", (SELECT ta.reserve_ac_id FROM takeover_acs ta WHERE ta.id = flights.takeover_ac_id AND "
                    "ta.deleted_at IS NULL LIMIT 1) AS reserve_ac_id";
  // The aliases cu and uu exist only when kNameJoins is in the FROM part, so Rows passes the same
  // flag to both. A missing first name with the last name "Novak" gives " Novak", which TRIM cuts
  // to "Novak"; two missing names give an empty string.
  if (names) {
    out +=
        ", TRIM(CONCAT(COALESCE(cu.first_name, ''), ' ', COALESCE(cu.last_name, ''))) AS created_by_name"
        ", TRIM(CONCAT(COALESCE(uu.first_name, ''), ' ', COALESCE(uu.last_name, ''))) AS updated_by_name";
  }
  return out;
}

// Left joins keep a flight whose creator or updater is unset or has no users row.
constexpr std::string_view kNameJoins =
    " LEFT JOIN users cu ON cu.id = flights.created_by LEFT JOIN users uu ON uu.id = flights.updated_by";

// Reads the extra columns by position, so it must follow the order in SelectList and get the same
// names flag. With n stored columns, the roster id is at n, the reserve aircraft id at n + 1 and
// the two names at n + 2 and n + 3.
Flight Decode(const db::Row& row, bool names) {
  const std::size_t n = FlightColumns().Fields().size();
  Flight f = FlightColumns().Decode(row);
  f.duty_roster_id = row.Get<Id>(n);
  f.reserve_ac_id = row.Get<Id>(n + 1);
  if (names) {
    f.created_by_name = row.Get<std::string>(n + 2);
    f.updated_by_name = row.Get<std::string>(n + 3);
  }
  return f;
}

}  // namespace

// The parts of one SELECT. The values in params must stand in the order of the question marks in
// the finished text: first the condition's, then the tail's. A condition starts with " AND "
// because From appends it to an existing WHERE.
struct FlightRepository::Read {
  bool names = false;
  PreloadSet preload = PreloadSet::Full;
  std::string join;       // an inner join of the condition
  std::string condition;  // AND-ed to flights.deleted_at IS NULL
  db::Params params;
  std::string order;
  std::string tail;  // " LIMIT ..." after the order

  // The list filters of a query: the mission code search and the date.
  void Filter(const flight::ListQuery& q) {
    // An empty search or date adds no condition. The filter appends, so it runs after the read's
    // own condition is set: creator 7 with search "M-04" gives the parameters 7, "%M-04%",
    // matching the order of the placeholders.
    if (!q.search.empty()) {
      condition += " AND flights.mission_code LIKE ?";
      params.emplace_back("%" + q.search + "%");
    }
    if (!q.date.empty()) {
      condition += " AND flights.date = ?";
      params.emplace_back(q.date);
    }
  }
  // Shared by the count and the row query, so both select the same flights. The count can leave
  // out the names because nothing in a condition refers to cu or uu.
  std::string From(bool with_names) const {
    return " FROM flights" + join + (with_names ? std::string(kNameJoins) : "") + " WHERE flights.deleted_at IS NULL" +
           condition;
  }
};

FlightRepository::FlightRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

// The preloads run on the same handle as the SELECT and only for the rows it returned. If they
// fail, the whole read fails instead of returning flights with partly filled takeovers.
Result<std::vector<Flight>> FlightRepository::Rows(const kernel::Context& ctx, const Read& read) const {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  std::string sql = "SELECT " + SelectList(read.names) + read.From(read.names);
  if (!read.order.empty()) sql += " ORDER BY " + read.order;
  sql += read.tail;
  auto rows = x.Query(ctx, sql, read.params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Flight> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(Decode(r, read.names));
  if (auto loaded = PreloadTakeovers(ctx, x, out, read.preload); !loaded) return std::unexpected(loaded.error());
  return out;
}

// Takes its own copy of the read and overwrites order and tail. If several flights match, the
// lowest id wins, so the answer is repeatable; no match is an empty optional and not an error.
Result<std::optional<Flight>> FlightRepository::First(const kernel::Context& ctx, Read read) const {
  read.order = "flights.id";
  read.tail = " LIMIT 1";
  auto rows = Rows(ctx, read);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Flight>();
  return std::optional<Flight>(std::move(rows->front()));
}

// The count must come before the limit and offset are added to params, since its text has no
// placeholders for them. The total therefore covers all matches, not just the page.
Result<FlightPage> FlightRepository::Page(const kernel::Context& ctx, Read read, std::int64_t limit,
                                          std::int64_t offset) const {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto count = db::DB(ctx, *pool_).QueryOne(ctx, "SELECT COUNT(*)" + read.From(false), read.params);
  if (!count) return std::unexpected(count.error());
  FlightPage page;
  page.total = count->Get<std::int64_t>(0);
  // A limit of zero or less returns every match and ignores the offset. With limit 20 and offset
  // -5 the query runs as LIMIT 20 OFFSET 0.
  if (limit > 0) {
    read.tail = " LIMIT ? OFFSET ?";
    read.params.emplace_back(limit);
    read.params.emplace_back(offset > 0 ? offset : 0);
  }
  auto rows = Rows(ctx, read);
  if (!rows) return std::unexpected(rows.error());
  page.flights = std::move(*rows);
  return page;
}

Result<void> FlightRepository::Create(const kernel::Context& ctx, Flight& f) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Runs before Values copies the fields, so that whatever it changes in f reaches the insert.
  // Timestamps the caller has already set are kept.
  f.BeforeCreate();
  const auto now = db::NowUTC();
  if (!f.created_at) f.created_at = now;
  if (!f.updated_at) f.updated_at = now;
  const auto& t = FlightColumns();
  std::vector<std::string> names;
  db::Params values;
  const auto all = t.Values(f);
  // Values and Fields are parallel, so one index serves both. Skipping a field must leave out its
  // name and its value together, or the later values would land in the wrong columns. After the
  // insert, f itself still has the empty status.
  for (std::size_t i = 0; i < t.Fields().size(); ++i) {
    // An empty status is left out so that the column default applies.
    if (t.Fields()[i].Name() == "status" && f.status.empty()) continue;
    names.push_back(t.Fields()[i].Name());
    values.push_back(all[i]);
  }
  // Timestamps are off because created_at and updated_at were filled in above.
  auto done =
      db::Insert(ctx, db::DB(ctx, *pool_), t.Table(), std::move(names), {std::move(values)}, {.timestamps = false});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> FlightRepository::Update(const kernel::Context& ctx, Flight& f) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), FlightColumns(), f);
}

// The save runs on the handle taken from the transaction's context tx, not from ctx, so that it
// belongs to the transaction.
Result<bool> FlightRepository::MarkUpdatedBy(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::WithTransaction(ctx, *pool_, [&](const kernel::Context& tx) -> Result<bool> {
    return SaveFlightColumns(tx, db::DB(tx, *pool_), id, {{"updated_by", actor}});
  });
}

Result<void> FlightRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  const auto now = db::NowUTC();
  // A soft delete: the row stays and the reads here skip it. The deleted_at condition keeps the
  // first deletion's time and actor when the call is repeated, and matching no row still counts as
  // success.
  auto done = db::Update(ctx, db::DB(ctx, *pool_), "flights",
                         {{"deleted_at", now}, {"deleted_by", actor}, {"updated_by", actor}, {"updated_at", now}},
                         "`id` = ? AND `deleted_at` IS NULL", {id}, false);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::optional<Flight>> FlightRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  return First(ctx, {.names = true, .condition = " AND flights.id = ?", .params = {id}});
}

Result<std::optional<Flight>> FlightRepository::GetByTakeoverAcID(const kernel::Context& ctx, const Id& takeover_id) {
  return First(ctx, {.names = true, .condition = " AND flights.takeover_ac_id = ?", .params = {takeover_id}});
}

// The flight holds only the takeover's id, so the search goes through the live takeover row to its
// reserve aircraft.
Result<std::optional<Flight>> FlightRepository::GetByReserveAcID(const kernel::Context& ctx, const Id& reserve_ac_id) {
  return First(ctx, {.names = true,
                     .join = " JOIN takeover_acs ta ON ta.id = flights.takeover_ac_id AND ta.deleted_at IS NULL",
                     .condition = " AND ta.reserve_ac_id = ?",
                     .params = {reserve_ac_id}});
}

// Leaves names off, so created_by_name and updated_by_name are not filled, unlike in the other
// single-flight reads.
Result<std::optional<Flight>> FlightRepository::GetByDutyRosterID(const kernel::Context& ctx, const Id& roster_id) {
  return First(ctx, {.join = std::string(kRosterJoin), .condition = " AND dr.id = ?", .params = {roster_id}});
}

Result<std::vector<Flight>> FlightRepository::ListByTakeoverAcIDs(const kernel::Context& ctx,
                                                                  const std::vector<Id>& takeover_ids) {
  // An empty list is answered without a query, because IN needs at least one value. Results come
  // in no set order, and ids without a flight are simply absent.
  if (takeover_ids.empty()) return std::vector<Flight>();
  return Rows(ctx, {.condition = " AND flights.takeover_ac_id IN (?)", .params = {db::In(takeover_ids)}});
}

Result<std::vector<Flight>> FlightRepository::ListByDutyRosterIDs(const kernel::Context& ctx,
                                                                  const std::vector<Id>& roster_ids) {
  return OfDutyRosters(ctx, roster_ids, PreloadSet::Short);
}

Result<std::vector<Flight>> FlightRepository::ListWithTakeoverHeadersByDutyRosterIDs(
    const kernel::Context& ctx, const std::vector<Id>& roster_ids) {
  return OfDutyRosters(ctx, roster_ids, PreloadSet::Header);
}

// The two public roster reads differ only in how much of each takeover is preloaded.
Result<std::vector<Flight>> FlightRepository::OfDutyRosters(const kernel::Context& ctx,
                                                            const std::vector<Id>& roster_ids, PreloadSet set) const {
  if (roster_ids.empty()) return std::vector<Flight>();
  return Rows(ctx, {.preload = set,
                    .join = std::string(kRosterJoin),
                    .condition = " AND dr.id IN (?)",
                    .params = {db::In(roster_ids)}});
}

Result<FlightPage> FlightRepository::ListByUserID(const kernel::Context& ctx, const Id& user_id, std::int64_t limit,
                                                  std::int64_t offset) {
  // EXISTS instead of a join keeps a flight to one row even if the user has several crew rows on
  // it, so neither the page nor the total counts it twice.
  return Page(ctx,
              {.names = true,
               .condition = " AND EXISTS (SELECT 1 FROM duty_roster_crews c JOIN duty_rosters r ON r.id = c.roster_id "
                            "WHERE c.user_id = ? AND c.deleted_at IS NULL AND r.deleted_at IS NULL AND r.flight_id = "
                            "flights.id)",
               .params = {user_id},
               .order = std::string(kDefaultOrder)},
              limit, offset);
}

Result<FlightPage> FlightRepository::ListByCreatedBy(const kernel::Context& ctx, const Id& creator,
                                                     const flight::ListQuery& query) {
  Read read{.names = true,
            .condition = " AND flights.created_by = ?",
            .params = {creator},
            .order = query.sort.empty() ? std::string(kDefaultOrder) : query.sort};
  read.Filter(query);
  return Page(ctx, std::move(read), query.limit, query.offset);
}

// Unlike ListByCreatedBy, an empty sort here means no ORDER BY at all, and the takeovers get the
// Short preload instead of the full one.
Result<FlightPage> FlightRepository::List(const kernel::Context& ctx, const flight::ListQuery& query) {
  Read read{.names = true, .preload = PreloadSet::Short, .order = query.sort};
  read.Filter(query);
  return Page(ctx, std::move(read), query.limit, query.offset);
}

Result<std::string> FlightRepository::GetLatestMissionCodeByPrefix(const kernel::Context& ctx,
                                                                   std::string_view prefix) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return mission_code::LatestWithPrefix(ctx, db::DB(ctx, *pool_), prefix);
}

// Holds the prefix lock while fn runs, so that looking up the latest code and storing the next one
// can be a single step. fn must use the context it is given, or its statements run outside this
// transaction. If the lock fails, fn is not called.
Result<void> FlightRepository::WithMissionCodeLock(const kernel::Context& ctx, std::string_view prefix,
                                                   const std::function<Result<void>(const kernel::Context&)>& fn) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::Handle(pool_).Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> Result<void> {
    // The outermost transaction: the lock is released at its end.
    auto open = in.OpenTransaction(tx);
    if (!open) return kernel::Fail("mission code lock: no transaction");
    if (auto locked = mission_code::LockPrefix(tx, *open, prefix); !locked) return locked;
    return fn(tx);
  });
}

}  // namespace flights
