/*
 * Decodes identity result rows into records and supplies two small helpers to the stores that use
 * them. Each To function builds one record by passing column names and fields to Read, and most of
 * them finish with ReadAudit for the shared audit columns. The functions keep no state and run no
 * statements, so a caller fetches the row first and hands it in. A column name here has to match
 * what the statement returns, since nothing depends on column order.
 */
#include "identity/rows.hpp"

#include "kernel/appctx.hpp"

namespace identity::rows {

namespace db = core::db;
using core::db::Row;

namespace {

// Reads the named column into out, converted to out's type.
template <class T>
void Read(const Row& r, std::string_view column, T& out) {
  // T is deduced from the field passed as out, so changing a field's type in the record also
  // changes the conversion asked of the row, with no edit in the decoder.
  out = r.Get<T>(column);
}

// Takes the AuditFields part of a record by reference, so one function serves records of different
// types. A statement that lists its columns must include all four of these for any decoder that
// calls it.
void ReadAudit(const Row& r, core::schema::AuditFields& a) {
  Read(r, "created_at", a.created_at);
  Read(r, "created_by", a.created_by);
  Read(r, "updated_at", a.updated_at);
  Read(r, "updated_by", a.updated_by);
}

}  // namespace

User ToUser(const Row& r) {
  User u;
  Read(r, "id", u.id);
  Read(r, "role_id", u.role_id);
  Read(r, "image_attachment_id", u.image_attachment_id);
  Read(r, "profile_attachment_id", u.profile_attachment_id);
  Read(r, "email", u.email);
  Read(r, "sso_email", u.sso_email);
  Read(r, "username", u.username);
  Read(r, "first_name", u.first_name);
  Read(r, "last_name", u.last_name);
  Read(r, "mobile_phone", u.mobile_phone);
  Read(r, "timezone", u.timezone);
  Read(r, "sortkey", u.sortkey);
  Read(r, "password_hash", u.password_hash);
  Read(r, "salt_value", u.salt_value);
  Read(r, "security_pin_hash", u.security_pin_hash);
  Read(r, "security_pin_set_at", u.security_pin_set_at);
  Read(r, "email_verified_at", u.email_verified_at);
  Read(r, "is_active", u.is_active);
  // The whole User is passed where AuditFields& is expected, so the four values land directly in u
  // and nothing has to be copied back.
  ReadAudit(r, u);
  return u;
}

Role ToRole(const Row& r) {
  Role role;
  Read(r, "id", role.id);
  Read(r, "code", role.code);
  Read(r, "name", role.name);
  Read(r, "description", role.description);
  ReadAudit(r, role);
  return role;
}

Permission ToPermission(const Row& r) {
  Permission p;
  Read(r, "id", p.id);
  Read(r, "name", p.name);
  Read(r, "key", p.key);
  Read(r, "description", p.description);
  Read(r, "requires_pin", p.requires_pin);
  ReadAudit(r, p);
  return p;
}

RolePermission ToRolePermission(const Row& r) {
  RolePermission link;
  Read(r, "id", link.id);
  Read(r, "role_id", link.role_id);
  Read(r, "permission_id", link.permission_id);
  ReadAudit(r, link);
  return link;
}

UserEmailLoginOTP ToEmailLoginOTP(const Row& r) {
  UserEmailLoginOTP o;
  Read(r, "id", o.id);
  Read(r, "user_id", o.user_id);
  Read(r, "otp_hash", o.otp_hash);
  Read(r, "expires_at", o.expires_at);
  Read(r, "used_at", o.used_at);
  Read(r, "attempt_count", o.attempt_count);
  Read(r, "max_attempts", o.max_attempts);
  Read(r, "resend_count", o.resend_count);
  Read(r, "last_sent_at", o.last_sent_at);
  ReadAudit(r, o);
  return o;
}

UserIdentity ToIdentity(const Row& r) {
  UserIdentity i;
  Read(r, "id", i.id);
  Read(r, "user_id", i.user_id);
  Read(r, "provider", i.provider);
  Read(r, "provider_subject", i.provider_subject);
  Read(r, "email", i.email);
  Read(r, "metadata", i.metadata);
  ReadAudit(r, i);
  return i;
}

UserMicrosoftOAuthToken ToMicrosoftOAuthToken(const Row& r) {
  UserMicrosoftOAuthToken t;
  Read(r, "id", t.id);
  Read(r, "user_id", t.user_id);
  Read(r, "provider", t.provider);
  Read(r, "tenant_id", t.tenant_id);
  Read(r, "microsoft_object_id", t.microsoft_object_id);
  Read(r, "microsoft_subject", t.microsoft_subject);
  Read(r, "refresh_token_encrypted", t.refresh_token_encrypted);
  Read(r, "access_token_encrypted", t.access_token_encrypted);
  Read(r, "id_token_encrypted", t.id_token_encrypted);
  Read(r, "scope", t.scope);
  Read(r, "token_type", t.token_type);
  Read(r, "access_token_expires_at", t.access_token_expires_at);
  Read(r, "refresh_token_rotated_at", t.refresh_token_rotated_at);
  ReadAudit(r, t);
  return t;
}

UserTOTP ToTOTP(const Row& r) {
  UserTOTP t;
  Read(r, "id", t.id);
  Read(r, "user_id", t.user_id);
  Read(r, "secret_encrypted", t.secret_encrypted);
  Read(r, "enabled", t.enabled);
  Read(r, "last_used_at", t.last_used_at);
  ReadAudit(r, t);
  return t;
}

UserWebAuthnCredential ToWebAuthnCredential(const Row& r) {
  UserWebAuthnCredential c;
  Read(r, "id", c.id);
  Read(r, "user_id", c.user_id);
  Read(r, "name", c.name);
  Read(r, "credential_id", c.credential_id);
  Read(r, "credential_json", c.credential_json);
  Read(r, "last_used_at", c.last_used_at);
  // Two audit columns are read directly instead of through ReadAudit, so a statement for this
  // record need not return created_by or updated_by.
  Read(r, "created_at", c.created_at);
  Read(r, "updated_at", c.updated_at);
  return c;
}

db::Param BytesOrNull(std::span<const std::uint8_t> bytes) {
  // A zero-length span becomes SQL NULL and not a zero-length blob, so a caller cannot store an
  // empty value through this helper. Other input is copied into a Blob that owns its bytes: a
  // 16-byte span gives a 16-byte parameter, and the caller's buffer need not outlive the call.
  if (bytes.empty()) return nullptr;
  return db::Blob(bytes.begin(), bytes.end());
}

Id ActingUser(const kernel::Context& ctx) { return kernel::appctx::GetUserID(ctx); }

}  // namespace identity::rows
