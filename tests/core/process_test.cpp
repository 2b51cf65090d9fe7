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
#include <utility>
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

  // A configuration with a database and no microsoftSSO section gets the
  // section start-up requires.
  std::string WriteConfig(std::string json) {
    if (json.find("\"database\"") != std::string::npos && json.find("microsoftSSO") == std::string::npos) {
      json.insert(json.rfind('}'), std::string(testprocess::kMicrosoftSSOMembers));
    }
    std::string path = dir_ + "/config.json";
    std::ofstream(path) << json;
    return path;
  }

  // A configuration on db and port with the members given (text without
  // braces, each member after a comma).
  std::string Config(const testenv::MySQLEndpoint& db, std::uint16_t port, const std::string& members) {
    return WriteConfig(R"({"http":{"port":)" + std::to_string(port) + R"(},"database":{"mysql":{"dsn":")" + db.dsn +
                       R"("}})" + members + "}");
  }

  // Starts the process on config, waits until it serves and stops it with
  // SIGTERM; false (with the reason recorded) when it did not serve.
  bool ServesAndStops(const std::string& config) {
    Process api(OSKREN_API_BINARY, config, dir_);
    bool listening = false;
    for (int i = 0; i < 900 && !listening; ++i) {
      if (api.Wait(std::chrono::seconds(0)) != -1) break;
      listening = api.Out().find(R"("msg":"api listening")") != std::string::npos;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(listening) << api.Out() << api.Err();
    if (!listening) return false;
    api.Signal(SIGTERM);
    EXPECT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Out() << api.Err();
    return true;
  }

  std::string dir_;
};

TEST_F(ProcessTest, StartsMigratesServesAndStopsCleanlyOnSigterm) {
  auto db = testenv::FreshDatabase();
  const auto port = FreePort();
  Process api(OSKREN_API_BINARY,
              WriteConfig(R"({"http":{"port":)" + std::to_string(port) + R"(},"database":{"mysql":{"dsn":")" + db.dsn +
                          R"("}},"logging":{"level":"info"},"queue":{"outbox":{"enabled":true}}})"),
              dir_);

  const auto health = AwaitHealth(api, port);
  ASSERT_EQ(health.status, 200) << api.Err() << api.Out();
  EXPECT_EQ(health.body, R"({"data":{"type":"health","attributes":{"status":"ok"}}})");
  EXPECT_EQ(testhttp::Do(port, "GET", "/version").status, 200);

  api.Signal(SIGTERM);
  ASSERT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Err();
  const auto out = api.Out();
  EXPECT_THAT(out, HasSubstr(R"("msg":"api listening","component":"api","addr":":)" + std::to_string(port) +
                             R"(","queue_backend":"sqs","queue_outbox_enabled":true})"));
  EXPECT_THAT(out, HasSubstr(R"("msg":"api stopped","component":"api"})"));
  // The access record of /version, written by the log's own writer, is out
  // before the last words.
  const auto access = out.find(R"("msg":"http request","component":"api")");
  ASSERT_NE(access, std::string::npos) << out;
  EXPECT_THAT(out.substr(access, out.find('\n', access) - access), HasSubstr(R"("path":"/version","status":200)"));
  EXPECT_LT(access, out.find(R"("msg":"api stopped")"));
  EXPECT_EQ(api.Err(), "");
}

TEST_F(ProcessTest, ChangesUnderApiLeaveOneSealedAuditRow) {
  auto db = testenv::FreshDatabase();
  const auto port = FreePort();
  Process api(OSKREN_API_BINARY,
              WriteConfig(R"({"http":{"port":)" + std::to_string(port) + R"(},"database":{"mysql":{"dsn":")" + db.dsn +
                          R"("}},"auth":{"ipEncryptionKey":"process-test-key"},"queue":{"outbox":{"enabled":true}}})"),
              dir_);
  ASSERT_EQ(AwaitHealth(api, port).status, 200) << api.Err() << api.Out();
  // Without a sign-in the DUL routes' guard refuses both; only the POST is
  // audited, with the refusal's status.
  EXPECT_EQ(testhttp::Do(port, "POST", "/api/v1/dul/create", {{"X-Request-ID", "process-audit"}}).status, 401);
  EXPECT_EQ(testhttp::Do(port, "GET", "/api/v1/dul/get-all").status, 401);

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
  EXPECT_EQ(row.Get<std::string>(1), "dul");
  EXPECT_EQ(row.Get<std::string>(2), "create");
  EXPECT_EQ(row.Get<std::int64_t>(3), 401);
  EXPECT_FALSE(row.Get<bool>(4));
  EXPECT_THAT(row.Get<std::string>(6), HasSubstr(R"("latency_ms":)"));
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

// A socket listening on a free port of address that never accepts: the
// descriptor (-1 on failure) and the port.
std::pair<int, std::uint16_t> Listening(in_addr_t address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) return {-1, 0};
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

constexpr const char* kOutbox = R"(,"queue":{"outbox":{"enabled":true}})";
constexpr const char* kEqualQueues =
    R"(,"aws":{"sqs":{"queueUrl":"https://SQS.local/1/q/"},"fileSqs":{"queueUrl":"https://sqs.local/1/q?x=1"}})";

TEST_F(ProcessTest, QueueAndSecretSettingsAtStart) {
  auto db = testenv::FreshDatabase();
  struct Case {
    std::string name;
    std::string members;
    std::string error;  // empty: the server starts
  };
  const std::vector<Case> cases = {
      {"equal queue urls", kEqualQueues,
       "invalid queue configuration: FILE_SQS_QUEUE_URL must be different from SQS_QUEUE_URL"},
      {"outbox off, empty aws.sqs", "", "sqs queue url is required"},
      {"outbox off, http endpoint",
       R"(,"aws":{"sqs":{"region":"eu-central-1","endpoint":"http://127.0.0.1:1","queueUrl":"http://127.0.0.1:1/1/q"}})",
       "insecure sqs endpoint is disabled"},
      {"outbox on, empty aws.sqs", kOutbox, ""},
      {"totp key of the wrong size", std::string(kOutbox) + R"(,"totp":{"secretKey":"c2hvcnQ="})", ""},
      {"no microsoft redirect address",
       std::string(kOutbox) + R"(,"microsoftSSO":{"authority":"https://login.example","scopes":"openid"})",
       "seed microsoft entra master settings: MS_ENTRA_REDIRECT_URL is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = Config(db, FreePort(), c.members);
    if (c.error.empty()) {
      ServesAndStops(config);
      continue;
    }
    Process api(OSKREN_API_BINARY, config, dir_);
    ASSERT_EQ(api.Wait(std::chrono::seconds(90)), 1) << api.Out() << api.Err();
    EXPECT_THAT(api.Out(), HasSubstr(R"("level":"INFO","msg":")" + c.error + R"(","component":"api"})"));
    EXPECT_EQ(api.Err(), "");
  }
}

// The failure record is written at info level; a logger set above info would
// drop it, so the failure then keeps the dated line on standard error.
TEST_F(ProcessTest, AFatalStartUpErrorStaysVisibleAboveInfo) {
  auto db = testenv::FreshDatabase();
  const std::string text = "invalid queue configuration: FILE_SQS_QUEUE_URL must be different from SQS_QUEUE_URL";
  for (std::string level : {"error", "warn", "info"}) {
    SCOPED_TRACE(level);
    Process api(OSKREN_API_BINARY, Config(db, FreePort(), std::string(kEqualQueues) + R"(,"logging":{"level":")" +
                                                              level + R"("})"),
                dir_);
    ASSERT_EQ(api.Wait(std::chrono::seconds(90)), 1) << api.Out() << api.Err();
    const auto err = api.Err();
    if (level == "info") {
      EXPECT_THAT(api.Out(), HasSubstr(R"("msg":")" + text + R"(","component":"api"})"));
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n")))
        << err;
    EXPECT_EQ(api.Out().find(text), std::string::npos);
  }
}

// Start-up failing once the background tasks run (the trash auto-purge and
// the status poller start before the middlewares are set up): the tasks are
// stopped, and what they were doing when cut short is no failure of theirs,
// so the start-up failure stays the one record of a failure.
TEST_F(ProcessTest, AStartUpFailureAfterTheBackgroundTasksBeganIsTheOnlyFailureLogged) {
  auto db = testenv::FreshDatabase();
  const std::string text = R"(invalid CORS allowed origin \"ftp://nope\")";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The file's second "http" section adds to the first.
    Process api(
        OSKREN_API_BINARY,
        Config(db, FreePort(),
               std::string(kOutbox) + R"(,"logging":{"level":"debug"},"http":{"cors":{"allowOrigins":"ftp://nope"}})"),
        dir_);
    ASSERT_EQ(api.Wait(std::chrono::seconds(90)), 1) << api.Out() << api.Err();
    const auto out = api.Out();
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; ++at) ++failures;
    EXPECT_EQ(failures, 1u) << out;
    EXPECT_EQ(out.find(R"("level":"ERROR")"), std::string::npos) << out;
    EXPECT_EQ(out.find("context canceled"), std::string::npos) << "no cancelled statement is logged: " << out;
    EXPECT_EQ(api.Err(), "");
  }
}

TEST_F(ProcessTest, AnAddressInUseEndsTheProcessAfterListening) {
  const auto [busy, port] = Listening(INADDR_ANY);
  ASSERT_GE(busy, 0);
  auto db = testenv::FreshDatabase();
  Process api(OSKREN_API_BINARY, Config(db, port, kOutbox), dir_);
  ASSERT_EQ(api.Wait(std::chrono::seconds(90)), 1) << api.Out() << api.Err();
  const auto out = api.Out();
  const auto listening = out.find(R"("msg":"api listening")");
  ASSERT_NE(listening, std::string::npos) << out;
  EXPECT_NE(out.find(R"("msg":"listen tcp :)" + std::to_string(port) + ": bind: ", listening),
            std::string::npos)
      << "the bind error follows: " << out;
  EXPECT_EQ(out.find("api stopped"), std::string::npos);
  close(busy);
}

TEST_F(ProcessTest, RosterUsersAreSeededOnlyWhenAskedForWithTrue) {
  auto db = testenv::FreshDatabase();
  const auto roster_users = [&] {
    kernel::config::MySQLConfig cfg;
    cfg.DSN = db.dsn;
    auto pool = core::db::Connect(cfg);
    EXPECT_TRUE(pool.has_value()) << pool.error().Message();
    if (!pool) return std::int64_t{-1};
    auto row = (*pool)->QueryOne({}, "SELECT COUNT(*) FROM `users` WHERE `email` LIKE ?", {"%@roster.oskren.local"});
    (*pool)->Close();
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0) : -1;
  };
  for (const char* value : {"1", "yes", "", " TRUE "}) {
    SCOPED_TRACE(std::string("SEED_ROSTER_USERS='") + value + "'");
    setenv("SEED_ROSTER_USERS", value, 1);
    const bool served = ServesAndStops(Config(db, FreePort(), kOutbox));
    unsetenv("SEED_ROSTER_USERS");
    ASSERT_TRUE(served);
    EXPECT_EQ(roster_users(), std::string(value) == " TRUE " ? 5 : 0);
  }
}

// A database that accepts connections but never speaks: start-up fails
// within the connect bound with the driver's message, and a SIGTERM during
// that wait ends the process after a short grace.
TEST_F(ProcessTest, ASilentDatabaseEndsStartUpInsteadOfHangingIt) {
  const auto [silent, port] = Listening(INADDR_LOOPBACK);
  ASSERT_GE(silent, 0);
  const std::string dsn = "u:p@tcp(127.0.0.1:" + std::to_string(port) + ")/x?timeout=2s";

  {
    Process api(OSKREN_API_BINARY, WriteConfig(R"({"database":{"mysql":{"dsn":")" + dsn + R"("}}})"), dir_);
    ASSERT_EQ(api.Wait(std::chrono::seconds(30)), 1) << "start-up must not wait for ever";
    const auto err = api.Err();
    EXPECT_THAT(err, HasSubstr("Lost connection to server"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  {
    const std::string slow =
        WriteConfig(R"({"database":{"mysql":{"dsn":")" + dsn.substr(0, dsn.find('?')) + R"(?timeout=60s"}}})");
    Process api(OSKREN_API_BINARY, slow, dir_);
    for (int i = 0; i < 200 && !api.Blocks(SIGTERM); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    api.Signal(SIGTERM);
    ASSERT_EQ(api.Wait(std::chrono::seconds(20)), 1) << "SIGTERM during start-up ends the process";
    EXPECT_THAT(api.Err(), HasSubstr("start-up interrupted by a stop signal"));
  }
  close(silent);
}

}  // namespace
