// Medicine groups and motor reactions: the frame's conformance suite for
// both, and what the medicine family itself promises (its list reader, the
// reaction's score, the update without id or attributes, the family's codes).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogs/catalogs.hpp"
#include "catalogs/medicine.hpp"
#include "catalogs/vocation.hpp"
#include "core/entity/lists.hpp"
#include "kernel/context.hpp"
#include "kernel/http/exchange.hpp"
#include "support/entity_conformance.hpp"

namespace {

// The medicine route file (both groups) for the entity of Declared.
template <class R, const core::entity::Entity<R>& (*Declared)()>
struct MedicineTraits {
  using Record = R;
  static const core::entity::Entity<R>& Entity() { return Declared(); }
  // One medicine route file serves both groups, so either suite mounts the same paths and a group
  // test can also call the motor reaction's routes. Pool and guards arrive by value and are moved
  // into the route file.
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Medicine, catalogs::MedicineRouteFile({std::move(pool), std::move(guards)})}};
  }
  // Empty for the motor reaction too, because its score is optional: Foxtrot below is created
  // without one.
  static std::string ExtraAttributes() { return ""; }
};

using MedicineGroupTraits = MedicineTraits<catalogs::MedicineGroup, catalogs::MedicineGroupEntity>;
using MotorReactionTraits = MedicineTraits<catalogs::MotorReaction, catalogs::MotorReactionEntity>;

}  // namespace

namespace testentity {
// The macro uses names that the suite's registration generated next to EntityConformance, so it
// has to be expanded in that namespace. The first argument is the prefix that keeps the two
// instantiations apart in the test names.
INSTANTIATE_TYPED_TEST_SUITE_P(MedicineGroup, EntityConformance, MedicineGroupTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(MotorReaction, EntityConformance, MotorReactionTraits);
}  // namespace testentity

namespace {

using MedicineGroupTest = testentity::EntityConformance<MedicineGroupTraits>;
using MotorReactionTest = testentity::EntityConformance<MotorReactionTraits>;

// The list query of rules read from a query string.
core::entity::parts::ListQuery MedicineReadQuery(const std::string& query, const core::entity::ListRules& rules,
                                                 bool datatable) {
  // No request is sent; the exchange is filled by hand. The query goes in still percent-encoded,
  // so decoding is part of what gets compared: search=%20y has to come out as " y".
  kernel::http::Request req{.method = "GET", .target = "/x?" + query, .path = "/x", .query = query};
  kernel::http::Response res;
  kernel::http::Exchange ex{req, res, kernel::Context(), std::make_shared<kernel::RequestValues>()};
  return datatable ? core::entity::parts::ReadDatatableQuery(ex, rules) : core::entity::parts::ReadListQuery(ex, rules);
}

// The family's reader takes the first number of a chain, even 0 or a
// negative one, where the vocation's takes the first positive one.
TEST_F(MedicineGroupTest, ListReaderTakesTheFirstNumber) {
  // Row one traced: medicine takes page[number]=0, stops there and turns it into page 1, while
  // vocation skips the 0 and takes page=3. For sizes, limit=0 ends medicine's chain at the default
  // 20 but lets vocation go on to size=50. Both cap 500 at 100. The page number has no such cap.
  struct Case {
    std::string query;
    bool datatable;
    std::int64_t page, size;  // the medicine family's
    std::int64_t vocation_page, vocation_size;
    std::string search = {};
  } cases[] = {
      {"page[number]=0&page=3", false, 1, 20, 3, 20},
      {"page[number]=-2&page=3", false, 1, 20, 3, 20},
      {"limit=0&size=50", false, 1, 20, 1, 50},
      {"page[size]=-1&limit=7", false, 1, 20, 1, 7},
      {"page[size]=500", false, 1, 100, 1, 100},
      {"page=999999999999999", false, 999999999999999, 20, 999999999999999, 20},
      {"filter[name]=x&search=%20y", false, 1, 20, 1, 20, " y"},  // filter[name] is not read; untrimmed
      {"limit=0&size=50&page=2", true, 2, 20, 2, 50},
      {"page[number]=4&page[size]=3&filter[search]=q", true, 1, 20, 1, 20},  // the datatable's own keys
  };
  for (const auto& c : cases) {
    // The same query goes through both entities' rules, so a difference in the results comes from
    // the rules and not from the input.
    const auto ours = MedicineReadQuery(c.query, E().list, c.datatable);
    const auto vocation = MedicineReadQuery(c.query, catalogs::VocationEntity().list, c.datatable);
    EXPECT_EQ(ours.page, c.page) << c.query;
    EXPECT_EQ(ours.size, c.size) << c.query;
    EXPECT_EQ(vocation.page, c.vocation_page) << c.query;
    EXPECT_EQ(vocation.size, c.vocation_size) << c.query;
    // Only the list reader's search is compared, so the datatable rows leave that column at its
    // empty default.
    if (!c.datatable) {
      EXPECT_EQ(ours.search, c.search) << c.query;
    }
  }

  Create("Spritze");
  Create("Tablette");
  // A page far past the end is an empty success, not an error, and total still counts both rows.
  // At the default size of 20 the rows to skip are about 2e16, which still fits a signed 64-bit
  // integer.
  auto far = Call("GET", Base() + "/get-all?page=999999999999999");
  ASSERT_EQ(far.status, 200);
  EXPECT_TRUE(far.Data().empty());
  EXPECT_EQ(far.Meta().at("total").as_int64(), 2);
  // The page[number]=0 case again, now through the route. With one row per page, page 1 holds
  // Spritze; had page=3 been taken, the list would be empty, as there are only two rows.
  auto zero = Call("GET", Base() + "/get-all?page[number]=0&page=3&limit=1");
  EXPECT_EQ(zero.Meta().at("page_number").as_int64(), 1);
  EXPECT_EQ(Names(zero), std::vector<std::string>{"Spritze"});
}

TEST_F(MedicineGroupTest, DefaultOrderIsNameAscending) {
  // Created out of alphabetical order, so that insertion order cannot pass for the name order.
  for (const char* n : {"Tablette", "Ampulle", "Spritze"}) Create(n);
  const std::vector<std::string> ascending{"Ampulle", "Spritze", "Tablette"};
  // A sort key the group does not know falls back to name ascending: Name differs in case, score
  // belongs to the other entity, and the minus of -sortkey is dropped along with its key.
  for (const std::string query : {"", "?sort=Name", "?sort=score", "?sort=-sortkey"}) {
    EXPECT_EQ(Names(Call("GET", Base() + "/get-all" + query)), ascending) << query;
  }
  // The datatable route ignores sort, so -name still comes back ascending; the plain list below
  // obeys the same parameter.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?sort=-name")), ascending);
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-name")),
            (std::vector<std::string>{"Tablette", "Spritze", "Ampulle"}));
}

// The update reads data.id and never compares it; with no attributes it
// changes only updated_at and updated_by.
TEST_F(MedicineGroupTest, UpdateWithoutIdOrAttributesTouchesOnlyUpdatedAt) {
  const std::string id = Create("Spritze");
  ASSERT_FALSE(id.empty());
  // Both timestamps are moved into the past and updated_by is emptied, so whatever the PATCH
  // writes stands out. A fresh updated_at lies beyond 2020-01-02, and created_at must still show
  // 2019.
  Sql("UPDATE `medicine_groups` SET `created_at` = '2019-01-01 00:00:00', `updated_at` = '2020-01-01 00:00:00', "
      "`updated_by` = NULL");
  // The id is not even a UUID and differs from the path, yet the update is accepted.
  const std::string body = R"({"data":{"type":"medicine_group_update","id":"x","attributes":{}}})";
  auto a = Call("PATCH", Base() + "/update/" + id, body);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.Attributes().at("name").as_string(), "Spritze");
  EXPECT_EQ(a.Attributes().at("updated_by").as_string(), Author());
  EXPECT_EQ(Column(id, "`updated_at` > '2020-01-02'"), 1);
  EXPECT_EQ(Column(id, "`created_at` = '2019-01-01 00:00:00'"), 1);
  EXPECT_EQ(Column(id, "`name` = 'Spritze'"), 1);

  // null counts as absent for the name; another data.id is carried out on the path.
  auto kept =
      Call("PATCH", Base() + "/update/" + id, UpdateBody("0190a5b2-0000-7000-8000-0000000000ee", R"("name":null)"));
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.Attributes().at("name").as_string(), "Spritze");

  // The body carries a valid name, which leaves the unknown id in the path as the reason for the
  // 404. The answer uses the general DATA_NOT_FOUND code, not the family's MEDICINE_NOT_FOUND.
  auto missing = Call("PATCH", Base() + "/update/0190a5b2-0000-7000-8000-0000000000ff", UpdateBody("x", Named("A")));
  ASSERT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(0, "title"), "Not found");
  EXPECT_EQ(missing.Error(0, "detail"), "medicine group not found");
  EXPECT_EQ(missing.Error(0, "code"), "DATA_NOT_FOUND");
  EXPECT_EQ(missing.Error(0, "error_code"), "4040002");

  // There is no route that reads one row.
  EXPECT_EQ(Raw("GET", Base() + "/get/" + id).status, 404);
  EXPECT_EQ(Raw("GET", "/api/v1/motor-reaction/get/" + id).status, 404);
}

TEST_F(MedicineGroupTest, PrimaryKeyIsTheOnlyIndex) {
  // Dropped first, so the migration has to build the table from its declaration before the indexes
  // are counted.
  Sql("DROP TABLE `medicine_groups`");
  auto migrated = core::schema::AutoMigrate(ctx_, *pool_, core::db::MigrationList().Add(catalogs::MedicineTables()));
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME IN ('medicine_groups', 'motor_reactions') AND INDEX_NAME <> 'PRIMARY'"),
            0);
  // STATISTICS has one row per indexed column, so exactly 1 means a single-column primary key. It
  // also shows that the table exists, which a count of 0 in the check above would not.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'motor_reactions' AND INDEX_NAME = 'PRIMARY'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'motor_reactions' AND COLUMN_NAME = 'score' AND DATA_TYPE = 'bigint' AND "
                  "IS_NULLABLE = 'YES'"),
            1);
}

// Reactions with scores 5, 15, 50, -5, 7 and one without.
class MotorReactionListTest : public MotorReactionTest {
 protected:
  void SetUp() override {
    MotorReactionTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the rows
    // would be created on a broken fixture.
    if (HasFatalFailure()) return;
    const std::pair<const char*, const char*> rows[] = {{"Alpha", "5"},  {"Bravo", "15"}, {"Charlie", "50"},
                                                        {"Delta", "-5"}, {"Echo", "7"},   {"Foxtrot", nullptr}};
    // A null pointer leaves the score attribute out of the body altogether, which is not the same
    // input as an explicit null.
    for (const auto& [name, score] : rows) {
      Create(name, score ? std::string(R"("score":)") + score : std::string());
    }
  }
};

TEST_F(MotorReactionListTest, SearchMatchesTheScoreText) {
  // The search is a substring match on the score's decimal text: 5, 15, 50 and -5 contain a 5,
  // while 7 and the missing score do not.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?search=5")),
            (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));
  // filter[search] wins over search. The minus sign matches only -5; had search=5 been used, four
  // names would come back.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?filter[search]=-&search=5")), std::vector<std::string>{"Delta"});
  // The missing score must not spoil the match on the name: Foxtrot is found although its score is
  // NULL.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?search=trot")), std::vector<std::string>{"Foxtrot"});
}

TEST_F(MotorReactionListTest, SortByScorePutsTheUnscoredFirstOrLast) {
  // The order is numeric: 50, 15, 7, 5, -5. Sorted as text, 7 would come before 50. MySQL ranks
  // NULL below every number, so Foxtrot is last here and first in the ascending list.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-score")),
            (std::vector<std::string>{"Charlie", "Bravo", "Echo", "Alpha", "Delta", "Foxtrot"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=score")),
            (std::vector<std::string>{"Foxtrot", "Delta", "Alpha", "Echo", "Bravo", "Charlie"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=Name")),
            (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}));
}

TEST_F(MotorReactionTest, ScoreOnCreateAndUpdate) {
  auto created = Call("POST", Base() + "/create",
                      R"({"data":{"type":"motor_reaction_create","attributes":{"name":"gezielt","score":null}}})");
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_TRUE(created.Attributes().at("score").is_null());
  // name, score, then the audit attributes.
  EXPECT_LT(created.raw.find("\"name\":"), created.raw.find("\"score\":"));
  // Positions are compared in the raw text. If score were missing, find would return npos, the
  // largest value, which passes the comparison above but fails this one.
  EXPECT_LT(created.raw.find("\"score\":"), created.raw.find("\"created_at\":"));
  const std::string id(created.One().at("id").as_string());
  const std::string update = Base() + "/update/" + id;

  // The rows run in order against one reaction, each starting from what the previous one left.
  // That is why the refused rows all show -3, the last accepted score. 9223372036854775807 is the
  // largest signed 64-bit value and is stored; one more is refused. 1e2 is refused as well,
  // although it equals 100.
  struct Case {
    std::string attributes;
    int status;
    std::string shown;  // the score's JSON text after the update
  } cases[] = {
      {R"("score":7)", 200, "7"},
      {R"("name":"ungezielt")", 200, "7"},  // absent: kept
      {R"("score":9223372036854775807)", 200, "9223372036854775807"},
      {R"("score":null)", 200, "null"},  // null clears
      {R"("score":-3)", 200, "-3"},
      {R"("score":7.5)", 400, "-3"},
      {R"("score":1e2)", 400, "-3"},
      {R"("score":"5")", 400, "-3"},
      {R"("score":9223372036854775808)", 400, "-3"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", update,
                  R"({"data":{"type":"motor_reaction","id":")" + id + R"(","attributes":{)" + c.attributes + "}}}");
    // Fatal on purpose: after an unexpected status the later rows would compare against the wrong
    // starting score.
    ASSERT_EQ(a.status, c.status) << c.attributes << " " << a.raw;
    // A score that is not an integer counts as unreadable JSON, hence 400 and the JSON code, not a
    // 422 validation error.
    if (c.status == 400) {
      EXPECT_EQ(a.Error(0, "title"), "Invalid JSON") << c.attributes;
      EXPECT_EQ(a.Error(0, "code"), "MEDICINE_INVALID_JSON") << c.attributes;
      EXPECT_EQ(a.Error(0, "error_code"), "4001904") << c.attributes;
    }
    // Read back from the list, so a refused update is also shown to have stored nothing. The
    // search text finds the row before and after the rename, since "ungezielt" contains "gezielt".
    auto row = Call("GET", Base() + "/get-all?search=gezielt");
    ASSERT_EQ(row.Data().size(), 1u);
    // Comparing serialized text handles null and numbers alike and would expose a large score
    // rounded through a double.
    EXPECT_EQ(boost::json::serialize(row.Data()[0].at("attributes").at("score")), c.shown) << c.attributes;
  }
  EXPECT_EQ(Column(id, "`name` = 'ungezielt'"), 1);
}

TEST_F(MotorReactionTest, DeleteRefusedByAReferringTable) {
  const std::string used = Create("Used");
  // ON DELETE SET NULL means the foreign key itself would not block a delete, so the 409 has to
  // come from the service looking for referring rows.
  Sql("CREATE TABLE `test_medicines` (`id` binary(16) PRIMARY KEY, `motor_reaction_id` binary(16) NULL, "
      "CONSTRAINT `fk_test_medicines_reaction` FOREIGN KEY (`motor_reaction_id`) REFERENCES `motor_reactions` "
      "(`id`) ON UPDATE CASCADE ON DELETE SET NULL)");
  // Copying the binary id inside SQL avoids converting the UUID text; the same value serves as the
  // new row's own key.
  Sql("INSERT INTO `test_medicines` SELECT `id`, `id` FROM `motor_reactions` WHERE `name` = 'Used'");
  auto a = Call("DELETE", Base() + "/delete/" + used);
  ASSERT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.Error(0, "title"), "Conflict");
  // The detail names the referring table with its underscore turned into a space: test_medicines
  // becomes "test medicines".
  EXPECT_EQ(a.Error(0, "detail"),
            "cannot delete this data because it is currently used by test medicines. please remove the relation first");
  EXPECT_EQ(a.Error(0, "code"), "MEDICINE_RELATION_DELETE_ERROR");
  EXPECT_EQ(a.Error(0, "error_code"), "4091902");
  EXPECT_EQ(Column(used, "`deleted_at` IS NULL"), 1);

  // An id without a row, nothing referring to it: deleted.
  auto none = Call("DELETE", Base() + "/delete/0190a5b2-0000-7000-8000-0000000000fe");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.One().at("type").as_string(), "motor_reaction_delete");
}

TEST(MedicineErrors, InferMedicineErrorCodeIsTheFamilyTable) {
  // Status alone decides some rows, such as 409 with any detail; others need the title or the
  // detail. The padded " Invalid JSON " and the capitals in "Motor Reaction not found" show that
  // outer spaces and letter case do not matter. The error_code need not begin with the row's
  // status: 400 "Invalid request" gives 4221903, and 401 falls through to the internal error.
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, " Invalid JSON ", "", "MEDICINE_INVALID_JSON", "4001904"},
      {400, "Create failed", "", "MEDICINE_CREATE_FAILED", "4001913"},
      {400, "Update failed", "", "MEDICINE_UPDATE_FAILED", "4001914"},
      {400, "Delete failed", "", "MEDICINE_DELETE_FAILED", "4001915"},
      {400, "List failed", "", "MEDICINE_LIST_FAILED", "4001916"},
      {400, "Invalid request", "", "MEDICINE_INVALID_PAYLOAD", "4221903"},
      {404, "Not found", "medicine group not found", "DATA_NOT_FOUND", "4040002"},
      {404, "Not found", "Motor Reaction not found", "DATA_NOT_FOUND", "4040002"},
      {404, "Not found", "medicine not found", "MEDICINE_NOT_FOUND", "4041901"},
      {409, "Conflict", "anything", "MEDICINE_RELATION_DELETE_ERROR", "4091902"},
      {422, "Validation error", "uuid is invalid UUID", "MEDICINE_INVALID_UUID", "4221905"},
      {422, "Validation error", "id is required", "MEDICINE_ID_REQUIRED", "4221906"},
      {422, "Validation error", "id does not match path uuid", "MEDICINE_ID_MISMATCH", "4221907"},
      {422, "", "at least one attribute must be provided", "MEDICINE_ATTRIBUTES_REQUIRED", "4221908"},
      {422, "", "name is required", "MEDICINE_NAME_REQUIRED", "4221909"},
      {422, "", "name cannot be empty", "MEDICINE_NAME_REQUIRED", "4221909"},
      {422, "", "medicine_group_id is invalid UUID", "MEDICINE_GROUP_ID_INVALID", "4221910"},
      {422, "", "motor_reaction_id is invalid UUID", "MEDICINE_MOTOR_REACTION_ID_INVALID", "4221911"},
      {422, "", "motor_reaction_ids contains invalid uuid", "MEDICINE_MOTOR_REACTION_IDS_INVALID", "4221912"},
      {422, "", "type is oneof", "MEDICINE_INVALID_PAYLOAD", "4221903"},
      {503, "Service unavailable", "medicine group service is not configured", "BUSINESS_RULE_FAILED", "4220004"},
      {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
      {401, "Unauthorized", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  // Non-fatal checks let one run report every row that is off, each labelled with its inputs.
  for (const auto& c : cases) {
    const auto got = catalogs::InferMedicineErrorCode(c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.title << " " << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << " " << c.title << " " << c.detail;
  }
}

TEST(MedicineErrors, PermissionKeysAreTheMedicineKeysForBoth) {
  const std::vector<std::string> keys{"medicine.create", "medicine.read", "medicine.update", "medicine.delete"};
  EXPECT_EQ(catalogs::MedicinePermissionKeys(), keys);
  // Motor reactions have no permission keys of their own, so a grant on medicine covers them too.
  // The vectors compare in order: create, read, update, delete.
  EXPECT_EQ(core::entity::PermissionKeys(catalogs::MotorReactionEntity()), keys);
}

}  // namespace
