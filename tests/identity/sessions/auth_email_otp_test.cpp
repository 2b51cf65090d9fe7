// The e-mailed sign-in code against MariaDB: the challenge, sending with its
// cooldown and cap, verification with its attempt count, and the audit
// records of both.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <thread>

#include "identity/sessions/email_otp_fixture.hpp"
#include "kernel/database_error.hpp"
#include "support/email_branding.hpp"

namespace {

using namespace std::chrono_literals;
using authtest::EmailServiceTest;
using Road = EmailServiceTest::Road;

// Gives each test a service that writes to the outbox, one account and one open challenge for it.
// Tests move clock_ to pass time and read the tables, outbox and audit rows to see what the
// service did.
class EmailOTPTest : public EmailServiceTest {
 protected:
  // The order matters: the account is made through the service, and the challenge needs the
  // account's id.
  void SetUp() override {
    EmailServiceTest::SetUp();
    auth_ = NewEmailService(Road::Outbox);
    user_ = NewAccount(*auth_, "pilot@example.org", "secret-1");
    auto c = auth_->CreateEmailOTPChallenge(ctx_, user_.id);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    challenge_ = *c;
  }

  // The code of the newest outbox e-mail.
  std::string LastCode() {
    // Without an e-mail or template data the result is an empty string, so the caller's own check
    // fails instead of an access to a missing element.
    auto jobs = OutboxJobs();
    if (jobs.empty() || !jobs.back().template_data) return "";
    return std::string(jobs.back().template_data->at("otp_code").as_string());
  }

  // Sends and gives the code e-mailed.
  std::string Send() {
    // EXPECT is used because a fatal assertion can't stand in a function that returns a value.
    // After a failed send the result is the code of an earlier e-mail, or empty.
    auto sent = auth_->SendLoginEmailOTP(ctx_, challenge_);
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
    return LastCode();
  }

  // Reads the most recently created code, so after several sends it says nothing about the
  // replaced ones.
  std::int64_t AttemptCount() {
    return Count("SELECT `attempt_count` FROM `user_email_login_otps` ORDER BY `created_at` DESC LIMIT 1");
  }

  // Messages of the audit entries with the action, in order.
  std::vector<std::string> Audit(std::string_view action, std::size_t wait_for) {
    // The number to wait for covers records of all actions, because the filter is applied
    // afterwards. A test that wants its verify records must therefore add its sends to the number.
    // Metadata, where present, follows the message after a blank, as in otp_sent
    // {"resend_count":1}.
    std::vector<std::string> out;
    for (const auto& r : audit_rows_->WaitFor(wait_for)) {
      if (r.action != action) continue;
      EXPECT_EQ(r.actor_user_id, user_.id);
      EXPECT_EQ(r.layer, "service");
      out.push_back(r.message + (r.metadata ? " " + *r.metadata : ""));
    }
    return out;
  }

  std::shared_ptr<identity::AuthService> auth_;
  identity::User user_;
  std::string challenge_;
};

TEST_F(EmailOTPTest, TheChallengeHoldsTheRawUserIdUnderAHashedKeyForTenMinutes) {
  EXPECT_EQ(challenge_.size(), 43u);
  // The store knows the challenge only under a key derived from its hash, so the test has to
  // derive the same key to find the entry.
  auto key = identity::HashedTokenKey(identity::kEmailOTPChallengeKeyPrefix, challenge_);
  auto value = store_->Get(ctx_, key);
  ASSERT_TRUE(value.has_value() && value->has_value());
  // The value is the id's raw bytes, not its text form.
  EXPECT_EQ(**value, identity::TokenValue(user_.id.Data().begin(), user_.id.Data().end()));
  // The challenge as handed out must not appear in any stored key.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `auth_runtime_tokens` WHERE `store_key` LIKE '%" + challenge_ + "%'"), 0);
  auto resolved = auth_->ResolveEmailOTPChallenge(ctx_, "  " + challenge_ + " ");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, user_.id);

  // The two steps land at 9:59, where the challenge still resolves, and at 10:01, where it is
  // gone. The exact ten-minute mark isn't tested.
  clock_->Advance(10min - 1s);
  EXPECT_TRUE(auth_->ResolveEmailOTPChallenge(ctx_, challenge_).has_value());
  clock_->Advance(2s);
  auto gone = auth_->ResolveEmailOTPChallenge(ctx_, challenge_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(identity::ErrInvalidToken()));

  // A default-constructed id is refused as an unknown user before any challenge is handed out.
  auto empty = auth_->CreateEmailOTPChallenge(ctx_, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(identity::ErrUserNotFound()));
  // The third argument is the token store. Without one the service can still be built, but
  // creating and resolving challenges both return errors.
  auto storeless = identity::NewAuthService(repo_, roles_, nullptr, nullptr, {.Config = Config()});
  auto no_store = storeless->CreateEmailOTPChallenge(ctx_, user_.id);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().Message(), "token store not configured");
  EXPECT_FALSE(storeless->ResolveEmailOTPChallenge(ctx_, challenge_).has_value());
  EXPECT_FALSE(auth_->ResolveEmailOTPChallenge(ctx_, "   ").has_value());
}

TEST_F(EmailOTPTest, SendingMailsASixDigitCodeStoredOnlyAsItsHash) {
  const auto code = Send();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
  auto jobs = OutboxJobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  EXPECT_EQ(job.message_type, "login_email_otp");
  EXPECT_EQ(job.template_name, "auth.login_email_otp");
  EXPECT_EQ(job.to, "pilot@example.org");
  EXPECT_EQ(job.subject, "Your login verification code");
  // The code stands on a line of its own in the plain text.
  EXPECT_NE(job.text_body.find("\n" + code + "\n"), std::string::npos);
  EXPECT_NE(job.html_body.find(code), std::string::npos);
  // The template tag is the template name with its dot turned into an underscore.
  EXPECT_EQ(job.tags, (std::map<std::string, std::string>{{"message_type", "login_email_otp"},
                                                          {"template", "auth_login_email_otp"}}));
  EXPECT_TRUE(job.attachments.empty());  // no branding resolver: no logo
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `email_outbox_messages` WHERE `job_type` = 'login_email_otp'"), 1);

  // The time difference is computed in the database from the row's own two columns, so the
  // expected 600 seconds don't depend on when the query runs.
  auto rows = pool_->Query(ctx_,
                           "SELECT `otp_hash`, `attempt_count`, `max_attempts`, `resend_count`, "
                           "TIMESTAMPDIFF(SECOND, `last_sent_at`, `expires_at`) FROM `user_email_login_otps`");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  // The stored bytes are compared with a hash computed anew from user and code, since the code
  // can't be read back from the row.
  EXPECT_EQ(r.Get<identity::Bytes>(0), auth_->hashEmailOTPCode(user_.id, code));
  EXPECT_EQ(r.Get<std::int64_t>(1), 0);
  EXPECT_EQ(r.Get<std::int64_t>(2), 5);
  // resend_count includes the first send, so it starts at 1 and not at 0.
  EXPECT_EQ(r.Get<std::int64_t>(3), 1);
  EXPECT_EQ(r.Get<std::int64_t>(4), 600);
  EXPECT_EQ(Audit("auth.email_otp.send", 1), (std::vector<std::string>{R"(otp_sent {"resend_count":1})"}));
}

TEST_F(EmailOTPTest, TheHashTakesTheRawIdTheTrimmedCodeAndTheTrimmedPepper) {
  auto cfg = Config();
  // The blanks around the pepper and those around the code must both drop out for this service to
  // reach the same hash as auth_. No delivery is needed, because nothing is sent here.
  cfg.PasswordPepper = "  pepper \t";
  auto spaced = NewEmailService(Road::None, cfg);
  EXPECT_EQ(spaced->hashEmailOTPCode(user_.id, " 123456 "), auth_->hashEmailOTPCode(user_.id, "123456"));
  EXPECT_EQ(auth_->hashEmailOTPCode(user_.id, "123456").size(), 32u);
  auto other = NewUser("other@example.org");
  // The user's id goes into the hash, so the same six digits give different bytes for different
  // users.
  EXPECT_NE(auth_->hashEmailOTPCode(other.id, "123456"), auth_->hashEmailOTPCode(user_.id, "123456"));
  EXPECT_NE(auth_->hashEmailOTPCode(user_.id, "123457"), auth_->hashEmailOTPCode(user_.id, "123456"));
}

TEST_F(EmailOTPTest, TheCooldownHoldsOnlyWhileTheCodeIsActive) {
  const auto first = Send();
  // Half a minute after the first send its code is still active, and a second send is refused.
  clock_->Advance(30s);
  auto early = auth_->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(identity::ErrEmailOTPRateLimited()));
  EXPECT_EQ(early.error().Message(), "email otp resend is rate limited");

  // Brings the total to 61 seconds since the first send, which is past the cooldown.
  clock_->Advance(31s);
  const auto second = Send();
  // The first code was replaced: it no longer signs in.
  auto old = auth_->VerifyLoginEmailOTP(ctx_, challenge_, first);
  // The refusal proves a replacement only when the two codes differ.
  if (first != second) {
    ASSERT_FALSE(old.has_value());
    EXPECT_TRUE(old.error().Is(identity::ErrInvalidEmailOTP()));
  }
  // The replaced code's row stays in the table but is marked as used, which leaves one open code
  // for the user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps` WHERE `used_at` IS NULL"), 1);
  EXPECT_EQ(Count("SELECT MAX(`resend_count`) FROM `user_email_login_otps`"), 2);

  // A spent code imposes no cooldown.
  ASSERT_TRUE(auth_->VerifyLoginEmailOTP(ctx_, challenge_, second).has_value());
  // The successful sign-in ended the old challenge, so a further send needs a new one.
  auto again = auth_->CreateEmailOTPChallenge(ctx_, user_.id);
  ASSERT_TRUE(again.has_value());
  challenge_ = *again;
  // The clock hasn't moved since the last send, yet this one goes through because that code is
  // already spent.
  Send();
  // Six records are awaited: the four sends listed here and the two verifications in between. The
  // refused send leaves a record but doesn't raise the count, which goes on to 3 even under a new
  // challenge.
  EXPECT_EQ(Audit("auth.email_otp.send", 6),
            (std::vector<std::string>{R"(otp_sent {"resend_count":1})", "resend_cooldown",
                                      R"(otp_sent {"resend_count":2})", R"(otp_sent {"resend_count":3})"}));
}

TEST_F(EmailOTPTest, TheCapCountsFiveCodesInFiveMinutes) {
  // Each send's time is moved back past the cooldown, so that only the cap
  // holds the sixth back.
  for (int i = 0; i < 5; ++i) {
    Send();
    // The update touches all rows, so the first code's last_sent_at ends up 5 × 61 = 305 seconds
    // back. It still counts towards the cap, which shows that the five-minute window isn't
    // measured by this column.
    Sql("UPDATE `user_email_login_otps` SET `last_sent_at` = `last_sent_at` - INTERVAL 61 SECOND");
  }
  auto capped = auth_->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().Is(identity::ErrEmailOTPResendExceeded()));
  EXPECT_EQ(capped.error().Message(), "email otp resend limit exceeded");
  // The refused sixth send adds no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps`"), 5);
  EXPECT_EQ(Count("SELECT MAX(`resend_count`) FROM `user_email_login_otps`"), 5);
  EXPECT_EQ(Audit("auth.email_otp.send", 6).back(), "resend_limit_exceeded");

  // Once the five are more than 5 minutes old, a send goes through again:
  // the window is 5 minutes, not the hour the setting's name suggests.
  clock_->Advance(5min + 1s);
  Send();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps`"), 6);
  // The earlier codes are all marked as used, so this reads the new one. Its count starts again at
  // 1 because the five before it have left the window.
  EXPECT_EQ(Count("SELECT `resend_count` FROM `user_email_login_otps` WHERE `used_at` IS NULL"), 1);
}

TEST_F(EmailOTPTest, AFailedDeliveryStoresNoCode) {
  // This service has no way to deliver mail, but it accepts the challenge made by auth_, so the
  // send gets as far as the delivery and fails there.
  auto none = NewEmailService(Road::None);
  auto sent = none->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "email queue is not configured");
  // Counts open codes only: what matters is that no usable code remains after the failure.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps` WHERE `used_at` IS NULL"), 0);
  // Zero is passed because no send record is expected, so there is nothing to wait for.
  EXPECT_TRUE(Audit("auth.email_otp.send", 0).empty());
}

TEST_F(EmailOTPTest, SendRefusesUnknownChallengesAndUnusableAccounts) {
  auto bad = auth_->SendLoginEmailOTP(ctx_, "no-such-challenge");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(identity::ErrInvalidToken()));

  // An inactive account gives the same error as an unknown user.
  Sql("UPDATE `users` SET `is_active` = 0");
  auto inactive = auth_->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_FALSE(inactive.has_value());
  EXPECT_TRUE(inactive.error().Is(identity::ErrUserNotFound()));
  // The account is made active again so that the blank address is the only possible reason for the
  // next refusal.
  Sql("UPDATE `users` SET `is_active` = 1, `email` = '  '");
  auto blank = auth_->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().Is(identity::ErrUserNotFound()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps`"), 0);
}

TEST_F(EmailOTPTest, VerifyChecksTheFormBeforeCountingAnAttempt) {
  const auto code = Send();
  // Each entry breaks the rule of six ASCII digits in its own way. "+12345" has six characters and
  // would pass as a number, "12 345" has a blank inside that trimming doesn't remove, and the
  // Arabic-Indic digits are digits but not ASCII.
  for (const char* bad : {"12a456", "12345", "1234567", "+12345", "12 345", "١٢٣٤٥٦", ""}) {
    auto r = auth_->VerifyLoginEmailOTP(ctx_, challenge_, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(identity::ErrInvalidEmailOTP())) << bad;
  }
  // Malformed input is refused without using up one of the five attempts.
  EXPECT_EQ(AttemptCount(), 0);
  std::string wrong = code;
  // Changes one digit and wraps 9 to 0, so the guess keeps a valid form and is certain to differ
  // from the real code.
  wrong[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  ASSERT_FALSE(auth_->VerifyLoginEmailOTP(ctx_, challenge_, wrong).has_value());
  EXPECT_EQ(AttemptCount(), 1);

  // Surrounding blanks are allowed.
  auto user = auth_->VerifyLoginEmailOTP(ctx_, challenge_, "  " + code + "\t");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->id, user_.id);
  // Ten records are awaited: one send and nine verifications, made up of seven malformed codes,
  // one wrong code and one success. That puts the wrong guess at index 7, with 5 - 1 = 4 attempts
  // left.
  auto audit = Audit("auth.email_otp.verify", 10);
  ASSERT_EQ(audit.size(), 9u);
  EXPECT_EQ(audit[0], "invalid_format");
  EXPECT_EQ(audit[7], R"(invalid_otp {"attempts_left":4})");
  EXPECT_EQ(audit[8], "otp_verified");

  // The challenge ended with the sign-in.
  auto send = auth_->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_FALSE(send.has_value());
  // Both calls now fail on the challenge and not on the code, even though the code given to the
  // second is the right one.
  EXPECT_TRUE(send.error().Is(identity::ErrInvalidToken()));
  auto verify = auth_->VerifyLoginEmailOTP(ctx_, challenge_, code);
  ASSERT_FALSE(verify.has_value());
  EXPECT_TRUE(verify.error().Is(identity::ErrInvalidToken()));
}

TEST_F(EmailOTPTest, FiveWrongCodesSpendTheCode) {
  const auto code = Send();
  std::string wrong = code;
  wrong[5] = code[5] == '9' ? '0' : static_cast<char>(code[5] + 1);
  // The fifth wrong guess reaches max_attempts and closes the code.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(auth_->VerifyLoginEmailOTP(ctx_, challenge_, wrong).has_value());
  // Even the right code is refused now, with the same error as a wrong one.
  auto late = auth_->VerifyLoginEmailOTP(ctx_, challenge_, code);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(identity::ErrInvalidEmailOTP()));
  // The sixth try isn't counted, because no open code is left to count it on.
  EXPECT_EQ(AttemptCount(), 5);
  // One send and six verifications make the seven records awaited.
  auto audit = Audit("auth.email_otp.verify", 7);
  ASSERT_EQ(audit.size(), 6u);
  EXPECT_EQ(audit[4], R"(invalid_otp {"attempts_left":0})");
  EXPECT_EQ(audit[5], R"(invalid_otp {"attempts_left":0})");  // no active code left
}

TEST_F(EmailOTPTest, CodesBelongToTheUserNotToTheChallenge) {
  const auto code = Send();
  auto other = auth_->CreateEmailOTPChallenge(ctx_, user_.id);
  ASSERT_TRUE(other.has_value());
  // The code was sent under the first challenge and is accepted under the second, since both lead
  // to the same user.
  ASSERT_TRUE(auth_->VerifyLoginEmailOTP(ctx_, *other, code).has_value());
  // The first challenge stays open until it expires.
  EXPECT_TRUE(auth_->ResolveEmailOTPChallenge(ctx_, challenge_).has_value());
}

TEST_F(EmailOTPTest, ParallelGuessesAreCountedOneByOneAndOneRightCodeWins) {
  const auto code = Send();
  std::string wrong = code;
  wrong[2] = code[2] == '9' ? '0' : static_cast<char>(code[2] + 1);
  {
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    // Twice as many guesses as the code allows. All ten must be refused but just five counted: a
    // lost update would leave fewer, and a guess counted after the limit would give more.
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        auto r = auth_->VerifyLoginEmailOTP(ctx_, challenge_, wrong);
        if (!r && r.error().Is(identity::ErrInvalidEmailOTP())) ++refused;
      });
    }
    // The threads use this block's locals by reference, so they must be joined before it ends and
    // before the counter is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 10);
  }
  EXPECT_EQ(AttemptCount(), 5);
  // Reaching the limit also marks the code as used.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps` WHERE `used_at` IS NULL"), 0);

  clock_->Advance(61s);
  const auto fresh = Send();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Both threads offer the same right code on the same challenge. Checking the code and marking it
  // used must act as one step, or both could sign in.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (auth_->VerifyLoginEmailOTP(ctx_, challenge_, fresh)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

// Answers with whatever its field holds, a branding or an error. The test keeps a shared pointer
// to it and can change the answer after the service has been built.
struct OTPBranding : identity::AuthEmailBrandingResolver {
  kernel::Result<identity::AuthEmailBranding> branding = identity::AuthEmailBranding{.company_name = "Air Rescue"};
  kernel::Result<identity::AuthEmailBranding> ResolveEmailBranding(const kernel::Context&) const override {
    return branding;
  }
};

TEST_F(EmailOTPTest, TheJobCarriesTheBrandingLogoInline) {
  auto logo = std::make_shared<OTPBranding>();
  logo->branding = testenv::BrandingWithInlineLogo("Air Rescue");
  // Built directly with the resolver and no delivery, which is enough because the job is only
  // built here, not sent.
  auto s = identity::NewAuthService(repo_, roles_, store_, nullptr, {.Config = Config(), .EmailBranding = logo});
  auto job = s->buildLoginEmailOTPJob(ctx_, user_, "123456");
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  ASSERT_EQ(job->attachments.size(), 1u);
  EXPECT_TRUE(job->attachments[0].is_inline);
  // The HTML must point to the attachment by its content id, or a mail program would have no place
  // to show the inline image.
  EXPECT_NE(job->html_body.find("cid:branding-email-logo"), std::string::npos);
  EXPECT_NE(job->text_body.find("Hi First,"), std::string::npos);
  ASSERT_TRUE(job->template_data);
  EXPECT_EQ(job->template_data->at("otp_code").as_string(), "123456");
}

// A send that fails after the checks leaves neither a code nor an e-mail: not
// when the branding cannot be read (no e-mail goes out with a default that
// stood in for it), nor when the e-mail cannot be stored.
TEST_F(EmailOTPTest, AFailedSendStoresNoCodeAndNoEmail) {
  // MariaDB reports a lock wait timeout with error 1205. Each call makes a new error, so the two
  // cases share none.
  const auto lock_wait = [] {
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  };
  auto branding = std::make_shared<OTPBranding>();
  auto auth = NewEmailService(Road::Outbox, Config(), branding);
  struct Case {
    // Each case carries its fault as a function, run just before the send, so that set-up and
    // reset can be shared by the loop.
    std::string name;
    std::function<void()> fault;
  } cases[] = {
      {"branding read fails", [&] { branding->branding = kernel::Fail("read email branding settings", lock_wait()); }},
      {"outbox write fails",
       [&] {
         // Only statements that contain both words fail. Other statements, including the one that
         // stores the code, run normally, so this case reaches the outbox write and shows that no
         // code stays behind.
         pool_->SetStatementFault([&](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
           if (sql.find("INSERT") == std::string_view::npos ||
               sql.find("email_outbox_messages") == std::string_view::npos) {
             return std::nullopt;
           }
           return lock_wait();
         });
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts readable branding back before each fault, so the second case doesn't fail on the error
    // left by the first.
    branding->branding = identity::AuthEmailBranding{.company_name = "Air Rescue"};
    c.fault();
    auto sent = auth->SendLoginEmailOTP(ctx_, challenge_);
    // The fault is lifted before the checks, so it can affect neither their queries nor the next
    // case.
    pool_->SetStatementFault(nullptr);
    ASSERT_FALSE(sent.has_value());
    // The database's own text must still be found in the returned error, even where another
    // message was put around it.
    EXPECT_NE(sent.error().Message().find("Lock wait timeout"), std::string::npos) << sent.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps`"), 0);
    EXPECT_TRUE(OutboxJobs().empty());
  }
  // Nothing was stored, so no cooldown holds the next send back.
  branding->branding = identity::AuthEmailBranding{.company_name = "Air Rescue"};
  // The clock hasn't moved since the failed sends, so a cooldown started by either of them would
  // refuse this one.
  auto sent = auth->SendLoginEmailOTP(ctx_, challenge_);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `user_email_login_otps`"), 1);
  ASSERT_EQ(OutboxJobs().size(), 1u);
}

}  // namespace
