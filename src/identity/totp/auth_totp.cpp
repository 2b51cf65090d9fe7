// The TOTP second factor: set-up and confirmation of the secret, the code
// check (each code accepted once), switching off and removal, and the
// challenge that links a sign-in's password step to its code step.
#include "identity/accounts/auth_dispatch.hpp"
#include "identity/auth_service.hpp"
#include "identity/totp/totp.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace {

constexpr std::size_t kChallengeBytes = 32;
// Tries per challenge. CompleteTOTPChallenge lets tries 1 to 5 compare a code; a wrong fifth one
// ends the challenge.
constexpr std::int64_t kMaxChallengeAttempts = 5;


// The entry holds the bare bytes of the user id, which Id::FromBytes turns back when the challenge
// is resolved or consumed.
TokenValue IdValue(const Id& id) { return TokenValue(id.Data().begin(), id.Data().end()); }

// One token names both the challenge and its attempt counter, under different prefixes. The hash
// covers the token exactly as given, so both keys must be built from the same trimmed text.
std::string ChallengeKey(std::string_view token) { return HashedTokenKey(kTOTPChallengeKeyPrefix, token); }
std::string AttemptKey(std::string_view token) { return HashedTokenKey(kTOTPChallengeAttemptKeyPrefix, token); }

}  // namespace

std::int64_t AuthService::TOTPChallengeMaxAttempts() { return kMaxChallengeAttempts; }

// ---- set-up ----

kernel::Result<std::string> AuthService::openTOTPSecret(const UserTOTP& row) const {
  if (!protector_) return kernel::Fail(ErrSecretProtectorNotConfigured());
  auto opened = protector_->Decrypt(row.secret_encrypted);
  if (!opened) return std::unexpected(opened.error());
  return std::string(opened->begin(), opened->end());
}

// An enabled factor is refused, a stored secret that is not enabled is shown again, and only a
// user without a stored secret gets a new one. Opening the set-up twice therefore shows the same
// secret, and an authenticator app that already took it keeps matching.
kernel::Result<TOTPSetupResult> AuthService::SetupTOTP(const kernel::Context& ctx, const Id& user_id,
                                                       std::string_view account_name) const {
  if (!protector_) return kernel::Fail(ErrSecretProtectorNotConfigured());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  if (row->has_value() && !(*row)->secret_encrypted.empty()) {
    // A working second factor is not handed out to whoever holds a session:
    // only a pending or switched-off set-up shows its secret again.
    if ((*row)->enabled) return kernel::Fail(ErrTOTPAlreadyEnabled());
    auto secret = openTOTPSecret(**row);
    if (!secret) return std::unexpected(secret.error());
    return TOTPSetupResult{.secret = *secret,
                           .url = totp::buildTOTPAuthURL(cfg_.TOTPIssuer, account_name, *secret),
                           .issuer = cfg_.TOTPIssuer};
  }
  // Checked before a secret is made, so a call that fails here stores nothing.
  if (cfg_.TOTPIssuer.empty()) return kernel::Fail("Issuer must be set");
  if (account_name.empty()) return kernel::Fail("AccountName must be set");
  auto secret = totp::NewSecret();
  if (!secret) return std::unexpected(secret.error());
  auto sealed = protector_->Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size()));
  if (!sealed) return std::unexpected(sealed.error());
  UserTOTP stored;
  stored.user_id = user_id;
  stored.secret_encrypted = std::move(*sealed);
  stored.enabled = false;
  // The row is saved as not enabled, so VerifyTOTP refuses it until ConfirmTOTP has accepted a
  // code. The secret is returned only once the save succeeded, so nobody is shown one that was not
  // stored.
  if (auto saved = repo_->UpsertUserTOTP(ctx, stored); !saved) return std::unexpected(saved.error());
  return TOTPSetupResult{.secret = *secret,
                         .url = totp::NewKeyURL(cfg_.TOTPIssuer, account_name, *secret),
                         .issuer = cfg_.TOTPIssuer};
}

kernel::Result<bool> AuthService::ConfirmTOTP(const kernel::Context& ctx, const Id& user_id,
                                              std::string_view code) const {
  if (!repo_) return kernel::Fail(ErrInvalidToken());
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  // A user without a set-up is an error here, while a code that matches no step is a plain false.
  if (!row->has_value()) return kernel::Fail(ErrInvalidToken());
  auto secret = openTOTPSecret(**row);
  if (!secret) return std::unexpected(secret.error());
  const auto step = totp::MatchStep(*secret, code, Now());
  if (!step) return false;
  // Switching on records the code's step, so the same code cannot also sign
  // in.
  return repo_->RecordUserTOTPStep(ctx, user_id, totp::StepStart(*step), true);
}

// False covers a wrong code, a code already used, and a factor that is absent or switched off.
// Errors are left for failed reads, writes and decryption, so a caller can tell a refusal from a
// breakdown.
kernel::Result<bool> AuthService::VerifyTOTP(const kernel::Context& ctx, const Id& user_id,
                                             std::string_view code) const {
  if (!repo_) return false;
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value() || !(*row)->enabled) return false;
  auto secret = openTOTPSecret(**row);
  if (!secret) return std::unexpected(secret.error());
  const auto step = totp::MatchStep(*secret, code, Now());
  if (!step) return false;
  // A code counts once: only the request whose conditional update moves the
  // recorded step forward is accepted, also when two race.
  return repo_->RecordUserTOTPStep(ctx, user_id, totp::StepStart(*step), false);
}

kernel::Result<void> AuthService::DisableTOTP(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  return repo_->DisableUserTOTP(ctx, user_id);
}

kernel::Result<void> AuthService::DeleteTOTPSetup(const kernel::Context& ctx, const Id& user_id) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  if (!repo_) return kernel::Fail(ErrAuthRepoNotConfigured());
  // The audit entry below is written only after the delete succeeded; a failed delete returns
  // first.
  if (auto deleted = repo_->DeleteUserTOTPSetup(ctx, user_id); !deleted) return deleted;
  logServiceAudit(ctx, "auth.totp.reset_setup", user_id, true, "totp_setup_deleted");
  return {};
}

// Asks for the PIN or password before it deletes anything. DeleteTOTPSetup makes no such check
// itself, so its callers must have settled the permission beforehand.
kernel::Result<void> AuthService::ResetTOTPSetup(const kernel::Context& ctx, const Id& user_id,
                                                 std::string_view method, std::string_view pin,
                                                 std::string_view password) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  if (auto ok = authorizeWithPINOrPassword(ctx, user_id, method, pin, password); !ok) return ok;
  return DeleteTOTPSetup(ctx, user_id);
}

// ---- challenge ----

kernel::Result<std::string> AuthService::CreateTOTPChallenge(const kernel::Context& ctx, const Id& user_id) const {
  if (!tokens_) return kernel::Fail(ErrTokenStoreNotConfigured());
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  auto token = randomToken(kChallengeBytes);
  if (!token) return std::unexpected(token.error());
  // Only the hash of the token reaches the table, so the returned token is the one copy that can
  // complete the challenge. It is handed out after the entry is stored.
  if (auto stored = tokens_->Set(ctx, ChallengeKey(*token), IdValue(user_id), cfg_.TOTPChallengeTTL); !stored) {
    return std::unexpected(stored.error());
  }
  return std::move(*token);
}

// Reads the challenge without using it up. An absent, expired or unreadable entry gives
// ErrInvalidToken, while a store error passes through unchanged; CompleteTOTPChallenge relies on
// that difference.
kernel::Result<Id> AuthService::ResolveTOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const {
  const auto token = kernel::text::TrimSpace(challenge);
  if (!tokens_ || token.empty()) return kernel::Fail(ErrInvalidToken());
  auto stored = tokens_->Get(ctx, ChallengeKey(token));
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return kernel::Fail(ErrInvalidToken());
  auto id = Id::FromBytes(std::span<const std::uint8_t>(**stored));
  if (!id) return kernel::Fail(ErrInvalidToken());
  return *id;
}

// Take lets one of several concurrent callers have the entry; the others get ErrInvalidToken. The
// token is not trimmed here, unlike in ResolveTOTPChallenge, so the caller passes it already
// trimmed, or the hash names another entry.
kernel::Result<Id> AuthService::ConsumeTOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const {
  if (!tokens_ || challenge.empty()) return kernel::Fail(ErrInvalidToken());
  auto taken = tokens_->Take(ctx, ChallengeKey(challenge));
  if (!taken) return std::unexpected(taken.error());
  if (!taken->has_value()) return kernel::Fail(ErrInvalidToken());
  // The challenge is already spent at this point, so an error here ends the sign-in attempt and a
  // new challenge is needed.
  if (auto dropped = tokens_->Delete(ctx, AttemptKey(challenge)); !dropped) return std::unexpected(dropped.error());
  auto id = Id::FromBytes(std::span<const std::uint8_t>(**taken));
  if (!id) return kernel::Fail(ErrInvalidToken());
  return *id;
}

kernel::Result<void> AuthService::InvalidateTOTPChallenge(const kernel::Context& ctx, std::string_view challenge) const {
  const auto token = kernel::text::TrimSpace(challenge);
  // Having nothing to remove counts as success, so the call can be repeated.
  if (!tokens_ || token.empty()) return {};
  // The challenge first: a count that starts again after its removal then
  // belongs to no challenge (CompleteTOTPChallenge looks again).
  if (auto done = tokens_->Delete(ctx, ChallengeKey(token)); !done) return done;
  return tokens_->Delete(ctx, AttemptKey(token));
}

// Counts a failure and gives the tries left: the first returns 5 - 1 = 4, the fourth 1, and the
// fifth removes the challenge and fails with the limit error. CompleteTOTPChallenge uses the same
// counter and counts its own try, so calling both for one code would use up two.
kernel::Result<std::int64_t> AuthService::RegisterFailedTOTPChallengeAttempt(const kernel::Context& ctx,
                                                                             std::string_view challenge) const {
  const auto token = kernel::text::TrimSpace(challenge);
  if (!tokens_ || token.empty()) return kernel::Fail(ErrInvalidToken());
  // Each count restarts the counter's lifetime from now. With a positive lifetime it thus outlasts
  // the challenge, which was stored earlier; a counter that ran out sooner would start again at 1
  // while the challenge still lived.
  auto next = tokens_->Increment(ctx, AttemptKey(token), cfg_.TOTPChallengeTTL);
  if (!next) return std::unexpected(next.error());
  if (*next >= kMaxChallengeAttempts) {
    if (auto dropped = InvalidateTOTPChallenge(ctx, token); !dropped) return std::unexpected(dropped.error());
    return kernel::Fail(ErrTOTPChallengeAttemptLimit());
  }
  return kMaxChallengeAttempts - *next;
}

kernel::Result<Id> AuthService::CompleteTOTPChallenge(const kernel::Context& ctx, std::string_view challenge,
                                                      std::string_view code) const {
  const std::string token(kernel::text::TrimSpace(challenge));
  auto user_id = ResolveTOTPChallenge(ctx, token);
  if (!user_id) return std::unexpected(user_id.error());
  // The attempt takes its slot before the code is compared: concurrent
  // guesses get distinct slots, and those beyond the last compare nothing.
  auto slot = tokens_->Increment(ctx, AttemptKey(token), cfg_.TOTPChallengeTTL);
  if (!slot) return std::unexpected(slot.error());
  // Greater than here, but at least in the check after the comparison: slot 5 may still compare
  // its code, slot 6 stops before it.
  if (*slot > kMaxChallengeAttempts) {
    if (auto dropped = InvalidateTOTPChallenge(ctx, token); !dropped) return std::unexpected(dropped.error());
    return kernel::Fail(ErrTOTPChallengeAttemptLimit());
  }
  // A slot counts only while the challenge still exists: after the last
  // failure removed both entries, a count that starts again at 1 belongs to
  // no challenge.
  if (auto still = ResolveTOTPChallenge(ctx, token); !still) {
    // Only ErrInvalidToken means the challenge is gone. Any other error returns with the counter
    // left in place, so a failed read does not give the tries back.
    if (!still.error().Is(ErrInvalidToken())) return std::unexpected(still.error());
    // Removes the counter that this call's own increment may have created anew after the challenge
    // was deleted.
    if (auto dropped = tokens_->Delete(ctx, AttemptKey(token)); !dropped) return std::unexpected(dropped.error());
    return kernel::Fail(ErrInvalidToken());
  }
  auto valid = VerifyTOTP(ctx, *user_id, kernel::text::TrimSpace(code));
  // The slot stays used when the check itself fails with an error.
  if (!valid) return std::unexpected(valid.error());
  if (*valid) {
    // One use: of two right answers only the one that takes the challenge
    // signs in.
    auto taken = ConsumeTOTPChallenge(ctx, token);
    if (!taken) return std::unexpected(taken.error());
    // The id returned must be the one whose code was checked, so the entry taken is compared with
    // the one read at the start.
    if (*taken != *user_id) return kernel::Fail(ErrInvalidToken());
    return *user_id;
  }
  // A wrong code in slot 5 removes the challenge at once. In slots 1 to 4 it stays, and the caller
  // may try another code with the same token.
  if (*slot >= kMaxChallengeAttempts) {
    if (auto dropped = InvalidateTOTPChallenge(ctx, token); !dropped) return std::unexpected(dropped.error());
    return kernel::Fail(ErrTOTPChallengeAttemptLimit());
  }
  return kernel::Fail(ErrInvalidTOTPCode());
}

}  // namespace identity
