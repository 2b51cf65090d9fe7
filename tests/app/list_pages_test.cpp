// The paging parameters of every list the server serves, at the far end of
// their range: the whole application on a loopback port, its routes taken
// from the route table the server registers, asked by a user who holds every
// permission. No page number or size ends the process or answers 5xx, and a
// page past the end is empty with the true total.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/server_support.hpp"
#include "support/whole_app.hpp"

namespace {

constexpr const char* kTwoTo62 = "4611686018427387904";
constexpr const char* kMax = "9223372036854775807";
constexpr const char* kMin = "-9223372036854775808";

// The queries sent to every route: the page number at 2^62 and 2^63 - 1
// under each of its keys, huge and negative sizes, offsets and windows.
std::vector<std::string> FarOutQueries() {
  const std::string max(kMax), min(kMin), p62(kTwoTo62);
  return {
      "page=" + p62,
      "page=" + max,
      "page=461168601842738792",
      "page[number]=" + max,
      "page[number]=" + p62 + "&page[size]=" + max,
      "page=" + max + "&page[size]=" + max,
      "page=" + max + "&limit=" + max,
      "page=" + p62 + "&size=" + max,
      "offset=" + max + "&limit=" + max,
      "start=" + max + "&length=1",
      "start=" + max + "&length=" + max + "&draw=" + max,
      "page=" + min + "&page[number]=" + min + "&page[size]=" + min + "&limit=" + min + "&size=" + min +
          "&offset=" + min + "&start=" + min + "&length=" + min + "&draw=" + min,
  };
}

const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// The count a list's meta shows: "total" or the datatable's "records_total".
std::string TotalOf(const boost::json::value& body) {
  const auto* meta = Member(body, "meta");
  if (!meta) return "";
  if (const auto* t = Member(*meta, "total")) return testhttp::Str(*t);
  if (const auto* t = Member(*meta, "records_total")) return testhttp::Str(*t);
  return "";
}

class ListPages : public testenv::DatabaseTest {};

TEST_F(ListPages, NoListFallsOverOnAPageFarOut) {
  testenv::WholeApp app;
  app.Start(ctx_, pool_);
  if (HasFatalFailure()) return;
  const auto headers = app.Headers();
  int lists = 0;
  for (const auto& route : app.router.Routes()) {
    if (route.method != "GET" || !route.pattern.starts_with("/api/")) continue;
    // The filters some lists require (the attachments of one record).
    const std::string target = testenv::WholeApp::Target(route.pattern) +
                               "?ref_type=helicopter&ref_id=" + kernel::uuidv7::MustNew().ToString();
    SCOPED_TRACE(route.pattern);
    const auto asked = app.Get(target);
    if (!asked) continue;
    const auto& first = *asked;
    ASSERT_LT(first.status, 500) << first.raw;
    const auto* data = Member(first.body, "data");
    const bool list = first.status == 200 && data && data->is_array();
    lists += list ? 1 : 0;
    for (const auto& query : FarOutQueries()) {
      const std::string far = target + "&" + query;
      const auto got = testhttp::AsJSON(testhttp::Do(app.port(), "GET", far, headers));
      ASSERT_NE(got.status, 0) << "GET " << far << ": no answer";
      EXPECT_LT(got.status, 500) << "GET " << far << ": " << got.raw;
      // A list that shows the page it read as far out as this: no rows, and
      // the count of them all.
      const auto* meta = Member(got.body, "meta");
      const auto* shown = meta ? Member(*meta, "page_number") : nullptr;
      if (!list || got.status != 200 || !shown || query != "page=" + testhttp::Str(*shown)) continue;
      const auto* rows = Member(got.body, "data");
      EXPECT_TRUE(rows && rows->is_array() && rows->as_array().empty()) << "GET " << far << ": " << got.raw;
      EXPECT_EQ(TotalOf(got.body), TotalOf(first.body)) << "GET " << far;
    }
  }
  EXPECT_GT(lists, 0) << "no list found in the route table";
  EXPECT_EQ(testhttp::Do(app.port(), "GET", "/health").status, 200) << "the server lives on";
}

}  // namespace
