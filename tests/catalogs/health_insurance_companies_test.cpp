// The health insurance companies: the frame's conformance suite, the details
// looked up in the organisation module's tables, and the two mends (one
// transaction per create, no upsert on update).
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "catalogs/catalogs.hpp"
#include "catalogs/health_insurance_companies.hpp"
#include "support/entity_conformance.hpp"

namespace {

namespace e = core::entity;
using catalogs::HealthInsuranceCompany;

// Ties the shared conformance suite to this entity. The suite takes the record type, the entity
// and the mounted route files from here, so the tests below speak to the same routes through the
// fixture. One slot is enough, because no test in these suites calls another catalog's route.
struct CompanyTraits {
  using Record = HealthInsuranceCompany;
  static const e::Entity<Record>& Entity() { return catalogs::HealthInsuranceCompanyEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::HealthInsuranceCompanies,
         catalogs::HealthInsuranceCompaniesRouteFile({std::move(pool), std::move(guards)})}};
  }
  static std::string ExtraAttributes() { return ""; }
};

}  // namespace

namespace testentity {
// Stands in testentity because the gtest macro names the suite's registration state without a
// qualifier, so it has to be expanded in the namespace that defines the suite.
INSTANTIATE_TYPED_TEST_SUITE_P(HealthInsuranceCompany, EntityConformance, CompanyTraits);
}  // namespace testentity

namespace {

using CompanyTest = testentity::EntityConformance<CompanyTraits>;

// The keys in the order they were inserted, which for a parsed answer is the order in the JSON
// text. Comparing the vector therefore checks the order of the attributes as well as which ones
// are present.
std::vector<std::string> CompanyAttributeKeys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST_F(CompanyTest, TableColumnsTextsAndAttributeOrder) {
  std::vector<std::string> columns;
  // Generated columns are filtered out, and the order by position makes the comparison below cover
  // the column order too. A column added, dropped or moved in the table fails here.
  auto rows = pool_->Query(ctx_,
                           "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                           "TABLE_NAME = 'health_insurance_companies' AND IS_GENERATED = 'NEVER' "
                           "ORDER BY ORDINAL_POSITION");
  ASSERT_TRUE(rows.has_value());
  for (const auto& r : *rows) columns.push_back(r.Get<std::string>(0));
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "sortkey", "land_id", "state", "address", "mobile_number",
                                               "email", "note", "is_active", "created_at", "created_by", "updated_at",
                                               "updated_by", "deleted_at", "deleted_by"}));
  // STATISTICS has one row per column of an index, so the count of one means that land_id sits in
  // a single index and that this index allows repeats.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'health_insurance_companies' AND COLUMN_NAME = 'land_id' AND NON_UNIQUE = 1"),
            1);
  // REFERENCED_TABLE_NAME is filled for foreign keys only. With none on the table, land_id may
  // hold an id that no land has, which the creates in these tests rely on.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'health_insurance_companies' AND REFERENCED_TABLE_NAME IS NOT NULL"),
            0);

  // Absent texts are stored as "", and left out of the resource.
  const std::string bare = Create("Bare");
  // A comparison with '' yields NULL for a NULL column, so the result 1 proves that all five texts
  // are empty strings and not NULL.
  EXPECT_EQ(Column(bare, "`state` = '' AND `address` = '' AND `mobile_number` = '' AND `email` = '' AND `note` = ''"),
            1);
  auto list = Call("GET", Base() + "/get-all");
  ASSERT_EQ(list.Data().size(), 1u);
  // The empty land_id and texts are missing, while land_name and sortkey stay although neither has
  // a value. A client can count on those two keys in the list.
  EXPECT_EQ(CompanyAttributeKeys(list.Data()[0].at("attributes").as_object()),
            (std::vector<std::string>{"land_name", "name", "sortkey", "is_active", "created_at", "created_by",
                                      "updated_at", "updated_by"}));

  const std::string land = "0190a5b2-0000-7000-8000-00000000000a";
  // The state is sent with a blank on both sides and expected back as "Tirol" below, so this
  // create also shows the trimming. No lands table is needed for the land id to be accepted.
  auto full = Call("POST", Base() + "/create",
                   CreateBody(Named("Full") + R"(,"sortkey":3,"land_id":")" + land +
                              R"(","state":" Tirol ","address":"Street 1","mobile_number":"+43 1",)"
                              R"("email":"a@b.test","note":"n","is_active":false)"));
  ASSERT_EQ(full.status, 201) << full.raw;
  EXPECT_EQ(
      CompanyAttributeKeys(full.Attributes()),
      (std::vector<std::string>{"land_id", "land_name", "name", "sortkey", "state", "address", "mobile_number", "email",
                                "note", "is_active", "created_at", "created_by", "updated_at", "updated_by"}));
  EXPECT_EQ(full.Attributes().at("land_id").as_string(), land);
  EXPECT_EQ(full.Attributes().at("state").as_string(), "Tirol");

  // Without authors, created_by and updated_by are left out.
  Sql("UPDATE `health_insurance_companies` SET `created_by` = NULL, `updated_by` = NULL");
  // The update above cleared the authors of both rows; the search narrows the answer to the one
  // named Bare.
  auto anonymous = Call("GET", Base() + "/get-all?search=Bare");
  ASSERT_EQ(anonymous.Data().size(), 1u);
  EXPECT_FALSE(anonymous.Data()[0].at("attributes").as_object().contains("created_by"));
  EXPECT_FALSE(anonymous.Data()[0].at("attributes").as_object().contains("updated_by"));
}

TEST_F(CompanyTest, LandIdIsANullableUuid) {
  const std::string land = "0190a5b2-0000-7000-8000-00000000000b";
  const std::string id = Create("Kasse", R"("land_id":")" + land + "\"");
  ASSERT_FALSE(id.empty());
  // A land id of blanks only is not refused as a bad UUID: the create succeeds, and the count
  // below shows that NULL was stored.
  EXPECT_EQ(Create("Blank land", R"("land_id":"  ")").empty(), false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `health_insurance_companies` WHERE `name` = 'Blank land' AND "
                  "`land_id` IS NULL"),
            1);
  // The cases run in this order on one row and build on each other. The land set at creation must
  // survive null, absence and a refused text before the blank one clears it, so the clearing case
  // has to stay last.
  struct Case {
    std::string attrs;
    int status;
    bool land_kept;
  } cases[] = {
      {R"("land_id":null,"note":"x")", 200, true},
      {R"("note":"y")", 200, true},
      {R"("land_id":"xyz")", 422, true},
      {R"("land_id":" ")", 200, false},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, c.attrs));
    ASSERT_EQ(a.status, c.status) << c.attrs << a.raw;
    if (c.status == 422) {
      EXPECT_EQ(a.Error(0, "detail"), "land_id is invalid UUID");
      EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/land_id");
      EXPECT_EQ(a.Error(0, "code"), "HEALTH_INSURANCE_COMPANY_LAND_ID_INVALID");
      EXPECT_EQ(a.Error(0, "error_code"), "4221710");
    }
    // Read from the table after refusals as well, so a 422 that had already written the new value
    // would be noticed.
    EXPECT_EQ(Column(id, "`land_id` IS NOT NULL"), c.land_kept ? 1 : 0) << c.attrs;
  }
  // A null sort key alone counts as an attribute and clears it.
  ASSERT_EQ(Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("sortkey":5)")).status, 200);
  // The 5 stored by the step before makes the check meaningful: the key was NULL after the create,
  // so without it the NULL below would prove nothing about this request.
  ASSERT_EQ(Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("sortkey":null)")).status, 200);
  EXPECT_EQ(Column(id, "`sortkey` IS NULL"), 1);
}

// The entity's own checks answer their first refusal only.
TEST_F(CompanyTest, BlankNameWithABadLandGivesOneError) {
  // Both fields are wrong on purpose. The blank name is met first and ends the checks, so the bad
  // land id is not reported beside it.
  auto created = Call("POST", Base() + "/create", CreateBody(Named("  ") + R"(,"land_id":"xyz")"));
  ASSERT_EQ(created.status, 422);
  ASSERT_EQ(created.Errors().size(), 1u);
  EXPECT_EQ(created.Error(0, "detail"), "name is required");
  EXPECT_EQ(created.Error(0, "code"), "HEALTH_INSURANCE_COMPANY_NAME_REQUIRED");

  const std::string id = Create("Kasse");
  // The same pair on an update. The text differs from the create's ("cannot be empty" instead of
  // "is required"), but both texts belong to one error code.
  auto updated = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, Named(" ") + R"(,"land_id":"xyz")"));
  ASSERT_EQ(updated.status, 422);
  ASSERT_EQ(updated.Errors().size(), 1u);
  EXPECT_EQ(updated.Error(0, "detail"), "name cannot be empty");
  EXPECT_EQ(updated.Error(0, "error_code"), "4221709");
}

TEST_F(CompanyTest, RefusedDeleteAnswersConflict) {
  const std::string id = Create("Used");
  // The key says ON DELETE SET NULL, so the database itself would let a company go. The 409 below
  // must therefore come from the entity's own look at the referencing table, not from a foreign
  // key error.
  Sql("CREATE TABLE `insurance_patient_data` (`id` binary(16) NOT NULL PRIMARY KEY, "
      "`health_insurance_companies_id` binary(16) NULL, `deleted_at` datetime(3) NULL, "
      "CONSTRAINT `fk_test_insurance_company` FOREIGN KEY (`health_insurance_companies_id`) "
      "REFERENCES `health_insurance_companies` (`id`) ON UPDATE CASCADE ON DELETE SET NULL)");
  // The referencing row is itself soft-deleted, with deleted_at set to now. It still blocks the
  // delete, so the check counts references whether or not their rows are live.
  ASSERT_TRUE(
      pool_
          ->Exec(ctx_,
                 "INSERT INTO `insurance_patient_data` (`id`, `health_insurance_companies_id`, `deleted_at`) "
                 "VALUES (?, ?, NOW(3))",
                 {kernel::Id::Parse("0190a5b2-0000-7000-8000-000000000001").value(), kernel::Id::Parse(id).value()})
          .has_value());
  auto refused = Call("DELETE", Base() + "/delete/" + id);
  ASSERT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Error(0, "title"), "Conflict");
  EXPECT_EQ(refused.Error(0, "code"), "HEALTH_INSURANCE_COMPANY_RELATION_DELETE_ERROR");
  EXPECT_EQ(refused.Error(0, "error_code"), "4091702");
  EXPECT_NE(refused.Error(0, "detail").find("insurance patient data"), std::string::npos);
  // The refusal must come before the write: the company is still live afterwards.
  EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 1);
}

// Calls the inference directly, without a request, so that codes which are hard to provoke through
// a route are covered too.
TEST_F(CompanyTest, ErrorCodesOfTheFamily) {
  // The two lists name the fields that have codes of their own in this family: the name for its
  // "required" texts, and land_id for its "invalid" texts.
  const e::parts::FamilyFields fields{{"name"}, {"land_id"}};
  const e::ErrorFamily family = catalogs::HealthInsuranceCompanyEntity().errors;
  // No row sets both a title and a detail, so each shows which text picks the code: the title for
  // 400, 404 and 409, the detail for 422. Two rows break the pattern of the others: "Invalid
  // request" answers 400 but carries the payload code 4221703, and 500 leaves the family for the
  // general server error.
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "", "HEALTH_INSURANCE_COMPANY_INVALID_JSON", "4001704"},
      {400, "Create failed", "", "HEALTH_INSURANCE_COMPANY_CREATE_FAILED", "4001711"},
      {400, "Update failed", "", "HEALTH_INSURANCE_COMPANY_UPDATE_FAILED", "4001712"},
      {400, "Delete failed", "", "HEALTH_INSURANCE_COMPANY_DELETE_FAILED", "4001713"},
      {400, "List failed", "", "HEALTH_INSURANCE_COMPANY_LIST_FAILED", "4001714"},
      {400, "Invalid request", "", "HEALTH_INSURANCE_COMPANY_INVALID_PAYLOAD", "4221703"},
      {404, "Not found", "", "HEALTH_INSURANCE_COMPANY_NOT_FOUND", "4041701"},
      {409, "Conflict", "", "HEALTH_INSURANCE_COMPANY_RELATION_DELETE_ERROR", "4091702"},
      {422, "", "uuid is invalid UUID", "HEALTH_INSURANCE_COMPANY_INVALID_UUID", "4221705"},
      {422, "", "id is required", "HEALTH_INSURANCE_COMPANY_ID_REQUIRED", "4221706"},
      {422, "", "id does not match path uuid", "HEALTH_INSURANCE_COMPANY_ID_MISMATCH", "4221707"},
      {422, "", "at least one attribute must be provided", "HEALTH_INSURANCE_COMPANY_ATTRIBUTES_REQUIRED", "4221708"},
      {422, "", "name is required", "HEALTH_INSURANCE_COMPANY_NAME_REQUIRED", "4221709"},
      {422, "", "name cannot be empty", "HEALTH_INSURANCE_COMPANY_NAME_REQUIRED", "4221709"},
      {422, "", "land_id is invalid UUID", "HEALTH_INSURANCE_COMPANY_LAND_ID_INVALID", "4221710"},
      {422, "", "land_id is invalid", "HEALTH_INSURANCE_COMPANY_LAND_ID_INVALID", "4221710"},
      {422, "", "type is oneof", "HEALTH_INSURANCE_COMPANY_INVALID_PAYLOAD", "4221703"},
      {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    auto got = e::parts::InferErrorCode(family, fields, c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.status << c.title << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << c.title << c.detail;
  }
}

// ---- the details of subsystem 7's tables ----

// Minimal `lands` and `federal_states` with the columns the lookups read,
// made before the first request (the tables are probed once per process)
// and dropped afterwards.
class CompanyDetailsTest : public CompanyTest {
 protected:
  // The base fixture comes first because Sql and the inserts need its pool. A fatal failure in it
  // only returns from that function, so it has to be asked for here before going on.
  void SetUp() override {
    CompanyTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("CREATE TABLE `lands` (`id` binary(16) NOT NULL PRIMARY KEY, `name` varchar(128) NOT NULL, "
        "`land_iso_code` varchar(8) NOT NULL DEFAULT '', `is_active` tinyint(1) NOT NULL DEFAULT 1, "
        "`deleted_at` datetime(3) NULL, UNIQUE KEY `uq_test_lands_iso` (`land_iso_code`)) "
        "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    // Made after lands because its key refers to that table. For the same reason the lands are
    // inserted before the states, and the deleted land stays as a row that Salzburg can point to.
    Sql("CREATE TABLE `federal_states` (`id` binary(16) NOT NULL PRIMARY KEY, `land_id` binary(16) NULL, "
        "`name` varchar(128) NOT NULL, `is_active` tinyint(1) NOT NULL DEFAULT 1, `deleted_at` datetime(3) NULL, "
        "CONSTRAINT `fk_test_federal_states_land` FOREIGN KEY (`land_id`) REFERENCES `lands` (`id`)) "
        "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    Land(kAustria, "Austria", "AT");
    Land(kGermany, "Germany", "DE");
    Land(kGone, "Gone", "XX", true);
    // The trailing blank is part of the stored name. The cases expect "tirol" to find this row and
    // the answer to show the name with its blank, as stored.
    State(kTirol, kAustria, "Tirol ");
    State(kKaernten, kAustria, "K\xC3\xA4rnten");
    State(kSalzburg, kGone, "Salzburg");
  }
  // Runs even when SetUp stopped early, hence IF EXISTS. The states go first, since their foreign
  // key would refuse the drop of lands, and the base fixture is torn down last because the drops
  // still use its pool.
  void TearDown() override {
    Sql("DROP TABLE IF EXISTS `federal_states`");
    Sql("DROP TABLE IF EXISTS `lands`");
    CompanyTest::TearDown();
  }

  static constexpr const char* kAustria = "0190a5b2-0000-7000-8000-0000000000a1";
  static constexpr const char* kGermany = "0190a5b2-0000-7000-8000-0000000000a2";
  static constexpr const char* kGone = "0190a5b2-0000-7000-8000-0000000000a3";
  // Has no row in lands, unlike the three ids above; it stands for a company whose land was never
  // there.
  static constexpr const char* kMissing = "0190a5b2-0000-7000-8000-0000000000a4";
  static constexpr const char* kTirol = "0190a5b2-0000-7000-8000-0000000000b1";
  static constexpr const char* kKaernten = "0190a5b2-0000-7000-8000-0000000000b2";
  static constexpr const char* kSalzburg = "0190a5b2-0000-7000-8000-0000000000b3";

  // Ids that come from the lookups are shown as 32 hex digits without dashes, while a company's
  // own land id keeps its 36-character form. The expected values use this to tell the two sources
  // apart. The id is taken by value because the dashes are erased in place.
  static std::string Hex(std::string id) {
    std::erase(id, '-');
    return id;
  }
  // The deletion time is put into the statement as text because NOW(3) is an expression and cannot
  // be bound as a value. A failed assertion ends this helper only; the caller goes on.
  void Land(const char* id, const char* name, const char* iso, bool deleted = false) {
    ASSERT_TRUE(pool_
                    ->Exec(ctx_,
                           "INSERT INTO `lands` (`id`, `name`, `land_iso_code`, `deleted_at`) VALUES (?, ?, ?, " +
                               std::string(deleted ? "NOW(3)" : "NULL") + ")",
                           {kernel::Id::Parse(id).value(), name, iso})
                    .has_value());
  }
  void State(const char* id, const char* land, const char* name) {
    ASSERT_TRUE(pool_
                    ->Exec(ctx_, "INSERT INTO `federal_states` (`id`, `land_id`, `name`) VALUES (?, ?, ?)",
                           {kernel::Id::Parse(id).value(), kernel::Id::Parse(land).value(), name})
                    .has_value());
  }
};

TEST_F(CompanyDetailsTest, StatesAndLandsOfEachRow) {
  Sql("UPDATE `lands` SET `is_active` = 0 WHERE `name` = 'Germany'");  // inactive lands match too
  // A live state whose land is live wins: with state Tirol and own land Germany, land_id stays
  // Germany but name and ISO code are Austria's. Salzburg lies in a deleted land, so it does not
  // match and the company's own land, Germany, fills the name. A missing or deleted own land keeps
  // its id and shows an empty name.
  struct Case {
    std::string name, state, land;
    // shown: land_id, federal_state_id, federal_state, land_name, land_iso_code ("" = left out)
    std::string land_id, federal_state_id, federal_state, land_name, iso;
  } cases[] = {
      {"Lower state", "tirol", "", Hex(kAustria), Hex(kTirol), "Tirol ", "Austria", "AT"},
      {"Own land differs", "Tirol", kGermany, kGermany, Hex(kTirol), "Tirol ", "Austria", "AT"},
      {"State land deleted", "Salzburg", kGermany, kGermany, "", "", "Germany", "DE"},
      {"Own land missing", "Nowhere", kMissing, kMissing, "", "", "", ""},
      {"Own land deleted", "", kGone, kGone, "", "", "", ""},
      {"Unicode case", "K\xC3\x84RNTEN", "", Hex(kAustria), Hex(kKaernten), "K\xC3\xA4rnten", "Austria", "AT"},
  };
  auto check = [](const boost::json::object& a, const Case& c) {
    // Turns an absent key into "", so a comparison alone could not tell "left out" from "sent
    // empty". The loop further down closes that gap for every optional key, and land_name is the
    // exception that must be present even when empty.
    auto shown = [&](const char* key) {
      auto* v = a.if_contains(key);
      return v ? std::string(v->as_string()) : std::string();
    };
    EXPECT_EQ(shown("land_id"), c.land_id) << c.name;
    EXPECT_EQ(shown("federal_state_id"), c.federal_state_id) << c.name;
    EXPECT_EQ(shown("federal_state"), c.federal_state) << c.name;
    ASSERT_TRUE(a.contains("land_name")) << c.name;
    EXPECT_EQ(shown("land_name"), c.land_name) << c.name;
    EXPECT_EQ(shown("land_iso_code"), c.iso) << c.name;
    for (const char* key : {"land_id", "federal_state_id", "federal_state", "land_iso_code", "state"}) {
      if (auto* v = a.if_contains(key)) {
        EXPECT_FALSE(v->as_string().empty()) << c.name << " " << key;
      }
    }
  };
  for (const auto& c : cases) {
    std::string more = R"("state":")" + c.state + "\"";
    if (!c.land.empty()) more += R"(,"land_id":")" + c.land + "\"";
    auto created = Call("POST", Base() + "/create", CreateBody(Named(c.name) + "," + more));
    ASSERT_EQ(created.status, 201) << created.raw;
    // The answer of the create goes through the same checks as the list below, so both paths must
    // run the lookups.
    check(created.Attributes(), c);
    if (!c.state.empty()) {
      EXPECT_EQ(created.Attributes().at("state").as_string(), c.state) << c.name;
    }
  }
  auto list = Call("GET", Base() + "/get-all");
  ASSERT_EQ(list.Data().size(), std::size(cases));
  for (const auto& c : cases) {
    // Rows are found by name because the list has its own order. The flag keeps a missing row from
    // passing unnoticed.
    bool seen = false;
    for (const auto& r : list.Data()) {
      const auto& a = r.at("attributes").as_object();
      if (a.at("name").as_string() != c.name) continue;
      seen = true;
      check(a, c);
    }
    EXPECT_TRUE(seen) << c.name;
  }
}

TEST_F(CompanyDetailsTest, APageRunsOneStateAndOneLandQuery) {
  const char* states[] = {"Tirol", "tirol ", "Salzburg", "K\xC3\xA4rnten", "Nowhere"};
  const char* lands[] = {kAustria, kGermany, kMissing, ""};
  // Five states and four lands have no common factor, so twenty rows meet every pair once. Row 7,
  // for example, takes Salzburg and the empty land, and the empty land is not sent at all.
  for (int i = 0; i < 20; ++i) {
    std::string more = R"("state":")" + std::string(states[i % 5]) + "\"";
    if (*lands[i % 4]) more += R"(,"land_id":")" + std::string(lands[i % 4]) + "\"";
    Create("Company " + std::to_string(i), more);
  }
  auto count = [](const std::vector<std::string>& statements, std::string_view needle) {
    return std::count_if(statements.begin(), statements.end(),
                         [&](const std::string& s) { return s.find(needle) != std::string::npos; });
  };
  for (const std::string target : {"/get-all?limit=20", "/get-all/dt?limit=20"}) {
    (void)TakeStatements();
    auto page = Call("GET", Base() + target);
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.Data().size(), 20u);
    const auto statements = TakeStatements();
    // The two needles do not overlap: the state query reads lands through a join, so it does not
    // contain "FROM lands WHERE". One of each for twenty rows means that the keys of the page are
    // gathered first and looked up together.
    EXPECT_EQ(count(statements, "FROM federal_states JOIN lands"), 1) << target;
    EXPECT_EQ(count(statements, "FROM lands WHERE"), 1) << target;
    EXPECT_EQ(count(statements, "information_schema"), 0) << target;  // probed once
  }
  // No key at all: no query.
  Sql("UPDATE `health_insurance_companies` SET `state` = ' ', `land_id` = NULL");
  (void)TakeStatements();
  // A state of one blank counts as no key, like a NULL land, so both lookups have nothing to ask
  // for and must be skipped.
  ASSERT_EQ(Call("GET", Base() + "/get-all?limit=20").status, 200);
  const auto statements = TakeStatements();
  EXPECT_EQ(count(statements, "federal_states"), 0);
  EXPECT_EQ(count(statements, "FROM lands"), 0);
}

// Without subsystem 7's tables the lookups run no statement and the
// attributes they fill are left out.
TEST_F(CompanyTest, WithoutTheTablesNoLookupRuns) {
  const std::string land = "0190a5b2-0000-7000-8000-0000000000a1";
  Create("First", R"("state":"Tirol","land_id":")" + land + "\"");
  ASSERT_EQ(Call("GET", Base() + "/get-all").status, 200);  // the one probe
  (void)TakeStatements();
  auto list = Call("GET", Base() + "/get-all");
  ASSERT_EQ(list.status, 200);
  // The needle "lands" does not hit the company's own column land_id, so the page query itself
  // passes. The information_schema check shows that a negative probe is remembered too.
  for (const auto& sql : TakeStatements()) {
    EXPECT_EQ(sql.find("lands"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("federal_states"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("information_schema"), std::string::npos) << sql;
  }
  const auto& a = list.Data().at(0).at("attributes").as_object();
  EXPECT_EQ(a.at("land_id").as_string(), land);
  EXPECT_EQ(a.at("land_name").as_string(), "");
  EXPECT_FALSE(a.contains("federal_state_id"));
  EXPECT_FALSE(a.contains("federal_state"));
  EXPECT_FALSE(a.contains("land_iso_code"));
}

// ---- the mends ----

std::shared_ptr<core::db::Pool> g_company_test_pool;
// A std::thread that is still joinable when it is assigned or destroyed ends the process. A test
// that sends an update must therefore join it before the next update starts another or the program
// ends.
std::thread g_company_delete;  // the delete started while an update holds its row

// The companies with a delete that starts, on a connection of its own,
// between an update's read and its write.
const e::Entity<HealthInsuranceCompany>& RacedCompanyEntity() {
  static const e::Entity<HealthInsuranceCompany> entity = [] {
    // A copy, so that the hooks below do not reach the entity the other tests share.
    auto copy = catalogs::HealthInsuranceCompanyEntity();
    copy.hooks.write_check = [](kernel::http::Exchange&, e::Write write,
                                HealthInsuranceCompany& c) -> std::optional<e::WriteRefusal> {
      if (write == e::Write::Update) {
        // Not joined here: the update holds the row, the delete waits for it, and a join would
        // make the update wait for itself. The id is captured by value because the record may be
        // gone when the thread runs, and the background context keeps the delete independent of
        // the request.
        g_company_delete = std::thread([id = c.id] {
          EXPECT_TRUE(g_company_test_pool
                          ->Exec(kernel::Context::Background(),
                                 "UPDATE `health_insurance_companies` SET `deleted_at` = NOW(3) WHERE `id` = ?", {id})
                          .has_value());
        });
      }
      return std::nullopt;
    };
    // The create's second write fails.
    copy.hooks.steps = {[](const kernel::Context&, core::db::Executor&, e::Change change,
                           const HealthInsuranceCompany&) -> kernel::Result<void> {
      // Only creates fail, so the race test can still update through the same entity.
      if (change == e::Change::Create) return kernel::Fail("second write failed");
      return {};
    }};
    return copy;
  }();
  return entity;
}

using RacedTraits = testentity::MountedTraits<HealthInsuranceCompany, RacedCompanyEntity,
                                              core::routes::RouteSlot::HealthInsuranceCompanies>;
class CompanyMendsTest : public testentity::EntityConformance<RacedTraits> {
 protected:
  void SetUp() override {
    testentity::EntityConformance<RacedTraits>::SetUp();
    // The hook is a plain lambda in a static entity and cannot see the fixture, so it gets the
    // pool through the global. TearDown lets go of it before the base fixture ends, so the global
    // does not keep the pool alive.
    g_company_test_pool = pool_;
  }
  void TearDown() override {
    g_company_test_pool.reset();
    testentity::EntityConformance<RacedTraits>::TearDown();
  }
};

TEST_F(CompanyMendsTest, AFailedSecondWriteLeavesNoRow) {
  auto a = Call("POST", Base() + "/create", CreateBody(Named("Twice") + R"(,"is_active":false)"));
  ASSERT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(0, "title"), "Create failed");
  EXPECT_EQ(a.Error(0, "code"), "HEALTH_INSURANCE_COMPANY_CREATE_FAILED");
  EXPECT_EQ(a.Error(0, "detail"), "failed to create health insurance company");
  // The step fails after the company's own insert, so an empty table proves that the insert was
  // rolled back with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `health_insurance_companies`"), 0);
}

TEST_F(CompanyMendsTest, AnUpdateRacingADeleteLeavesItDeleted) {
  // The row is made through the unchanged entity, since the mounted one refuses every create in
  // its second step.
  const e::Frame<HealthInsuranceCompany> frame(catalogs::HealthInsuranceCompanyEntity(), pool_);
  HealthInsuranceCompany c;
  c.name = "Raced";
  ASSERT_TRUE(frame.Create(ctx_, c).has_value());
  const std::string id = c.id.ToString();
  // The update holds its row until it commits; the delete waits for it and
  // then deletes the renamed row, which the update never brings back.
  auto a = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, Named("Renamed")));
  // Shows that the hook really ran; without it the test would pass with no race at all. The join
  // comes before the status is asserted, because leaving the test earlier would leave the thread
  // joinable.
  ASSERT_TRUE(g_company_delete.joinable());
  g_company_delete.join();
  ASSERT_EQ(a.status, 200) << a.raw;
  // Both parts matter: the new name shows that the update committed, and the deletion time shows
  // that the delete came after it and was not overwritten.
  EXPECT_EQ(Column(id, "`deleted_at` IS NOT NULL AND `name` = 'Renamed'"), 1);
  // The deleted row is no longer found, so the update is refused and does not create or revive
  // anything.
  auto again = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, Named("Revived")));
  EXPECT_EQ(again.status, 404) << again.raw;
  EXPECT_EQ(again.Error(0, "detail"), "health insurance company not found");
  EXPECT_EQ(again.Error(0, "code"), "HEALTH_INSURANCE_COMPANY_NOT_FOUND");
}

}  // namespace
