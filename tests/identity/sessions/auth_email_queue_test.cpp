// The sign-in code on the queue road (the e-mail outbox off): the job reaches
// the local SQS, and a queue that cannot be reached fails the send but keeps
// the stored code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>

#include "core/email/producer.hpp"
#include "core/queue/sqs.hpp"
#include "identity/sessions/email_otp_fixture.hpp"
#include "support/environment.hpp"

namespace {

namespace sqs = core::queue::sqs;

// Adds what the queue road needs to the e-mail fixture: an SQS configuration, a queue for the test
// to own, and a service that publishes through a producer built from that configuration.
class EmailOTPQueueTest : public authtest::EmailServiceTest {
 protected:
  // The endpoint can be given apart from the URL, so a test can point both at a dead port and keep
  // the region and keys of the environment.
  kernel::config::SQSConfig Local(const std::string& url, const std::string& endpoint = testenv::Aws().endpoint) {
    kernel::config::SQSConfig cfg;
    cfg.Region = testenv::Aws().region;
    cfg.Endpoint = endpoint;
    cfg.AccessKeyID = testenv::Aws().access_key;
    cfg.SecretAccessKey = testenv::Aws().secret_key;
    cfg.AllowInsecureEndpoint = true;
    cfg.QueueURL = url;
    cfg.WaitTimeSeconds = 1;
    return cfg;
  }

  // Joins the process id and a counter shared by the whole process, so process 4321 would create
  // otp4321-0 and then otp4321-1, and test processes running side by side do not read each other's
  // messages. On failure the test is marked failed and the URL is empty.
  std::string CreateQueue() {
    static std::atomic<int> counter{0};
    // No queue exists yet, so the URL here only fills the field; the real one comes from the
    // answer.
    auto client = sqs::NewClient({}, Local("http://unused/q"));
    EXPECT_TRUE(client.has_value());
    auto answer = (*client)->Call(
        {}, "CreateQueue",
        boost::json::object{{"QueueName", "otp" + std::to_string(::getpid()) + "-" + std::to_string(counter++)}});
    EXPECT_TRUE(answer.has_value()) << answer.error().Message();
    return answer ? std::string(answer->at("QueueUrl").as_string()) : "";
  }

  // The service publishing e-mail through the SQS producer of cfg.
  std::shared_ptr<identity::AuthService> QueueService(const kernel::config::SQSConfig& cfg) {
    auto producer = core::email::NewEmailProducer(ctx_, {}, cfg, nullptr, nullptr);
    EXPECT_TRUE(producer.has_value()) << producer.error().Message();
    auto s = identity::NewAuthService(repo_, roles_, store_, producer ? *producer : nullptr,
                                      {.Config = Config(), .DisableLegacyNoopEmailQueue = true});
    // The service asks the fixture's clock on each call, so service and test agree on the time.
    s->SetClock([c = clock_] { return c->Now(); });
    return s;
  }
};

TEST_F(EmailOTPQueueTest, TheCodeArrivesOnTheQueueAndSignsIn) {
  const auto url = CreateQueue();
  const auto cfg = Local(url);
  auto auth = QueueService(cfg);
  auto user = NewAccount(*auth, "crew@example.org", "secret-1");
  auto challenge = auth->CreateEmailOTPChallenge(ctx_, user.id);
  ASSERT_TRUE(challenge.has_value());
  auto sent = auth->SendLoginEmailOTP(ctx_, *challenge);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  // No outbox row means the message left by the queue alone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `email_outbox_messages`"), 0);

  auto client = sqs::NewClient(ctx_, cfg);
  ASSERT_TRUE(client.has_value());
  auto queue = sqs::NewQueue(*client, cfg, {});
  ASSERT_TRUE(queue.has_value()) << queue.error().Message();
  std::vector<sqs::Delivery> got;
  // One receive may come back empty although a message is on its way, so up to five are made, each
  // waiting about a second, and the first batch with content ends the loop.
  for (int i = 0; i < 5 && got.empty(); ++i) {
    auto batch = (*queue)->Receive(ctx_, 10);
    ASSERT_TRUE(batch.has_value()) << batch.error().Message();
    got = std::move(*batch);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].attributes.at("job_type"), "login_email_otp");
  auto env = core::email::NewJSONSerializer("v1", false, "standard", "")->Deserialize(got[0].body, nullptr);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->payload.to, "crew@example.org");
  EXPECT_EQ(env->payload.template_name, "auth.login_email_otp");
  ASSERT_TRUE(env->payload.template_data);
  // The test learns the code from the message alone, as the user would; signing in with it shows
  // that the stored code and the sent one agree.
  const std::string code(env->payload.template_data->at("otp_code").as_string());
  ASSERT_EQ(code.size(), 6u);
  auto signed_in = auth->VerifyLoginEmailOTP(ctx_, *challenge, code);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().Message();
  EXPECT_EQ(signed_in->id, user.id);
}

TEST_F(EmailOTPQueueTest, AnUnreachableQueueFailsTheSendAndKeepsNoCode) {
  // A port nothing listens on: the publish fails below HTTP.
  auto auth = QueueService(Local("http://127.0.0.1:1/000000000000/gone", "http://127.0.0.1:1"));
  // The account and the challenge must succeed with the queue out of reach, so that the failure
  // seen below belongs to the send.
  auto user = NewAccount(*auth, "crew@example.org", "secret-1");
  auto challenge = auth->CreateEmailOTPChallenge(ctx_, user.id);
  ASSERT_TRUE(challenge.has_value());
  auto sent = auth->SendLoginEmailOTP(ctx_, *challenge);
  ASSERT_FALSE(sent.has_value());
  // The code and its e-mail are stored together or not at all: a send that
  // failed leaves no code to hold the next one back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps` WHERE `used_at` IS NULL"), 0);
  auto again = auth->SendLoginEmailOTP(ctx_, *challenge);
  // The second send fails as well, the queue still being gone. What counts is the kind of error: a
  // rate limit here would mean the first attempt had left something behind.
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().Is(identity::ErrEmailOTPRateLimited()));
}

}  // namespace
