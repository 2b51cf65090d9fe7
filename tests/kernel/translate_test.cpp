/*
 * Tests how errors become JSON error answers. Translate takes an Error, often wrapped, consults
 * the mapping registered for a module number and falls back to general rules; Write sends the
 * result and logs internal failures. Further tests cover completing partial error objects,
 * refusing deletes that would break relations, and reading duty roster conflicts out of database
 * messages. Registrations outlast the call that made them, so the tests that register something
 * look at the answer without it first.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/catalogue.hpp"
#include "kernel/context.hpp"
#include "kernel/database_error.hpp"
#include "kernel/http/message.hpp"
#include "kernel/log.hpp"
#include "kernel/translate.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace kernel::apperrors;
using kernel::DatabaseError;
using kernel::Error;
using kernel::jsonapi::ErrorObject;
using kernel::jsonapi::ErrorSource;

// The outer "store" layer makes the code under test search the error chain for the database error.
// The SQL state is the same for all numbers, so the number alone has to decide the answer.
Error MySQL(unsigned number, std::string message = "server says no") {
  return Error::Wrap("store", Error(std::make_shared<DatabaseError>(number, "HY000", std::move(message))));
}

// Adds one layer, so a mapping has to find the sentinel inside the chain and cannot just compare
// the outermost error.
Error Wrapped(const Error& sentinel) { return Error::Wrap("service", sentinel); }

using testenv::LogCapture;

// ---------------------------------------------------------------------------
// Translate

TEST(Translate, AModuleAnswersThroughTheMappingItRegistered) {
  const Error conflict = NewDeleteConflictError({"missions"});
  // Nothing registered for "98": the general rules.
  EXPECT_EQ(Translate("98", kernel::ErrRecordNotFound())->code, "DATA_NOT_FOUND");
  // 1062 is the server's duplicate key error. Before the registration it gets the general refusal;
  // afterwards the same number gives HELICOPTER_DUPLICATE.
  EXPECT_EQ(Translate("98", MySQL(1062))->code, "BUSINESS_RULE_FAILED");

  // The mapper is given an answer for a missing record, for a delete conflict, for single server
  // numbers and for a bad reauthentication method. 1045 is listed with a null answer and must end
  // as an internal error, while 1451 is not listed and gets the general BUSINESS_RULE_FAILED.
  RegisterModuleTranslation({.module = "98",
                             .map = EntityMapper({.not_found = &ErrHospitalNotFound,
                                                  .relation_delete = &ErrHospitalRelationDelete,
                                                  .mysql = {{1062, &ErrHelicopterDuplicate}, {1045, nullptr}},
                                                  .reauth_method = &ErrHelicopterInvalidPayload})});
  struct Case {
    Error err;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {Wrapped(kernel::ErrRecordNotFound()), "HOSPITAL_NOT_FOUND"},
      {Error::Wrap("delete", conflict), "HOSPITAL_RELATION_DELETE_ERROR"},
      {MySQL(1062), "HELICOPTER_DUPLICATE"},
      {MySQL(1045), "INTERNAL_SERVER_ERROR"},  // the server's own login refused: never the module's refusal
      {MySQL(1451), "BUSINESS_RULE_FAILED"},
      {kernel::autherrors::ErrInvalidReauthMethod(), "HELICOPTER_INVALID_PAYLOAD"},
      {kernel::ErrCanceled(), "INVALID_REQUEST"},
      {Error("nothing known"), "INTERNAL_SERVER_ERROR"},
  };
  for (const auto& c : cases) {
    auto e = Translate("98", c.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code) << c.err.Message();
    ASSERT_TRUE(e->cause);
    // The cause has to be the error that was passed in, with its outer layers, and not just one
    // with an equal text.
    EXPECT_EQ(e->cause->Node(), c.err.Node());
  }
  // No error gives a null answer. Write turns null into a 500, so a caller has to tell success
  // apart before it writes.
  EXPECT_EQ(Translate("98", std::nullopt), nullptr);
  // Only the two-character number reaches the mapping.
  EXPECT_EQ(Translate("098", kernel::ErrRecordNotFound())->code, "DATA_NOT_FOUND");

  // A later registration replaces the mapping.
  RegisterModuleTranslation(
      {.module = "98", .map = SentinelMapper({{kernel::autherrors::ErrInvalidToken, &ErrTokenInvalid}})});
  EXPECT_EQ(Translate("98", Wrapped(kernel::autherrors::ErrInvalidToken()))->code, "TOKEN_INVALID");
  // Nothing of the first mapping is left: a missing record no longer gives HOSPITAL_NOT_FOUND but
  // the general code.
  EXPECT_EQ(Translate("98", kernel::ErrRecordNotFound())->code, "DATA_NOT_FOUND");
}

// ---------------------------------------------------------------------------
// Write

TEST(Write, AbsentErrorAnswers500) {
  kernel::http::Response res;
  ASSERT_TRUE(Write(res, nullptr).has_value());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"errors":[{"status":"500","code":"INTERNAL_SERVER_ERROR","error_code":"5000005",)"
                      R"("title":"Internal server error","detail":"internal server error"}]})");
}

TEST(Write, SendsTheAnswerWithSourceButNeverTheCause) {
  // The cause holds text for the server side only. The whole body is compared below, so a trace of
  // "user 42" in it would fail the test. A 202 is sent as an errors document as well.
  auto e = WithCause(New(ErrPINVerificationRequired202), Error("token mismatch for user 42"));
  e->source = ErrorSource{"/data/attributes/pin"};
  kernel::http::Response res;
  ASSERT_TRUE(Write(res, e).has_value());
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, R"({"errors":[{"status":"202","code":"PIN_VERIFICATION_REQUIRED","error_code":"2020206",)"
                      R"("title":"PIN verification required","detail":"valid PIN action token is required",)"
                      R"("source":{"pointer":"/data/attributes/pin"}}]})");
}

TEST(Write, FillsEmptyStatusTitleAndMessageInPlace) {
  struct Case {
    int status;
    int want_status;
    std::string want_title;
  };
  // 202 and 423 have no title of their own here, unlike TitleForStatus.
  for (const Case& c : std::vector<Case>{{0, 500, "Internal server error"},
                                         {404, 404, "Not found"},
                                         {429, 429, "Too many requests"},
                                         {202, 202, "Internal server error"},
                                         {423, 423, "Internal server error"}}) {
    // Code, title and message are left empty, so what is found in them later was put there by
    // Write.
    auto e = std::make_shared<AppError>();
    e->status = c.status;
    kernel::http::Response res;
    ASSERT_TRUE(Write(res, e).has_value());
    EXPECT_EQ(res.status, c.want_status);
    // Write completes the object it is given and not only the response, so other holders of the
    // same pointer see the change. Status 0 becomes 500, the title follows from the status, and
    // the empty message takes over the title.
    EXPECT_EQ(e->status, c.want_status);
    EXPECT_EQ(e->title, c.want_title);
    EXPECT_EQ(e->message, c.want_title);
    // No registry lookup: empty code and error code stay out.
    EXPECT_EQ(res.body, R"({"errors":[{"status":")" + std::to_string(c.want_status) + R"(","title":")" + c.want_title +
                            R"(","detail":")" + c.want_title + R"("}]})");
  }
}

TEST(Write, DriverTextOfAnInternalFailureReachesOnlyTheLog) {
  LogCapture log;
  kernel::RequestValues values;
  values.Set("requestid", std::string("req-77"));
  // 1064 is an SQL syntax error, nothing a client could correct, so it answers 500. The text names
  // a host, which makes a leak into the body easy to spot.
  const Error err = MySQL(1064, "syntax near db-secret.internal:3306");

  kernel::http::Response res;
  ASSERT_TRUE(Write(res, Translate("03", err), &values).has_value());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"errors":[{"status":"500","code":"INTERNAL_SERVER_ERROR","error_code":"5000005",)"
                      R"("title":"Internal server error","detail":"internal server error"}]})");
  EXPECT_EQ(res.body.find("db-secret"), std::string::npos);

  const std::string logged = log.Text();
  // The log entry carries the request id from the values passed to Write, which ties the hidden
  // text to one request.
  EXPECT_NE(logged.find("req-77"), std::string::npos) << logged;
  EXPECT_NE(logged.find("db-secret.internal"), std::string::npos) << logged;
}

TEST(Write, ExpectedRefusalsAreNotLogged) {
  LogCapture log;
  kernel::http::Response res;
  ASSERT_TRUE(Write(res, Translate("11", kernel::ErrRecordNotFound())).has_value());
  EXPECT_EQ(res.status, 404);
  // Write logs by the kind of answer: the internal failure in the test before leaves an entry,
  // this 404 leaves none.
  EXPECT_EQ(log.Text(), "");
}

// ---------------------------------------------------------------------------
// Completing error objects

TEST(EnrichErrorObjects, FillsCodeErrorCodeAndTitleFromTheCatalogue) {
  // The fields of in are, in order, status, code, error code, title, detail and source; an empty
  // string means not given.
  struct Case {
    int status;
    ErrorObject in;
    std::string_view code, error_code, title;
  };
  // An error code is three digits of status, two of module and two of case. DATA_NOT_FOUND is
  // 4040002 by itself, so under status 400 it becomes 4000002. A given code is looked at first,
  // then a given error code, then the status, and the words of the detail count only for statuses
  // without an answer of their own.
  const std::vector<Case> cases = {
      // A known code keeps its module and case under the answer's status.
      {400, {"", "DATA_NOT_FOUND", "", "", "", {}}, "DATA_NOT_FOUND", "4000002", "Not found"},
      {400, {"", "DATA_NOT_FOUND", "", "Lookup failed", "", {}}, "DATA_NOT_FOUND", "4000002", "Lookup failed"},
      {422, {"", "HOSPITAL_NAME_REQUIRED", "", "", "", {}}, "HOSPITAL_NAME_REQUIRED", "4221109", "Validation error"},
      // An unknown code keeps its code and takes the rest from the status.
      {404, {"", "NO_SUCH_CODE", "", "", "", {}}, "NO_SUCH_CODE", "4040002", "Not found"},
      // A known error code alone gives its definition unchanged.
      {400, {"", "", "4041101", "", "", {}}, "HOSPITAL_NOT_FOUND", "4041101", "Not found"},
      {409, {"", "", "", "", "", {}}, "BUSINESS_RULE_FAILED", "4220004", "Business rule failed"},
      {400, {"", "", "", "", "", {}}, "INVALID_REQUEST", "4000001", "Bad Request"},
      {401, {"", "", "", "", "", {}}, "USER_UNAUTHORIZED", "4010103", "Unauthorized"},
      {403, {"", "", "", "", "", {}}, "FORBIDDEN_ACCESS", "4030104", "Forbidden"},
      {429, {"", "", "", "", "", {}}, "PIN_ATTEMPT_LIMIT_REACHED", "4290203", "Too many requests"},
      // Other statuses by the words of the detail.
      {503, {"", "", "", "", "queue offline", {}}, "INTERNAL_SERVER_ERROR", "5000005", "Internal server error"},
      {503, {"", "", "", "", "  Payload INVALID ", {}}, "VALIDATION_ERROR", "4220003", "Validation error"},
      {500, {"", "", "", "", "folder Not Found", {}}, "DATA_NOT_FOUND", "4040002", "Not found"},
      {500, {"", "", "", "", "caller unauthorized", {}}, "USER_UNAUTHORIZED", "4010103", "Unauthorized"},
      {502, {"", "", "", "", "forbidden here", {}}, "FORBIDDEN_ACCESS", "4030104", "Forbidden"},
      {500, {"", "", "", "", "validation of x", {}}, "VALIDATION_ERROR", "4220003", "Validation error"},
  };
  for (const auto& c : cases) {
    auto out = EnrichErrorObjects(c.status, {c.in});
    ASSERT_EQ(out.size(), 1u);
    // The status is that of the answer even where the error code begins with another: an empty
    // object under 409 keeps 409 but gets 4220004.
    EXPECT_EQ(out[0].status, std::to_string(c.status));
    EXPECT_EQ(out[0].code, c.code) << c.in.code << "/" << c.in.detail;
    EXPECT_EQ(out[0].error_code, c.error_code) << c.in.code << "/" << c.in.detail;
    EXPECT_EQ(out[0].title, c.title) << c.in.code << "/" << c.in.detail;
    // The detail is searched without regard to letter case but returned unchanged: "  Payload
    // INVALID " keeps its blanks and capitals.
    EXPECT_EQ(out[0].detail, c.in.detail);
  }
}

TEST(EnrichErrorObjects, SetsEveryStatusAndKeepsOrderDetailAndSource) {
  // The first object brings a status of its own, which must give way to the 422 of the answer. The
  // second lacks nothing but the status, so its code, error code and title have to stay as given.
  std::vector<ErrorObject> in = {{"999", "", "", "", "first", ErrorSource{"/data/attributes/a"}},
                                 {"", "X_CUSTOM", "1234567", "Own", "second", {}}};
  auto out = EnrichErrorObjects(422, in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (ErrorObject{"422", "VALIDATION_ERROR", "4220003", "Validation error", "first",
                                 ErrorSource{"/data/attributes/a"}}));
  EXPECT_EQ(out[1], (ErrorObject{"422", "X_CUSTOM", "1234567", "Own", "second", {}}));
  EXPECT_TRUE(EnrichErrorObjects(400, {}).empty());
}

TEST(ResponseWriteErrors, SendsTheCompletedDocument) {
  kernel::http::Response res;
  ASSERT_TRUE(kernel::response::WriteErrors(res, 409, {ErrorObject{"", "", "", "", "name taken", {}}}).has_value());
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"errors":[{"status":"409","code":"BUSINESS_RULE_FAILED","error_code":"4220004",)"
                      R"("title":"Business rule failed","detail":"name taken"}]})");

  // The response is used a second time, so the new body has to replace the old one. An empty list
  // still gives the errors key with an empty array.
  ASSERT_TRUE(kernel::response::WriteErrors(res, 400, {}).has_value());
  EXPECT_EQ(res.body, R"({"errors":[]})");
}

// ---------------------------------------------------------------------------
// Delete refusals

TEST(DeleteConflict, NamesEachModuleOnce) {
  // Names are trimmed, blank ones dropped, and repeats found without regard to letter case. The
  // first spelling and the order stay: "Contacts" and "CONTACTS" fall to " contacts", and "Bases "
  // falls to "bases".
  EXPECT_EQ(CleanModules({" contacts", "Contacts", "", "  ", "bases", "CONTACTS", "Bases "}),
            (std::vector<std::string>{"contacts", "bases"}));

  const Error err = NewDeleteConflictError({" contacts", "Contacts", ""});
  EXPECT_TRUE(IsDeleteConflict(Error::Wrap("delete hospital", err)));
  // The pointer is null for other errors, so this has to hold before the next line uses it.
  ASSERT_NE(AsDeleteConflict(err), nullptr);
  EXPECT_EQ(AsDeleteConflict(err)->RelatedModules(), std::vector<std::string>{"contacts"});
  EXPECT_EQ(err.Message(),
            "cannot delete this data because it is currently used by contacts. please remove the relation first");
  EXPECT_EQ(NewDeleteConflictError({"missions", "bases"}).Message(),
            "cannot delete this data because it is currently used by missions, bases. please remove the relation "
            "first");
  // With no usable name left, the text speaks of "another module" instead of leaving a gap.
  EXPECT_EQ(NewDeleteConflictError({" ", ""}).Message(),
            "cannot delete this data because it is currently used by another module. please remove the relation "
            "first");
  // A similar text does not make an error a delete conflict.
  EXPECT_FALSE(IsDeleteConflict(Error("cannot delete")));
  EXPECT_EQ(AsDeleteConflict(Error("x")), nullptr);
}

TEST(DeleteConflict, WriteDeleteErrorAnswers) {
  kernel::http::Response res;
  ASSERT_TRUE(
      WriteDeleteError(res, Error::Wrap("delete", NewDeleteConflictError({" contacts", "Contacts", ""}))).has_value());
  EXPECT_EQ(res.status, 409);
  // Code and error code are those that EnrichErrorObjects gives a bare 409, while the title
  // "Conflict" is kept and not replaced by "Business rule failed".
  EXPECT_EQ(res.body,
            R"({"errors":[{"status":"409","code":"BUSINESS_RULE_FAILED","error_code":"4220004","title":"Conflict",)"
            R"("detail":"cannot delete this data because it is currently used by contacts. please remove the )"
            R"(relation first"}]})");

  // Unlike Translate, which leads to a 404 for a missing record, this path answers 400 with the
  // error's own message as the detail.
  ASSERT_TRUE(WriteDeleteError(res, kernel::ErrRecordNotFound()).has_value());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            R"({"errors":[{"status":"400","code":"INVALID_REQUEST","error_code":"4000001","title":"Delete failed",)"
            R"("detail":"record not found"}]})");
}

TEST(DeleteConflict, WriteDeleteErrorHidesDriverText) {
  LogCapture log;
  kernel::RequestValues values;
  values.Set("requestid", std::string("req-9"));
  kernel::http::Response res;
  // 1213 is a deadlock reported by the server. Because a database error is in the chain, the
  // detail becomes a fixed text and the message goes to the log with the request id; the plain
  // "record not found" in the test before was sent as it is.
  ASSERT_TRUE(WriteDeleteError(res, MySQL(1213, "Deadlock on table `secret_t`"), &values).has_value());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            R"({"errors":[{"status":"400","code":"INVALID_REQUEST","error_code":"4000001","title":"Delete failed",)"
            R"("detail":"invalid request"}]})");
  EXPECT_NE(log.Text().find("secret_t"), std::string::npos);
  EXPECT_NE(log.Text().find("req-9"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Duty roster and air rescuer checklist answers

TEST(DutyRoster, DuplicateKeyFromTheServerMessage) {
  // The key loses its blanks, the table name before the dot and its backticks: " t.`k` " becomes
  // "t.`k`", then "`k`", then "k". "dangling." has nothing after the dot and stays whole. An empty
  // result means that no key was found or that the quoted key was empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Duplicate entry '7-2024-01-01' for key 'idx_roster_base_date'", "idx_roster_base_date"},
      {"Duplicate entry '7-2024-01-01' for key 'duty_rosters.idx_roster_base_date'", "idx_roster_base_date"},
      {"Error 1062: Duplicate entry 'a' for key '`idx_roster_crew_unique`'", "idx_roster_crew_unique"},
      {"  duplicate ENTRY 'a' FOR KEY ' t.`k` '  ", "k"},
      {"Duplicate entry 'a' for key 'dangling.'", "dangling."},
      {"Duplicate entry 'a' for key 'PRIMARY'", "PRIMARY"},
      {"Duplicate entry 'a' for key ''", ""},
      {"Data too long for column 'x'", ""},
      {"   ", ""},
  };
  for (const auto& [message, key] : cases) EXPECT_EQ(MySQLDuplicateKey(message), key) << message;

  // A text far beyond any server message is not searched (the regex engine
  // would exhaust the stack on it).
  const std::string huge = "Duplicate entry '" + std::string(200000, 'a') + "' for key 'idx_roster_base_date'";
  EXPECT_EQ(MySQLDuplicateKey(huge), "");
  EXPECT_EQ(DutyRosterDuplicateDetail(huge), "data conflict: a record with the same unique combination already exists");
  // This text is 542 characters long and must still be searched, so the length limit cannot be
  // lowered beneath that.
  const std::string largest =
      "Duplicate entry '" + std::string(480, 'a') + "' for key 'duty_rosters.idx_roster_base_date'";
  EXPECT_EQ(MySQLDuplicateKey(largest), "idx_roster_base_date");

  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key 'other'"),
            "data conflict: a record with the same unique combination already exists");
  EXPECT_EQ(DutyRosterDuplicateDetail(""), "data conflict: a record with the same unique combination already exists");
  // No module number is needed here: the texts are found by key alone. The bare key name is
  // registered, since the table name and backticks are removed before the lookup, and keys without
  // a text keep the general sentence.
  RegisterModuleTranslation({.duplicate_key_details = {{"idx_test_unique", "test row already exists"}}});
  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key 't.`idx_test_unique`'"), "test row already exists");
  EXPECT_EQ(DutyRosterDuplicateDetail("Duplicate entry 'x' for key 'other'"),
            "data conflict: a record with the same unique combination already exists");
}

TEST(DutyRoster, GenericErrorsByKeyword) {
  // Refusals in the 400 range keep their own text, trimmed. For 500 and 503 a fixed sentence
  // replaces it, so "nil map" or "dial tcp" never reaches the client. Text without a known keyword
  // is a 400 in its own words, and blank text gets a default.
  const std::vector<std::pair<std::string, StatusDetail>> cases = {
      {"Permission denied for base", {403, "Permission denied for base"}},
      {"  action not allowed  ", {403, "action not allowed"}},
      {"invalid token", {401, "invalid token"}},
      {"Rate limit hit", {429, "Rate limit hit"}},
      {"roster already exists", {409, "roster already exists"}},
      {"Duplicate shift", {409, "Duplicate shift"}},
      {"recovered from panic: nil map", {500, "internal server error"}},
      {"storage unavailable", {503, "service temporarily unavailable"}},
      {"dial tcp: connection refused", {503, "service temporarily unavailable"}},
      {"start must be before end", {400, "start must be before end"}},
      {"", {400, "invalid request payload"}},
      {"   ", {400, "invalid request payload"}},
  };
  for (const auto& [detail, want] : cases) EXPECT_EQ(MapDutyRosterGenericError(detail), want) << detail;
}

}  // namespace
