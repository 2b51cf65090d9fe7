// The e-mailed sign-in code: the challenge that a right password opens, the
// sending of a code with its cooldown and cap, and the verification with its
// attempt count.
#include <openssl/evp.h>

#include <boost/json/object.hpp>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/accounts/auth_email_templates.hpp"
#include "identity/auth_service.hpp"
#include "kernel/base64.hpp"
#include "kernel/random.hpp"
#include "kernel/text.hpp"

namespace identity {

using namespace std::chrono_literals;

namespace {

// The cap counts the codes of this window, whatever the setting's name says.
constexpr auto kEmailOTPCountWindow = 5min;
constexpr std::size_t kChallengeBytes = 32;

constexpr std::string_view kSendAction = "auth.email_otp.send";
constexpr std::string_view kVerifyAction = "auth.email_otp.verify";

// Both the lookup and the deletion of a challenge trim through here, so that blanks around a
// pasted token can't lead them to different keys.
std::string Challenge(std::string_view token) { return std::string(kernel::text::TrimSpace(token)); }

// length decimal digits (6 when not positive) from the secure random source;
// bytes of 250 and above are drawn again so that every digit is equally
// likely.
kernel::Result<std::string> randomNumericCode(int length) {
  if (length <= 0) length = 6;
  std::string code;
  code.reserve(static_cast<std::size_t>(length));
  while (code.size() < static_cast<std::size_t>(length)) {
    // Asks only for the digits still missing: if one of six bytes is rejected, the next round
    // draws a single byte.
    auto bytes = kernel::random::Bytes(static_cast<std::size_t>(length) - code.size());
    if (!bytes) return std::unexpected(bytes.error());
    for (auto b : *bytes) {
      // The 250 accepted values give each digit 25 bytes; 137 becomes '7', while 253 is dropped.
      // Leading zeros are kept because the code is text and not a number.
      if (b < 250) code.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return code;
}

// True for an empty text as well, so the caller compares the length first.
bool AllASCIIDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// SHA-256 over the raw id bytes, the code and the pepper, with colons between. Sending stores this
// value and verification computes it again, so both must agree on every input: a changed pepper
// makes the codes already sent fail. The user id makes equal codes of two users hash differently.
Bytes AuthService::hashEmailOTPCode(const Id& user_id, std::string_view code) const {
  const auto trimmed_code = kernel::text::TrimSpace(code);
  const auto pepper = kernel::text::TrimSpace(cfg_.PasswordPepper);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes out(32);
  unsigned int n = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(md.get(), user_id.Data().data(), Id::kSize);
  EVP_DigestUpdate(md.get(), ":", 1);
  EVP_DigestUpdate(md.get(), trimmed_code.data(), trimmed_code.size());
  EVP_DigestUpdate(md.get(), ":", 1);
  EVP_DigestUpdate(md.get(), pepper.data(), pepper.size());
  EVP_DigestFinal_ex(md.get(), out.data(), &n);
  return out;
}

// Opens the challenge only; no code is sent until SendLoginEmailOTP is called with the returned
// token. The store maps the token's key to the raw bytes of the user id for the configured
// lifetime.
kernel::Result<std::string> AuthService::CreateEmailOTPChallenge(const kernel::Context& ctx, const Id& user_id) const {
  if (!tokens_) return kernel::Fail(ErrTokenStoreNotConfigured());
  if (user_id.Empty()) return kernel::Fail(ErrUserNotFound());
  auto raw = kernel::random::Bytes(kChallengeBytes);
  if (!raw) return std::unexpected(raw.error());
  auto token = kernel::base64::EncodeURL(*raw);
  const auto& id = user_id.Data();
  // The prefix and HashedTokenKey must be the same here, in the lookup and in the deletion, or a
  // challenge would not be found again.
  if (auto set = tokens_->Set(ctx, HashedTokenKey(kEmailOTPChallengeKeyPrefix, token), TokenValue(id.begin(), id.end()),
                              cfg_.EmailOTPChallengeTTL);
      !set) {
    return std::unexpected(set.error());
  }
  return token;
}

// Reads without consuming, so one challenge serves the first sending, resends and repeated
// attempts until a right code deletes it. A blank, unknown or malformed token gives the same
// ErrInvalidToken, as does an absent store; a failing store passes on its own error.
kernel::Result<Id> AuthService::ResolveEmailOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const {
  const auto token = Challenge(challenge);
  if (token.empty() || !tokens_) return kernel::Fail(ErrInvalidToken());
  auto value = tokens_->Get(ctx, HashedTokenKey(kEmailOTPChallengeKeyPrefix, token));
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return kernel::Fail(ErrInvalidToken());
  auto id = Id::FromBytes(**value);
  if (!id) return kernel::Fail(ErrInvalidToken());
  return *id;
}

// Builds the message without sending it. The plain code goes into the template data as well as to
// the builder of the finished bodies, so the job itself must be treated as secret.
kernel::Result<core::email::EmailJob> AuthService::buildLoginEmailOTPJob(const kernel::Context& ctx, const User& user,
                                                                         std::string_view code) const {
  auto mail = buildLoginOTPEmail(ctx, email_branding_.get(), user.first_name, code, cfg_.EmailOTPExpiry);
  if (!mail) return std::unexpected(mail.error());
  auto data = std::make_shared<boost::json::object>();
  (*data)["otp_code"] = code;
  return core::email::EmailJob{.message_type = "login_email_otp",
          .to = user.email,
          .subject = std::move(mail->subject),
          .template_name = "auth.login_email_otp",
          .template_data = std::move(data),
          .text_body = std::move(mail->text_body),
          .html_body = std::move(mail->html_body),
          .attachments = std::move(mail->attachments),
          .tags = {{"message_type", "login_email_otp"}, {"template", "auth_login_email_otp"}}};
}

kernel::Result<void> AuthService::SendLoginEmailOTP(const kernel::Context& ctx, std::string_view challenge) const {
  // Retiring the old code, storing the new one and handing over the e-mail succeed or fail
  // together, so a failed resend doesn't cost the user the earlier code.
  return inOneTransaction(ctx, [&](const kernel::Context& tx) { return sendLoginEmailOTPWrites(tx, challenge); });
}

kernel::Result<void> AuthService::sendLoginEmailOTPWrites(const kernel::Context& ctx,
                                                          std::string_view challenge) const {
  auto user_id = ResolveEmailOTPChallenge(ctx, challenge);
  if (!user_id) return std::unexpected(user_id.error());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // One instant for the cooldown, the window, the expiry and the row's times, so that they can't
  // disagree within a call.
  const auto now = Now();

  auto active = repo_->GetActiveUserEmailLoginOTP(ctx, *user_id, now);
  if (!active) return std::unexpected(active.error());
  // Only a code that can still be used holds the next one back.
  if (active->has_value() && now - (*active)->last_sent_at < cfg_.EmailOTPResendCooldown) {
    logServiceAudit(ctx, kSendAction, *user_id, false, "resend_cooldown");
    return kernel::Fail(ErrEmailOTPRateLimited());
  }
  // The cap applies even when no active code holds the sending back. With a cap of 3, a count of 3
  // in the window refuses the fourth code.
  auto sent = repo_->CountUserEmailLoginOTPSince(ctx, *user_id, now - kEmailOTPCountWindow);
  if (!sent) return std::unexpected(sent.error());
  if (*sent >= cfg_.EmailOTPMaxResendPerHour) {
    logServiceAudit(ctx, kSendAction, *user_id, false, "resend_limit_exceeded");
    return kernel::Fail(ErrEmailOTPResendExceeded());
  }

  // The account is read afresh, since it may have been deactivated after the challenge was opened.
  // Inactive, missing and without an address all give the same error.
  auto user = repo_->GetUserByID(ctx, *user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value() || !(*user)->is_active || kernel::text::TrimSpace((*user)->email).empty()) {
    return kernel::Fail(ErrUserNotFound());
  }
  auto code = randomNumericCode(cfg_.EmailOTPLength);
  if (!code) return std::unexpected(code.error());
  // The e-mail is built before anything is written: a branding that cannot
  // be read sends nothing and stores no code.
  auto job = buildLoginEmailOTPJob(ctx, **user, *code);
  if (!job) return std::unexpected(job.error());
  // The codes still active are retired before the new one is stored, which leaves the newest as
  // the only one to verify against.
  if (auto spent = repo_->InvalidateActiveUserEmailLoginOTPs(ctx, *user_id, now); !spent) return spent;

  UserEmailLoginOTP row;
  row.user_id = *user_id;
  // Only the hash is stored; the plain code leaves through the e-mail job.
  row.otp_hash = hashEmailOTPCode(*user_id, *code);
  row.expires_at = kernel::InstantAfter(now, cfg_.EmailOTPExpiry);
  row.attempt_count = 0;
  row.max_attempts = cfg_.EmailOTPMaxAttempts;
  // Counts the codes of the window including this one, so the first has 1.
  row.resend_count = *sent + 1;
  row.last_sent_at = now;
  // Created at the instant the window and the cooldown are measured by.
  row.created_at = now;
  row.updated_at = now;
  if (auto stored = repo_->CreateUserEmailLoginOTP(ctx, row); !stored) return stored;

  // The code and its e-mail are one transaction: a failed delivery takes the
  // stored code back.
  if (auto delivered = dispatchPreparedEmailJob(ctx, *job); !delivered) return delivered;
  logServiceAudit(ctx, kSendAction, *user_id, true, "otp_sent", {{"resend_count", row.resend_count}});
  return {};
}

// The user travels out through the optional because the transaction's callback returns no value;
// it is filled whenever done holds success.
kernel::Result<User> AuthService::VerifyLoginEmailOTP(const kernel::Context& ctx, std::string_view challenge,
                                                      std::string_view code) const {
  std::optional<User> out;
  auto done = inOneTransaction(
      ctx,
      [&](const kernel::Context& tx) -> kernel::Result<void> {
        auto r = verifyLoginEmailOTPWrites(tx, challenge, code);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
      },
      /*keep_on_refusal=*/true);
  // A refusal for a wrong code still commits, because the attempt it counted must survive; rolling
  // back would allow endless guesses.
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

kernel::Result<User> AuthService::verifyLoginEmailOTPWrites(const kernel::Context& ctx, std::string_view challenge,
                                                            std::string_view code) const {
  auto user_id = ResolveEmailOTPChallenge(ctx, challenge);
  if (!user_id) return std::unexpected(user_id.error());
  const auto trimmed = kernel::text::TrimSpace(code);
  // A malformed code is refused before the repository is asked, so a typing slip such as five
  // digits for six uses up no attempt.
  if (trimmed.size() != static_cast<std::size_t>(cfg_.EmailOTPLength) || !AllASCIIDigits(trimmed)) {
    logServiceAudit(ctx, kVerifyAction, *user_id, false, "invalid_format");
    return kernel::Fail(ErrInvalidEmailOTP());
  }
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // The code is compared by hash within the repository call, which also reports how many attempts
  // are left.
  auto check = repo_->ConsumeUserEmailLoginOTP(ctx, *user_id, hashEmailOTPCode(*user_id, trimmed), Now());
  if (!check) return std::unexpected(check.error());
  if (!check->success) {
    logServiceAudit(ctx, kVerifyAction, *user_id, false, "invalid_otp", {{"attempts_left", check->attempts_left}});
    return kernel::Fail(ErrInvalidEmailOTP());
  }
  auto user = repo_->GetUserByID(ctx, *user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return kernel::Fail(ErrUserNotFound());
  // Deleted only after success: a wrong code leaves the challenge open for another try, and a
  // verified one can't be used to sign in again.
  if (auto dropped = tokens_->Delete(ctx, HashedTokenKey(kEmailOTPChallengeKeyPrefix, Challenge(challenge)));
      !dropped) {
    return std::unexpected(dropped.error());
  }
  logServiceAudit(ctx, kVerifyAction, *user_id, true, "otp_verified");
  return std::move(**user);
}

}  // namespace identity
