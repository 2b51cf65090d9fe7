// The default page of every list the server serves is read off an index,
// not by a sort of its table: the whole application, its routes taken from
// the route table it registers, each list asked once in its default order
// while the statements it runs are kept with their values; then the tables
// that grow without bound are filled and every ordered read of a list is
// explained with the values it ran with. No plan may sort a good part of a
// filled table.
//
// Why 4,000 rows stand for 100,000: without an index for the order a sort is
// the only plan at any size, so a missing index shows at once; with one, the
// optimizer weighs a page read off it against a scan and sort of the rows
// it estimates, and at a few thousand rows the sort already costs many times
// the page (at a few dozen it might not). Half the id columns' values are the
// ids the lists bound (the signed-in user, the record asked for), so that an
// equality filter finds a large part of the table, as one creator's flights
// or one helicopter's history would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/order_plans.hpp"
#include "support/whole_app.hpp"

namespace {

// The tables that grow with the operator's work, without bound: a list over
// them must not sort them (the contacts are the users). Catalogs, bases,
// helicopters and roles stay small and are left as they are.
const std::set<std::string>& GrowingTables() {
  static const std::set<std::string> tables = {
      "flights",
      "missions",
      "flight_data",
      "duty_rosters",
      "duty_roster_crews",
      "takeover_acs",
      "reserve_acs",
      "flight_inspections",
      "fleet_status_service_logs",
      "helicopter_files",
      "users",
      "duls",
      "hems_operations",
      "hems_operational_data",
      "hems_opcs",
      "patient_data",
      "insurance_patient_data",
      "audit_logs",
      "file_files",
      "attachments",
      "air_rescuer_checklists",
  };
  return tables;
}

// The tables a statement reads (named after FROM or JOIN).
std::set<std::string> TablesRead(const std::string& sql) {
  static const std::regex named(R"((?:FROM|JOIN)\s+`?([A-Za-z0-9_]+)`?)", std::regex::icase);
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), named); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The statement without a leading "SET STATEMENT ... FOR", which EXPLAIN
// does not take.
std::string Explainable(const std::string& sql) {
  if (!sql.starts_with("SET STATEMENT ")) return sql;
  const auto at = sql.find(" FOR ");
  return at == std::string::npos ? sql : sql.substr(at + 5);
}

// A read that orders its rows (not a write's locking read).
bool OrderedRead(const std::string& sql) {
  const bool read = sql.starts_with("SELECT") || sql.starts_with("(SELECT") || sql.starts_with("WITH");
  return read && sql.find("ORDER BY") != std::string::npos && sql.find("FOR UPDATE") == std::string::npos &&
         sql.find("LOCK IN SHARE MODE") == std::string::npos;
}

// The ids bound to a statement, those in IN lists included.
void CollectIds(const core::db::Params& params, std::vector<kernel::Id>& ids) {
  for (const auto& p : params) {
    if (p.IsList()) CollectIds(p.Items(), ids);
    if (const auto* id = std::get_if<kernel::Id>(&p.value()); id && !id->Empty()) {
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
  }
}

class ListOrderIndexes : public testenv::DatabaseTest {};

TEST_F(ListOrderIndexes, EveryDefaultPageReadsOffAnIndex) {
  testenv::WholeApp app;
  app.Start(ctx_, pool_);
  if (HasFatalFailure()) return;

  std::map<std::string, std::vector<Recorded>> ordered;  // route: its ordered reads of growing tables
  std::set<std::string> filled;
  std::vector<kernel::Id> ids;
  // Every list in its default order, and the sort keys by which a user
  // sorts a large table (dates, names) that the default order's index does
  // not serve.
  std::vector<std::pair<std::string, std::string>> asked;  // label, target
  for (const auto& route : app.router.Routes()) {
    if (route.method != "GET" || !route.pattern.starts_with("/api/")) continue;
    asked.emplace_back(route.pattern,
                       testenv::WholeApp::Target(route.pattern) + "?ref_type=helicopter&ref_id=" + kernel::uuidv7::MustNew().ToString());
  }
  for (const char* sorted : {"/api/v1/flights/get-all?sort=-created_at", "/api/v1/contacts/get-all?sort=last_name",
                             "/api/v1/contacts/get-all?sort=-first_name", "/api/v1/contacts/get-all?sort=-sortkey"}) {
    asked.emplace_back(sorted, sorted);
  }
  for (const auto& [label, target] : asked) {
    StartRecording();
    const auto reply = app.Get(target);
    const auto recorded = TakeRecorded();
    if (!reply || reply->status != 200) continue;
    for (auto r : recorded) {
      r.sql = Explainable(r.sql);
      if (!OrderedRead(r.sql)) continue;
      bool growing = false;
      for (const auto& table : TablesRead(r.sql)) {
        if (!GrowingTables().count(table)) continue;
        growing = true;
        filled.insert(table);
      }
      if (!growing) continue;
      ordered[label].push_back(r);
      CollectIds(r.params, ids);
    }
  }
  // The lists over the largest tables are among them (a route that no
  // longer reads its table would leave its order unchecked).
  for (const char* route : {"/api/v1/flights/get-all", "/api/v1/mission/get-all", "/api/v1/flight-data/get-all",
                            "/api/v1/takeovers/get-all", "/api/v1/reserve-acs/get-all", "/api/v1/duty-roster/get-all",
                            "/api/v1/helicopter-files/get-all", "/api/v1/contacts/get-all", "/api/v1/dul/get-all",
                            "/api/v1/audit-logs/get-all", "/api/v1/fleet-status/history/:helicopter_id",
                            "/api/v1/contacts/get-all?sort=last_name"}) {
    EXPECT_TRUE(ordered.count(route)) << route << " read no growing table in order";
  }

  for (const auto& table : filled) {
    testplans::FillTable(*pool_, ctx_, table, testplans::kFilledRows, ids);
    if (HasFatalFailure()) return;
  }
  for (const auto& [route, reads] : ordered) {
    SCOPED_TRACE(route);
    for (const auto& r : reads) {
      // A read of every matching row (no LIMIT after its last ORDER BY) is
      // explained as a page of it: an index that serves the order is read
      // for that, where a whole read may still sort.
      const bool limited = r.sql.find("LIMIT", r.sql.rfind("ORDER BY")) != std::string::npos;
      const auto plan = testplans::Plan(*pool_, ctx_, limited ? r.sql : r.sql + " LIMIT 20", r.params);
      for (const auto& step : testplans::SortedScans(plan)) ADD_FAILURE() << step.Describe() << "\n" << r.sql;
    }
  }
}

}  // namespace
