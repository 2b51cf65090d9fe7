// The server process as an operator runs it: configuration from CONFIG_FILE,
// a database brought up to date, the root routes served, a clean stop on
// SIGTERM, and exit status 1 with a one-line reason when start-up fails.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/connect.hpp"
#include "core/db/db.hpp"
#include "support/server_support.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"

namespace {

using ::testing::HasSubstr;

using testprocess::FreePort;
using testprocess::Process;

// Polls GET /health until it answers 200 or the process ends; the last
// answer, status 0 when none came. Start-up migrates and seeds a fresh
// database, which takes a while on a loaded machine.
testhttp::Reply AwaitHealth(Process& api, std::uint16_t port) {
  testhttp::Reply health;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (health.status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (api.Wait(std::chrono::seconds(0)) != -1) break;
    try {
      health = testhttp::Do(port, "GET", "/health");
    } catch (const std::exception&) {  // not listening yet
    }
  }
  return health;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oskren-process-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string WriteConfig(const std::string& json) {
    std::string path = dir_ + "/config.json";
    std::ofstream(path) << json;
    return path;
  }

  std::string dir_;
};

TEST_F(ProcessTest, StartsMigratesServesAndStopsCleanlyOnSigterm) {
  auto db = testenv::FreshDatabase();
  const auto port = FreePort();
  Process api(OSKREN_API_BINARY,
              WriteConfig(R"({"http":{"port":)" + std::to_string(port) + R"(},"database":{"mysql":{"dsn":")" + db.dsn +
                          R"("}},"logging":{"level":"info"}})"),
              dir_);

  const auto health = AwaitHealth(api, port);
  ASSERT_EQ(health.status, 200) << api.Err() << api.Out();
  EXPECT_EQ(health.body, R"({"data":{"type":"health","attributes":{"status":"ok"}}})");
  EXPECT_EQ(testhttp::Do(port, "GET", "/version").status, 200);

  api.Signal(SIGTERM);
  ASSERT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Err();
  const auto out = api.Out();
  EXPECT_THAT(out, HasSubstr(R"("msg":"api listening","component":"api","addr":":)" + std::to_string(port) +
                             R"(","queue_backend":"sqs","queue_outbox_enabled":false})"));
  EXPECT_THAT(out, HasSubstr(R"("msg":"api stopped","component":"api"})"));
  EXPECT_EQ(api.Err(), "");
}

TEST_F(ProcessTest, ChangesUnderApiLeaveOneSealedAuditRow) {
  auto db = testenv::FreshDatabase();
  const auto port = FreePort();
  Process api(OSKREN_API_BINARY,
              WriteConfig(R"({"http":{"port":)" + std::to_string(port) + R"(},"database":{"mysql":{"dsn":")" + db.dsn +
                          R"("}},"auth":{"ipEncryptionKey":"process-test-key"}})"),
              dir_);
  ASSERT_EQ(AwaitHealth(api, port).status, 200) << api.Err() << api.Out();
  // No land routes are mounted yet: the framework's 404 is a failure the
  // chain returns, recorded with the status the answer had then.
  EXPECT_EQ(testhttp::Do(port, "POST", "/api/v1/land/create", {{"X-Request-ID", "process-audit"}}).status, 404);
  EXPECT_EQ(testhttp::Do(port, "GET", "/api/v1/land/get-all").status, 404);

  kernel::config::MySQLConfig cfg;
  cfg.DSN = db.dsn;
  auto pool = core::db::Connect(cfg);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  const kernel::Context ctx;
  std::vector<core::db::Row> rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rows.empty() && std::chrono::steady_clock::now() < deadline) {
    auto found = (*pool)->Query(
        ctx, "SELECT `request_id`, `module`, `action`, `status_code`, `success`, `ip`, `metadata` FROM `audit_logs`");
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    rows = std::move(*found);
    if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rows.size(), 1u) << "the GET is not audited";
  const auto& row = rows[0];
  EXPECT_EQ(row.Get<std::string>(0), "process-audit");
  EXPECT_EQ(row.Get<std::string>(1), "land");
  EXPECT_EQ(row.Get<std::string>(2), "create");
  EXPECT_EQ(row.Get<std::int64_t>(3), 200);
  EXPECT_FALSE(row.Get<bool>(4));
  EXPECT_THAT(row.Get<std::string>(6), HasSubstr(R"("error":"Cannot POST /api/v1/land/create")"));
  const auto ip = row.Get<std::string>(5);
  EXPECT_FALSE(ip.empty());
  EXPECT_EQ(ip.find("127.0.0.1"), std::string::npos) << "the address is stored sealed";
  (*pool)->Close();

  api.Signal(SIGTERM);
  ASSERT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Err();
}

TEST_F(ProcessTest, StartupFailuresEndWithStatusOneAndOneLine) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file at all
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing file", "", R"(load config: config: read ")" + dir_ + R"(/config.json": )"},
      {"bad span", R"({"http":{"timeouts":{"read":"5"}}})", R"(load config: config: parse ")"},
      {"no data source", "{}", "MYSQL_DSN is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/config.json";
    if (c.config.empty()) {
      std::remove(path.c_str());
    } else {
      WriteConfig(c.config);
    }
    Process api(OSKREN_API_BINARY, path, dir_);
    ASSERT_EQ(api.Wait(std::chrono::seconds(20)), 1);
    const auto err = api.Err();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr(c.expected));
    EXPECT_EQ(api.Out(), "");
  }
}

}  // namespace
