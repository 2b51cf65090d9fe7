#pragma once
// The identity service's store of accounts, one-time tokens, external
// identities, Microsoft tokens, TOTP set-ups and passkeys: the interfaces the
// service codes against and AuthRepository, their MariaDB implementation.
//
//   identity::AuthRepository repo(core::db::Handle(pool));
//   auto user = repo.GetUserByEmail(ctx, "a@b.test");          // Result<optional<User>>
//   auto used = repo.ConsumePasswordResetTokenAndSetPassword(ctx, digest, hash, salt, now);
//   if (used && used->consumed) ...                            // exactly one caller consumes a token
//
// The service hands over digests and sealed bytes only; the repository
// stores and compares them as given and decides nothing about expiry times,
// attempt limits or e-mails: it gives the conditions and the locked steps
// that make one-time use safe. A read of one record answers nullopt (and no
// error) when no row matches; every database error is returned unchanged.
// Instants are UTC.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/handle.hpp"
#include "core/schema/tables.hpp"
#include "identity/store/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {

using ByteView = std::span<const std::uint8_t>;
using core::db::TimePoint;

// The outcome of a reset token consumption: the account's id and true, or
// an empty id and false when the token is not active or its account is gone.
struct TokenConsumption {
  Id user_id;
  bool consumed = false;
};

// The outcome of an e-mailed code check; attempts_left is never negative.
struct EmailOTPCheck {
  bool success = false;
  std::int64_t attempts_left = 0;
};

// Active rows: a reset token or an e-mailed code is active at instant t while
// used_at is NULL and expires_at is later than t.
class Repository {
 public:
  virtual ~Repository() = default;

  // In one transaction (a save point inside the caller's): locks the token
  // active at used_at, sets the account's password hash, salt and updated_at,
  // and marks the token and the account's other active password tokens used
  // at used_at.
  virtual kernel::Result<TokenConsumption> ConsumePasswordResetTokenAndSetPassword(
      const kernel::Context& ctx, ByteView token_hash, ByteView password_hash, ByteView salt, TimePoint used_at) = 0;
  // The same for the PIN: security_pin_hash, security_pin_set_at = updated_at
  // = used_at.
  virtual kernel::Result<TokenConsumption> ConsumeSecurityPINResetTokenAndSetPIN(const kernel::Context& ctx,
                                                                                 ByteView token_hash, ByteView pin_hash,
                                                                                 TimePoint used_at) = 0;
  // In one transaction, on the user's newest code active at now (locked): a
  // matching hash spends it and the user's other active codes; a wrong one
  // counts the attempt, spends the code at max_attempts, and is committed
  // although the check fails. No active code: {false, 0}.
  virtual kernel::Result<EmailOTPCheck> ConsumeUserEmailLoginOTP(const kernel::Context& ctx, const Id& user_id,
                                                                 ByteView code_hash, TimePoint now) = 0;
  // The user's codes created at or after since, used and expired included.
  virtual kernel::Result<std::int64_t> CountUserEmailLoginOTPSince(const kernel::Context& ctx, const Id& user_id,
                                                                   TimePoint since) = 0;
  // A plain insert: a duplicate is the database's duplicate-key error.
  virtual kernel::Result<void> CreateIdentity(const kernel::Context& ctx, UserIdentity& identity) = 0;
  virtual kernel::Result<void> CreatePasswordResetToken(const kernel::Context& ctx, PasswordResetToken& token) = 0;
  virtual kernel::Result<void> CreateSecurityPINResetToken(const kernel::Context& ctx,
                                                           SecurityPINResetToken& token) = 0;
  // Inserts the users row and its user_roles rows (role_id first, then
  // role_ids) in one transaction, or a save point inside the caller's: no
  // account exists without its roles. created_by and updated_by are the
  // acting user when the context carries one.
  virtual kernel::Result<void> CreateUser(const kernel::Context& ctx, User& user) = 0;
  virtual kernel::Result<void> CreateUserEmailLoginOTP(const kernel::Context& ctx, UserEmailLoginOTP& otp) = 0;
  // A credential id already stored is the database's duplicate-key error.
  virtual kernel::Result<void> CreateUserWebAuthnCredential(const kernel::Context& ctx,
                                                            UserWebAuthnCredential& credential) = 0;
  virtual kernel::Result<void> DeleteAllUserWebAuthnCredentials(const kernel::Context& ctx, const Id& user_id) = 0;
  // True when at least one row went.
  virtual kernel::Result<bool> DeleteIdentityByUserIDProvider(const kernel::Context& ctx, const Id& user_id,
                                                              std::string_view provider) = 0;
  virtual kernel::Result<void> DeleteUserTOTPSetup(const kernel::Context& ctx, const Id& user_id) = 0;
  // enabled = 0; the sealed secret stays.
  virtual kernel::Result<void> DisableUserTOTP(const kernel::Context& ctx, const Id& user_id) = 0;
  // The whole account row (hashes included, no roles, no attachment) of the
  // PIN reset token active at now; nullopt when its account is gone.
  virtual kernel::Result<std::optional<User>> GetActiveSecurityPINResetTokenUser(const kernel::Context& ctx,
                                                                                 ByteView token_hash,
                                                                                 TimePoint now) = 0;
  virtual kernel::Result<std::optional<UserEmailLoginOTP>> GetActiveUserEmailLoginOTP(const kernel::Context& ctx,
                                                                                      const Id& user_id,
                                                                                      TimePoint now) = 0;
  virtual kernel::Result<std::optional<UserIdentity>> GetIdentityByProviderSubject(const kernel::Context& ctx,
                                                                                   std::string_view provider,
                                                                                   std::string_view subject) = 0;
  virtual kernel::Result<std::optional<UserIdentity>> GetIdentityByUserID(const kernel::Context& ctx,
                                                                          const Id& user_id) = 0;
  // The account reads compare the text as given and take the oldest matching
  // account (smallest id), with its roles and its profile attachment and file.
  virtual kernel::Result<std::optional<User>> GetUserByEmail(const kernel::Context& ctx, std::string_view email) = 0;
  virtual kernel::Result<std::optional<User>> GetUserByID(const kernel::Context& ctx, const Id& id) = 0;
  // The users rows of the ids whatever their state, by id, in one statement,
  // without roles or profile attachment; ids without a row are missing.
  // Empty ids are left out; none left asks nothing.
  virtual kernel::Result<std::unordered_map<Id, User>> GetUsersByIDs(const kernel::Context& ctx,
                                                                     const std::vector<Id>& ids) = 0;
  // The names of the roles GetUserByID gives the account (its user_roles
  // rows, else its stored primary role), as stored and in no particular
  // order, in one statement; nullopt when there is no such account.
  virtual kernel::Result<std::optional<std::vector<std::string>>> GetUserRoleNames(const kernel::Context& ctx,
                                                                                 const Id& id) = 0;
  virtual kernel::Result<std::optional<User>> GetUserBySSOEmail(const kernel::Context& ctx,
                                                                std::string_view sso_email) = 0;
  virtual kernel::Result<std::optional<User>> GetUserByUsername(const kernel::Context& ctx,
                                                                std::string_view username) = 0;
  // Enabled or not.
  virtual kernel::Result<std::optional<UserTOTP>> GetUserTOTP(const kernel::Context& ctx, const Id& user_id) = 0;
  // used_at = updated_at = used_at on the user's tokens active at used_at.
  virtual kernel::Result<void> InvalidateActivePasswordResetTokensByUserID(const kernel::Context& ctx,
                                                                           const Id& user_id, TimePoint used_at) = 0;
  virtual kernel::Result<void> InvalidateActiveSecurityPINResetTokensByUserID(const kernel::Context& ctx,
                                                                              const Id& user_id, TimePoint used_at) = 0;
  virtual kernel::Result<void> InvalidateActiveUserEmailLoginOTPs(const kernel::Context& ctx, const Id& user_id,
                                                                  TimePoint used_at) = 0;
  // Oldest first; empty when there are none.
  virtual kernel::Result<std::vector<UserWebAuthnCredential>> ListUserWebAuthnCredentials(const kernel::Context& ctx,
                                                                                          const Id& user_id) = 0;
  // The updates of one account change nothing for an unknown id, without an
  // error.
  virtual kernel::Result<void> MarkEmailVerified(const kernel::Context& ctx, const Id& user_id) = 0;
  virtual kernel::Result<void> SetUserPassword(const kernel::Context& ctx, const Id& user_id, ByteView password_hash,
                                               ByteView salt) = 0;
  virtual kernel::Result<void> SetUserSecurityPIN(const kernel::Context& ctx, const Id& user_id, ByteView pin_hash,
                                                  TimePoint set_at) = 0;
  // Only an enabled set-up records its use.
  virtual kernel::Result<void> UpdateUserTOTPLastUsed(const kernel::Context& ctx, const Id& user_id) = 0;
  virtual kernel::Result<void> UpdateUserTimezone(const kernel::Context& ctx, const Id& user_id,
                                                  std::string_view zone) = 0;
  // credential_json, last_used_at = updated_at = used_at on the user's
  // credential of that id; another user's credential is not touched.
  virtual kernel::Result<void> UpdateUserWebAuthnCredential(const kernel::Context& ctx, const Id& user_id,
                                                            ByteView credential_id, ByteView credential_json,
                                                            TimePoint used_at) = 0;
  // The upserts insert the record or, on a collision with a stored row on any
  // unique key, update that row's listed columns; the stored row keeps its
  // id, created_at and created_by, and the record keeps the id it was given
  // (a caller that needs the stored row reads it again).
  // Identity: user_id, email, metadata, updated_at, updated_by.
  virtual kernel::Result<void> UpsertIdentity(const kernel::Context& ctx, UserIdentity& identity) = 0;
  // TOTP: secret_encrypted, enabled, updated_at, updated_by.
  virtual kernel::Result<void> UpsertUserTOTP(const kernel::Context& ctx, UserTOTP& totp) = 0;

  // ---- TOTP code use ----
  // Records an accepted code: last_used_at = step_start (the start of the
  // code's time step) in one conditional update, only while the stored
  // last_used_at is empty or earlier, so that of any number of concurrent
  // callers with one step exactly one gets true. Without enable only an
  // enabled set-up records; with it the set-up is switched on in the same
  // update. False (no error) when nothing was written.
  virtual kernel::Result<bool> RecordUserTOTPStep(const kernel::Context& ctx, const Id& user_id, TimePoint step_start,
                                                  bool enable) = 0;
};

// The stored Microsoft OAuth tokens of an account, outside Repository: the
// identity service asks its repository whether it also offers these.
class MicrosoftOAuthTokenStore {
 public:
  virtual ~MicrosoftOAuthTokenStore() = default;
  // True when at least one row went.
  virtual kernel::Result<bool> DeleteMicrosoftOAuthTokenByUserIDProvider(const kernel::Context& ctx, const Id& user_id,
                                                                         std::string_view provider) = 0;
  virtual kernel::Result<std::optional<UserMicrosoftOAuthToken>> GetMicrosoftOAuthTokenByUserIDProvider(
      const kernel::Context& ctx, const Id& user_id, std::string_view provider) = 0;
  // Upsert on (user_id, provider): every token column is written as the
  // record holds it, so an empty access or ID token clears a stored one.
  virtual kernel::Result<void> UpsertMicrosoftOAuthToken(const kernel::Context& ctx,
                                                         UserMicrosoftOAuthToken& token) = 0;
};

// Writes an e-mail job as a row of email_outbox_messages, in the caller's
// transaction when it runs in one.
class EmailOutboxWriter {
 public:
  virtual ~EmailOutboxWriter() = default;
  // Fills the row's id, status "pending", available_at and the timestamps
  // where they are unset, as written.
  virtual kernel::Result<void> CreateEmailOutboxMessage(const kernel::Context& ctx,
                                                        core::schema::EmailOutboxMessage& message) = 0;
};

// Runs account changes and their e-mail outbox rows in one transaction.
class TransactionalRepository {
 public:
  virtual ~TransactionalRepository() = default;
  using Body =
      std::function<kernel::Result<void>(const kernel::Context& ctx, Repository& repo, EmailOutboxWriter& outbox)>;
  // Hands fn a repository bound to a new transaction (a save point inside an
  // open one), as both the repository and the outbox writer; commits when fn
  // succeeds, rolls back and returns fn's error when it fails. No fn: nothing
  // happens, no error.
  virtual kernel::Result<void> WithTransaction(const kernel::Context& ctx, const Body& fn) = 0;
};

class AuthRepository final : public Repository,
                             public MicrosoftOAuthTokenStore,
                             public EmailOutboxWriter,
                             public TransactionalRepository {
 public:
  // The pool, or an open transaction the operations then run in.
  explicit AuthRepository(core::db::Handle db);

  kernel::Result<TokenConsumption> ConsumePasswordResetTokenAndSetPassword(const kernel::Context& ctx,
                                                                           ByteView token_hash, ByteView password_hash,
                                                                           ByteView salt, TimePoint used_at) override;
  kernel::Result<TokenConsumption> ConsumeSecurityPINResetTokenAndSetPIN(const kernel::Context& ctx,
                                                                         ByteView token_hash, ByteView pin_hash,
                                                                         TimePoint used_at) override;
  kernel::Result<EmailOTPCheck> ConsumeUserEmailLoginOTP(const kernel::Context& ctx, const Id& user_id,
                                                         ByteView code_hash, TimePoint now) override;
  kernel::Result<std::int64_t> CountUserEmailLoginOTPSince(const kernel::Context& ctx, const Id& user_id,
                                                           TimePoint since) override;
  kernel::Result<void> CreateIdentity(const kernel::Context& ctx, UserIdentity& identity) override;
  kernel::Result<void> CreatePasswordResetToken(const kernel::Context& ctx, PasswordResetToken& token) override;
  kernel::Result<void> CreateSecurityPINResetToken(const kernel::Context& ctx, SecurityPINResetToken& token) override;
  kernel::Result<void> CreateUser(const kernel::Context& ctx, User& user) override;
  kernel::Result<void> CreateUserEmailLoginOTP(const kernel::Context& ctx, UserEmailLoginOTP& otp) override;
  kernel::Result<void> CreateUserWebAuthnCredential(const kernel::Context& ctx,
                                                    UserWebAuthnCredential& credential) override;
  kernel::Result<void> DeleteAllUserWebAuthnCredentials(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<bool> DeleteIdentityByUserIDProvider(const kernel::Context& ctx, const Id& user_id,
                                                      std::string_view provider) override;
  kernel::Result<void> DeleteUserTOTPSetup(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<void> DisableUserTOTP(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<std::optional<User>> GetActiveSecurityPINResetTokenUser(const kernel::Context& ctx,
                                                                         ByteView token_hash, TimePoint now) override;
  kernel::Result<std::optional<UserEmailLoginOTP>> GetActiveUserEmailLoginOTP(const kernel::Context& ctx,
                                                                              const Id& user_id,
                                                                              TimePoint now) override;
  kernel::Result<std::optional<UserIdentity>> GetIdentityByProviderSubject(const kernel::Context& ctx,
                                                                           std::string_view provider,
                                                                           std::string_view subject) override;
  kernel::Result<std::optional<UserIdentity>> GetIdentityByUserID(const kernel::Context& ctx,
                                                                  const Id& user_id) override;
  kernel::Result<std::optional<User>> GetUserByEmail(const kernel::Context& ctx, std::string_view email) override;
  kernel::Result<std::optional<User>> GetUserByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::unordered_map<Id, User>> GetUsersByIDs(const kernel::Context& ctx,
                                                             const std::vector<Id>& ids) override;
  kernel::Result<std::optional<std::vector<std::string>>> GetUserRoleNames(const kernel::Context& ctx,
                                                                         const Id& id) override;
  kernel::Result<std::optional<User>> GetUserBySSOEmail(const kernel::Context& ctx,
                                                        std::string_view sso_email) override;
  kernel::Result<std::optional<User>> GetUserByUsername(const kernel::Context& ctx, std::string_view username) override;
  kernel::Result<std::optional<UserTOTP>> GetUserTOTP(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<void> InvalidateActivePasswordResetTokensByUserID(const kernel::Context& ctx, const Id& user_id,
                                                                   TimePoint used_at) override;
  kernel::Result<void> InvalidateActiveSecurityPINResetTokensByUserID(const kernel::Context& ctx, const Id& user_id,
                                                                      TimePoint used_at) override;
  kernel::Result<void> InvalidateActiveUserEmailLoginOTPs(const kernel::Context& ctx, const Id& user_id,
                                                          TimePoint used_at) override;
  kernel::Result<std::vector<UserWebAuthnCredential>> ListUserWebAuthnCredentials(const kernel::Context& ctx,
                                                                                  const Id& user_id) override;
  kernel::Result<void> MarkEmailVerified(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<void> SetUserPassword(const kernel::Context& ctx, const Id& user_id, ByteView password_hash,
                                       ByteView salt) override;
  kernel::Result<void> SetUserSecurityPIN(const kernel::Context& ctx, const Id& user_id, ByteView pin_hash,
                                          TimePoint set_at) override;
  kernel::Result<void> UpdateUserTOTPLastUsed(const kernel::Context& ctx, const Id& user_id) override;
  kernel::Result<void> UpdateUserTimezone(const kernel::Context& ctx, const Id& user_id,
                                          std::string_view zone) override;
  kernel::Result<void> UpdateUserWebAuthnCredential(const kernel::Context& ctx, const Id& user_id,
                                                    ByteView credential_id, ByteView credential_json,
                                                    TimePoint used_at) override;
  kernel::Result<void> UpsertIdentity(const kernel::Context& ctx, UserIdentity& identity) override;
  kernel::Result<void> UpsertUserTOTP(const kernel::Context& ctx, UserTOTP& totp) override;
  kernel::Result<bool> RecordUserTOTPStep(const kernel::Context& ctx, const Id& user_id, TimePoint step_start,
                                          bool enable) override;

  kernel::Result<bool> DeleteMicrosoftOAuthTokenByUserIDProvider(const kernel::Context& ctx, const Id& user_id,
                                                                 std::string_view provider) override;
  kernel::Result<std::optional<UserMicrosoftOAuthToken>> GetMicrosoftOAuthTokenByUserIDProvider(
      const kernel::Context& ctx, const Id& user_id, std::string_view provider) override;
  kernel::Result<void> UpsertMicrosoftOAuthToken(const kernel::Context& ctx, UserMicrosoftOAuthToken& token) override;

  kernel::Result<void> CreateEmailOutboxMessage(const kernel::Context& ctx,
                                                core::schema::EmailOutboxMessage& message) override;
  kernel::Result<void> WithTransaction(const kernel::Context& ctx, const Body& fn) override;

  // The outside relay's operations on email_outbox_messages (nothing in this
  // service calls them; see core/queue/outbox.hpp for their rules).
  kernel::Result<std::vector<core::schema::OutboxMessageRow>> ClaimPendingEmailOutboxMessages(
      const kernel::Context& ctx, std::int64_t limit, TimePoint now, std::chrono::nanoseconds lock_ttl,
      std::string_view worker_id);
  kernel::Result<void> MarkEmailOutboxMessagePublished(const kernel::Context& ctx, const Id& id,
                                                       TimePoint published_at);
  kernel::Result<void> MarkEmailOutboxMessageRetry(const kernel::Context& ctx, const Id& id, TimePoint available_at,
                                                   std::string_view last_err);
  kernel::Result<void> MarkEmailOutboxMessageDead(const kernel::Context& ctx, const Id& id, TimePoint failed_at,
                                                  std::string_view last_err);
  kernel::Result<std::int64_t> CountPendingEmailOutboxMessages(const kernel::Context& ctx, TimePoint now);

 private:
  // The account of the first row that matches, ordered by id, with its
  // profile attachment and roles.
  kernel::Result<std::optional<User>> ReadUser(const kernel::Context& ctx, std::string_view column,
                                               core::db::Param value);
  template <class Token>
  kernel::Result<TokenConsumption> ConsumeResetToken(const kernel::Context& ctx, ByteView token_hash, TimePoint used_at,
                                                     std::vector<std::pair<std::string, core::db::Param>> set);

  core::db::Handle db_;
};

}  // namespace identity
