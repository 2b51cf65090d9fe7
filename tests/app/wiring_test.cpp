// The five start-up builders: their refusals of missing inputs, the queue
// settings they check, the e-mail producer they wire against the local SQS,
// and the secret protector that may be absent.
#include "app/wiring.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/user_name_cache.hpp"
#include "app/registry.hpp"
#include "core/queue/sqs.hpp"
#include "directory/master_settings/master_settings_service.hpp"
#include "support/database_fixture.hpp"
#include "support/environment.hpp"
#include "support/local_sqs.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"

namespace {

using kernel::config::AppConfig;

// Success maps to an empty string, so one EXPECT_EQ against "" states that a builder succeeded,
// and on a failure gtest prints the message that came instead.
std::string ErrorOf(const auto& result) { return result ? "" : result.error().Message(); }

// A configuration that builds with the e-mail outbox on and no queue at all.
AppConfig OutboxConfig() {
  AppConfig cfg;
  // With this flag off and no queue URL, initializeInfrastructure fails with "sqs queue url is
  // required", so a test that wants the queue path has to clear it and fill in cfg.SQS as well.
  cfg.Queue.OutboxEnabled = true;
  cfg.FileQueue.OutboxEnabled = true;
  cfg.Logging.Level = "error";
  return cfg;
}

class Wiring : public testenv::DatabaseTest {};

// The builders are run in start-up order, since each one takes the results of those before it. For
// each refusal just one argument is null and the others are real, so the expected text can only be
// about that argument.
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
  // This successful call has to come before the next check, which looks at the process-wide getter
  // it wires.
  EXPECT_EQ(ErrorOf(app::initializeRealtimeComponents(ctx_, &*repos, &*services, &*infra)), "");
  // The user display-name cache is the process-wide name lookup from now on.
  EXPECT_NE(std::dynamic_pointer_cast<access_admin::UserNameCache>(kernel::userctx::GlobalUserNameGetter()), nullptr);
  // Compares pointers: the handlers must share the service built above, not hold a second
  // instance.
  EXPECT_EQ(handlers->Users.users, services->User);
  // Stops the background tasks while the repositories, services and infrastructure, all locals of
  // this test, still exist.
  infra->Tasks->StopAll();
  // The getter is global to the process, so it is cleared here to keep this test's cache from
  // being seen by later tests.
  kernel::userctx::WireUserNameGetter(nullptr);
}

TEST_F(Wiring, QueueSettingsDecideWhetherStartUpGoesOn) {
  // The change is a plain function pointer, so the lambdas in the table can't capture anything;
  // they work only on the config they are given. The e-mail queue flag defaults to false, so only
  // the case that expects a producer has to set it.
  struct Case {
    std::string name;
    void (*change)(AppConfig&);
    std::string error;  // empty: built
    bool email_queue = false;
  };
  const std::vector<Case> cases = {
      {"equal queue urls",
       [](AppConfig& c) {
         // The two URLs differ in host case, trailing slash and query string, yet they must count
         // as the same queue. The outbox is still on in this case, so the comparison is made even
         // when no e-mail queue is going to be built.
         c.SQS.QueueURL = "https://SQS.local/1/q/";
         c.FileSQS.QueueURL = "https://sqs.local/1/q?x=1";
       },
       "invalid queue configuration: FILE_SQS_QUEUE_URL must be different from SQS_QUEUE_URL"},
      {"outbox off, no queue", [](AppConfig& c) { c.Queue.OutboxEnabled = false; }, "sqs queue url is required"},
      {"outbox off, http endpoint",
       [](AppConfig& c) {
         c.Queue.OutboxEnabled = false;
         // The queue URL is filled in so that the refusal is about the plain http endpoint and not
         // about a missing URL, as in the case before.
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
    // A fresh configuration for each case, so that no change carries over into the next one.
    AppConfig cfg = OutboxConfig();
    c.change(cfg);
    auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
    EXPECT_EQ(ErrorOf(infra), c.error);
    // A refused case has no infrastructure to look into; its error text was all there was to
    // check.
    if (!infra) continue;
    EXPECT_EQ(infra->EmailQueue != nullptr, c.email_queue);
    // The breaker is expected in each case that builds, also with the outbox on, where there is no
    // e-mail producer.
    ASSERT_NE(infra->SQSBreaker, nullptr);
    EXPECT_EQ(infra->SQSBreaker->name(), "sqs");
    EXPECT_EQ(infra->FileStorage, nullptr) << "no bucket, no object storage";
  }
}

TEST_F(Wiring, TheWiredProducerPublishesOnTheEmailQueue) {
  auto created = testsqs::CreateQueue("wired");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The same settings serve the wired producer and the separate reader below, so both work on the
  // queue just created.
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

  // The reader is built from the settings alone and is not handed the infrastructure's breaker.
  // The single success counted at the end is therefore the publish, not this receive.
  auto client = core::queue::sqs::NewClient({}, sqs_cfg);
  ASSERT_TRUE(client.has_value());
  auto queue = core::queue::sqs::NewQueue(*client, sqs_cfg);
  ASSERT_TRUE(queue.has_value());
  auto got = (*queue)->Receive({}, 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // Looks for the bare address only, so the check doesn't depend on how the display name and angle
  // brackets are written in the body.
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
      {"MDKaHgM8Sfd5LLMlLgL7HPK1UMulFRCiCHM9Kcn0PKC=", true},  // 32 bytes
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
    // A missing or unusable key leaves this pointer null while the services are still built, so
    // code that uses the protector has to allow for null.
    EXPECT_EQ(services->Protector != nullptr, c.built);
    // Each round builds its own infrastructure, so its tasks are stopped before that round's
    // locals go away.
    infra->Tasks->StopAll();
  }
}

// The readers of the identity module see the master settings: the Entra
// client's settings (the stored ones, else the file's complete section with a
// warning), the login-code switch and the company name of account e-mails.
TEST_F(Wiring, TheIdentityReadersSeeTheMasterSettings) {
  ASSERT_TRUE(app::BootstrapData(ctx_, *pool_).has_value());
  AppConfig cfg = OutboxConfig();
  // This replaces the whole Auth section, so the reset URL and the key must be set after it or
  // they would be lost.
  cfg.Auth = testauth::TestAuthConfig();
  cfg.Auth.PasswordResetURL = "http://localhost:5173/reset-password";
  cfg.Auth.TOTPSecretKeyB64 = "MDKaHgM8Sfd5LLMlLgL7HPK1UMulFRCiCHM9Kcn0PKC=";
  // The tenant here differs from the one stored later, and the tenant shows up in the sign-in
  // URL's path, so the URL tells which source was used.
  cfg.MicrosoftSSO = {.TenantID = "file-tenant",
                      .ClientID = "file-client",
                      .ClientSecret = "file-secret",
                      .RedirectURL = "https://hems.example/cb",
                      .Authority = "https://login.example/",
                      .Scopes = {"openid"}};
  auto repos = app::initializeRepositories(pool_);
  auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
  ASSERT_TRUE(infra.has_value()) << infra.error().Message();
  auto services = app::initializeServices(&*repos, &*infra, cfg);
  ASSERT_TRUE(services.has_value()) << services.error().Message();
  ASSERT_NE(services->MasterSettings, nullptr);
  auto& settings = *services->MasterSettings;

  {
    // Only the seeded three are stored: the file's section serves, with a warning.
    testenv::LogCapture log;
    // Even after the seeding call has succeeded with the file's settings, the stored ones don't
    // count as configured, and the file's section is still the one that serves.
    ASSERT_TRUE(settings.SeedMicrosoftEntraConfigIfMissing(ctx_, cfg.MicrosoftSSO).has_value());
    EXPECT_NE(services->MicrosoftSSO->AuthCodeURL("s").find("/file-tenant/"), std::string::npos);
    EXPECT_NE(log.Text().find(R"("msg":"microsoft sso runtime config fallback to env")"), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find(R"("reason":"sso not configured")"), std::string::npos);
  }
  auto stored = settings.UpsertMicrosoftEntraConfig(ctx_,
                                                    {.TenantID = "db-tenant",
                                                     .ClientID = "db-client",
                                                     .ClientSecret = "db-secret",
                                                     .RedirectURL = "https://hems.example/cb",
                                                     .Authority = "https://login.example/",
                                                     .Scopes = "openid"},
                                                    kernel::Id());
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  // The services are not rebuilt after the upsert: the stored settings must win over the file's on
  // the next call.
  EXPECT_NE(services->MicrosoftSSO->AuthCodeURL("s").find("/db-tenant/"), std::string::npos);

  // The login-code switch.
  EXPECT_TRUE(services->Auth->IsLoginEmailOTPEnabled(ctx_));
  // Writes through a repository of its own, past the settings service, so the switch has to be
  // picked up from the database by services that are already running.
  auto repo = directory::NewMasterSettingsRepository(pool_);
  directory::MasterSettingValue off;
  off.setting_key = std::string(directory::kLoginEmailOTPEnabledKey);
  // The blanks around the value are deliberate: " false " must still be read as off.
  off.value = " false ";
  ASSERT_TRUE(repo->UpsertSettingValues(ctx_, {off}).has_value());
  EXPECT_FALSE(services->Auth->IsLoginEmailOTPEnabled(ctx_));

  // An account e-mail names the company of the row in force.
  directory::MasterSettings row;
  row.company_name = "Alpine Rescue Air";
  // The company row has to exist before the reset is requested, because the name is looked for in
  // the body already stored with the message.
  ASSERT_TRUE(settings.Create(ctx_, row).has_value());
  testauth::Accounts accounts(pool_);
  (void)accounts.User("pilot@x.test");
  // The outcome is checked through the outbox table: with the outbox on, the mail is stored there
  // as a row and no queue is needed.
  services->Auth->ForgotPassword(ctx_, "pilot@x.test", "127.0.0.1", "test");
  auto bodies = pool_->Query(ctx_, "SELECT `body` FROM `email_outbox_messages`");
  ASSERT_TRUE(bodies.has_value()) << bodies.error().Message();
  // Exactly one message is expected, from the one reset request, and the assertion also guards the
  // access to the first row below.
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_NE((*bodies)[0].Get<std::string>(0).find("Alpine Rescue Air"), std::string::npos);
  infra->Tasks->StopAll();
}

}  // namespace
