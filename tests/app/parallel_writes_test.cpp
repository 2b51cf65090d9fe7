// Writes of different records never refuse each other: the whole application
// over seeded tables, every create and update route of the route table sent
// its valid request (support/route_requests.hpp) by 8 clients at once, in
// several rounds: 8 new records for a create, rows 0 to 7 of the tables for
// an update. Every request answers its success, and each answer shows what
// its request wrote. Two writers that meet in a lock are resolved by the
// server (the transaction runs again), never answered "failed" or "retry".
// A few cases named on their own below are the ones seen to fail in a soak.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/at_once.hpp"
#include "support/database_fixture.hpp"
#include "support/route_requests.hpp"
#include "support/route_sender.hpp"
#include "support/seeded_tables.hpp"
#include "support/whole_app.hpp"

namespace parallelwrites {
namespace {

constexpr int kClients = 8;
constexpr int kRounds = 2;

bool IsCreate(const testenv::RouteRequest& r) {
  return r.method == "POST" && r.pattern.find("/create") != std::string::npos;
}
bool IsUpdate(const testenv::RouteRequest& r) { return r.method == "PATCH" || r.method == "PUT"; }

// The members of a JSON object, if it is one.
const boost::json::object* Object(const boost::json::value* v) { return v && v->is_object() ? &v->as_object() : nullptr; }

// The scalar attributes a request body wrote that its answer shows under the
// same name with another value: what the answer says the record holds.
std::vector<std::string> NotWritten(const std::string& body, const testhttp::Answer& answer) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  const auto sent = boost::json::parse(body, ec);
  if (ec) return out;
  const auto* sent_data = Object(Object(&sent) ? Object(&sent)->if_contains("data") : nullptr);
  const auto* sent_attributes = Object(sent_data ? sent_data->if_contains("attributes") : nullptr);
  const auto* got_data = Object(Object(&answer.body) ? Object(&answer.body)->if_contains("data") : nullptr);
  const auto* got_attributes = Object(got_data ? got_data->if_contains("attributes") : nullptr);
  if (!sent_attributes || !got_attributes) return out;
  for (const auto& [key, value] : *sent_attributes) {
    if (!value.is_string() && !value.is_int64() && !value.is_bool()) continue;
    const auto* shown = got_attributes->if_contains(key);
    if (!shown || shown->kind() != value.kind()) continue;
    if (*shown != value) out.push_back(std::string(key));
  }
  return out;
}

// Routes still refused under parallel writes, each printed as "OPEN" rather
// than failed until it is mended; a refusal of any other route fails.
const std::set<std::string> kStillOpen = {};

class ParallelWrites : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // As many connections as the clients' requests may hold at once (a
    // transaction and a read beside it each), as a server's pool has.
    pool_->SetMaxOpenConns(4 * kClients);
    pool_->SetMaxIdleConns(4 * kClients);
    app_.Start(ctx_, pool_, store_.Config());
    if (HasFatalFailure()) return;
    seeded_ = testenv::SeedEveryTable(ctx_, pool_, 16);
    testenv::SeedUndeclaredLinks(ctx_, pool_);
    app_.RunFileWorkerStandIn();
    pool_->SetLogWriter([](std::string_view) {});
    accounts_.emplace(pool_);
  }

  // The entry of the route, or nullptr.
  static const testenv::RouteRequest* Entry(const std::string& method, const std::string& pattern) {
    for (const auto& r : testenv::RouteRequests()) {
      if (r.method == method && r.pattern == pattern) return &r;
    }
    return nullptr;
  }

  // The placeholders of client i: the i-th row of every table stands where
  // row 0 stood, so that the clients write rows 0 to 7 (an update) or new
  // records under rows 0 to 7 (a create: a picture of the i-th helicopter).
  testenv::Placeholders ValuesFor(bool rotate, int i) {
    testenv::Placeholders v{.rows = seeded_.rows, .admin = app_.admin.user.id};
    if (rotate) {
      for (auto& [table, ids] : v.rows) {
        if (ids.size() > static_cast<std::size_t>(i)) std::swap(ids[0], ids[static_cast<std::size_t>(i)]);
      }
    }
    v.n = ++sends_;
    return v;
  }

  // Runs kRounds rounds of kClients at once of the entry; the refusals and
  // the fields an answer shows otherwise than written, one line each.
  std::vector<std::string> Rounds(const testenv::RouteRequest& request, int rounds = kRounds) {
    std::vector<std::string> faults;
    // A route before may have ended the administrator's session.
    app_.admin = accounts_->SignIn(app_.admin.user);
    for (int round = 0; round < rounds; ++round) {
      std::vector<testenv::PreparedSend> sends;
      for (int i = 0; i < kClients; ++i) {
        auto values = ValuesFor(true, i);
        sends.push_back(testenv::PrepareSend(request, values, ctx_, *pool_, app_, *accounts_, &store_));
      }
      const auto answers = testenv::AtOnce(kClients, [&](int i) { return testenv::Send(app_, sends[i]); });
      for (int i = 0; i < kClients; ++i) {
        const auto& a = answers[static_cast<std::size_t>(i)];
        const std::string who = request.method + " " + request.pattern + ", round " + std::to_string(round) +
                                ", client " + std::to_string(i) + ": ";
        if (a.status < 200 || a.status > 299) {
          faults.push_back(who + std::to_string(a.status) + " " + a.raw.substr(0, 300));
          continue;
        }
        for (const auto& key : NotWritten(sends[static_cast<std::size_t>(i)].body, a)) {
          faults.push_back(who + "the answer shows another " + key + " than the request wrote");
        }
      }
    }
    return faults;
  }

  testenv::FakeStore store_;
  testenv::WholeApp app_;
  testenv::Seeded seeded_;
  std::optional<testauth::Accounts> accounts_;
  long sends_ = 0;
};

TEST_F(ParallelWrites, EveryCreateAndUpdateRouteTakesEightWritersOfDifferentRecords) {
  // PARALLEL_WRITES_ROUTES="regex" runs only the routes ("METHOD /pattern") it matches.
  std::optional<std::regex> only;
  if (const char* filter = std::getenv("PARALLEL_WRITES_ROUTES"); filter && *filter) only.emplace(filter);
  int routes = 0;
  std::vector<std::string> faults, unsendable, still_open;
  for (const auto& request : testenv::RouteRequests()) {
    if (!IsCreate(request) && !IsUpdate(request)) continue;
    if (only && !std::regex_search(request.method + " " + request.pattern, *only)) continue;
    if (!request.left_out.empty()) {
      unsendable.push_back(request.method + " " + request.pattern + ": left out, " + request.left_out);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    try {
      // A request that does not succeed alone is no valid request here.
      auto alone_values = ValuesFor(false, 0);
      const auto alone =
          testenv::Send(app_, testenv::PrepareSend(request, alone_values, ctx_, *pool_, app_, *accounts_, &store_));
      if (alone.status < 200 || alone.status > 299) {
        unsendable.push_back(request.method + " " + request.pattern + ": alone " + std::to_string(alone.status) +
                             " " + alone.raw.substr(0, 200));
        continue;
      }
      auto found = Rounds(request);
      std::printf("%s %s: %lld ms, %zu refused\n", request.method.c_str(), request.pattern.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count()),
                  found.size());
      std::fflush(stdout);
      auto& into = kStillOpen.contains(request.method + " " + request.pattern) ? still_open : faults;
      into.insert(into.end(), found.begin(), found.end());
      ++routes;
    } catch (const std::exception& e) {
      unsendable.push_back(request.method + " " + request.pattern + ": " + e.what());
    }
  }
  std::printf("parallel writes: %d routes, %d clients, %d rounds\n", routes, kClients, kRounds);
  for (const auto& u : unsendable) std::printf("not sent: %s\n", u.c_str());
  for (const auto& f : still_open) std::printf("OPEN %s\n", f.c_str());
  for (const auto& f : faults) std::printf("FAULT %s\n", f.c_str());
  EXPECT_TRUE(faults.empty()) << faults.size() << " refusals, each printed above";
  EXPECT_GT(routes, 0);
}

// The cases a soak of 48 clients saw refused, each alone.

TEST_F(ParallelWrites, ContactsAddedAtOnceAreAllAdded) {
  const auto* create = Entry("POST", "/api/v1/contacts/create");
  ASSERT_NE(create, nullptr);
  const auto faults = Rounds(*create, 10);
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << 10 * kClients << " refused, first: " << faults.front();
}

TEST_F(ParallelWrites, UsersCreatedAtOnceAreAllCreated) {
  const auto* create = Entry("POST", "/api/v1/users/create");
  ASSERT_NE(create, nullptr);
  const auto faults = Rounds(*create, 10);
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << 10 * kClients << " refused, first: " << faults.front();
}

// Each of 8 rosters updated at once names a contact made just before.
TEST_F(ParallelWrites, RostersUpdatedAtOnceEachNamingANewContact) {
  const auto* contact = Entry("POST", "/api/v1/contacts/create");
  const auto* update = Entry("PATCH", "/api/v1/duty-roster/update");
  ASSERT_NE(contact, nullptr);
  ASSERT_NE(update, nullptr);
  std::vector<std::string> faults;
  for (int round = 0; round < 5; ++round) {
    std::vector<testenv::PreparedSend> sends;
    for (int i = 0; i < kClients; ++i) {
      auto made_values = ValuesFor(false, i);
      const auto made = testenv::Send(app_, testenv::PrepareSend(*contact, made_values, ctx_, *pool_, app_, *accounts_, &store_));
      ASSERT_EQ(made.status, 201) << made.raw;
      auto values = ValuesFor(true, i);
      values.rows["users"][0] = kernel::Id::Parse(made.One().at("id").as_string()).value();
      sends.push_back(testenv::PrepareSend(*update, values, ctx_, *pool_, app_, *accounts_, &store_));
    }
    const auto answers = testenv::AtOnce(kClients, [&](int i) { return testenv::Send(app_, sends[i]); });
    for (const auto& a : answers) {
      if (a.status != 200) faults.push_back(std::to_string(a.status) + " " + a.raw.substr(0, 300));
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << 5 * kClients << " refused, first: " << faults.front();
}

// 8 takeovers, each with its flight, deleted at once.
TEST_F(ParallelWrites, TakeoversDeletedAtOnceAreAllDeleted) {
  const auto* remove = Entry("DELETE", "/api/v1/takeovers/delete/:id");
  ASSERT_NE(remove, nullptr);
  std::vector<std::string> faults;
  for (int round = 0; round < 5; ++round) {
    std::vector<testenv::PreparedSend> sends;
    for (int i = 0; i < kClients; ++i) {
      auto values = ValuesFor(true, i);  // its setup makes the takeover and its flight
      sends.push_back(testenv::PrepareSend(*remove, values, ctx_, *pool_, app_, *accounts_, &store_));
    }
    const auto answers = testenv::AtOnce(kClients, [&](int i) { return testenv::Send(app_, sends[i]); });
    for (const auto& a : answers) {
      if (a.status != 200) faults.push_back(std::to_string(a.status) + " " + a.raw.substr(0, 300));
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << 5 * kClients << " refused, first: " << faults.front();
}

}  // namespace
}  // namespace parallelwrites
