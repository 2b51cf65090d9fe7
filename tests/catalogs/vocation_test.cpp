// The vocation catalog: the frame's conformance suite, and what the catalog
// itself promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <span>
#include <unordered_map>

#include "catalogs/catalogs.hpp"
#include "catalogs/vocation.hpp"
#include "identity/permission_catalogue.hpp"
#include "kernel/userctx.hpp"
#include "support/entity_conformance.hpp"

namespace {

struct VocationTraits {
  using Record = catalogs::Vocation;
  static const core::entity::Entity<Record>& Entity() { return catalogs::VocationEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Vocation, catalogs::VocationRouteFile({std::move(pool), std::move(guards)})}};
  }
  static std::string ExtraAttributes() { return ""; }
};

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(Vocation, EntityConformance, VocationTraits);
}  // namespace testentity

namespace {

using VocationTest = testentity::EntityConformance<VocationTraits>;

TEST_F(VocationTest, DuplicateNameAnswersCreateFailedWithoutDatabaseText) {
  Create("Pilot");
  auto again = Call("POST", Base() + "/create", CreateBody(Named(" Pilot ")));
  ASSERT_EQ(again.status, 400);
  EXPECT_EQ(again.Error(0, "title"), "Create failed");
  EXPECT_EQ(again.Error(0, "code"), "VOCATION_CREATE_FAILED");
  EXPECT_EQ(again.Error(0, "error_code"), "4001810");
  EXPECT_EQ(again.Error(0, "detail"), "failed to create vocation");

  // A soft-deleted row keeps its name.
  const std::string other = Create("Winchman");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + other).status, 200);
  EXPECT_EQ(Call("POST", Base() + "/create", CreateBody(Named("Winchman"))).status, 400);
  const std::string third = Create("Medic");
  auto clash = Call("PATCH", Base() + "/update/" + third, UpdateBody(third, Named("Pilot")));
  ASSERT_EQ(clash.status, 400);
  EXPECT_EQ(clash.Error(0, "title"), "Update failed");
  EXPECT_EQ(clash.Error(0, "detail"), "failed to update vocation");
}

TEST_F(VocationTest, DefaultOrderIsTheCatalogOrder) {
  Create("Zulu", R"("sortkey":1)");
  Create("Yankee", R"("sortkey":2)");
  Create("Xray");
  Create("Alpha", R"("is_active":false,"sortkey":0)");
  auto plain = Call("GET", Base() + "/get-all");
  EXPECT_EQ(Names(plain), (std::vector<std::string>{"Zulu", "Yankee", "Xray", "Alpha"}));
  auto desc = Call("GET", Base() + "/get-all?sort=-sortkey");
  EXPECT_EQ(Names(desc), (std::vector<std::string>{"Yankee", "Zulu", "Xray", "Alpha"}));
  auto dt = Call("GET", Base() + "/get-all/dt?sort=name");  // the datatable keeps the default order
  EXPECT_EQ(Names(dt), Names(plain));
}

TEST_F(VocationTest, APageTooFarOutForAnOffsetIsEmptyWithTheTrueTotal) {
  Create("Pilot");
  Create("Medic");
  const std::string list = Base() + "/get-all";
  for (const std::string query :
       {"?page=9223372036854775807&limit=1", "?page=9223372036854775807&limit=100",
        "?page[number]=9223372036854775807&page[size]=100", "?page=1152921504606846977&page[size]=16"}) {
    auto r = Call("GET", list + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_TRUE(r.Data().empty()) << query;
    EXPECT_EQ(r.Meta().at("total").as_int64(), 2) << query;
  }
  auto last = Call("GET", list + "?page=9223372036854775807&limit=100");
  EXPECT_EQ(last.Meta().at("page_number").as_int64(), INT64_MAX);
  auto dt = Call("GET", list + "/dt?page=9223372036854775807&size=100");
  ASSERT_EQ(dt.status, 200);
  EXPECT_TRUE(dt.Data().empty());
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), 2);
}

TEST_F(VocationTest, ErrorCodesOfTheFamily) {
  const core::entity::parts::FamilyFields fields{{"name"}, {}};
  const core::entity::ErrorFamily family = catalogs::VocationEntity().errors;
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "", "VOCATION_INVALID_JSON", "4001804"},
      {400, "List failed", "", "VOCATION_LIST_FAILED", "4001813"},
      {400, "Something", "", "VOCATION_INVALID_PAYLOAD", "4221803"},
      {404, "Not found", "", "VOCATION_NOT_FOUND", "4041801"},
      {409, "Conflict", "", "VOCATION_RELATION_DELETE_ERROR", "4091802"},
      {422, "", "name cannot be empty", "VOCATION_NAME_REQUIRED", "4221809"},
      {422, "", "type is oneof", "VOCATION_INVALID_PAYLOAD", "4221803"},
      {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    auto got = core::entity::parts::InferErrorCode(family, fields, c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.title << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.title << c.detail;
  }
}

// Display names of a page's authors, asked for once per answer.
class CountingNames final : public kernel::userctx::UserNameGetter, public kernel::userctx::UserNamesGetter {
 public:
  kernel::Result<std::string> GetLastName(const kernel::Context&, const kernel::Id&) override {
    ++single;
    return std::string("Single");
  }
  kernel::Result<std::unordered_map<kernel::Id, std::string>> GetDisplayNames(
      const kernel::Context&, std::span<const kernel::Id> ids) override {
    ++batches;
    std::unordered_map<kernel::Id, std::string> out;
    for (const auto& id : ids) out[id] = "Erika Muster";
    return out;
  }
  std::atomic<int> single{0}, batches{0};
};

TEST_F(VocationTest, AuthorNamesAreLookedUpOncePerPage) {
  for (const char* n : {"One", "Two", "Three"}) Create(n);
  auto names = std::make_shared<CountingNames>();
  kernel::userctx::WireUserNameGetter(names);
  auto page = Call("GET", Base() + "/get-all");
  kernel::userctx::WireUserNameGetter(nullptr);
  ASSERT_EQ(page.Data().size(), 3u);
  for (const auto& r : page.Data()) {
    EXPECT_EQ(r.at("attributes").at("created_by").as_string(), "Erika Muster");
    EXPECT_EQ(r.at("attributes").at("updated_by").as_string(), "Erika Muster");
  }
  EXPECT_EQ(names->batches.load(), 1);
  EXPECT_EQ(names->single.load(), 0);
}

TEST(VocationCatalog, PermissionKeysAreSeeded) {
  std::vector<std::string> seeded;
  for (const auto& p : identity::PermissionCatalogue()) seeded.push_back(p.key);
  for (const auto& key : core::entity::PermissionKeys(catalogs::VocationEntity())) {
    EXPECT_NE(std::find(seeded.begin(), seeded.end(), key), seeded.end()) << key;
  }
}

}  // namespace
