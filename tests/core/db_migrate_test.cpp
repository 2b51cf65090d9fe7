/*
 * Runs declared table layouts against a MariaDB database and checks both the DDL that the
 * migration issues and the structure it leaves behind. The usual path is to build db::Table
 * declarations, pass them to Migrate(), read the issued statements with TakeDdl(), and then query
 * information_schema or the db:: probes. TakeDdl() hands over the statements and starts afresh, so
 * a test calls it after its setup and before the run it wants to measure. A second run that yields
 * no statements shows that stored and declared layouts compare equal. The MigrateCanonical tests
 * need no database and feed type and default strings straight to the comparison functions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/migrate.hpp"
#include "core/db/migrate_internal.hpp"
#include "kernel/database_error.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

namespace db = core::db;
using kernel::Context;

namespace {

// A small schema that uses every column kind and every kind of key, with a
// foreign-key cycle and tables listed before the tables they point to.
db::MigrationList Declarations() {
  // The size decides the stored type: text without one becomes longtext, or varchar(191) when it
  // has a default, and 70000 is past the 65535 bytes a text column holds, so it becomes
  // mediumtext. The key on image_attachment_id uses SetNull, which the server accepts only because
  // that column is nullable.
  db::Table users{
      .name = "users",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("image_attachment_id").Index(),
              db::Text("email", 191).NotNull().Unique(),
              db::Text("username", 100).Index(),
              db::Text("timezone", 64).NotNull().Default("'UTC'"),
              db::Text("code").Default("'x''y'"),  // defaulted: varchar(191)
              db::Text("notes"),                   // longtext
              db::Text("essay", 70000),            // mediumtext
              db::Int("sortkey").Index(),
              db::Int("tiny", 8).NotNull().Default("0"),
              db::Uint("small", 16),
              db::Int("mid", 24),
              db::Uint("counter", 32).NotNull().Default("'7'"),
              db::Bool("is_active").NotNull().Default("true").Index(),
              db::Bool("is_locked").NotNull().Default("false"),
              db::Real("ratio"),
              db::Real("weight", 32),
              db::Decimal("price", 10, 2).NotNull().Default("0"),
              db::Timestamp("seen_at").Default("CURRENT_TIMESTAMP(3)"),
              db::Timestamp("verified_at").NotNull(),
              db::Date("birthday"),
              db::Time("shift_start"),
              db::Bytes("password_hash", 255),
              db::Bytes("avatar"),
              db::Json("metadata"),
              db::Sql("state", "enum('new','old')").NotNull().Default("'new'"),
          },
          db::AuditColumns()),
      .checks = {{"chk_users_tiny", "`tiny` >= 0"}},
      .foreign_keys = {{.name = "fk_users_image_attachment",
                        .columns = {"image_attachment_id"},
                        .ref_table = "attachments",
                        .on_update = db::FkAction::Cascade,
                        .on_delete = db::FkAction::SetNull}},
  };
  // created_by is not listed here; it comes from db::AuditColumns(). Together with the image key
  // of users this key forms the cycle.
  db::Table attachments{
      .name = "attachments",
      .columns = db::Columns({db::Id("id").PrimaryKey(), db::Text("name", 255).NotNull()}, db::AuditColumns()),
      .foreign_keys = {{.name = "fk_attachments_creator", .columns = {"created_by"}, .ref_table = "users"}},
  };
  // Two columns naming the same unique index, ux_user_role, share one composite index in column
  // order. The first foreign key has no name, so the migration has to derive one from table and
  // column: fk_user_roles_user_id.
  db::Table links{
      .name = "user_roles",
      .columns = db::Columns({db::Id("id").PrimaryKey(), db::Id("user_id").NotNull().Index().Unique("ux_user_role"),
                              db::Int("role_id").NotNull().Index().Unique("ux_user_role")},
                             db::Timestamps()),
      .foreign_keys = {{.columns = {"user_id"}, .ref_table = "users", .on_delete = db::FkAction::Cascade},
                       {.name = "fk_user_roles_role", .columns = {"role_id"}, .ref_table = "roles"}},
  };
  // The id has no size and so is 64 bits wide, like role_id in user_roles; InnoDB refuses a
  // foreign key between integer columns of different size or sign.
  db::Table roles{
      .name = "roles",
      .columns = {db::Int("id").PrimaryKey().AutoIncrement(), db::Text("name", 64).NotNull()},
      .indexes = {{.name = "idx_roles_name_id", .columns = {"name", "id"}}},
  };
  // ForeignKeyStepsReplaceAKey picks user_roles by its position, so it has to stay first in this
  // list.
  return db::MigrationList{links, users, attachments, roles};
}

class MigrateTest : public testenv::DatabaseTest {
 protected:
  // Returns void because a fatal ASSERT can only be used in such a function. A failed ASSERT
  // leaves this helper, not the test that called it.
  void Migrate(const db::MigrationList& list) {
    auto r = db::MigrateTables(ctx_, *pool_, list);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
};

TEST_F(MigrateTest, FreshDatabaseGetsTablesKeysAndConstraints) {
  Migrate(Declarations());
  auto ddl = TakeDdl();
  // Referenced tables first: roles before user_roles; the users/attachments
  // cycle is closed by one ALTER at the end.
  ASSERT_FALSE(ddl.empty());
  // Position of the first statement that contains the text, or -1 when none does. The cast to int
  // is what makes room for the -1.
  auto pos = [&](std::string_view needle) {
    for (std::size_t i = 0; i < ddl.size(); ++i) {
      if (ddl[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(pos("CREATE TABLE `roles`"), pos("CREATE TABLE `user_roles`"));
  EXPECT_LT(pos("CREATE TABLE `users`"), pos("CREATE TABLE `user_roles`"));
  // Four CREATE TABLE statements and one ALTER. The count also shows that indexes, checks and the
  // other foreign keys are part of the CREATE statements, since a separate statement for one of
  // them would raise it.
  EXPECT_EQ(ddl.size(), 5u);

  // Unnamed indexes are called idx_<table>_<column>, also when they are unique, as email is.
  // MariaDB names a primary key PRIMARY whatever the declaration says.
  const std::pair<const char*, const char*> indexes[] = {
      {"users", "idx_users_email"},
      {"users", "idx_users_username"},
      {"users", "idx_users_is_active"},
      {"users", "idx_users_sortkey"},
      {"user_roles", "ux_user_role"},
      {"user_roles", "idx_user_roles_user_id"},
      {"user_roles", "idx_user_roles_role_id"},
      {"roles", "idx_roles_name_id"},
      {"users", "PRIMARY"},
  };
  // The ASSERT has to come before the dereference: has carries either an answer or a query error,
  // and only an answer can be read with *has.
  for (const auto& [table, index] : indexes) {
    auto has = db::HasIndex(ctx_, *pool_, table, index);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << table << "." << index;
  }
  // fk_user_roles_user_id is the derived name; the other three are written out in Declarations().
  for (const auto& [table, fk] :
       std::vector<std::pair<const char*, const char*>>{{"users", "fk_users_image_attachment"},
                                                        {"attachments", "fk_attachments_creator"},
                                                        {"user_roles", "fk_user_roles_user_id"},
                                                        {"user_roles", "fk_user_roles_role"}}) {
    auto has = db::HasForeignKey(ctx_, *pool_, table, fk);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << fk;
  }
  auto rules = pool_->QueryOne(ctx_,
                               "SELECT UPDATE_RULE, DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS "
                               "WHERE CONSTRAINT_SCHEMA = DATABASE() AND CONSTRAINT_NAME = ?",
                               {"fk_users_image_attachment"});
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->Get<std::string>(0), "CASCADE");
  EXPECT_EQ(rules->Get<std::string>(1), "SET NULL");

  // NON_UNIQUE is 0 for a unique index. Grouping folds the two per-column rows of STATISTICS into
  // one, and ordering by SEQ_IN_INDEX gives the column order within the index, which decides the
  // lookups it can serve.
  auto unique = pool_->QueryOne(
      ctx_,
      "SELECT NON_UNIQUE, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ? GROUP BY NON_UNIQUE",
      {"user_roles", "ux_user_role"});
  ASSERT_TRUE(unique.has_value());
  EXPECT_EQ(unique->Get<int>(0), 0);
  EXPECT_EQ(unique->Get<std::string>(1), "user_id,role_id");

  // Types as the server reports them, not as declared. Integers carry a display width, an Int or
  // Uint size of 8, 16, 24 or 32 picks tinyint, smallint, mediumint or int, and no size gives
  // bigint. Json is reported as longtext because MariaDB stores it that way.
  const std::pair<const char*, const char*> types[] = {
      {"id", "binary(16)"},         {"email", "varchar(191)"},
      {"code", "varchar(191)"},     {"notes", "longtext"},
      {"essay", "mediumtext"},      {"sortkey", "bigint(20)"},
      {"tiny", "tinyint(4)"},       {"small", "smallint(5) unsigned"},
      {"mid", "mediumint(9)"},      {"counter", "int(10) unsigned"},
      {"is_active", "tinyint(1)"},  {"ratio", "double"},
      {"weight", "float"},          {"price", "decimal(10,2)"},
      {"seen_at", "datetime(3)"},   {"birthday", "date"},
      {"shift_start", "time"},      {"password_hash", "varbinary(255)"},
      {"avatar", "longblob"},       {"metadata", "longtext"},
      {"created_by", "binary(16)"},
  };
  for (const auto& [column, type] : types) {
    auto t = db::ColumnType(ctx_, *pool_, "users", column);
    ASSERT_TRUE(t.has_value()) << column;
    EXPECT_EQ(*t, type) << column;
  }
  // The check is looked up as metadata because MariaDB names a column's own check after the
  // column.
  auto json = db::HasCheck(ctx_, *pool_, "users", "metadata");
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(*json);  // MariaDB's json_valid check
  // An absent column is an error of its own kind, ErrNotFound, so a caller can tell it from a
  // failed query and does not get an empty type.
  auto missing = db::ColumnType(ctx_, *pool_, "users", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(db::ErrNotFound()));
}

TEST_F(MigrateTest, SecondRunIssuesNoDdl) {
  Migrate(Declarations());
  const auto before = Structure();
  // Throws away the statements of the first run, so that the next TakeDdl() holds only those of
  // the second.
  TakeDdl();
  Migrate(Declarations());
  EXPECT_EQ(TakeDdl(), std::vector<std::string>{});
  EXPECT_EQ(Structure(), before);
}

TEST_F(MigrateTest, ExistingTablesGetWhatIsMissing) {
  // An older layout: a column too short, one nullable that must not be, one
  // missing, one index, check and foreign key missing.
  ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE roles (id int AUTO_INCREMENT PRIMARY KEY, name varchar(32) NULL)"));
  // A row has to exist before the migration, to show that tightening name to NOT NULL and adding a
  // NOT NULL column both work on a table with data.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO roles (name) VALUES ('pilot')"));
  TakeDdl();
  // parent_id is 32 bits wide to match the existing int id it refers to. It is nullable, so the
  // row already stored gets NULL and does not break the new foreign key.
  db::Table roles{
      .name = "roles",
      .columns = {db::Int("id", 32).PrimaryKey().AutoIncrement(), db::Text("name", 64).NotNull().Unique(),
                  db::Bool("is_active").NotNull().Default("true"), db::Int("parent_id", 32)},
      .checks = {{"chk_roles_name", "`name` <> ''"}},
      .foreign_keys = {{.name = "fk_roles_parent", .columns = {"parent_id"}, .ref_table = "roles"}},
  };
  Migrate(db::MigrationList{roles});
  auto ddl = TakeDdl();
  // One statement for each difference: the change to name, two new columns, an index, a check and
  // a foreign key. Width and nullability of name go into a single MODIFY, and id already matches.
  // Columns come first because the index, check and key may refer to them; fk_roles_parent needs
  // parent_id to exist.
  ASSERT_EQ(ddl.size(), 6u) << ::testing::PrintToString(ddl);
  EXPECT_NE(ddl[0].find("MODIFY COLUMN `name` varchar(64) NOT NULL"), std::string::npos) << ddl[0];
  EXPECT_NE(ddl[1].find("ADD COLUMN `is_active` boolean NOT NULL DEFAULT true"), std::string::npos) << ddl[1];
  EXPECT_NE(ddl[2].find("ADD COLUMN `parent_id` int NULL"), std::string::npos) << ddl[2];
  EXPECT_NE(ddl[3].find("ADD UNIQUE INDEX `idx_roles_name`"), std::string::npos) << ddl[3];
  EXPECT_NE(ddl[4].find("ADD CONSTRAINT `chk_roles_name` CHECK"), std::string::npos) << ddl[4];
  EXPECT_NE(ddl[5].find("ADD CONSTRAINT `fk_roles_parent` FOREIGN KEY"), std::string::npos) << ddl[5];

  auto row = pool_->QueryOne(ctx_, "SELECT name, is_active FROM roles");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<std::string>(0), "pilot");  // data kept
  // The old row takes the declared default of the new column.
  EXPECT_TRUE(row->Get<bool>(1));

  Migrate(db::MigrationList{roles});
  EXPECT_TRUE(TakeDdl().empty());
}

TEST_F(MigrateTest, DeclaredCollationIsCreatedComparedAndAltered) {
  ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE names (id int PRIMARY KEY, name varchar(64) NOT NULL)"));
  // Both rows are picked for the comparisons at the end: an accent- and case-insensitive collation
  // would match the first with other spellings, and one that pads with blanks would treat 'x' and
  // 'x ' as equal.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO names VALUES (1, 'resume'), (2, 'x ')"));
  TakeDdl();
  db::Table names{
      .name = "names",
      .columns = {db::Int("id", 32).PrimaryKey(), db::Text("name", 64).NotNull().Collate("utf8mb4_nopad_bin")}};
  Migrate(db::MigrationList{names});
  auto ddl = TakeDdl();
  // Type and nullability of name already match, so the collation alone has to trigger this
  // statement.
  ASSERT_EQ(ddl.size(), 1u) << ::testing::PrintToString(ddl);
  EXPECT_NE(ddl[0].find("MODIFY COLUMN `name` varchar(64) COLLATE utf8mb4_nopad_bin NOT NULL"), std::string::npos)
      << ddl[0];
  Migrate(db::MigrationList{names});
  EXPECT_TRUE(TakeDdl().empty());

  // Byte for byte: neither accents, letter case nor trailing blanks are ignored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM names WHERE name = ?", {"résumé"}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM names WHERE name = ?", {"RESUME"}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM names WHERE name = ?", {"x"}), 0);
  // The row is still found with its blank, so the MODIFY did not trim the stored value.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM names WHERE name = ?", {"x "}), 1);
}

TEST_F(MigrateTest, ProbesAndStepsQuoteIdentifiers) {
  // A backtick inside a name must be doubled when quoted, or it would end the identifier early.
  // Table, column and the index name built from both contain one here.
  db::Table odd{.name = "odd`name", .columns = {db::Id("id").PrimaryKey(), db::Text("we`ird", 10).Index()}};
  Migrate(db::MigrationList{odd});
  auto has = db::HasColumn(ctx_, *pool_, "odd`name", "we`ird");
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  ASSERT_TRUE(db::RenameColumn(ctx_, *pool_, "odd`name", "we`ird", "plain"));
  ASSERT_TRUE(db::RenameTable(ctx_, *pool_, "odd`name", "plain"));
  EXPECT_TRUE(*db::HasTable(ctx_, *pool_, "plain"));
  EXPECT_FALSE(*db::HasTable(ctx_, *pool_, "odd`name"));
  // Renaming the table and column does not rename the index, so it still goes by the name built
  // from the old ones. It is dropped before its column because MariaDB removes a single-column
  // index along with the column.
  ASSERT_TRUE(db::DropIndex(ctx_, *pool_, "plain", "idx_odd`name_we`ird"));
  // Possible only because id remains; a table cannot lose its last column.
  ASSERT_TRUE(db::DropColumn(ctx_, *pool_, "plain", "plain"));
  EXPECT_FALSE(*db::HasColumn(ctx_, *pool_, "plain", "plain"));
  ASSERT_TRUE(db::DropTable(ctx_, *pool_, "plain"));
  EXPECT_FALSE(*db::HasTable(ctx_, *pool_, "plain"));

  // The column's definition is taken from the declaration, and odd declares no column called
  // missing.
  auto undeclared = db::AddColumn(ctx_, *pool_, odd, "missing");
  ASSERT_FALSE(undeclared.has_value());
}

TEST_F(MigrateTest, ForeignKeyStepsReplaceAKey) {
  Migrate(Declarations());
  ASSERT_TRUE(db::DropForeignKey(ctx_, *pool_, "user_roles", "fk_user_roles_role"));
  EXPECT_FALSE(*db::HasForeignKey(ctx_, *pool_, "user_roles", "fk_user_roles_role"));
  const auto list = Declarations();
  // Element 0 is user_roles, the first table in Declarations(). CreateForeignKey takes columns and
  // target from this declaration and finds the key by name.
  const auto& links = list.Tables()[0];
  ASSERT_TRUE(db::CreateForeignKey(ctx_, *pool_, links, "fk_user_roles_role"));
  EXPECT_TRUE(*db::HasForeignKey(ctx_, *pool_, "user_roles", "fk_user_roles_role"));
}

// A legacy table stored wider than declared: nothing that could cut or refuse
// a stored value is altered, each such column is named in one warning, and
// what is narrower than declared is still widened.
TEST_F(MigrateTest, ColumnsStoredWiderThanDeclaredAreKeptWithAWarningEach) {
  const std::string long_code(200, 'c');
  const std::string long_body(1000, 'b');
  Sql("CREATE TABLE legacy (id int PRIMARY KEY, code varchar(255) NOT NULL, body text, amount bigint, "
      "short_name varchar(10), price decimal(12,4))");
  // Each value is too much for its declared type: 200 characters against 64, 1000 against 100, and
  // 9000000000 against the int maximum of 2147483647. The price has 8 integer digits, which
  // decimal(10,2) could hold, but .1234 would be rounded to .12.
  Sql("INSERT INTO legacy VALUES (1, '" + long_code + "', '" + long_body + "', 9000000000, 'abc', 12345678.1234)");
  const db::Table legacy{
      .name = "legacy",
      .columns = {db::Int("id", 32).PrimaryKey(), db::Text("code", 64).NotNull(), db::Text("body", 100),
                  db::Int("amount", 32), db::Text("short_name", 40), db::Decimal("price", 10, 2)}};
  TakeDdl();
  // Created after the setup and just before the run, so it captures the migration's own messages.
  testenv::LogCapture logs;

  Migrate(db::MigrationList{legacy});

  const auto ddl = TakeDdl();
  // Only short_name, going from 10 to 40 characters, may be altered.
  ASSERT_EQ(ddl.size(), 1u) << ::testing::PrintToString(ddl);
  EXPECT_NE(ddl[0].find("MODIFY COLUMN `short_name` varchar(40)"), std::string::npos) << ddl[0];
  const auto warnings = logs.WithMsg("migrate: column kept as stored, wider than declared");
  std::vector<std::string> named;
  for (const auto& w : warnings) {
    EXPECT_EQ(w.at("level").as_string(), "WARN");
    EXPECT_EQ(w.at("table").as_string(), "legacy");
    named.emplace_back(w.at("column").as_string());
  }
  // The names come in the order the columns are declared; short_name is missing because it was
  // widened.
  EXPECT_EQ(named, (std::vector<std::string>{"code", "body", "amount", "price"}));
  EXPECT_EQ(*db::ColumnType(ctx_, *pool_, "legacy", "code"), "varchar(255)");
  EXPECT_EQ(*db::ColumnType(ctx_, *pool_, "legacy", "body"), "text");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM legacy WHERE code = ? AND body = ? AND amount = 9000000000 AND "
                  "price = 12345678.1234",
                  {long_code, long_body}),
            1);

  // Columns kept wider must not count as a difference to repair, or each start would try again.
  Migrate(db::MigrationList{legacy});
  EXPECT_THAT(TakeDdl(), ::testing::IsEmpty());
}

// Narrows(stored, declared) is true when some stored value might not survive the change, so the
// order of arguments matters. int and int unsigned narrow in both directions: -1 has no place in
// the unsigned type, and 3000000000 none in the signed one. bigint holds both ranges, and
// decimal(10,0) holds int because 2147483647 has ten digits. Display widths play no part.
TEST(MigrateCanonical, NarrowingIsToldFromWidening) {
  struct Case {
    const char* stored;
    const char* declared;
    bool narrows;
  } cases[] = {
      {"varchar(255)", "varchar(64)", true},
      {"varchar(64)", "varchar(255)", false},
      {"text", "varchar(191)", true},
      {"varchar(191)", "longtext", false},
      {"mediumtext", "text", true},
      {"char(10)", "varchar(10)", false},
      {"varchar(10)", "char(10)", true},  // char strips trailing blanks
      {"longblob", "varbinary(255)", true},
      {"binary(16)", "varbinary(16)", false},
      {"varbinary(16)", "varchar(16)", true},
      {"text", "blob", true},
      {"bigint(20)", "int(11)", true},
      {"int(11)", "bigint", false},
      {"int", "int unsigned", true},
      {"int unsigned", "bigint", false},
      {"int unsigned", "int", true},
      {"tinyint(1)", "smallint", false},
      {"decimal(12,4)", "decimal(10,2)", true},
      {"decimal(10,2)", "decimal(12,4)", false},
      {"int", "decimal(10,0)", false},
      {"double", "float", true},
      {"datetime(3)", "datetime", true},
      {"datetime", "datetime(3)", false},
      {"date", "datetime(3)", false},
      {"datetime(3)", "date", true},
      {"varchar(36)", "binary(16)", true},
      {"varchar(20)", "int", true},
      {"int", "varchar(191)", false},
      {"enum('a','b')", "enum('a')", true},
      {"enum('a')", "enum('a','b')", false},
      {"json", "longtext", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::Narrows(c.stored, c.declared), c.narrows) << c.stored << " -> " << c.declared;
}

// On a database whose default is latin1, created tables are utf8mb4 with the
// fixed collation (declared column collations kept) and store any text; an
// existing table in latin1 is left as it is and named in one warning.
class MigrateOnLatin1Test : public MigrateTest {
 protected:
  // Set in the constructor so that the value is in place before GoogleTest calls SetUp(). The base
  // constructors have already run by then, so it can only affect work done after construction.
  MigrateOnLatin1Test() { database_options_ = "CHARACTER SET latin1"; }
};

TEST_F(MigrateOnLatin1Test, CreatedTablesAreUtf8mb4AndOthersAreNamedOnce) {
  // No charset is given, so the table takes latin1 from the database.
  Sql("CREATE TABLE old_names (id int PRIMARY KEY, name varchar(20))");
  // The table default is utf8mb4 and only the column added next is latin1. The migration therefore
  // has to look at the columns too, not just at the table's own collation.
  Sql("CREATE TABLE old_codes (id int PRIMARY KEY) DEFAULT CHARSET=utf8mb4");
  Sql("ALTER TABLE old_codes ADD COLUMN code varchar(20) CHARACTER SET latin1");
  const db::Table created{.name = "people",
                          .columns = {db::Int("id", 32).PrimaryKey(), db::Text("name", 100).NotNull(),
                                      db::Text("exact", 100).Collate("utf8mb4_nopad_bin")}};
  const db::Table names{.name = "old_names", .columns = {db::Int("id", 32).PrimaryKey(), db::Text("name", 20)}};
  const db::Table codes{.name = "old_codes", .columns = {db::Int("id", 32).PrimaryKey(), db::Text("code", 20)}};
  testenv::LogCapture logs;

  Migrate(db::MigrationList{created, names, codes});

  // On a failed query the error message is returned in place of the collation, so the comparison
  // below fails and shows the reason.
  const auto collation = [&](const std::string& table) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                               "AND TABLE_NAME = ?",
                               {table});
    return row ? row->Get<std::string>(0) : row.error().Message();
  };
  EXPECT_EQ(collation("people"), "utf8mb4_unicode_ci");
  EXPECT_EQ(collation("old_names"), "latin1_swedish_ci");
  auto exact = pool_->QueryOne(ctx_,
                               "SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                               "AND TABLE_NAME = 'people' AND COLUMN_NAME = 'exact'");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Get<std::string>(0), "utf8mb4_nopad_bin");

  // The first letter takes two bytes and the emoji four. latin1 has neither, and the older
  // three-byte utf8 cannot hold the emoji, so an exact round trip needs utf8mb4. The escape \x81
  // ends at the u because u is not a hex digit.
  const std::string name = "\xC5\x81ukasz \xF0\x9F\x98\x80";  // Łukasz 😀
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO people (id, name, exact) VALUES (1, ?, ?)", {name, name}));
  auto back = pool_->QueryOne(ctx_, "SELECT name, exact FROM people WHERE id = 1");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Get<std::string>(0), name);
  EXPECT_EQ(back->Get<std::string>(1), name);

  const auto warnings = logs.WithMsg("migrate: tables not stored as utf8mb4 are left as they are");
  ASSERT_EQ(warnings.size(), 1u) << logs.Text();
  // One message lists both tables, in the order they were passed in; people is absent because it
  // was created as utf8mb4.
  EXPECT_EQ(warnings[0].at("tables").as_string(), "old_names, old_codes");

  TakeDdl();
  Migrate(db::MigrationList{created, names, codes});
  EXPECT_THAT(TakeDdl(), ::testing::IsEmpty());
}

// The migration compares what the server reports with what was declared, and the two may spell the
// same thing differently. A pair that wrongly differs would cause DDL on each run, and a pair that
// wrongly matches would hide a real change, so both directions are tested.
TEST(MigrateCanonical, ReportedAndDeclaredFormsMatch) {
  const std::pair<const char*, const char*> same[] = {
      {"boolean", "tinyint(1)"},   {"bigint", "bigint(20)"},     {"bigint unsigned", "bigint(20) unsigned"},
      {"int", "int(11)"},          {"json", "longtext"},         {"datetime(3)", "datetime(3)"},
      {"DATETIME", "datetime(0)"}, {"decimal", "decimal(10,0)"}, {"VARCHAR (191)", "varchar(191)"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(db::CanonicalType(a), db::CanonicalType(b)) << a << " vs " << b;
  EXPECT_NE(db::CanonicalType("varchar(64)"), db::CanonicalType("varchar(191)"));
  // For tinyint the width counts, unlike for int and bigint: boolean is tinyint(1), while a plain
  // tinyint is reported as tinyint(4).
  EXPECT_NE(db::CanonicalType("tinyint"), db::CanonicalType("boolean"));
  EXPECT_NE(db::CanonicalType("int unsigned"), db::CanonicalType("int"));

  using D = std::optional<std::string_view>;
  // An empty optional means that no default is reported, which equals a default of NULL. Numbers
  // match with or without quotes and by value, so 0 equals 0.00. true and false are 1 and 0, and
  // now() is another name for current_timestamp().
  const std::pair<D, D> sameDefault[] = {
      {D{"1"}, D{"'1'"}},
      {D{"true"}, D{"1"}},
      {D{"false"}, D{"0"}},
      {D{"0"}, D{"0.00"}},
      {D{}, D{"NULL"}},
      {D{"NULL"}, D{}},
      {D{"'UTC'"}, D{"'UTC'"}},
      {D{"CURRENT_TIMESTAMP(3)"}, D{"current_timestamp(3)"}},
      {D{"now()"}, D{"current_timestamp()"}},
      {D{"'x''y'"}, D{"'x''y'"}},
  };
  for (const auto& [a, b] : sameDefault) {
    EXPECT_EQ(db::CanonicalDefault(a), db::CanonicalDefault(b))
        << a.value_or("<none>") << " vs " << b.value_or("<none>");
  }
  // Letter case is ignored for keywords such as CURRENT_TIMESTAMP but kept inside quotes, where it
  // is part of the value.
  EXPECT_NE(db::CanonicalDefault(D{"'UTC'"}), db::CanonicalDefault(D{"'utc'"}));
  EXPECT_NE(db::CanonicalDefault(D{"1"}), db::CanonicalDefault(D{}));
  // In quotes, NULL is a four-letter string and not the absence of a default.
  EXPECT_NE(db::CanonicalDefault(D{"'NULL'"}), db::CanonicalDefault(D{}));
}

}  // namespace
