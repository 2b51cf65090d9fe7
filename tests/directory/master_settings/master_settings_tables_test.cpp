// The two master settings tables as a fresh migration creates them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "directory/master_settings/master_settings.hpp"
#include "support/database_fixture.hpp"

namespace {

// Migrates a database through the schema code and compares what information_schema then says about
// two tables with literal text. SetUp builds the tables before each test, Columns and Indexes turn
// catalogue rows into one string, and the tests compare whole strings, so an extra, missing or
// reordered column fails as surely as a wrong type.
class MasterSettingsTablesTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // migration would run on a fixture that is not set up.
    if (HasFatalFailure()) return;
    std::vector<core::db::Table> tables = core::schema::Tables();
    for (auto& t : directory::MasterSettingsTables()) tables.push_back(t);
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // "name type NULL|NOT NULL default", one line per column in table order.
  std::string Columns(const std::string& table) {
    auto rows = pool_->Query(ctx_,
                             "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COALESCE(COLUMN_DEFAULT, '-') FROM "
                             "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                             "ORDER BY ORDINAL_POSITION",
                             {table});
    EXPECT_TRUE(rows.has_value());
    std::string out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      // A nullable column prints no marker, so in "title varchar(255) NULL" the last word is the
      // default, which MariaDB reports as the text NULL. The "-" stands for no default at all, as
      // on the NOT NULL id.
      out += r.Get<std::string>(0) + " " + r.Get<std::string>(1) + (r.Get<std::string>(2) == "NO" ? " NOT NULL" : "") +
             " " + r.Get<std::string>(3) + "\n";
    }
    return out;
  }

  // STATISTICS holds one row per indexed column, so DISTINCT keeps a composite index from being
  // listed twice.
  std::string Indexes(const std::string& table) {
    auto rows = pool_->Query(ctx_,
                             "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                             "DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME",
                             {table});
    EXPECT_TRUE(rows.has_value());
    std::string out;
    if (rows) {
      for (const auto& r : *rows) out += r.Get<std::string>(0) + ";";
    }
    return out;
  }
};

TEST_F(MasterSettingsTablesTest, MasterSettingsHasItsColumnsAndOnlyItsPrimaryKey) {
  EXPECT_EQ(Columns("master_settings"),
            "id binary(16) NOT NULL -\n"
            "company_name varchar(255) NOT NULL -\n"
            "title varchar(255) NULL\n"
            "subtitle varchar(255) NULL\n"
            "logo_file_id binary(16) NULL\n"
            "logo_url varchar(512) NULL\n"
            "cover_file_id binary(16) NULL\n"
            "created_at datetime(3) NULL\n"
            "created_by binary(16) NULL\n"
            "updated_at datetime(3) NULL\n"
            "updated_by binary(16) NULL\n"
            "deleted_at datetime(3) NULL\n"
            "deleted_by binary(16) NULL\n");
  EXPECT_EQ(Indexes("master_settings"), "PRIMARY;");
}

TEST_F(MasterSettingsTablesTest, SettingValuesAreKeyedByTheirKey) {
  // Unlike master_settings, this table has no deleted_at or deleted_by, and is_encrypted falls
  // back to 0 when an insert leaves it out.
  EXPECT_EQ(Columns("master_setting_values"),
            "setting_key varchar(120) NOT NULL -\n"
            "value text NOT NULL -\n"
            "is_encrypted tinyint(1) NOT NULL 0\n"
            "created_at datetime(3) NULL\n"
            "created_by binary(16) NULL\n"
            "updated_at datetime(3) NULL\n"
            "updated_by binary(16) NULL\n");
  EXPECT_EQ(Indexes("master_setting_values"), "PRIMARY;");
}

}  // namespace
