// Checking PIN action tokens: the entry "auth:pin_action:" (hashed token)
// holds "<user id>|<action>" or "<user id>|<action>|<session id>".
#include <openssl/crypto.h>

#include "identity/auth_service.hpp"
#include "identity/pin_actions.hpp"
#include "kernel/text.hpp"

namespace identity {
namespace {

// The size test must come first, because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Empty parts are kept: "a||b" gives three parts and an empty string gives one. The parts are
// views into the input, which must outlive them.
std::vector<std::string_view> SplitBar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto bar = s.find('|');
    parts.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return parts;
    s.remove_prefix(bar + 1);
  }
}

}  // namespace

// Checks the token but leaves the entry in place, so the same token can be presented again.
kernel::Result<void> AuthService::ValidateSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                                          std::string_view action,
                                                                          std::string_view token,
                                                                          std::string_view session_id) const {
  return validateSecurityPINActionToken(ctx, user_id, action, token, session_id, false);
}

// Makes the same checks and then removes the entry, so that a token passes here once.
kernel::Result<void> AuthService::ConsumeSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                                         std::string_view action,
                                                                         std::string_view token,
                                                                         std::string_view session_id) const {
  return validateSecurityPINActionToken(ctx, user_id, action, token, session_id, true);
}

// Looks the token up by its hash and compares the stored user, action and, if present, session
// with the caller's. Each refusal returns the same ErrInvalidPINAction, so the caller does not
// learn which check failed.
kernel::Result<void> AuthService::validateSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                                 std::string_view action, std::string_view token,
                                                                 std::string_view session_id, bool consume) const {
  const auto refused = [] { return std::unexpected(ErrInvalidPINAction()); };
  if (user_id.Empty()) return refused();
  const std::string normalized = normalizeSensitiveAction(action);
  const std::string_view trimmed_token = kernel::text::TrimSpace(token);
  if (normalized.empty() || trimmed_token.empty() || !tokens_) return refused();

  const std::string key = HashedTokenKey(kPINActionKeyPrefix, trimmed_token);
  auto stored = tokens_->Get(ctx, key);
  // A failed read is refused like a missing entry, so no token passes while the store cannot be
  // read.
  if (!stored || !stored->has_value()) return refused();
  const TokenValue& value = **stored;
  const auto parts = SplitBar({reinterpret_cast<const char*>(value.data()), value.size()});
  if (parts.size() != 2 && parts.size() != 3) return refused();
  // Every comparison runs, so the time taken does not tell which part differed.
  bool ok = ConstantTimeEqual(parts[0], user_id.ToString());
  // The &= operator evaluates its right side even when ok is already false, which && would not do.
  ok &= ConstantTimeEqual(parts[1], normalized);
  // An entry with two parts is not bound to a session, and session_id is then ignored. With three
  // parts an empty session id is refused.
  if (parts.size() == 3) {
    const std::string_view sid = kernel::text::TrimSpace(session_id);
    ok &= !sid.empty() && ConstantTimeEqual(parts[2], sid);
  }
  if (!ok) return refused();
  // Deleting comes after the comparisons, so an attempt with the wrong user, action or session
  // does not use up the token.
  if (consume) {
    // One use: only the caller whose delete removed the entry passes.
    auto deleted = tokens_->CompareAndDelete(ctx, key, value);
    if (!deleted || !*deleted) return refused();
  }
  return {};
}

}  // namespace identity
