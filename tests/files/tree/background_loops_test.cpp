// The trash auto-purge and the orphan clean-up in the real process, switched
// on and timed through the environment: each runs at start, the purge again
// on its interval, and both are seen in the log and in the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "files/errors.hpp"
#include "files/service_fixture.hpp"
#include "support/process.hpp"

namespace {

using ::testing::HasSubstr;
using testprocess::Process;

class BackgroundLoops : public filestest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    char tmpl[] = "/tmp/oskren-loops-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    std::system(("rm -rf " + dir_).c_str());
    ServiceTest::TearDown();
  }

  std::string Config() {
    std::string json = R"({"http":{"port":)" + std::to_string(testprocess::FreePort()) +
                       R"(},"database":{"mysql":{"dsn":")" + env_.dsn +
                       R"("}},"queue":{"outbox":{"enabled":true}},"fileQueue":{"outbox":{"enabled":true}})" +
                       testprocess::kMicrosoftSSOMembers + "}";
    std::string path = dir_ + "/config.json";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(json.c_str(), f);
    std::fclose(f);
    return path;
  }

  // Waits (bounded) until the process's output holds text.
  bool OutputHolds(Process& api, const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (api.Out().find(text) != std::string::npos) return true;
      if (api.Wait(std::chrono::seconds(0)) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static constexpr const char* kVariables[] = {"FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL", "ENABLE_FILE_CLEANUP_JOB",
                                               "FILE_CLEANUP_DRY_RUN", "FILE_CLEANUP_BATCH_SIZE"};
  std::string dir_;
};

TEST_F(BackgroundLoops, RunAtStartAndOnTheirInterval) {
  auto folder = Folder("Trash me");
  auto due = StoredFile(folder, "due.txt");
  ASSERT_TRUE(service_->DeleteFile(ctx_, due.id, actor_));
  Run("UPDATE file_files SET purge_at = NOW(3) - INTERVAL 1 MINUTE");
  auto orphan = StoredFile(folder, "orphan.txt");
  Run("UPDATE file_files SET lifecycle_status = 'orphan_pending', orphaned_at = NOW(3) - INTERVAL 40 DAY "
      "WHERE name = 'orphan.txt'");

  setenv("FILE_MANAGER_TRASH_AUTO_PURGE_INTERVAL", "1s", 1);
  setenv("ENABLE_FILE_CLEANUP_JOB", "true", 1);
  setenv("FILE_CLEANUP_DRY_RUN", "false", 1);
  setenv("FILE_CLEANUP_BATCH_SIZE", "7", 1);
  Process api(OSKREN_API_BINARY, Config(), dir_);
  ASSERT_TRUE(OutputHolds(api, R"("msg":"file manager auto-purge completed")")) << api.Out() << api.Err();
  EXPECT_THAT(api.Out(), HasSubstr(R"("purged_files":1)"));
  EXPECT_THAT(api.Out(), HasSubstr(R"("batch_size":200)"));
  ASSERT_TRUE(OutputHolds(api, R"("msg":"file manager lifecycle cleanup run completed")")) << api.Out();
  EXPECT_THAT(api.Out(), HasSubstr(R"("deleted":1)"));
  EXPECT_THAT(api.Out(), HasSubstr(R"("batch_size":7)"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_files WHERE id = ?", {due.id}), 0);
  EXPECT_EQ(Reload(orphan).lifecycle_status, "deleted");

  // Trashed while the process runs: the next tick takes it.
  auto later = StoredFile(folder, "later.txt");
  ASSERT_TRUE(service_->DeleteFile(ctx_, later.id, actor_));
  Run("UPDATE file_files SET purge_at = NOW(3) - INTERVAL 1 MINUTE WHERE name = 'later.txt'");
  bool purged = false;
  for (int i = 0; i < 100 && !purged; ++i) {
    purged = Count("SELECT COUNT(*) FROM file_files WHERE name = 'later.txt'") == 0;
    if (!purged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(purged) << api.Out();
  // The loops start before the server listens: the stop is asked for once
  // start-up is over, or it ends the process as a failed start.
  ASSERT_TRUE(OutputHolds(api, R"("msg":"api listening")")) << api.Out() << api.Err();
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(std::chrono::seconds(40)), 0) << api.Out();
}

}  // namespace
