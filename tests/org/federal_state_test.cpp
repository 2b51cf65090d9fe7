// Federal states: the frame's conformance suite, and what the catalogue
// itself promises (the usage check, the country filters and attributes,
// its page sizes and sort keys, its codes).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/entity/frame.hpp"
#include "org/federal_state.hpp"
#include "org/land.hpp"
#include "org/places.hpp"
#include "support/entity_conformance.hpp"

namespace {

// The id is fixed so that the request bodies, built as text, and the row inserted by Prepare name
// the same country.
constexpr const char* kStateCountry = "0190a5b2-0000-7000-8000-00000000a001";  // Austria, AT

// A state cannot be created without a country, so these traits also bring the lands table and a
// row in it, on top of the entity, its routes and the extra attributes.
struct FederalStateTraits {
  using Record = org::FederalState;
  static const core::entity::Entity<Record>& Entity() { return org::FederalStateEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::FederalState, org::FederalStateRouteFile(std::move(pool), std::move(guards))}};
  }
  // Gives the land_id member with its value in quotes, as a create without it is refused with
  // "land_id is required".
  static std::string ExtraAttributes() { return std::string(R"("land_id":")") + kStateCountry + "\""; }
  static std::vector<core::db::Table> MoreTables() { return {core::entity::TableOf(org::LandEntity())}; }
  // The country the states name, and the minimal tables of the catalogs and
  // HEMS modules that the usage check reads (they exist before the routes
  // probe for them).
  static void Prepare(core::db::Pool& pool, const kernel::Context& ctx) {
    // Two of these tables point at federal_states by foreign key, so that table must exist before
    // Prepare runs. health_insurance_companies has no such key and holds the state as free text,
    // which is why its usage has to be matched by name.
    for (const std::string sql : {
             "CREATE TABLE IF NOT EXISTS `insurance_patient_data` (`id` binary(16) PRIMARY KEY, "
             "`federal_state_id` binary(16) NULL, `deleted_at` datetime(3) NULL, CONSTRAINT "
             "`fk_insurance_patient_data_federal_state_id` FOREIGN KEY (`federal_state_id`) REFERENCES "
             "`federal_states` (`id`) ON UPDATE CASCADE ON DELETE SET NULL)",
             "CREATE TABLE IF NOT EXISTS `health_insurance_companies` (`id` binary(16) PRIMARY KEY, "
             "`state` varchar(128) NULL, `deleted_at` datetime(3) NULL)",
             "CREATE TABLE IF NOT EXISTS `icaos` (`id` binary(16) PRIMARY KEY, `federal_state_id` binary(16) NULL, "
             "`deleted_at` datetime(3) NULL, CONSTRAINT `fk_icaos_federal_state_id` FOREIGN KEY (`federal_state_id`) "
             "REFERENCES `federal_states` (`id`))",
         }) {
      // A fatal assertion leaves only the function it stands in, so a failure here ends Prepare
      // and skips the remaining statements.
      ASSERT_TRUE(pool.Exec(ctx, sql).has_value()) << sql;
    }
    // The id is bound as a parsed Id and not as text, since the column is binary(16).
    ASSERT_TRUE(pool.Exec(ctx, "INSERT INTO `lands` (`id`, `name`, `land_iso_code`) VALUES (?, 'Austria', 'AT')",
                          {kernel::Id::Parse(kStateCountry).value()})
                    .has_value());
  }
};

}  // namespace

namespace testentity {
// Must stay in the namespace of the suite, whose generated names the macro refers to.
INSTANTIATE_TYPED_TEST_SUITE_P(FederalState, EntityConformance, FederalStateTraits);
}  // namespace testentity

namespace {

using FederalStateBase = testentity::EntityConformance<FederalStateTraits>;

// Adds countries and states of a chosen country to the conformance fixture, for the tests that
// need more than Austria.
class FederalStateTest : public FederalStateBase {
 protected:
  // A second country, its id.
  std::string Country(const std::string& name, const std::string& code) {
    // The id is made here and not read back from the database, so it can be returned as text for
    // request bodies and query strings right after the insert.
    kernel::Id id;
    core::schema::AssignIdIfEmpty(id);
    EXPECT_TRUE(
        pool_->Exec(ctx_, "INSERT INTO `lands` (`id`, `name`, `land_iso_code`) VALUES (?, ?, ?)", {id, name, code})
            .has_value());
    return id.ToString();
  }
  // Creates a state of the country; its id.
  std::string State(const std::string& name, const std::string& country, const std::string& more = {}) {
    const std::string body = R"({"data":{"type":"federal_state","attributes":{"name":")" + name + R"(","land_id":")" +
                             country + "\"" + (more.empty() ? "" : "," + more) + "}}}";
    auto a = Call("POST", Base() + "/create", body);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
  // Takes the value without checking it, so it is meant for ids that came from an answer or from
  // this fixture.
  kernel::Id IdOf(const std::string& text) { return kernel::Id::Parse(text).value(); }
};

TEST_F(FederalStateTest, TheUsageCheckMatchesTheFreeTextStateOfLiveRows) {
  // The company inserted next names this state as "  north region ". The refusal therefore depends
  // on the comparison ignoring both letter case and the spaces around the text.
  const std::string id = Create("North Region");
  kernel::Id company;
  core::schema::AssignIdIfEmpty(company);
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "INSERT INTO `health_insurance_companies` (`id`, `state`) VALUES (?, '  north region ')",
                         {company})
                  .has_value());
  auto refused = Call("DELETE", Base() + "/delete/" + id);
  ASSERT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.Error(0, "title"), "Conflict");
  EXPECT_EQ(refused.Error(0, "detail"),
            "cannot delete this data because it is currently used by health insurance companies. please remove the "
            "relation first");
  EXPECT_EQ(refused.Error(0, "code"), "FEDERAL_STATE_RELATION_DELETE_ERROR");
  EXPECT_EQ(refused.Error(0, "error_code"), "4091202");
  // The refusal must come before anything is written: the row is still live.
  EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 1);

  // Another state's name does not match; a soft-deleted company frees the state.
  const std::string south = Create("South Region");
  // The company is still live at this point, so this delete shows that the check compares names
  // and does not refuse merely because some company exists.
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + south).status, 200);
  Sql("UPDATE `health_insurance_companies` SET `deleted_at` = NOW()");
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);
  // The delete is a soft one: the row stays in the table and only carries a deletion time.
  EXPECT_EQ(Column(id, "`deleted_at` IS NOT NULL"), 1);
}

TEST_F(FederalStateTest, ReferencesByIdRefuseTheDeleteDeletedOrNot) {
  // Two states, each held by a different table, so that each refusal can be checked for the right
  // module name.
  const std::string by_icao = Create("Tyrol");
  const std::string by_patient = Create("Styria");
  kernel::Id icao, patient;
  core::schema::AssignIdIfEmpty(icao);
  core::schema::AssignIdIfEmpty(patient);
  // Only a deleted ICAO location: the reference guard still counts it.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "INSERT INTO `icaos` (`id`, `federal_state_id`, `deleted_at`) VALUES (?, ?, NOW())",
                         {icao, IdOf(by_icao)})
                  .has_value());
  // This referencing row is live, the ICAO one above is deleted, and both must block. That differs
  // from the free-text match of the insurance companies, where a deleted row no longer counts.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "INSERT INTO `insurance_patient_data` (`id`, `federal_state_id`) VALUES (?, ?)",
                         {patient, IdOf(by_patient)})
                  .has_value());
  struct Case {
    std::string id, module;
  } cases[] = {{by_icao, "icaos"}, {by_patient, "insurance patient data"}};
  // The module name is the only part of the message that varies between the two cases.
  for (const auto& c : cases) {
    auto refused = Call("DELETE", Base() + "/delete/" + c.id);
    ASSERT_EQ(refused.status, 409) << c.module;
    EXPECT_EQ(refused.Error(0, "detail"), "cannot delete this data because it is currently used by " + c.module +
                                              ". please remove the relation first");
    EXPECT_EQ(Column(c.id, "`deleted_at` IS NULL"), 1);
  }
}

TEST_F(FederalStateTest, ACreateNeedsAUUIDOfAnExistingCountry) {
  // The first three cases are refused by validation with 422. The last id is a well-formed UUID
  // without a row in lands, so it passes that check and the create itself fails with 400.
  struct Case {
    std::string land_id;  // the member as JSON text, "" for none
    int status;
    std::string detail, code, error_code;
  } cases[] = {
      {"", 422, "land_id is required", "FEDERAL_STATE_ID_REQUIRED", "4221207"},
      {R"("nope")", 422, "land_id is invalid UUID", "FEDERAL_STATE_LAND_ID_INVALID", "4221206"},
      {R"("  ")", 422, "land_id is invalid UUID", "FEDERAL_STATE_LAND_ID_INVALID", "4221206"},
      {R"("0190a5b2-0000-7000-8000-00000000dead")", 400, "failed to create federal state",
       "FEDERAL_STATE_CREATE_FAILED", "4001211"},
  };
  for (const auto& c : cases) {
    // An empty land_id leaves the member out of the JSON altogether. That is a different case from
    // a blank string, which is sent and judged as an invalid UUID, not as a missing value.
    const std::string attrs = R"("name":"Carinthia")" + (c.land_id.empty() ? "" : R"(,"land_id":)" + c.land_id);
    auto a = Call("POST", Base() + "/create", R"({"data":{"type":"federal_state","attributes":{)" + attrs + "}}}");
    ASSERT_EQ(a.status, c.status) << c.land_id << " " << a.raw;
    ASSERT_EQ(a.Errors().size(), 1u) << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.land_id;
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.land_id;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.land_id;
    // A pointer is expected only where one attribute can be blamed. The failed create in the last
    // case is not checked for one.
    if (c.status == 422) {
      EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/land_id");
    }
  }
  // Covers the 400 as well: the create that failed in the store left no state behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `federal_states`"), 0);
}

TEST_F(FederalStateTest, TheLiveCountryIsShownAndAChangeOfCountryFollows) {
  auto created = Call("POST", Base() + "/create", CreateBody(Named("Vienna")));
  ASSERT_EQ(created.status, 201);
  // The request carried only the id of the country. The name and the ISO code in the answer are
  // looked up in lands.
  EXPECT_EQ(created.Attributes().at("land_id").as_string(), kStateCountry);
  EXPECT_EQ(created.Attributes().at("land_name").as_string(), "Austria");
  EXPECT_EQ(created.Attributes().at("land_iso_code").as_string(), "AT");
  const std::string id(created.One().at("id").as_string());

  const std::string germany = Country("Germany", "DE");
  // The id is sent with a space on either side and must be trimmed before it is parsed. The answer
  // already shows the new country's name and code, not those of Austria.
  auto moved = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("land_id":" )" + germany + " \""));
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.Attributes().at("land_id").as_string(), germany);
  EXPECT_EQ(moved.Attributes().at("land_name").as_string(), "Germany");
  EXPECT_EQ(moved.Attributes().at("land_iso_code").as_string(), "DE");
  // The refused change must leave the country alone, which the list below confirms by still
  // showing Germany's id.
  auto refused = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("land_id":"x")"));
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(refused.Error(0, "code"), "FEDERAL_STATE_LAND_ID_INVALID");

  // A deleted country is no country: its name and code are left out.
  Sql("UPDATE `lands` SET `deleted_at` = NOW(), `land_iso_code` = '' WHERE `name` = 'Germany'");
  auto page = Call("GET", Base() + "/get-all?filter[search]=Vienna");
  ASSERT_EQ(page.Data().size(), 1u);
  const auto& attributes = page.Data()[0].at("attributes").as_object();
  // The reference itself survives the deletion of the country; only what was looked up through it
  // disappears.
  EXPECT_EQ(attributes.at("land_id").as_string(), germany);
  EXPECT_FALSE(attributes.contains("land_name"));
  EXPECT_FALSE(attributes.contains("land_iso_code"));
}

TEST_F(FederalStateTest, CountryFiltersOfTheListAndTheDatatable) {
  const std::string germany = Country("Germany", "DE");
  const std::string gone = Country("Gone", "GO");
  // None of the four gets a sort key, so the expected lists below are in order of name.
  State("Salzburg", kStateCountry);
  State("Bavaria", germany);
  State("Hesse", germany);
  State("Lost", gone);
  // Runs after the states are in place: "Lost" stays a live state whose country is deleted.
  Sql("UPDATE `lands` SET `deleted_at` = NOW() WHERE `name` = 'Gone'");
  // The land_id is trimmed and a blank one filters nothing. The name filter is trimmed too and
  // matches a part, so " many" finds Germany. When both spellings of the name filter are given,
  // the plain land_name wins. Of the three countries only "Gone" contains an "o", and as it is
  // deleted the last query finds no state.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"Bavaria", "Hesse", "Lost", "Salzburg"}},
      {"land_id=%20", {"Bavaria", "Hesse", "Lost", "Salzburg"}},
      {"land_id=%20" + germany + "%20", {"Bavaria", "Hesse"}},
      {"land_name=%20many", {"Bavaria", "Hesse"}},
      {"filter[land_name]=a", {"Bavaria", "Hesse", "Salzburg"}},  // the deleted country's state drops out
      {"land_name=Austria&filter[land_name]=Germany", {"Salzburg"}},
      {"land_name=o", {}},
  };
  for (const auto& c : cases) {
    // The list and the datatable must read the country filters alike, so every query runs against
    // both.
    for (const std::string path : {"/get-all?", "/get-all/dt?"}) {
      auto a = Call("GET", Base() + path + c.query);
      ASSERT_EQ(a.status, 200) << path << c.query << " " << a.raw;
      EXPECT_EQ(Names(a), c.names) << path << c.query;
    }
  }
  // Unlike a blank value, which is ignored, a text that is no UUID is refused. The pointer starts
  // with /query because the value came from the query string and not from a body.
  for (const std::string path : {"/get-all?", "/get-all/dt?"}) {
    auto bad = Call("GET", Base() + path + "land_id=nope");
    ASSERT_EQ(bad.status, 422) << path;
    EXPECT_EQ(bad.Error(0, "detail"), "land_id is invalid UUID");
    EXPECT_EQ(bad.Error(0, "pointer"), "/query/land_id");
    EXPECT_EQ(bad.Error(0, "code"), "FEDERAL_STATE_LAND_ID_INVALID");
    EXPECT_EQ(bad.Error(0, "error_code"), "4221206");
  }
}

TEST_F(FederalStateTest, PageSizesAndSearchKeys) {
  for (const char* n : {"Alpha", "Bravo", "Charlie"}) Create(n);
  // A missing size is 20 and one above 100 is cut to 100, while 0 and negative sizes are reported
  // as given and return every row. Size 2 on page 2 leaves the third of 3 rows. A page number of 0
  // or one that is no number becomes 1.
  struct Case {
    std::string query;
    std::int64_t page_number, page_size;
    std::size_t rows;
  } cases[] = {
      {"", 1, 20, 3},
      {"page[size]=0", 1, 0, 3},
      {"page[size]=-5&page[number]=3", 3, -5, 3},  // every row, offset ignored
      {"page[size]=500", 1, 100, 3},
      {"page[size]=2&page[number]=2", 2, 2, 1},
      {"page[size]=2&page[number]=0", 1, 2, 2},
      {"page[size]=2&page[number]=x", 1, 2, 2},
      {"page=2&limit=1&size=1", 1, 20, 3},  // keys of other lists are not read
  };
  for (const auto& c : cases) {
    auto a = Call("GET", Base() + "/get-all?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("page_number").as_int64(), c.page_number) << c.query;
    EXPECT_EQ(a.Meta().at("page_size").as_int64(), c.page_size) << c.query;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
    // The total is independent of the page: the case that returns 1 row still reports 3.
    EXPECT_EQ(a.Meta().at("total").as_int64(), 3) << c.query;
  }
  // The name filter matches inside the name: "rav" is part of "Bravo".
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?filter[name]=rav")), std::vector<std::string>{"Bravo"});
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?search=rav")).size(), 3u);  // not a list key
  // The datatable: limit, else size (a non-positive one is 20); search, then the filter keys.
  auto dt = Call("GET", Base() + "/get-all/dt?limit=0&size=2&page=2");
  // The limit of 0 gives way to size 2, and page 2 of 3 rows then holds one.
  EXPECT_EQ(dt.Data().size(), 1u);
  EXPECT_EQ(dt.Meta().at("draw").as_int64(), 2);
  // The datatable turns -1 into its default of 20, which is enough for the 3 rows. The list above
  // keeps a negative size instead.
  EXPECT_EQ(Call("GET", Base() + "/get-all/dt?size=-1").Data().size(), 3u);
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?filter[name]=lie")), std::vector<std::string>{"Charlie"});
  // With both given, search is the one applied: "lph" finds Alpha, and the filter that would find
  // Charlie is not used.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?search=lph&filter[name]=lie")), std::vector<std::string>{"Alpha"});
}

TEST_F(FederalStateTest, SortKeyAndSortKeyTwoWays) {
  // The sort keys are 2 for Ash, none for Beech, 1 for Cherry and 0 for the inactive Dogwood, so
  // creation order, name order and key order all differ.
  Create("Ash", R"("sortkey":2)");
  Create("Beech");
  Create("Cherry", R"("sortkey":1)");
  Create("Dogwood", R"("sortkey":0,"is_active":false)");
  // In the default order Cherry (1) and Ash (2) lead, and Dogwood's 0 does not put it ahead of
  // them. The bare sort_key gives NULL, 0, 1, 2 and its descending form the exact reverse. " name"
  // with its leading space is not taken as name, which would put Ash first, and falls back to the
  // default order.
  struct Case {
    std::string sort;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"Cherry", "Ash", "Beech", "Dogwood"}},          {"sortkey", {"Cherry", "Ash", "Beech", "Dogwood"}},
      {"sort_key", {"Beech", "Dogwood", "Cherry", "Ash"}},  // the bare sort key, NULL first
      {"-sort_key", {"Ash", "Cherry", "Dogwood", "Beech"}}, {"-name", {"Dogwood", "Cherry", "Beech", "Ash"}},
      {"%20name", {"Cherry", "Ash", "Beech", "Dogwood"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=" + c.sort)), c.names) << c.sort;
  }
  // The country-name filter joins lands, whose columns bear the same names.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?land_name=Austria&sort=-sort_key")).size(), 4u);
}

// The second statement of the create (is_active) fails: the create answers
// failure and leaves no row.
TEST_F(FederalStateTest, AFailedCreateLeavesNoRow) {
  // The trigger fires on UPDATE and not on INSERT, so the row gets in first and the failure comes
  // one statement later. The check of the name keeps other rows unaffected.
  Sql("CREATE TRIGGER `federal_states_refuse` BEFORE UPDATE ON `federal_states` FOR EACH ROW "
      "BEGIN IF NEW.`name` = 'Triggered' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  auto a = Call("POST", Base() + "/create", CreateBody(Named("Triggered") + R"(,"is_active":false)"));
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Error(0, "title"), "Create failed");
  EXPECT_EQ(a.Error(0, "detail"), "failed to create federal state");
  // The insert had already succeeded, so a count of 0 means it was undone together with the failed
  // update.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `federal_states`"), 0);
}

}  // namespace
