// External identities, stored Microsoft tokens, TOTP set-ups and passkeys.
#include "identity/auth.hpp"
#include "identity/rows.hpp"

namespace identity {

namespace db = core::db;
using rows::BytesOrNull;
using rows::Copy;
using rows::Done;

namespace {

// created_at and updated_at of a new row: the record's, else now.
void StampTimes(std::optional<TimePoint>& created, std::optional<TimePoint>& updated) {
  // The clock is read once, so a new row with neither time set gets created_at equal to
  // updated_at. The times go into the caller's record, which makes the later dereferences of both
  // optionals valid. A time already set is kept, also updated_at, so a record that brings its own
  // updated_at stores that one.
  const auto now = db::NowUTC();
  if (!created) created = now;
  if (!updated) updated = now;
}

// "ON DUPLICATE KEY UPDATE `a` = VALUES(`a`), ...": the stored row takes the
// listed columns of the insert and keeps every other one.
std::string OnDuplicateTake(std::initializer_list<const char*> columns) {
  // For {"email", "updated_at"} the result is ON DUPLICATE KEY UPDATE `email` = VALUES(`email`),
  // `updated_at` = VALUES(`updated_at`). The list needs at least one column: an empty one would
  // leave the clause without an assignment, which is no valid SQL.
  std::string tail = "ON DUPLICATE KEY UPDATE ";
  bool first = true;
  for (const char* c : columns) {
    // Column names cannot be bound as parameters, so they are quoted into the text; they come from
    // literals in this file.
    const std::string q = db::QuoteIdent(c);
    tail += (first ? "" : ", ") + q + " = VALUES(" + q + ")";
    first = false;
  }
  return tail;
}

}  // namespace

// ---- identities ----

namespace {

// Shared by the upsert and the plain insert, which differ only in tail. The record is completed in
// place first: BeforeCreate and StampTimes have to run before the row is built, because the row
// reads the record's fields and dereferences both times. Column list and value list are matched by
// position, so a new column goes into both at the same place.
kernel::Result<void> InsertIdentity(const kernel::Context& ctx, db::Executor& db, UserIdentity& i, std::string tail) {
  i.BeforeCreate();
  StampTimes(i.created_at, i.updated_at);
  return Done(db::Insert(ctx, db, UserIdentity::TableName(),
                         {"id", "user_id", "provider", "provider_subject", "email", "metadata", "created_at",
                          "created_by", "updated_at", "updated_by"},
                         {{i.id, i.user_id, i.provider, i.provider_subject, i.email, i.metadata, *i.created_at,
                           i.created_by, *i.updated_at, i.updated_by}},
                         {.timestamps = false, .tail = std::move(tail)}));
}

}  // namespace

// A duplicate key moves the stored identity to this record's user_id and refreshes its email and
// metadata, while id, provider, provider_subject, created_at and created_by stay as stored.
// Nothing is read back, so after a duplicate the id and created_at in the caller's record can
// differ from those in the table.
kernel::Result<void> AuthRepository::UpsertIdentity(const kernel::Context& ctx, UserIdentity& identity) {
  return InsertIdentity(ctx, db_.Get(ctx), identity,
                        OnDuplicateTake({"user_id", "email", "metadata", "updated_at", "updated_by"}));
}

// With an empty tail a duplicate key makes the insert fail, and the stored identity stays as it
// is. This is the one to use when an existing link must not change hands.
kernel::Result<void> AuthRepository::CreateIdentity(const kernel::Context& ctx, UserIdentity& identity) {
  return InsertIdentity(ctx, db_.Get(ctx), identity, "");
}

// Looks the user up from the provider's side, by both values together, since a subject has meaning
// only within its provider. A missing row is an empty optional; an error means the read itself
// failed.
kernel::Result<std::optional<UserIdentity>> AuthRepository::GetIdentityByProviderSubject(const kernel::Context& ctx,
                                                                                         std::string_view provider,
                                                                                         std::string_view subject) {
  return rows::One<UserIdentity>(
      db_.Get(ctx).QueryOne(ctx,
                            "SELECT * FROM `user_identities` WHERE `provider` = ? AND `provider_subject` = ? LIMIT 1",
                            {provider, subject}),
      rows::ToIdentity);
}

kernel::Result<std::optional<UserIdentity>> AuthRepository::GetIdentityByUserID(const kernel::Context& ctx,
                                                                                const Id& user_id) {
  return rows::One<UserIdentity>(
      db_.Get(ctx).QueryOne(ctx, "SELECT * FROM `user_identities` WHERE `user_id` = ? LIMIT 1", {user_id}),
      rows::ToIdentity);
}

kernel::Result<bool> AuthRepository::DeleteIdentityByUserIDProvider(const kernel::Context& ctx, const Id& user_id,
                                                                    std::string_view provider) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `user_identities` WHERE `user_id` = ? AND `provider` = ?",
                             {user_id, provider});
  if (!r) return std::unexpected(r.error());
  // False means that no such link was stored, which is not an error.
  return r->affected_rows > 0;
}

// ---- Microsoft OAuth tokens ----

kernel::Result<void> AuthRepository::UpsertMicrosoftOAuthToken(const kernel::Context& ctx, UserMicrosoftOAuthToken& t) {
  // On a duplicate key the row keeps id, user_id, provider and its creation columns and takes all
  // the token columns from the record. That includes access and ID tokens the record does not
  // have: a caller that wants to keep an older one has to put it into the record first.
  t.BeforeCreate();
  StampTimes(t.created_at, t.updated_at);
  return Done(db::Insert(
      ctx, db_.Get(ctx), UserMicrosoftOAuthToken::TableName(),
      {"id", "user_id", "provider", "tenant_id", "microsoft_object_id", "microsoft_subject", "refresh_token_encrypted",
       "access_token_encrypted", "id_token_encrypted", "scope", "token_type", "access_token_expires_at",
       "refresh_token_rotated_at", "created_at", "created_by", "updated_at", "updated_by"},
      {{t.id, t.user_id, t.provider, t.tenant_id, t.microsoft_object_id, t.microsoft_subject,
        db::Blob(t.refresh_token_encrypted), BytesOrNull(t.access_token_encrypted), BytesOrNull(t.id_token_encrypted),
        t.scope, t.token_type, t.access_token_expires_at, t.refresh_token_rotated_at, *t.created_at, t.created_by,
        *t.updated_at, t.updated_by}},
      {.timestamps = false,
       .tail = OnDuplicateTake({"tenant_id", "microsoft_object_id", "microsoft_subject", "refresh_token_encrypted",
                                "access_token_encrypted", "id_token_encrypted", "scope", "token_type",
                                "access_token_expires_at", "refresh_token_rotated_at", "updated_at", "updated_by"})}));
}

kernel::Result<std::optional<UserMicrosoftOAuthToken>> AuthRepository::GetMicrosoftOAuthTokenByUserIDProvider(
    const kernel::Context& ctx, const Id& user_id, std::string_view provider) {
  return rows::One<UserMicrosoftOAuthToken>(
      db_.Get(ctx).QueryOne(
          ctx, "SELECT * FROM `user_microsoft_oauth_tokens` WHERE `user_id` = ? AND `provider` = ? LIMIT 1",
          {user_id, provider}),
      rows::ToMicrosoftOAuthToken);
}

kernel::Result<bool> AuthRepository::DeleteMicrosoftOAuthTokenByUserIDProvider(const kernel::Context& ctx,
                                                                               const Id& user_id,
                                                                               std::string_view provider) {
  auto r = db_.Get(ctx).Exec(ctx, "DELETE FROM `user_microsoft_oauth_tokens` WHERE `user_id` = ? AND `provider` = ?",
                             {user_id, provider});
  if (!r) return std::unexpected(r.error());
  // As with identities, false tells the caller that there was no token row to delete.
  return r->affected_rows > 0;
}

// ---- TOTP ----

kernel::Result<std::optional<UserTOTP>> AuthRepository::GetUserTOTP(const kernel::Context& ctx, const Id& user_id) {
  // The row is returned whether it is enabled or not; callers must check enabled themselves before
  // they treat it as a second factor.
  return rows::One<UserTOTP>(
      db_.Get(ctx).QueryOne(ctx, "SELECT * FROM `user_totp` WHERE `user_id` = ? LIMIT 1", {user_id}), rows::ToTOTP);
}

// last_used_at is written for a new row but is not among the columns taken on a duplicate. A fresh
// secret therefore keeps the recorded step: with 12:00:30 stored, RecordUserTOTPStep still refuses
// the step starting at 12:00:30 after the secret was replaced.
kernel::Result<void> AuthRepository::UpsertUserTOTP(const kernel::Context& ctx, UserTOTP& t) {
  t.BeforeCreate();
  StampTimes(t.created_at, t.updated_at);
  return Done(db::Insert(
      ctx, db_.Get(ctx), UserTOTP::TableName(),
      {"id", "user_id", "secret_encrypted", "enabled", "last_used_at", "created_at", "created_by", "updated_at",
       "updated_by"},
      {{t.id, t.user_id, db::Blob(t.secret_encrypted), t.enabled, t.last_used_at, *t.created_at, t.created_by,
        *t.updated_at, t.updated_by}},
      {.timestamps = false, .tail = OnDuplicateTake({"secret_encrypted", "enabled", "updated_at", "updated_by"})}));
}

// Only the flag changes; the secret and last_used_at remain, which is what
// IsTOTPPreviouslyConfigured later finds. A user without a row gives success too.
kernel::Result<void> AuthRepository::DisableUserTOTP(const kernel::Context& ctx, const Id& user_id) {
  return Done(db::Update(ctx, db_.Get(ctx), UserTOTP::TableName(), {{"enabled", false}}, "`user_id` = ?", {user_id}));
}

// Unlike disabling, this drops the recorded step along with the secret, so the next set-up starts
// with no last_used_at to compare with.
kernel::Result<void> AuthRepository::DeleteUserTOTPSetup(const kernel::Context& ctx, const Id& user_id) {
  return Done(db_.Get(ctx).Exec(ctx, "DELETE FROM `user_totp` WHERE `user_id` = ?", {user_id}));
}

// Writes the current time into the column that RecordUserTOTPStep compares with step starts. A
// call at 12:00:40 thus also rules out the step that began at 12:00:30. A disabled or absent
// set-up is left alone without an error.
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
  // Confirming a set-up switches it on in the same statement that records its first code, so that
  // code already counts as used once the set-up is enabled.
  if (enable) values.emplace_back("enabled", true);
  // Check and write are one UPDATE, so of two requests with the same code only one can win. With
  // 12:00:00 stored, the step 12:00:30 is written and gives true; sent again, it is no longer
  // later than the stored value and gives false. The enabled condition is dropped when enable is
  // set, because the row is still off at that point.
  auto r = db::Update(ctx, db_.Get(ctx), UserTOTP::TableName(), std::move(values),
                      enable ? "`user_id` = ? AND (`last_used_at` IS NULL OR `last_used_at` < ?)"
                             : "`user_id` = ? AND `enabled` = 1 AND (`last_used_at` IS NULL OR `last_used_at` < ?)",
                      {user_id, step_start});
  if (!r) return std::unexpected(r.error());
  // False does not say why: no row, a set-up that is off, or a step already used. A matching row
  // gets a strictly later time, so it also counts as changed.
  return r->affected_rows > 0;
}

// ---- passkeys ----

kernel::Result<std::vector<UserWebAuthnCredential>> AuthRepository::ListUserWebAuthnCredentials(
    const kernel::Context& ctx, const Id& user_id) {
  // The id breaks ties between passkeys created at the same time, which keeps the order stable
  // from one call to the next. A user without passkeys gets an empty list.
  auto found = db_.Get(ctx).Query(
      ctx, "SELECT * FROM `user_webauthn_credentials` WHERE `user_id` = ? ORDER BY `created_at` ASC, `id` ASC",
      {user_id});
  if (!found) return std::unexpected(found.error());
  std::vector<UserWebAuthnCredential> out;
  out.reserve(found->size());
  for (const auto& r : *found) out.push_back(rows::ToWebAuthnCredential(r));
  return out;
}

// There is no duplicate clause here: a key that already exists fails the insert and never
// overwrites a stored passkey.
kernel::Result<void> AuthRepository::CreateUserWebAuthnCredential(const kernel::Context& ctx,
                                                                  UserWebAuthnCredential& c) {
  c.BeforeCreate();
  StampTimes(c.created_at, c.updated_at);
  return Done(db::Insert(
      ctx, db_.Get(ctx), UserWebAuthnCredential::TableName(),
      {"id", "user_id", "name", "credential_id", "credential_json", "last_used_at", "created_at", "updated_at"},
      {{c.id, c.user_id, c.name, db::Blob(c.credential_id), db::Blob(c.credential_json), c.last_used_at, *c.created_at,
        *c.updated_at}},
      {.timestamps = false}));
}

// Stores the credential's new JSON as a whole after a use, with used_at as both last use and
// update time. The user id is part of the condition, so a credential id stored for another user
// changes nothing. A call that matches no row is not reported.
kernel::Result<void> AuthRepository::UpdateUserWebAuthnCredential(const kernel::Context& ctx, const Id& user_id,
                                                                  ByteView credential_id, ByteView credential_json,
                                                                  TimePoint used_at) {
  return Done(
      db::Update(ctx, db_.Get(ctx), UserWebAuthnCredential::TableName(),
                 {{"credential_json", Copy(credential_json)}, {"last_used_at", used_at}, {"updated_at", used_at}},
                 "`user_id` = ? AND `credential_id` = ?", {user_id, Copy(credential_id)}, false));
}

// Succeeds as well when the user has no passkeys, so it can be repeated.
kernel::Result<void> AuthRepository::DeleteAllUserWebAuthnCredentials(const kernel::Context& ctx, const Id& user_id) {
  return Done(db_.Get(ctx).Exec(ctx, "DELETE FROM `user_webauthn_credentials` WHERE `user_id` = ?", {user_id}));
}

}  // namespace identity
