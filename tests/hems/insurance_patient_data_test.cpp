// Insurance patient data: a company and a federal state, both required and
// never cleared, refused by the foreign keys when they name no row, shown
// nested while live; the search over the ids' hex text, lists without a
// default order, the guarded delete's 400 and the code table. (The frame's
// conformance suite needs a required text, which this entity has none of;
// the cases below cover its paths.)
#include <gtest/gtest.h>

#include "patient_records.hpp"

namespace {

using patienttest::PatientRecordsTest;
using InsuranceTest = PatientRecordsTest;

// Builds the two id members of a request's attributes, without the enclosing braces. The values
// are inserted unescaped, so a caller can pass a JSON escape such as a backslash and t and have
// the server's parser turn it into a tab.
std::string InsuranceIds(const std::string& company, const std::string& state) {
  return R"("health_insurance_companies_id":")" + company + R"(","federal_state_id":")" + state + "\"";
}

// One good create first, then a series of refused ones against the same company and state, so that
// each refusal stems from the changed part of the body and the final count can show that none of
// them wrote a row.
TEST_F(InsuranceTest, CreateTrimsRequiresAndNestsTheLiveRows) {
  const std::string state = State("Salzburg");
  const std::string company = Company("SVS", "", "");
  // The company id is wrapped in spaces and the state id starts with an escaped tab; both must be
  // trimmed before they are parsed as UUIDs.
  auto created =
      Call("POST", InsuranceBase() + "/create",
           InsuranceBody(InsuranceIds("  " + company + " ", "\\t" + state), "insurance_patient_data_create"));
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.One().at("type").as_string(), "insurance_patient_data");
  // The order counts as well as the set: the two ids, then the nested objects, then the stamps.
  EXPECT_EQ(Keys(created.Attributes()),
            (std::vector<std::string>{"health_insurance_companies_id", "federal_state_id", "health_insurance_company",
                                      "federal_state", "created_at", "created_by", "updated_at", "updated_by"}));
  EXPECT_EQ(boost::json::serialize(created.Attributes().at("health_insurance_company")),
            R"({"id":")" + company + R"(","name":"SVS"})");  // empty members are left out
  EXPECT_EQ(boost::json::serialize(created.Attributes().at("federal_state")),
            R"({"id":")" + state + R"(","name":"Salzburg"})");
  EXPECT_EQ(created.Attributes().at("created_by").as_string(), Author());
  const std::string id(created.One().at("id").as_string());

  // A missing id is "required", but a blank one is present and therefore an invalid UUID. Dropping
  // the first character or appending a "0" gives 35 or 37 characters, both invalid. With both ids
  // bad, as in "  " and "x", the company is reported first. A well-formed id that names no row
  // passes validation and is refused only on writing, hence 400 instead of 422.
  struct Case {
    std::string body;
    int status;
    std::string detail, code, error_code;
  } cases[] = {
      {InsuranceBody(R"("health_insurance_companies_id":")" + company + "\""), 422, "federal_state_id is required",
       "INSURANCE_PATIENT_DATA_ID_REQUIRED", "4222406"},
      {InsuranceBody(InsuranceIds(company, state), "insurance"), 422, "type is oneof",
       "INSURANCE_PATIENT_DATA_INVALID_PAYLOAD", "4222403"},
      {InsuranceBody(InsuranceIds(company.substr(1), state)), 422, "health_insurance_companies_id is invalid UUID",
       "INSURANCE_PATIENT_DATA_HEALTH_INSURANCE_ID_INVALID", "4222409"},
      {InsuranceBody(InsuranceIds("  ", "x")), 422, "health_insurance_companies_id is invalid UUID",
       "INSURANCE_PATIENT_DATA_HEALTH_INSURANCE_ID_INVALID", "4222409"},
      {InsuranceBody(InsuranceIds(company, state + "0")), 422, "federal_state_id is invalid UUID",
       "INSURANCE_PATIENT_DATA_FEDERAL_STATE_ID_INVALID", "4222410"},
      {InsuranceBody(InsuranceIds(NewId(), state)), 400, "", "INSURANCE_PATIENT_DATA_CREATE_FAILED", "4002411"},
      {InsuranceBody(InsuranceIds(company, NewId())), 400, "", "INSURANCE_PATIENT_DATA_CREATE_FAILED", "4002411"},
      {"{", 400, "", "INSURANCE_PATIENT_DATA_INVALID_JSON", "4002404"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", InsuranceBase() + "/create", c.body);
    ASSERT_EQ(a.status, c.status) << c.body << " " << a.raw;
    // An empty detail in a case means that the text is not checked, only status and codes.
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.body;
    }
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.body;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.body;
  }
  // The one row is the first create; no refused body left anything behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `insurance_patient_data`"), 1);

  // A company soft-deleted in the database keeps its id and loses its object.
  SoftDelete("health_insurance_companies", company);
  auto got = Call("GET", InsuranceBase() + "/get/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Attributes().at("health_insurance_companies_id").as_string(), company);
  EXPECT_FALSE(got.Attributes().contains("health_insurance_company"));
  // Each nested object depends on its own row alone, so the state is still shown after the company
  // is gone.
  EXPECT_TRUE(got.Attributes().contains("federal_state"));
}

// First the refused bodies, then a partial update, then the same path on a deleted record. A null
// attribute counts as not given throughout, which is why neither reference can be cleared.
TEST_F(InsuranceTest, UpdateChecksAndNeverClears) {
  const std::string state = State("Wien");
  const std::string id = Insurance(Company("ÖGK"), state);
  ASSERT_FALSE(id.empty());
  const std::string path = InsuranceBase() + "/update/" + id;
  // The id in the body is compared with the path exactly: upper case or a leading space is already
  // a mismatch, while a blank one counts as missing. Two nulls leave no attribute to change, so
  // the update is refused as empty. An empty or blank string, unlike null, is a given value and
  // fails as a UUID. An unknown company passes validation and fails at the write.
  struct Case {
    std::string body;
    int status;
    std::string detail, code;
  } cases[] = {
      {InsuranceBody(R"("federal_state_id":")" + state + "\"", "insurance_patient_data_update", testentity::Upper(id)),
       422, "id does not match path uuid", "INSURANCE_PATIENT_DATA_ID_MISMATCH"},
      {InsuranceBody(R"("federal_state_id":")" + state + "\"", "insurance_patient_data", " " + id), 422,
       "id does not match path uuid", "INSURANCE_PATIENT_DATA_ID_MISMATCH"},
      {InsuranceBody(R"("federal_state_id":")" + state + "\"", "insurance_patient_data", " "), 422, "id is required",
       "INSURANCE_PATIENT_DATA_ID_REQUIRED"},
      {InsuranceBody(R"("federal_state_id":null,"health_insurance_companies_id":null)", "insurance_patient_data", id),
       422, "at least one attribute must be provided", "INSURANCE_PATIENT_DATA_ATTRIBUTES_REQUIRED"},
      {InsuranceBody(R"("federal_state_id":"")", "insurance_patient_data", id), 422, "federal_state_id is invalid UUID",
       "INSURANCE_PATIENT_DATA_FEDERAL_STATE_ID_INVALID"},
      {InsuranceBody(R"("health_insurance_companies_id":" ")", "insurance_patient_data", id), 422,
       "health_insurance_companies_id is invalid UUID", "INSURANCE_PATIENT_DATA_HEALTH_INSURANCE_ID_INVALID"},
      {InsuranceBody(R"("health_insurance_companies_id":")" + NewId() + "\"", "insurance_patient_data", id), 400, "",
       "INSURANCE_PATIENT_DATA_UPDATE_FAILED"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", path, c.body);
    // Asserted, since the checks below read the first error of an answer that must be a refusal.
    ASSERT_EQ(a.status, c.status) << c.body << " " << a.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.body;
    }
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.body;
  }

  const std::string other = Company("BVAEB", "Wien");
  // Only the company changes. The answer must already nest the new company's name, not the one the
  // record had before.
  auto moved = Call("PATCH", path,
                    InsuranceBody(R"("health_insurance_companies_id":")" + other + R"(","federal_state_id":null)",
                                  "insurance_patient_data_update", id));
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.Attributes().at("health_insurance_companies_id").as_string(), other);
  EXPECT_EQ(moved.Attributes().at("health_insurance_company").at("name").as_string(), "BVAEB");
  EXPECT_EQ(moved.Attributes().at("federal_state_id").as_string(), state);  // null leaves it as it is

  // A soft-deleted record is not found by get and update; its delete is a no-op.
  SoftDelete("insurance_patient_data", id);
  // The PATCH body is valid in itself, so the 404 can only come from the record being deleted. GET
  // gets the same body merely to share the loop.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", InsuranceBase() + "/get/" + id}, {"PATCH", path}}) {
    auto a =
        Call(method, target, InsuranceBody(R"("federal_state_id":")" + state + "\"", "insurance_patient_data", id));
    ASSERT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.Error(0, "detail"), "insurance patient data not found");
    EXPECT_EQ(a.Error(0, "code"), "INSURANCE_PATIENT_DATA_NOT_FOUND");
    EXPECT_EQ(a.Error(0, "error_code"), "4042401");
  }
  EXPECT_EQ(Call("DELETE", InsuranceBase() + "/delete/" + id).status, 200);
}

// An update read before a delete and written after it finds no live row:
// nothing is written and the record stays deleted.
TEST_F(InsuranceTest, AnUpdateAfterTheDeleteNeverRevivesTheRecord) {
  // Works on the frame directly, because one PATCH request reads and writes in a single call and
  // leaves no room to place a delete in between.
  const std::string id = Insurance(Company("ÖGK"), State("Tirol"));
  const core::entity::Frame<hems::InsurancePatientData> frame(hems::InsurancePatientDataEntity(), pool_);
  auto read = frame.Get(ctx_, IdOf(id));
  // Two layers are checked: the read succeeded, and it found a record. Only then may the double
  // dereference below take the copy.
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE(frame.Delete(ctx_, IdOf(id), user_).has_value());
  auto late = **read;
  // The stale copy gets a new state, so a write that slipped through would be visible in the row.
  late.federal_state_id = IdOf(State("Wien"));
  auto written = frame.Update(ctx_, late);
  ASSERT_FALSE(written.has_value());
  // The late update reports the record as not found, the same as for an id that never existed,
  // instead of passing silently.
  EXPECT_TRUE(written.error().Is(core::db::ErrNotFound()));
  // Looks for the new state in the deleted row itself. The 404 below could not show such a write,
  // because a deleted row is hidden either way.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `insurance_patient_data` WHERE `deleted_at` IS NOT NULL AND "
                  "`federal_state_id` = ?",
                  {late.federal_state_id}),
            0);
  EXPECT_EQ(Call("GET", InsuranceBase() + "/get/" + id).status, 404);
}

// A refused delete and an allowed one side by side, differing only in whether a patient refers to
// the record.
TEST_F(InsuranceTest, DeleteRefusedByAnyPatientAnswers400) {
  const std::string id = Insurance(Company("ÖGK"), State("Tirol"));
  const std::string patient = Create("Insured", R"("insurance_patient_data_id":")" + id + "\"");
  SoftDelete("patient_data", patient);  // a deleted patient still counts
  auto refused = Call("DELETE", InsuranceBase() + "/delete/" + id);
  ASSERT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Error(0, "title"), "Delete failed");
  EXPECT_EQ(refused.Error(0, "detail"),
            "cannot delete this data because it is currently used by patient data. please remove the relation first");
  // The refusal by the guard carries the plain delete code here; the detail alone tells the client
  // that patients still use the record.
  EXPECT_EQ(refused.Error(0, "code"), "INSURANCE_PATIENT_DATA_DELETE_FAILED");
  EXPECT_EQ(refused.Error(0, "error_code"), "4002413");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `insurance_patient_data` WHERE `deleted_at` IS NULL"), 1);

  // No patient refers to this one, so the same call succeeds.
  const std::string free = Insurance(Company("SVS"), State("Wien"));
  auto deleted = Call("DELETE", InsuranceBase() + "/delete/" + free);
  ASSERT_EQ(deleted.status, 200);
  // The whole body is compared, so an additional member would fail the test too.
  EXPECT_EQ(deleted.raw, R"({"data":{"type":"insurance_patient_data_delete","attributes":{"deleted":true}}})");
}

// The two records share neither company nor state, so a hit on either id identifies one record.
// Sorting is tested afterwards, by results where the key is accepted and by the SQL itself where
// it is not.
TEST_F(InsuranceTest, SearchMatchesTheHexOfTheIdsAndListsHaveNoDefaultOrder) {
  const std::string company = Company("ÖGK");
  const std::string state = State("Kärnten");
  const std::string first = Insurance(company, state);
  const std::string second = Insurance(Company("SVS"), State("Wien"));
  const std::string list = InsuranceBase() + "/get-all";
  EXPECT_TRUE(Call("GET", list + "?search=" + company).Data().empty());  // a dashed UUID matches nothing
  // Any run of the hex digits may match, not only a prefix: 20 digits from the middle of the
  // company id, the full 32 of the state id, and its last 22. This spelling of the parameter,
  // filter[search], works like the plain search used above.
  for (const std::string& run : {Hex(company).substr(4, 20), Hex(state), Hex(state).substr(10)}) {
    auto found = Call("GET", list + "?filter[search]=" + run);
    ASSERT_EQ(found.Data().size(), 1u) << run;
    EXPECT_EQ(found.Data()[0].at("id").as_string(), first);
  }
  EXPECT_TRUE(Call("GET", list + "?search=SVS").Data().empty());  // nor names
  auto dt = Call("GET", list + "/dt?draw=3");
  // The total counts both records, and the draw number comes back as it was sent.
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), 2);
  EXPECT_EQ(dt.Meta().at("draw").as_int64(), 3);

  // Moves the first record a day ahead, so the order does not hang on two timestamps that may lie
  // within the same millisecond.
  Exec("UPDATE `insurance_patient_data` SET `updated_at` = NOW(3) + INTERVAL 1 DAY WHERE `id` = ?", {IdOf(first)});
  auto latest = Call("GET", list + "?sort=-updated_at");
  ASSERT_EQ(latest.Data().size(), 2u);
  EXPECT_EQ(latest.Data()[0].at("id").as_string(), first);
  EXPECT_EQ(Call("GET", list + "?sort=updated_at").Data()[0].at("id").as_string(), second);
  // An unknown key, a key in the wrong case, no key at all, and the datatable even with a valid
  // key: in all four the query must carry no ordering.
  for (const std::string target :
       {"/get-all?sort=name", "/get-all?sort=Updated_at", "/get-all", "/get-all/dt?sort=-updated_at"}) {
    // Empties the statement log, so that the reads examined below belong to this request alone.
    TakeStatements();
    ASSERT_EQ(Call("GET", InsuranceBase() + target).status, 200) << target;
    // Checks the SQL and not the answer, since rows without an ORDER BY may come back in any
    // order, including one that looks sorted.
    for (const auto& s : ReadsOf(TakeStatements(), "insurance_patient_data")) {
      EXPECT_EQ(s.find("ORDER BY"), std::string::npos) << target << ": " << s;
    }
  }
}

// Runs the table without requests. A missing reference shares the general id-required code, but an
// invalid one has a code per field, so the two details for federal_state_id lead to 4222406 and
// 4222410. Invalid payload serves both an unknown 400 title and the type error under 422, and a
// 409, which has no code in this family, ends as the internal error.
TEST_F(InsuranceTest, ErrorCodesOfTheFamily) {
  patienttest::ExpectCodes(
      hems::InsurancePatientDataEntity().errors.table,
      {
          {400, "Invalid JSON", "", "INSURANCE_PATIENT_DATA_INVALID_JSON", "4002404"},
          {400, "Create failed", "", "INSURANCE_PATIENT_DATA_CREATE_FAILED", "4002411"},
          {400, "Update failed", "", "INSURANCE_PATIENT_DATA_UPDATE_FAILED", "4002412"},
          {400, "Delete failed", "used by patient data", "INSURANCE_PATIENT_DATA_DELETE_FAILED", "4002413"},
          {400, "List failed", "", "INSURANCE_PATIENT_DATA_LIST_FAILED", "4002414"},
          {400, "Invalid request", "", "INSURANCE_PATIENT_DATA_INVALID_PAYLOAD", "4222403"},
          {404, "Not found", "", "INSURANCE_PATIENT_DATA_NOT_FOUND", "4042401"},
          {422, "", "uuid is invalid UUID", "INSURANCE_PATIENT_DATA_INVALID_UUID", "4222405"},
          {422, "", "federal_state_id is required", "INSURANCE_PATIENT_DATA_ID_REQUIRED", "4222406"},
          {422, "", "id does not match path uuid", "INSURANCE_PATIENT_DATA_ID_MISMATCH", "4222407"},
          {422, "", "at least one attribute must be provided", "INSURANCE_PATIENT_DATA_ATTRIBUTES_REQUIRED", "4222408"},
          {422, "", "health_insurance_companies_id is invalid UUID",
           "INSURANCE_PATIENT_DATA_HEALTH_INSURANCE_ID_INVALID", "4222409"},
          {422, "", "federal_state_id is invalid UUID", "INSURANCE_PATIENT_DATA_FEDERAL_STATE_ID_INVALID", "4222410"},
          {422, "", "type is oneof", "INSURANCE_PATIENT_DATA_INVALID_PAYLOAD", "4222403"},
          {409, "Conflict", "", "INTERNAL_SERVER_ERROR", "5000005"},
      });
}

}  // namespace
