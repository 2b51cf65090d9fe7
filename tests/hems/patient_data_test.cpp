// Patient data: the frame's conformance suite, and what the records
// themselves promise: the age on the UTC date, the birth date and gender
// checks, references that cannot be cleared, the nested OPC entry and
// insurance record (live rows only, a statement per relation and page), the
// datatable's sort, the delete's general codes and the code table.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/audit/audit_middleware.hpp"
#include "patient_records.hpp"

namespace testentity {
// The conformance cases run against PatientTraits, which supplies the entity, both route files,
// the extra attributes and the referenced tables. gtest looks up the registered suite in the
// namespace it was declared in, so this stays in testentity and outside the anonymous namespace
// below.
INSTANTIATE_TYPED_TEST_SUITE_P(PatientData, EntityConformance, patienttest::PatientTraits);
}  // namespace testentity

namespace {

using namespace std::chrono_literals;
using patienttest::PatientRecordsTest;
using std::chrono::year_month_day;

// Month and day are padded to two digits, so 2000y / 2 / 29 becomes "2000-02-29", the form the API
// takes and answers. The expected values in these tests depend on that exact form.
std::string PatientDateText(year_month_day d) {
  // A four-digit year needs ten characters and the terminator; snprintf cuts a longer text off at
  // the buffer's end.
  char out[16];
  // The chrono parts are class types, which the format string cannot read, hence the casts to int
  // and unsigned.
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return out;
}

// Today is passed in, so these edges do not hang on the clock. The expected ages fit the
// difference of the years, less one while the birthday is still ahead: 2025 - 2000 = 25, so 24 on
// February 28 and 25 on March 1.
TEST(PatientAgeTest, ComputeAgeOnAFixedDate) {
  struct Case {
    year_month_day birth, today;
    // Signed, because a birth date after today gives -1: 2025 - 2025 = 0, less one for a birthday
    // not yet reached.
    int age;
  } cases[] = {
      {2000y / 2 / 29, 2025y / 2 / 28, 24},  // February 29 is not reached on February 28
      {2000y / 2 / 29, 2025y / 3 / 1, 25},   // but on March 1
      {2000y / 2 / 29, 2024y / 2 / 29, 24},  // and on itself in a leap year
      {1990y / 6 / 15, 2025y / 6 / 15, 35},  // a birthday today counts
      {1990y / 6 / 16, 2025y / 6 / 15, 34},  // tomorrow does not
      {2025y / 6 / 16, 2025y / 6 / 15, -1},  // later this year
      {2026y / 6 / 15, 2025y / 6 / 15, -1},  // exactly a year ahead
      {2025y / 1 / 1, 2025y / 6 / 15, 0},    // this year before today
      {2025y / 12 / 31, 2026y / 1 / 1, 0},   // across the new year
  };
  // EXPECT lets the remaining rows run after a failed one, and the message tells which pair of
  // dates it was.
  for (const auto& c : cases) {
    EXPECT_EQ(hems::ComputeAge(c.birth, c.today), c.age)
        << PatientDateText(c.birth) << " on " << PatientDateText(c.today);
  }
}

// The age is not sent with the create; the server has to derive it from the stored birth date. A
// birthday one day ahead catches both a plain difference of years, which would give 30, and a
// wrong notion of today.
TEST_F(PatientRecordsTest, AgeFollowsTodaysUTCDate) {
  namespace chrono = std::chrono;
  // system_clock counts from the Unix epoch in UTC, so flooring to days gives the UTC date
  // whatever the machine's time zone is.
  const year_month_day today{chrono::floor<chrono::days>(chrono::system_clock::now())};
  // Calendar arithmetic on the year leaves month and day untouched, so February 29, 2028 becomes
  // February 29, 1998, a date that does not exist.
  year_month_day ago = (today.year() - chrono::years(30)) / today.month() / today.day();
  // Falls back to February 28, which makes the day after it March 1. Without this, sys_days would
  // count the invalid date on to March 1 and the added day would give March 2. Adding the day to
  // sys_days also carries over month ends: January 31 becomes February 1.
  if (!ago.ok()) ago = ago.year() / ago.month() / chrono::last;  // today is February 29
  // The thirtieth birthday is tomorrow.
  const std::string born = PatientDateText(year_month_day{chrono::sys_days(ago) + chrono::days(1)});
  const std::string id = Create("Young", R"("birth_date":")" + born + "\"");
  auto got = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.Attributes().at("birth_date").as_string(), born);
  EXPECT_EQ(got.Attributes().at("age").as_int64(), 29);

  // Without a birth date there is neither.
  const std::string none = Create("Ageless");
  // The same read without a birth date: both keys are left out of the answer, not sent as null or
  // as an age of 0.
  auto bare = Call("GET", Base() + "/get/" + none);
  EXPECT_FALSE(bare.Attributes().contains("birth_date"));
  EXPECT_FALSE(bare.Attributes().contains("age"));
}

TEST_F(PatientRecordsTest, BirthDatesAndGender) {
  // The values fail in different ways: missing padding, a day February never has, February 29 in a
  // year that is no leap year, nothing at all, a five-digit year and a trailing time. They share
  // one answer, so a client sees a single error for the field.
  for (const std::string refused : {"1990-2-5", "1990-02-30", "1990-02-29", "", "01990-01-15", "1990-01-15T00:00"}) {
    auto a = Call("POST", Base() + "/create", CreateBody(Named("Date") + R"(,"birth_date":")" + refused + "\""));
    ASSERT_EQ(a.status, 422) << refused << " " << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), "birth_date must be in YYYY-MM-DD format") << refused;
    EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/birth_date");
    EXPECT_EQ(a.Error(0, "code"), "PATIENT_DATA_BIRTH_DATE_INVALID");
    EXPECT_EQ(a.Error(0, "error_code"), "4222311");
  }
  // The outer spaces are trimmed before the check, and 2000 is a leap year, so this passes where
  // 1990-02-29 did not. The answer carries the trimmed text.
  auto leap = Call("POST", Base() + "/create", CreateBody(Named("Leap") + R"(,"birth_date":" 2000-02-29 ")"));
  ASSERT_EQ(leap.status, 201) << leap.raw;
  EXPECT_EQ(leap.Attributes().at("birth_date").as_string(), "2000-02-29");
  const std::string id(leap.One().at("id").as_string());

  // The create's validator refuses another gender as sent.
  auto male = Call("POST", Base() + "/create",
                   R"({"data":{"type":"patient_data","attributes":{"family_name":"A","first_name":"B",)"
                   R"("gender":"Male"}}})");
  // The same attribute has two answers: here the general payload code 4222303, in the update below
  // its own code 4222312.
  ASSERT_EQ(male.status, 422) << male.raw;
  EXPECT_EQ(male.Error(0, "detail"), "gender is oneof");
  EXPECT_EQ(male.Error(0, "code"), "PATIENT_DATA_INVALID_PAYLOAD");
  EXPECT_EQ(male.Error(0, "error_code"), "4222303");

  // The update checks it itself, untrimmed, and a birth date is never cleared.
  for (const std::string gender : {"Male", " male", ""}) {
    auto a = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("gender":")" + gender + "\""));
    ASSERT_EQ(a.status, 422) << gender << " " << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), "gender must be male or female");
    EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/gender");
    EXPECT_EQ(a.Error(0, "code"), "PATIENT_DATA_GENDER_INVALID");
    EXPECT_EQ(a.Error(0, "error_code"), "4222312");
  }
  // Two spaces trim to an empty text, which is no date, so the update answers as for a malformed
  // one. Blank text clears a street, but not this field.
  auto cleared = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("birth_date":"  ")"));
  ASSERT_EQ(cleared.status, 422);
  EXPECT_EQ(cleared.Error(0, "code"), "PATIENT_DATA_BIRTH_DATE_INVALID");
  auto male_now = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("gender":"male","co_insured":true)"));
  ASSERT_EQ(male_now.status, 200) << male_now.raw;
  EXPECT_EQ(male_now.Attributes().at("gender").as_string(), "male");
  EXPECT_TRUE(male_now.Attributes().at("co_insured").as_bool());
  // The update did not name birth_date, and the blank one before it was refused, so the value from
  // the create is still there.
  EXPECT_EQ(male_now.Attributes().at("birth_date").as_string(), "2000-02-29");
  auto not_insured = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("co_insured":false)"));
  ASSERT_EQ(not_insured.status, 200);  // a given false is a change
  EXPECT_FALSE(not_insured.Attributes().at("co_insured").as_bool());
}

TEST_F(PatientRecordsTest, UpdateChecksInTheirOwnOrder) {
  // The street is stored now so that the blank one further down has something to clear.
  const std::string id = Create("Order", R"("street":"Main 1")");
  struct Case {
    // From row to row the attribute that failed is dropped, which brings up the next check in
    // line. The first row holds five bad values and answers for family_name alone, so the order of
    // the checks is part of what a client sees.
    std::string attributes, detail;
  } cases[] = {
      // The names, then gender, then the birth date, then the references.
      {R"("opc_id":"x","birth_date":"x","gender":"x","first_name":" ","family_name":" ")",
       "family_name cannot be empty"},
      {R"("opc_id":"x","birth_date":"x","gender":"x","first_name":" ")", "first_name cannot be empty"},
      {R"("insurance_patient_data_id":"x","opc_id":"x","birth_date":"x","gender":"x")",
       "gender must be male or female"},
      {R"("insurance_patient_data_id":"x","opc_id":"x","birth_date":"x")", "birth_date must be in YYYY-MM-DD format"},
      {R"("insurance_patient_data_id":"x","opc_id":"")", "opc_id is invalid UUID"},
      {R"("insurance_patient_data_id":"")", "insurance_patient_data_id is invalid UUID"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, c.attributes));
    ASSERT_EQ(a.status, 422) << c.attributes << " " << a.raw;
    // The first failing check ends the update; the other bad values of the row are not reported
    // beside it.
    ASSERT_EQ(a.Errors().size(), 1u) << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), c.detail);
  }
  // A null counts as not given, so this update holds no attribute. An empty opc_id is an invalid
  // UUID, as the table above shows, so neither way clears the reference.
  auto only_null = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("opc_id":null)"));
  ASSERT_EQ(only_null.status, 422);
  EXPECT_EQ(only_null.Error(0, "detail"), "at least one attribute must be provided");
  EXPECT_EQ(only_null.Error(0, "code"), "PATIENT_DATA_ATTRIBUTES_REQUIRED");

  // A given empty text clears a contact text; the create refuses empty references too.
  auto cleared = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("street":"  ")"));
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_FALSE(cleared.Attributes().contains("street"));
  // Column evaluates the expression on the stored row, and 1 means true: the column holds an empty
  // text, not NULL, for which the comparison would not be true. The answer leaves the key out all
  // the same.
  EXPECT_EQ(Column(id, "`street` = ''"), 1);
  auto blank = Call("POST", Base() + "/create", CreateBody(Named("Blank") + R"(,"insurance_patient_data_id":" ")"));
  ASSERT_EQ(blank.status, 422);
  EXPECT_EQ(blank.Error(0, "code"), "PATIENT_DATA_INSURANCE_PATIENT_DATA_ID_INVALID");
  // NewId is a well-formed UUID that no OPC entry has, so it passes the format check and fails at
  // the insert. That is why the status is 400 here and 422 for a malformed id.
  auto unknown = Call("POST", Base() + "/create", CreateBody(Named("Unknown") + R"(,"opc_id":")" + NewId() + "\""));
  ASSERT_EQ(unknown.status, 400) << unknown.raw;  // the foreign key refuses it
  EXPECT_EQ(unknown.Error(0, "title"), "Create failed");
  EXPECT_EQ(unknown.Error(0, "code"), "PATIENT_DATA_CREATE_FAILED");
  EXPECT_EQ(unknown.Error(0, "error_code"), "4002315");
}

TEST_F(PatientRecordsTest, ResourceNestsTheLiveOpcAndInsuranceRecord) {
  const std::string opc = Opc("Leitstelle Tirol");
  const std::string state = State("Tirol");
  const std::string company = Company("ÖGK", "Tirol", "info@oegk.test");
  // Unlike the three rows before it, this one is created through its own route, so company and
  // state have to exist first.
  const std::string insurance = Insurance(company, state);
  // Insurance answers an empty text when its create fails; stopping here keeps an empty id out of
  // the body below.
  ASSERT_FALSE(insurance.empty());
  auto created = Call("POST", Base() + "/create",
                      CreateBody(Named(" Muster ") + R"(,"opc_id":" )" + opc + R"( ","birth_date":"1980-05-01",)" +
                                 R"("svnr":"1234 010580","email":"m@x.test","phone":"+43 1",)" +
                                 R"("insurance_patient_data_id":")" + insurance + "\""));
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id(created.One().at("id").as_string());
  // The comparison covers order as well as presence. Fields that were not sent, such as street,
  // are missing, while co_insured appears without having been sent, and the nested objects come
  // after the plain attributes.
  EXPECT_EQ(
      Keys(created.Attributes()),
      (std::vector<std::string>{"family_name", "first_name", "opc_id", "birth_date", "age", "gender", "svnr", "email",
                                "phone", "co_insured", "insurance_patient_data_id", "opc", "insurance_patient_data",
                                "created_at", "created_by", "updated_at", "updated_by"}));
  // Comparing the serialized text pins the key order and proves that nothing else is nested. The
  // table's name column comes out as title.
  EXPECT_EQ(boost::json::serialize(created.Attributes().at("opc")),
            R"({"id":")" + opc + R"(","title":"Leitstelle Tirol"})");
  // The two "Tirol" values have different sources: the company's state is text from its own row,
  // while federal_state is the row the insurance record refers to.
  EXPECT_EQ(boost::json::serialize(created.Attributes().at("insurance_patient_data")),
            R"({"id":")" + insurance + R"(","health_insurance_companies_id":")" + company +
                R"(","federal_state_id":")" + state + R"(","health_insurance_company":{"id":")" + company +
                R"(","name":"ÖGK","state":"Tirol","email":"info@oegk.test"},"federal_state":{"id":")" + state +
                R"(","name":"Tirol"}})");

  // A company soft-deleted in the database drops out; the record stays.
  SoftDelete("health_insurance_companies", company);
  auto no_company = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(no_company.status, 200);
  // A reference into the reply, valid as long as no_company lives.
  const auto& nested = no_company.Attributes().at("insurance_patient_data").as_object();
  EXPECT_EQ(nested.at("health_insurance_companies_id").as_string(), company);
  EXPECT_FALSE(nested.contains("health_insurance_company"));
  EXPECT_TRUE(nested.contains("federal_state"));

  // A soft-deleted insurance record or OPC entry leaves its id alone.
  SoftDelete("insurance_patient_data", insurance);
  SoftDelete("hems_opcs", opc);
  auto gone = Call("GET", Base() + "/get/" + id);
  EXPECT_EQ(gone.Attributes().at("insurance_patient_data_id").as_string(), insurance);
  EXPECT_FALSE(gone.Attributes().contains("insurance_patient_data"));
  EXPECT_EQ(gone.Attributes().at("opc_id").as_string(), opc);
  EXPECT_FALSE(gone.Attributes().contains("opc"));

  // An update to other references answers them nested.
  const std::string other_opc = Opc("Leitstelle Wien");
  const std::string other = Insurance(Company("BVAEB"), State("Wien"));
  // Both old references point to soft-deleted rows by now. The answer has to nest the new ones, so
  // it cannot be put together from what was loaded before the update.
  auto moved = Call("PATCH", Base() + "/update/" + id,
                    UpdateBody(id, R"("opc_id":")" + other_opc + R"(","insurance_patient_data_id":")" + other + "\""));
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.Attributes().at("opc").at("title").as_string(), "Leitstelle Wien");
  EXPECT_EQ(moved.Attributes().at("insurance_patient_data").at("health_insurance_company").at("name").as_string(),
            "BVAEB");
}

// Each patient gets an OPC entry, a company, a state and an insurance record of its own. A lookup
// per patient would then show up as 20 reads of a table instead of one.
TEST_F(PatientRecordsTest, APageReadsEachRelationOnce) {
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    const std::string insurance = Insurance(Company("Company " + n, "State " + n), State("State " + n));
    Create("Patient " + n, R"("opc_id":")" + Opc("OPC " + n) + R"(","insurance_patient_data_id":")" + insurance +
                               R"(","birth_date":"1990-01-01")");
  }
  // Drops the statements of the setup, so that the next call returns those of the page alone.
  TakeStatements();
  auto page = Call("GET", Base() + "/get-all?page[size]=20");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.Data().size(), 20u);
  for (const auto& r : page.Data()) {
    const auto& a = r.at("attributes").as_object();
    // Counting reads proves little if the relations were not filled in, so every row is checked
    // for them first.
    ASSERT_TRUE(a.contains("opc") && a.contains("insurance_patient_data"));
    EXPECT_TRUE(a.at("insurance_patient_data").as_object().contains("health_insurance_company"));
    EXPECT_TRUE(a.at("insurance_patient_data").as_object().contains("federal_state"));
  }
  // Taking the statements empties the list, so they are taken once and then filtered per table;
  // ReadsOf looks for FROM followed by the quoted table name.
  const auto statements = TakeStatements();
  for (const std::string table :
       {"patient_data", "hems_opcs", "insurance_patient_data", "health_insurance_companies", "federal_states"}) {
    // Exactly one read, for patient_data too: a separate count over that table would already make
    // two.
    EXPECT_EQ(ReadsOf(statements, table).size(), 1u) << table;
  }
  // The read of the nested records has to mention deleted_at, as rows marked deleted must not be
  // nested.
  for (const auto& s : ReadsOf(statements, "insurance_patient_data"))
    EXPECT_NE(s.find("deleted_at"), std::string::npos);
  // The company's own details (its state and land by name) are not asked for.
  for (const auto& s : statements) EXPECT_EQ(s.find("LOWER(TRIM(federal_states.name))"), std::string::npos) << s;
}

TEST_F(PatientRecordsTest, ListsSearchAndSort) {
  // The three are created out of birth date order, so insertion order cannot pass for either
  // sorted result.
  Create("Old", R"("birth_date":"1950-01-01","street":"Bergweg 5")");
  Create("Young", R"("birth_date":"2010-01-01","svnr":"9999")");
  Create("Middle", R"("birth_date":"1980-01-01","opc_id":")" + Opc("Findme") + "\"");
  auto youngest = Call("GET", Base() + "/get-all/dt?sort=-birth_date");
  ASSERT_EQ(youngest.status, 200);
  EXPECT_EQ(Names(youngest), (std::vector<std::string>{"Young", "Middle", "Old"}));
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?sort=birth_date")),
            (std::vector<std::string>{"Old", "Middle", "Young"}));
  // An unknown sort key, a known one in the wrong case and no sort at all have the same effect: no
  // ORDER BY, and no error either.
  for (const std::string target : {"/get-all/dt?sort=age", "/get-all?sort=Birth_date", "/get-all", "/get-all/dt"}) {
    // Clears what the previous round or the setup left, so that a failure is blamed on the right
    // target.
    TakeStatements();
    ASSERT_EQ(Call("GET", Base() + target).status, 200);
    for (const auto& s : ReadsOf(TakeStatements(), "patient_data")) {
      EXPECT_EQ(s.find("ORDER BY"), std::string::npos) << target << ": " << s;
    }
  }
  // The search ignores case and covers the street: "bergweg" finds "Bergweg 5".
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?search=bergweg")), std::vector<std::string>{"Old"});
  // With both parameters given, filter[search] wins: 999 is part of Young's svnr 9999, and the
  // plain search for Old has no effect.
  EXPECT_EQ(Names(Call("GET", Base() + "/get-all?filter[search]=999&search=Old")), std::vector<std::string>{"Young"});
  EXPECT_TRUE(Call("GET", Base() + "/get-all?search=Findme").Data().empty());  // OPC titles are not searched
  EXPECT_EQ(Call("GET", Base() + "/get-all/dt?search=e").Meta().at("records_total").as_int64(), 3);
}

// The delete differs from the other routes: a repeated one still succeeds, and its failures carry
// general codes in place of the entity's own.
TEST_F(PatientRecordsTest, DeletesAnswerWithTheGeneralCodes) {
  const std::string id = Create("Gone");
  auto deleted = Call("DELETE", Base() + "/delete/" + id);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, R"({"data":{"type":"patient_data_delete","attributes":{"deleted":true}}})");
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + id).status, 200);  // again: nothing left to do
  auto get = Call("GET", Base() + "/get/" + id);
  ASSERT_EQ(get.status, 404);
  EXPECT_EQ(get.Error(0, "detail"), "patient data not found");
  EXPECT_EQ(get.Error(0, "code"), "PATIENT_DATA_NOT_FOUND");
  auto update = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, Named("Back")));
  ASSERT_EQ(update.status, 404);
  // The row is kept and marked, and the refused update neither renamed nor revived it.
  EXPECT_EQ(Column(id, "`deleted_at` IS NOT NULL AND `family_name` = 'Gone'"), 1);

  const std::string fixed = Create("Fixed");
  // Makes the soft delete itself fail. The rows already there satisfy the check: Fixed is not
  // deleted yet, and the deleted row is named Gone. Setting deleted_at on Fixed then breaks it.
  // The constraint must be added after the creates and before the delete.
  Sql("ALTER TABLE `patient_data` ADD CONSTRAINT `chk_test_patient_data_kept` "
      "CHECK (`deleted_at` IS NULL OR `family_name` <> 'Fixed')");
  auto failed = Call("DELETE", Base() + "/delete/" + fixed);
  ASSERT_EQ(failed.status, 400) << failed.raw;
  EXPECT_EQ(failed.Error(0, "title"), "Delete failed");
  // The entity's table holds PATIENT_DATA_DELETE_FAILED with 4002317 for this title, yet the route
  // answers with the general code.
  EXPECT_EQ(failed.Error(0, "code"), "INVALID_REQUEST");
  EXPECT_EQ(failed.Error(0, "error_code"), "4000001");
  EXPECT_EQ(failed.raw.find("chk_test"), std::string::npos);  // no database text leaves
  // A path id that is no UUID gets the general validation code, not the PATIENT_DATA_INVALID_UUID
  // of the table.
  auto bad_path = Call("DELETE", Base() + "/delete/nope");
  ASSERT_EQ(bad_path.status, 422);
  EXPECT_EQ(bad_path.Error(0, "code"), "VALIDATION_ERROR");
}

// Asks the code table directly, without a request, so it also covers answers that the routes give
// in another form, such as the failed delete. An empty title or detail in a row means that the
// answer has none. The status does not follow from the number: 400 "Invalid request" shares
// 4222303 with the 422 for gender.
TEST_F(PatientRecordsTest, ErrorCodesOfTheFamily) {
  patienttest::ExpectCodes(
      hems::PatientDataEntity().errors.table,
      {
          {400, "Invalid JSON", "", "PATIENT_DATA_INVALID_JSON", "4002304"},
          {400, "Create failed", "", "PATIENT_DATA_CREATE_FAILED", "4002315"},
          {400, "Update failed", "", "PATIENT_DATA_UPDATE_FAILED", "4002316"},
          {400, "Delete failed", "", "PATIENT_DATA_DELETE_FAILED", "4002317"},
          {400, "List failed", "", "PATIENT_DATA_LIST_FAILED", "4002318"},
          {400, "Invalid request", "", "PATIENT_DATA_INVALID_PAYLOAD", "4222303"},
          {404, "Not found", "", "PATIENT_DATA_NOT_FOUND", "4042301"},
          {409, "Conflict", "", "PATIENT_DATA_RELATION_DELETE_ERROR", "4092302"},
          {422, "", "uuid is invalid UUID", "PATIENT_DATA_INVALID_UUID", "4222305"},
          {422, "", "id is required", "PATIENT_DATA_ID_REQUIRED", "4222306"},
          {422, "", "id does not match path uuid", "PATIENT_DATA_ID_MISMATCH", "4222307"},
          {422, "", "at least one attribute must be provided", "PATIENT_DATA_ATTRIBUTES_REQUIRED", "4222308"},
          {422, "", "family_name cannot be empty", "PATIENT_DATA_FAMILY_NAME_REQUIRED", "4222309"},
          {422, "", "first_name is required", "PATIENT_DATA_FIRST_NAME_REQUIRED", "4222310"},
          {422, "", "birth_date must be in YYYY-MM-DD format", "PATIENT_DATA_BIRTH_DATE_INVALID", "4222311"},
          {422, "", "gender must be male or female", "PATIENT_DATA_GENDER_INVALID", "4222312"},
          {422, "", "opc_id is invalid UUID", "PATIENT_DATA_OPC_ID_INVALID", "4222313"},
          {422, "", "insurance_patient_data_id is invalid UUID", "PATIENT_DATA_INSURANCE_PATIENT_DATA_ID_INVALID",
           "4222314"},
          {422, "", "gender is oneof", "PATIENT_DATA_INVALID_PAYLOAD", "4222303"},
          {500, "", "", "INTERNAL_SERVER_ERROR", "5000005"},
      });
}

// The routes again behind the audit middleware, as the application mounts them.
class PatientAuditTest : public PatientRecordsTest {
 protected:
  void SetUp() override {
    PatientRecordsTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function only; going on would use a
    // pool and accounts that may not be there.
    if (HasFatalFailure()) return;
    // The repository writes through the fixture's own pool, so AuditRows can read the rows back
    // from the same database.
    audit_ = core::audit::NewAuditLogService(std::make_shared<core::audit::AuditRepository>(pool_), {});
    core::routes::RouteDependencies deps;
    deps.audit_middleware = core::audit::AuditMiddleware(audit_);
    // The route files are built anew but guarded by the same account service, so the session
    // signed in by the base is accepted here too.
    for (auto& [slot, file] : patienttest::PatientTraits::RouteFiles(pool_, Guards(accounts_->Service()))) {
      deps.route_files[slot].push_back(file);
    }
    // The middleware has to be in deps by now, and the routes in the router before the server
    // starts on it.
    core::routes::RegisterRoutes(audited_app_, deps);
    audited_ = std::make_unique<testhttp::TestServer>(audited_app_);
  }
  void TearDown() override {
    // The order matters: the server goes first so that no request can still reach the audit
    // service, then the service stops, and last the base takes down what both used. The check on
    // audit_ covers a SetUp that returned early.
    audited_.reset();
    if (audit_) audit_->Stop();
    PatientRecordsTest::TearDown();
  }

  // Works like Call, but against the audited server, and with the session's cookie on each
  // request. The content type is sent only along with a body.
  testhttp::Reply Send(std::string_view method, const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {signed_in_.AccessCookieHeader()};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testhttp::Do(audited_->port(), method, target, headers, body);
  }
  // The audit rows once there are at least n (waiting up to 10 s): module, action, path.
  std::vector<std::array<std::string, 3>> AuditRows(std::size_t n) {
    std::vector<std::array<std::string, 3>> out;
    // Audit rows may arrive after the response, hence the polling; steady_clock keeps the limit
    // unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      // Each pass reads the whole table again, so rows from the previous pass would otherwise be
      // counted twice.
      out.clear();
      auto rows = pool_->Query(ctx_, "SELECT `module`, `action`, `path`, `metadata` FROM `audit_logs` ORDER BY `id`");
      EXPECT_TRUE(rows.has_value());
      if (!rows) return out;
      for (const auto& r : *rows) {
        const std::string metadata = r.IsNull(3) ? std::string() : r.Get<std::string>(3);
        // The family name sent by the test stands for the request body: if it turned up in the
        // metadata, personal data would have been copied into the log.
        EXPECT_EQ(metadata.find("Muster"), std::string::npos) << "no body in the audit row: " << metadata;
        out.push_back({r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2)});
      }
      // Surplus rows are returned as well, so a caller comparing the exact size notices a request
      // that should not have been logged. After the deadline the caller gets what there is, and
      // its own check fails.
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  std::shared_ptr<core::audit::AuditLogService> audit_;
  // Declared before the server built from it, so it is destroyed after it.
  kernel::http::Router audited_app_;
  std::unique_ptr<testhttp::TestServer> audited_;
};

TEST_F(PatientAuditTest, WritesAreAuditedReadsAreNot) {
  // The read comes first on purpose: had it been audited, its row would stand ahead of the
  // create's and break the checks on rows[0] and on the size.
  auto listed = Send("GET", Base() + "/get-all");
  ASSERT_EQ(listed.status, 200);
  auto created = Send("POST", Base() + "/create", CreateBody(Named("Muster")));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto rows = AuditRows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "patient_data");
  EXPECT_EQ(rows[0][2], "/api/v1/patient-data/create");
  // The body is broken JSON and the request fails with 400, but the attempt is still logged, under
  // the other module's name.
  auto insured = Send("POST", InsuranceBase() + "/create", "{");
  EXPECT_EQ(insured.status, 400);
  const auto more = AuditRows(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1][0], "insurance_patient_data");
}

TEST_F(PatientRecordsTest, EveryRouteNeedsItsOwnKey) {
  auto anonymous = Call("GET", Base() + "/get-all", "", Caller::Anonymous);
  ASSERT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.Error(0, "code"), "TOKEN_INVALID");
  // Allowed to create, not to read.
  signed_in_ = accounts_->SignIn("writer@example.test", {"patient_data.create", "insurance_patient_data.read"});
  auto read = Call("GET", Base() + "/get-all");
  ASSERT_EQ(read.status, 403);
  EXPECT_EQ(read.Error(0, "detail"), "insufficient permission");
  EXPECT_EQ(read.Error(0, "code"), "FORBIDDEN_ACCESS");
  EXPECT_EQ(Call("POST", Base() + "/create", CreateBody(Named("Allowed"))).status, 201);
  EXPECT_EQ(Call("GET", InsuranceBase() + "/get-all").status, 200);
  // The empty object would not pass as a create body either; the 403 shows that the permission is
  // checked before the body.
  EXPECT_EQ(Call("POST", InsuranceBase() + "/create", "{}").status, 403);
}

}  // namespace
