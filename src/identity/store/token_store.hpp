#pragma once
// The runtime token store: short-lived entries with per-entry expiry in the
// table auth_runtime_tokens, shared by every process on the database.
// Sessions, refresh locks, challenges, cooldowns, attempt counters and
// one-use tokens live here; nothing is cached in memory.
//
//   identity::DBTokenStore store(core::db::Handle(pool));
//   auto key = identity::HashedTokenKey(identity::kPINActionKeyPrefix, token);
//   store.Set(ctx, key, value, std::chrono::minutes(5));
//   auto taken = store.Take(ctx, key);                  // one caller wins
//   auto attempt = store.Increment(ctx, counter_key, lifetime);
//
// Keys are trimmed of surrounding blanks by every operation. A lifetime of
// zero or less stores an entry that never expires. An entry is expired from
// the instant its expires_at is at or before the clock. Database errors are
// returned unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/handle.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity {

using TokenValue = std::vector<std::uint8_t>;
using TokenClock = std::function<std::chrono::system_clock::time_point()>;

// "token store db is required" and "token store key is required".
const kernel::Error& ErrTokenStoreDBRequired();
const kernel::Error& ErrTokenStoreKeyRequired();

// Whether the account of a user id exists and is active (users.is_active).
enum class AccountState { kMissing, kInactive, kActive };

// What GetWithAccount read.
struct EntriesWithAccount {
  // One per key, in the order given: the value Get would give.
  std::vector<std::optional<TokenValue>> values;
  // The account's state; nullopt when the store did not read it (the caller
  // reads the account itself).
  std::optional<AccountState> account;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // What the access check of every request reads, in one round trip where
  // the store can: the entries of keys, each as Get gives it (an expired one
  // is removed the same way), and the state of the account of user_id. The
  // database store reads both in one statement; this default reads the keys
  // one by one and leaves the account unread.
  virtual kernel::Result<EntriesWithAccount> GetWithAccount(const kernel::Context& ctx, const kernel::Id& user_id,
                                                            const std::vector<std::string>& keys);

  // Removes the entry; an absent or blank key is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, std::string_view key) = 0;

  // The live entry's value; nullopt for an absent, expired or empty entry (an
  // expired one is removed unless a newer entry replaced it meanwhile) or a
  // blank key.
  virtual kernel::Result<std::optional<TokenValue>> Get(const kernel::Context& ctx, std::string_view key) = 0;

  // Writes the entry whatever was stored under the key; created_at stays,
  // updated_at moves. A blank key fails with ErrTokenStoreKeyRequired().
  virtual kernel::Result<void> Set(const kernel::Context& ctx, std::string_view key, const TokenValue& value,
                                   std::chrono::nanoseconds ttl) = 0;

  // Writes the entry only when no live entry holds the key; true exactly when
  // this call created the row. With a positive lifetime an expired entry is
  // removed first; with zero or less an expired entry still holds the key.
  virtual kernel::Result<bool> SetIfNotExists(const kernel::Context& ctx, std::string_view key, const TokenValue& value,
                                              std::chrono::nanoseconds ttl) = 0;

  // One-use consumption for flows that remove the entry before they check it:
  // deletes the live entry and gives its value, in one statement, so that of
  // any number of concurrent callers exactly one gets it. nullopt when there
  // is no live entry (or its value is empty).
  virtual kernel::Result<std::optional<TokenValue>> Take(const kernel::Context& ctx, std::string_view key) = 0;

  // One-use consumption for flows that check an entry first: deletes the
  // entry only while it is live and still holds expected. True for the one
  // caller whose delete removed it; a caller that read a value since replaced
  // leaves the entry as it is.
  virtual kernel::Result<bool> CompareAndDelete(const kernel::Context& ctx, std::string_view key,
                                                const TokenValue& expected) = 0;

  // Optimistic update: replaces the value and lifetime of the live entry
  // only while it still holds expected, in one statement. True for the
  // caller whose update replaced it; false when the entry is absent, expired
  // or holds another value (the caller reads again and retries). A value
  // equal to expected counts as replaced.
  virtual kernel::Result<bool> CompareAndSwap(const kernel::Context& ctx, std::string_view key,
                                              const TokenValue& expected, const TokenValue& value,
                                              std::chrono::nanoseconds ttl) = 0;

  // An attempt counter: stores the next number (1 when there is no live entry
  // or it holds no decimal count) with the given lifetime counted from now,
  // and gives it, in one statement. Concurrent callers get distinct numbers.
  virtual kernel::Result<std::int64_t> Increment(const kernel::Context& ctx, std::string_view key,
                                                 std::chrono::nanoseconds ttl) = 0;
};

// The store on the database. The clock gives the current UTC time (whole
// milliseconds are kept); by default the wall clock. The handle may be the
// pool or an open transaction.
class DBTokenStore final : public TokenStore {
 public:
  explicit DBTokenStore(core::db::Handle db, TokenClock clock = {});

  kernel::Result<void> Delete(const kernel::Context& ctx, std::string_view key) override;
  kernel::Result<std::optional<TokenValue>> Get(const kernel::Context& ctx, std::string_view key) override;
  kernel::Result<void> Set(const kernel::Context& ctx, std::string_view key, const TokenValue& value,
                           std::chrono::nanoseconds ttl) override;
  kernel::Result<bool> SetIfNotExists(const kernel::Context& ctx, std::string_view key, const TokenValue& value,
                                      std::chrono::nanoseconds ttl) override;
  kernel::Result<std::optional<TokenValue>> Take(const kernel::Context& ctx, std::string_view key) override;
  kernel::Result<bool> CompareAndDelete(const kernel::Context& ctx, std::string_view key,
                                        const TokenValue& expected) override;
  kernel::Result<bool> CompareAndSwap(const kernel::Context& ctx, std::string_view key, const TokenValue& expected,
                                      const TokenValue& value, std::chrono::nanoseconds ttl) override;
  kernel::Result<std::int64_t> Increment(const kernel::Context& ctx, std::string_view key,
                                         std::chrono::nanoseconds ttl) override;
  // One statement: the live entries by primary key and the users row by id.
  kernel::Result<EntriesWithAccount> GetWithAccount(const kernel::Context& ctx, const kernel::Id& user_id,
                                                    const std::vector<std::string>& keys) override;

 private:
  // Removes the entry only while it is still expired at now.
  void DeleteExpired(const kernel::Context& ctx, core::db::Executor& db, std::string_view key, core::db::TimePoint now);

  // The clock's time, to the millisecond.
  core::db::TimePoint Now() const;

  core::db::Handle db_;
  TokenClock clock_;
};

// ---- keys ----

// Prefixes of the entries whose identifier is a bearer token.
inline constexpr std::string_view kPINActionKeyPrefix = "auth:pin_action:";
inline constexpr std::string_view kEmailVerifyKeyPrefix = "auth:email_verify:";
inline constexpr std::string_view kInviteKeyPrefix = "auth:invite:";
inline constexpr std::string_view kTOTPChallengeKeyPrefix = "auth:totp_challenge:";
inline constexpr std::string_view kTOTPChallengeAttemptKeyPrefix = "auth:totp_challenge_attempt:";
inline constexpr std::string_view kEmailOTPChallengeKeyPrefix = "auth:email_otp_challenge:";
inline constexpr std::string_view kWebAuthnChallengeKeyPrefix = "auth:webauthn:challenge:";
inline constexpr std::string_view kSSOStateKeyPrefix = "auth:sso_state:";
inline constexpr std::string_view kMicrosoftReauthKeyPrefix = "auth:microsoft_reauth:";
// The invitation resend cooldown: the prefix followed by the user id.
inline constexpr std::string_view kInviteResendCooldownPrefix = "auth:invite:resend:cooldown:";

// The key of an entry named by a bearer token: the prefix followed by the
// lower-case hexadecimal SHA-256 of the token exactly as given (callers trim
// it first where their flow does), so that reading the table yields no usable
// credential.
std::string HashedTokenKey(std::string_view prefix, std::string_view token);

}  // namespace identity
