// PIN action tokens: issued after a right PIN for one action, and checked at
// the guarded routes. The entry "auth:pin_action:" (hashed token) holds
// "<user id>|<action>" or "<user id>|<action>|<session id>".
#include <openssl/crypto.h>

#include <boost/json/object.hpp>

#include "identity/accounts/auth_dispatch.hpp"
#include "identity/auth_service.hpp"
#include "identity/pin/pin_actions.hpp"
#include "kernel/text.hpp"

namespace identity {
namespace {

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides; a differing length therefore returns early. Two empty strings count as equal, which is
// why callers have to rule out empty values where these must not match.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps empty parts and returns at least one: "u1|act|s1" gives three parts, "u1|" gives "u1" and
// an empty one, and an empty text gives a single empty part. The parts are views into the text
// passed in and must not outlive it.
std::vector<std::string_view> SplitBar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto bar = s.find('|');
    parts.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return parts;
    // Skips the part and its bar. When the bar was the last character, the rest is empty and the
    // next round adds one empty part before it returns.
    s.remove_prefix(bar + 1);
  }
}

constexpr std::size_t kActionTokenBytes = 24;

}  // namespace

// Issues a token tied to user and action only. Its entry has two parts, so the later check accepts
// it whatever session the caller names.
kernel::Result<std::string> AuthService::VerifySecurityPINForAction(const kernel::Context& ctx, const Id& user_id,
                                                                    std::string_view pin,
                                                                    std::string_view action) const {
  return verifySecurityPINForAction(ctx, user_id, pin, action, {});
}

// Issues a token that also carries the session. A blank session id is left out of the entry, which
// then equals one from the variant without a session.
kernel::Result<std::string> AuthService::VerifySecurityPINForActionInSession(const kernel::Context& ctx,
                                                                             const Id& user_id, std::string_view pin,
                                                                             std::string_view action,
                                                                             std::string_view session_id) const {
  return verifySecurityPINForAction(ctx, user_id, pin, action, session_id);
}

// Runs the check and the write of the token in one transaction. The transaction's callback returns
// no value, so the token leaves it through a local variable, which is filled whenever the callback
// succeeds.
kernel::Result<std::string> AuthService::verifySecurityPINForAction(const kernel::Context& ctx, const Id& user_id,
                                                                    std::string_view pin, std::string_view action,
                                                                    std::string_view session_id) const {
  std::optional<std::string> out;
  auto done = inOneTransaction(
      ctx,
      [&](const kernel::Context& tx) -> kernel::Result<void> {
        auto r = verifySecurityPINForActionWrites(tx, user_id, pin, action, session_id);
        // A wrong PIN comes back as an error here, yet its counted attempt has to last; that is
        // what keep_on_refusal is set for below.
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
      },
      /*keep_on_refusal=*/true);
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

// Order matters: PIN, then action, then token store, then the new token. The caller gets the raw
// token only after its entry has been stored.
kernel::Result<std::string> AuthService::verifySecurityPINForActionWrites(const kernel::Context& ctx, const Id& user_id,
                                                                          std::string_view pin, std::string_view action,
                                                                          std::string_view session_id) const {
  // A missing user gets the same answer as a wrong PIN.
  if (user_id.Empty()) return kernel::Fail(ErrInvalidSecurityPIN());
  // The PIN first: a right PIN with a bad action still clears the count.
  if (auto verified = verifySecurityPIN(ctx, user_id, kernel::text::TrimSpace(pin)); !verified) {
    return std::unexpected(verified.error());
  }
  const std::string normalized = normalizeSensitiveAction(action);
  // Reached only with a right PIN, so a caller with a wrong one learns nothing about whether the
  // action was acceptable.
  if (normalized.empty()) return kernel::Fail("action is required");
  if (!tokens_) return kernel::Fail(ErrTokenStoreNotConfigured());
  auto token = randomToken(kActionTokenBytes);
  if (!token) return std::unexpected(token.error());
  // For user "u1", normalized action "act" and session "s1" the value is "u1|act|s1"; without a
  // session it is "u1|act". No part may contain a bar, because the check counts the parts after
  // splitting and would assign them wrongly or refuse the entry.
  std::string value = user_id.ToString() + "|" + normalized;
  if (const auto sid = kernel::text::TrimSpace(session_id); !sid.empty()) value += "|" + std::string(sid);
  // The store sees the token only in hashed form, as part of the key, so the returned string is
  // the one copy the caller can present later. The entry expires by itself after the configured
  // time.
  if (auto stored = tokens_->Set(ctx, HashedTokenKey(kPINActionKeyPrefix, *token),
                                 TokenValue(value.begin(), value.end()), cfg_.SecurityPINActionTokenTTL);
      !stored) {
    return std::unexpected(stored.error());
  }
  logServiceAudit(ctx, "auth.pin.verify", user_id, true, "pin_verified", {{"action", normalized}});
  return std::move(*token);
}

// Leaves the entry in place, so the same token can pass again until it expires or is consumed.
// With no session given, an entry that names a session is refused.
kernel::Result<void> AuthService::ValidateSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                                 std::string_view action,
                                                                 std::string_view token) const {
  return validateSecurityPINActionToken(ctx, user_id, action, token, {}, false);
}

// Removes the entry on success, which makes the token good for one request. The session rule is
// the same as for the validating variant.
kernel::Result<void> AuthService::ConsumeSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                                std::string_view action, std::string_view token) const {
  return validateSecurityPINActionToken(ctx, user_id, action, token, {}, true);
}

// Checks without using the token up. The session matters only for entries that were issued with
// one.
kernel::Result<void> AuthService::ValidateSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                                          std::string_view action,
                                                                          std::string_view token,
                                                                          std::string_view session_id) const {
  return validateSecurityPINActionToken(ctx, user_id, action, token, session_id, false);
}

// As the validating variant with a session, but a token that passes is gone afterwards.
kernel::Result<void> AuthService::ConsumeSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                                         std::string_view action,
                                                                         std::string_view token,
                                                                         std::string_view session_id) const {
  return validateSecurityPINActionToken(ctx, user_id, action, token, session_id, true);
}

// Common path of the four public variants: normalize the input, read the entry, let
// judgePINActionEntry decide. The action is normalized just as when the token was issued;
// otherwise the same action in another spelling would not match.
kernel::Result<void> AuthService::validateSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                                 std::string_view action, std::string_view token,
                                                                 std::string_view session_id, bool consume) const {
  const std::string normalized = normalizeSensitiveAction(action);
  const std::string_view trimmed_token = kernel::text::TrimSpace(token);
  // Bad input and an absent token store share one error, so the caller cannot tell them from a
  // token that is unknown.
  if (user_id.Empty() || normalized.empty() || trimmed_token.empty() || !tokens_) {
    return kernel::Fail(ErrInvalidPINAction());
  }
  const std::string key = HashedTokenKey(kPINActionKeyPrefix, trimmed_token);
  auto stored = tokens_->Get(ctx, key);
  // A store that fails to answer is reported as unavailable, not as a refused token, so an outage
  // does not look like a missing PIN.
  if (!stored) return std::unexpected(IdentityStoreUnavailable(stored.error()));
  return judgePINActionEntry(ctx, key, *stored, user_id, normalized, session_id, consume);
}

// Decides on an entry already read, which lets both the direct check and the combined access-token
// check use it. The key must be the one the entry was read under, and the action must already be
// normalized. Each refusal gives the same error.
kernel::Result<void> AuthService::judgePINActionEntry(const kernel::Context& ctx, const std::string& key,
                                                      const std::optional<TokenValue>& stored, const Id& user_id,
                                                      std::string_view normalized_action, std::string_view session_id,
                                                      bool consume) const {
  const auto refused = [] { return std::unexpected(ErrInvalidPINAction()); };
  // No entry means that the token was never issued, has expired or was already consumed.
  if (!stored) return refused();
  const TokenValue& value = *stored;
  // The parts point into the stored value, which the caller keeps alive for the length of this
  // call.
  const auto parts = SplitBar({reinterpret_cast<const char*>(value.data()), value.size()});
  if (parts.size() != 2 && parts.size() != 3) return refused();
  // Every comparison runs, so the time taken does not tell which part differed.
  bool ok = ConstantTimeEqual(parts[0], user_id.ToString());
  ok &= ConstantTimeEqual(parts[1], normalized_action);
  if (parts.size() == 3) {
    const std::string_view sid = kernel::text::TrimSpace(session_id);
    // An entry bound to a session needs a session from the caller: for "u1|act|s1" a blank id
    // fails before any comparison, and "s2" fails in it.
    ok &= !sid.empty() && ConstantTimeEqual(parts[2], sid);
  }
  if (!ok) return refused();
  // Comes after the comparisons, so presenting a token with the wrong user, action or session does
  // not use it up.
  if (consume) {
    // One use: only the caller whose delete removed the entry passes.
    auto deleted = tokens_->CompareAndDelete(ctx, key, value);
    // If the delete fails, the request is stopped although the token matched, because its single
    // use could not be secured.
    if (!deleted) return std::unexpected(IdentityStoreUnavailable(deleted.error()));
    if (!*deleted) return refused();
  }
  return {};
}

kernel::Result<void> AuthService::CheckSecurityPINActionForAccessToken(const kernel::Context& ctx,
                                                                       std::string_view access_token, const Id& user_id,
                                                                       std::string_view action,
                                                                       std::string_view pin_token, bool consume) const {
  // Without an access token there is no session to compare, so only entries without a session can
  // pass.
  if (access_token.empty()) return validateSecurityPINActionToken(ctx, user_id, action, pin_token, {}, consume);
  const std::string normalized = normalizeSensitiveAction(action);
  const std::string_view trimmed_token = kernel::text::TrimSpace(pin_token);
  // Only noted here and acted on after the access token has been checked; an early return would
  // report a PIN problem to someone whose sign-in has ended.
  const bool usable = !user_id.Empty() && !normalized.empty() && !trimmed_token.empty() && tokens_;
  // When the PIN input is unusable the key stays empty, and the access token is still checked.
  const std::string key = usable ? HashedTokenKey(kPINActionKeyPrefix, trimmed_token) : std::string();
  // The access token is checked first (a cookie that stopped being valid is
  // a sign-in problem, not a missing PIN); its read brings the PIN action
  // entry along.
  auto check = checkAccessToken(ctx, access_token, key);
  if (!check) return std::unexpected(check.error());
  if (!usable) return kernel::Fail(ErrInvalidPINAction());
  // The session id comes from the checked access token, not from the caller, so an entry bound to
  // another session does not pass.
  return judgePINActionEntry(ctx, key, check->extra, user_id, normalized, check->session_id, consume);
}

}  // namespace identity
