// The identity tables' own rules: identifiers given before insert and the
// unique keys that refuse a second row, and the shape of migrated columns.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/db/migrate_internal.hpp"
#include "identity/records.hpp"
#include "kernel/database_error.hpp"
#include "schema_fixture.hpp"

namespace {

// Checks the identity records at two levels. The first tests work on plain objects, with
// BeforeCreate filling ids and Schema() compared with names, and need no database. The later ones
// run on a schema fixture and call Migrate() before they use pool_, because the tables they query
// come from that migration. They send raw SQL through pool_ and ctx_ or look at the catalogue, so
// they show what the server enforces, not what the record classes intend. Loops over tables and
// cases set SCOPED_TRACE so that a failure names its entry.
TEST(IdentityRecords, BeforeCreateGivesAnEmptyIdAFreshUuidv7AndKeepsAPresetOne) {
  identity::User fresh;
  fresh.BeforeCreate();
  ASSERT_FALSE(fresh.id.Empty());
  // The version of a UUID sits in the high four bits of byte 6: a byte of 0x7C shifted right by
  // four gives 7.
  EXPECT_EQ(fresh.id[6] >> 4, 7);

  identity::PasswordResetToken preset;
  // The version digit here is 4, so an id that BeforeCreate replaced with a version 7 one could
  // not equal it by chance.
  const auto given = kernel::Id::Parse("42424242-4242-4242-4242-424242424242").value();
  preset.id = given;
  preset.BeforeCreate();
  EXPECT_EQ(preset.id, given);

  identity::UserWebAuthnCredential other;
  other.BeforeCreate();
  // A BeforeCreate that handed out one constant id would pass the checks on fresh and fail here.
  EXPECT_NE(other.id, fresh.id);
}

TEST(IdentityRecords, TableNamesMatchTheirDeclarations) {
  EXPECT_EQ(identity::User::Schema().name, identity::User::TableName());
  // The literals pin the names: a table renamed in its declaration fails here even if its own
  // Schema() and TableName() still agree.
  EXPECT_EQ(identity::PasswordResetToken::Schema().name, "password_reset_tokens");
  EXPECT_EQ(identity::SecurityPINResetToken::Schema().name, "security_pin_reset_tokens");
  EXPECT_EQ(identity::TokenEntry::Schema().name, "auth_runtime_tokens");
}

// Every table identity declares is created by the migration, with every
// column it declares, and no two declarations share a table name.
class IdentityMigratedTablesTest : public schematest::SchemaFixture {};

// The check runs one way, from the declarations to the database; a table or column that exists
// only in the database goes unnoticed.
TEST_F(IdentityMigratedTablesTest, EveryDeclaredTableAndColumnExists) {
  Migrate();
  std::set<std::string> names;
  for (const auto& table : identity::Tables()) {
    SCOPED_TRACE(table.name);
    // insert reports false in second when the name is already in the set, which is how a repeated
    // declaration shows up.
    EXPECT_TRUE(names.insert(table.name).second) << "declared twice";
    auto has_table = core::db::HasTable(ctx_, *pool_, table.name);
    // A lookup that fails has no value to dereference, so it ends the test; a lookup that answers
    // no is only recorded, and the loop goes on to the next name.
    ASSERT_TRUE(has_table.has_value()) << has_table.error().Message();
    EXPECT_TRUE(*has_table);
    for (const auto& column : table.columns) {
      auto has_column = core::db::HasColumn(ctx_, *pool_, table.name, column.name);
      ASSERT_TRUE(has_column.has_value()) << has_column.error().Message();
      EXPECT_TRUE(*has_column) << column.name;
    }
  }
  // With no tables the loop would check nothing and still pass.
  EXPECT_FALSE(names.empty());
}

class IdentityUniqueKeysTest : public schematest::SchemaFixture {};

// Rows stay in place from one case to the next, so cases on the same table need values that do not
// collide: the second user_identities case uses ids 03 and 04 and other users and subjects.
TEST_F(IdentityUniqueKeysTest, SecondRowIsRefused) {
  Migrate();
  struct Case {
    const char* what;
    const char* first;
    const char* second;
  };
  // The ids differ within each pair, so a refusal must come from the other columns.
  // user_identities has two rules: one user may not hold two subjects of a provider (s1, s2), and
  // two users may not share one (s3). The empty role code collides because '' is a value, whereas
  // a unique index admits repeated NULLs.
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
    // If the first row were not stored, a refusal of the second would prove nothing.
    ASSERT_TRUE(pool_->Exec(ctx_, c.first).has_value());
    auto second = pool_->Exec(ctx_, c.second);
    ASSERT_FALSE(second.has_value());
    // 1062 is MySQL's duplicate entry error; checking the number keeps a refusal for another
    // reason, such as a missing column, from passing.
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
    // nullopt stands for a column without a default. Text defaults carry their SQL quotes, as in
    // "'UTC'", and numbers do not.
    std::optional<std::string> default_value;
  };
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
    // DATABASE() limits the search to the connected schema, so a table of the same name elsewhere
    // on the server cannot answer.
    auto row = pool_->QueryOne(ctx_,
                               "SELECT column_type, is_nullable, column_default FROM information_schema.columns "
                               "WHERE table_schema = DATABASE() AND table_name = ? AND column_name = ?",
                               {c.table, c.column});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(core::db::CanonicalType(row->Get<std::string>(0)), core::db::CanonicalType(c.type));
    EXPECT_EQ(row->Get<std::string>(1) == "YES", c.nullable);
    auto reported = row->Get<std::optional<std::string>>(2);
    // The views borrow from reported and c.default_value, which both outlive the comparison. An
    // absent default stays nullopt and is not turned into empty text.
    EXPECT_EQ(
        core::db::CanonicalDefault(reported ? std::optional<std::string_view>(*reported) : std::nullopt),
        core::db::CanonicalDefault(c.default_value ? std::optional<std::string_view>(*c.default_value) : std::nullopt));
  }
}

}  // namespace
