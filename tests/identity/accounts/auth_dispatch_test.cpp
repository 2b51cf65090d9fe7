// Delivery of account e-mails (outbox or queue) with its log lines, user
// creation with its e-mail, the service audit record, hashed identifiers and
// the minimum duration of silent answers.
#include "identity/accounts/auth_dispatch.hpp"

#include <gtest/gtest.h>

#include "identity/sessions/email_otp_fixture.hpp"

namespace {

using authtest::EmailServiceTest;
using authtest::LogLines;
using Road = EmailServiceTest::Road;

// The type given here is the one that appears as type= in the log lines below; the recipient is
// replaceable so that cases can send an invalid one.
core::email::EmailJob Job(std::string to = "ana@example.org") {
  return {.message_type = "password_reset", .to = std::move(to), .subject = "Reset", .text_body = "Body"};
}

TEST(AccountEmailHelpers, EmptyJobsHashesAndShortIds) {
  // A job counts as empty when none of the fields tried here, recipient, template name or a body,
  // holds more than blanks.
  EXPECT_TRUE(identity::emailJobEmpty({}));
  // Labels alone are no e-mail.
  EXPECT_TRUE(identity::emailJobEmpty({.message_type = "email_verify",
                                       .to = "  ",
                                       .tags = {{"source", "register"}},
                                       .metadata = {{"skip_send", "true"}}}));
  EXPECT_TRUE(identity::emailJobEmpty({.body = "   "}));
  // One filled field is enough, even without a recipient.
  EXPECT_FALSE(identity::emailJobEmpty({.template_name = "auth.x"}));
  EXPECT_FALSE(identity::emailJobEmpty({.body = "legacy body"}));
  EXPECT_FALSE(identity::emailJobEmpty({.html_body = "<p>x</p>"}));

  // The identifier is trimmed and lowercased before hashing, so spellings of one address share a
  // hash. SHA-256 gives 32 bytes, hence 64 hexadecimal characters.
  const auto h = identity::hashIdentifier("ana@example.org");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(identity::hashIdentifier("  ANA@Example.ORG \t"), h);
  EXPECT_NE(identity::hashIdentifier("ana@example.com"), h);
  // SHA-256("") is well known.
  EXPECT_EQ(identity::hashIdentifier("   "), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto id = kernel::Id::Parse("018f3abc-def0-7abc-9def-0123456789ab");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(identity::shortIdentifier(*id).size(), 12u);
  EXPECT_EQ(identity::shortIdentifier(*id), identity::shortIdentifier(*id));
  // An empty id gives an empty string, not the shortened digest of nothing.
  EXPECT_EQ(identity::shortIdentifier({}), "");
}

TEST(AccountEmailHelpers, SleepRemainingWaitsOutTheMinimumOnly) {
  using namespace std::chrono_literals;
  // The wait is counted from this moment, not from the call: with 150 ms already spent, 50 ms of
  // the 200 would remain.
  const auto start = std::chrono::steady_clock::now();
  identity::sleepRemaining(start, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Already past the minimum, or none: no wait at all (the call returns
  // before the minimum would have been reached again).
  const auto later = std::chrono::steady_clock::now();
  // The start now lies at least 200 ms back, so nothing remains to wait for. The zero and negative
  // minimums that follow must not wait either.
  identity::sleepRemaining(start, 200ms);
  identity::sleepRemaining(later, 0s);
  identity::sleepRemaining(later, -1s);
  EXPECT_LT(std::chrono::steady_clock::now() - later, 200ms);
}

TEST_F(EmailServiceTest, DeliveryChoosesTheOutboxThenTheQueueAndLogsNoAddress) {
  LogLines log;
  auto outbox = NewEmailService(Road::Outbox);
  ASSERT_TRUE(outbox->dispatchPreparedEmailJob(ctx_, Job()).has_value());
  auto stored = OutboxJobs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].to, "ana@example.org");
  // The two roads exclude each other: a job stored in the outbox is not queued as well.
  EXPECT_TRUE(queue_->jobs.empty());

  auto queued = NewEmailService(Road::Queue);
  ASSERT_TRUE(queued->dispatchPreparedEmailJob(ctx_, Job()).has_value());
  ASSERT_EQ(queue_->jobs.size(), 1u);
  // From here the fake queue refuses jobs, and its error has to reach the caller unchanged.
  queue_->fail = kernel::Error("queue down");
  auto failed = queued->dispatchPreparedEmailJob(ctx_, Job());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "queue down");

  auto none = NewEmailService(Road::None);
  auto refused = none->dispatchPreparedEmailJob(ctx_, Job());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "email queue is not configured");
  // An empty job is no e-mail: nothing to refuse, nothing logged.
  EXPECT_TRUE(none->dispatchPreparedEmailJob(ctx_, {.tags = {{"a", "b"}}}).has_value());

  const auto hash = Job().RecipientHash();
  auto lines = log.Messages();
  // Four jobs with content give three lines: stored, queued and failed to queue. The refusal for a
  // missing queue is returned but not logged.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("auth email outbox_persisted type=password_reset message_id=")) << lines[0];
  EXPECT_NE(lines[0].find(" email_sha256=" + hash + " correlation_id="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "auth email enqueued type=password_reset email_sha256=" + hash);
  EXPECT_EQ(lines[2], "auth email enqueue_failed type=password_reset email_sha256=" + hash + " err=queue down");
  // Recipients appear in the log as hashes only; this looks for the start of the plain address in
  // each line.
  for (const auto& l : lines) EXPECT_EQ(l.find("ana@"), std::string::npos) << l;
}

TEST_F(EmailServiceTest, OutboxRefusalsPassThroughAndOnlyInsertFailuresAreLogged) {
  LogLines log;
  auto s = NewEmailService(Road::Outbox);
  // The recipient is checked before anything is inserted, so this is the caller's error and leaves
  // no log line.
  auto invalid = s->dispatchPreparedEmailJob(ctx_, Job("not an address"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().Is(core::email::ErrInvalidEmailJob()));
  EXPECT_TRUE(log.Messages().empty());

  Sql("DROP TABLE `email_outbox_messages`");
  ASSERT_FALSE(s->dispatchPreparedEmailJob(ctx_, Job()).has_value());
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the text after err= comes from the database.
  EXPECT_TRUE(lines[0].starts_with(
      "auth email outbox_persist_failed type=password_reset email_sha256=" + Job().RecipientHash() + " err="))
      << lines[0];

  // The table is already gone, so this message shows that a missing repository is noticed before
  // any statement is run.
  auto unbound = s->persistEmailOutbox(ctx_, nullptr, Job());
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().Message(), "email outbox is not configured");
}

TEST_F(EmailServiceTest, WithTheOutboxTheUserAndItsEmailAreStoredTogetherOrNotAtAll) {
  auto s = NewEmailService(Road::Outbox);
  identity::User u{.email = "new@example.org", .first_name = "N"};
  ASSERT_TRUE(s->createUserAndDispatchEmail(ctx_, u, Job("new@example.org")).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 'new@example.org'"), 1);
  EXPECT_EQ(OutboxJobs().size(), 1u);

  // An e-mail the outbox refuses undoes the account.
  identity::User bad{.email = "bad@example.org", .first_name = "B"};
  // The invalid recipient is in the job, not in the user, so the account by itself could have been
  // stored.
  ASSERT_FALSE(s->createUserAndDispatchEmail(ctx_, bad, Job("no address")).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 'bad@example.org'"), 0);

  // So does a failing insert of the row.
  Sql("RENAME TABLE `email_outbox_messages` TO `email_outbox_gone`");
  identity::User lost{.email = "lost@example.org", .first_name = "L"};
  ASSERT_FALSE(s->createUserAndDispatchEmail(ctx_, lost, Job("lost@example.org")).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 'lost@example.org'"), 0);

  // A job of labels only creates the account alone.
  identity::User quiet{.email = "quiet@example.org", .first_name = "Q"};
  // The outbox table is still renamed away here, so success also shows that a job without content
  // does not touch it.
  ASSERT_TRUE(s->createUserAndDispatchEmail(ctx_, quiet, {.tags = {{"source", "register"}}}).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 'quiet@example.org'"), 1);
}

TEST_F(EmailServiceTest, WithoutTheOutboxTheUserStaysWhenItsEmailCannotBeQueued) {
  auto s = NewEmailService(Road::Queue);
  queue_->fail = kernel::Error("queue down");
  identity::User u{.email = "kept@example.org", .first_name = "K"};
  // An error here does not mean that no account was created: without the outbox the user row is
  // not undone when queueing fails. A caller must not take the failure as leave to create the same
  // address again.
  auto r = s->createUserAndDispatchEmail(ctx_, u, Job("kept@example.org"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "queue down");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `email` = 'kept@example.org'"), 1);

  auto none = NewEmailService(Road::None);
  identity::User v{.email = "v@example.org", .first_name = "V"};
  r = none->createUserAndDispatchEmail(ctx_, v, Job("v@example.org"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "email queue is not configured");
}

TEST_F(EmailServiceTest, ServiceAuditEntriesCarryNoRequestFields) {
  auto s = NewEmailService(Road::None);
  auto user = NewUser("audit@example.org");
  s->logServiceAudit(ctx_, "auth.email_otp.send", user.id, true, "otp_sent", {{"resend_count", 2}});
  // Neither a user nor metadata is given, to see how both are stored when absent.
  s->logServiceAudit(ctx_, "auth.forgot_password.issue", {}, false, "cooldown_active");
  // Waits until both entries have arrived at the recorder; the fatal size check guards the
  // indexing below.
  auto rows = audit_rows_->WaitFor(2);
  ASSERT_EQ(rows.size(), 2u);
  const auto& a = rows[0];
  EXPECT_EQ(a.layer, "service");
  EXPECT_EQ(a.module, "auth");
  EXPECT_EQ(a.action, "auth.email_otp.send");
  EXPECT_EQ(a.actor_user_id, user.id);
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.message, "otp_sent");
  // Zero and the empty strings mark an entry written outside an HTTP request.
  EXPECT_EQ(a.status_code, 0);
  EXPECT_EQ(a.request_id, "");
  EXPECT_EQ(a.method, "");
  EXPECT_EQ(a.path, "");
  EXPECT_EQ(a.user_agent, "");
  ASSERT_TRUE(a.metadata.has_value());
  EXPECT_EQ(*a.metadata, R"({"resend_count":2})");
  EXPECT_TRUE(rows[1].actor_user_id.Empty());
  // Missing metadata stays absent and is not stored as an empty object.
  EXPECT_FALSE(rows[1].metadata.has_value());

  // Without an audit writer nothing happens.
  auto bare = identity::NewAuthService(repo_, roles_, store_, nullptr, {.Config = Config()});
  // There is nothing to compare here: the case passes when the call returns without a writer.
  bare->logServiceAudit(ctx_, "auth.x.y", user.id, true, "m");
}

TEST_F(EmailServiceTest, TheForgotPasswordAnomalyLineHidesAddressAndIP) {
  LogLines log;
  auto s = NewEmailService(Road::None);
  s->auditForgotPasswordAnomaly(" Ana@Example.org ", "203.0.113.9", "cooldown_hit");
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  // The line carries only the first 12 characters of the hash. The address was passed with blanks
  // and capitals, so the match also shows that it is normalized before hashing.
  const std::string prefix =
      "auth forgot-password cooldown_hit email_sha256=" + identity::hashIdentifier("ana@example.org").substr(0, 12) +
      " ip=";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  const auto sealed = lines[0].substr(prefix.size());
  EXPECT_FALSE(sealed.empty());
  // Searches for the first three octets, so a merely shortened address would fail too.
  EXPECT_EQ(sealed.find("203.0.113"), std::string::npos);
  // The IP is encrypted, not hashed: the service's own protector gives the original back.
  EXPECT_EQ(identity::DecryptStoredIP(sealed, s->IPProtector().get()), "203.0.113.9");
}

}  // namespace
