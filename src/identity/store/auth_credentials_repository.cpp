// External identities, stored Microsoft tokens, TOTP set-ups and passkeys.
#include "identity/auth.hpp"
#include "identity/store/rows.hpp"

namespace identity {

namespace db = core::db;
using rows::Copy;
using rows::Done;
using rows::SelectWhere;

namespace {

// created_at and updated_at of a new row: the record's, else now.
void StampTimes(std::optional<TimePoint>& created, std::optional<TimePoint>& updated) {
  // The clock is read once, so a record with neither time set gets equal values. A time already on
  // the record is kept, also for the update half of an upsert.
  const auto now = db::NowUTC();
  if (!created) created = now;
  if (!updated) updated = now;
}

// "ON DUPLICATE KEY UPDATE `a` = VALUES(`a`), ...": the stored row takes the
// listed columns of the insert and keeps every other one.
std::string OnDuplicateTake(std::initializer_list<const char*> columns) {
  // For the columns a and b the result is ON DUPLICATE KEY UPDATE `a` = VALUES(`a`), `b` =
  // VALUES(`b`). The list must not be empty, as the clause would then end after UPDATE and not be
  // valid SQL.
  std::string tail = "ON DUPLICATE KEY UPDATE ";
  bool first = true;
  for (const char* c : columns) {
    const std::string q = db::QuoteIdent(c);
    tail += (first ? "" : ", ") + q + " = VALUES(" + q + ")";
    first = false;
  }
  return tail;
}

}  // namespace

// ---- identities ----

namespace {

// The tail decides what a duplicate key means: with an update clause the stored row is changed,
// with an empty tail the insert fails. The insert's own timestamps are off because StampTimes has
// already set both on the record.
kernel::Result<void> InsertIdentity(const kernel::Context& ctx, db::Executor& db, UserIdentity& i, std::string tail) {
  i.BeforeCreate();
  StampTimes(i.created_at, i.updated_at);
  const auto& t = store::IdentityColumns();
  return Done(db::Insert(ctx, db, t.Table(), t.Names(), {t.Values(i)}, {.timestamps = false, .tail = std::move(tail)}));
}

}  // namespace

// On a duplicate, columns outside the list, such as created_at, keep their stored values. The
// record is not read back, so after the call it can differ from the row in those columns.
kernel::Result<void> AuthRepository::UpsertIdentity(const kernel::Context& ctx, UserIdentity& identity) {
  return InsertIdentity(ctx, db_.Get(ctx), identity,
                        OnDuplicateTake({"user_id", "email", "metadata", "updated_at", "updated_by"}));
}

// Without an update clause an existing identity is never taken over by another user; a duplicate
// key comes back as an error.
kernel::Result<void> AuthRepository::CreateIdentity(const kernel::Context& ctx, UserIdentity& identity) {
  return InsertIdentity(ctx, db_.Get(ctx), identity, "");
}

kernel::Result<std::optional<UserIdentity>> AuthRepository::GetIdentityByProviderSubject(const kernel::Context& ctx,
                                                                                         std::string_view provider,
                                                                                         std::string_view subject) {
  const auto& t = store::IdentityColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`provider` = ? AND `provider_subject` = ? LIMIT 1"),
                                         {provider, subject}),
                   t);
}

kernel::Result<std::optional<UserIdentity>> AuthRepository::GetIdentityByUserID(const kernel::Context& ctx,
                                                                                const Id& user_id) {
  const auto& t = store::IdentityColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`user_id` = ? LIMIT 1"), {user_id}), t);
}

// True means a link was there and is gone. Deleting it a second time gives false, not an error.
kernel::Result<bool> AuthRepository::DeleteIdentityByUserIDProvider(const kernel::Context& ctx, const Id& user_id,
                                                                    std::string_view provider) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `user_identities` WHERE `user_id` = ? AND `provider` = ?",
                             {user_id, provider});
  if (!r) return std::unexpected(r.error());
  return r->affected_rows > 0;
}

// ---- Microsoft OAuth tokens ----

kernel::Result<void> AuthRepository::UpsertMicrosoftOAuthToken(const kernel::Context& ctx, UserMicrosoftOAuthToken& t) {
  // The same steps as for an identity: prepare the record, fill its times, then insert or update
  // in one statement.
  t.BeforeCreate();
  StampTimes(t.created_at, t.updated_at);
  const auto& columns = store::MicrosoftOAuthTokenColumns();
  // The listed columns are taken from the record as they are, so a token left unset in t replaces
  // the stored one. A caller that wants to keep an earlier refresh token has to put it into t
  // first.
  return Done(db::Insert(
      ctx, db_.Get(ctx), columns.Table(), columns.Names(), {columns.Values(t)},
      {.timestamps = false,
       .tail = OnDuplicateTake({"tenant_id", "microsoft_object_id", "microsoft_subject", "refresh_token_encrypted",
                                "access_token_encrypted", "id_token_encrypted", "scope", "token_type",
                                "access_token_expires_at", "refresh_token_rotated_at", "updated_at", "updated_by"})}));
}

kernel::Result<std::optional<UserMicrosoftOAuthToken>> AuthRepository::GetMicrosoftOAuthTokenByUserIDProvider(
    const kernel::Context& ctx, const Id& user_id, std::string_view provider) {
  const auto& t = store::MicrosoftOAuthTokenColumns();
  return rows::One(
      db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`user_id` = ? AND `provider` = ? LIMIT 1"), {user_id, provider}), t);
}

// Removes the stored tokens only; the identity row of the same user and provider is deleted by its
// own method.
kernel::Result<bool> AuthRepository::DeleteMicrosoftOAuthTokenByUserIDProvider(const kernel::Context& ctx,
                                                                               const Id& user_id,
                                                                               std::string_view provider) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `user_microsoft_oauth_tokens` WHERE `user_id` = ? AND `provider` = ?",
                             {user_id, provider});
  if (!r) return std::unexpected(r.error());
  return r->affected_rows > 0;
}

// ---- TOTP ----

kernel::Result<std::optional<UserTOTP>> AuthRepository::GetUserTOTP(const kernel::Context& ctx, const Id& user_id) {
  const auto& t = store::TOTPColumns();
  return rows::One(db_.Get(ctx).QueryOne(ctx, SelectWhere(t, "`user_id` = ? LIMIT 1"), {user_id}), t);
}

// last_used_at is not among the updated columns, so a set-up written over an old one keeps the
// last recorded step. RecordUserTOTPStep then goes on refusing codes of that step or earlier ones,
// even though the secret is new.
kernel::Result<void> AuthRepository::UpsertUserTOTP(const kernel::Context& ctx, UserTOTP& t) {
  t.BeforeCreate();
  StampTimes(t.created_at, t.updated_at);
  const auto& columns = store::TOTPColumns();
  return Done(db::Insert(
      ctx, db_.Get(ctx), columns.Table(), columns.Names(), {columns.Values(t)},
      {.timestamps = false, .tail = OnDuplicateTake({"secret_encrypted", "enabled", "updated_at", "updated_by"})}));
}

// The row stays with its secret and last used time; DeleteUserTOTPSetup removes it altogether. A
// user without a row is no error.
kernel::Result<void> AuthRepository::DisableUserTOTP(const kernel::Context& ctx, const Id& user_id) {
  return Done(db::Update(ctx, db_.Get(ctx), UserTOTP::TableName(), {{"enabled", false}}, "`user_id` = ?", {user_id}));
}

kernel::Result<void> AuthRepository::DeleteUserTOTPSetup(const kernel::Context& ctx, const Id& user_id) {
  return Done(db_.Get(ctx).Exec(ctx, "DELETE FROM `user_totp` WHERE `user_id` = ?", {user_id}));
}

// A set-up that is not enabled is left untouched, and the caller is not told. The value written is
// the current time, not the start of a step, yet RecordUserTOTPStep compares against the same
// column: after a call at 12:00:10, a code whose step began at 12:00:00 is refused.
kernel::Result<void> AuthRepository::UpdateUserTOTPLastUsed(const kernel::Context& ctx, const Id& user_id) {
  const auto now = db::NowUTC();
  return Done(db::Update(ctx, db_.Get(ctx), UserTOTP::TableName(), {{"last_used_at", now}, {"updated_at", now}},
                         "`user_id` = ? AND `enabled` = 1", {user_id}, false));
}

kernel::Result<bool> AuthRepository::RecordUserTOTPStep(const kernel::Context& ctx, const Id& user_id,
                                                        TimePoint step_start, bool enable) {
  // The step only moves forward: a code of a step already recorded (or an
  // earlier one) changes no row.
  std::vector<std::pair<std::string, db::Param>> values{{"last_used_at", step_start}};
  // Enabling drops the condition that the set-up is already on, so its first accepted code can
  // turn it on. The row must exist all the same, because nothing is inserted here.
  if (enable) values.emplace_back("enabled", true);
  // Check and write are one statement, so of two requests with the same code just one can change
  // the row. With 12:00:00 stored, a step starting at 12:00:30 is recorded and gives true; sent
  // again, 12:00:30 is not less than itself and gives false.
  auto r = db::Update(ctx, db_.Get(ctx), UserTOTP::TableName(), std::move(values),
                      enable ? "`user_id` = ? AND (`last_used_at` IS NULL OR `last_used_at` < ?)"
                             : "`user_id` = ? AND `enabled` = 1 AND (`last_used_at` IS NULL OR `last_used_at` < ?)",
                      {user_id, step_start});
  if (!r) return std::unexpected(r.error());
  // A matching row always gets a later last_used_at, so counting changed rows is the same as
  // counting matches. False covers a repeated code, a missing row and, without enable, a set-up
  // that is off.
  return r->affected_rows > 0;
}

// ---- passkeys ----

kernel::Result<std::vector<UserWebAuthnCredential>> AuthRepository::ListUserWebAuthnCredentials(
    const kernel::Context& ctx, const Id& user_id) {
  const auto& t = store::WebAuthnCredentialColumns();
  // The id settles equal creation times, so the order is the same on each call.
  auto found = db_.Get(ctx).Query(ctx, SelectWhere(t, "`user_id` = ? ORDER BY `created_at` ASC, `id` ASC"), {user_id});
  if (!found) return std::unexpected(found.error());
  std::vector<UserWebAuthnCredential> out;
  out.reserve(found->size());
  for (const auto& r : *found) out.push_back(t.Decode(r));
  return out;
}

// Plain insert without an update clause: a credential that breaks a unique key is reported as an
// error and the stored one stays as it was.
kernel::Result<void> AuthRepository::CreateUserWebAuthnCredential(const kernel::Context& ctx,
                                                                  UserWebAuthnCredential& c) {
  c.BeforeCreate();
  StampTimes(c.created_at, c.updated_at);
  const auto& t = store::WebAuthnCredentialColumns();
  return Done(db::Insert(ctx, db_.Get(ctx), t.Table(), t.Names(), {t.Values(c)}, {.timestamps = false}));
}

kernel::Result<void> AuthRepository::UpdateUserWebAuthnCredential(const kernel::Context& ctx, const Id& user_id,
                                                                  ByteView credential_id, ByteView credential_json,
                                                                  TimePoint used_at) {
  // The user id is part of the condition, so a credential id belonging to another user changes
  // nothing. The stored JSON is replaced as a whole, and both times take used_at; the final false
  // goes with setting updated_at by hand.
  return Done(
      db::Update(ctx, db_.Get(ctx), UserWebAuthnCredential::TableName(),
                 {{"credential_json", Copy(credential_json)}, {"last_used_at", used_at}, {"updated_at", used_at}},
                 "`user_id` = ? AND `credential_id` = ?", {user_id, Copy(credential_id)}, false));
}

// Succeeds as well when the user has no passkeys.
kernel::Result<void> AuthRepository::DeleteAllUserWebAuthnCredentials(const kernel::Context& ctx, const Id& user_id) {
  return Done(db_.Get(ctx).Exec(ctx, "DELETE FROM `user_webauthn_credentials` WHERE `user_id` = ?", {user_id}));
}

}  // namespace identity
