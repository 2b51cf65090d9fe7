// The forces present catalog: the frame's conformance suite, and what the
// catalog itself promises: the Catalog order, the 400 answers of its
// deletes with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hems/forces_present.hpp"
#include "hems/hems.hpp"
#include "kernel/uuid.hpp"
#include "operational_data_tables.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Binds the forces present entity to the shared conformance suite and to the fixture below, so
// both run against the same routes and tables. The tests after it add only what is particular to
// this catalog: its order, its delete refusals, its error codes and its attribute list.
struct ForcesPresentTraits {
  using Record = hems::ForcesPresent;
  static const core::entity::Entity<Record>& Entity() { return hems::ForcesPresentEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::ForcesPresent, hems::ForcesPresentRouteFile({std::move(pool), std::move(guards)})}};
  }
  static std::string ExtraAttributes() { return ""; }
  // The operational data's link table refers to forces present.
  static std::vector<core::db::Table> MoreTables() { return hemstest::OperationalDataTables(); }
};

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(ForcesPresent, EntityConformance, ForcesPresentTraits);
}  // namespace testentity

namespace {

class ForcesPresentTest : public testentity::EntityConformance<ForcesPresentTraits> {
 protected:
  // Gives the 32 hex digits of an id, without the four dashes of its text form, for use inside
  // UNHEX. With the dashes left in, UNHEX would yield NULL instead of the 16 bytes.
  static std::string Hex(const kernel::Id& id) {
    std::string text = id.ToString();
    std::erase(text, '-');
    return text;
  }
};

// The rows are built so that each rule of the order shows. Active entries come first, so C is last
// in spite of its sortkey 1; among the active ones D (0) precedes A (2), and B, which has no
// sortkey, follows both.
TEST_F(ForcesPresentTest, DefaultOrderIsTheCatalogOrder) {
  Create("D", R"("sortkey":0)");
  Create("A", R"("sortkey":2)");
  Create("B");
  Create("C", R"("sortkey":1,"is_active":false)");
  const std::vector<std::string> catalog = {"D", "A", "B", "C"};
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all")), catalog);
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=sortkey")), catalog);
  // Descending turns round only the numbered entries: A (2) now precedes D (0), while B without a
  // sortkey stays behind them and the inactive C stays last.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-sortkey")), (std::vector<std::string>{"A", "D", "B", "C"}));
  // A sort key must match exactly. Wrong case, a leading space, an unknown field or a list of
  // fields is not an error: the list falls back to the catalog order.
  for (const std::string refused : {"Name", "%20name", "title", "name,note"}) {
    EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=" + refused)), catalog) << refused;
  }
  // Sorting by name drops the grouping by activity, so the inactive C stands between D and B.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=-name")), (std::vector<std::string>{"D", "C", "B", "A"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?sort=-name")), catalog);  // the datatable keeps the default
}

// Two deletes fail for different reasons, one at the reference guard and one in the database, and
// must stay distinguishable by code although both answer 400. Either way the entry has to remain
// live.
TEST_F(ForcesPresentTest, DeletesAnswer400WithTheirCodes) {
  // A link row of an operational data record, which the reference guard finds.
  const std::string used = Create("Fire brigade");
  // The id is made here because two rows need it: the record itself and the link row that points
  // to it.
  const kernel::Id record = kernel::uuidv7::MustNew();
  Sql("INSERT INTO `hems_operational_data` (`id`, `time`, `location`) VALUES (UNHEX('" + Hex(record) +
      "'), NOW(3), 'Pass')");
  // Asserted, because without the link row the entry is unused and the delete below would have
  // nothing to refuse it.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO `hems_operational_data_forces_present` (`id`, `operational_data_id`, "
                         "`force_present_id`) VALUES (?, ?, ?)",
                         {kernel::uuidv7::MustNew(), record, kernel::Id::Parse(used).value()})
                  .has_value());
  auto refused = Call("DELETE", Base() + "/delete/" + used);
  ASSERT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Error(0, "status"), "400");
  EXPECT_EQ(refused.Error(0, "title"), "Delete failed");
  EXPECT_EQ(refused.Error(0, "detail"),
            "cannot delete this data because it is currently used by hems operational data forces present. please "
            "remove the relation first");
  EXPECT_EQ(refused.Error(0, "code"), "FORCES_PRESENT_RELATION_DELETE_ERROR");
  EXPECT_EQ(refused.Error(0, "error_code"), "4090913");
  // Deleting sets deleted_at, so a NULL there shows that the refusal came before any write.
  EXPECT_EQ(Column(used, "`deleted_at` IS NULL"), 1);

  // A failure of the store itself: the plain delete code, the catalogue's text.
  const std::string fixed = Create("Fixed");
  // The soft delete is an update of deleted_at, which this constraint rejects for the row named
  // Fixed alone. The live row satisfies it through the NULL, so adding the constraint succeeds.
  Sql("ALTER TABLE `forces_present` ADD CONSTRAINT `chk_test_forces_present_kept` "
      "CHECK (`deleted_at` IS NULL OR `name` <> 'Fixed')");
  auto failed = Call("DELETE", Base() + "/delete/" + fixed);
  ASSERT_EQ(failed.status, 400) << failed.raw;
  EXPECT_EQ(failed.Error(0, "title"), "Delete failed");
  // The database's own message must not reach the detail. A detail containing "constraint" would
  // also select the relation code, as the table in the next test shows.
  EXPECT_EQ(failed.Error(0, "detail"), "failed to delete forces present");
  EXPECT_EQ(failed.Error(0, "code"), "FORCES_PRESENT_DELETE_FAILED");
  EXPECT_EQ(failed.Error(0, "error_code"), "4000923");
  EXPECT_EQ(Column(fixed, "`deleted_at` IS NULL"), 1);
}

// Feeds titles and details straight to the code chooser, without a request. Titles match
// regardless of case and outer blanks (" DELETE FAILED"), and the words relation, foreign key and
// constraint matter only under a failed delete: "Create failed" with "relation" keeps its create
// code. An unknown 400 title or 422 detail falls to the invalid payload code, and 409 and 500 to
// the internal error.
TEST_F(ForcesPresentTest, ErrorCodesOfTheFamily) {
  const auto& table = hems::ForcesPresentEntity().errors.table;
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "", "FORCES_PRESENT_INVALID_JSON", "4000915"},
      {400, "Create failed", "", "FORCES_PRESENT_CREATE_FAILED", "4000921"},
      {400, "Update failed", "", "FORCES_PRESENT_UPDATE_FAILED", "4000922"},
      {400, "Delete failed", "please remove the relation first", "FORCES_PRESENT_RELATION_DELETE_ERROR", "4090913"},
      {400, " DELETE FAILED", "Foreign Key refused", "FORCES_PRESENT_RELATION_DELETE_ERROR", "4090913"},
      {400, "Delete failed", "a constraint", "FORCES_PRESENT_RELATION_DELETE_ERROR", "4090913"},
      {400, "Delete failed", "failed to delete forces present", "FORCES_PRESENT_DELETE_FAILED", "4000923"},
      {400, "Create failed", "relation", "FORCES_PRESENT_CREATE_FAILED", "4000921"},
      {400, "List failed", "", "FORCES_PRESENT_LIST_FAILED", "4000924"},
      {400, "Bad request", "", "FORCES_PRESENT_INVALID_PAYLOAD", "4220914"},
      {404, "Not found", "forces present not found", "FORCES_PRESENT_NOT_FOUND", "4040912"},
      {422, "", "uuid is invalid UUID", "FORCES_PRESENT_INVALID_UUID", "4220916"},
      {422, "", "id is required", "FORCES_PRESENT_ID_REQUIRED", "4220917"},
      {422, "", "id does not match path uuid", "FORCES_PRESENT_ID_MISMATCH", "4220918"},
      {422, "", "at least one attribute must be provided", "FORCES_PRESENT_ATTRIBUTES_REQUIRED", "4220919"},
      {422, "", "name is required", "FORCES_PRESENT_NAME_REQUIRED", "4220920"},
      {422, "", "name cannot be empty", "FORCES_PRESENT_NAME_REQUIRED", "4220920"},
      {422, "", "note is max", "FORCES_PRESENT_INVALID_PAYLOAD", "4220914"},
      {409, "Conflict", "", "INTERNAL_SERVER_ERROR", "5000005"},
      {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  // Expectations rather than assertions, so one wrong row does not hide the rest; the message
  // names the row.
  for (const auto& c : cases) {
    auto got = core::entity::ChooseErrorCode(table, c.status, {.title = c.title, .detail = c.detail});
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.title << " / " << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << " " << c.title << " / " << c.detail;
  }
}

// The sortkey was never given and is still listed, whereas an empty note is omitted, so clients
// can rely on the first key but not on the second.
TEST_F(ForcesPresentTest, ResourceShowsItsAttributesInOrder) {
  const std::string id = Create("Police", R"("note":"   ")");
  auto got = Call("GET", Base() + "/get-all");
  ASSERT_EQ(got.Data().size(), 1u);
  std::vector<std::string> keys;
  for (const auto& member : got.Data()[0].at("attributes").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "sortkey", "is_active", "created_at", "updated_at", "created_by",
                                            "updated_by"}));  // a blank note is stored empty and left out
  // The comparison yields 1 only for an empty string; a NULL note would make it NULL.
  EXPECT_EQ(Column(id, "`note` = ''"), 1);
  EXPECT_EQ(Raw("GET", Base() + "/get/" + id).status, 404);  // no route reads one entry
}

}  // namespace
