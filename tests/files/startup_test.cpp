// The file manager at start-up, in the real process: bad object storage
// settings and a store that cannot be reached end it with status 1 and their
// texts; good settings create the bucket and the process serves; the status
// poller runs and the event stream is mounted.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/connect.hpp"
#include "files/events/status_rows.hpp"
#include "storage/storage_fixture.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/server_support.hpp"

namespace {

using ::testing::HasSubstr;
using testprocess::Process;

// Starts the API binary as a child process against a fresh database and checks how its start ends.
// Each test has Config write a config.json from the directory, database and port that SetUp
// prepared, passes the path to Process, and then follows the child through its exit status and its
// captured output. The first test expects exit status 1 and a text in the log. The other two wait
// for the "api listening" log line, look at the effects from outside, and finish with SIGTERM and
// an expected status of 0.
class StartupStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/oskren-storage-XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_ = testenv::FreshDatabase();
    port_ = testprocess::FreePort();
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A configuration with the test database, a free port and the given file
  // and aws sections (JSON members without braces), e-mail through the outbox.
  std::string Config(const std::string& file, const std::string& extra = "") {
    // The file text lands inside the braces of "file", so an empty string gives "file":{}. The
    // extra text comes right before the last brace and must bring its own leading comma, as in
    // ,"fileQueue":{...}. Nothing is escaped, so the values must not contain quotes or
    // backslashes.
    std::string json = R"({"http":{"port":)" + std::to_string(port_) + R"(},"database":{"mysql":{"dsn":")" + db_.dsn +
                       R"("}},"file":{)" + file + R"(},"aws":{"accessKeyId":")" + testenv::Aws().access_key +
                       R"(","secretAccessKey":")" + testenv::Aws().secret_key +
                       R"("},"queue":{"outbox":{"enabled":true}})" + testprocess::kMicrosoftSSOMembers + extra + "}";
    std::string path = dir_ + "/config.json";
    // Mode "w" truncates, so a further call in the same test replaces the file. The loop over bad
    // settings relies on this and waits for each process to end before it writes the next
    // configuration.
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(json.c_str(), f);
    // Closing flushes the buffered text, which must happen before a process is given the path.
    std::fclose(f);
    return path;
  }

  std::string dir_;
  testenv::MySQLEndpoint db_;
  std::uint16_t port_ = 0;
};

TEST_F(StartupStorage, BadSettingsEndStartWithTheirTexts) {
  const std::string moto = testenv::Aws().endpoint;
  struct Case {
    std::string name;
    std::string file;
    std::string expected;
  };
  // Each case repairs what stopped the one before: a provider is named, then plain http is
  // allowed, then bucket creation is switched on. The last case has no file queue either, yet it
  // expects the bucket error, so that failure has to be reported ahead of the queue check.
  const std::vector<Case> cases = {
      {"empty provider", R"("provider":"","s3":{"bucket":"b","region":"eu-central-1"})",
       "unsupported file storage provider"},
      {"http endpoint", R"("provider":"s3","s3":{"bucket":"b","region":"eu-central-1","endpoint":")" + moto + R"("})",
       "insecure file storage endpoint is disabled"},
      {"no file queue without outbox",
       R"("provider":"s3","s3":{"bucket":"b","region":"eu-central-1","allowInsecureEndpoint":true,"endpoint":")" +
           moto + R"("})",
       "FILE_SQS_QUEUE_URL is required when FILE_QUEUE_OUTBOX_ENABLED=false and file manager upload is enabled"},
      {"bucket cannot be created",
       R"("provider":"s3","s3":{"bucket":"b","region":"eu-central-1","allowInsecureEndpoint":true,)"
       R"("autoCreateBucket":true,"endpoint":"http://127.0.0.1:1"})",
       "s3 CreateBucket: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process api(OSKREN_API_BINARY, Config(c.file), dir_);
    ASSERT_EQ(api.Wait(std::chrono::seconds(60)), 1) << api.Out() << api.Err();
    // The pattern has no closing quote, so the expected text need only begin the message. "s3
    // CreateBucket: " needs this, because the cause follows it.
    EXPECT_THAT(api.Out(), HasSubstr(R"("msg":")" + c.expected));
  }
}

TEST_F(StartupStorage, CreatesTheBucketAndServes) {
  auto cfg = storagetest::MotoConfig();
  // The provider is given as " S3 " to show that blanks and capitals are accepted through the
  // whole start-up, too.
  Process api(OSKREN_API_BINARY,
              Config(R"("provider":" S3 ","s3":{"bucket":")" + cfg.Bucket + R"(","region":")" + cfg.Region +
                         R"(","endpoint":")" + cfg.Endpoint +
                         R"(","allowInsecureEndpoint":true,"forcePathStyle":true,"autoCreateBucket":true})",
                     R"(,"fileQueue":{"outbox":{"enabled":true}})"),
              dir_);
  bool listening = false;
  // 600 rounds with a pause of 100 ms give the process about 60 seconds to start listening.
  for (int i = 0; i < 600 && !listening; ++i) {
    // A wait of zero seconds is a probe, and -1 means the process is still running. If it died
    // early, the test stops here with its output instead of using up the whole minute.
    ASSERT_EQ(api.Wait(std::chrono::seconds(0)), -1) << api.Out() << api.Err();
    listening = api.Out().find(R"("msg":"api listening")") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << api.Out();
  EXPECT_EQ(storagetest::Call("HEAD", cfg.Endpoint + "/" + cfg.Bucket, {}).status, 200);
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Out();
}

TEST_F(StartupStorage, TheProcessRunsTheStatusPollerAndMountsTheStream) {
  // The file section is empty here and the process is still expected to serve, unlike the earlier
  // case that names a bucket with an empty provider.
  Process api(OSKREN_API_BINARY, Config("", R"(,"fileQueue":{"outbox":{"enabled":true}})"), dir_);
  // The condition also becomes true when the process exits, so a failed start does not cost the
  // full 90 seconds. The assertion after it tells the two outcomes apart.
  ASSERT_TRUE(filestest::Eventually(
      [&] {
        return api.Out().find(R"("msg":"api listening")") != std::string::npos ||
               api.Wait(std::chrono::seconds(0)) != -1;
      },
      std::chrono::seconds(90)));
  ASSERT_NE(api.Out().find(R"("msg":"api listening")"), std::string::npos) << api.Out() << api.Err();

  kernel::config::MySQLConfig cfg;
  cfg.DSN = db_.dsn;
  auto pool = core::db::Connect(cfg);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  const kernel::Context ctx;
  filestest::WriteWorkerRow(ctx, **pool, {.file_id = kernel::uuidv7::MustNew(), .user_id = kernel::uuidv7::MustNew()});
  // The test does not mark the row as delivered itself, so the count can fall to zero only through
  // the running process.
  EXPECT_TRUE(filestest::Eventually([&] { return filestest::UndeliveredRows(ctx, **pool) == 0; }));
  (*pool)->Close();
  EXPECT_EQ(testhttp::Do(port_, "GET", "/api/v1/file-manager/events").status, 401);  // behind the sign-in guard

  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Out();
  // Searched after the exit, so that lines logged while stopping are covered as well.
  EXPECT_EQ(api.Out().find("file status poll"), std::string::npos) << api.Out();
}

}  // namespace
