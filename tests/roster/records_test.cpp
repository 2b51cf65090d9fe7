// The tables of the flight chain and the duty roster on a real server, read
// back from information_schema: keys, checks and foreign keys as declared,
// foreign keys to tables that arrive later, and the crew rows' constraints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "identity/schema_fixture.hpp"
#include "kernel/database_error.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"
#include "roster/records.hpp"
#include "support/log_capture.hpp"

namespace {

namespace db = core::db;
using ::testing::IsEmpty;

// Exact name match against the tables declared right now. The foreign key cases use the answer to
// choose between expecting a key and expecting none, so they follow the declarations instead of a
// fixed list.
bool Declared(const std::string& table) {
  const auto all = schematest::DeclaredTables();
  return std::any_of(all.begin(), all.end(), [&](const db::Table& t) { return t.name == table; });
}

// Turns what information_schema says about the current database into short strings, so a failed
// comparison prints the whole shape of an index, key or column at once. The shape helpers return
// "" both for something absent and for a failed query, but a failed query also records a test
// failure through EXPECT_TRUE, so the two can be told apart.
class ChainTablesTest : public schematest::SchemaFixture {
 protected:
  // "a,b" (columns in key order) and whether unique; empty when missing.
  std::string IndexShape(const std::string& table, const std::string& index) {
    // An aggregate without GROUP BY yields one row even when nothing matches. An index that does
    // not exist therefore arrives as a count of 0 with NULL in the other two columns, not as an
    // empty result.
    auto row = pool_->QueryOne(ctx_,
                               "SELECT COUNT(*), GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), MIN(NON_UNIQUE) "
                               "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                               "TABLE_NAME = ? AND INDEX_NAME = ?",
                               {table, index});
    EXPECT_TRUE(row.has_value());
    // Has to come before the reads below, because the column list and the uniqueness flag are NULL
    // when the count is 0.
    if (!row || row->Get<std::int64_t>(0) == 0) return "";
    // STATISTICS has one row per indexed column and NON_UNIQUE is the same in each, so MIN merely
    // picks that value; 0 means unique. idx_roster_base_date becomes "base_id,duty_date" and
    // idx_roster_flight_id becomes "flight_id unique".
    return row->Get<std::string>(1) + (row->Get<std::int64_t>(2) == 0 ? " unique" : "");
  }
  // "column -> table update/delete"; empty when missing.
  std::string ForeignKey(const std::string& table, const std::string& name) {
    // Column and target table come from KEY_COLUMN_USAGE, the update and delete rules from
    // REFERENTIAL_CONSTRAINTS. The join compares the table name as well as the constraint name, so
    // a constraint of the same name on another table cannot supply the rules.
    auto rows = pool_->Query(ctx_,
                             "SELECT k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, r.UPDATE_RULE, r.DELETE_RULE FROM "
                             "information_schema.KEY_COLUMN_USAGE k JOIN information_schema.REFERENTIAL_CONSTRAINTS r "
                             "ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
                             "AND r.TABLE_NAME = k.TABLE_NAME WHERE k.TABLE_SCHEMA = DATABASE() AND k.TABLE_NAME = ? "
                             "AND k.CONSTRAINT_NAME = ?",
                             {table, name});
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->empty()) return "";
    // The query gives one row per column of the key. The shapes compared in these tests name a
    // single column, so the first row is enough.
    const auto& r = rows->front();
    return r.Get<std::string>(0) + " -> " + r.Get<std::string>(1) + " " + r.Get<std::string>(2) + "/" +
           r.Get<std::string>(3);
  }
  // Filters on the table as well as the name, so a check of the same name on another table does
  // not count.
  bool HasCheck(const std::string& table, const std::string& name) {
    return Count(
               "SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
               "AND TABLE_NAME = ? AND CONSTRAINT_NAME = ? AND CONSTRAINT_TYPE = 'CHECK'",
               {table, name}) == 1;
  }
  // "type null|not null [default]" of a column; empty when missing.
  std::string ColumnShape(const std::string& table, const std::string& column) {
    // IS_GENERATED is a MariaDB column of information_schema, and the texts compared against it
    // are in MariaDB's spelling.
    auto rows = pool_->Query(ctx_,
                             "SELECT COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, IS_GENERATED FROM "
                             "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND "
                             "COLUMN_NAME = ?",
                             {table, column});
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->empty()) return "";
    const auto& r = rows->front();
    std::string out = r.Get<std::string>(0) + (r.Get<std::string>(1) == "YES" ? " null" : " not null");
    // The default can be SQL NULL (no default at all) or the bare text NULL (a nullable column
    // that defaults to null); both are left out. String defaults keep their quotes, so status ends
    // in "default 'draft'", while a number is bare, as in "default 0".
    if (auto d = r.Get<std::optional<std::string>>(2); d && *d != "NULL") out += " default " + *d;
    if (r.Get<std::string>(3) == "ALWAYS") out += " generated";
    return out;
  }
  // A failed query gives an empty list without a failure of its own; the comparison with the
  // expected names then fails.
  std::vector<std::string> ColumnsInOrder(const std::string& table) {
    auto rows = pool_->Query(ctx_,
                             "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                             "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                             {table});
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<std::string>(0));
    }
    return out;
  }
};

// Reads the schema after one migration and then migrates again. The second run at the end shows
// that the declarations and what the server reports agree, since a difference would produce new
// statements.
TEST_F(ChainTablesTest, FreshDatabaseHoldsTheTenTablesWithTheirKeysChecksAndForeignKeys) {
  Migrate();

  struct IndexCase {
    const char* table;
    const char* index;
    const char* shape;
  };
  // Column order is part of each shape: "base_id,duty_date" serves a lookup by base alone, which
  // the reverse order would not. Only the first entry names its type; the braced entries after it
  // take no part in deduction and are converted to that type.
  for (const auto& c : {
           IndexCase{"flights", "idx_flights_date", "date"},
           {"flights", "idx_flights_mission_code", "mission_code"},
           {"flights", "idx_flights_takeover_ac_id", "takeover_ac_id"},
           {"flights", "idx_flights_deleted_at", "deleted_at"},
           {"missions", "idx_missions_flight_id", "flight_id"},
           {"missions", "idx_missions_flight_data_id", "flight_data_id"},
           {"missions", "idx_missions_mission_category_id", "mission_category_id"},
           {"missions", "idx_missions_subtype_id", "subtype_id"},
           {"missions", "idx_missions_type", "type"},
           {"missions", "idx_missions_deleted_at", "deleted_at"},
           {"mission_categories", "uidx_mission_categories_code", "code_type unique"},
           {"mission_subcategories", "idx_mission_subcategories_mission_category_id", "mission_category_id"},
           {"mission_subcategories", "idx_mission_subcategories_sub_type", "sub_type"},
           {"flight_data", "idx_flight_data_mission_id", "mission_id"},
           {"flight_data", "idx_flight_data_pilot_id", "pilot_id"},
           {"flight_data", "idx_flight_data_from_icao_id", "from_icao_id"},
           {"flight_data", "idx_flight_data_from_hospital_id", "from_hospital_id"},
           {"flight_data", "idx_flight_data_to_icao_id", "to_icao_id"},
           {"flight_data", "idx_flight_data_to_hospital_id", "to_hospital_id"},
           {"flight_data", "idx_flight_data_deleted_at", "deleted_at"},
           {"duty_rosters", "idx_roster_flight_id", "flight_id unique"},
           {"duty_rosters", "idx_roster_base_date", "base_id,duty_date"},
           {"duty_roster_crews", "idx_duty_roster_crews_takeover_ac_id", "takeover_ac_id"},
           {"duty_roster_crews", "idx_roster_crew_role", "roster_id,role_code"},
           {"duty_roster_crews", "idx_roster_crew_unique",
            "roster_id,user_id,role_code,crew_type,name_label,date_start,date_end,shift_start,shift_end,live_key "
            "unique"},
           {"takeover_acs", "idx_takeover_acs_reserve_ac_id", "reserve_ac_id"},
           {"takeover_acs", "idx_takeover_acs_deleted_at", "deleted_at"},
           {"takeover_roster_crews", "idx_takeover_roster_crews_takeover_id", "takeover_id"},
           {"takeover_roster_crews", "idx_takeover_roster_crews_unique",
            "role_code,crew_type,user_id,name_label,date_start,date_end,shift_start,shift_end unique"},
           {"takeover_other_people", "idx_takeover_other_people_takeover_id", "takeover_id"},
       }) {
    EXPECT_EQ(IndexShape(c.table, c.index), c.shape) << c.table << "." << c.index;
  }
  // Soft deletes that the reads filter without an index of their own.
  for (auto table : {"duty_rosters", "duty_roster_crews", "takeover_roster_crews", "takeover_other_people"}) {
    // Looks for the name pattern of the tables that do have such an index, for example
    // idx_duty_rosters_deleted_at beside the existing idx_flights_deleted_at.
    EXPECT_EQ(IndexShape(table, std::string("idx_") + table + "_deleted_at"), "") << table;
  }
  EXPECT_EQ(IndexShape("flight_data", "idx_flight_data_mission_id"), "mission_id");  // not unique

  struct KeyCase {
    const char* table;
    const char* name;
    const char* shape;
  };
  // The part after the target is the update rule, then the delete rule. Removing a flights row
  // also removes its missions and, through them, their flight_data, whereas removing an icaos row
  // only empties the columns that point to it. These rules act on real deletes; setting deleted_at
  // is an update and triggers none of them.
  for (const auto& c : {
           KeyCase{"flights", "fk_flights_takeover_ac_id", "takeover_ac_id -> takeover_acs CASCADE/SET NULL"},
           {"missions", "fk_missions_flight_id", "flight_id -> flights CASCADE/CASCADE"},
           {"missions", "fk_missions_mission_category_id",
            "mission_category_id -> mission_categories CASCADE/SET NULL"},
           {"missions", "fk_missions_subtype_id", "subtype_id -> mission_subcategories CASCADE/SET NULL"},
           {"mission_subcategories", "fk_mission_subcategories_mission_category",
            "mission_category_id -> mission_categories CASCADE/CASCADE"},
           {"flight_data", "fk_flight_data_mission_id", "mission_id -> missions CASCADE/CASCADE"},
           {"flight_data", "fk_flight_data_pilot_id", "pilot_id -> users CASCADE/CASCADE"},
           {"flight_data", "fk_flight_data_from_icao_id", "from_icao_id -> icaos CASCADE/SET NULL"},
           {"flight_data", "fk_flight_data_to_icao_id", "to_icao_id -> icaos CASCADE/SET NULL"},
           {"flight_data", "fk_flight_data_from_hospital", "from_hospital_id -> no_icao_codes CASCADE/SET NULL"},
           {"flight_data", "fk_flight_data_to_hospital", "to_hospital_id -> no_icao_codes CASCADE/SET NULL"},
           {"duty_roster_crews", "fk_duty_roster_crews_roster_id", "roster_id -> duty_rosters CASCADE/CASCADE"},
           {"duty_roster_crews", "fk_duty_roster_crews_user_id", "user_id -> users CASCADE/SET NULL"},
           {"duty_roster_crews", "fk_duty_roster_crews_takeover_ac_id",
            "takeover_ac_id -> takeover_acs CASCADE/SET NULL"},
           {"takeover_acs", "fk_takeover_acs_base_id", "base_id -> bases CASCADE/SET NULL"},
           {"takeover_acs", "fk_takeover_acs_reserve_ac_id", "reserve_ac_id -> reserve_acs CASCADE/SET NULL"},
           {"takeover_roster_crews", "fk_takeover_roster_crews_takeover_id",
            "takeover_id -> takeover_acs CASCADE/CASCADE"},
           {"takeover_other_people", "fk_takeover_other_people_takeover_id",
            "takeover_id -> takeover_acs CASCADE/CASCADE"},
       }) {
    const std::string shape = c.shape;
    // Cuts the target table out of the shape. In "flight_id -> flights CASCADE/CASCADE" the arrow
    // is at 10, so the name starts at 13 and runs to the space at 20, which gives "flights".
    const std::size_t from = shape.find("-> ") + 3;
    const std::string target = shape.substr(from, shape.find(' ', from) - from);
    // A key to a table no module declares yet waits for it.
    EXPECT_EQ(ForeignKey(c.table, c.name), Declared(target) ? shape : "") << c.table << "." << c.name;
  }
  // No key for the roster's base and flight.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'duty_rosters' AND REFERENCED_TABLE_NAME IS NOT NULL"),
            0);

  // Only the names are looked up here; CrewConstraintsTest inserts rows to show what the checks
  // refuse.
  for (auto check : {"chk_roster_crew_role_code", "chk_roster_crew_type", "chk_roster_crew_date_range"}) {
    EXPECT_TRUE(HasCheck("duty_roster_crews", check)) << check;
  }
  // The takeover copy of the crew rows carries no check, so a role, crew type or date range that
  // duty_roster_crews refuses is not stopped by a check here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'takeover_roster_crews' AND CONSTRAINT_TYPE = 'CHECK'"),
            0);

  // Columns the reads and the legacy rows rely on.
  struct ColumnCase {
    const char* table;
    const char* column;
    const char* shape;
  };
  // The types are compared as the server prints them, display widths included, so bigint(20) and
  // tinyint(1) have to match to the character. The (3) of datetime(3) means that times keep
  // milliseconds.
  for (const auto& c : {
           ColumnCase{"flights", "status", "varchar(20) not null default 'draft'"},
           {"flights", "date", "date not null"},
           {"flights", "duty_roster_id", "binary(16) null"},
           {"flights", "reserve_ac_id", "binary(16) null"},
           {"flights", "created_by_name", "text null"},
           {"flights", "updated_by_name", "text null"},
           {"missions", "has_flight_data", "tinyint(1) not null default 0"},
           {"flight_data", "duration", "bigint(20) null"},
           {"flight_data", "take_off", "datetime(3) null"},
           {"flight_data", "other_information", "text null"},
           {"duty_rosters", "shift_start", "time null"},
           {"duty_rosters", "shift_end", "time null"},
           {"duty_rosters", "duty_date", "date not null"},
           {"duty_roster_crews", "crew_type", "varchar(32) not null default 'main'"},
           {"duty_roster_crews", "co_pilot", "tinyint(1) not null default 0"},
           {"duty_roster_crews", "live_key", "tinyint(4) null generated"},
           {"takeover_roster_crews", "crew_type", "varchar(32) not null default 'main'"},
           {"bases", "default_shift_time", "varchar(64) null"},
       }) {
    EXPECT_EQ(ColumnShape(c.table, c.column), c.shape) << c.table << "." << c.column;
  }
  // Compares names, number and order, so a column added to flight_data or moved within it has to
  // be changed here as well.
  EXPECT_EQ(ColumnsInOrder("flight_data"), (std::vector<std::string>{"id",
                                                                     "mission_id",
                                                                     "pilot_id",
                                                                     "from_icao_id",
                                                                     "from_hospital_id",
                                                                     "to_icao_id",
                                                                     "to_hospital_id",
                                                                     "take_off",
                                                                     "landing",
                                                                     "duration",
                                                                     "flight_type",
                                                                     "red",
                                                                     "max_n1",
                                                                     "max_n2",
                                                                     "pax_count",
                                                                     "ticket_no",
                                                                     "engine",
                                                                     "landing_count",
                                                                     "rotor_brake_cycle",
                                                                     "hook_releases",
                                                                     "delivery_note_number",
                                                                     "customer_name",
                                                                     "flight_plan_distance",
                                                                     "flight_plan_time",
                                                                     "flight_plan_true_course",
                                                                     "fuel_before_flight",
                                                                     "fuel_upload",
                                                                     "fuel_after_flight",
                                                                     "fuel_planning",
                                                                     "other_information",
                                                                     "created_at",
                                                                     "created_by",
                                                                     "updated_at",
                                                                     "updated_by",
                                                                     "deleted_at",
                                                                     "deleted_by"}));

  // The outside writers' tables are theirs to create.
  for (auto spo : {"heslo_flights", "heslo_slings", "logging_slings", "hec_flights", "hec_slings", "hec_loads"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                    "TABLE_NAME = ?",
                    {spo}),
              0)
        << spo;
  }

  // Discards the statements collected during the first migration. Without this call they would
  // still be in the result below, and the check for an empty list would fail even if the second
  // run changed nothing.
  TakeDdl();
  Migrate();
  EXPECT_THAT(TakeDdl(), IsEmpty());
}

// The declared tables without reserve_acs (whoever declares it).
std::vector<db::Table> WithoutReserveAcs() {
  auto tables = schematest::DeclaredTables();
  // Erases nothing when no module declares reserve_acs, so the test that uses this list starts
  // from the same point in both situations.
  std::erase_if(tables, [](const db::Table& t) { return t.name == "reserve_acs"; });
  return tables;
}

// Runs three migrations on one database, each with its own table list, which is why it calls
// AutoMigrate directly instead of Migrate. The steps build on each other: the second needs
// takeover_acs to exist without its key, and the third extends the list of the second.
TEST_F(ChainTablesTest, ForeignKeyToATableThatArrivesLaterIsAddedOnceTheTableIsDeclared) {
  // Has to exist before the first migration, whose log lines are examined below.
  testenv::LogCapture logs;
  auto first = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(WithoutReserveAcs()));
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  // Only the key waits for its target. The column's index is created with the table, as the next
  // line shows.
  EXPECT_EQ(ForeignKey("takeover_acs", "fk_takeover_acs_reserve_ac_id"), "");
  EXPECT_EQ(IndexShape("takeover_acs", "idx_takeover_acs_reserve_ac_id"), "reserve_ac_id");
  // Other keys may be left out with the same message, so the loop picks this key by name and
  // counts it. Exactly one line is expected: none would hide the omission, and two would mean it
  // was reported twice.
  int named = 0;
  for (const auto& r : logs.WithMsg("migrate: foreign key left out until its table is declared")) {
    if (r.at("foreign_key").as_string() != "fk_takeover_acs_reserve_ac_id") continue;
    ++named;
    // Lowered first, so the test does not depend on how the logger writes the case of its levels.
    EXPECT_EQ(kernel::text::ToLowerASCII(std::string(r.at("level").as_string())), "info");
    EXPECT_EQ(r.at("table").as_string(), "takeover_acs");
    EXPECT_EQ(r.at("references").as_string(), "reserve_acs");
  }
  EXPECT_EQ(named, 1) << logs.Text();

  auto tables = WithoutReserveAcs();
  // An id as primary key is all the foreign key needs from its target: an indexed column of
  // matching type.
  tables.push_back(db::Table{.name = "reserve_acs", .columns = {db::Id("id").PrimaryKey()}});
  // takeover_acs already exists by now, so the key has to be added to an existing table, not
  // written into its creation.
  auto second = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(ForeignKey("takeover_acs", "fk_takeover_acs_reserve_ac_id"),
            "reserve_ac_id -> reserve_acs CASCADE/SET NULL");

  // A table the order does not know is no later arrival: its key fails.
  tables.push_back(db::Table{.name = "gadgets",
                             .columns = {db::Id("id").PrimaryKey(), db::Id("widget_id")},
                             .foreign_keys = {db::Reference("widget_id", "widgets", db::FkAction::Cascade)}});
  // reserve_acs was undeclared in the first run too, yet that run succeeded because the migration
  // order knows the name. "widgets" is in neither the list nor the order, so the key is attempted
  // and the run fails.
  auto unknown = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
  ASSERT_FALSE(unknown.has_value());
  // A number other than 0 shows that the refusal came from the database server.
  EXPECT_NE(kernel::DatabaseErrorNumber(unknown.error()), 0u) << unknown.error().Message();
}

// Each test gets a migrated schema and one users row, because user_id in duty_roster_crews is a
// foreign key and a crew row with an invented user would be refused for that reason instead of the
// one under test.
class CrewConstraintsTest : public ChainTablesTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since Migrate and the insert below work through the context and
    // pool it provides.
    ChainTablesTest::SetUp();
    Migrate();
    pilot_ = kernel::uuidv7::MustNew();
    auto made = db::Insert(ctx_, *pool_, "users", {"id", "email", "first_name", "last_name"},
                           {{pilot_, "pilot@x.test", "P", "One"}}, {.timestamps = false});
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // without its pilot.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
  }
  // The base id is freshly made and has no bases row; that works because duty_rosters has no
  // foreign key for its base. No flight is set either, and the unique index on flight_id accepts
  // many rosters without one.
  kernel::Id NewRoster() {
    roster::DutyRoster r;
    r.BeforeCreate();
    r.base_id = kernel::uuidv7::MustNew();
    r.duty_date = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::May, std::chrono::day{4}};
    // The column set supplies both the names and the record's values, so the two lists stay in the
    // same order.
    const auto& t = roster::DutyRosterColumns();
    auto done = db::Insert(ctx_, *pool_, t.Table(), t.Names(), {t.Values(r)});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return r.id;
  }
  // 0 when stored, else the server's error number.
  unsigned Insert(roster::DutyRosterCrew c) {
    // The record is taken by value, so the caller's copy stays as it was. Two equal records
    // without an id thus become two rows with ids of their own, while an id set beforehand is
    // kept, which the read-back test relies on.
    c.BeforeCreate();
    const auto& t = roster::DutyRosterCrewColumns();
    auto done = db::Insert(ctx_, *pool_, t.Table(), t.Names(), {t.Values(c)});
    // Returned instead of expected here, because several cases want the insert to be refused and
    // compare the number.
    return done ? 0u : kernel::DatabaseErrorNumber(done.error());
  }
  kernel::Id pilot_;
};

TEST_F(CrewConstraintsTest, RolesRangesAndTheLiveRowsOfAKey) {
  using std::chrono::day;
  using std::chrono::June;
  using std::chrono::year;
  const auto date = [](int d) { return std::chrono::year_month_day{year{2026}, June, day{static_cast<unsigned>(d)}}; };
  // A row that passes every check: 1 to 7 June, 06:00 to 21:00. The refused cases change one thing
  // in it, so the error can be traced to that change. Dates and shifts are filled in because a
  // unique index treats NULLs as different, and an empty one would let equal rows through.
  const auto ranged = [&](const kernel::Id& roster) {
    roster::DutyRosterCrew c;
    c.roster_id = roster;
    c.user_id = pilot_;
    c.role_code = "pilot";
    c.date_start = date(1);
    c.date_end = date(7);
    c.shift_start = std::chrono::hours(6);
    c.shift_end = std::chrono::hours(21);
    return c;
  };
  // Setting deleted_at makes the generated live_key NULL, which takes the row out of the unique
  // index's comparison. A live row has 1 there and does collide with an equal live row.
  const auto deleted = [&](roster::DutyRosterCrew c) {
    c.deleted_at = db::NowUTC();
    return c;
  };
  struct Case {
    const char* name;
    // Takes the roster id as an argument because the roster is only created when the case runs.
    std::function<std::vector<roster::DutyRosterCrew>(const kernel::Id&)> rows;
    unsigned last_error;  // of the last row; the ones before it are stored
  };
  // 4025 is MariaDB's error for a failed CHECK constraint, 1062 the one for a duplicate key in a
  // unique index.
  const std::vector<Case> cases = {
      {"a role outside the list",
       [&](const kernel::Id& r) {
         auto c = ranged(r);
         c.role_code = "captain";
         return std::vector{c};
       },
       4025},
      {"a crew type outside the list",
       [&](const kernel::Id& r) {
         auto c = ranged(r);
         c.crew_type = "reserve";
         return std::vector{c};
       },
       4025},
      {"a range that ends before it starts",
       [&](const kernel::Id& r) {
         auto c = ranged(r);
         // The range now runs from 8 to 7 June.
         c.date_start = date(8);
         return std::vector{c};
       },
       4025},
      {"two soft-deleted predecessors and one live row",
       [&](const kernel::Id& r) {
         // Two deleted rows may be equal to each other and to the live one, so a crew entry can be
         // removed and added again repeatedly.
         return std::vector{deleted(ranged(r)), deleted(ranged(r)), ranged(r)};
       },
       0},
      {"a second live equal row",
       [&](const kernel::Id& r) {
         // Both rows have live_key 1 and equal values in the other index columns, so the second is
         // refused.
         return std::vector{ranged(r), ranged(r)};
       },
       1062},
      {"equal rows of people without an account",
       [&](const kernel::Id& r) {
         auto c = ranged(r);
         // An empty id is stored as NULL, which satisfies the foreign key to users and also keeps
         // the two rows apart in the unique index, although both are live and carry the same
         // label.
         c.user_id = kernel::Id();
         c.name_label = "Guest";
         return std::vector{c, c};
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // roster_id is the first column of the unique index, so a new roster per case keeps rows
    // stored by earlier cases from colliding with this one's.
    const auto rows = c.rows(NewRoster());
    // Stores every row but the last. With three rows it inserts 0 and 1; with one row it does
    // nothing. The assertion stops the test, since the last row's result means little if an
    // earlier row was not stored.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) ASSERT_EQ(Insert(rows[i]), 0u) << "row " << i;
    EXPECT_EQ(Insert(rows.back()), c.last_error);
  }
}

TEST_F(CrewConstraintsTest, ACrewRowReadsBackWithItsShiftAndRange) {
  roster::DutyRosterCrew c;
  c.roster_id = NewRoster();
  c.user_id = pilot_;
  c.role_code = "pilot";
  c.crew_type = "additional";
  // date_end stays unset. The range check does not refuse an open end, because a CHECK whose
  // result is NULL passes.
  c.date_start = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::June, std::chrono::day{1}};
  c.shift_start = std::chrono::hours(6) + std::chrono::minutes(30);
  // The odd five seconds show that the time column keeps seconds and does not round to minutes.
  c.shift_end = std::chrono::hours(21) + std::chrono::seconds(5);
  c.co_pilot = true;
  // Sets the id on this copy first. Insert works on its own copy, so an id made only there would
  // be unknown to the SELECT below.
  c.BeforeCreate();
  ASSERT_EQ(Insert(c), 0u);

  const auto& t = roster::DutyRosterCrewColumns();
  // SelectList and Decode come from the same column set, so the selected order is the one Decode
  // expects.
  auto row = pool_->QueryOne(ctx_, "SELECT " + t.SelectList() + " FROM duty_roster_crews WHERE id = ?", {c.id});
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  const auto back = t.Decode(*row);
  EXPECT_EQ(back.shift_start, c.shift_start);
  EXPECT_EQ(back.shift_end, c.shift_end);
  EXPECT_EQ(back.date_start, c.date_start);
  EXPECT_FALSE(back.date_end.has_value());
  EXPECT_TRUE(back.co_pilot);
  EXPECT_FALSE(back.examiner);
  EXPECT_EQ(back.crew_type, "additional");
  // live_key is computed by the server, so it is read with a query of its own. Count serves here
  // to fetch a single integer: the value is the key itself, 1 for a row that is not deleted.
  EXPECT_EQ(Count("SELECT live_key FROM duty_roster_crews WHERE id = ?", {c.id}), 1);
}

}  // namespace
