// The security PIN: its text and stored forms, the check with its attempt
// counter and lock, set-up and change, the forgotten-PIN link and the reset
// of a locked PIN, and the PIN-or-password check of the set-up resets.
#include <openssl/crypto.h>

#include <boost/json/object.hpp>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/accounts/auth_email_templates.hpp"
#include "identity/auth_service.hpp"
#include "identity/sessions/client_ip.hpp"
#include "kernel/base64.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace identity {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kResetTokenBytes = 32;
// The attempt counter is kept per user, while the cooldown for reset mails is kept per address,
// since a forgotten-PIN request knows no user yet.
constexpr std::string_view kAttemptKeyPrefix = "auth:security_pin:attempt:";
constexpr std::string_view kCooldownKeyPrefix = "auth:security_pin:cooldown:";

constexpr std::string_view kMethodPassword = "password";
constexpr std::string_view kMethodMicrosoft = "microsoft";

const kernel::Error& ErrInvalidSecurityPINResetURL() {
  static const kernel::Error err("invalid security pin reset url");
  return err;
}

// Used for the PIN recovered from an older sealed record; hashed records go through verifyPassword
// instead. The size check also keeps the comparison from reading past the shorter text.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Exactly six ASCII digits.
bool WellFormedPIN(std::string_view pin) {
  // Spaces are not tolerated, so callers trim first. "012345" passes with its leading zero, which
  // is why a PIN is handled as text and not as a number; "12345" and "12345a" fail.
  return pin.size() == 6 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives the look-up, the cooldown key and the audit hash of a forgotten-PIN request one form, so
// spellings that differ in case or outer spaces count as the same address.
std::string NormalEmail(std::string_view email) { return kernel::text::ToLowerUnicode(kernel::text::TrimSpace(email)); }

std::string AttemptKey(const Id& user_id) { return std::string(kAttemptKeyPrefix) + user_id.ToString(); }
std::string LockKey(const Id& user_id) { return std::string(kSecurityPINLockKeyPrefix) + user_id.ToString(); }
// Holds a hash of the address, so the address itself does not appear among the store's keys.
std::string CooldownKey(std::string_view email) { return std::string(kCooldownKeyPrefix) + hashIdentifier(email); }

}  // namespace

// ---- stored form ----

std::string normalizePINResetMethod(std::string_view method) {
  // " Microsoft " becomes "microsoft" and a blank method becomes "password". Other values are
  // passed through in lower case, and the callers refuse those they do not know.
  std::string m = kernel::text::ToLowerASCII(kernel::text::TrimSpace(method));
  return m.empty() ? std::string(kMethodPassword) : m;
}

// Writes the salt first, although the hash is the first parameter. The dollar sign does not occur
// in URL-safe base64, so it separates the two without escaping. An empty hash or salt yields an
// empty record, and an empty stored record means that no PIN is set.
Bytes encodeSecurityPINRecord(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> salt) {
  if (hash.empty() || salt.empty()) return {};
  const std::string text = kernel::base64::EncodeURL(salt) + "$" + kernel::base64::EncodeURL(hash);
  return Bytes(text.begin(), text.end());
}

// Reads two layouts: salt and hash, or the same two after a leading "v1". No result is not an
// error by itself: verifySecurityPIN then treats the bytes as an older sealed PIN and tries to
// decrypt them.
std::optional<SecurityPINRecord> decodeSecurityPINRecord(std::span<const std::uint8_t> stored) {
  const std::string_view text = kernel::text::TrimSpace({reinterpret_cast<const char*>(stored.data()), stored.size()});
  std::vector<std::string_view> parts;
  // Splits at each dollar sign and keeps empty parts, so a surplus separator changes the count and
  // the text is rejected instead of being read wrongly.
  for (std::string_view rest = text;;) {
    const auto at = rest.find('$');
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::string_view salt, hash;
  // With S for the salt and H for the hash, "S$H" has two parts and "v1$S$H" has three. Three
  // parts with another first word are not accepted.
  if (parts.size() == 2) {
    salt = parts[0];
    hash = parts[1];
  } else if (parts.size() == 3 && parts[0] == "v1") {
    salt = parts[1];
    hash = parts[2];
  } else {
    return std::nullopt;
  }
  auto s = kernel::base64::DecodeURL(salt);
  auto h = kernel::base64::DecodeURL(hash);
  // Text that merely has the right number of parts is not enough: both must decode and hold at
  // least one byte, or there would be nothing to compare a PIN with.
  if (!s || !h || s->empty() || h->empty()) return std::nullopt;
  return SecurityPINRecord{.hash = std::move(*h), .salt = std::move(*s)};
}

// Uses the same hashing as account passwords, so verifySecurityPIN can check the result with
// verifyPassword; only the packing into one record differs.
kernel::Result<Bytes> AuthService::hashSecurityPIN(std::string_view pin) const {
  auto hashed = hashPassword(pin);
  if (!hashed) return std::unexpected(hashed.error());
  return encodeSecurityPINRecord(hashed->hash, hashed->salt);
}

// ---- attempts and lock ----

kernel::Result<void> AuthService::clearSecurityPINLockState(const kernel::Context& ctx, const Id& user_id) const {
  // Without a token store or a user there is nothing to clear, which counts as success.
  if (!tokens_ || user_id.Empty()) return {};
  // The counter goes before the lock. If its delete fails, the lock is still in place; in the
  // reverse order the PIN would be unlocked with a used-up counter, and the next attempt would
  // lock it again.
  if (auto done = tokens_->Delete(ctx, AttemptKey(user_id)); !done) return done;
  return tokens_->Delete(ctx, LockKey(user_id));
}

// The PIN must already be trimmed. Steps run from lock to user to stored record, and only then is
// an attempt counted and the PIN compared. Input that is not six digits is refused at the top and
// costs no attempt. Success clears counter and lock.
kernel::Result<void> AuthService::verifySecurityPIN(const kernel::Context& ctx, const Id& user_id,
                                                    std::string_view pin) const {
  if (user_id.Empty() || !WellFormedPIN(pin)) return kernel::Fail(ErrInvalidSecurityPIN());
  // A lock that could not be read is no open PIN.
  auto locked = IsSecurityPINBlocked(ctx, user_id);
  if (!locked) return std::unexpected(locked.error());
  // While locked, even the right PIN is refused, and neither the user nor the stored PIN is read.
  if (*locked) {
    logServiceAudit(ctx, "auth.pin.verify", user_id, false, "blocked");
    return kernel::Fail(ErrSecurityPINLocked());
  }
  auto user = GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return kernel::Fail(ErrInvalidToken());
  const Bytes& stored = (*user)->security_pin_hash;
  // Having no PIN is its own error, so that the caller can be led to set-up; it is not counted as
  // a wrong attempt.
  if (stored.empty()) return kernel::Fail(ErrSecurityPINNotSet());
  const auto record = decodeSecurityPINRecord(stored);
  // An older sealed PIN is opened first: a protector that is missing or
  // cannot open it is not the user's failure and is not counted.
  std::optional<Bytes> sealed_pin;
  if (!record) {
    if (!protector_) return kernel::Fail(ErrSecretProtectorNotConfigured());
    auto opened = protector_->Decrypt(stored);
    if (!opened) return std::unexpected(opened.error());
    sealed_pin = std::move(*opened);
  }

  // The attempt takes its slot before the comparison, so that a burst of
  // parallel guesses compares at most the maximum number of PINs: a slot
  // beyond it answers locked without looking at the PIN.
  const std::int64_t max_attempts = cfg_.SecurityPINMaxAttempts;
  std::int64_t slot = 0;
  // Without a token store or with a maximum of zero or less nothing is counted. The slot then
  // stays 0, and the lock branch after the comparison is not entered.
  if (tokens_ && max_attempts > 0) {
    // The counter is given the lock duration as its lifetime, so old attempts are forgotten after
    // a while even without a right PIN.
    auto taken = tokens_->Increment(ctx, AttemptKey(user_id), cfg_.SecurityPINLockDuration);
    if (!taken) return std::unexpected(taken.error());
    slot = *taken;
    // With a maximum of 5, slots 1 to 5 go on to the comparison and slot 6 stops here. That can
    // happen when parallel calls have passed the lock check before the fifth wrong attempt set the
    // lock, so the lock is written here too.
    if (slot > max_attempts) {
      if (auto lock = tokens_->Set(ctx, LockKey(user_id), TokenValue{'1'}, cfg_.SecurityPINLockDuration); !lock) {
        return lock;
      }
      logServiceAudit(ctx, "auth.pin.verify", user_id, false, "blocked");
      return kernel::Fail(ErrSecurityPINLocked());
    }
  }

  // Exactly one of the two forms is present: either the record decoded, or the sealed PIN was
  // opened above.
  const bool correct =
      record ? verifyPassword(pin, record->hash, record->salt)
             : ConstantTimeEqual({reinterpret_cast<const char*>(sealed_pin->data()), sealed_pin->size()}, pin);
  // A right PIN on the last permitted slot still passes. With a maximum of 5, four wrong tries and
  // a right fifth end with no counter left. If the clearing fails, the check as a whole reports
  // that failure.
  if (correct) return clearSecurityPINLockState(ctx, user_id);
  // With a maximum of 5, the wrong attempt in slot 5 sets the lock and gets its own error; later
  // calls are answered as locked. The test for a slot above 0 is needed because with a maximum of
  // 0 the second comparison alone would be true.
  if (slot > 0 && slot >= max_attempts) {
    if (auto locked = tokens_->Set(ctx, LockKey(user_id), TokenValue{'1'}, cfg_.SecurityPINLockDuration); !locked) {
      return locked;
    }
    logServiceAudit(ctx, "auth.pin.verify", user_id, false, "max_attempts_reached_blocked");
    return kernel::Fail(ErrSecurityPINAttemptLimit());
  }
  logServiceAudit(ctx, "auth.pin.verify", user_id, false, "invalid_pin");
  return kernel::Fail(ErrInvalidSecurityPIN());
}

// ---- set-up and change ----

kernel::Result<void> AuthService::SetSecurityPIN(const kernel::Context& ctx, const Id& user_id,
                                                 std::string_view pin) const {
  const auto trimmed = kernel::text::TrimSpace(pin);
  // Checked before the transaction starts, so malformed input causes no database work.
  if (user_id.Empty() || !WellFormedPIN(trimmed)) return kernel::Fail(ErrInvalidSecurityPIN());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // Reading the user and writing the PIN share one transaction, so the answer to whether a PIN
  // exists belongs to the same unit of work as the write.
  auto done = inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto user = repo_->GetUserByID(tx, user_id);
    if (!user) return std::unexpected(user.error());
    if (!user->has_value()) return kernel::Fail(ErrInvalidToken());
    // This path is for the first PIN only; replacing one goes through ChangeSecurityPIN, which
    // asks for the current PIN, or through a reset.
    if (!(*user)->security_pin_hash.empty()) return kernel::Fail(ErrSecurityPINAlreadySet());
    auto stored = hashSecurityPIN(trimmed);
    if (!stored) return std::unexpected(stored.error());
    if (auto set = repo_->SetUserSecurityPIN(tx, user_id, *stored, Now()); !set) return set;
    // Attempts or a lock left from earlier must not count against the new PIN. A failure here
    // fails the whole set-up.
    return clearSecurityPINLockState(tx, user_id);
  });
  if (!done) return done;
  // Logged only after the transaction has succeeded, so the audit does not claim a PIN that was
  // not stored.
  logServiceAudit(ctx, "auth.pin.set", user_id, true, "pin_set");
  return {};
}

kernel::Result<void> AuthService::ChangeSecurityPIN(const kernel::Context& ctx, const Id& user_id,
                                                    std::string_view current_pin, std::string_view new_pin) const {
  const auto current = kernel::text::TrimSpace(current_pin);
  const auto next = kernel::text::TrimSpace(new_pin);
  // Both PINs are checked for their form first. A mistyped new PIN therefore costs no attempt on
  // the current one.
  if (user_id.Empty() || !WellFormedPIN(current) || !WellFormedPIN(next)) {
    return kernel::Fail(ErrInvalidSecurityPIN());
  }
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // A wrong current PIN keeps its counted attempt; a failure leaves nothing.
  auto done = inOneTransaction(
      ctx,
      [&](const kernel::Context& tx) -> kernel::Result<void> {
        // Goes through the counted check, so guessing the current PIN here draws on the same
        // attempts and the same lock as everywhere else that calls it.
        if (auto verified = verifySecurityPIN(tx, user_id, current); !verified) return verified;
        auto stored = hashSecurityPIN(next);
        if (!stored) return std::unexpected(stored.error());
        if (auto set = repo_->SetUserSecurityPIN(tx, user_id, *stored, Now()); !set) return set;
        return clearSecurityPINLockState(tx, user_id);
      },
      /*keep_on_refusal=*/true);
  if (!done) return done;
  logServiceAudit(ctx, "auth.pin.change", user_id, true, "pin_changed");
  return {};
}

// Returns success when one of the two proofs holds. Unlike normalizePINResetMethod, a blank method
// does not fall back to the password but is refused.
kernel::Result<void> AuthService::authorizeWithPINOrPassword(const kernel::Context& ctx, const Id& user_id,
                                                             std::string_view method, std::string_view pin,
                                                             std::string_view password) const {
  const std::string m = kernel::text::ToLowerASCII(kernel::text::TrimSpace(method));
  // Counts attempts and obeys the lock, because it uses the full PIN check and not a bare
  // comparison.
  if (m == "pin") return verifySecurityPIN(ctx, user_id, kernel::text::TrimSpace(pin));
  if (m != kMethodPassword) return kernel::Fail(ErrInvalidReauthMethod());
  auto user = GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return kernel::Fail(ErrInvalidToken());
  if (!verifyPassword(password, (*user)->password_hash, (*user)->salt_value)) {
    return kernel::Fail(ErrInvalidCredentials());
  }
  return {};
}

// ---- forgotten PIN and reset ----

kernel::Result<void> AuthService::createAndSendSecurityPINReset(const kernel::Context& ctx, const User& user,
                                                                std::string_view requested_ip,
                                                                std::string_view user_agent) const {
  // With no reset address configured the feature is off: nothing is stored or sent, and the
  // callers see success.
  if (kernel::text::TrimSpace(cfg_.SecurityPINResetURL).empty()) {
    kernel::log::Default().Info("auth pin-reset email skipped: AUTH_SECURITY_PIN_RESET_URL is empty");
    return {};
  }
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // The raw token goes into the link. On return, resetSecurityPINWrites finds the request through
  // the SHA-256 digest of that token.
  auto token = randomToken(kResetTokenBytes);
  if (!token) return std::unexpected(token.error());
  // One instant serves for the expiry of the new token and for ending the older ones, so both
  // refer to the same moment.
  const auto now = Now();

  SecurityPINResetToken record;
  fillResetRequest(record, user.id, *token, kernel::InstantAfter(now, cfg_.SecurityPINResetTTL), requested_ip,
                   user_agent, ip_protector_.get());
  const std::string link = buildResetLink(cfg_.SecurityPINResetURL, *token);
  // Tested before any write, so a reset address that gives no link leaves the user's earlier
  // tokens untouched.
  if (link.empty()) return kernel::Fail(ErrInvalidSecurityPINResetURL());
  // Before anything is written: an e-mail whose branding cannot be read is
  // not sent, and no link is stored for it.
  auto mail = buildSecurityPINResetEmail(ctx, email_branding_.get(), user.first_name, link, cfg_.SecurityPINResetTTL);
  if (!mail) return std::unexpected(mail.error());
  // Takes the subject, bodies and attachments out of the prepared mail, which must not be used
  // after this point.
  const core::email::EmailJob job{
      .message_type = "security_pin_reset",
      .to = user.email,
      .subject = std::move(mail->subject),
      .template_name = "auth.security_pin_reset",
      .text_body = std::move(mail->text_body),
      .html_body = std::move(mail->html_body),
      .attachments = std::move(mail->attachments),
      .tags = {{"message_type", "security_pin_reset"}, {"template", "auth_security_pin_reset"}}};

  // Gives null when the repository does not support transactions; the code after the branch then
  // writes without one.
  auto* transactional = dynamic_cast<TransactionalRepository*>(repo_.get());
  // Needs the repository, the outbox and the serializer together. Ending old tokens, storing the
  // new one and queuing the mail then succeed or fail as one, so no link is stored without its
  // mail and no mail goes out for a link that was not stored.
  if (transactional != nullptr && email_outbox_ && email_serializer_) {
    return transactional->WithTransaction(
        ctx, [&](const kernel::Context& tx, Repository& repo, EmailOutboxWriter& outbox) -> kernel::Result<void> {
          // Must come before the new token is created: it ends the user's active tokens, and in
          // the other order it would end the new one as well.
          if (auto done = repo.InvalidateActiveSecurityPINResetTokensByUserID(tx, user.id, now); !done) return done;
          if (auto done = repo.CreateSecurityPINResetToken(tx, record); !done) return done;
          return persistEmailOutbox(tx, &outbox, job);
        });
  }
  // The same steps without a shared transaction. If the last one fails, the older tokens stay
  // ended and the new one stays stored, but the caller learns of the error and can ask again.
  if (auto done = repo_->InvalidateActiveSecurityPINResetTokensByUserID(ctx, user.id, now); !done) return done;
  if (auto done = repo_->CreateSecurityPINResetToken(ctx, record); !done) return done;
  return dispatchPreparedEmailJob(ctx, job);
}

kernel::Result<void> AuthService::ForgotSecurityPIN(const kernel::Context& ctx, std::string_view email,
                                                    std::string_view requested_ip, std::string_view user_agent) const {
  // Stays alive until the function returns, whichever branch that is, so it has to remain the
  // first local for its span to cover the whole request.
  const MinimumDuration wait{.minimum = cfg_.ForgotSecurityPINMinDuration};
  const std::string address = NormalEmail(email);
  // The audit gets the first 12 characters of the hash, enough to relate entries to each other
  // without writing down the address.
  const boost::json::object metadata{{"email_sha256", hashIdentifier(address).substr(0, 12)}};
  // An empty address is answered with success like other requests; only the audit shows the
  // difference.
  if (address.empty()) {
    logServiceAudit(ctx, "auth.pin.forgot.request", {}, false, "empty_email", metadata);
    return {};
  }
  const std::string key = CooldownKey(address);
  // The cooldown needs both a token store and a positive duration; if either is lacking, requests
  // are not held back.
  const bool cooldown = tokens_ && cfg_.ForgotSecurityPINCooldown > 0ns;
  if (cooldown) {
    auto held = tokens_->Get(ctx, key);
    if (!held) return std::unexpected(held.error());
    // A request within the cooldown sends nothing but still returns success, so the sender sees no
    // difference.
    if (held->has_value()) {
      logServiceAudit(ctx, "auth.pin.forgot.cooldown", {}, true, "cooldown_active", metadata);
      return {};
    }
  }
  // Called at the end and not at the start, so a request that failed on the way does not block the
  // next try.
  const auto mark = [&]() -> kernel::Result<void> {
    if (!cooldown) return {};
    return tokens_->Set(ctx, key, TokenValue{'1'}, cfg_.ForgotSecurityPINCooldown);
  };
  if (!repo_) {
    logServiceAudit(ctx, "auth.pin.forgot.lookup", {}, false, "lookup_failed", metadata);
    return mark();
  }
  // A failed look-up is no unknown address: nothing is marked.
  auto user = repo_->GetUserByEmail(ctx, address);
  if (!user) {
    logServiceAudit(ctx, "auth.pin.forgot.lookup", {}, false, "lookup_failed", metadata);
    return std::unexpected(user.error());
  }
  // An unknown address is audited as hidden and answered with success. It gets a cooldown mark
  // just as a known one does, so a second request behaves alike for both.
  if (!user->has_value()) {
    logServiceAudit(ctx, "auth.pin.forgot.request", {}, true, "account_not_found_hidden", metadata);
  } else if (auto issued = createAndSendSecurityPINReset(ctx, **user, requested_ip, user_agent); !issued) {
    // The error is returned without setting the mark, and the user can repeat the request at once.
    logServiceAudit(ctx, "auth.pin.forgot.issue", (*user)->id, false, "issue_failed", metadata);
    return issued;
  } else {
    logServiceAudit(ctx, "auth.pin.forgot.issue", (*user)->id, true, "enqueued", metadata);
  }
  return mark();
}

// For a signed-in user whose PIN is locked. The order is lock state, user, proof of identity,
// cooldown, mail; the cooldown mark is written last, after the mail was issued.
kernel::Result<void> AuthService::RequestSecurityPINReset(const kernel::Context& ctx, const Id& user_id,
                                                          std::string_view method, std::string_view password,
                                                          std::string_view reauth_token, std::string_view requested_ip,
                                                          std::string_view user_agent) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  const std::string m = normalizePINResetMethod(method);
  auto locked = IsSecurityPINBlocked(ctx, user_id);
  if (!locked) return std::unexpected(locked.error());
  // Only a locked PIN can be reset this way; otherwise the user is expected to know it or to use
  // the forgotten-PIN request.
  if (!*locked) return kernel::Fail(ErrSecurityPINNotBlocked());
  auto user = GetUserByID(ctx, user_id);
  if (!user) return std::unexpected(user.error());
  if (!user->has_value()) return kernel::Fail(ErrInvalidToken());
  const User& u = **user;
  const boost::json::object metadata{{"trigger", "blocked_reset_button"}};

  if (m == kMethodPassword) {
    const auto trimmed = kernel::text::TrimSpace(password);
    if (trimmed.empty()) return kernel::Fail(ErrInvalidPINResetPassword());
    if (!verifyPassword(trimmed, u.password_hash, u.salt_value)) {
      logServiceAudit(ctx, "auth.pin.reset.issue", user_id, false, "invalid_password", metadata);
      return kernel::Fail(ErrInvalidPINResetPassword());
    }
  } else if (m == kMethodMicrosoft) {
    // Consumes the token for exactly one purpose, so a sign-in confirmed for something else does
    // not count here.
    if (auto consumed = consumeMicrosoftReauthToken(ctx, user_id, kMicrosoftPurposePINResetRequest, reauth_token);
        !consumed) {
      logServiceAudit(ctx, "auth.pin.reset.issue", user_id, false, "invalid_sso_reauth", metadata);
      return consumed;
    }
  } else {
    return kernel::Fail(ErrInvalidReauthMethod());
  }

  // The proof above is used up whether or not the cooldown lets this through.
  const std::string key = CooldownKey(u.email);
  const bool cooldown = tokens_ && cfg_.ForgotSecurityPINCooldown > 0ns;
  if (cooldown) {
    auto held = tokens_->Get(ctx, key);
    if (!held) return std::unexpected(held.error());
    // Says openly that it is too early, unlike ForgotSecurityPIN: the user is already known here,
    // so there is no account to hide.
    if (held->has_value()) return kernel::Fail(ErrSecurityPINResetRatelimit());
  }
  if (auto issued = createAndSendSecurityPINReset(ctx, u, requested_ip, user_agent); !issued) return issued;
  if (cooldown) {
    // Written only after a successful issue, so a failed mail leaves the user free to try again.
    if (auto marked = tokens_->Set(ctx, key, TokenValue{'1'}, cfg_.ForgotSecurityPINCooldown); !marked) return marked;
  }
  logServiceAudit(ctx, "auth.pin.reset.issue", user_id, true, "requested_by_user", metadata);
  return {};
}

// Wraps the whole reset in one transaction, so that the used link, the new PIN and the cleared
// lock belong together. keep_on_refusal is not passed, as this path counts no PIN attempt.
kernel::Result<void> AuthService::ResetSecurityPIN(const kernel::Context& ctx, std::string_view raw_token,
                                                   std::string_view method, std::string_view password,
                                                   std::string_view reauth_token, std::string_view new_pin) const {
  return inOneTransaction(ctx, [&](const kernel::Context& tx) {
    return resetSecurityPINWrites(tx, raw_token, method, password, reauth_token, new_pin);
  });
}

// Two ways to the same end. With a password, the user comes from the link's token and must also
// give the account password; with Microsoft, the user comes from the re-authentication token and
// the link's token is not consulted.
kernel::Result<void> AuthService::resetSecurityPINWrites(const kernel::Context& ctx, std::string_view raw_token,
                                                         std::string_view method, std::string_view password,
                                                         std::string_view reauth_token,
                                                         std::string_view new_pin) const {
  const std::string m = normalizePINResetMethod(method);
  const auto token = kernel::text::TrimSpace(raw_token);
  const auto secret = kernel::text::TrimSpace(password);
  const auto pin = kernel::text::TrimSpace(new_pin);
  // The new PIN is judged before link or re-authentication token are touched, so a typing error
  // uses up neither.
  if (!WellFormedPIN(pin)) return kernel::Fail(ErrInvalidSecurityPIN());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // The look-up and the consuming of the link get the same instant, so the link cannot expire
  // between the two by the clock alone.
  const auto now = Now();

  if (m == kMethodPassword) {
    if (token.empty()) return kernel::Fail(ErrInvalidResetLink());
    const auto digest = sha256Digest(token);
    // Only reads the link's user. Consuming waits until the password is known to be right.
    auto user = repo_->GetActiveSecurityPINResetTokenUser(ctx, digest, now);
    if (!user) {
      logServiceAudit(ctx, "auth.pin.reset.lookup", {}, false, "lookup_failed");
      return std::unexpected(user.error());
    }
    // Unknown, used and expired links share one answer.
    if (!user->has_value() || (*user)->id.Empty()) {
      logServiceAudit(ctx, "auth.pin.reset.lookup", {}, false, "invalid_or_expired");
      return kernel::Fail(ErrInvalidResetLink());
    }
    const User& u = **user;
    if (secret.empty()) return kernel::Fail(ErrInvalidPINResetPassword());
    // A wrong password leaves the link as it is, so the user can try again with it.
    if (!verifyPassword(secret, u.password_hash, u.salt_value)) {
      logServiceAudit(ctx, "auth.pin.reset.password", u.id, false, "invalid_password");
      return kernel::Fail(ErrInvalidPINResetPassword());
    }
    auto stored = hashSecurityPIN(pin);
    if (!stored) return std::unexpected(stored.error());
    // Takes the link and sets the PIN in one repository call; the new PIN is hashed beforehand so
    // that a hashing failure does not cost the link.
    auto consumed = repo_->ConsumeSecurityPINResetTokenAndSetPIN(ctx, digest, *stored, now);
    if (!consumed) {
      logServiceAudit(ctx, "auth.pin.reset.consume", {}, false, "consume_failed");
      return std::unexpected(consumed.error());
    }
    // The link was valid at the look-up but may have been used since, for instance by a second
    // request sent in parallel. The one that did not consume it ends here.
    if (!consumed->consumed || consumed->user_id.Empty()) {
      logServiceAudit(ctx, "auth.pin.reset.consume", {}, false, "invalid_or_expired");
      return kernel::Fail(ErrInvalidResetLink());
    }
    // Clears the state of the user named by the consumed link. Without this the new PIN would
    // still be refused until the old lock ran out.
    if (auto cleared = clearSecurityPINLockState(ctx, consumed->user_id); !cleared) return cleared;
    logServiceAudit(ctx, "auth.pin.reset.consume", consumed->user_id, true, "pin_reset_success");
    return {};
  }

  if (m == kMethodMicrosoft) {
    // Accepts a token issued for either step of the reset, requesting or confirming, and returns
    // the user it belongs to. It is the only source of the user id on this path.
    auto user_id = consumeMicrosoftReauthTokenForPurposes(
        ctx, {std::string(kMicrosoftPurposePINResetRequest), std::string(kMicrosoftPurposePINResetConfirm)},
        reauth_token);
    if (!user_id) {
      logServiceAudit(ctx, "auth.pin.reset.microsoft", {}, false, "invalid_sso_reauth");
      return std::unexpected(user_id.error());
    }
    auto user = GetUserByID(ctx, *user_id);
    if (!user) return std::unexpected(user.error());
    if (!user->has_value() || (*user)->id.Empty()) return kernel::Fail(ErrInvalidToken());
    auto stored = hashSecurityPIN(pin);
    if (!stored) return std::unexpected(stored.error());
    if (auto set = repo_->SetUserSecurityPIN(ctx, *user_id, *stored, now); !set) return set;
    // A link mailed earlier would otherwise still work and could replace the PIN just set. The
    // password path consumes its own link instead.
    if (auto done = repo_->InvalidateActiveSecurityPINResetTokensByUserID(ctx, *user_id, now); !done) return done;
    if (auto cleared = clearSecurityPINLockState(ctx, *user_id); !cleared) return cleared;
    logServiceAudit(ctx, "auth.pin.reset.microsoft", *user_id, true, "pin_reset_success");
    return {};
  }
  // Reached by a method that is neither of the two; a blank one was already turned into "password"
  // above.
  return kernel::Fail(ErrInvalidReauthMethod());
}

}  // namespace identity
