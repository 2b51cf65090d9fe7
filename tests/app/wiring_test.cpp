// The five start-up builders: their refusals of missing inputs, the queue
// settings they check, the e-mail producer they wire against the local SQS,
// and the secret protector that may be absent.
#include "app/wiring.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/user_name_cache.hpp"
#include "core/queue/sqs.hpp"
#include "support/database_fixture.hpp"
#include "support/environment.hpp"
#include "support/local_sqs.hpp"

namespace {

using kernel::config::AppConfig;

std::string ErrorOf(const auto& result) { return result ? "" : result.error().Message(); }

// A configuration that builds with the e-mail outbox on and no queue at all.
AppConfig OutboxConfig() {
  AppConfig cfg;
  cfg.Queue.OutboxEnabled = true;
  cfg.FileQueue.OutboxEnabled = true;
  cfg.Logging.Level = "error";
  return cfg;
}

class Wiring : public testenv::DatabaseTest {};

TEST_F(Wiring, BuildersRefuseMissingInputsWithTheirTexts) {
  const AppConfig cfg = OutboxConfig();
  EXPECT_EQ(ErrorOf(app::initializeRepositories(nullptr)), "database is required");

  auto repos = app::initializeRepositories(pool_);
  ASSERT_TRUE(repos.has_value());
  auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
  ASSERT_TRUE(infra.has_value()) << infra.error().Message();
  EXPECT_EQ(ErrorOf(app::initializeServices(nullptr, &*infra, cfg)), "repositories are required");
  EXPECT_EQ(ErrorOf(app::initializeServices(&*repos, nullptr, cfg)), "infrastructure is required");

  auto services = app::initializeServices(&*repos, &*infra, cfg);
  ASSERT_TRUE(services.has_value()) << services.error().Message();
  EXPECT_EQ(ErrorOf(app::initializeHandlers(nullptr, &*infra)), "services are required");
  EXPECT_EQ(ErrorOf(app::initializeHandlers(&*services, nullptr)), "infrastructure is required");
  auto handlers = app::initializeHandlers(&*services, &*infra);
  ASSERT_TRUE(handlers.has_value());
  EXPECT_NE(handlers->Health, nullptr);
  ASSERT_NE(infra->FileStatusHub, nullptr);
  EXPECT_EQ(infra->FileStatusHub->ReplayLimit(), 256u);  // queues of 64
  EXPECT_NE(handlers->FileManagerEvents, nullptr);

  const std::string missing = "repositories, services, and infrastructure are required";
  EXPECT_EQ(ErrorOf(app::initializeRealtimeComponents(ctx_, nullptr, &*services, &*infra)), missing);
  EXPECT_EQ(ErrorOf(app::initializeRealtimeComponents(ctx_, &*repos, nullptr, &*infra)), missing);
  EXPECT_EQ(ErrorOf(app::initializeRealtimeComponents(ctx_, &*repos, &*services, nullptr)), missing);
  EXPECT_EQ(ErrorOf(app::initializeRealtimeComponents(ctx_, &*repos, &*services, &*infra)), "");
  // The user display-name cache is the process-wide name lookup from now on.
  EXPECT_NE(std::dynamic_pointer_cast<access_admin::UserNameCache>(kernel::userctx::GlobalUserNameGetter()), nullptr);
  EXPECT_EQ(handlers->Users.users, services->User);
  infra->Tasks->StopAll();
  kernel::userctx::WireUserNameGetter(nullptr);
}

TEST_F(Wiring, QueueSettingsDecideWhetherStartUpGoesOn) {
  struct Case {
    std::string name;
    void (*change)(AppConfig&);
    std::string error;  // empty: built
    bool email_queue = false;
  };
  const std::vector<Case> cases = {
      {"equal queue urls",
       [](AppConfig& c) {
         c.SQS.QueueURL = "https://SQS.local/1/q/";
         c.FileSQS.QueueURL = "https://sqs.local/1/q?x=1";
       },
       "invalid queue configuration: FILE_SQS_QUEUE_URL must be different from SQS_QUEUE_URL"},
      {"outbox off, no queue", [](AppConfig& c) { c.Queue.OutboxEnabled = false; }, "sqs queue url is required"},
      {"outbox off, http endpoint",
       [](AppConfig& c) {
         c.Queue.OutboxEnabled = false;
         c.SQS = {.Region = "eu-central-1", .Endpoint = "http://127.0.0.1:1", .QueueURL = "http://127.0.0.1:1/1/q"};
       },
       "insecure sqs endpoint is disabled"},
      {"outbox on, no queue", [](AppConfig&) {}, ""},
      {"outbox on, queue settings not looked at", [](AppConfig& c) { c.SQS.Endpoint = "http://127.0.0.1:1"; }, ""},
      {"outbox off, good settings",
       [](AppConfig& c) {
         c.Queue.OutboxEnabled = false;
         c.SQS = {.Region = "eu-central-1", .QueueURL = "https://sqs.eu-central-1.amazonaws.com/1/jobs"};
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig cfg = OutboxConfig();
    c.change(cfg);
    auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
    EXPECT_EQ(ErrorOf(infra), c.error);
    if (!infra) continue;
    EXPECT_EQ(infra->EmailQueue != nullptr, c.email_queue);
    ASSERT_NE(infra->SQSBreaker, nullptr);
    EXPECT_EQ(infra->SQSBreaker->name(), "sqs");
    EXPECT_EQ(infra->FileStorage, nullptr) << "no bucket, no object storage";
  }
}

TEST_F(Wiring, TheWiredProducerPublishesOnTheEmailQueue) {
  auto created = testsqs::CreateQueue("wired");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const kernel::config::SQSConfig sqs_cfg = *created;

  AppConfig cfg = OutboxConfig();
  cfg.Queue.OutboxEnabled = false;
  cfg.SQS = sqs_cfg;
  cfg.Resilience.SQS.Enabled = true;
  auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
  ASSERT_TRUE(infra.has_value()) << infra.error().Message();
  ASSERT_NE(infra->EmailQueue, nullptr);
  const core::email::EmailJob job{
      .message_type = "password_reset", .to = "Ana <ana@example.org>", .subject = "s", .text_body = "b"};
  ASSERT_TRUE(infra->EmailQueue->Enqueue(ctx_, job).has_value());

  auto client = core::queue::sqs::NewClient({}, sqs_cfg);
  ASSERT_TRUE(client.has_value());
  auto queue = core::queue::sqs::NewQueue(*client, sqs_cfg);
  ASSERT_TRUE(queue.has_value());
  auto got = (*queue)->Receive({}, 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_NE((*got)[0].body.find("ana@example.org"), std::string::npos) << (*got)[0].body;
  EXPECT_EQ(infra->SQSBreaker->Counts().TotalSuccesses, 1u) << "the publish went through the sqs breaker";
}

TEST_F(Wiring, TheSecretProtectorIsBuiltOnlyFromAValidKey) {
  struct Case {
    std::string key;
    bool built;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"not base64!", false},
      {"c2hvcnQ=", false},                                      // 5 bytes
      {"MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDE=", true},  // 32 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    AppConfig cfg = OutboxConfig();
    cfg.Auth.TOTPSecretKeyB64 = c.key;
    auto repos = app::initializeRepositories(pool_);
    auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
    ASSERT_TRUE(infra.has_value());
    auto services = app::initializeServices(&*repos, &*infra, cfg);
    ASSERT_TRUE(services.has_value()) << "a bad key is no start-up error";
    EXPECT_EQ(services->Protector != nullptr, c.built);
    infra->Tasks->StopAll();
  }
}

}  // namespace
