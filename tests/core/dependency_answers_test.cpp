// The answer of an API route to the failures of its dependencies: what the
// data layer and the clients note, and what the answer step makes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/middleware/middleware.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"

namespace dependencyanswers {
namespace {

using kernel::http::Exchange;
namespace dep = kernel::dependency;
using dep::Failure;

// Builds a database error in which the number is the one thing that varies. SQLSTATE and text stay
// the same, so a differing verdict in the tests below can come only from the number.
kernel::Error MySQL(unsigned number) {
  return kernel::Error(std::make_shared<kernel::DatabaseError>(number, "HY000", "driver text at db-secret.internal"));
}

TEST(DependencyFailure, WeightOfEachKindOfFailure) {
  // Being a database error is not enough to count against a dependency: 1062, a duplicate key,
  // weighs nothing, while 1213, a deadlock, is a conflict. The wrapped 2013 must weigh the same as
  // the bare one, so the classifier has to look through added context. For the client errors the
  // boolean decides: true gives kUnavailable, false gives kOther.
  const std::vector<std::pair<kernel::Error, Failure>> cases = {
      {MySQL(1062), Failure::kNone},  // the request's own data
      {MySQL(1452), Failure::kNone},          {MySQL(1406), Failure::kNone},
      {MySQL(1205), Failure::kConflict},      {MySQL(1213), Failure::kConflict},
      {MySQL(2013), Failure::kUnavailable},   {MySQL(2006), Failure::kUnavailable},
      {MySQL(2002), Failure::kUnavailable},   {MySQL(1927), Failure::kUnavailable},
      {MySQL(1045), Failure::kOther},         {MySQL(1142), Failure::kOther},
      {MySQL(1969), Failure::kOther},  // a statement stopped at its deadline
      {kernel::Error::Wrap("load user", MySQL(2013)), Failure::kUnavailable},
      {dep::NewDependencyError("s3", true, "connect refused"), Failure::kUnavailable},
      {dep::NewDependencyError("s3", false, "HTTP 500"), Failure::kOther},
      {kernel::Error("base not found"), Failure::kNone},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(dep::Of(err), want) << err.Message();
}

TEST(DependencyFailure, RecordKeepsTheWorstAndForgetsWhatARetryTookBack) {
  const auto ctx = dep::WithRecord(kernel::Context());
  dep::Record* record = dep::RecordOf(ctx);
  ASSERT_NE(record, nullptr);
  dep::NoteError(ctx, MySQL(1062));
  EXPECT_EQ(record->Worst(), Failure::kNone);
  // The derived context still leads to the same record. 2013 would weigh kUnavailable if noted
  // through ctx, so a verdict of kNone shows that the marking alone keeps it out.
  dep::NoteError(dep::BestEffort(ctx, dep::Step::kSessionTouch), MySQL(2013));
  EXPECT_EQ(record->Worst(), Failure::kNone) << "a best-effort step's failure is not noted";
  // The mark is taken before the attempt, so that a retry which succeeds can drop just what was
  // noted since and keep anything older.
  const auto mark = record->Count();
  dep::NoteError(ctx, MySQL(1213));
  EXPECT_EQ(record->Worst(), Failure::kConflict);
  record->ForgetAfter(mark);
  EXPECT_EQ(record->Worst(), Failure::kNone);
  // Two failures of different weight: 1045 is kOther and 2006 is kUnavailable, and the heavier one
  // is reported.
  dep::NoteError(ctx, MySQL(1045));
  dep::NoteError(ctx, MySQL(2006));
  EXPECT_EQ(record->Worst(), Failure::kUnavailable);
  dep::NoteError(kernel::Context(), MySQL(2006));  // no record: nothing to note, no crash
  for (const auto& step : dep::BestEffortSteps()) EXPECT_FALSE(step.reason.empty()) << step.name;
}

// A route that notes failures, then answers as told.
struct Probe {
  // Noted in this order before the route answers.
  std::vector<kernel::Error> failures;
  // From 400 upwards the route sends an error body with the title; below that it sends a data
  // body.
  int status = 200;
  std::string title;
};

TEST(DependencyFailureAnswers, AnAnswerAfterAFailureIsAFailureAndOnlyAFailureAnswerStands) {
  struct Case {
    std::string name;
    Probe probe;
    int want_status;
    bool replaced;  // counted as the route's fault
  };
  // The outcome depends on both the noted weight and the answer. After a lost connection a 404
  // becomes a counted 503, while "Create failed" becomes a 503 that is not counted. After a
  // refused login "Update failed" stands, but a 422 does not.
  const std::vector<Case> cases = {
      {"no failure", {{}, 200, ""}, 200, false},
      {"the request's duplicate", {{MySQL(1062)}, 409, "Conflict"}, 409, false},
      {"not found after a lost connection", {{MySQL(2013)}, 404, "Not found"}, 503, true},
      {"success after a lost connection", {{MySQL(2013)}, 200, ""}, 503, true},
      {"unauthorized after a lock wait", {{MySQL(1205)}, 401, "Unauthorized"}, 503, true},
      {"failure answer after a lost connection", {{MySQL(2013)}, 400, "Create failed"}, 503, false},
      {"conflict answer after a deadlock", {{MySQL(1213)}, 409, "Conflict"}, 409, false},
      {"failure answer after a refused login", {{MySQL(1045)}, 400, "Update failed"}, 400, false},
      {"validation error after a refused login", {{MySQL(1045)}, 422, "Validation error"}, 503, true},
      {"server error after a refused login", {{MySQL(1045)}, 500, "Internal server error"}, 500, false},
      {"storage unreachable, failure answer", {{dep::NewDependencyError("s3", true, "x")}, 400, "Create failed"},
       503, false},
  };
  testenv::LogCapture log;
  for (const auto& c : cases) {
    // A new router and server for each case. The handler holds c by reference, and srv is declared
    // after app so that it is destroyed first.
    kernel::http::Router app;
    app.Get("/api/probe", {core::middleware::DependencyFailureAnswers(), [&c](Exchange& ex) -> kernel::Result<void> {
                             for (const auto& f : c.probe.failures) dep::NoteError(ex.Ctx(), f);
                             // Set before the answer is sent, so a replaced answer has a cookie to
                             // lose.
                             ex.Res().headers.Set("Set-Cookie", "session=abc");
                             if (c.probe.status >= 400) {
                               ex.Res().Send(c.probe.status, "application/json",
                                             R"({"errors":[{"title":")" + c.probe.title + R"("}]})");
                             } else {
                               ex.Res().Send(c.probe.status, "application/json", R"({"data":{}})");
                             }
                             return {};
                           }});
    testhttp::TestServer srv(app);
    // The counter keeps its value from case to case, so only its growth over this one request is
    // compared.
    const auto before = core::middleware::DependencyAnswersReplaced();
    const auto reply = testhttp::Do(srv.port(), "GET", "/api/probe");
    EXPECT_EQ(reply.status, c.want_status) << c.name;
    EXPECT_EQ(core::middleware::DependencyAnswersReplaced() - before, c.replaced ? 1u : 0u) << c.name;
    // Covers the uncounted 503 answers as well: they too carry the service code and drop the
    // cookie.
    if (c.want_status == 503) {
      EXPECT_NE(reply.body.find("AUTH_SERVICE_UNAVAILABLE"), std::string::npos) << c.name << ": " << reply.body;
      EXPECT_FALSE(reply.Header("Set-Cookie")) << c.name << ": a replaced answer keeps none of its cookies";
    }
  }
}

}  // namespace
}  // namespace dependencyanswers
