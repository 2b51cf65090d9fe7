// The identity tables' own rules: identifiers given before insert and the
// unique keys that refuse a second row, and the shape of migrated columns.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/db/migrate_internal.hpp"
#include "files/records.hpp"
#include "identity/store/records.hpp"
#include "kernel/database_error.hpp"
#include "identity/schema_fixture.hpp"
#include "support/table_compare.hpp"

namespace {

// The tables as they were declared before the records' column tables
// declared them, kept as the reference the derived tables must equal.
namespace reference {

namespace db = core::db;

// Builds a one-column key onto attachments.id. Deleting an attachment sets the referring column to
// NULL instead of deleting the row that holds it, so a column passed here must stay nullable; both
// callers in User() declare theirs without NotNull(). Both strings are taken by value and moved
// into the key.
db::ForeignKey AttachmentKey(std::string name, std::string column) {
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = "attachments",
          .ref_columns = {"id"},
          .on_update = db::FkAction::Cascade,
          .on_delete = db::FkAction::SetNull};
}

// Shared by the password and the security PIN reset tables, which differ in nothing but their
// name, so an edit here changes both references at once. The hash is unique across the whole
// table, while user_id has a plain index: one user may have several tokens, used or not.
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

// The table is built on the first call and handed out by reference afterwards. Two generated
// columns carry the contact order: an active user with sortkey 5 gets bucket 0 and catalog_sortkey
// 5; an inactive user, or one whose sortkey is NULL or -1, gets bucket 1 and NULL. Both indexes
// put active rows first and keep the bucket ascending, so users without a usable sortkey follow
// the others whether catalog_sortkey runs up or down. The expressions are compared as part of the
// table, so their text has to match the derived one.
const db::Table& User() {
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
              db::Text("first_name", 100).NotNull().Index(),
              db::Text("last_name", 100).NotNull().Index(),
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
          db::AuditColumns(),
          // The contact list's order: its CASE terms, stored.
          std::vector<db::Column>{
              db::Int("catalog_bucket", 8)
                  .Generated("CASE WHEN is_active = 1 AND sortkey IS NOT NULL AND sortkey >= 0 THEN 0 ELSE 1 END"),
              db::Int("catalog_sortkey")
                  .Generated("CASE WHEN is_active = 1 AND sortkey IS NOT NULL AND sortkey >= 0 THEN sortkey END"),
          }),
      .indexes = {{.name = "idx_users_contact_order",
                   .columns = {"is_active", "catalog_bucket", "catalog_sortkey", "first_name"},
                   .descending = {"is_active"}},
                  {.name = "idx_users_contact_order_desc",
                   .columns = {"is_active", "catalog_bucket", "catalog_sortkey", "first_name"},
                   .descending = {"is_active", "catalog_sortkey"}}},
      .foreign_keys = {AttachmentKey("fk_users_image_attachment", "image_attachment_id"),
                       AttachmentKey("fk_users_profile_attachment", "profile_attachment_id")},
  };
  return t;
}

// The code is unique but nullable. A unique index in MariaDB accepts many NULLs, so any number of
// roles can go without a code, whereas the empty string is an ordinary value that one role at most
// can hold; SecondRowIsRefused relies on this.
const db::Table& Role() {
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

// Name and key are unique separately, not as a pair: a new permission is refused if either one is
// already taken, even when the other is new.
const db::Table& Permission() {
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

// Giving the same index name to both columns joins them into one unique key over the pair, in the
// order of declaration. A role can therefore hold many permissions and a permission can belong to
// many roles, but one link cannot be stored twice. A bare Unique() on either column would forbid
// the sharing. No foreign key is declared, so links can outlive the role they name.
const db::Table& RolePermission() {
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

// Uses the same shared index name as the role permission links, so the pair is unique and a user
// can have several roles. The primary role is not marked here; it is kept in users.role_id.
const db::Table& UserRole() {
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

// Two different unique keys apply. The one on user_id alone allows a user a single external
// identity, whatever the provider; the one over provider and provider_subject stops two users from
// claiming the same external account. Adding provider to the first key would let a user hold one
// identity per provider.
const db::Table& UserIdentity() {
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

// Unlike user_identities, the unique key here spans user_id and provider, so a user can have one
// row per provider. The refresh token must be present, while the access and ID tokens may be NULL.
// The encrypted columns give their SQL type outright, because Bytes() without a length yields
// longblob and not blob.
const db::Table& UserMicrosoftOAuthToken() {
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

const db::Table& PasswordResetToken() {
  static const db::Table t = ResetTokenTable("password_reset_tokens");
  return t;
}

const db::Table& SecurityPINResetToken() {
  static const db::Table t = ResetTokenTable("security_pin_reset_tokens");
  return t;
}

// The hash column is spelled binary(32) through Sql() because Bytes() with a length gives a
// varbinary column, as users.password_hash shows. The index on user_id is not unique, so earlier
// codes can stay beside a new one. A row inserted without counters starts at 0 attempts of 5, with
// resend_count at 1.
const db::Table& UserEmailLoginOTP() {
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

// The unique user_id limits a user to one authenticator row, so enrolling again has to replace or
// update the row that is there. The flag is declared as raw tinyint(1) with default "0", the same
// type and default the server reports for a Bool() column that defaults to "false".
const db::Table& UserTOTP() {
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

// A user can register several credentials, since user_id has a plain index, but a credential_id
// may occur once in the whole table, across all users. The table closes with Timestamps() where
// most of its neighbours use AuditColumns(), and the derived table has to do the same.
const db::Table& UserWebAuthnCredential() {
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

// The one table here without an id column: the text key itself is the primary key, so a second row
// under the same store_key is refused. The value has no length and becomes longblob. expires_at
// may be NULL, so a query comparing it with the current time will not match such rows.
const db::Table& TokenEntry() {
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

// The order matters. DerivedTablesEqualTheReferenceDeclarations pairs this list with
// identity::Tables() by position, so a new table must be put at the same place in both. The tables
// are copied into the vector, which leaves the statics untouched by whatever a caller does with
// it.
std::vector<db::Table> Tables() {
  return {User(),
          Role(),
          Permission(),
          RolePermission(),
          UserRole(),
          UserIdentity(),
          UserMicrosoftOAuthToken(),
          PasswordResetToken(),
          SecurityPINResetToken(),
          UserEmailLoginOTP(),
          UserTOTP(),
          UserWebAuthnCredential(),
          TokenEntry()};
}

}  // namespace reference

TEST(IdentityRecords, BeforeCreateGivesAnEmptyIdAFreshUuidv7AndKeepsAPresetOne) {
  identity::User fresh;
  fresh.BeforeCreate();
  ASSERT_FALSE(fresh.id.Empty());
  // Byte 6 of a UUID holds the version in its upper four bits: a byte of 0x7A shifted right by 4
  // gives 7.
  EXPECT_EQ(fresh.id[6] >> 4, 7);

  identity::PasswordResetToken preset;
  // This id has 0x42 as byte 6, so it carries version 4. BeforeCreate could not have generated it,
  // and an overwritten preset would show up as a difference.
  const auto given = kernel::Id::Parse("42424242-4242-4242-4242-424242424242").value();
  preset.id = given;
  preset.BeforeCreate();
  EXPECT_EQ(preset.id, given);

  identity::UserWebAuthnCredential other;
  other.BeforeCreate();
  // Two record types filled one after the other must not end up with the same id.
  EXPECT_NE(other.id, fresh.id);
}

TEST(IdentityRecords, TableNamesMatchTheirDeclarations) {
  EXPECT_EQ(identity::User::Schema().name, identity::User::TableName());
  EXPECT_EQ(identity::PasswordResetToken::Schema().name, "password_reset_tokens");
  EXPECT_EQ(identity::SecurityPINResetToken::Schema().name, "security_pin_reset_tokens");
  EXPECT_EQ(identity::TokenEntry::Schema().name, "auth_runtime_tokens");
}

// Every table identity declares is created by the migration, with every
// column it declares, and no two declarations share a table name.
class IdentityMigratedTablesTest : public schematest::SchemaFixture {};

TEST_F(IdentityMigratedTablesTest, EveryDeclaredTableAndColumnExists) {
  Migrate();
  std::set<std::string> names;
  for (const auto& table : identity::Tables()) {
    SCOPED_TRACE(table.name);
    // insert() answers false in its second member when the name is already in the set, which is
    // how two declarations sharing one table name are found.
    EXPECT_TRUE(names.insert(table.name).second) << "declared twice";
    auto has_table = core::db::HasTable(ctx_, *pool_, table.name);
    // A failed lookup ends the test, since the result has no value to read. A table or column that
    // is merely absent is recorded, and the loop goes on to report the remaining ones.
    ASSERT_TRUE(has_table.has_value()) << has_table.error().Message();
    EXPECT_TRUE(*has_table);
    for (const auto& column : table.columns) {
      auto has_column = core::db::HasColumn(ctx_, *pool_, table.name, column.name);
      ASSERT_TRUE(has_column.has_value()) << has_column.error().Message();
      EXPECT_TRUE(*has_column) << column.name;
    }
  }
  // With an empty table list the loop above would check nothing and still pass.
  EXPECT_FALSE(names.empty());
}

class IdentityUniqueKeysTest : public schematest::SchemaFixture {};

TEST_F(IdentityUniqueKeysTest, SecondRowIsRefused) {
  Migrate();
  struct Case {
    const char* what;
    const char* first;
    const char* second;
  };
  // The second row of a case repeats the values of the key under test and nothing else that is
  // unique, so no other key can be the one that refuses it. For "identity of one user" the id and
  // the subject are new and user 0A is repeated; for "subject of two users" the user is new and
  // 's3' is repeated. Rows stay in place between the cases, so those sharing a table need distinct
  // values: user_identities uses ids 01 and 02, then 03 and 04.
  const Case cases[] = {
      {"role permission pair",
       "INSERT INTO role_permissions (id, role_id, permission_id) VALUES (UNHEX('01'), UNHEX('0A'), UNHEX('0B'))",
       "INSERT INTO role_permissions (id, role_id, permission_id) VALUES (UNHEX('02'), UNHEX('0A'), UNHEX('0B'))"},
      {"user role pair", "INSERT INTO user_roles (id, user_id, role_id) VALUES (UNHEX('01'), UNHEX('0A'), UNHEX('0B'))",
       "INSERT INTO user_roles (id, user_id, role_id) VALUES (UNHEX('02'), UNHEX('0A'), UNHEX('0B'))"},
      {"identity of one user",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('01'), UNHEX('0A'), "
       "'microsoft', 's1')",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('02'), UNHEX('0A'), "
       "'microsoft', 's2')"},
      {"subject of two users",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('03'), UNHEX('0B'), "
       "'microsoft', 's3')",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('04'), UNHEX('0C'), "
       "'microsoft', 's3')"},
      {"empty role code", "INSERT INTO roles (id, code, name) VALUES (UNHEX('01'), '', 'one')",
       "INSERT INTO roles (id, code, name) VALUES (UNHEX('02'), '', 'two')"},
      {"user e-mail", "INSERT INTO users (id, email, first_name, last_name) VALUES (UNHEX('01'), 'a@x.test', 'A', 'B')",
       "INSERT INTO users (id, email, first_name, last_name) VALUES (UNHEX('02'), 'a@x.test', 'C', 'D')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row has to be stored, or a refusal of the second would say nothing about the
    // unique key.
    ASSERT_TRUE(pool_->Exec(ctx_, c.first).has_value());
    auto second = pool_->Exec(ctx_, c.second);
    ASSERT_FALSE(second.has_value());
    // 1062 is the server's duplicate entry error. Checking the number keeps a refusal for another
    // reason, such as a misspelt column or a missing value, from passing as a unique key at work.
    EXPECT_EQ(kernel::DatabaseErrorNumber(second.error()), 1062u);
  }
}

// What the server reports for columns whose type follows from a declaration
// rule or is given explicitly: type (display widths ignored), nullability and
// default.
class MigratedColumnsTest : public schematest::SchemaFixture {};

TEST_F(MigratedColumnsTest, HaveTheirDeclaredShape) {
  Migrate();
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    bool nullable;
    std::optional<std::string> default_value;
  };
  // The rows cover the declaration rules as well as explicit types: Text(n) becomes varchar(n),
  // Int bigint, Bool tinyint(1), Bytes(n) varbinary(n), Bytes without a length longblob and
  // Timestamp datetime(3). String defaults keep their SQL quotes, so the time zone is "'UTC'", and
  // nullopt stands for no default. Several tables are not declared by identity, so the fixture's
  // Migrate() has to create those too.
  const Case cases[] = {
      {"users", "email", "varchar(191)", false, std::nullopt},
      {"users", "username", "varchar(100)", true, std::nullopt},
      {"users", "timezone", "varchar(64)", false, "'UTC'"},
      {"users", "is_active", "tinyint(1)", false, "1"},
      {"users", "sortkey", "bigint", true, std::nullopt},
      {"users", "password_hash", "varbinary(255)", true, std::nullopt},
      {"roles", "code", "varchar(64)", true, std::nullopt},
      {"permissions", "requires_pin", "tinyint(1)", false, "0"},
      {"user_email_login_otps", "otp_hash", "binary(32)", false, std::nullopt},
      {"user_email_login_otps", "max_attempts", "bigint", false, "5"},
      {"user_totp", "enabled", "tinyint(1)", false, "0"},
      {"user_webauthn_credentials", "credential_json", "mediumblob", false, std::nullopt},
      {"user_microsoft_oauth_tokens", "refresh_token_encrypted", "blob", false, std::nullopt},
      {"auth_runtime_tokens", "store_key", "varchar(255)", false, std::nullopt},
      {"auth_runtime_tokens", "value", "longblob", false, std::nullopt},
      {"auth_runtime_tokens", "expires_at", "datetime(3)", true, std::nullopt},
      {"auth_runtime_tokens", "created_at", "datetime(3)", true, std::nullopt},
      {"audit_logs", "success", "tinyint(1)", false, "0"},
      {"audit_logs", "status_code", "bigint", true, std::nullopt},
      {"email_outbox_messages", "body", "longblob", false, std::nullopt},
      {"email_outbox_messages", "last_error", "text", true, std::nullopt},
      {"email_outbox_messages", "attempts", "bigint", false, "0"},
      {"queue_idempotency_records", "idempotency_key", "varchar(191)", false, std::nullopt},
      {"file_files", "size_bytes", "bigint unsigned", false, "0"},
      {"file_files", "name_slot", "char(36)", false, "'live'"},
      {"file_folders", "depth", "smallint unsigned", false, "0"},
      {"attachments", "sort_order", "int", false, "0"},
      {"base_categories", "name", "varchar(150)", false, std::nullopt},
      {"mission_categories", "code_type", "varchar(20)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    // information_schema lists the columns of every database on the server that the account can
    // see. Without the DATABASE() condition, a table of the same name elsewhere could answer
    // instead.
    auto row = pool_->QueryOne(ctx_,
                               "SELECT column_type, is_nullable, column_default FROM information_schema.columns "
                               "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ?",
                               {c.table, c.column});
    ASSERT_TRUE(row.has_value());
    // Both sides are normalised before they are compared, because MariaDB reports bigint(20) for a
    // column that the case lists as bigint.
    EXPECT_EQ(core::db::CanonicalType(row->Get<std::string>(0)), core::db::CanonicalType(c.type));
    EXPECT_EQ(row->Get<std::string>(1) == "YES", c.nullable);
    // The string is kept in a local because the string_view passed to CanonicalDefault points into
    // it; a view of a temporary would outlive its text.
    auto reported = row->Get<std::optional<std::string>>(2);
    EXPECT_EQ(
        core::db::CanonicalDefault(reported ? std::optional<std::string_view>(*reported) : std::nullopt),
        core::db::CanonicalDefault(c.default_value ? std::optional<std::string_view>(*c.default_value) : std::nullopt));
  }
}

// Each column table's derived table is the reference declaration, fact by
// fact, and the server creates it alike.
TEST(IdentityRecords, DerivedTablesEqualTheReferenceDeclarations) {
  const auto want = reference::Tables();
  const auto got = identity::Tables();
  // The sizes must agree before the loop, which runs over the reference list and indexes the
  // derived one. A shorter derived list would otherwise be read past its end.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) testenv::ExpectSameTable(got[i], want[i]);
}

class IdentityRecordsMigrationTest : public testenv::DerivedTablesTest {};

// The attachments table has to exist first, because users declares two foreign keys to it and the
// server refuses a key to a table it does not know. The file tables are therefore migrated before
// either set of identity tables is created.
TEST_F(IdentityRecordsMigrationTest, DerivedTablesAreCreatedByteForByteAsTheReferenceAndAgainWithoutDdl) {
  // The accounts refer to the file manager's attachments.
  ASSERT_TRUE(core::db::MigrateTables(ctx_, *pool_, testenv::MigrationOf(files::Tables())).has_value());
  ExpectCreatedLikeReference(reference::Tables(), identity::Tables());
}

}  // namespace
