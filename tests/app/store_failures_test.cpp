// A failure of the database during any request is answered as a failure:
// the whole application over seeded tables, every route of the route table
// sent its valid request (support/route_requests.hpp) once per statement it
// runs, with that statement failing: a lost connection (2013) in one pass, a
// lock wait timeout (1205) in the other. Each answer must be 503 after the
// lost connection, and 503 or a conflict answer after the lock wait timeout
// (or the baseline's answer, when the transaction ran again); never a
// refusal, a success built on a default, or an answer that the safety net of
// the API routes had to replace; never with the failure's text. A run that
// failed leaves every table as it was. The steps on the best-effort list
// fail in every run, and the last run, in which no counted statement failed,
// must still succeed.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/middleware/middleware.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "support/database_fixture.hpp"
#include "support/fake_store.hpp"
#include "support/route_requests.hpp"
#include "support/route_sender.hpp"
#include "support/seeded_tables.hpp"
#include "support/server_support.hpp"
#include "support/whole_app.hpp"

namespace storefailures {
namespace {

namespace db = core::db;

constexpr std::string_view kMarker = "[injected]";

// Fails the k-th statement of the request whose id is armed, and every
// statement of a best-effort step of it.
class Injector {
 public:
  void Arm(std::string request_id, int fail_at, unsigned number) {
    std::lock_guard lock(mu_);
    request_id_ = std::move(request_id);
    fail_at_ = fail_at;
    number_ = number;
    counted_ = 0;
    fired_.clear();
  }
  // The statement that failed, or "" when the request ran fewer.
  std::string Disarm() {
    std::lock_guard lock(mu_);
    request_id_.clear();
    return fired_;
  }

  std::optional<kernel::Error> Decide(const kernel::Context& ctx, std::string_view sql) {
    const kernel::RequestValues* values = ctx.Values();
    const std::any* id = values ? values->Get(std::string(core::middleware::kRequestIDKey)) : nullptr;
    const auto* text = id ? std::any_cast<std::string>(id) : nullptr;
    std::lock_guard lock(mu_);
    if (!text || request_id_.empty() || *text != request_id_) return std::nullopt;
    if (kernel::dependency::BestEffortOf(ctx)) return Failure();
    if (trace_) {
      std::fprintf(stderr, "statement %d (failing %d): %.*s\n", counted_ + 1, fail_at_,
                   static_cast<int>(std::min<std::size_t>(sql.size(), 160)), sql.data());
    }
    if (++counted_ != fail_at_) return std::nullopt;
    fired_ = std::string(sql);
    return Failure();
  }

 private:
  kernel::Error Failure() const {
    const char* text = number_ == 2013 ? "Lost connection to server during query" : "Lock wait timeout exceeded";
    return kernel::Error(
        std::make_shared<kernel::DatabaseError>(number_, "HY000", std::string(text) + " " + std::string(kMarker)));
  }

  // STORE_FAILURES_TRACE=1 prints each counted statement of a run.
  const bool trace_ = std::getenv("STORE_FAILURES_TRACE") != nullptr;
  std::mutex mu_;
  std::string request_id_;
  int fail_at_ = 0;
  unsigned number_ = 0;
  int counted_ = 0;
  std::string fired_;
};

// The statement's head and, when long, its tail (the condition).
std::string Abridged(const std::string& sql) {
  return sql.size() <= 440 ? sql : sql.substr(0, 240) + " ... " + sql.substr(sql.size() - 200);
}

// Routes with faults of this kind still open, each printed as "OPEN" rather
// than failed until it is mended; a fault of any other route fails.
const std::set<std::string> kStillOpen = {};

// The tables whose rows change besides a request's own writes: the audit
// writer's, the file status poller's.
const std::set<std::string> kUnwatched = {"audit_logs", "file_status_realtime_events"};

// The routes run in shards, each on its own seeded database, so that the
// shards run side by side.
constexpr int kShards = 4;

class StoreFailures : public testenv::DatabaseTest, public ::testing::WithParamInterface<int> {
 protected:
  // A checksum of every watched table, once no transaction is open: the
  // server rolls back the transaction of a connection that a lost
  // connection ended after the kill, and that rollback must not show in the
  // next request's tables.
  std::map<std::string, std::string> Sums() {
    std::map<std::string, std::string> out;
    for (int i = 0; i < 200; ++i) {
      // Only this database's: the tests beside this one keep theirs open.
      auto open = pool_->QueryOne(ctx_,
                                  "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                                  "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id "
                                  "WHERE p.DB = DATABASE()");
      if (!open || open->Get<std::int64_t>(0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // CHECKSUM TABLE is no help here: the value it gives a table with a
    // generated column changes with what the server read before. Each row's
    // stored columns are summed instead, in one statement for every table.
    if (sums_sql_.empty()) {
      auto columns = pool_->Query(ctx_,
                                  "SELECT c.TABLE_NAME, c.COLUMN_NAME FROM information_schema.COLUMNS c JOIN "
                                  "information_schema.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND "
                                  "t.TABLE_NAME = c.TABLE_NAME AND t.TABLE_TYPE = 'BASE TABLE' WHERE "
                                  "c.TABLE_SCHEMA = DATABASE() AND c.IS_GENERATED = 'NEVER' "
                                  "ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION");
      EXPECT_TRUE(columns.has_value());
      if (!columns) return out;
      std::map<std::string, std::string> quoted;  // the table's columns, each QUOTE()d
      for (const auto& r : *columns) {
        const auto table = r.Get<std::string>(0);
        if (kUnwatched.contains(table)) continue;
        auto& list = quoted[table];
        list += (list.empty() ? "" : ", ") + ("QUOTE(" + db::QuoteIdent(r.Get<std::string>(1)) + ")");
      }
      for (const auto& [table, list] : quoted) {
        sums_sql_ += (sums_sql_.empty() ? "" : " UNION ALL ") + ("SELECT '" + table + "', CONCAT(COUNT(*), '/', " +
                     "COALESCE(SUM(CRC32(CONCAT_WS(',', " + list + "))), 0)) FROM " + db::QuoteIdent(table));
      }
    }
    auto sums = pool_->Query(ctx_, sums_sql_);
    EXPECT_TRUE(sums.has_value()) << sums.error().Message();
    if (!sums) return out;
    for (const auto& r : *sums) out[r.Get<std::string>(0)] = r.Get<std::string>(1);
    return out;
  }

  // The watched tables that differ from before. A table that differs is
  // read again for a while: the rollback of a killed connection may still
  // be under way, while a write that was left behind stays.
  std::vector<std::string> Changed(const std::map<std::string, std::string>& before) {
    std::vector<std::string> changed;
    for (int i = 0; i < 20; ++i) {
      changed.clear();
      for (const auto& [name, sum] : Sums()) {
        if (before.at(name) != sum) changed.push_back(name);
      }
      if (changed.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return changed;
  }

  std::string sums_sql_;
};

// The first error's title, or "" for an answer without errors (a bulk
// document).
std::string Title(const testhttp::Answer& a) {
  const auto* errors = a.body.is_object() ? a.body.as_object().if_contains("errors") : nullptr;
  return errors && errors->is_array() && !errors->as_array().empty() ? a.Error("title") : std::string();
}

std::string ErrorText(const testhttp::Answer& a) {
  const std::string title = Title(a);
  return std::to_string(a.status) + " " + (title.empty() ? a.raw.substr(0, 200) : title + ": " + a.Error("detail"));
}

// Why the answer to a failed statement breaks the rule, or "".
std::string Breach(const testhttp::Answer& a, unsigned number, int baseline) {
  if (a.raw.find(kMarker) != std::string::npos) return "the answer carries the failure's text";
  if (a.status == 503) return "";
  if (number == 1205 && (a.status == 409 || a.status == baseline)) return "";
  return "answered " + ErrorText(a);
}

TEST_P(StoreFailures, EveryRouteAnswersAFailedStatementAsAFailure) {
  testenv::FakeStore store;
  testenv::WholeApp app;
  app.Start(ctx_, pool_, store.Config());
  if (HasFatalFailure()) return;
  const auto seeded = testenv::SeedEveryTable(ctx_, pool_, 16);
  for (const auto& r : seeded.refused) std::printf("not seeded: %s\n", r.c_str());
  testenv::SeedUndeclaredLinks(ctx_, pool_);
  // The file manager's hidden root folder is made on its first use and then
  // stays, as in any server in use: here it is there before the first run.
  ASSERT_TRUE(app.services().FileManager->GetOrCreateSystemRootFolder(ctx_).has_value());
  testauth::Accounts accounts(pool_);

  // The failures are the point: their statement log lines are noise here.
  pool_->SetLogWriter([](std::string_view) {});
  Injector injector;
  pool_->SetStatementFault(
      [&injector](const kernel::Context& ctx, std::string_view sql) { return injector.Decide(ctx, sql); });

  std::map<std::pair<std::string, std::string>, const testenv::RouteRequest*> table;
  for (const auto& r : testenv::RouteRequests()) table[{r.method, r.pattern}] = &r;

  // STORE_FAILURES_ROUTES="regex" runs only the routes ("METHOD /pattern") it matches.
  std::optional<std::regex> only;
  if (const char* filter = std::getenv("STORE_FAILURES_ROUTES"); filter && *filter) only.emplace(filter);
  testenv::Placeholders values{.rows = seeded.rows, .admin = app.admin.user.id};
  long sends = 0;
  int routes = 0, runs = 0, store_runs = 0;
  std::vector<std::string> missing, left_out, no_baseline, faults, still_open;
  int index = -1;
  for (const auto& route : app.router.Routes()) {
    if (!route.pattern.starts_with("/api/") || route.pattern.ends_with("/events")) continue;
    if (++index % kShards != GetParam()) continue;
    if (only && !std::regex_search(route.method + " " + route.pattern, *only)) continue;
    const auto entry = table.find({route.method, route.pattern});
    if (entry == table.end()) {
      missing.push_back(route.method + " " + route.pattern);
      continue;
    }
    const testenv::RouteRequest& request = *entry->second;
    if (!request.left_out.empty()) {
      left_out.push_back(route.method + " " + route.pattern + ": " + request.left_out);
      continue;
    }
    // Only while its route runs: the stand-in changes the file rows of the
    // other routes too, behind their backs.
    struct FileWorker {
      testenv::WholeApp& app;
      bool on;
      ~FileWorker() {
        if (on) app.StopFileWorkerStandIn();
      }
    } worker{app, request.file_worker};
    if (worker.on) {
      app.RunFileWorkerStandIn();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what it finds before the first run
    }
    // A route before may have ended the administrator's session.
    app.admin = accounts.SignIn(app.admin.user);
    bool covered = false;
    int store_calls = 0;  // the object store calls of the last baseline
    std::map<int, std::string> statements;
    const bool open = kStillOpen.contains(route.method + " " + route.pattern);
    const auto fault = [&](int k, unsigned number, const std::string& sql, const std::string& why) {
      (open ? still_open : faults)
          .push_back(route.method + " " + route.pattern + ", statement " + std::to_string(k) + " failing with " +
                     std::to_string(number) + ": " + why + "\n    " + Abridged(sql));
    };
    // A send that writes nothing before the request (no setup, no session,
    // no object of its own) starts from the tables as the last failed run
    // left them, which were just summed: they need no sum again.
    const bool unprepared =
        request.setup.empty() && request.objects.empty() && !request.own_session && !request.body_from;
    std::optional<std::map<std::string, std::string>> settled;
    for (const unsigned number : {2013u, 1205u}) {
      if (number == 1205 && !covered) break;
      std::vector<std::pair<int, testhttp::Answer>> failed;  // k and the answer, checked once the baseline is known
      for (int k = 1; k <= 400; ++k) {
        values.n = ++sends;
        values.fresh.clear();
        testenv::PreparedSend send;
        try {
          send = testenv::PrepareSend(request, values, ctx_, *pool_, app, accounts, &store);
        } catch (const std::exception& e) {
          no_baseline.push_back(route.method + " " + route.pattern + ": " + e.what());
          break;
        }
        const std::string id = "store-failure-" + std::to_string(sends);

        const auto before = unprepared && settled ? *std::exchange(settled, std::nullopt) : Sums();
        const auto replaced = core::middleware::DependencyAnswersReplaced();
        store.FailCall(0);
        injector.Arm(id, k, number);
        const auto answer = testenv::Send(app, send, {{"X-Request-ID", id}});
        const std::string statement = injector.Disarm();
        if (statement.empty()) {  // no counted statement failed: the baseline
          if (answer.status < 200 || answer.status > 299) {
            if (number == 2013) no_baseline.push_back(route.method + " " + route.pattern + ": " + ErrorText(answer));
            break;
          }
          covered = true;
          store_calls = store.Calls();
          for (const auto& [at, a] : failed) {
            const std::string why = Breach(a, number, answer.status);
            if (!why.empty()) fault(at, number, statements[at], why);
          }
          break;
        }
        ++runs;
        statements[k] = statement;
        if (core::middleware::DependencyAnswersReplaced() != replaced) {
          fault(k, number, statement,
                "the route answered with a refusal or a success, which the API's safety net replaced");
        }
        if (answer.status < 200 || answer.status > 299) {
          const auto changed = Changed(before);
          for (const auto& name : changed) fault(k, number, statement, "a failed request changed " + name);
          if (changed.empty()) settled = before;
        }
        failed.emplace_back(k, answer);
      }
    }
    // Then each call to object storage fails in turn.
    for (int k = 1; covered && k <= store_calls; ++k) {
      values.n = ++sends;
      values.fresh.clear();
      const auto send = testenv::PrepareSend(request, values, ctx_, *pool_, app, accounts, &store);
      const auto before = Sums();
      const auto replaced = core::middleware::DependencyAnswersReplaced();
      const std::string id = "store-failure-" + std::to_string(sends);
      store.FailCall(k);
      injector.Arm(id, 0, 2013);  // no counted statement fails; the best-effort steps do
      const auto answer = testenv::Send(app, send, {{"X-Request-ID", id}});
      injector.Disarm();
      if (!store.Fired()) continue;
      ++store_runs;
      const std::string call = "object store call " + std::to_string(k) + " (" + store.FiredMethod() + ")";
      // The removal of an object once the write that let go of it has
      // committed is clean-up on the best-effort list: its failure leaves
      // the answer and the rows as they were.
      if (store.FiredMethod() == "DELETE" && answer.status >= 200 && answer.status <= 299) continue;
      if (answer.raw.find(testenv::FakeStore::kMarker) != std::string::npos ||
          answer.raw.find("InternalError") != std::string::npos) {
        fault(k, 500, call, "the answer carries the store's text");
      }
      if (core::middleware::DependencyAnswersReplaced() != replaced ||
          (answer.status < 500 && !(answer.status == 400 && Title(answer).ends_with("failed")))) {
        fault(k, 500, call, "answered " + ErrorText(answer));
      }
      if (answer.status < 200 || answer.status > 299) {
        for (const auto& name : Changed(before)) fault(k, 500, call, "a failed request changed " + name);
      }
    }
    store.FailCall(0);
    if (covered) ++routes;
  }
  pool_->SetStatementFault(nullptr);
  std::printf(
      "store failures, shard %d of %d: %d routes, %d runs failing a statement, %d failing an object store call\n",
      GetParam() + 1, kShards, routes, runs, store_runs);
  std::string names;
  for (const auto& [name, ids] : seeded.rows) names += " " + name;
  std::printf("seeded tables:%s\n", names.c_str());
  for (const auto& m : missing) std::printf("no request in the table: %s\n", m.c_str());
  for (const auto& m : left_out) std::printf("left out: %s\n", m.c_str());
  for (const auto& m : no_baseline) std::printf("no success to start from: %s\n", m.c_str());
  for (const auto& f : still_open) std::printf("OPEN %s\n", f.c_str());
  for (const auto& f : faults) std::printf("FAULT %s\n", f.c_str());
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, each printed above";
  if (!only) {
    EXPECT_GT(routes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, StoreFailures, ::testing::Range(0, kShards));

}  // namespace
}  // namespace storefailures
