// The OPC catalog: the frame's conformance suite, and where the catalog
// differs from the vocation (the title kept in `name`, its sort key, the
// 400 answer of a refused delete, its codes).
#include <gtest/gtest.h>

#include <map>

#include "catalogs/catalogs.hpp"
#include "catalogs/opc.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Runs the shared conformance suite on the OPC entity, then checks what is particular to this
// catalog. The traits struct gives the suite the entity description and the one route file it
// serves. The hand-written tests use the same fixture: they send requests through Call, and look
// past the API at the table with Count, Column and Sql. Rows are created through the API first, as
// the update and delete steps need the id it returns.
struct OpcTraits {
  using Record = catalogs::Opc;
  static const core::entity::Entity<Record>& Entity() { return catalogs::OpcEntity(); }
  // Pool and guards come in by value and are moved on, so the route file holds its own share of
  // the pool.
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Opc, catalogs::OpcRouteFile({std::move(pool), std::move(guards)})}};
  }
  static std::string ExtraAttributes() { return ""; }
};

}  // namespace

namespace testentity {
// The macro looks up names that the suite's own macros generated, so it must stand in the
// namespace that declares EntityConformance.
INSTANTIATE_TYPED_TEST_SUITE_P(Opc, EntityConformance, OpcTraits);
}  // namespace testentity

namespace {

using OpcTest = testentity::EntityConformance<OpcTraits>;

TEST_F(OpcTest, TitleIsKeptInTheNameColumn) {
  const std::string id = Create("Main OPC Base");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_opcs` WHERE `name` = 'Main OPC Base'"), 1);

  // The column's name is no attribute of the API. The single error shows that `name` is passed
  // over without a complaint of its own, and only the missing title is reported.
  auto named = Call("POST", Base() + "/create", CreateBody(R"("name":"Main OPC Base 2")"));
  ASSERT_EQ(named.status, 422);
  ASSERT_EQ(named.Errors().size(), 1u);
  EXPECT_EQ(named.Error(0, "detail"), "title is required");
  EXPECT_EQ(named.Error(0, "pointer"), "/data/attributes/title");
  EXPECT_EQ(named.Error(0, "code"), "OPC_TITLE_REQUIRED");
  EXPECT_EQ(named.Error(0, "error_code"), "4222209");

  // A patch holding only `name` counts as holding no attribute at all.
  auto only_name = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("name":"Other")"));
  ASSERT_EQ(only_name.status, 422);
  EXPECT_EQ(only_name.Error(0, "detail"), "at least one attribute must be provided");
  EXPECT_EQ(only_name.Error(0, "code"), "OPC_ATTRIBUTES_REQUIRED");

  // Two spaces are empty once trimmed. The detail differs from that of a missing title, but the
  // code is the same 4222209.
  auto blank = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("title":"  ")"));
  ASSERT_EQ(blank.status, 422);
  EXPECT_EQ(blank.Error(0, "detail"), "title cannot be empty");
  EXPECT_EQ(blank.Error(0, "pointer"), "/data/attributes/title");
  EXPECT_EQ(blank.Error(0, "error_code"), "4222209");

  // The title is trimmed before it is stored, so the padded one collides with the first row.
  auto duplicate = Call("POST", Base() + "/create", CreateBody(Named(" Main OPC Base ")));
  ASSERT_EQ(duplicate.status, 400);
  EXPECT_EQ(duplicate.Error(0, "code"), "OPC_CREATE_FAILED");
  EXPECT_EQ(duplicate.Error(0, "detail"), "failed to create opc");  // never the database's text
}

TEST_F(OpcTest, SortByTitleNotByName) {
  // With keys 1, 2 and none, the catalog order is Bravo, Alpha, Charlie. That is neither title
  // order nor its reverse, so a fallback cannot be mistaken for a title sort.
  Create("Bravo", R"("sortkey":1)");
  Create("Alpha", R"("sortkey":2)");
  Create("Charlie");
  const std::vector<std::string> catalog{"Bravo", "Alpha", "Charlie"};
  struct Case {
    std::string sort;
    std::vector<std::string> names;
  } cases[] = {
      {"", catalog},
      {"title", {"Alpha", "Bravo", "Charlie"}},
      {"-title", {"Charlie", "Bravo", "Alpha"}},
      {"name", catalog},
      {"-name", catalog},
      {"Title", catalog},
  };
  // `name` and `Title` are not sort keys, as keys are matched with their letter case. They still
  // answer 200, in catalog order.
  for (const auto& c : cases) {
    auto list = Call("GET", Base() + "/get-all" + (c.sort.empty() ? "" : "?sort=" + c.sort));
    ASSERT_EQ(list.status, 200) << c.sort;
    EXPECT_EQ(Names(list), c.names) << c.sort;
  }
}

// A referencing row, even a soft-deleted one, refuses the delete with 400.
TEST_F(OpcTest, RefusedDeleteAnswersDeleteFailed) {
  const std::string id = Create("North");
  // The constraint says ON DELETE SET NULL, so the database itself would not refuse; the 400 has
  // to come from the application's own check for references.
  Sql("CREATE TABLE `patient_data` (`id` binary(16) NOT NULL PRIMARY KEY, `opc_id` binary(16) NULL, "
      "`deleted_at` datetime(3) NULL, CONSTRAINT `fk_test_patient_data_opc` FOREIGN KEY (`opc_id`) "
      "REFERENCES `hems_opcs` (`id`) ON UPDATE CASCADE ON DELETE SET NULL)");
  ASSERT_TRUE(
      pool_
          ->Exec(ctx_, "INSERT INTO `patient_data` (`id`, `opc_id`, `deleted_at`) VALUES (?, ?, NOW(3))",
                 {kernel::Id::Parse("0190a5b2-0000-7000-8000-000000000001").value(), kernel::Id::Parse(id).value()})
          .has_value());
  auto refused = Call("DELETE", Base() + "/delete/" + id);
  ASSERT_EQ(refused.status, 400);
  ASSERT_EQ(refused.Errors().size(), 1u);
  EXPECT_EQ(refused.Error(0, "title"), "Delete failed");
  EXPECT_EQ(refused.Error(0, "detail"),
            "cannot delete this data because it is currently used by patient data. please remove the relation first");
  EXPECT_EQ(refused.Error(0, "code"), "OPC_DELETE_FAILED");
  EXPECT_EQ(refused.Error(0, "error_code"), "4002212");
  // The refusal must leave the row live.
  EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 1);

  // Once the referencing row is really gone the same delete succeeds. It is a soft delete: the row
  // is still there to be read, now with `deleted_at` set.
  Sql("DELETE FROM `patient_data`");
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);
  EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 0);
}

// The family's derived codes are exactly the OPC code table.
TEST_F(OpcTest, ErrorCodesOfTheFamily) {
  const core::entity::parts::FamilyFields fields{{"title"}, {}};
  const core::entity::ErrorFamily family = catalogs::OpcEntity().errors;
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "", "OPC_INVALID_JSON", "4002204"},
      {400, "Create failed", "", "OPC_CREATE_FAILED", "4002210"},
      {400, "Update failed", "", "OPC_UPDATE_FAILED", "4002211"},
      {400, "Delete failed", "", "OPC_DELETE_FAILED", "4002212"},
      {400, "List failed", "", "OPC_LIST_FAILED", "4002213"},
      {400, "Invalid request", "", "OPC_INVALID_PAYLOAD", "4222203"},
      {404, "Not found", "opc not found", "OPC_NOT_FOUND", "4042201"},
      {422, "", "uuid is invalid UUID", "OPC_INVALID_UUID", "4222205"},
      {422, "", "id is required", "OPC_ID_REQUIRED", "4222206"},
      {422, "", "id does not match path uuid", "OPC_ID_MISMATCH", "4222207"},
      {422, "", "at least one attribute must be provided", "OPC_ATTRIBUTES_REQUIRED", "4222208"},
      {422, "", "title is required", "OPC_TITLE_REQUIRED", "4222209"},
      {422, "", "Title cannot be empty", "OPC_TITLE_REQUIRED", "4222209"},
      {422, "", "type is oneof", "OPC_INVALID_PAYLOAD", "4222203"},
      {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    // For a 400 the title picks the code, for a 422 the detail does. The number need not begin
    // with the status: "Invalid request" at 400 gives 4222203. "Title cannot be empty" shows that
    // the field name is matched in any letter case.
    auto got = core::entity::parts::InferErrorCode(family, fields, c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.status << c.title << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << c.title << c.detail;
  }
}

}  // namespace
