// The start-up migration of the inspections tables against a real server,
// with every registered module's tables: their named constraints, a second
// start, and the carried-forward layouts of older databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/schema_fixture.hpp"
#include "kernel/database_error.hpp"
#include "kernel/uuid.hpp"

namespace {

namespace db = core::db;

// The helpers ask the server's own catalogue and error numbers, so the tests judge what the
// database holds and enforces, not what the migration reports.
class InspectionSchemaTest : public schematest::SchemaFixture {
 protected:
  bool HasColumn(const std::string& table, const std::string& column) {
    return Count(
               "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
               "table_name = ? AND column_name = ?",
               {table, column}) == 1;
  }
  // Gives the parent table with its update and delete rules as one text, such as "helicopters
  // CASCADE CASCADE". One catalogue view knows the column and its parent, the other the rules;
  // schema and constraint name join them. The IS NOT NULL condition drops primary and unique key
  // entries, which matters for inspection_id, as it has a unique key besides the foreign one.
  std::string References(const std::string& table, const std::string& column) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT CONCAT(k.referenced_table_name, ' ', r.update_rule, ' ', r.delete_rule) FROM "
                               "information_schema.key_column_usage k JOIN information_schema.referential_constraints "
                               "r ON r.constraint_schema = k.table_schema AND r.constraint_name = k.constraint_name "
                               "WHERE k.table_schema = DATABASE() AND k.table_name = ? AND k.column_name = ? AND "
                               "k.referenced_table_name IS NOT NULL",
                               {table, column});
    // A failed read gives an empty text, which equals none of the expected values.
    return row ? row->Get<std::string>(0) : "";
  }
  // Runs one statement and returns 0 when the server accepts it, else the server's error number,
  // so a test can tell a failed check from a duplicate key.
  unsigned Refused(const std::string& sql, db::Params params = {}) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    return done ? 0 : kernel::DatabaseErrorNumber(done.error());
  }
};

TEST_F(InspectionSchemaTest, AFreshStartCreatesTheTablesWithTheirNamedConstraintsOnce) {
  Migrate();
  // Only the first entry names std::pair: the list's element type is deduced from it, and the bare
  // braces after it are converted to that type.
  for (auto [table, check] : {std::pair{"reserve_acs", "chk_reserve_ac_status"},
                              {"flight_inspections", "chk_flight_inspection_status"},
                              {"before_flight_inspections", "chk_before_flight_fuel_unit"},
                              {"after_flight_inspections", "chk_after_flight_ac_oil_upload_liter"}}) {
    EXPECT_TRUE(*db::HasCheck(ctx_, *pool_, table, check)) << check;
  }
  for (auto [table, index] : {std::pair{"reserve_acs", "uidx_reserve_acs_inspection_id"},
                              {"reserve_acs", "idx_reserve_acs_status"},
                              {"reserve_acs", "idx_reserve_acs_deleted_at"},
                              {"flight_inspections", "idx_flight_inspections_inspection_date"},
                              {"flight_prep_checks", "uk_flight_prep_checks_inspection"}}) {
    EXPECT_TRUE(*db::HasIndex(ctx_, *pool_, table, index)) << index;
  }
  // With these rules, removing a helicopter or an inspection row for good takes its reserve
  // aircraft row along on the server's side.
  EXPECT_EQ(References("reserve_acs", "helicopter_id"), "helicopters CASCADE CASCADE");
  EXPECT_EQ(References("reserve_acs", "inspection_id"), "flight_inspections CASCADE CASCADE");

  // The statements of the first start are discarded, so what is taken after the second start
  // belongs to that start alone.
  TakeDdl();
  const auto before = Structure();
  Migrate();
  EXPECT_THAT(TakeDdl(), ::testing::IsEmpty());
  // Both checks are needed: a key dropped and built again would leave the same structure and show
  // up only among the statements.
  EXPECT_EQ(Structure(), before);
}

TEST_F(InspectionSchemaTest, TheChecksAndTheEverlastingInspectionKeyHold) {
  Migrate();
  const kernel::Id heli = kernel::uuidv7::MustNew(), fi = kernel::uuidv7::MustNew();
  // The helicopter and the inspection must exist first; otherwise the inserts below would break a
  // foreign key before they could show the error under test.
  ASSERT_EQ(
      Refused("INSERT INTO helicopters (id, designation, identifier, type) VALUES (?, 'H', 'D-HABC', 'EC135')", {heli}),
      0u);
  ASSERT_EQ(Refused("INSERT INTO flight_inspections (id, inspection_date) VALUES (?, '2026-04-16')", {fi}), 0u);
  // The insert named no status, so 'Draft' comes from the column's default.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_inspections WHERE id = ? AND status = 'Draft'", {fi}), 1);
  // 4025 is MariaDB's number for a failed CHECK constraint.
  EXPECT_EQ(Refused("UPDATE flight_inspections SET status = 'closed' WHERE id = ?", {fi}), 4025u);

  const std::string insert = "INSERT INTO reserve_acs (id, status, helicopter_id, inspection_id, deleted_at) VALUES ";
  // A refused insert leaves no row behind, so the inspection is still free for the next statement.
  EXPECT_EQ(Refused(insert + "(?, 'closed', ?, ?, NULL)", {kernel::uuidv7::MustNew(), heli, fi}), 4025u);
  // This row is already soft-deleted when it goes in. It still occupies the key, so the live row
  // after it fails with 1062.
  ASSERT_EQ(Refused(insert + "(?, 'pending', ?, ?, NOW(3))", {kernel::uuidv7::MustNew(), heli, fi}), 0u);
  EXPECT_EQ(Refused(insert + "(?, 'pending', ?, ?, NULL)", {kernel::uuidv7::MustNew(), heli, fi}), 1062u);

  EXPECT_EQ(Refused("INSERT INTO before_flight_inspections (id, flight_inspection_id, fuel_unit) VALUES (?, ?, 'LBS')",
                    {kernel::uuidv7::MustNew(), fi}),
            4025u);
}

TEST_F(InspectionSchemaTest, OlderLayoutsOfThePrepChecksAndInspectionsAreCarriedForward) {
  // The old tables are made by hand before Migrate runs, so it finds them in place and has to
  // alter them instead of creating them.
  Sql("CREATE TABLE flight_inspections (id binary(16) PRIMARY KEY, inspection_date date NOT NULL, "
      "helicopter_id binary(16) NULL, operation_id binary(16) NULL, status varchar(20) NOT NULL DEFAULT 'Draft')");
  // In this layout an inspection has one row for each item; the later checks expect a column for
  // each briefing instead.
  Sql("CREATE TABLE flight_prep_checks (id binary(16) PRIMARY KEY, flight_inspection_id binary(16) NOT NULL, "
      "flight_prep_item_id binary(16) NOT NULL, is_done tinyint(1), note text, "
      "UNIQUE KEY uk_flight_prep_checks_inspection_item (flight_inspection_id, flight_prep_item_id))");

  Migrate();

  EXPECT_FALSE(HasColumn("flight_inspections", "helicopter_id"));
  EXPECT_FALSE(HasColumn("flight_inspections", "operation_id"));
  for (auto gone : {"flight_prep_item_id", "is_done", "note"}) EXPECT_FALSE(HasColumn("flight_prep_checks", gone));
  for (auto added : {"notam_briefing", "weather_briefing", "operational_flight_plan"}) {
    EXPECT_TRUE(HasColumn("flight_prep_checks", added)) << added;
  }
  // The old key was built on flight_prep_item_id, a column that is now gone, so the key has to go
  // with it.
  EXPECT_FALSE(*db::HasIndex(ctx_, *pool_, "flight_prep_checks", "uk_flight_prep_checks_inspection_item"));
  EXPECT_TRUE(*db::HasIndex(ctx_, *pool_, "flight_prep_checks", "uk_flight_prep_checks_inspection"));

  // A carried-forward database must settle as well: if a step ran again without looking at what it
  // had already changed, its statement would be recorded here.
  TakeDdl();
  Migrate();
  EXPECT_THAT(TakeDdl(), ::testing::IsEmpty());
}

}  // namespace
