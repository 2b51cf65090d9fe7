// The paging parameters of every list the server serves, at the far end of
// their range: the whole application on a loopback port, its routes taken
// from the route table the server registers, asked by a user who holds every
// permission. No page number or size ends the process or answers 5xx, and a
// page past the end is empty with the true total.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "app/wiring.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "kernel/http/router.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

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

// The route's pattern with a fresh id in every parameter segment.
std::string Target(const std::string& pattern) {
  std::string out;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t slash = pattern.find('/', at + 1);
    const std::string segment = pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '+' || segment[1] == '*')) {
      out += "/" + kernel::uuidv7::MustNew().ToString();
    } else {
      out += segment;
    }
    if (slash == std::string::npos) break;
    at = slash;
  }
  return out;
}

// The answer to GET target; none for an event stream (an answer that never
// ends is no list).
std::optional<testhttp::Answer> Ask(std::uint16_t port, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  testhttp::Conn conn(port);
  conn.Send(testhttp::RequestText("GET", target, headers));
  if (!conn.ReadUntil("\r\n\r\n", std::chrono::seconds(30))) throw std::runtime_error("no answer to GET " + target);
  if (conn.Raw().substr(0, conn.Raw().find("\r\n\r\n")).find("text/event-stream") != std::string::npos) {
    return std::nullopt;
  }
  auto reply = conn.Read(std::chrono::seconds(30));
  if (!reply) throw std::runtime_error("no answer to GET " + target);
  return testhttp::AsJSON(*reply);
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
  ASSERT_TRUE(app::BootstrapData(ctx_, *pool_).has_value());
  kernel::config::AppConfig cfg;
  cfg.Queue.OutboxEnabled = true;
  cfg.FileQueue.OutboxEnabled = true;
  cfg.Logging.Level = "error";
  cfg.Auth = testauth::TestAuthConfig();
  cfg.HTTP.RateLimitMax = 1'000'000;
  auto repos = app::initializeRepositories(pool_);
  ASSERT_TRUE(repos.has_value());
  auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
  ASSERT_TRUE(infra.has_value()) << infra.error().Message();
  auto services = app::initializeServices(&*repos, &*infra, cfg);
  ASSERT_TRUE(services.has_value()) << services.error().Message();
  auto handlers = app::initializeHandlers(&*services, &*infra);
  ASSERT_TRUE(handlers.has_value()) << handlers.error().Message();
  ASSERT_TRUE(app::initializeRealtimeComponents(ctx_, &*repos, &*services, &*infra).has_value());
  app::RegisterErrorTranslations();
  kernel::http::Router router;
  auto access_log = core::middleware::UseDefaultMiddlewares(router, cfg.HTTP);
  ASSERT_TRUE(access_log.has_value()) << access_log.error().Message();
  core::routes::RegisterRoutes(router, app::ServedRoutes(*handlers, *services));

  // The seeded administrator role holds every permission; none asks for a PIN
  // here, so that every list is reached.
  auto role = pool_->QueryOne(ctx_, "SELECT `id` FROM `roles` WHERE `name` = 'admin'");
  ASSERT_TRUE(role.has_value()) << role.error().Message();
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `permissions` SET `requires_pin` = 0").has_value());
  testauth::Accounts accounts(pool_);
  const auto admin = accounts.SignIn(accounts.User("admin@x.test", role->Get<kernel::Id>(0)));

  testhttp::TestServer server(router);
  const std::vector<std::pair<std::string, std::string>> headers = {admin.CookieHeader()};
  int lists = 0;
  for (const auto& route : router.Routes()) {
    if (route.method != "GET" || !route.pattern.starts_with("/api/")) continue;
    // The filters some lists require (the attachments of one record).
    const std::string target =
        Target(route.pattern) + "?ref_type=helicopter&ref_id=" + kernel::uuidv7::MustNew().ToString();
    SCOPED_TRACE(route.pattern);
    const auto asked = Ask(server.port(), target, headers);
    if (!asked) continue;
    const auto& first = *asked;
    ASSERT_LT(first.status, 500) << first.raw;
    const auto* data = Member(first.body, "data");
    const bool list = first.status == 200 && data && data->is_array();
    lists += list ? 1 : 0;
    for (const auto& query : FarOutQueries()) {
      const std::string far = target + "&" + query;
      const auto got = testhttp::AsJSON(testhttp::Do(server.port(), "GET", far, headers));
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
  EXPECT_EQ(testhttp::Do(server.port(), "GET", "/health").status, 200) << "the server lives on";
  EXPECT_TRUE(server.Stop().has_value());
  (*access_log)->Stop();
  infra->Tasks->StopAll();
  kernel::userctx::WireUserNameGetter(nullptr);
}

}  // namespace
