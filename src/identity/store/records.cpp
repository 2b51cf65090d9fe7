/*
 * Builds, for each stored identity record, the column table that pairs every database column with
 * the record member it fills, and derives the migration schema from it. Each accessor in store
 * keeps its table in a function-local static, so the table is built on the first call, concurrent
 * first callers wait for that one build, and later calls return the same object. The Schema()
 * methods pass on the schema held by these tables; User alone extends a copy of its own. Tables()
 * then gathers copies of all of them for the migration. Because tables are reached through
 * function calls, no initialization order between source files has to be kept.
 */
#include "identity/store/records.hpp"

#include "identity/store/columns.hpp"

#include "core/entity/parts.hpp"

namespace identity {

namespace db = core::db;
using store::ColumnTable;

namespace {

// Describes a one-column key to attachments.id. Deleting an attachment clears the referring column
// instead of blocking the delete or removing the user, and a changed attachment id is followed.
// SetNull works only on a nullable column, so a field passed here must not be declared NotNull().
db::ForeignKey AttachmentKey(std::string name, std::string column) {
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = "attachments",
          .ref_columns = {"id"},
          .on_update = db::FkAction::Cascade,
          .on_delete = db::FkAction::SetNull};
}

// Both reset tokens inherit their members from ResetTokenFields, so their tables differ only in
// TableName(); a column changed here changes in both tables.
template <class Token>
db::ColumnTable<Token> ResetTokenTable() {
  using R = Token;
  // Field<R> is spelled out because &R::id on an inherited member has the type of a pointer into
  // ResetTokenFields, so deduction would pick the base and not the token type. The other tables
  // can leave it out, since their listed members are declared in the record itself. The 32 bytes
  // of token_hash are exactly one SHA-256 digest.
  return db::ColumnTable<R>(std::string(R::TableName()),
                            db::Fields<R>(
                                {
                                    db::Field<R>(db::Id("id").PrimaryKey(), &R::id),
                                    db::Field<R>(db::Id("user_id").NotNull().Index(), &R::user_id),
                                    db::Field<R>(db::Bytes("token_hash", 32).NotNull().Unique(), &R::token_hash),
                                    db::Field<R>(db::Timestamp("expires_at").NotNull().Index(), &R::expires_at),
                                    db::Field<R>(db::Timestamp("used_at").Index(), &R::used_at),
                                    db::Field<R>(db::Text("requested_ip", 128), &R::requested_ip),
                                    db::Field<R>(db::Text("user_agent", 255), &R::user_agent),
                                },
                                db::AuditFieldsOf<R>()));
}

}  // namespace

namespace store {

// Columns without NotNull() may be missing in a row: sso_email is unique but nullable, and a MySQL
// unique index accepts several NULLs, so many users can lack one while no two share one. Members
// such as role_ids, roles and profile_attachment are not listed, so they take no part in reads or
// writes through this table. The defaults of timezone and is_active repeat those of the record and
// should change together with them.
const ColumnTable<User>& UserColumns() {
  using R = User;
  // The three fields marked EmptyAsNull are plain byte strings with no optional around them, so an
  // empty value stands for "not set" and is stored as NULL instead of a zero-length value.
  // Default() takes SQL text, which is why 'UTC' carries its own quotes and true does not. Only
  // the two attachment columns get foreign keys; role_id is merely indexed, so the database does
  // not check that the role exists.
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("role_id").Index(), &R::role_id),
              db::Field(db::Id("image_attachment_id").Index(), &R::image_attachment_id),
              db::Field(db::Id("profile_attachment_id").Index(), &R::profile_attachment_id),
              db::Field(db::Text("email", 191).NotNull().Unique(), &R::email),
              db::Field(db::Text("sso_email", 191).Unique(), &R::sso_email),
              db::Field(db::Text("username", 100).Index(), &R::username),
              // Indexed for the contact list sorted by either name.
              db::Field(db::Text("first_name", 100).NotNull().Index(), &R::first_name),
              db::Field(db::Text("last_name", 100).NotNull().Index(), &R::last_name),
              db::Field(db::Text("mobile_phone", 32).Index(), &R::mobile_phone),
              db::Field(db::Text("timezone", 64).NotNull().Default("'UTC'"), &R::timezone),
              db::Field(db::Int("sortkey").Index(), &R::sortkey),
              db::Field(db::Bytes("password_hash", 255), &R::password_hash).EmptyAsNull(),
              db::Field(db::Bytes("salt_value", 255), &R::salt_value).EmptyAsNull(),
              db::Field(db::Bytes("security_pin_hash", 512), &R::security_pin_hash).EmptyAsNull(),
              db::Field(db::Timestamp("security_pin_set_at"), &R::security_pin_set_at),
              db::Field(db::Timestamp("email_verified_at"), &R::email_verified_at),
              db::Field(db::Bool("is_active").NotNull().Default("true").Index(), &R::is_active),
          },
          db::AuditFieldsOf<R>()),
      {.foreign_keys = {AttachmentKey("fk_users_image_attachment", "image_attachment_id"),
                        AttachmentKey("fk_users_profile_attachment", "profile_attachment_id")}});
  return t;
}

// Any number of roles may have no code, as NULLs do not collide in the unique index, but two roles
// cannot share a code. The name is required and unique on its own.
const ColumnTable<Role>& RoleColumns() {
  using R = Role;
  static const ColumnTable<R> t(std::string(R::TableName()),
                                db::Fields<R>(
                                    {
                                        db::Field(db::Id("id").PrimaryKey(), &R::id),
                                        db::Field(db::Text("code", 64).Unique(), &R::code),
                                        db::Field(db::Text("name", 64).NotNull().Unique(), &R::name),
                                        db::Field(db::Text("description", 255), &R::description),
                                    },
                                    db::AuditFieldsOf<R>()));
  return t;
}

// Name and key are unique separately, so a new permission is refused if either one is taken, even
// when the other differs.
const ColumnTable<Permission>& PermissionColumns() {
  using R = Permission;
  // KEY is a reserved word in MySQL, so SQL written by hand against this table has to quote that
  // column.
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Text("name", 64).NotNull().Unique(), &R::name),
              db::Field(db::Text("key", 64).NotNull().Unique(), &R::key),
              db::Field(db::Text("description", 255), &R::description),
              db::Field(db::Bool("requires_pin").NotNull().Default("false"), &R::requires_pin),
          },
          db::AuditFieldsOf<R>()));
  return t;
}

// Giving both fields the same index name makes one unique index over the pair. Role A can hold
// permissions P and Q, and role B can hold P too, but a second A and P row is refused.
const ColumnTable<RolePermission>& RolePermissionColumns() {
  using R = RolePermission;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("role_id").NotNull().Index().Unique("ux_role_permission"), &R::role_id),
              db::Field(db::Id("permission_id").NotNull().Index().Unique("ux_role_permission"), &R::permission_id),
          },
          db::AuditFieldsOf<R>()));
  return t;
}

// The pair of user and role is unique, so a user can have several roles but each only once. The
// schema does not tie these rows to users.role_id; code that changes one has to keep the other in
// step.
const ColumnTable<UserRole>& UserRoleColumns() {
  using R = UserRole;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("user_id").NotNull().Index().Unique("ux_user_role"), &R::user_id),
              db::Field(db::Id("role_id").NotNull().Index().Unique("ux_user_role"), &R::role_id),
          },
          db::AuditFieldsOf<R>()));
  return t;
}

// Two separate unique rules apply. The one on user_id allows a user a single external identity,
// whatever the provider; the one over provider and provider_subject lets an external account
// belong to one user only. For example, once user 1 is linked to subject S of a provider, neither
// user 2 with S nor user 1 with another subject can be inserted.
const ColumnTable<UserIdentity>& IdentityColumns() {
  using R = UserIdentity;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("user_id").NotNull().Unique("ux_user_identity_user"), &R::user_id),
              db::Field(db::Text("provider", 32).NotNull().Unique("ux_provider_subject"), &R::provider),
              db::Field(db::Text("provider_subject", 191).NotNull().Unique("ux_provider_subject"),
                        &R::provider_subject),
              db::Field(db::Text("email", 191).Index(), &R::email),
              db::Field(db::Json("metadata"), &R::metadata),
          },
          db::AuditFieldsOf<R>()));
  return t;
}

// There is one row per user and provider, so storing newer tokens means updating that row, as a
// second insert would break the unique index. The refresh token is required, while empty access
// and ID tokens are stored as NULL.
const ColumnTable<UserMicrosoftOAuthToken>& MicrosoftOAuthTokenColumns() {
  using R = UserMicrosoftOAuthToken;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("user_id").NotNull().Unique("ux_user_ms_oauth_user_provider"), &R::user_id),
              db::Field(db::Text("provider", 32).NotNull().Unique("ux_user_ms_oauth_user_provider"), &R::provider),
              db::Field(db::Text("tenant_id", 128).NotNull().Index(), &R::tenant_id),
              db::Field(db::Text("microsoft_object_id", 191).NotNull(), &R::microsoft_object_id),
              db::Field(db::Text("microsoft_subject", 191).NotNull(), &R::microsoft_subject),
              db::Field(db::Sql("refresh_token_encrypted", "blob").NotNull(), &R::refresh_token_encrypted),
              db::Field(db::Sql("access_token_encrypted", "blob"), &R::access_token_encrypted).EmptyAsNull(),
              db::Field(db::Sql("id_token_encrypted", "blob"), &R::id_token_encrypted).EmptyAsNull(),
              db::Field(db::Sql("scope", "text"), &R::scope),
              db::Field(db::Text("token_type", 32), &R::token_type),
              db::Field(db::Timestamp("access_token_expires_at"), &R::access_token_expires_at),
              db::Field(db::Timestamp("refresh_token_rotated_at"), &R::refresh_token_rotated_at),
          },
          db::AuditFieldsOf<R>()));
  return t;
}

const ColumnTable<PasswordResetToken>& PasswordResetTokenColumns() {
  // ResetTokenTable builds a new table on each call; the static keeps the single one whose
  // reference callers may hold.
  static const ColumnTable<PasswordResetToken> t = ResetTokenTable<PasswordResetToken>();
  return t;
}

const ColumnTable<SecurityPINResetToken>& SecurityPINResetTokenColumns() {
  static const ColumnTable<SecurityPINResetToken> t = ResetTokenTable<SecurityPINResetToken>();
  return t;
}

// A user can have several codes, and otp_hash is not unique, so a hash alone does not identify a
// row. The attempt limit is stored in each row, so changing the default leaves existing codes with
// their old limit. The three counter defaults match the record's initial values, with resend_count
// starting at 1 and not 0.
const ColumnTable<UserEmailLoginOTP>& EmailLoginOTPColumns() {
  using R = UserEmailLoginOTP;
  // MySQL pads a shorter value in a binary(32) column with zero bytes, so otp_hash must be written
  // as exactly 32 bytes to compare equal when read back.
  static const ColumnTable<R> t(std::string(R::TableName()),
                                db::Fields<R>(
                                    {
                                        db::Field(db::Id("id").PrimaryKey(), &R::id),
                                        db::Field(db::Id("user_id").NotNull().Index(), &R::user_id),
                                        db::Field(db::Sql("otp_hash", "binary(32)").NotNull(), &R::otp_hash),
                                        db::Field(db::Timestamp("expires_at").NotNull().Index(), &R::expires_at),
                                        db::Field(db::Timestamp("used_at").Index(), &R::used_at),
                                        db::Field(db::Int("attempt_count").NotNull().Default("0"), &R::attempt_count),
                                        db::Field(db::Int("max_attempts").NotNull().Default("5"), &R::max_attempts),
                                        db::Field(db::Int("resend_count").NotNull().Default("1"), &R::resend_count),
                                        db::Field(db::Timestamp("last_sent_at").NotNull().Index(), &R::last_sent_at),
                                    },
                                    db::AuditFieldsOf<R>()));
  return t;
}

// The unique user_id allows one secret per user, so enrolling again has to replace the existing
// row. A row may exist with enabled at 0, so finding one does not show that TOTP is on.
const ColumnTable<UserTOTP>& TOTPColumns() {
  using R = UserTOTP;
  static const ColumnTable<R> t(std::string(R::TableName()),
                                db::Fields<R>(
                                    {
                                        db::Field(db::Id("id").PrimaryKey(), &R::id),
                                        db::Field(db::Id("user_id").NotNull().Unique(), &R::user_id),
                                        db::Field(db::Bytes("secret_encrypted", 512).NotNull(), &R::secret_encrypted),
                                        db::Field(db::Sql("enabled", "tinyint(1)").NotNull().Default("0"), &R::enabled),
                                        db::Field(db::Timestamp("last_used_at"), &R::last_used_at),
                                    },
                                    db::AuditFieldsOf<R>()));
  return t;
}

// A user may register several passkeys, but a credential_id can occur only once across all users.
// The record does not derive from AuditFields and carries just created_at and updated_at, hence
// TimestampFieldsOf here.
const ColumnTable<UserWebAuthnCredential>& WebAuthnCredentialColumns() {
  using R = UserWebAuthnCredential;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("user_id").NotNull().Index(), &R::user_id),
              db::Field(db::Text("name", 100), &R::name),
              db::Field(db::Bytes("credential_id", 512).NotNull().Unique(), &R::credential_id),
              db::Field(db::Sql("credential_json", "mediumblob").NotNull(), &R::credential_json),
              db::Field(db::Timestamp("last_used_at"), &R::last_used_at),
          },
          db::TimestampFieldsOf<R>()));
  return t;
}

// The primary key is the caller's text, and the record has no BeforeCreate() to fill it, so
// store_key must be set before an insert. An entry may have no expiry; a condition such as
// expires_at < now is not true for NULL and passes over those rows.
const ColumnTable<TokenEntry>& TokenEntryColumns() {
  using R = TokenEntry;
  static const ColumnTable<R> t(std::string(R::TableName()),
                                db::Fields<R>(
                                    {
                                        db::Field(db::Text("store_key", 255).PrimaryKey(), &R::store_key),
                                        db::Field(db::Bytes("value").NotNull(), &R::value),
                                        db::Field(db::Timestamp("expires_at").Index(), &R::expires_at),
                                    },
                                    db::TimestampFieldsOf<R>()));
  return t;
}

}  // namespace store

// The tables are declared by the records' column tables above; the users
// table adds what the contact list's default order needs to be read off an
// index: the Catalog order over is_active, sortkey and first_name
// (core/entity/parts.hpp), its CASE terms stored as generated columns, one
// index per direction of the sort key.
const db::Table& User::Schema() {
  // Migrations must take the users table from here, as UserColumns().Schema() lacks the generated
  // columns and the two contact indexes.
  static const db::Table t = [] {
    namespace parts = core::entity::parts;
    // This is a copy, so the column table behind the stores stays without the generated columns.
    // That matters because MySQL computes them itself and rejects explicit values for them in an
    // insert.
    db::Table table = store::UserColumns().Schema();
    const std::string bucket(parts::kCatalogBucket), key(parts::kCatalogSortKey);
    table.columns.push_back(db::Int(bucket, 8).Generated(parts::CatalogBucketExpression("is_active", "sortkey")));
    table.columns.push_back(db::Int(key).Generated(parts::CatalogSortKeyExpression("is_active", "sortkey")));
    // The position in this list is the sort priority: is_active first, then the bucket, the sort
    // key and the first name.
    const std::vector<std::string> order = {"is_active", bucket, key, "first_name"};
    // Columns not named in descending stay ascending. Both indexes put active users first and
    // differ only in the direction of the sort key. One index could not serve both orders: read
    // backwards, this one would also turn around is_active, the bucket and first_name.
    table.indexes.push_back({.name = "idx_users_contact_order", .columns = order, .descending = {"is_active"}});
    table.indexes.push_back(
        {.name = "idx_users_contact_order_desc", .columns = order, .descending = {"is_active", key}});
    return table;
  }();
  return t;
}
const db::Table& Role::Schema() { return store::RoleColumns().Schema(); }
const db::Table& Permission::Schema() { return store::PermissionColumns().Schema(); }
const db::Table& RolePermission::Schema() { return store::RolePermissionColumns().Schema(); }
const db::Table& UserRole::Schema() { return store::UserRoleColumns().Schema(); }
const db::Table& UserIdentity::Schema() { return store::IdentityColumns().Schema(); }
const db::Table& UserMicrosoftOAuthToken::Schema() { return store::MicrosoftOAuthTokenColumns().Schema(); }
const db::Table& PasswordResetToken::Schema() { return store::PasswordResetTokenColumns().Schema(); }
const db::Table& SecurityPINResetToken::Schema() { return store::SecurityPINResetTokenColumns().Schema(); }
const db::Table& UserEmailLoginOTP::Schema() { return store::EmailLoginOTPColumns().Schema(); }
const db::Table& UserTOTP::Schema() { return store::TOTPColumns().Schema(); }
const db::Table& UserWebAuthnCredential::Schema() { return store::WebAuthnCredentialColumns().Schema(); }
const db::Table& TokenEntry::Schema() { return store::TokenEntryColumns().Schema(); }

// Returns copies, so a caller may change the list without touching the shared schemas. A new
// record's table has to be added here as well to reach the migration list. The attachments table
// that users refers to is not included and has to come from elsewhere.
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
