/*
 * Stores and reads flight data rows in MySQL, judges whether a row is completely filled in, and
 * guards writes with location checks. A write enters through FlightDataService, which rejects a
 * null pointer or a bad origin or destination before the repository builds any SQL. The single-row
 * reads share First, which adds the live-row condition, while the batch and page reads carry that
 * condition themselves. The SPO details come from optional tables probed once in the constructor;
 * the flags in spo_ then decide which statements run. Errors travel back as values, and a missing
 * row is an empty optional.
 */
#include "flights/flight_data.hpp"

#include <cmath>

#include "core/db/save.hpp"
#include "core/schema/probe_cache.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace flights {

namespace db = core::db;
using kernel::Result;

// ---- domain errors ----

const kernel::Error& ErrFlightDataRequired() {
  // One static object per error, built on first use, so the reference handed out stays valid.
  static const kernel::Error e("flight_data required");
  return e;
}
const kernel::Error& ErrFlightDataPilotReference() {
  static const kernel::Error e("flight_data pilot reference invalid");
  return e;
}
const kernel::Error& ErrFlightDataOriginLocationReference() {
  static const kernel::Error e("flight_data origin location reference invalid");
  return e;
}
const kernel::Error& ErrFlightDataDestinationLocationReference() {
  static const kernel::Error e("flight_data destination location reference invalid");
  return e;
}

// ---- completeness ----

namespace {

bool Set(const Id& id) { return !id.Empty(); }
// Unequal answers mean one is set and the other is not; both set or both empty gives false.
bool ExactlyOne(const Id& a, const Id& b) { return Set(a) != Set(b); }
bool Filled(const std::string& s) { return !kernel::text::TrimSpace(s).empty(); }
// NaN compares false, so it fails like zero.
bool Positive(double v) { return v > 0; }

}  // namespace

// Stops at the first field that fails, so the order of the checks does not change the answer. A
// null row counts as incomplete.
bool IsComplete(const FlightData* fd) {
  if (!fd) return false;
  const FlightData& r = *fd;
  if (!Set(r.mission_id) || !Set(r.pilot_id)) return false;
  if (!ExactlyOne(r.from_icao_id, r.from_hospital_id) || !ExactlyOne(r.to_icao_id, r.to_hospital_id)) return false;
  if (!r.take_off || !r.landing) return false;
  // One zero is enough to fail: duration 45 and landing_count 2 with pax_count 0 gives false.
  for (std::int64_t v : {r.duration, r.red, r.pax_count, r.landing_count, r.rotor_brake_cycle})
    if (v <= 0) return false;
  if (!Positive(r.max_n1) || !Positive(r.max_n2)) return false;
  if (!Filled(r.ticket_no) || !Filled(r.engine)) return false;
  if (!Filled(r.delivery_note_number) || !Filled(r.customer_name)) return false;
  if (r.flight_plan_time <= 0) return false;
  for (double v : {r.flight_plan_distance, r.flight_plan_true_course, r.fuel_before_flight, r.fuel_upload,
                   r.fuel_after_flight, r.fuel_planning})
    if (!Positive(v)) return false;
  return Filled(r.other_information);
}

// ---- FlightDataRepository ----

namespace {

// The SPO statements, each run only when its tables exist: the rows of
// every flight data row asked for, each with its flight data id first.
constexpr std::string_view kHesloFlights =
    "SELECT hf.flight_data_id, hf.id, hf.rot, hf.fuel_truck_id, fuel.name AS fuel_truck_name, hf.logging_sling_id, "
    "log.name AS logging_sling_name FROM heslo_flights hf "
    "LEFT JOIN facilities fuel ON fuel.id = hf.fuel_truck_id "
    "LEFT JOIN facilities log ON log.id = hf.logging_sling_id "
    "WHERE hf.flight_data_id IN (?) ORDER BY hf.created_at ASC";
// A sling is tied to its flight data row only through its heslo flight, so the inner join supplies
// the id that ReadInto groups by. The left join keeps a sling whose facility is not found, with a
// null sling_name.
constexpr std::string_view kHesloSlings =
    "SELECT hf.flight_data_id, hs.id, hs.heslo_flight_id, hs.facility_sling_id, sling.name AS sling_name "
    "FROM heslo_slings hs JOIN heslo_flights hf ON hf.id = hs.heslo_flight_id "
    "LEFT JOIN facilities sling ON sling.id = hs.facility_sling_id "
    "WHERE hf.flight_data_id IN (?) ORDER BY hs.created_at ASC";
constexpr std::string_view kLoggingSlings =
    "SELECT ls.flight_data_id, ls.id, ls.facility_sling_id, sling.name AS sling_name FROM logging_slings ls "
    "LEFT JOIN facilities sling ON sling.id = ls.facility_sling_id "
    "WHERE ls.flight_data_id IN (?) ORDER BY ls.created_at ASC";
constexpr std::string_view kHecFlights =
    "SELECT hf.flight_data_id, hf.id, hf.rot, hf.hec_cycle, hf.equipment_id, eq.name AS equipment_name "
    "FROM hec_flights hf LEFT JOIN facilities eq ON eq.id = hf.equipment_id "
    "WHERE hf.flight_data_id IN (?) ORDER BY hf.created_at ASC";
constexpr std::string_view kHecSlings =
    "SELECT hs.flight_data_id, hs.id, hs.hec_sling_id, sling.name AS sling_name FROM hec_slings hs "
    "LEFT JOIN facilities sling ON sling.id = hs.hec_sling_id "
    "WHERE hs.flight_data_id IN (?) ORDER BY hs.created_at ASC";
// As in the statements above, the column order is a contract with the lambda that reads the row by
// position in GetSPODetailsByFlightDataIDs: flight_data_id at 0, then id, load_category and
// quantity at 1 to 3. Moving a column here means changing that lambda too.
constexpr std::string_view kHecLoads =
    "SELECT flight_data_id, id, load_category, quantity FROM hec_loads WHERE flight_data_id IN (?) "
    "ORDER BY created_at ASC";

// Reads the statement's rows into the list of their flight data row (the
// first column) in out, one element per row by fill (from the second
// column on); rows of ids not asked for are left out.
template <class Section, class Fill>
Result<void> ReadInto(const kernel::Context& ctx, db::Executor& exec, std::string_view sql, const std::vector<Id>& ids,
                      std::unordered_map<Id, SPODetails>& out, Section section, Fill fill) {
  auto rows = exec.Query(ctx, sql, {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  // The rows arrive ordered by created_at across all ids. Appending them in turn therefore keeps
  // each flight data row's own list in that order, without a sort per id.
  for (const auto& row : *rows) {
    if (auto it = out.find(row.Get<Id>(0)); it != out.end()) section(it->second).push_back(fill(row));
  }
  return {};
}

// The columns Update writes: all but id, created_at and created_by.
bool UpdateWrites(const std::string& column) {
  // Keeps the creator and creation time as first inserted, whatever values the caller's record
  // carries.
  return column != "id" && column != "created_at" && column != "created_by";
}

}  // namespace

// The probe runs once, so a table created later is not noticed until a new repository is built.
// Without a pool there is nothing to probe, and the methods that need the database return
// ErrInvalidDB instead.
FlightDataRepository::FlightDataRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {
  if (!pool_) return;
  const kernel::Context ctx;
  core::schema::SchemaCache probe(*pool_);
  spo_.heslo_flights = probe.HasTable(ctx, "heslo_flights");
  spo_.heslo_slings = probe.HasTable(ctx, "heslo_slings");
  spo_.logging_slings = probe.HasTable(ctx, "logging_slings");
  spo_.hec_flights = probe.HasTable(ctx, "hec_flights");
  spo_.hec_slings = probe.HasTable(ctx, "hec_slings");
  spo_.hec_loads = probe.HasTable(ctx, "hec_loads");
}

Result<void> FlightDataRepository::Create(const kernel::Context& ctx, FlightData& fd) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Only empty fields are filled, so a caller may bring its own id and times. The values are set
  // on fd itself and stay there even when the insert fails.
  if (fd.id.Empty()) fd.id = kernel::uuidv7::MustNew();
  if (!fd.created_at) fd.created_at = db::NowUTC();
  // Must follow the line above: a new row without times gets the same instant for both.
  if (!fd.updated_at) fd.updated_at = fd.created_at;
  const auto& t = FlightDataColumns();
  // The automatic timestamps are turned off because both times were settled above.
  auto inserted = db::Insert(ctx, db::DB(ctx, *pool_), t.Table(), t.Names(), {t.Values(fd)}, {.timestamps = false});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

Result<void> FlightDataRepository::Update(const kernel::Context& ctx, FlightData& fd) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // Set before the loop, which reads the values out of fd; set later, the old time would be
  // written.
  fd.updated_at = db::NowUTC();
  std::string sql = "UPDATE `flight_data` SET ";
  db::Params params;
  bool first = true;
  // Each column adds its placeholder and its parameter in the same pass, so the two stay in step.
  // Two columns a and b give SET `a` = ?, `b` = ?, and the id pushed after the loop binds to the
  // WHERE.
  for (const auto& f : FlightDataColumns().Fields()) {
    if (!UpdateWrites(f.Name())) continue;
    sql += (first ? "" : ", ") + db::QuoteIdent(f.Name()) + " = ?";
    params.push_back(f.get(fd));
    first = false;
  }
  sql += " WHERE `id` = ?";
  params.push_back(fd.id);
  // The number of rows changed is not looked at, so an id that matches no row is still success.
  auto done = db::DB(ctx, *pool_).Exec(ctx, sql, std::move(params));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> FlightDataRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& by) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // One instant serves both deleted_at and updated_at. Since the statement matches only live rows,
  // a second delete changes nothing, keeps the first deletion's time and actor, and still
  // succeeds.
  const auto now = db::NowUTC();
  auto done = db::DB(ctx, *pool_).Exec(ctx,
                          "UPDATE `flight_data` SET `deleted_at` = ?, `deleted_by` = ?, `updated_by` = ?, "
                          "`updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL",
                          {now, by, by, now, id});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::optional<FlightData>> FlightDataRepository::First(const kernel::Context& ctx, std::string_view where,
                                                              db::Params params, std::string_view order) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  const auto& t = FlightDataColumns();
  // The where and order texts go into the SQL as they are, so they must come from code, with
  // values passed in params. The live-row test is joined on with AND, so a condition using OR at
  // its top level would need its own parentheses.
  std::string sql = "SELECT " + t.SelectList() + " FROM `flight_data` WHERE " + std::string(where) +
                    " AND `deleted_at` IS NULL ORDER BY " + std::string(order) + " LIMIT 1";
  auto rows = core::db::DB(ctx, *pool_).Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<FlightData>();
  return std::optional<FlightData>(t.Decode(rows->front()));
}

Result<std::optional<FlightData>> FlightDataRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  return First(ctx, "`id` = ?", {id}, "`id`");
}

Result<std::optional<FlightData>> FlightDataRepository::GetByMissionID(const kernel::Context& ctx, const Id& mission) {
  // When a mission has several live rows the newest wins, and the id settles equal creation times
  // so that the choice is stable.
  return First(ctx, "`mission_id` = ?", {mission}, "`created_at` DESC, `id`");
}

Result<std::unordered_map<Id, FlightData>> FlightDataRepository::GetByMissionIDs(const kernel::Context& ctx,
                                                                                const std::vector<Id>& missions) {
  std::unordered_map<Id, FlightData> out;
  // Answered before the pool is looked at, so an empty list succeeds without a database and no
  // empty IN list is sent.
  if (missions.empty()) return out;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  const auto& t = FlightDataColumns();
  // Each mission's rows newest first: its first row is the one GetByMissionID gives.
  auto rows = core::db::DB(ctx, *pool_).Query(ctx,
                           "SELECT " + t.SelectList() +
                               " FROM `flight_data` WHERE `mission_id` IN (?) AND `deleted_at` IS NULL ORDER BY "
                               "`mission_id`, `created_at` DESC, `id`",
                           {db::In(missions)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    FlightData fd = t.Decode(r);
    // The key is copied out first because fd is moved from in the next statement. try_emplace then
    // keeps the first row seen per mission: with rows created at 09:00 and 11:00, the 11:00 row
    // comes first and the other is dropped.
    Id mission = fd.mission_id;
    out.try_emplace(std::move(mission), std::move(fd));
  }
  return out;
}

Result<std::optional<FlightData>> FlightDataRepository::GetByFlightID(const kernel::Context& ctx, const Id& flight) {
  // Goes through the flight's live missions and picks the newest row across all of them, not one
  // per mission.
  return First(ctx, "`mission_id` IN (SELECT `id` FROM `missions` WHERE `flight_id` = ? AND `deleted_at` IS NULL)",
               {flight}, "`created_at` DESC, `id`");
}

Result<FlightDataPage> FlightDataRepository::List(const kernel::Context& ctx, const FlightDataFilter& filter,
                                                  std::int64_t limit, std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  std::string where = "`deleted_at` IS NULL";
  // The condition text and its parameters grow together and serve both the count and the page, so
  // the total matches the same filter as the rows.
  db::Params params;
  // A row without a take-off time drops out once a date is asked for, since DATE of NULL equals
  // nothing.
  if (!filter.date.empty()) {
    where += " AND DATE(`take_off`) = ?";
    params.push_back(filter.date);
  }
  if (!filter.mission_id.Empty()) {
    where += " AND `mission_id` = ?";
    params.push_back(filter.mission_id);
  }
  if (!filter.flight_data_id.Empty()) {
    where += " AND `id` = ?";
    params.push_back(filter.flight_data_id);
  }
  FlightDataPage page;
  // params is not moved here because the page query below needs it again.
  auto counted = core::db::DB(ctx, *pool_).QueryOne(ctx, "SELECT COUNT(*) FROM `flight_data` WHERE " + where, params);
  if (!counted) return std::unexpected(counted.error());
  page.total = counted->Get<std::int64_t>(0);
  const auto& t = FlightDataColumns();
  std::string sql = "SELECT " + t.SelectList() + " FROM `flight_data` WHERE " + where +
                    " ORDER BY `take_off` DESC, `created_at` DESC";
  // A limit of 0 or less returns every match and ignores the offset. MySQL takes no negative
  // offset, so limit 20 with offset -5 runs as LIMIT 20 OFFSET 0.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.push_back(limit);
    params.push_back(offset < 0 ? 0 : offset);
  }
  auto rows = core::db::DB(ctx, *pool_).Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  page.rows.reserve(rows->size());
  for (const auto& row : *rows) page.rows.push_back(t.Decode(row));
  return page;
}

Result<std::unordered_map<Id, SPODetails>> FlightDataRepository::GetSPODetailsByFlightDataIDs(
    const kernel::Context& ctx, const std::vector<Id>& ids) {
  std::unordered_map<Id, SPODetails> out;
  std::vector<Id> asked;
  for (const auto& id : ids) {
    // try_emplace reports true only for a new key, so this drops duplicates and also gives each
    // asked id its empty details. For a, empty, a, b the list becomes a, b, and both have an entry
    // even if no SPO row is found.
    if (!id.Empty() && out.try_emplace(id).second) asked.push_back(id);
  }
  if (asked.empty()) return out;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  db::Executor& exec = *pool_;
  if (spo_.heslo_flights) {
    // The section lambda must return a reference, hence the explicit auto&: a plain lambda would
    // return a copy of the list, and the rows pushed into it would be lost.
    auto read = ReadInto(
        ctx, exec, kHesloFlights, asked, out, [](SPODetails& d) -> auto& { return d.heslo.flights; },
        [](const db::Row& r) { return SPOHESLOFlight{r.Get<Id>(1), r.Get<std::int64_t>(2), r.Get<Id>(3), r.Get<std::string>(4), r.Get<Id>(5),
                            r.Get<std::string>(6)}; });
    if (!read) return std::unexpected(read.error());
  }
  // Needs both tables, since the statement joins heslo_slings to heslo_flights.
  if (spo_.heslo_slings && spo_.heslo_flights) {
    auto read = ReadInto(
        ctx, exec, kHesloSlings, asked, out, [](SPODetails& d) -> auto& { return d.heslo.slings; },
        [](const db::Row& r) { return SPOHESLOSling{r.Get<Id>(1), r.Get<Id>(2), r.Get<Id>(3), r.Get<std::string>(4)}; });
    if (!read) return std::unexpected(read.error());
  }
  if (spo_.logging_slings) {
    auto read = ReadInto(
        ctx, exec, kLoggingSlings, asked, out, [](SPODetails& d) -> auto& { return d.logging.slings; },
        [](const db::Row& r) { return SPOLoggingSling{r.Get<Id>(1), r.Get<Id>(2), r.Get<std::string>(3)}; });
    if (!read) return std::unexpected(read.error());
  }
  if (spo_.hec_flights) {
    auto read = ReadInto(
        ctx, exec, kHecFlights, asked, out, [](SPODetails& d) -> auto& { return d.hec.flights; },
        [](const db::Row& r) { return SPOHECFlight{r.Get<Id>(1), r.Get<std::int64_t>(2), r.Get<std::int64_t>(3), r.Get<Id>(4),
                          r.Get<std::string>(5)}; });
    if (!read) return std::unexpected(read.error());
  }
  // These rows carry their own flight_data_id, so unlike the heslo slings they can be read when
  // hec_flights is absent.
  if (spo_.hec_slings) {
    auto read = ReadInto(
        ctx, exec, kHecSlings, asked, out, [](SPODetails& d) -> auto& { return d.hec.slings; },
        [](const db::Row& r) { return SPOHECSling{r.Get<Id>(1), r.Get<Id>(2), r.Get<std::string>(3)}; });
    if (!read) return std::unexpected(read.error());
  }
  if (spo_.hec_loads) {
    auto read = ReadInto(
        ctx, exec, kHecLoads, asked, out, [](SPODetails& d) -> auto& { return d.hec.loads; },
        [](const db::Row& r) { return SPOHECLoad{r.Get<Id>(1), r.Get<std::string>(2), r.Get<std::int64_t>(3)}; });
    // A failure in one section returns the error alone; the sections already read are discarded.
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

Result<SPODetails> FlightDataRepository::GetSPODetailsByFlightDataID(const kernel::Context& ctx, const Id& id) {
  auto read = GetSPODetailsByFlightDataIDs(ctx, {id});
  if (!read) return std::unexpected(read.error());
  // An empty id is never entered in the map, so it ends here as empty details rather than an
  // error.
  auto it = read->find(id);
  return it == read->end() ? SPODetails() : std::move(it->second);
}

// ---- FlightDataService ----

Result<void> CheckFlightDataLocations(const FlightData& fd) {
  // Equal emptiness means both references are set or neither is. The origin is tested first, so a
  // row wrong at both ends reports only the origin error.
  if (fd.from_icao_id.Empty() == fd.from_hospital_id.Empty())
    return kernel::Fail(ErrFlightDataOriginLocationReference());
  if (fd.to_icao_id.Empty() == fd.to_hospital_id.Empty())
    return kernel::Fail(ErrFlightDataDestinationLocationReference());
  return {};
}

Result<void> FlightDataService::Create(const kernel::Context& ctx, FlightData* fd) {
  if (!fd) return kernel::Fail(ErrFlightDataRequired());
  // A rejected row returns before the repository is called, so fd gets no id or times.
  if (auto ok = CheckFlightDataLocations(*fd); !ok) return ok;
  return repo_->Create(ctx, *fd);
}

Result<void> FlightDataService::CreatePlaceholder(const kernel::Context& ctx, FlightData* fd) {
  if (!fd) return kernel::Fail(ErrFlightDataRequired());
  // Skips the location check so that a row can exist before its origin and destination are known.
  // Update does apply the check, so the first later save through it must name exactly one of each.
  return repo_->Create(ctx, *fd);
}

Result<void> FlightDataService::Update(const kernel::Context& ctx, FlightData* fd) {
  if (!fd) return kernel::Fail(ErrFlightDataRequired());
  if (auto ok = CheckFlightDataLocations(*fd); !ok) return ok;
  return repo_->Update(ctx, *fd);
}

}  // namespace flights
