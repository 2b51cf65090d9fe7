// The reference guard, its error mapper, the schema probe cache and the
// migration order, against a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string_view>

#include "core/db/connect.hpp"
#include "core/db/db.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/probe_cache.hpp"
#include "core/schema/reference_guard.hpp"
#include "core/schema/tables.hpp"
#include "kernel/database_error.hpp"
#include "kernel/translate.hpp"
#include "support/database_fixture.hpp"
#include "support/environment.hpp"

namespace {

namespace db = core::db;
namespace schema = core::schema;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The shared database fixture with a few referencing tables; counts the
// statements the pool runs.
class GuardTest : public testenv::DatabaseTest {
 protected:
  // The fixture's own SetUp has to run first, because pool_ is used right after it. A fatal
  // assertion in there only leaves that function, so its outcome is checked here before going on.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Only statements run through the pool are counted. Those sent with Sql are not: the probe
    // cache test still reads 1 after an ALTER TABLE.
    pool_->SetStatementObserver([this](std::string_view) { ++statements_; });
    // lands comes first because the later foreign keys name it. Four columns refer to it: its own
    // parent_id, federal_states.land_id, and land_id and home_land_id of icaos. No column refers
    // to vocations.
    for (const char* sql : {
             "CREATE TABLE lands (id binary(16) PRIMARY KEY, parent_id binary(16), "
             "CONSTRAINT fk_lands_parent FOREIGN KEY (parent_id) REFERENCES lands (id))",
             "CREATE TABLE federal_states (id binary(16) PRIMARY KEY, land_id binary(16), deleted_at datetime(3), "
             "CONSTRAINT fk_federal_states_land FOREIGN KEY (land_id) REFERENCES lands (id))",
             "CREATE TABLE icaos (id binary(16) PRIMARY KEY, land_id binary(16), home_land_id binary(16), "
             "CONSTRAINT fk_icaos_land FOREIGN KEY (land_id) REFERENCES lands (id), "
             "CONSTRAINT fk_icaos_home_land FOREIGN KEY (home_land_id) REFERENCES lands (id))",
             "CREATE TABLE vocations (id binary(16) PRIMARY KEY)",
             "INSERT INTO lands (id) VALUES (UNHEX('01')), (UNHEX('02')), (UNHEX('03')), (UNHEX('04'))",
         }) {
      Sql(sql);
    }
  }

  // Runs the guard on a row that should be refused and returns the module names from the conflict.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. On a
  // wrong outcome the list is empty, so the caller's matcher fails too.
  std::vector<std::string> Refusal(std::string_view table, const kernel::Id& id) {
    auto r = schema::EnsureNoReferenceBeforeDelete(ctx_, *pool_, table, id);
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    const auto* conflict = kernel::apperrors::AsDeleteConflict(r.error());
    EXPECT_NE(conflict, nullptr) << r.error().Message();
    return conflict ? conflict->RelatedModules() : std::vector<std::string>{};
  }

  std::atomic<int> statements_{0};
};

// The id of a row written as UNHEX('0n'): binary(16) pads it with zero bytes.
kernel::Id Land(std::uint8_t first) {
  // The braces set the whole array to zero. Land(1) is thus 01 followed by fifteen zero bytes, the
  // same value the server stores for UNHEX('01').
  kernel::Id::Bytes id{};
  id[0] = first;
  return kernel::Id(id);
}

TEST_F(GuardTest, UnreferencedRowPassesWithOneQuery) {
  statements_ = 0;
  EXPECT_TRUE(schema::EnsureNoReferenceBeforeDelete(ctx_, *pool_, "lands", Land(1)).has_value());
  EXPECT_EQ(statements_, 1 + 4);  // the key query, then one probe per referencing column

  // No foreign key points at vocations, so the key query finds nothing to probe and remains the
  // only statement.
  statements_ = 0;
  EXPECT_TRUE(schema::EnsureNoReferenceBeforeDelete(ctx_, *pool_, "vocations", Land(1)).has_value());
  EXPECT_EQ(statements_, 1);
}

// Each part uses a land row of its own, so references made for one do not show up in the next.
TEST_F(GuardTest, ReferencedRowIsRefusedNamingTheModules) {
  Sql("INSERT INTO federal_states (id, land_id) VALUES (UNHEX('F1'), UNHEX('01'))");
  EXPECT_THAT(Refusal("lands", Land(1)), ElementsAre("federal states"));
  auto r = schema::EnsureNoReferenceBeforeDelete(ctx_, *pool_, "lands", Land(1));
  EXPECT_NE(r.error().Message().find("used by federal states"), std::string::npos) << r.error().Message();

  // Two referencing tables give both names; two columns of one table give it once.
  Sql("INSERT INTO icaos (id, land_id, home_land_id) VALUES (UNHEX('A1'), UNHEX('02'), UNHEX('02'))");
  Sql("INSERT INTO federal_states (id, land_id) VALUES (UNHEX('F2'), UNHEX('02'))");
  // Land 2 is held by three columns: both in icaos and one in federal_states. The names are still
  // two, and their order is left open.
  EXPECT_THAT(Refusal("lands", Land(2)), UnorderedElementsAre("federal states", "icaos"));

  // Soft-deleted rows and rows of the same table count too.
  Sql("INSERT INTO federal_states (id, land_id, deleted_at) VALUES (UNHEX('F3'), UNHEX('03'), NOW())");
  // A soft-deleted row still holds its foreign key, so the server would refuse the delete whatever
  // deleted_at says.
  EXPECT_THAT(Refusal("lands", Land(3)), ElementsAre("federal states"));
  // MySQL compares binary values byte by byte without padding, so a bare UNHEX('01') in the WHERE
  // clause would match no stored 16-byte id. The CAST fills it up with zero bytes.
  Sql("UPDATE lands SET parent_id = CAST(UNHEX('04') AS BINARY(16)) WHERE id = CAST(UNHEX('01') AS BINARY(16))");
  EXPECT_THAT(Refusal("lands", Land(4)), ElementsAre("lands"));
}

// Land 1 really is referenced here, yet both calls pass. The count of zero shows that the guard
// returns before its key query when the id is empty or the table name is only spaces.
TEST_F(GuardTest, EmptyIdOrBlankTableRunsNoQuery) {
  Sql("INSERT INTO federal_states (id, land_id) VALUES (UNHEX('F1'), UNHEX('01'))");
  statements_ = 0;
  EXPECT_TRUE(schema::EnsureNoReferenceBeforeDelete(ctx_, *pool_, "lands", kernel::Id()).has_value());
  EXPECT_TRUE(schema::EnsureNoReferenceBeforeDelete(ctx_, *pool_, "  ", Land(1)).has_value());
  EXPECT_EQ(statements_, 0);
}

TEST_F(GuardTest, MapperTurnsARefusedDeleteIntoAConflict) {
  Sql("INSERT INTO federal_states (id, land_id) VALUES (UNHEX('F1'), UNHEX('01'))");
  // The delete goes straight to the server without asking the guard, which yields a real 1451,
  // MySQL's error for a parent row that is still referenced.
  auto refused = pool_->Exec(ctx_, "DELETE FROM lands WHERE id = ?", {Land(1)});
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(kernel::DatabaseErrorNumber(refused.error()), 1451u);

  const auto mapped = schema::MapDeleteConstraintError(refused.error());
  const auto* conflict = kernel::apperrors::AsDeleteConflict(mapped);
  ASSERT_NE(conflict, nullptr);
  EXPECT_THAT(conflict->RelatedModules(), ElementsAre("federal states"));

  // The mapper's other roads.
  auto server = [](unsigned number, std::string message) {
    // The SQL state is 23000 in each error built here, so only the number and the message can make
    // the mapper decide differently.
    return kernel::Error(std::make_shared<kernel::DatabaseError>(number, "23000", std::move(message)));
  };
  // The module comes from the table named in the message: `db`.`helicopter_files` gives
  // "helicopter files", and the schema name is dropped.
  const auto child = schema::MapDeleteConstraintError(server(
      1451,
      "Cannot delete or update a parent row: a foreign key constraint fails (`db`.`helicopter_files`, CONSTRAINT x)"));
  EXPECT_THAT(kernel::apperrors::AsDeleteConflict(child)->RelatedModules(), ElementsAre("helicopter files"));
  // Error 1451 with no table in its text is still a conflict, only with an empty list of modules.
  const auto odd = schema::MapDeleteConstraintError(server(1451, "foreign key trouble"));
  ASSERT_NE(kernel::apperrors::AsDeleteConflict(odd), nullptr);
  EXPECT_TRUE(kernel::apperrors::AsDeleteConflict(odd)->RelatedModules().empty());

  // Wording alone does not make a conflict. 1452 carries the same phrase as the 1451 message
  // above, and one plain error mentions a foreign key without having a number. Each must come back
  // as the same error, not as a wrapped one.
  for (const auto& unchanged : {server(1452, "a foreign key constraint fails (`db`.`x`, CONSTRAINT y)"),
                                server(1062, "Duplicate entry for key constraint"),
                                kernel::Error("foreign key constraint of another kind"), kernel::Error("timeout")}) {
    const auto out = schema::MapDeleteConstraintError(unchanged);
    EXPECT_TRUE(out.Is(unchanged)) << unchanged.Message();
    EXPECT_EQ(kernel::apperrors::AsDeleteConflict(out), nullptr);
  }
  // An error that is already a conflict passes through untouched, so mapping twice does no harm,
  // and an empty optional stays empty.
  const auto already = kernel::apperrors::NewDeleteConflictError({"lands"});
  EXPECT_TRUE(schema::MapDeleteConstraintError(already).Is(already));
  EXPECT_FALSE(schema::MapDeleteConstraintError(std::optional<kernel::Error>{}).has_value());
}

TEST(ModuleNameFromTable, ReadableNames) {
  // Underscores become spaces and outer blanks are cut. A name with nothing left gives "another
  // module", so a message built from it still reads as a sentence. The first element spells out
  // std::pair because the element type of the list is deduced from it.
  for (auto [table, name] : {std::pair{"federal_states", "federal states"},
                             {"no_icao_codes", "no icao codes"},
                             {"  lands ", "lands"},
                             {"   ", "another module"},
                             {"", "another module"}}) {
    EXPECT_EQ(schema::ModuleNameFromTable(table), name) << "'" << table << "'";
  }
}

// Negative answers are kept as well as positive ones: the column added in between stays unseen by
// this cache. Code that changes the schema therefore needs a new cache to see the change.
TEST_F(GuardTest, ProbeCacheAsksOncePerTableOrColumn) {
  schema::SchemaCache cache(*pool_);
  statements_ = 0;
  EXPECT_FALSE(cache.HasColumn(ctx_, "vocations", "name"));
  Sql("ALTER TABLE vocations ADD COLUMN name varchar(10)");
  EXPECT_FALSE(cache.HasColumn(ctx_, "vocations", "name"));  // the first answer stands
  EXPECT_EQ(statements_, 1);

  EXPECT_TRUE(cache.HasTable(ctx_, "lands"));
  EXPECT_TRUE(cache.HasTable(ctx_, "lands"));
  EXPECT_FALSE(cache.HasTable(ctx_, "nowhere"));
  EXPECT_FALSE(cache.HasColumn(ctx_, "nowhere", "id"));
  // One statement from the column probe above, one for lands although it is asked twice, one for
  // the table nowhere and one for its column: 1 + 1 + 1 + 1 = 4.
  EXPECT_EQ(statements_, 4);

  // A table given by its record has a key of its own.
  EXPECT_FALSE(cache.HasTable(ctx_, schema::ProbeTarget::Of<schema::AuditLog>()));
  EXPECT_EQ(statements_, 5);
  // The key made from a record differs from the one made from a name, so an answer stored under
  // one form is not found under the other.
  EXPECT_NE(schema::SchemaKey(schema::ProbeTarget::Of<schema::AuditLog>()), schema::SchemaKey("audit_logs"));
  EXPECT_EQ(schema::SchemaKey("audit_logs"), "table:audit_logs");
  // A target with neither name nor record is answered with false and no query, so the count stays
  // at 5.
  EXPECT_FALSE(cache.HasTable(ctx_, schema::ProbeTarget{}));
  EXPECT_EQ(statements_, 5);
}

TEST(MigrationOrder, ListsDeclaredTablesInTheFixedOrderThenTheRest) {
  auto table = [](std::string name) { return db::Table{.name = std::move(name)}; };
  // The input has users before roles and users twice. The list puts roles first and keeps one
  // users, so neither the order nor the repeats of the input carry over.
  const auto list = schema::BuildMigrationList(
      {table("audit_logs"), table("mission_categories"), table("users"), table("roles"), table("users")});
  std::vector<std::string> names;
  for (const auto& t : list.Tables()) names.push_back(t.name);
  EXPECT_THAT(names, ElementsAre("roles", "users", "audit_logs", "mission_categories"));
}

// Each name of the fixed order is a real one, listed once, and core's own
// tables all have their place in it.
TEST(MigrationOrder, NamesEachTableOnceAndPlacesEveryCoreTable) {
  // The set holds views and not copies, so the names from MigrationOrder must outlive the loop.
  std::set<std::string_view> seen;
  for (auto name : schema::MigrationOrder()) {
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
  }
  // Checked in one direction only: the fixed order may also name tables that Tables() does not
  // have.
  for (const auto& table : schema::Tables()) EXPECT_TRUE(seen.count(table.name)) << table.name;
}

}  // namespace
