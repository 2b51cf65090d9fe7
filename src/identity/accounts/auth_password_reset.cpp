// Password reset: the silent request for a link (cooldown by address hash,
// minimum duration, audit records and anomaly lines) and the reset with the
// link, which stores the password, uses up the user's links and ends the
// user's sessions in one transaction.
#include <boost/json/object.hpp>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/accounts/auth_email_templates.hpp"
#include "identity/auth_service.hpp"
#include "identity/sessions/client_ip.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace identity {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kResetTokenBytes = 32;
// The full digest of the normalized address follows this prefix, so the token store's keys do not
// hold the address in plain text.
constexpr std::string_view kForgotCooldownPrefix = "auth:forgot_password:cooldown:";

constexpr std::string_view kRequestAction = "auth.forgot_password.request";
constexpr std::string_view kCooldownAction = "auth.forgot_password.cooldown";
constexpr std::string_view kLookupAction = "auth.forgot_password.lookup";
constexpr std::string_view kIssueAction = "auth.forgot_password.issue";
constexpr std::string_view kConsumeAction = "auth.reset_password.consume";
constexpr std::string_view kRevokeAction = "auth.reset_password.revoke_sessions";

// The function-local static is built on the first call, and each later call returns the same
// object.
const kernel::Error& ErrInvalidPasswordResetURL() {
  static const kernel::Error err("invalid password reset url");
  return err;
}

// The marker that a reset ran into an unusable link, kept apart from real
// failures until the transaction has been rolled back.
const kernel::Error& ErrNothingConsumed() {
  static const kernel::Error err("reset link not consumed");
  return err;
}

}  // namespace

// With no token store, or a cooldown of zero or less, there is no cooldown and the answer is
// false. Otherwise the mere presence of the key decides; its value is not looked at. A failed read
// is returned as an error instead of false, so that a store outage does not pass for a free
// address.
kernel::Result<bool> AuthService::isForgotPasswordCooldownActive(const kernel::Context& ctx, std::string_view key,
                                                                 std::string_view email,
                                                                 std::string_view requested_ip) const {
  if (!tokens_ || cfg_.ForgotPasswordEmailCooldown <= 0ns) return false;
  auto held = tokens_->Get(ctx, key);
  if (!held) return std::unexpected(held.error());
  if (!held->has_value()) return false;
  auditForgotPasswordAnomaly(email, requested_ip, "cooldown_hit");
  return true;
}

// Uses the same guard as the check above, so a disabled cooldown neither reads nor writes. The
// stored "1" is only a placeholder; the entry's expiry is what ends the cooldown.
kernel::Result<void> AuthService::markForgotPasswordCooldown(const kernel::Context& ctx, std::string_view key) const {
  if (!tokens_ || cfg_.ForgotPasswordEmailCooldown <= 0ns) return {};
  return tokens_->Set(ctx, key, TokenValue{'1'}, cfg_.ForgotPasswordEmailCooldown);
}

// Drops the result on purpose: callers of this form cannot tell a failure from a success. Use
// RequestPasswordReset where the failure matters.
void AuthService::ForgotPassword(const kernel::Context& ctx, std::string_view email, std::string_view requested_ip,
                                 std::string_view user_agent) const {
  (void)RequestPasswordReset(ctx, email, requested_ip, user_agent);
}

kernel::Result<void> AuthService::RequestPasswordReset(const kernel::Context& ctx, std::string_view email,
                                                       std::string_view requested_ip,
                                                       std::string_view user_agent) const {
  // Declared before any other work so that it lives until the function returns, whichever branch
  // is taken. Moved further down, it would no longer cover the early returns.
  const MinimumDuration wait{.minimum = cfg_.ForgotPasswordMinDuration};

  // Normalized before hashing and before the look-up, so spellings that differ only in case or
  // outer spaces share one cooldown entry and find the same user.
  const std::string address = kernel::text::ToLowerUnicode(kernel::text::TrimSpace(email));
  const std::string digest = hashIdentifier(address);
  // Audit records carry only the first 12 characters of the digest, enough to relate records to
  // each other; the cooldown key uses all of it.
  const boost::json::object metadata{{"email_sha256", digest.substr(0, 12)}};
  // Answered as a success, and before the key is built, so blank requests do not share a cooldown
  // entry.
  if (address.empty()) {
    logServiceAudit(ctx, kRequestAction, {}, false, "empty_email", metadata);
    return {};
  }
  const std::string key = std::string(kForgotCooldownPrefix) + digest;
  auto held = isForgotPasswordCooldownActive(ctx, key, address, requested_ip);
  if (!held) {
    logServiceAudit(ctx, kCooldownAction, {}, false, "cooldown_read_failed", metadata);
    return std::unexpected(held.error());
  }
  // The caller gets the same empty success as for a fresh request; only the audit record shows
  // that nothing was sent.
  if (*held) {
    logServiceAudit(ctx, kCooldownAction, {}, true, "cooldown_active", metadata);
    return {};
  }
  if (!repo_) {
    auditForgotPasswordAnomaly(address, requested_ip, "lookup_failed");
    logServiceAudit(ctx, kLookupAction, {}, false, "lookup_failed", metadata);
    return markForgotPasswordCooldown(ctx, key);
  }
  // A failed look-up is no unknown address: nothing is marked, the caller
  // answers a failure and the client may ask again.
  auto user = repo_->GetUserByEmail(ctx, address);
  if (!user) {
    auditForgotPasswordAnomaly(address, requested_ip, "lookup_failed");
    logServiceAudit(ctx, kLookupAction, {}, false, "lookup_failed", metadata);
    return std::unexpected(user.error());
  }
  // An unknown address starts the cooldown just as a known one does, and the result does not
  // reveal that there is no account.
  if (!user->has_value()) {
    logServiceAudit(ctx, kRequestAction, {}, true, "account_not_found_hidden", metadata);
    return markForgotPasswordCooldown(ctx, key);
  }
  // A failed issue returns before the cooldown is marked, so the user can ask again at once
  // instead of waiting for an e-mail that was not sent.
  if (auto issued = createAndSendPasswordReset(ctx, **user, requested_ip, user_agent); !issued) {
    auditForgotPasswordAnomaly(address, requested_ip, "issue_failed");
    logServiceAudit(ctx, kIssueAction, (*user)->id, false, "issue_failed", metadata);
    return issued;
  }
  logServiceAudit(ctx, kIssueAction, (*user)->id, true, "enqueued", metadata);
  return markForgotPasswordCooldown(ctx, key);
}

// The token, link and e-mail are prepared first, and only then is the store changed. A failure
// during preparation therefore leaves the user's earlier links as they were.
kernel::Result<void> AuthService::createAndSendPasswordReset(const kernel::Context& ctx, const User& user,
                                                             std::string_view requested_ip,
                                                             std::string_view user_agent) const {
  // A blank URL is treated as the feature being switched off: success, with no token made and no
  // earlier link invalidated.
  if (kernel::text::TrimSpace(cfg_.PasswordResetURL).empty()) {
    kernel::log::Default().Info("auth forgot-password email skipped: AUTH_PASSWORD_RESET_URL is empty");
    return {};
  }
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto token = randomToken(kResetTokenBytes);
  if (!token) return std::unexpected(token.error());
  // One instant serves both the new link's expiry and the invalidation of old links. With a
  // lifetime of 20 minutes, a link made at 12:00 expires at 12:20.
  const auto now = Now();

  PasswordResetToken record;
  fillResetRequest(record, user.id, *token, kernel::InstantAfter(now, cfg_.PasswordResetTTL), requested_ip, user_agent,
                   ip_protector_.get());

  const std::string link = buildResetLink(cfg_.PasswordResetURL, *token);
  if (link.empty()) return kernel::Fail(ErrInvalidPasswordResetURL());
  // Before anything is written: an e-mail whose branding cannot be read is
  // not sent, and no link is stored for it.
  auto mail = buildPasswordResetEmail(ctx, email_branding_.get(), user.first_name, link, cfg_.PasswordResetTTL);
  if (!mail) return std::unexpected(mail.error());
  // The subject, bodies and attachments are moved out of the built e-mail, which must not be read
  // after this.
  const core::email::EmailJob job{.message_type = "password_reset",
                                  .to = user.email,
                                  .subject = std::move(mail->subject),
                                  .template_name = "auth.password_reset",
                                  .text_body = std::move(mail->text_body),
                                  .html_body = std::move(mail->html_body),
                                  .attachments = std::move(mail->attachments),
                                  .tags = {{"message_type", "password_reset"}, {"template", "auth_password_reset"}}};

  // The cast gives null when the repository has no transactions. The transactional path also needs
  // the outbox and its serializer; if one of the three is missing, the direct path below is taken.
  auto* transactional = dynamic_cast<TransactionalRepository*>(repo_.get());
  if (transactional != nullptr && email_outbox_ && email_serializer_) {
    // Only the newest link works, and it exists exactly when its e-mail does.
    return transactional->WithTransaction(
        ctx, [&](const kernel::Context& tx, Repository& repo, EmailOutboxWriter& outbox) -> kernel::Result<void> {
          // Old links are invalidated before the new one is stored; in the reverse order the new
          // link would be active too and would be invalidated with them. An error from any of the
          // three steps ends the body and undoes the earlier ones.
          if (auto done = repo.InvalidateActivePasswordResetTokensByUserID(tx, user.id, now); !done) return done;
          if (auto done = repo.CreatePasswordResetToken(tx, record); !done) return done;
          return persistEmailOutbox(tx, &outbox, job);
        });
  }
  // The same order without a transaction. Dispatch comes last, so no e-mail goes out for a link
  // that could not be stored.
  if (auto done = repo_->InvalidateActivePasswordResetTokensByUserID(ctx, user.id, now); !done) return done;
  if (auto done = repo_->CreatePasswordResetToken(ctx, record); !done) return done;
  return dispatchPreparedEmailJob(ctx, job);
}

kernel::Result<void> AuthService::ResetPassword(const kernel::Context& ctx, std::string_view raw_token,
                                                std::string_view new_password) const {
  const std::string_view token = kernel::text::TrimSpace(raw_token);
  // The token is trimmed but the password is not, so spaces in a password are kept and count. A
  // missing password gets the same error as an unusable link.
  if (token.empty() || new_password.empty()) {
    logServiceAudit(ctx, kConsumeAction, {}, false, "missing_token_or_password");
    return kernel::Fail(ErrInvalidResetLink());
  }
  // Hashed before the link is looked at, so that the time taken does not
  // tell whether the link exists.
  auto hashed = hashPassword(new_password);
  if (!hashed) return std::unexpected(hashed.error());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // The link is looked up by the digest of its token, so the raw token is not passed to the
  // repository.
  const auto digest = sha256Digest(token);
  const auto now = Now();

  // The password, the links and the session version change together: a
  // reset that could not end the old sessions changes nothing and leaves
  // the link usable.
  Id user_id;
  // Set inside the transaction body and read after it has ended, because the returned error alone
  // does not tell which step failed.
  bool revocation_failed = false;
  // One body for both paths below, so the steps and their order cannot differ between them.
  const auto apply = [&](const kernel::Context& tx, Repository& repo) -> kernel::Result<void> {
    auto consumed = repo.ConsumePasswordResetTokenAndSetPassword(tx, digest, hashed->hash, hashed->salt, now);
    if (!consumed) return std::unexpected(consumed.error());
    // Returned as an error because a success would make the transaction commit. An empty user ID
    // is refused too, since there would be no user whose sessions could be ended.
    if (!consumed->consumed || consumed->user_id.Empty()) return kernel::Fail(ErrNothingConsumed());
    user_id = consumed->user_id;
    // No repository is passed here, so the context is the only link to the transaction: it must be
    // tx, not the outer ctx.
    if (auto bumped = bumpSessionVersion(tx, user_id); !bumped) {
      revocation_failed = true;
      return bumped;
    }
    return {};
  };
  kernel::Result<void> done;
  if (auto* transactional = dynamic_cast<TransactionalRepository*>(repo_.get())) {
    done = transactional->WithTransaction(
        ctx, [&](const kernel::Context& tx, Repository& repo, EmailOutboxWriter&) { return apply(tx, repo); });
  } else {
    done = apply(ctx, *repo_);
  }
  if (!done) {
    // The internal marker becomes the public error, the same one that a missing token gets, so the
    // caller does not learn why the link was refused.
    if (done.error().Is(ErrNothingConsumed())) {
      logServiceAudit(ctx, kConsumeAction, {}, false, "invalid_or_expired");
      return kernel::Fail(ErrInvalidResetLink());
    }
    if (revocation_failed) {
      kernel::log::Default().Info("auth reset-password session_revocation_failed user=" + shortIdentifier(user_id));
      logServiceAudit(ctx, kRevokeAction, user_id, false, "session_revocation_failed");
    } else {
      logServiceAudit(ctx, kConsumeAction, {}, false, "consume_failed");
    }
    return done;
  }
  // Both success records are written only after the whole change has returned without error, so a
  // rolled-back reset is not recorded as done.
  logServiceAudit(ctx, kRevokeAction, user_id, true, "session_revoked");
  logServiceAudit(ctx, kConsumeAction, user_id, true, "password_reset_success");
  return {};
}

}  // namespace identity
