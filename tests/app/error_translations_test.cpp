// The answers the modules register with the error translation, as the
// handlers of each module see them once start-up has registered every
// module: sign-in and PIN, helicopters, hospitals, takeovers, fleet status,
// and the duty roster's duplicate entries.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/registry.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/database_error.hpp"
#include "kernel/translate.hpp"

namespace {

using namespace kernel::apperrors;
using kernel::DatabaseError;
using kernel::Error;
using kernel::jsonapi::ErrorObject;

// Builds a database failure as a caller above the store would see it: the DatabaseError sits one
// layer down, under "store", so a translation finds the number only by searching the chain. The
// SQLSTATE is the same for each number, which leaves the number, and for duplicate entries the
// message, to decide the answer.
Error MySQL(unsigned number, std::string message = "server says no") {
  return Error::Wrap("store", Error(std::make_shared<DatabaseError>(number, "HY000", std::move(message))));
}

// Puts one layer over a sentinel, so a row built with it passes only if the sentinel is matched
// through the chain and not by comparing the outermost error.
Error Wrapped(const Error& sentinel) { return Error::Wrap("service", sentinel); }

// Gives each test the registrations made at start-up. Without them Translate would have no module
// answers to choose from.
class ModuleAnswers : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test, so a run of the whole suite in one process registers
  // the same modules five times. Registration therefore has to bear being repeated.
  void SetUp() override { app::RegisterErrorTranslations(); }
};

// One lookup: the module and error that go into Translate, and the code and status that must come
// out.
struct TranslateCase {
  std::string module;
  Error err;
  // A view, not a copy: the rows fill it from string literals, which live as long as the program.
  // A temporary std::string here would leave it dangling.
  std::string_view code;
  int status;
};

// The same error can get a different answer in each module, so both parts of the lookup matter:
// ErrInvalidReauthMethod is HELICOPTER_INVALID_PAYLOAD in "03" but VALIDATION_ERROR in "00", both
// with 422.
TEST_F(ModuleAnswers, ChosenByModuleWithTheErrorAsCause) {
  using namespace kernel::autherrors;
  // Shared by several rows, bare and wrapped. Modules "03", "11" and "31" have a relation answer
  // of their own for it with 409, while in "30" and "07" it ends as a plain 500.
  const auto conflict = NewDeleteConflictError({"missions"});
  const std::vector<TranslateCase> cases = {
      {"01", Wrapped(ErrInvalidToken()), "TOKEN_INVALID", 401},
      {"01", ErrInvalidCredentials(), "USER_UNAUTHORIZED", 401},
      {"02", ErrSecurityPINNotSet(), "PIN_NOT_SET", 409},
      {"02", ErrSecurityPINLocked(), "PIN_BLOCKED", 423},
      {"02", ErrSecurityPINResetRequired(), "PIN_BLOCKED", 423},
      {"02", ErrSecurityPINAttemptLimit(), "PIN_BLOCKED", 423},
      {"01", ErrInvalidSecurityPIN(), "PIN_INCORRECT", 401},
      {"02", ErrInvalidPINAction(), "PIN_VERIFICATION_REQUIRED", 202},
      {"01", ErrInvalidReauthMethod(), "VALIDATION_ERROR", 422},
      // Only "01" and "02" know the identity errors.
      {"11", ErrInvalidToken(), "INTERNAL_SERVER_ERROR", 500},
      {"02", Error("something else"), "INTERNAL_SERVER_ERROR", 500},
      {"03", Wrapped(kernel::ErrRecordNotFound()), "HELICOPTER_NOT_FOUND", 404},
      {"03", conflict, "HELICOPTER_RELATION_DELETE_ERROR", 409},
      {"03", ErrInvalidReauthMethod(), "HELICOPTER_INVALID_PAYLOAD", 422},
      {"00", ErrInvalidReauthMethod(), "VALIDATION_ERROR", 422},
      {"11", kernel::ErrRecordNotFound(), "HOSPITAL_NOT_FOUND", 404},
      {"11", Error::Wrap("delete", conflict), "HOSPITAL_RELATION_DELETE_ERROR", 409},
      {"30", kernel::ErrRecordNotFound(), "TAKEOVER_NOT_FOUND", 404},
      {"30", conflict, "INTERNAL_SERVER_ERROR", 500},
      {"31", kernel::ErrRecordNotFound(), "FLEET_STATUS_NOT_FOUND", 404},
      {"31", conflict, "FLEET_STATUS_RELATION_DELETE_ERROR", 409},
      {"07", kernel::ErrRecordNotFound(), "DATA_NOT_FOUND", 404},
      {"07", conflict, "INTERNAL_SERVER_ERROR", 500},
      // A module text that is not two characters goes to the general rules.
      {"3", kernel::ErrRecordNotFound(), "DATA_NOT_FOUND", 404},
      {"031", kernel::ErrRecordNotFound(), "DATA_NOT_FOUND", 404},
      {"", ErrInvalidToken(), "INTERNAL_SERVER_ERROR", 500},
      // Request contexts that ended give 400 for every module.
      {"03", kernel::ErrCanceled(), "INVALID_REQUEST", 400},
      {"11", Wrapped(kernel::ErrDeadlineExceeded()), "INVALID_REQUEST", 400},
      {"01", kernel::ErrCanceled(), "INVALID_REQUEST", 400},
      {"31", Error("nothing known"), "INTERNAL_SERVER_ERROR", 500},
  };
  for (const auto& c : cases) {
    auto e = Translate(c.module, c.err);
    // Stops the test here on a null result, because the lines below dereference it.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code) << "module " << c.module << ": " << c.err.Message();
    EXPECT_EQ(e->status, c.status) << "module " << c.module << ": " << c.err.Message();
    ASSERT_TRUE(e->cause);
    // Compares nodes, not texts: the cause has to be the error as it was passed in, wrapping
    // included. For the first row that is the "service" layer, not the ErrInvalidToken inside it,
    // so the context added on the way up is kept.
    EXPECT_EQ(e->cause->Node(), c.err.Node());
  }
  // No error gives a null result, so a caller must test the result before reading a code from it.
  EXPECT_EQ(Translate("01", std::nullopt), nullptr);
}

TEST_F(ModuleAnswers, MySQLNumbersByModule) {
  // The expected code for one number in each of the four tables. Row 1062 shows the fallback: "03"
  // and "31" have their own duplicate codes, while the hospital column repeats the general
  // BUSINESS_RULE_FAILED.
  struct Row {
    unsigned number;
    std::string_view general, helicopter, hospital, fleet_status;
  };
  // General table through "00", "07" and the takeovers' "30"; the module
  // tables fall back to the general table for the numbers they lack. A
  // failure of the server's own (its login or rights refused, the server
  // gone, a lock conflict that remained) is never a refusal of the client.
  const std::vector<Row> rows = {
      {1045, "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR"},
      {1048, "VALIDATION_ERROR", "HELICOPTER_INVALID_PAYLOAD", "HOSPITAL_INVALID_PAYLOAD",
       "FLEET_STATUS_INVALID_PAYLOAD"},
      {1292, "VALIDATION_ERROR", "HELICOPTER_INVALID_PAYLOAD", "HOSPITAL_INVALID_PAYLOAD",
       "FLEET_STATUS_INVALID_PAYLOAD"},
      {1366, "VALIDATION_ERROR", "HELICOPTER_INVALID_PAYLOAD", "HOSPITAL_INVALID_PAYLOAD",
       "FLEET_STATUS_INVALID_PAYLOAD"},
      {3819, "VALIDATION_ERROR", "HELICOPTER_INVALID_PAYLOAD", "HOSPITAL_INVALID_PAYLOAD",
       "FLEET_STATUS_INVALID_PAYLOAD"},
      {4025, "VALIDATION_ERROR", "HELICOPTER_INVALID_PAYLOAD", "HOSPITAL_INVALID_PAYLOAD",
       "FLEET_STATUS_INVALID_PAYLOAD"},
      {1452, "VALIDATION_ERROR", "HELICOPTER_INVALID_PAYLOAD", "HOSPITAL_INVALID_PAYLOAD",
       "FLEET_STATUS_HELICOPTER_INVALID"},
      {1062, "BUSINESS_RULE_FAILED", "HELICOPTER_DUPLICATE", "BUSINESS_RULE_FAILED", "FLEET_STATUS_DUPLICATE"},
      {1451, "BUSINESS_RULE_FAILED", "HELICOPTER_RELATION_DELETE_ERROR", "HOSPITAL_RELATION_DELETE_ERROR",
       "FLEET_STATUS_RELATION_DELETE_ERROR"},
      {1205, "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE",
       "AUTH_SERVICE_UNAVAILABLE"},
      {1213, "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE",
       "AUTH_SERVICE_UNAVAILABLE"},
      {1142, "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR"},
      {1227, "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR"},
      {2006, "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE",
       "AUTH_SERVICE_UNAVAILABLE"},
      {2013, "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE", "AUTH_SERVICE_UNAVAILABLE",
       "AUTH_SERVICE_UNAVAILABLE"},
      {1969, "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR"},
      {1064, "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR", "INTERNAL_SERVER_ERROR"},
  };
  for (const auto& r : rows) {
    const Error err = MySQL(r.number);
    // Two more modules join those named above: "01", whose identity answers leave database numbers
    // to the general table, and "x", which is not two characters long.
    for (const char* general_module : {"00", "07", "30", "01", "x"}) {
      EXPECT_EQ(Translate(general_module, err)->code, r.general) << r.number << " in " << general_module;
    }
    EXPECT_EQ(Translate("03", err)->code, r.helicopter) << r.number;
    EXPECT_EQ(Translate("11", err)->code, r.hospital) << r.number;
    EXPECT_EQ(Translate("31", err)->code, r.fleet_status) << r.number;
  }
  // The table above checks codes only, so these pin the statuses: the hospital's own answer for
  // 1451 is 409, while 1062, which it takes from the general table, is 422.
  EXPECT_EQ(Translate("11", MySQL(1451))->status, 409);
  EXPECT_EQ(Translate("11", MySQL(1062))->status, 422);
  EXPECT_EQ(Translate("31", MySQL(1452))->status, 422);
}

// The detail depends on the key named at the end of the server's message, whatever the duplicate
// value was.
TEST_F(ModuleAnswers, DutyRosterDuplicateEntriesByKey) {
  // The table name before the dot does not count: this key is matched as idx_roster_base_date.
  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key 'duty_rosters.idx_roster_base_date'"),
            "roster already exists for the selected base and duty date");
  // Backticks around the key name are ignored as well.
  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key '`idx_roster_base_date`'"),
            "roster already exists for the selected base and duty date");
  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key 'idx_roster_crew_unique'"),
            "crew assignment already exists for the selected role and shift range");
  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key 'other'"),
            "data conflict: a record with the same unique combination already exists");
  // The key is a known one, but its name comes after more than 200,000 characters. A message of
  // this size gets the general detail, not the roster's.
  const std::string huge = "Duplicate entry '" + std::string(200000, 'a') + "' for key 'idx_roster_base_date'";
  EXPECT_EQ(DutyRosterDuplicateDetail(huge), "data conflict: a record with the same unique combination already exists");
}

// Duty rosters answer with a status and a text, not a code, and differ from the general table in
// places: a lock conflict (1205, 1213) is a 409 that asks for a retry, where Translate gives
// AUTH_SERVICE_UNAVAILABLE.
TEST_F(ModuleAnswers, DutyRosterMySQLNumbers) {
  const std::vector<std::pair<unsigned, StatusDetail>> cases = {
      {1045, {500, "internal server error"}},
      {1048, {422, "required field must not be empty"}},
      {1062, {409, "roster already exists for the selected base and duty date"}},
      {1142, {500, "internal server error"}},
      {1227, {500, "internal server error"}},
      {1205, {409, "request conflicted with another transaction; please retry"}},
      {1213, {409, "request conflicted with another transaction; please retry"}},
      {1292, {422, "invalid date or time format"}},
      {1366, {422, "invalid value for one of the fields"}},
      {1451, {422, "cannot delete data because it is still referenced"}},
      {1452, {422, "referenced data was not found"}},
      {2006, {503, "service temporarily unavailable"}},
      {2013, {503, "service temporarily unavailable"}},
      {1969, {500, "internal server error"}},
      {3819, {422, "data violates one of the validation constraints"}},
      {4025, {422, "data violates one of the validation constraints"}},
      {1064, {500, "internal server error"}},
      {1406, {400, "invalid request payload"}},
  };
  for (const auto& [number, want] : cases) {
    // Each number carries the same duplicate-entry message, yet only 1062 answers with the roster
    // text, so the number is judged before the message is read. The fallback appears in none of
    // the answers.
    const auto got = MapDutyRosterMySQLError(
        MySQL(number, "Duplicate entry '3-2025-02-01' for key 'duty_rosters.idx_roster_base_date'"), "fallback");
    EXPECT_TRUE(got.found) << number;
    EXPECT_EQ(got.answer, want) << number;
  }
  // An error with no database error in it is reported as not found, but the answer is still filled
  // in: status 400 with the fallback, its outer spaces trimmed.
  const auto none = MapDutyRosterMySQLError(Error("plain"), "  fallback text ");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.answer, (StatusDetail{400, "fallback text"}));
}

// Covers the whole path from a service error to the response object, where sentinels, database
// numbers and even the wording of a plain error choose the status.
TEST_F(ModuleAnswers, DutyRosterServiceErrorObjects) {
  struct Case {
    // Empty stands for a failure without an error: the answer is then 400 and the title serves as
    // the detail too.
    std::optional<Error> err;
    // Replaces the detail of a missing record, trimmed. When it is empty the error's own text is
    // used with its layers, as in "load roster: record not found".
    std::string not_found;
    int status;
    std::string detail;
  };
  // A cancelled or expired request is 408 here, unlike the 400 Translate gives. The two 5xx rows
  // answer with fixed texts, so neither the server's message nor the panic text reaches the
  // client, while the 403 and the last 400 repeat the error's own words, trimmed.
  const std::vector<Case> cases = {
      {std::nullopt, "", 400, "Update failed"},
      {kernel::ErrRecordNotFound(), "  roster not found ", 404, "roster not found"},
      {Error::Wrap("load roster", kernel::ErrRecordNotFound()), "", 404, "load roster: record not found"},
      {kernel::ErrCanceled(), "", 408, "context canceled"},
      {kernel::ErrDeadlineExceeded(), "", 408, "context deadline exceeded"},
      {MySQL(1062, "Duplicate entry 'x' for key '`idx_roster_base_date`'"), "", 409,
       "roster already exists for the selected base and duty date"},
      {MySQL(2006, "gone: db-secret.internal"), "", 503, "service temporarily unavailable"},
      {Error("Permission denied for this base"), "", 403, "Permission denied for this base"},
      {Error("worker panic: index out of range"), "", 500, "internal server error"},
      {Error("  start must be before end "), "", 400, "start must be before end"},
  };
  for (const auto& c : cases) {
    const auto answer = BuildServiceErrorObject("Update failed", c.err, c.not_found);
    EXPECT_EQ(answer.status, c.status) << c.detail;
    // Compares the whole object, so a field filled by mistake fails too. The status appears twice,
    // as a number beside the object and as text inside it, and both must agree.
    EXPECT_EQ(answer.object, (ErrorObject{std::to_string(c.status), "", "", "Update failed", c.detail, {}}));
  }
}

}  // namespace
