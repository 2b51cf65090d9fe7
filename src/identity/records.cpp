/*
 * Describes the identity tables as data: columns, defaults, indexes and foreign keys. Each
 * Schema() keeps its description in a function-local static, so it is built once, on the first
 * call, and the returned reference stays valid until program exit. Tables() gathers copies of
 * them. Many rules about users and roles rest on the unique indexes: columns given the same index
 * name form one composite key.
 */
#include "identity/records.hpp"

namespace identity {

namespace db = core::db;

namespace {

// SET NULL on delete needs a nullable column, so a column passed here must not be declared NOT
// NULL. Deleting an attachment then clears the user's reference and keeps the user.
db::ForeignKey AttachmentKey(std::string name, std::string column) {
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = "attachments",
          .ref_columns = {"id"},
          .on_update = db::FkAction::Cascade,
          .on_delete = db::FkAction::SetNull};
}

// One layout for both reset token tables, so a change here reaches password and PIN resets alike.
// A hash matches one row at most, while user_id is only indexed: a user may have several tokens at
// a time.
db::Table ResetTokenTable(std::string name) {
  return db::Table{
      .name = std::move(name),
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Index(),
              db::Bytes("token_hash", 32).NotNull().Unique(),
              db::Timestamp("expires_at").NotNull().Index(),
              db::Timestamp("used_at").Index(),
              db::Text("requested_ip", 128),
              db::Text("user_agent", 255),
          },
          db::AuditColumns()),
  };
}

}  // namespace

// sso_email is unique but nullable, and a MariaDB unique index admits many NULLs, so users without
// one do not collide; two empty strings would. Defaults are SQL text, which is why UTC carries its
// own quotes inside the C++ string.
const db::Table& User::Schema() {
  static const db::Table t{
      .name = "users",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("role_id").Index(),
              db::Id("image_attachment_id").Index(),
              db::Id("profile_attachment_id").Index(),
              db::Text("email", 191).NotNull().Unique(),
              db::Text("sso_email", 191).Unique(),
              db::Text("username", 100).Index(),
              db::Text("first_name", 100).NotNull(),
              db::Text("last_name", 100).NotNull(),
              db::Text("mobile_phone", 32).Index(),
              db::Text("timezone", 64).NotNull().Default("'UTC'"),
              db::Int("sortkey").Index(),
              db::Bytes("password_hash", 255),
              db::Bytes("salt_value", 255),
              db::Bytes("security_pin_hash", 512),
              db::Timestamp("security_pin_set_at"),
              db::Timestamp("email_verified_at"),
              db::Bool("is_active").NotNull().Default("true").Index(),
          },
          db::AuditColumns()),
      .foreign_keys = {AttachmentKey("fk_users_image_attachment", "image_attachment_id"),
                       AttachmentKey("fk_users_profile_attachment", "profile_attachment_id")},
  };
  return t;
}

const db::Table& Role::Schema() {
  static const db::Table t{
      .name = "roles",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Text("code", 64).Unique(),
              db::Text("name", 64).NotNull().Unique(),
              db::Text("description", 255),
          },
          db::AuditColumns()),
  };
  return t;
}

// The permission checks look rows up by key, not by name. A row inserted without requires_pin asks
// for no PIN.
const db::Table& Permission::Schema() {
  static const db::Table t{
      .name = "permissions",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Text("name", 64).NotNull().Unique(),
              db::Text("key", 64).NotNull().Unique(),
              db::Text("description", 255),
              db::Bool("requires_pin").NotNull().Default("false"),
          },
          db::AuditColumns()),
  };
  return t;
}

// The shared index name makes the pair unique, not each column: role 1 can hold permissions 5 and
// 6, but the pair (1, 5) exists once. AssignPermission depends on this index to notice a link that
// is already there.
const db::Table& RolePermission::Schema() {
  static const db::Table t{
      .name = "role_permissions",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("role_id").NotNull().Index().Unique("ux_role_permission"),
              db::Id("permission_id").NotNull().Index().Unique("ux_role_permission"),
          },
          db::AuditColumns()),
  };
  return t;
}

// Roles held beside users.role_id; GetUserPermissionGrant takes the union of both. Inserting the
// same pair twice fails on ux_user_role.
const db::Table& UserRole::Schema() {
  static const db::Table t{
      .name = "user_roles",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Index().Unique("ux_user_role"),
              db::Id("role_id").NotNull().Index().Unique("ux_user_role"),
          },
          db::AuditColumns()),
  };
  return t;
}

// Two separate rules: user_id is unique by itself, so a user has one identity whatever the
// provider, and (provider, provider_subject) is unique, so one external account cannot belong to
// two users.
const db::Table& UserIdentity::Schema() {
  static const db::Table t{
      .name = "user_identities",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Unique("ux_user_identity_user"),
              db::Text("provider", 32).NotNull().Unique("ux_provider_subject"),
              db::Text("provider_subject", 191).NotNull().Unique("ux_provider_subject"),
              db::Text("email", 191).Index(),
              db::Json("metadata"),
          },
          db::AuditColumns()),
  };
  return t;
}

// Unlike in user_identities, user_id is unique only together with provider, so a user can have one
// row per provider. The refresh token is required; the access and ID tokens may be NULL.
const db::Table& UserMicrosoftOAuthToken::Schema() {
  static const db::Table t{
      .name = "user_microsoft_oauth_tokens",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Unique("ux_user_ms_oauth_user_provider"),
              db::Text("provider", 32).NotNull().Unique("ux_user_ms_oauth_user_provider"),
              db::Text("tenant_id", 128).NotNull().Index(),
              db::Text("microsoft_object_id", 191).NotNull(),
              db::Text("microsoft_subject", 191).NotNull(),
              db::Sql("refresh_token_encrypted", "blob").NotNull(),
              db::Sql("access_token_encrypted", "blob"),
              db::Sql("id_token_encrypted", "blob"),
              db::Sql("scope", "text"),
              db::Text("token_type", 32),
              db::Timestamp("access_token_expires_at"),
              db::Timestamp("refresh_token_rotated_at"),
          },
          db::AuditColumns()),
  };
  return t;
}

const db::Table& PasswordResetToken::Schema() {
  static const db::Table t = ResetTokenTable(std::string(TableName()));
  return t;
}

const db::Table& SecurityPINResetToken::Schema() {
  static const db::Table t = ResetTokenTable(std::string(TableName()));
  return t;
}

// user_id is not unique, so several codes of one user may coexist. A row inserted without counters
// starts at attempt_count 0, max_attempts 5 and resend_count 1.
const db::Table& UserEmailLoginOTP::Schema() {
  static const db::Table t{
      .name = "user_email_login_otps",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Index(),
              db::Sql("otp_hash", "binary(32)").NotNull(),
              db::Timestamp("expires_at").NotNull().Index(),
              db::Timestamp("used_at").Index(),
              db::Int("attempt_count").NotNull().Default("0"),
              db::Int("max_attempts").NotNull().Default("5"),
              db::Int("resend_count").NotNull().Default("1"),
              db::Timestamp("last_sent_at").NotNull().Index(),
          },
          db::AuditColumns()),
  };
  return t;
}

// The unique user_id allows one secret per user, so a new secret has to replace the old row. A row
// inserted without enabled starts switched off.
const db::Table& UserTOTP::Schema() {
  static const db::Table t{
      .name = "user_totp",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Unique(),
              db::Bytes("secret_encrypted", 512).NotNull(),
              db::Sql("enabled", "tinyint(1)").NotNull().Default("0"),
              db::Timestamp("last_used_at"),
          },
          db::AuditColumns()),
  };
  return t;
}

// A user may have several credentials, but a credential_id occurs once in the whole table, whoever
// owns it.
const db::Table& UserWebAuthnCredential::Schema() {
  static const db::Table t{
      .name = "user_webauthn_credentials",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("user_id").NotNull().Index(),
              db::Text("name", 100),
              db::Bytes("credential_id", 512).NotNull().Unique(),
              db::Sql("credential_json", "mediumblob").NotNull(),
              db::Timestamp("last_used_at"),
          },
          db::Timestamps()),
  };
  return t;
}

// Keyed by the store_key text instead of an id, so one key holds one value.
const db::Table& TokenEntry::Schema() {
  static const db::Table t{
      .name = "auth_runtime_tokens",
      .columns = db::Columns(
          {
              db::Text("store_key", 255).PrimaryKey(),
              db::Bytes("value").NotNull(),
              db::Timestamp("expires_at").Index(),
          },
          db::Timestamps()),
  };
  return t;
}

// Returns copies, so a caller may change its list without touching the statics. A new record type
// must be added here besides getting a Schema(), or the list lacks its table.
std::vector<db::Table> Tables() {
  return {User::Schema(),
          Role::Schema(),
          Permission::Schema(),
          RolePermission::Schema(),
          UserRole::Schema(),
          UserIdentity::Schema(),
          UserMicrosoftOAuthToken::Schema(),
          PasswordResetToken::Schema(),
          SecurityPINResetToken::Schema(),
          UserEmailLoginOTP::Schema(),
          UserTOTP::Schema(),
          UserWebAuthnCredential::Schema(),
          TokenEntry::Schema()};
}

}  // namespace identity
