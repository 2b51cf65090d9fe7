// The statements a list runs do not grow with its rows: the whole
// application over a database in which every table holds rows, each list of
// the route table asked for 5 rows and for 20 (a page size for the paged
// lists, the days in range for the grouped views). The statement observer
// counts the same statements for both, for every list: a read per row shows
// as 15 more.
//
// The rows are made from information_schema (support/seeded_tables.hpp).
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/db/handle.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/seeded_tables.hpp"
#include "support/server_support.hpp"
#include "support/whole_app.hpp"

namespace liststatements {
namespace {

const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// The rows an answer shows: the entries of its data list, or, for the
// grouped views, the rosters of every group.
std::size_t RowsOf(const boost::json::value& body) {
  const auto* data = Member(body, "data");
  if (!data) return 0;
  std::size_t n = 0;
  const auto count = [&](const boost::json::array& list) {
    for (const auto& item : list) {
      const auto* attributes = Member(item, "attributes");
      const auto* rosters = attributes ? Member(*attributes, "rosters") : nullptr;
      n += rosters && rosters->is_array() ? rosters->as_array().size() : 1;
    }
  };
  if (data->is_array()) count(data->as_array());
  if (data->is_object()) {
    for (const auto& [key, part] : data->as_object()) {
      if (part.is_array()) count(part.as_array());
    }
  }
  return n;
}

// The query for n rows: every page size key, and the last day of the range.
std::string Rows(int n) {
  const std::string s = std::to_string(n);
  return "page[size]=" + s + "&limit=" + s + "&size=" + s + "&length=" + s + "&per_page=" + s +
         "&from=2026-01-01&to=" + testenv::Day(n - 1);
}

class ListStatements : public testenv::DatabaseTest {
 protected:
  // The statements of one GET, the session's touch left out (it is written
  // at most once a second, whatever the list), and so is the file status
  // poller's read, which runs on its own clock.
  std::vector<std::string> StatementsOf(testenv::WholeApp& app, const std::string& target, std::size_t& rows) {
    TakeStatements();
    const auto got = app.Get(target);
    auto run = TakeStatements();
    std::erase_if(run, [](const std::string& sql) {
      return sql.starts_with("UPDATE") || sql.find("`file_status_realtime_events`") != std::string::npos;
    });
    rows = got && got->status == 200 ? RowsOf(got->body) : 0;
    return run;
  }
};

TEST_F(ListStatements, NoListRunsMoreStatementsForMoreRows) {
  testenv::WholeApp app;
  app.Start(ctx_, pool_);
  if (HasFatalFailure()) return;
  const auto seeded = testenv::SeedEveryTable(ctx_, pool_);
  for (const auto& r : seeded.refused) std::printf("not seeded: %s\n", r.c_str());
  testenv::SeedUndeclaredLinks(ctx_, pool_);
  // The lists that must show more rows for the larger query, so that an
  // equal count is not the count of two empty answers.
  const std::set<std::string> shown = {"/api/v1/flights/get-all",        "/api/v1/duty-roster/get-all",
                                       "/api/v1/duty-roster/get-all/dt", "/api/v1/contacts/get-all",
                                       "/api/v1/reserve-acs/get-all",    "/api/v1/helicopters/get-all"};
  std::set<std::string> seen;
  int lists = 0;
  // The lists that show every row whatever the page size asked: measured
  // again once the tables hold 5 rows.
  struct Whole {
    std::string pattern, target;
    std::size_t statements = 0, rows = 0;
  };
  std::vector<Whole> whole;
  const auto compare = [&](const std::string& pattern, const std::vector<std::string>& small, std::size_t few,
                           const std::vector<std::string>& large, std::size_t many) {
    std::string listing;
    for (const auto& sql : large) listing += "  " + sql + "\n";
    EXPECT_EQ(small.size(), large.size())
        << pattern << ": " << few << " rows, then " << many << "; the statements of the larger:\n"
        << listing;
  };
  for (const auto& route : app.router.Routes()) {
    if (route.method != "GET" || !route.pattern.starts_with("/api/")) continue;
    SCOPED_TRACE(route.pattern);
    const std::string target = testenv::WholeApp::Target(route.pattern) +
                               "?ref_type=helicopter&ref_id=" + kernel::uuidv7::MustNew().ToString() + "&";
    // The first request fills what a process keeps (kept statements, the
    // schema probes); then the two sizes.
    if (!app.Get(target + Rows(5))) continue;
    std::size_t few = 0, many = 0;
    const auto five = StatementsOf(app, target + Rows(5), few);
    const auto twenty = StatementsOf(app, target + Rows(20), many);
    if (few == 0 && many == 0) continue;
    ++lists;
    if (many > few) seen.insert(route.pattern);
    if (many == few) {
      whole.push_back({route.pattern, target + Rows(20), twenty.size(), many});
      continue;
    }
    compare(route.pattern, five, few, twenty, many);
  }
  EXPECT_GT(lists, 0) << "no list answered rows";

  testenv::KeepFirstRows(ctx_, pool_, seeded, 5);
  int measured = 0;
  for (const auto& w : whole) {
    SCOPED_TRACE(w.pattern);
    if (!app.Get(w.target)) continue;
    std::size_t few = 0;
    const auto small = StatementsOf(app, w.target, few);
    if (few >= w.rows) continue;  // rows the seeding does not make
    ++measured;
    compare(w.pattern, small, few, std::vector<std::string>(w.statements), w.rows);
  }
  EXPECT_GT(measured, 0) << "no list that shows every row was measured on fewer rows";
  for (const auto& pattern : shown) EXPECT_TRUE(seen.contains(pattern)) << pattern << " showed no more rows for 20";
}

}  // namespace
}  // namespace liststatements
