// The bases table on a database of an older deployment: the legacy shift
// text that the duty roster reads exists on a fresh schema, keeps a wider
// type where a deployment has one, and survives a save of its base.
#include <gtest/gtest.h>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "identity/store/records.hpp"
#include "org/bases/base_service.hpp"
#include "org/records.hpp"
#include "support/database_fixture.hpp"

namespace {

// Migration is a helper that each test calls itself, not part of the setup, because one test must
// create its old bases table first.
class BaseSchemaTest : public testenv::DatabaseTest {
 protected:
  void Migrate() {
    std::vector<core::db::Table> tables;
    // Tables from all four modules go into one list, which BuildMigrationList takes before
    // anything is migrated.
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // COLUMN_TYPE includes the length, as in "varchar(64)", which lets a test tell a narrow column
  // from a wide one. DATABASE() keeps the lookup to the current schema, and a lookup without a row
  // reads as "missing".
  std::string ColumnType(const std::string& column) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                               "TABLE_NAME = 'bases' AND COLUMN_NAME = ?",
                               {column});
    return row ? row->Get<std::string>(0) : "missing";
  }
};

// No base is inserted here, so the roster query proves only that its columns exist and can be
// formatted.
TEST_F(BaseSchemaTest, AFreshSchemaHasTheLegacyShiftText) {
  Migrate();
  EXPECT_EQ(ColumnType("default_shift_time"), "varchar(64)");
  EXPECT_EQ(ColumnType("default_shift_start"), "time");
  // The duty roster's read of the default shift.
  EXPECT_TRUE(pool_
                  ->Query(ctx_,
                          "SELECT TIME_FORMAT(default_shift_start, '%H:%i:%s'), TIME_FORMAT(default_shift_end, "
                          "'%H:%i:%s'), COALESCE(default_shift_time, '') FROM bases WHERE deleted_at IS NULL")
                  .has_value());
}

TEST_F(BaseSchemaTest, AWiderLegacyShiftTextStaysAndASaveKeepsIt) {
  // The old table has just three columns, so the migration has to add the others, such as notes,
  // before the service can save a base.
  Sql("CREATE TABLE bases (id binary(16) NOT NULL PRIMARY KEY, base varchar(150) NOT NULL, default_shift_time "
      "text NULL) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  // These are the same 16 bytes as the id parsed below, written without hyphens.
  Sql("INSERT INTO bases (id, base, default_shift_time) VALUES (UNHEX('0190000000007000800000000000AB01'), 'Old', "
      "'06:00-21:00 (summer: 05:30-21:30)')");
  Migrate();
  EXPECT_EQ(ColumnType("default_shift_time"), "text");

  org::BaseService service(org::NewBaseRepository(pool_));
  const auto id = *kernel::Id::Parse("01900000-0000-7000-8000-00000000ab01");
  // The update does not mention the shift text, so a save that wrote every field from the input
  // would lose it.
  auto updated = service.UpdateDetailed(ctx_, {.id = id, .category_type = "regular", .notes = "checked"});
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->row.notes, "checked");
  EXPECT_EQ(updated->row.default_shift_time, "06:00-21:00 (summer: 05:30-21:30)");
  // Reads the table itself, since the returned row alone would not prove what was stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE default_shift_time = '06:00-21:00 (summer: 05:30-21:30)'"), 1);

  // A new base leaves it empty.
  auto made = service.CreateDetailed(ctx_, {.base_name = "New"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The column must be NULL, not an empty string. Filtering by the new id keeps the old base out
  // of the count.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bases WHERE id = ? AND default_shift_time IS NULL", {made->row.id}), 1);
}

}  // namespace
