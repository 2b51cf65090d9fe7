// Countries: the frame's conformance suite, and what the catalogue itself
// promises (the ISO code rule and its duplicates, the live federal states of
// every answer, the search, the datatable's bound, its codes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/entity/frame.hpp"
#include "identity/permission_catalogue.hpp"
#include "org/federal_state.hpp"
#include "org/land.hpp"
#include "org/places.hpp"
#include "support/entity_conformance.hpp"

namespace {

// Supplies countries to the shared typed suite: the record type, the entity description, the route
// files, extra create attributes and the further tables needed. The same traits serve twice, for
// the suite instantiated below and as the base of the LandTest fixture, so a change here reaches
// both.
struct LandTraits {
  using Record = org::Land;
  static const core::entity::Entity<Record>& Entity() { return org::LandEntity(); }
  // Pool and guards arrive by value and are moved on, so each call builds a route file of its own.
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Land, org::LandRouteFile(std::move(pool), std::move(guards))}};
  }
  // Every country needs a code of its own (one row at most may have none):
  // QA, QB, ... ZZ in turn.
  static std::string ExtraAttributes() {
    // The counter is static and runs on over all calls in the process, not per test, so two
    // creates within one test do not share a code.
    static int next = 0;
    // 260 is ten first letters (Q to Z) times 26 second letters: k = 0 gives QA, 25 gives QZ, 26
    // gives RA and 259 gives ZZ. The 261st call starts again at QA; without the remainder the
    // first letter would run past Z and break the code rule.
    const int k = next++ % 260;
    // The result is a JSON member without braces, to be joined to other attributes. The casts are
    // needed because a char plus an int is an int, which cannot be appended to the string as a
    // letter.
    return std::string(R"("iso_code":")") + static_cast<char>('Q' + k / 26) + static_cast<char>('A' + k % 26) + "\"";
  }
  // The answers list the live federal states.
  static std::vector<core::db::Table> MoreTables() { return {core::entity::TableOf(org::FederalStateEntity())}; }
};

}  // namespace

namespace testentity {
// The macro expands to names derived from the suite's name, so it has to stand where those are
// found, inside testentity; that is why the unnamed namespace is closed before it and opened again
// after it.
INSTANTIATE_TYPED_TEST_SUITE_P(Land, EntityConformance, LandTraits);
}  // namespace testentity

namespace {

using LandBase = testentity::EntityConformance<LandTraits>;

// Derives from the suite's fixture with the traits fixed, which gives plain TEST_F cases the same
// request and database helpers without tying them to the typed suite.
class LandTest : public LandBase {
 protected:
  // A create with exactly these attributes (JSON text).
  testentity::Answer Post(const std::string& attributes) {
    // The attributes are spliced in as they are, so a caller passes members without the outer
    // braces. Nothing is added: a country posted without iso_code really reaches the route without
    // one.
    return Call("POST", Base() + "/create", R"({"data":{"type":"land","attributes":{)" + attributes + "}}}");
  }
  // Creates a country and returns its id. Name and code are not escaped, so they must hold no
  // quotes or backslashes. An empty code is sent as "" and takes the one place a country without a
  // code may have.
  std::string Country(const std::string& name, const std::string& code) {
    auto a = Post(R"("name":")" + name + R"(","iso_code":")" + code + "\"");
    EXPECT_EQ(a.status, 201) << a.raw;
    // The id is read only from a 201; a failed create gives the empty text, and the test goes on
    // because EXPECT does not stop it.
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
  // A federal state of the country, written directly.
  void State(const std::string& country, const std::string& name, bool deleted = false) {
    // The insert goes past the routes, so the id has to be made here.
    kernel::Id id;
    core::schema::AssignIdIfEmpty(id);
    // The deletion time is chosen as SQL text because NOW() must be evaluated by the database; a
    // bound value would be plain data. The country must be a parseable id, since value() throws
    // otherwise. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(pool_
                    ->Exec(ctx_,
                           std::string("INSERT INTO `federal_states` (`id`, `land_id`, `name`, `deleted_at`) VALUES "
                                       "(?, ?, ?, ") +
                               (deleted ? "NOW())" : "NULL)"),
                           {id, kernel::Id::Parse(country).value(), name})
                    .has_value());
  }
  // Checks the full shape of a refusal with a single error. The pointer is fixed to iso_code, so
  // the helper does not fit refusals of other attributes. The label names the case in loops, where
  // the line alone would not tell which input failed.
  static void ExpectRefusal(const testentity::Answer& a, const std::string& detail, const std::string& code,
                            const std::string& error_code, const std::string& label) {
    ASSERT_EQ(a.status, 422) << label << " " << a.raw;
    // Exactly one error is required before index 0 is read, which also rules out a second
    // complaint about the same value.
    ASSERT_EQ(a.Errors().size(), 1u) << label;
    EXPECT_EQ(a.Error(0, "title"), "Validation error") << label;
    EXPECT_EQ(a.Error(0, "detail"), detail) << label;
    EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/iso_code") << label;
    EXPECT_EQ(a.Error(0, "code"), code) << label;
    // The number does not follow from the status: a duplicate code answers 422 but carries
    // 4091511.
    EXPECT_EQ(a.Error(0, "error_code"), error_code) << label;
  }
};

// Creates one country to see the code normalised, then sends the same bad codes to create and to
// update, since both paths must apply the rule.
TEST_F(LandTest, TheISOCodeIsTrimmedUpperCasedAndTwoLetters) {
  auto de = Post(R"("name":"Germany","iso_code":" de ")");
  ASSERT_EQ(de.status, 201) << de.raw;
  EXPECT_EQ(de.Attributes().at("iso_code").as_string(), "DE");
  const std::string id(de.One().at("id").as_string());
  EXPECT_EQ(Column(id, "`land_iso_code` = 'DE'"), 1);
  // One case for each way to fail: too short, too long, a digit, a letter outside A-Z, and a space
  // inside. Trimming takes off outer spaces only, so "d e" stays three characters long.
  for (const std::string code : {"D", "DEU", "D1", "Ä1", "d e"}) {
    ExpectRefusal(Post(R"("name":"Bad","iso_code":")" + code + "\""),
                  "iso_code must be empty or 2 uppercase letters (A-Z)", "LAND_ISO_CODE_INVALID", "4221510", code);
    ExpectRefusal(Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("iso_code":")" + code + "\"")),
                  "iso_code must be empty or 2 uppercase letters (A-Z)", "LAND_ISO_CODE_INVALID", "4221510", code);
  }
  // Ten refused requests, five creates and five updates, have added no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `lands`"), 1);
  // "" clears the code; the stored code is the empty text.
  auto cleared = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("iso_code":"")"));
  ASSERT_EQ(cleared.status, 200);
  // An empty code is left out of the answer, so the answer cannot tell '' from NULL and the column
  // is read as well.
  EXPECT_FALSE(cleared.Attributes().contains("iso_code"));
  EXPECT_EQ(Column(id, "`land_iso_code` = ''"), 1);
}

// The empty text counts as a value like any other code, and a deleted country keeps its code
// taken. The steps build on each other: "Nowhere" holds the empty code to the end of the test.
TEST_F(LandTest, ADuplicateCodeIsAFieldErrorEvenOfADeletedCountry) {
  const std::string none = Country("Nowhere", "");
  // This create sends no iso_code at all; a missing code is treated like "" and collides with the
  // one above.
  ExpectRefusal(Post(R"("name":"Elsewhere")"), "iso_code already exists", "LAND_ISO_CODE_DUPLICATE", "4091511",
                "a second empty code");
  const std::string at = Country("Austria", "AT");
  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + at).status, 200);
  // The code is sent in lower case, so it must be compared as "AT", after normalising.
  ExpectRefusal(Post(R"("name":"Austria","iso_code":"at")"), "iso_code already exists", "LAND_ISO_CODE_DUPLICATE",
                "4091511", "the code of a deleted country");
  const std::string ch = Country("Switzerland", "CH");
  // Clearing a code is allowed only while no other country has the empty one; here "Nowhere" still
  // does.
  ExpectRefusal(Call("PATCH", Base() + "/update/" + ch, UpdateBody(ch, R"("iso_code":"")")), "iso_code already exists",
                "LAND_ISO_CODE_DUPLICATE", "4091511", "an update clearing the code");
  // The refused update must leave the old code in place.
  EXPECT_EQ(Column(ch, "`land_iso_code` = 'CH'"), 1);
  // Another failure of the write stays a failed create.
  auto long_export = Post(R"("name":"Liechtenstein","iso_code":"LI","bmd_export_id":"12345678901")");
  // The code LI is free, so the duplicate rule cannot be the cause; the export id of eleven
  // characters makes the write fail. Such a failure answers 400 with no field of its own, not 422.
  ASSERT_EQ(long_export.status, 400) << long_export.raw;
  EXPECT_EQ(long_export.Error(0, "title"), "Create failed");
  EXPECT_EQ(long_export.Error(0, "code"), "LAND_CREATE_FAILED");
  EXPECT_EQ(long_export.Error(0, "error_code"), "4001512");
}

// Blank input ends as NULL here, unlike iso_code, which is stored as ''. The two creates use
// different codes so that the duplicate rule stays out of the way.
TEST_F(LandTest, TheExportIdIsTrimmedAndEmptyIsNull) {
  auto blank = Post(R"("name":"Blank","iso_code":"BL","bmd_export_id":"   ")");
  ASSERT_EQ(blank.status, 201);
  EXPECT_FALSE(blank.Attributes().contains("bmd_export_id"));
  // The answer omits the attribute; only the column shows that NULL was stored and not ''.
  EXPECT_EQ(Column(std::string(blank.One().at("id").as_string()), "`bmd_export_id` IS NULL"), 1);
  auto set = Post(R"("name":"Set","iso_code":"SE","bmd_export_id":" X1 ","is_active":false)");
  ASSERT_EQ(set.status, 201);
  EXPECT_EQ(set.Attributes().at("bmd_export_id").as_string(), "X1");
  EXPECT_FALSE(set.Attributes().at("is_active").as_bool());
}

// Austria gets three live states and a deleted one, Germany one and Italy none, which covers the
// filled, the filtered and the empty case on one page.
TEST_F(LandTest, EveryAnswerListsTheLiveFederalStatesInOneQueryPerPage) {
  const std::string at = Country("Austria", "AT");
  const std::string de = Country("Germany", "DE");
  Country("Italy", "IT");
  // Inserted out of alphabetical order, so the sorted list expected below cannot come from the
  // order of insertion.
  for (const char* n : {"Vienna", "Salzburg", "Tyrol"}) State(at, n);
  State(at, "Atlantis", true);
  State(de, "Bavaria");

  (void)TakeStatements();
  auto page = Call("GET", Base() + "/get-all?sort=name");
  ASSERT_EQ(page.status, 200);
  // The statements of the setup were taken and dropped just before the request, so only the SQL of
  // this page is counted.
  std::size_t state_queries = 0;
  for (const auto& sql : TakeStatements()) {
    if (sql.find("FROM `federal_states`") != std::string::npos) ++state_queries;
  }
  // Three countries are on the page; one query per country would count 3.
  EXPECT_EQ(state_queries, 1u);
  ASSERT_EQ(page.Data().size(), 3u);
  // Keyed by name, so the checks do not depend on the position of a row.
  std::map<std::string, boost::json::object> by_name;
  for (const auto& r : page.Data()) {
    by_name[std::string(r.at("attributes").at("name").as_string())] = r.at("attributes").as_object();
  }
  // Four rows exist for Austria; deleted Atlantis is not counted.
  EXPECT_EQ(by_name["Austria"].at("federal_state_total").as_int64(), 3);
  std::vector<std::string> names;
  for (const auto& s : by_name["Austria"].at("federal_state_list").as_array()) {
    names.emplace_back(s.at("name").as_string());
    // An entry holds id and name and nothing else, so a column added to the list fails here.
    EXPECT_EQ(s.as_object().size(), 2u);
    EXPECT_TRUE(kernel::Id::Parse(std::string(s.at("id").as_string())).has_value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Salzburg", "Tyrol", "Vienna"}));
  EXPECT_EQ(by_name["Germany"].at("federal_state_total").as_int64(), 1);
  EXPECT_EQ(by_name["Italy"].at("federal_state_total").as_int64(), 0);
  // Without states the total is 0 but the list is missing, not an empty array; a reader of the
  // answer must not expect the key.
  EXPECT_FALSE(by_name["Italy"].contains("federal_state_list"));

  // A new country shows 0; an update shows its states.
  auto created = Post(R"("name":"France","iso_code":"FR")");
  EXPECT_EQ(created.Attributes().at("federal_state_total").as_int64(), 0);
  // The update sends only the name, yet its answer must still load the states: Bavaria gives 1.
  auto renamed = Call("PATCH", Base() + "/update/" + de, UpdateBody(de, R"("name":"Deutschland")"));
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.Attributes().at("federal_state_total").as_int64(), 1);

  // A federal state, deleted or not, refuses the country's delete.
  auto refused = Call("DELETE", Base() + "/delete/" + at);
  ASSERT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Error(0, "detail"),
            "cannot delete this data because it is currently used by federal states. please remove the relation first");
  EXPECT_EQ(refused.Error(0, "code"), "LAND_RELATION_DELETE_ERROR");
  // Marks the states of all countries as deleted. Austria now has no live state, but the delete is
  // still refused: this check counts rows that the answers hide.
  Sql("UPDATE `federal_states` SET `deleted_at` = NOW()");
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + at).status, 409);
}

TEST_F(LandTest, TheSearchMatchesNameOrCode) {
  Country("Austria", "AT");
  Country("Kiribati", "KI");
  Country("Italy", "IT");
  Country("Qatar", "QA");
  // Austria matches by its code AT, since its name has no "at"; Kiribati and Qatar match by name.
  // Italy has "ta" but not "at" and stays out.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?search=at&sort=name")),
            (std::vector<std::string>{"Austria", "Kiribati", "Qatar"}));
  // Kiribati contains "ti", not "it", so only Italy is left.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?filter[name]=it&sort=name")), (std::vector<std::string>{"Italy"}));
  // All four names contain a small t, so the capital T shows that letter case is ignored.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all/dt?search=T")).size(), 4u);
  // No sort key "sort_key" for countries: the default order.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=sort_key")), Names(Call("GET", Base() + "/get-all")));
}

// Writes 1001 countries, one more than the datatable's bound, so the cut shows in the row count
// while the total stays whole.
TEST_F(LandTest, TheDatatableReadsUpToAThousandRows) {
  std::string values;
  for (int i = 0; i < 1001; ++i) {
    // Room for 32 hex digits and the closing null: 24 fixed digits and eight from the counter, so
    // i = 1000 ends in 000003e8. UNHEX turns them into 16 bytes.
    char id[33];
    std::snprintf(id, sizeof id, "0190a5b20000700080000000%08x", i);
    // The codes C0 to C1000 would mostly fail the two-letter rule, but SQL goes past it; they only
    // have to differ, because duplicates are refused.
    values += std::string(values.empty() ? "" : ", ") + "(UNHEX('" + id + "'), 'Land " + std::to_string(i) + "', 'C" +
              std::to_string(i) + "')";
  }
  Sql("INSERT INTO `lands` (`id`, `name`, `land_iso_code`) VALUES " + values);
  auto dt = Call("GET", Base() + "/get-all/dt?limit=5000");
  ASSERT_EQ(dt.status, 200);
  // The asked 5000 is cut to 1000 without an error, and records_total still counts every row.
  EXPECT_EQ(dt.Data().size(), 1000u);
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), 1001);
  auto list = Call("GET", Base() + "/get-all?page[size]=5000");
  // The plain list has a lower bound, and page_size reports the 100 applied, not the 5000 asked
  // for.
  EXPECT_EQ(list.Data().size(), 100u);
  EXPECT_EQ(list.Meta().at("page_size").as_int64(), 100);
}

// The code tables of both families: the first matching row.
TEST(PlaceCodes, FirstMatchingRowOfTheFamily) {
  const auto& land = org::LandEntity().errors.table;
  const auto& state = org::FederalStateEntity().errors.table;
  // A 400 is told apart by its title and a 422 by its detail; the field not needed is left empty.
  struct Case {
    const std::vector<core::entity::ErrorRow>* table;
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {&land, 400, "Invalid JSON", "", "LAND_INVALID_JSON", "4001504"},
      {&land, 400, "Create failed", "", "LAND_CREATE_FAILED", "4001512"},
      {&land, 400, "Update failed", "", "LAND_UPDATE_FAILED", "4001513"},
      {&land, 400, "Delete failed", "", "LAND_DELETE_FAILED", "4001514"},
      {&land, 400, "List failed", "", "LAND_LIST_FAILED", "4001515"},
      {&land, 400, "Bad Request", "", "LAND_INVALID_PAYLOAD", "4221503"},
      {&land, 404, "Not found", "", "LAND_NOT_FOUND", "4041501"},
      {&land, 409, "Conflict", "", "LAND_RELATION_DELETE_ERROR", "4091502"},
      {&land, 422, "", "id is invalid UUID", "LAND_INVALID_ID", "4221505"},
      {&land, 422, "", "id is required", "LAND_ID_REQUIRED", "4221506"},
      {&land, 422, "", "id does not match path id", "LAND_ID_MISMATCH", "4221507"},
      {&land, 422, "", "at least one attribute must be provided", "LAND_ATTRIBUTES_REQUIRED", "4221508"},
      {&land, 422, "", "name cannot be empty", "LAND_NAME_REQUIRED", "4221509"},
      {&land, 422, "", "iso_code must be empty or 2 uppercase letters (A-Z)", "LAND_ISO_CODE_INVALID", "4221510"},
      {&land, 422, "", "iso_code already exists", "LAND_ISO_CODE_DUPLICATE", "4091511"},
      {&land, 422, "", "type is oneof", "LAND_INVALID_PAYLOAD", "4221503"},
      {&land, 503, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
      {&state, 400, "Invalid JSON", "", "FEDERAL_STATE_INVALID_JSON", "4001204"},
      {&state, 400, "Create failed", "", "FEDERAL_STATE_CREATE_FAILED", "4001211"},
      {&state, 400, "Update failed", "", "FEDERAL_STATE_UPDATE_FAILED", "4001212"},
      {&state, 400, "Delete failed", "", "FEDERAL_STATE_DELETE_FAILED", "4001213"},
      {&state, 400, " LIST FAILED ", "", "FEDERAL_STATE_LIST_FAILED", "4001214"},
      {&state, 400, "Bad Request", "", "FEDERAL_STATE_INVALID_PAYLOAD", "4221203"},
      {&state, 404, "Not found", "", "FEDERAL_STATE_NOT_FOUND", "4041201"},
      {&state, 409, "Conflict", "", "FEDERAL_STATE_RELATION_DELETE_ERROR", "4091202"},
      {&state, 422, "", "land_id is invalid UUID", "FEDERAL_STATE_LAND_ID_INVALID", "4221206"},
      {&state, 422, "", "id is invalid UUID", "FEDERAL_STATE_INVALID_ID", "4221205"},
      {&state, 422, "", "some invalid uuid", "FEDERAL_STATE_INVALID_ID", "4221205"},
      {&state, 422, "", "land_id is required", "FEDERAL_STATE_ID_REQUIRED", "4221207"},
      {&state, 422, "", "id does not match path id", "FEDERAL_STATE_ID_MISMATCH", "4221208"},
      {&state, 422, "", "at least one attribute must be provided", "FEDERAL_STATE_ATTRIBUTES_REQUIRED", "4221209"},
      {&state, 422, "", "name is required", "FEDERAL_STATE_NAME_REQUIRED", "4221210"},
      {&state, 422, "", "name cannot be empty", "FEDERAL_STATE_NAME_REQUIRED", "4221210"},
      {&state, 422, "", "type is oneof", "FEDERAL_STATE_INVALID_PAYLOAD", "4221203"},
      {&state, 500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    kernel::jsonapi::ErrorObject o;
    o.title = c.title;
    o.detail = c.detail;
    // Order in the tables matters: "land_id is invalid UUID" also contains "id is invalid UUID",
    // yet must get the code of land_id, so its row has to win. The case " LIST FAILED " shows that
    // outer spaces and letter case do not count.
    auto got = core::entity::ChooseErrorCode(*c.table, c.status, o);
    EXPECT_EQ(got.code, c.code) << c.status << c.title << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << c.title << c.detail;
  }
}

// Checks one direction only: each key the two families use must be in the catalogue, while further
// catalogue keys are no failure.
TEST(PlacesCatalog, PermissionKeysAreSeeded) {
  std::vector<std::string> seeded;
  for (const auto& p : identity::PermissionCatalogue()) seeded.push_back(p.key);
  for (const auto& keys : {org::LandPermissionKeys(), org::FederalStatePermissionKeys()}) {
    for (const auto& key : keys) EXPECT_NE(std::find(seeded.begin(), seeded.end(), key), seeded.end()) << key;
  }
}

}  // namespace
