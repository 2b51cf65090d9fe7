// Lists and datatables as an entity declares them: the page and size chains
// read by first number with every row for a size of 0 or less, a list
// without ORDER BY, a Catalog order over another column, a datatable that
// sorts, a query filter that refuses or fails, and a grouped answer with its
// own meta shapes (limit and offset, a datatable window from start and
// length), and a default order served by an index the entity declares.
// The entities also run the conformance suite, which skips what
// they answer in their own way. The declarations are test-only, under the
// OPC family so that their error codes are in the catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernel/text.hpp"
#include "support/entity_conformance.hpp"
#include "support/order_plans.hpp"

namespace {

namespace e = core::entity;

// ---- a list read by first number, without ORDER BY ----

struct Listed : e::Record {
  std::string name;
  std::optional<std::int64_t> sortkey;
  std::string note;
  bool is_active = true;
};

const e::Entity<Listed>& ListedEntity() {
  static const e::Entity<Listed> entity{
      .type = "opc",
      .table = "test_listed_entries",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Listed::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::SortKey(&Listed::sortkey),
              e::Attr("note", &Listed::note).Size(255).OmitEmpty().Searchable().Sortable(),
              e::Active(&Listed::is_active),
          },
      .list = {.pick = e::FirstNumber,
               .cap = 200,
               .non_positive = e::ReadAll,
               .order = e::NoOrder,
               .catalog_fallback = "note",
               .datatable = {.pick = e::FirstNumber, .sort = true, .order = e::NoOrder},
               // "min_sortkey": an integer, else refused; "fail": the list fails.
               .query_filter = [](const kernel::http::Exchange& ex,
                                  e::Condition& where) -> kernel::Result<std::vector<kernel::jsonapi::ErrorObject>> {
                 if (ex.Query("fail")) return kernel::Fail("filter store unavailable");
                 auto min = ex.Query("min_sortkey");
                 if (!min) return std::vector<kernel::jsonapi::ErrorObject>{};
                 auto n = kernel::text::ParseInt(*min);
                 if (!n) {
                   return std::vector<kernel::jsonapi::ErrorObject>{
                       e::parts::Invalid("min_sortkey must be an integer", "/query/min_sortkey")};
                 }
                 where.And("`sortkey` >= ?", {*n});
                 return std::vector<kernel::jsonapi::ErrorObject>{};
               }},
      .routes = {.get = true, .param = "id", .nested = true, .nested_delete = true},
  };
  return entity;
}

using ListedTraits = testentity::MountedTraits<Listed, ListedEntity, core::routes::RouteSlot::Opc>;

// ---- a grouped list with other meta shapes ----

struct Member : e::Record {
  std::string name;
  std::string team;
};

// {"team":..., "members":[...]} per team in order of first appearance, and
// the frame's meta with total_teams.
kernel::Result<void> GroupByTeam(kernel::http::Exchange& ex, const e::ListAnswer<Member>& a) {
  std::vector<std::string> order;
  std::map<std::string, std::string> members;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const std::string& team = a.rows[i].team;
    auto [it, fresh] = members.try_emplace(team);
    if (fresh) order.push_back(team);
    if (!it->second.empty()) it->second += ',';
    it->second += a.resources[i];
  }
  std::string data = "[";
  for (const auto& team : order) {
    if (data.size() > 1) data += ',';
    data += "{";
    {
      e::AttributeWriter w(data);
      w.Text("team", team);
      w.Raw("members", "[" + members[team] + "]");
    }
    data += "}";
  }
  data += "]";
  std::string meta = a.meta;
  meta.pop_back();
  meta += ",\"total_teams\":" + std::to_string(order.size()) + (a.datatable ? ",\"datatable\":true}" : "}");
  e::parts::SendDocument(ex.Res(), 200, data, meta);
  return {};
}

const e::Entity<Member>& MemberEntity() {
  static const e::Entity<Member> entity{
      .type = "opc",
      .table = "test_team_members",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Member::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Attr("team", &Member::team).Size(32).Searchable().Sortable(),
          },
      .list = {.search = {"filter[search]", "search"},
               .size = {"limit"},
               .cap = e::NoCap,
               .meta = e::LimitOffsetMeta,
               .datatable = {.size = {"size"}, .window = e::StartLength, .meta = e::PageMeta}},
      .list_answer = GroupByTeam,
  };
  return entity;
}

using MemberTraits = testentity::MountedTraits<Member, MemberEntity, core::routes::RouteSlot::Opc>;

// ---- a log whose default order has an index of its own ----

struct Flown : e::Record {
  std::string name;
  std::optional<std::chrono::year_month_day> flown_on;
};

const e::Entity<Flown>& FlownEntity() {
  static const e::Entity<Flown> entity{
      .type = "opc",
      .table = "test_flown_legs",
      .route = "/opc",
      .permission = "opc",
      .errors = {.module = "22", .prefix = "OPC"},
      .fields =
          {
              e::Attr("title", &Flown::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Attr("flown_on", &Flown::flown_on),
          },
      .default_order = "`test_flown_legs`.`flown_on` DESC, `test_flown_legs`.`created_at` DESC",
      .order_indexes = {{.name = "idx_test_flown_legs_live_order", .columns = {"flown_on", "created_at"}}},
  };
  return entity;
}

using FlownTraits = testentity::MountedTraits<Flown, FlownEntity, core::routes::RouteSlot::Opc>;

}  // namespace

namespace testentity {
INSTANTIATE_TYPED_TEST_SUITE_P(Listed, EntityConformance, ListedTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Grouped, EntityConformance, MemberTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Flown, EntityConformance, FlownTraits);
}  // namespace testentity

namespace {

using ListedTest = testentity::EntityConformance<ListedTraits>;
using GroupedTest = testentity::EntityConformance<MemberTraits>;
using FlownTest = testentity::EntityConformance<FlownTraits>;

// The declared order index: created with the table behind deleted_at, read
// by the default page once the table is large instead of a sort of its live
// rows, and added on start-up to a table that lacks it, once.
TEST_F(FlownTest, DefaultOrderIndexServesThePageAndIsAddedOnStartUp) {
  const std::string table = "test_flown_legs", index = "idx_test_flown_legs_live_order";
  auto columns = pool_->Query(ctx_,
                              "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                              "AND TABLE_NAME = ? AND INDEX_NAME = ? ORDER BY SEQ_IN_INDEX",
                              {table, index});
  ASSERT_TRUE(columns.has_value()) << columns.error().Message();
  std::vector<std::string> indexed;
  for (const auto& c : *columns) indexed.push_back(c.Get<std::string>(0));
  EXPECT_EQ(indexed, (std::vector<std::string>{"deleted_at", "flown_on", "created_at"}));

  testplans::FillTable(*pool_, ctx_, table, testplans::kFilledRows, {});
  StartRecording();
  const auto page = Call("GET", Base() + "/get-all");
  const auto recorded = TakeRecorded();
  ASSERT_EQ(page.status, 200) << page.raw;
  ASSERT_EQ(page.Data().size(), 20u);
  int ordered = 0;
  for (const auto& r : recorded) {
    if (r.sql.find("ORDER BY `test_flown_legs`.`flown_on` DESC") == std::string::npos) continue;
    ++ordered;
    const auto plan = testplans::Plan(*pool_, ctx_, r.sql, r.params);
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [&](const auto& step) { return step.key == index; })) << r.sql;
    for (const auto& step : testplans::SortedScans(plan)) ADD_FAILURE() << step.Describe() << ": " << r.sql;
  }
  EXPECT_EQ(ordered, 1) << "the page is one statement";

  // A database of an older version: the table without the index.
  Sql("ALTER TABLE `" + table + "` DROP INDEX `" + index + "`");
  const auto tables = core::db::MigrationList().Add(e::TablesOf(FlownEntity()));
  TakeDdl();
  ASSERT_TRUE(core::schema::AutoMigrate(ctx_, *pool_, tables).has_value());
  const auto added = TakeDdl();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].find(index), std::string::npos) << added[0];
  ASSERT_TRUE(core::schema::AutoMigrate(ctx_, *pool_, tables).has_value());
  EXPECT_TRUE(TakeDdl().empty()) << "a second start changes nothing";
}

TEST_F(ListedTest, SizeZeroReadsEveryRowAndTheDatatableSorts) {
  for (int i = 0; i < 23; ++i) Create("Row " + std::to_string(100 + i));
  auto all = Call("GET", Base() + "/get-all?page[size]=0&page=4");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.Data().size(), 23u);  // no limit and no offset
  EXPECT_EQ(all.Meta().at("page_size").as_int64(), 0);
  EXPECT_EQ(all.Meta().at("total").as_int64(), 23);
  auto negative = Call("GET", Base() + "/get-all?page[size]=-5");
  EXPECT_EQ(negative.Data().size(), 23u);
  EXPECT_EQ(negative.Meta().at("page_size").as_int64(), -5);  // shown as given
  EXPECT_EQ(Call("GET", Base() + "/get-all").Data().size(), 20u);

  auto desc = Call("GET", Base() + "/get-all/dt?sort=-title&limit=3");
  EXPECT_EQ(Names(desc), (std::vector<std::string>{"Row 122", "Row 121", "Row 120"}));
  auto dt_zero = Call("GET", Base() + "/get-all/dt?limit=0&size=2");  // 0 is taken, then the default
  EXPECT_EQ(dt_zero.Data().size(), 20u);
}

TEST_F(ListedTest, ListWithoutOrderByAndTheQueryFilter) {
  Create("Zulu", R"("sortkey":3)");
  Create("Alpha", R"("sortkey":1)");
  (void)TakeStatements();
  ASSERT_EQ(Call("GET", Base() + "/get-all").status, 200);
  ASSERT_EQ(Call("GET", Base() + "/get-all/dt").status, 200);
  int reads = 0;
  for (const auto& sql : TakeStatements()) {
    if (sql.find("`test_listed_entries`") == std::string::npos || sql.find("SELECT") != 0) continue;
    ++reads;
    EXPECT_EQ(sql.find("ORDER BY"), std::string::npos) << sql;
  }
  EXPECT_EQ(reads, 2);
  auto sorted = Call("GET", Base() + "/get-all?sort=-sortkey");  // a sort rule still orders
  EXPECT_EQ(Names(sorted), (std::vector<std::string>{"Zulu", "Alpha"}));
  // The Catalog order falls back to the note, not to the first text.
  Create("Bravo", R"("note":"1")");
  Create("Able", R"("note":"2")");
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=sortkey&filter[search]=b")),
            (std::vector<std::string>{"Bravo", "Able"}));

  auto narrowed = Call("GET", Base() + "/get-all?min_sortkey=2");
  EXPECT_EQ(Names(narrowed), std::vector<std::string>{"Zulu"});
  EXPECT_EQ(Call("GET", Base() + "/get-all/dt?min_sortkey=2").Meta().at("records_total").as_int64(), 1);
  for (const std::string path : {"/get-all?min_sortkey=x", "/get-all/dt?min_sortkey=2x"}) {
    auto refused = Call("GET", Base() + path);
    ASSERT_EQ(refused.status, 422) << path;
    EXPECT_EQ(refused.Error(0, "detail"), "min_sortkey must be an integer");
    EXPECT_EQ(refused.Error(0, "pointer"), "/query/min_sortkey");
  }
  auto failed = Call("GET", Base() + "/get-all?fail=1");
  ASSERT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Error(0, "title"), "List failed");
  EXPECT_EQ(failed.Error(0, "code"), "OPC_LIST_FAILED");
  EXPECT_EQ(failed.Error(0, "detail").find("unavailable"), std::string::npos);  // the cause stays in the log
}

TEST_F(GroupedTest, GroupsWithLimitOffsetMeta) {
  for (const auto& [name, team] : std::vector<std::pair<std::string, std::string>>{
           {"Anna", "red"}, {"Bert", "blue"}, {"Cleo", "red"}, {"Dora", "green"}, {"Emil", "blue"}}) {
    Create(name, R"("team":")" + team + "\"");
  }
  auto a = Call("GET", Base() + "/get-all?sort=title&limit=4&offset=1");
  ASSERT_EQ(a.status, 200) << boost::json::serialize(a.body);
  // Bert, Cleo, Dora, Emil: blue, red, green in order of first appearance.
  ASSERT_EQ(a.Data().size(), 3u);
  EXPECT_EQ(a.Data()[0].at("team").as_string(), "blue");
  ASSERT_EQ(a.Data()[0].at("members").as_array().size(), 2u);
  EXPECT_EQ(a.Data()[0].at("members").as_array()[1].at("attributes").at("title").as_string(), "Emil");
  EXPECT_EQ(a.Data()[1].at("team").as_string(), "red");
  EXPECT_EQ(a.Meta().at("total").as_int64(), 5);
  EXPECT_EQ(a.Meta().at("limit").as_int64(), 4);
  EXPECT_EQ(a.Meta().at("offset").as_int64(), 1);
  EXPECT_EQ(a.Meta().at("total_teams").as_int64(), 3);
  EXPECT_FALSE(a.Meta().contains("page_number"));

  struct Case {
    std::string query;
    std::int64_t limit, offset;
  } cases[] = {
      {"limit=5000&offset=-3", 5000, 0},  // no cap; below 0 counts as 0
      {"limit=0", 20, 0},
      {"limit=abc&offset=2", 20, 2},
      {"page[size]=2&size=2", 20, 0},  // only "limit" is read
      {"limit=1&offset=9223372036854775807", 1, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto got = Call("GET", Base() + "/get-all?" + c.query);
    ASSERT_EQ(got.status, 200) << c.query;
    EXPECT_EQ(got.Meta().at("limit").as_int64(), c.limit) << c.query;
    EXPECT_EQ(got.Meta().at("offset").as_int64(), c.offset) << c.query;
    EXPECT_EQ(got.Meta().at("total").as_int64(), 5) << c.query;
  }
  auto by_search = Call("GET", Base() + "/get-all?filter[name]=Anna&search=blue");  // filter[name] is not read
  EXPECT_EQ(by_search.Meta().at("total").as_int64(), 2);
}

TEST_F(GroupedTest, DatatableWindowFromStartAndLength) {
  for (int i = 0; i < 45; ++i) Create("M" + std::to_string(100 + i), R"("team":"t)" + std::to_string(i % 3) + "\"");
  struct Case {
    std::string query;
    std::int64_t page, size;
    std::size_t members;
  } cases[] = {
      {"start=40&length=500", 1, 500, 45},  // no upper bound on length
      {"start=40&length=20", 3, 20, 5},
      {"start=-1&length=20&page=2&size=10", 2, 10, 10},  // no window: page and size
      {"start=10&page=3&size=10", 3, 10, 10},            // no length: page and size
      {"start=0&length=0", 1, 20, 20},
      {"size=500", 1, 100, 45},  // size keeps the cap
  };
  for (const auto& c : cases) {
    auto a = Call("GET", Base() + "/get-all/dt?sort=title&" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("page_number").as_int64(), c.page) << c.query;
    EXPECT_EQ(a.Meta().at("page_size").as_int64(), c.size) << c.query;
    EXPECT_EQ(a.Meta().at("total").as_int64(), 45) << c.query;
    EXPECT_TRUE(a.Meta().at("datatable").as_bool());
    EXPECT_FALSE(a.Meta().contains("draw")) << c.query;
    std::size_t members = 0;
    for (const auto& g : a.Data()) members += g.at("members").as_array().size();
    EXPECT_EQ(members, c.members) << c.query;
  }
}

TEST(ListQuery, ChainsOfTheDeclaration) {
  // The API document lists the keys each list reads.
  const auto list = e::detail::ListKeys(MemberEntity().list);
  EXPECT_EQ(list, (std::vector<std::string>{"filter[search]", "search", "offset", "limit", "sort"}));
  const auto dt = e::detail::DatatableKeys(MemberEntity().list);
  EXPECT_EQ(dt, (std::vector<std::string>{"search", "page", "size", "start", "length", "draw"}));
}

}  // namespace

namespace {

struct LongNoted : e::Record {
  std::string name;
  std::string memo;
};

// A sortable text column is sorted without a list index: no key covers its
// whole length, and MariaDB refuses one.
TEST(ListIndexes, NoneOverATextColumn) {
  const e::Entity<LongNoted> entity{
      .type = "opc",
      .table = "test_long_noted",
      .route = "/opc",
      .permission = "opc",
      .fields = {e::Attr("name", &LongNoted::name).Size(64).Sortable(),
                 e::Attr("memo", &LongNoted::memo).Type("TEXT").Sortable()},
  };
  std::vector<std::string> indexed;
  for (const auto& index : e::TableOf(entity).indexes) {
    for (const auto& column : index.columns) indexed.push_back(column);
  }
  EXPECT_NE(std::find(indexed.begin(), indexed.end(), "name"), indexed.end());
  EXPECT_EQ(std::find(indexed.begin(), indexed.end(), "memo"), indexed.end());
}

}  // namespace
