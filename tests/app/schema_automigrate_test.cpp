// The start-up migration of the whole application (every module's tables)
// against a real server: a fresh database, a second run, and a database of
// the older layout carried forward.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "identity/schema_fixture.hpp"
#include "kernel/database_error.hpp"
#include "support/log_capture.hpp"

namespace {

using schematest::db::Table;
namespace db = core::db;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Migrates a scratch database and reads back what the server then holds. The helpers ask
// information_schema about the current database, so a test can compare tables, columns and foreign
// keys with the declarations. The tests share one course: build an old layout with Sql() or start
// empty, call Migrate(), then check structure and rows. Several migrate a second time; they empty
// the recorded DDL with TakeDdl() just before, so that what is recorded afterwards belongs to the
// second run alone.
class AutoMigrateTest : public schematest::SchemaFixture {
 protected:
  // key_column_usage also lists primary and unique keys, whose referenced table is NULL, hence the
  // last condition. The tables are joined with commas, one entry per key: a column with two keys
  // to no_icao_codes gives "no_icao_codes,no_icao_codes", a column without a key gives "".
  std::string ForeignKeyTarget(const std::string& table, const std::string& column) {
    auto rows = pool_->Query(ctx_,
                             "SELECT referenced_table_name FROM information_schema.key_column_usage "
                             "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ? "
                             "AND referenced_table_name IS NOT NULL",
                             {table, column});
    EXPECT_TRUE(rows.has_value());
    std::string out;
    for (const auto& r : *rows) out += (out.empty() ? "" : ",") + r.Get<std::string>(0);
    return out;
  }
  // The query sets no order, so a caller expecting several names has to compare them without
  // regard to order.
  std::vector<std::string> ForeignKeyNames(const std::string& table, const std::string& column) {
    auto rows = pool_->Query(ctx_,
                             "SELECT constraint_name FROM information_schema.key_column_usage "
                             "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ? "
                             "AND referenced_table_name IS NOT NULL",
                             {table, column});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Get<std::string>(0));
    return out;
  }
  bool HasColumn(const std::string& table, const std::string& column) {
    return Count(
               "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
               "table_name = ? AND column_name = ?",
               {table, column}) == 1;
  }
  bool HasTable(const std::string& table) {
    return Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                 {table}) == 1;
  }
};

TEST_F(AutoMigrateTest, FreshDatabaseGetsEveryDeclaredTableWithKeysAndReferenceRows) {
  Migrate();

  const auto declared = schematest::DeclaredTables();
  for (const auto& t : declared) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(HasTable(t.name));
    // Indexes and keys are looked up by their resolved names, so an index with the right columns
    // under another name counts as absent here.
    for (const auto& index : db::ResolvedIndexes(t)) {
      auto has = db::HasIndex(ctx_, *pool_, t.name, index.name);
      ASSERT_TRUE(has.has_value());
      EXPECT_TRUE(*has) << index.name;
    }
    for (const auto& fk : db::ResolvedForeignKeys(t)) {
      // A key to a table that arrives later waits for its declaration.
      if (std::none_of(declared.begin(), declared.end(), [&](const Table& d) { return d.name == fk.ref_table; })) {
        // The key has to be absent, not merely unchecked: its referenced table is not among the
        // declared ones.
        EXPECT_FALSE(*db::HasForeignKey(ctx_, *pool_, t.name, fk.name)) << fk.name;
        continue;
      }
      auto rules = pool_->QueryOne(ctx_,
                                   "SELECT referenced_table_name, update_rule, delete_rule FROM "
                                   "information_schema.referential_constraints WHERE constraint_schema = DATABASE() "
                                   "AND table_name = ? AND constraint_name = ?",
                                   {t.name, fk.name});
      ASSERT_TRUE(rules.has_value()) << fk.name;
      EXPECT_EQ(rules->Get<std::string>(0), fk.ref_table);
      // A key declared without actions has the server's default, RESTRICT.
      auto action = [](db::FkAction a) {
        // The server reports an action for each key even if none was declared, so Unspecified has
        // to be turned into the word the server shows before the two are compared.
        return std::string(a == db::FkAction::Unspecified ? "RESTRICT" : db::FkActionSql(a));
      };
      EXPECT_EQ(rules->Get<std::string>(1), action(fk.on_update)) << fk.name;
      EXPECT_EQ(rules->Get<std::string>(2), action(fk.on_delete)) << fk.name;
    }
  }
  // Names the rest of the system relies on.
  for (auto [table, index] : {std::pair{"users", "idx_users_email"},
                              {"role_permissions", "ux_role_permission"},
                              {"user_roles", "ux_user_role"},
                              {"user_identities", "ux_provider_subject"},
                              {"mission_categories", "uidx_mission_categories_code"},
                              {"email_outbox_messages", "idx_email_outbox_messages_message_id"},
                              {"file_files", "uq_file_files_object_key"}}) {
    EXPECT_TRUE(*db::HasIndex(ctx_, *pool_, table, index)) << table << "." << index;
  }
  EXPECT_EQ(ForeignKeyTarget("users", "profile_attachment_id"), "attachments");

  // The row comparison ties each key to its name: a 'hems' row named 'Regular' would not count
  // towards the 2.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM base_categories WHERE (`key`, name) IN (('regular', 'Regular'), ('hems', 'HEMS'))"),
      2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mission_categories WHERE code_type IN ('HEMS','CAT','SPO','NCO')"), 4);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM mission_subcategories s JOIN mission_categories c ON c.id = s.mission_category_id "
            "WHERE c.code_type = 'HEMS' AND s.sub_type IN ('PRIM', 'SECONDARY')"),
      2);
  // Role links are copied from users that have a primary role; a fresh database has no users, so
  // there must be none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 0);
}

TEST_F(AutoMigrateTest, SecondRunChangesNoStructureAndNoData) {
  Migrate();
  // The blanks around the name are deliberate: a blank name is turned into NULL by the migration,
  // while a name with text in it has to come through as stored.
  Sql("INSERT INTO users (id, email, first_name, last_name, username) VALUES (UNHEX(REPLACE(UUID(), '-', '')), "
      "'a@example.test', 'A', 'B', ' kept ')");
  // Drops the statements of the first run, which created the tables; otherwise the check for no
  // DDL below would see them.
  TakeDdl();
  const auto categories = Count("SELECT COUNT(*) FROM base_categories");
  // Taken after the insert and before the second run, so that any difference found later comes
  // from that run.
  const auto before = Structure();

  Migrate();

  EXPECT_THAT(TakeDdl(), IsEmpty());
  EXPECT_EQ(Structure(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_categories"), categories);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mission_categories"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mission_subcategories"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = ' kept '"), 1);
}

// Declarations standing in for records of modules not written here, so that
// the steps that need them have something to work on.
std::vector<Table> LegacyStandIns() {
  return {
      Table{.name = "no_icao_codes", .columns = {db::Id("id").PrimaryKey()}},
      Table{.name = "bases", .columns = {db::Id("id").PrimaryKey(), db::Id("base_category_id").Index()}},
  };
}

// A users table whose time zones may be NULL or blank: the column becomes
// NOT NULL, so its blanks are filled with "UTC" before the change.
TEST_F(AutoMigrateTest, LegacyNullTimezonesBecomeUtcBeforeTheColumnIsRequired) {
  Sql("CREATE TABLE users (id binary(16) PRIMARY KEY, email varchar(191) NOT NULL, first_name varchar(100) NOT NULL, "
      "last_name varchar(100) NOT NULL, timezone varchar(64) NULL)");
  // UNHEX('D1') is a single byte, and binary(16) pads it on the right with zero bytes. The two
  // rows to be filled differ in kind: NULL would break the NOT NULL change, while '' would pass it
  // unnoticed, so the count of 2 below shows that both were filled.
  Sql("INSERT INTO users VALUES (UNHEX('D1'), 'null@x.test', 'A', 'B', NULL), "
      "(UNHEX('D2'), 'blank@x.test', 'A', 'B', ''), (UNHEX('D3'), 'kept@x.test', 'A', 'B', 'Europe/Berlin')");

  Migrate();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE timezone = 'UTC'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE timezone = 'Europe/Berlin'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                  "table_name = 'users' AND column_name = 'timezone' AND is_nullable = 'NO'"),
            1);
}

// The old tables are created in the order their foreign keys need: hospitals and no_icao_codes
// before flight_data, places before patient_data, flight_prep_items before flight_prep_checks. One
// migration then runs over all of them, so the steps are also tested against each other, and each
// block of checks below reads one part of the result.
TEST_F(AutoMigrateTest, LegacyDatabaseIsCarriedForward) {
  // Older layout: renamed tables and columns, since-dropped columns, keys and
  // tables, the item-based prep checks, blank user names and mission codes.
  Sql("CREATE TABLE hems_duty_rosters (id binary(16) PRIMARY KEY, hems_base_id binary(16), duty_date date NOT NULL, "
      "deleted_at datetime(3) NULL)");
  Sql("INSERT INTO hems_duty_rosters VALUES (UNHEX('01'), UNHEX('02'), '2025-11-03', NULL)");
  // The crew key of older versions also counted soft-deleted rows.
  Sql("CREATE TABLE hems_duty_roster_crews (id binary(16) PRIMARY KEY, roster_id binary(16) NOT NULL, "
      "user_id binary(16), role_code varchar(64) NOT NULL, crew_type varchar(32) NOT NULL DEFAULT 'main', "
      "name_label varchar(191), date_start date, date_end date, shift_start time, shift_end time, "
      "deleted_at datetime(3) NULL, UNIQUE KEY idx_roster_crew_unique (roster_id, user_id, role_code, crew_type, "
      "name_label, date_start, date_end, shift_start, shift_end))");
  // Both rows are the same person, dates and shift on roster 01 and differ in role and deletion:
  // 21 is a soft-deleted pilot, 22 a live doctor. The inserts after the migration repeat each of
  // them.
  Sql("INSERT INTO hems_duty_roster_crews VALUES "
      "(UNHEX('21'), UNHEX('01'), UNHEX('D2'), 'pilot', 'main', '', '2025-11-01', '2025-11-07', '06:00', '21:00', "
      "'2025-11-02 08:00:00'), "
      "(UNHEX('22'), UNHEX('01'), UNHEX('D2'), 'doctor', 'main', '', '2025-11-01', '2025-11-07', '06:00', '21:00', "
      "NULL)");
  Sql("CREATE TABLE hospitals (id binary(16) PRIMARY KEY)");
  Sql("CREATE TABLE no_icao_codes (id binary(16) PRIMARY KEY)");
  Sql("INSERT INTO hospitals VALUES (UNHEX('A1'))");
  // A1 is in both tables on purpose. When the hospital key is moved from hospitals to
  // no_icao_codes, the row in flight_data that holds A1 must find its parent in the new table, or
  // the new key would be refused.
  Sql("INSERT INTO no_icao_codes VALUES (UNHEX('A1'))");
  Sql("CREATE TABLE missions (id binary(16) PRIMARY KEY, flight_id binary(16) NOT NULL, type varchar(20) NOT NULL)");
  // The rows are linked with each other: mission E5 names flight B2, and the flight data 0A names
  // mission E5 and pilot D2. The flight and the user are inserted further down, before the
  // migration runs.
  Sql("INSERT INTO missions VALUES (UNHEX('E5'), UNHEX('B2'), 'HEMS')");
  // A hospital key under the declared name that points elsewhere, one under
  // another name that points at no_icao_codes; a ticket text wider than
  // declared.
  Sql("CREATE TABLE flight_data (id binary(16) PRIMARY KEY, mission_id binary(16) NOT NULL, "
      "pilot_id binary(16) NOT NULL, hook_realeases int, from_hospital_id binary(16), to_hospital_id binary(16), "
      "ticket_no text, CONSTRAINT fk_flight_data_from_hospital FOREIGN KEY (from_hospital_id) REFERENCES hospitals "
      "(id), CONSTRAINT fk_odd_name FOREIGN KEY (to_hospital_id) REFERENCES no_icao_codes (id))");
  // Long enough that a change to the declared type would cut the text or be refused; the check
  // below looks for all 300 characters.
  const std::string ticket(300, 'T');
  Sql("INSERT INTO flight_data (id, mission_id, pilot_id, hook_realeases, from_hospital_id, ticket_no) VALUES "
      "(UNHEX('0A'), UNHEX('E5'), UNHEX('D2'), 3, UNHEX('A1'), '" +
      ticket + "')");
  Sql("CREATE TABLE helicopters (id binary(16) PRIMARY KEY, maintenance int, counter int)");
  Sql("CREATE TABLE places (id binary(16) PRIMARY KEY)");
  // The key holds both ends in place: the server drops neither place_id nor places while the
  // constraint exists, so the migration has to remove the constraint first.
  Sql("CREATE TABLE patient_data (id binary(16) PRIMARY KEY, place_id binary(16), "
      "CONSTRAINT fk_patient_data_place FOREIGN KEY (place_id) REFERENCES places (id))");
  Sql("CREATE TABLE flight_prep_items (id binary(16) PRIMARY KEY)");
  // The table stays empty here, so this test covers the change of columns, indexes and keys alone;
  // the rows of this layout have a test of their own below.
  Sql("CREATE TABLE flight_prep_checks (id binary(16) PRIMARY KEY, flight_inspection_id binary(16) NOT NULL, "
      "flight_prep_item_id binary(16) NOT NULL, is_done tinyint(1), note text, "
      "UNIQUE KEY uk_flight_prep_checks_inspection_item (flight_inspection_id, flight_prep_item_id), "
      "KEY idx_flight_prep_checks_flight_inspection_sorted (flight_inspection_id, id), "
      "CONSTRAINT fk_flight_prep_checks_flight_prep_item FOREIGN KEY (flight_prep_item_id) REFERENCES "
      "flight_prep_items (id))");
  Sql("CREATE TABLE flights (id binary(16) PRIMARY KEY, mission_code varchar(32) NOT NULL, mission_type varchar(16))");
  // The column is NOT NULL, so it has to become nullable before the blank code of B1 can turn into
  // NULL. B2 has text between its blanks and must keep it.
  Sql("INSERT INTO flights (id, mission_code) VALUES (UNHEX('B1'), '   '), (UNHEX('B2'), ' M-1 ')");
  Sql("CREATE TABLE bases (id binary(16) PRIMARY KEY, base_category_id binary(16))");
  // No category is given, so base C1 starts with NULL and must end up in the regular one.
  Sql("INSERT INTO bases (id) VALUES (UNHEX('C1'))");
  Sql("CREATE TABLE users (id binary(16) PRIMARY KEY, email varchar(191) NOT NULL, first_name varchar(100) NOT NULL, "
      "last_name varchar(100) NOT NULL, username varchar(191) NOT NULL, role_id binary(16))");
  // Three users cover the cases: D1 has a blank name and a role, D2 a real name and the same role,
  // D3 an empty name and no role. That gives two NULL names and two role links below. The table
  // has no timezone column at all.
  Sql("INSERT INTO users VALUES (UNHEX('D1'), 'blank@x.test', 'A', 'B', '  ', UNHEX('E1')), "
      "(UNHEX('D2'), 'named@x.test', 'A', 'B', ' pilot ', UNHEX('E1')), "
      "(UNHEX('D3'), 'norole@x.test', 'A', 'B', '', NULL)");

  Migrate(LegacyStandIns());

  // Renames.
  EXPECT_FALSE(HasTable("hems_duty_rosters"));
  EXPECT_FALSE(HasTable("hems_duty_roster_crews"));
  EXPECT_TRUE(HasTable("duty_roster_crews"));
  // The cast pads the byte 02 to the 16 bytes that are stored. Binary values of different length
  // are not equal, so a bare UNHEX('02') would find no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE base_id = CAST(UNHEX('02') AS BINARY(16))"), 1);
  EXPECT_FALSE(HasColumn("duty_rosters", "hems_base_id"));
  // The soft-deleted row counts as well: rebuilding the crew key must not cost any row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = CAST(UNHEX('01') AS BINARY(16))"), 2);
  // Count returns the first value of the query, here the stored number itself: the 3 written under
  // the old column name must be readable under the new one.
  EXPECT_EQ(Count("SELECT hook_releases FROM flight_data WHERE id = CAST(UNHEX('0A') AS BINARY(16))"), 3);
  EXPECT_FALSE(HasColumn("flight_data", "hook_realeases"));

  // The crew key counts live rows only: the soft-deleted pilot's row is
  // added again, a second live doctor still collides.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                  "table_name = 'duty_roster_crews' AND index_name = 'idx_roster_crew_unique' AND "
                  "column_name = 'live_key' AND non_unique = 0"),
            1);
  // Id and role are the parameters; the other values repeat rows 21 and 22, so the role alone
  // decides which stored row the new one meets.
  const std::string crew =
      "INSERT INTO duty_roster_crews (id, roster_id, user_id, role_code, crew_type, name_label, date_start, "
      "date_end, shift_start, shift_end) VALUES (UNHEX(?), UNHEX('01'), UNHEX('D2'), ?, 'main', '', '2025-11-01', "
      "'2025-11-07', '06:00', '21:00')";
  EXPECT_TRUE(pool_->Exec(ctx_, crew, {"23", "pilot"}).has_value());
  auto twice = pool_->Exec(ctx_, crew, {"24", "doctor"});
  ASSERT_FALSE(twice.has_value());
  // 1062 is the server's number for a duplicate key. It shows that the unique key refused the row,
  // and not some other error in the statement.
  EXPECT_EQ(kernel::DatabaseErrorNumber(twice.error()), 1062u);

  // A wider stored column keeps its type and values.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                  "table_name = 'flight_data' AND column_name = 'ticket_no' AND data_type = 'text'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data WHERE ticket_no = ?", {ticket}), 1);

  // Drops.
  EXPECT_FALSE(HasColumn("helicopters", "maintenance"));
  EXPECT_FALSE(HasColumn("helicopters", "counter"));
  EXPECT_FALSE(HasColumn("flights", "mission_type"));
  EXPECT_FALSE(HasColumn("patient_data", "place_id"));
  EXPECT_FALSE(HasTable("places"));

  // Prep checks: one row per inspection with three flags.
  for (auto gone : {"flight_prep_item_id", "is_done", "note"})
    EXPECT_FALSE(HasColumn("flight_prep_checks", gone)) << gone;
  // Both old indexes must be gone: the unique one includes the dropped item column, and the new
  // unique index on the inspection takes over.
  EXPECT_FALSE(*db::HasIndex(ctx_, *pool_, "flight_prep_checks", "uk_flight_prep_checks_inspection_item"));
  EXPECT_FALSE(*db::HasIndex(ctx_, *pool_, "flight_prep_checks", "idx_flight_prep_checks_flight_inspection_sorted"));
  EXPECT_TRUE(*db::HasIndex(ctx_, *pool_, "flight_prep_checks", "uk_flight_prep_checks_inspection"));
  EXPECT_TRUE(HasColumn("flight_prep_checks", "operational_flight_plan"));

  // Hospital keys: the one pointing elsewhere is replaced, the one already
  // pointing at no_icao_codes stays whatever its name, beside the declared
  // one; the rows keep their hospitals.
  EXPECT_THAT(ForeignKeyNames("flight_data", "from_hospital_id"), UnorderedElementsAre("fk_flight_data_from_hospital"));
  EXPECT_EQ(ForeignKeyTarget("flight_data", "from_hospital_id"), "no_icao_codes");
  EXPECT_THAT(ForeignKeyNames("flight_data", "to_hospital_id"),
              UnorderedElementsAre("fk_odd_name", "fk_flight_data_to_hospital"));
  // Two entries because the column now has two keys to the same table: the old one under its odd
  // name and the declared one.
  EXPECT_EQ(ForeignKeyTarget("flight_data", "to_hospital_id"), "no_icao_codes,no_icao_codes");
  // Replacing the key must leave the value alone; a migration that cleared the column to get the
  // key in would pass the checks above and fail here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data WHERE from_hospital_id = CAST(UNHEX('A1') AS BINARY(16))"), 1);
  auto rules =
      pool_->QueryOne(ctx_,
                      "SELECT update_rule, delete_rule FROM information_schema.referential_constraints "
                      "WHERE constraint_schema = DATABASE() AND constraint_name = 'fk_flight_data_from_hospital'");
  ASSERT_TRUE(rules.has_value());
  // The old key was created without actions, so these rules can only come from the declared key
  // that replaced it.
  EXPECT_EQ(rules->Get<std::string>(0), "CASCADE");
  EXPECT_EQ(rules->Get<std::string>(1), "SET NULL");

  // Blank names and codes become NULL; text between blanks stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username IS NULL"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = ' pilot '"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE mission_code IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE mission_code = ' M-1 '"), 1);
  // All three users: the old table had no such column, so each row gets the value when it is
  // added.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE timezone = 'UTC'"), 3);

  // Primary roles copied into the role links; bases given the regular category.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE role_id = CAST(UNHEX('E1') AS BINARY(16))"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases b JOIN base_categories c ON c.id = b.base_category_id "
                  "WHERE c.`key` = 'regular'"),
            1);

  // Carried forward, the database now needs nothing more.
  TakeDdl();
  Migrate(LegacyStandIns());
  EXPECT_THAT(TakeDdl(), IsEmpty());
  // The copying of primary roles runs on a database that already has the links and must not add
  // them twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 2);
}

// The item layout of the prep checks: several rows for one inspection, which
// the unique index of the one-row layout would refuse. All rows are copied
// once as they are; the most recently updated row of each inspection (then
// the highest id) stays.
TEST_F(AutoMigrateTest, ItemPrepChecksAreCopiedAsTheyAreAndReducedToOnePerInspection) {
  Sql("CREATE TABLE flight_prep_items (id binary(16) PRIMARY KEY)");
  // Three items, because the old unique key allows one row per inspection and item: three rows for
  // inspection AA need three different items.
  Sql("INSERT INTO flight_prep_items VALUES (UNHEX('E1')), (UNHEX('E2')), (UNHEX('E3'))");
  Sql("CREATE TABLE flight_prep_checks (id binary(16) PRIMARY KEY, flight_inspection_id binary(16) NOT NULL, "
      "flight_prep_item_id binary(16) NOT NULL, is_done tinyint(1), note text, updated_at datetime(3) NULL, "
      "UNIQUE KEY uk_flight_prep_checks_inspection_item (flight_inspection_id, flight_prep_item_id), "
      "KEY idx_flight_prep_checks_flight_inspection_sorted (flight_inspection_id, id), "
      "CONSTRAINT fk_flight_prep_checks_flight_prep_item FOREIGN KEY (flight_prep_item_id) REFERENCES "
      "flight_prep_items (id))");
  // Inspection AA: 02 and 01 updated last at the same time (02 has the higher
  // id), 03 earlier. Inspection BB: one row.
  Sql("INSERT INTO flight_prep_checks VALUES "
      "(UNHEX('01'), UNHEX('AA'), UNHEX('E1'), 1, 'first', '2026-03-01 10:00:00.000'), "
      "(UNHEX('02'), UNHEX('AA'), UNHEX('E2'), 0, 'second', '2026-03-01 10:00:00.000'), "
      "(UNHEX('03'), UNHEX('AA'), UNHEX('E3'), 1, NULL, '2026-03-01 09:00:00.000'), "
      "(UNHEX('04'), UNHEX('BB'), UNHEX('E1'), 1, 'only', NULL)");
  // Writes a table as text, one line per row in id order, so that two tables compare as strings.
  // CONCAT_WS skips NULL arguments, which would make a missing note look like a missing column;
  // IFNULL puts "-" in its place, as for row 03. The table name is joined into the text because a
  // name cannot be a bound parameter.
  const auto dump = [&](const std::string& table) {
    std::string out;
    auto found = pool_->Query(ctx_,
                              "SELECT CONCAT_WS('|', HEX(id), HEX(flight_inspection_id), HEX(flight_prep_item_id), "
                              "IFNULL(is_done, '-'), IFNULL(note, '-'), IFNULL(updated_at, '-')) FROM " +
                                  table + " ORDER BY id");
    EXPECT_TRUE(found.has_value()) << found.error().Message();
    if (found) {
      for (const auto& r : *found) out += r.Get<std::string>(0) + "\n";
    }
    return out;
  };
  const std::string before = dump("flight_prep_checks");
  // Guards the comparison further down: if the query failed or the rows were missing, two empty
  // dumps would be equal and prove nothing.
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 4) << before;
  // Has to exist before the migration runs, since the report is written during it.
  testenv::LogCapture logs;

  Migrate(LegacyStandIns());

  EXPECT_TRUE(*db::HasIndex(ctx_, *pool_, "flight_prep_checks", "uk_flight_prep_checks_inspection"));
  for (auto gone : {"flight_prep_item_id", "is_done", "note"})
    EXPECT_FALSE(HasColumn("flight_prep_checks", gone)) << gone;
  // Sorted by the inspection's hex text, so AA is the first row and BB the second.
  auto kept = pool_->Query(ctx_, "SELECT HEX(flight_inspection_id), HEX(id) FROM flight_prep_checks ORDER BY 1");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  // Rows 01 and 02 tie at 10:00 and 03 is older at 09:00, so the higher id, 02, decides. The zeros
  // are the padding of binary(16).
  EXPECT_EQ((*kept)[0].Get<std::string>(1), "02000000000000000000000000000000");
  // A single row stays even though its updated_at is NULL.
  EXPECT_EQ((*kept)[1].Get<std::string>(1), "04000000000000000000000000000000");
  // The copy still has the item, flag and note columns, which the dump reads, and all four rows,
  // including the two removed from the live table.
  EXPECT_EQ(dump("flight_prep_checks_legacy"), before);

  const auto reported = logs.WithMsg("migrate: flight_prep_checks reduced to one row per inspection");
  ASSERT_EQ(reported.size(), 1u) << logs.Text();
  EXPECT_EQ(reported[0].at("copied_to").as_string(), "flight_prep_checks_legacy");
  EXPECT_EQ(reported[0].at("rows_copied").to_number<std::int64_t>(), 4);
  // The removed rows are 01 and 03, both of inspection AA: 4 copied less 2 removed leaves the 2
  // found above.
  EXPECT_EQ(reported[0].at("rows_removed").to_number<std::int64_t>(), 2);

  // The next start finds the one-row layout: no DDL, the copy untouched.
  TakeDdl();
  Migrate(LegacyStandIns());
  EXPECT_THAT(TakeDdl(), IsEmpty());
  // Another copy made now would take the reduced table, so an unchanged dump shows that the first
  // copy was neither replaced nor added to.
  EXPECT_EQ(dump("flight_prep_checks_legacy"), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_prep_checks"), 2);
}

// MariaDB's own default is latin1: every table the migration creates is
// utf8mb4 all the same.
class AutoMigrateOnLatin1Test : public AutoMigrateTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the fixture has the option
  // before its set-up begins.
  AutoMigrateOnLatin1Test() { database_options_ = "CHARACTER SET latin1"; }
};

TEST_F(AutoMigrateOnLatin1Test, EveryCreatedTableIsUtf8mb4) {
  Migrate();

  // Selects the offenders alone, so each row found is a failure of its own and one run names them
  // all.
  auto tables = pool_->Query(ctx_,
                             "SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES "
                             "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_COLLATION <> 'utf8mb4_unicode_ci'");
  ASSERT_TRUE(tables.has_value());
  for (const auto& t : *tables) ADD_FAILURE() << t.Get<std::string>(0) << " is " << t.Get<std::string>(1);
  // Columns are asked separately, since a column can have another character set than its table's
  // default. Columns without text have NULL here, and NULL <> 'utf8mb4' is not true, so they drop
  // out.
  auto columns = pool_->Query(ctx_,
                              "SELECT TABLE_NAME, COLUMN_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS "
                              "WHERE TABLE_SCHEMA = DATABASE() AND CHARACTER_SET_NAME <> 'utf8mb4'");
  ASSERT_TRUE(columns.has_value());
  for (const auto& c : *columns) {
    ADD_FAILURE() << c.Get<std::string>(0) << "." << c.Get<std::string>(1) << " is " << c.Get<std::string>(2);
  }
  // An empty database would pass both queries above; this makes sure the tables are there.
  for (const auto& t : schematest::DeclaredTables()) EXPECT_TRUE(HasTable(t.name)) << t.name;
}

TEST_F(AutoMigrateTest, ExistingRoleLinkIsKeptOnce) {
  Migrate();
  Sql("INSERT INTO users (id, email, first_name, last_name, role_id) VALUES (UNHEX('D1'), 'x@x.test', 'A', 'B', "
      "UNHEX('E1'))");
  // The link that the next run would make from role_id already exists, under an id of its own.
  Sql("INSERT INTO user_roles (id, user_id, role_id) VALUES (UNHEX('F1'), UNHEX('D1'), UNHEX('E1'))");

  Migrate();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = CAST(UNHEX('D1') AS BINARY(16))"), 1);
  // The first count rules out a second link; this one shows that the link left is the stored F1
  // and not a new row in its place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE id = CAST(UNHEX('F1') AS BINARY(16))"), 1);
}

TEST_F(AutoMigrateTest, FailingStatementStopsTheRunWithItsError) {
  // A legacy duplicate blocks the unique index of the prep checks.
  Sql("CREATE TABLE flight_prep_checks (id binary(16) PRIMARY KEY, flight_inspection_id binary(16) NOT NULL)");
  // Two rows for inspection AA. The table has no item column, so it is not the item layout whose
  // rows are reduced to one per inspection, and the duplicates are still there when the unique
  // index is built.
  Sql("INSERT INTO flight_prep_checks VALUES (UNHEX('01'), UNHEX('AA')), (UNHEX('02'), UNHEX('AA'))");
  auto tables = schematest::DeclaredTables();
  for (auto& t : LegacyStandIns()) tables.push_back(t);

  // Called directly rather than through Migrate(), because the test needs the result of a run that
  // fails.
  auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));

  ASSERT_FALSE(done.has_value());
  // The server's duplicate key number must still be readable from the error that the whole run
  // returns.
  EXPECT_EQ(kernel::DatabaseErrorNumber(done.error()), 1062u) << done.error().Message();
}

// Bases of an older database whose category is NULL or empty get the
// regular category before the category column changes and its foreign key
// is added, and a second start changes nothing.
class LegacyBasesTest : public AutoMigrateTest {
 protected:
  // Takes the CREATE TABLE for bases, whose column type decides how the empty category is stored,
  // and runs the same course for each: two bases without a category, a first migration that
  // repairs them, a second that must change nothing.
  void CarryForward(const std::string& bases) {
    Sql(bases);
    Sql("insert into bases values (unhex('01900000000070008000000000000071'), NULL), "
        "(unhex('01900000000070008000000000000072'), '')");
    // The category table exists but has no 'regular' row, so the migration must add that row
    // before it can give it to the bases.
    Sql("create table base_categories (id binary(16) not null primary key, `key` varchar(191) not null, "
        "name varchar(191), unique key idx_base_categories_key(`key`))");
    Sql("insert into base_categories values (unhex('01900000000070008000000000000081'), 'hems', 'Old')");

    Migrate();
    // A fatal failure inside Migrate() ends that function and not this one, so the checks have to
    // be stopped here.
    if (HasFatalFailure()) return;

    EXPECT_EQ(Regular(), 2);
    // The server refuses this key while any base names a category that does not exist, so its
    // presence also shows that the repair came first.
    EXPECT_TRUE(*db::HasForeignKey(ctx_, *pool_, "bases", "fk_bases_base_category_id"));
    // The stored name differs from the seeded 'HEMS': seeding must leave an existing category as
    // it is.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM base_categories WHERE `key` = 'hems' AND name = 'Old'"), 1);

    TakeDdl();
    const auto before = Structure();
    const auto categories = Count("SELECT COUNT(*) FROM base_categories");
    Migrate();
    EXPECT_THAT(TakeDdl(), IsEmpty());
    EXPECT_EQ(Structure(), before);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM base_categories"), categories);
    EXPECT_EQ(Regular(), 2);
  }
  // The inner join leaves out a base whose category is NULL or matches no row, so 2 means that
  // both bases were repaired.
  std::int64_t Regular() {
    return Count(
        "SELECT COUNT(*) FROM bases b JOIN base_categories c ON c.id = b.base_category_id WHERE c.`key` = 'regular'");
  }
};

TEST_F(LegacyBasesTest, NullAndEmptyCategoriesBecomeRegular) {
  // varbinary keeps '' at zero length, so the migration meets a truly empty value.
  CarryForward("create table bases (id binary(16) not null primary key, base_category_id varbinary(16) null)");
}

// An earlier start that changed the column's type padded the empty value to
// 16 zero bytes before its foreign key failed.
TEST_F(LegacyBasesTest, ZeroBytesLeftByAnEarlierColumnChangeBecomeRegular) {
  // With binary(16) the server pads the inserted '' to 16 zero bytes, which is neither NULL nor
  // empty and needs its own condition in the repair.
  CarryForward("create table bases (id binary(16) not null primary key, base_category_id binary(16) null)");
  // REPEAT gives 32 hex digits, which are the 16 zero bytes of the padded value.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE base_category_id = UNHEX(REPEAT('00', 16))"), 0);
}

}  // namespace
