// The identity tables' own rules: identifiers given before insert and the
// unique keys that refuse a second row.
#include <gtest/gtest.h>

#include "identity/records.hpp"
#include "kernel/database_error.hpp"
#include "schema_fixture.hpp"

namespace {

TEST(IdentityRecords, BeforeCreateGivesAnEmptyIdAFreshUuidv7AndKeepsAPresetOne) {
  identity::User fresh;
  fresh.BeforeCreate();
  ASSERT_EQ(fresh.id.size(), 16u);
  EXPECT_EQ(fresh.id[6] >> 4, 7);

  identity::PasswordResetToken preset;
  preset.id = core::schema::Bytes(16, 0x42);
  preset.BeforeCreate();
  EXPECT_EQ(preset.id, core::schema::Bytes(16, 0x42));

  identity::UserWebAuthnCredential other;
  other.BeforeCreate();
  EXPECT_NE(other.id, fresh.id);
}

TEST(IdentityRecords, TableNamesMatchTheirDeclarations) {
  EXPECT_EQ(identity::User::Schema().name, identity::User::TableName());
  EXPECT_EQ(identity::PasswordResetToken::Schema().name, "password_reset_tokens");
  EXPECT_EQ(identity::SecurityPINResetToken::Schema().name, "security_pin_reset_tokens");
  EXPECT_EQ(identity::TokenEntry::Schema().name, "auth_runtime_tokens");
  EXPECT_EQ(identity::Tables().size(), 13u);
}

class IdentityUniqueKeysTest : public schematest::SchemaFixture {};

TEST_F(IdentityUniqueKeysTest, SecondRowIsRefused) {
  Migrate();
  struct Case {
    const char* what;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"role permission pair", "INSERT INTO role_permissions (id, role_id, permission_id) VALUES (UNHEX('01'), UNHEX('0A'), UNHEX('0B'))",
       "INSERT INTO role_permissions (id, role_id, permission_id) VALUES (UNHEX('02'), UNHEX('0A'), UNHEX('0B'))"},
      {"user role pair", "INSERT INTO user_roles (id, user_id, role_id) VALUES (UNHEX('01'), UNHEX('0A'), UNHEX('0B'))",
       "INSERT INTO user_roles (id, user_id, role_id) VALUES (UNHEX('02'), UNHEX('0A'), UNHEX('0B'))"},
      {"identity of one user",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('01'), UNHEX('0A'), 'microsoft', 's1')",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('02'), UNHEX('0A'), 'microsoft', 's2')"},
      {"subject of two users",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('03'), UNHEX('0B'), 'microsoft', 's3')",
       "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (UNHEX('04'), UNHEX('0C'), 'microsoft', 's3')"},
      {"empty role code", "INSERT INTO roles (id, code, name) VALUES (UNHEX('01'), '', 'one')",
       "INSERT INTO roles (id, code, name) VALUES (UNHEX('02'), '', 'two')"},
      {"user e-mail", "INSERT INTO users (id, email, first_name, last_name) VALUES (UNHEX('01'), 'a@x.test', 'A', 'B')",
       "INSERT INTO users (id, email, first_name, last_name) VALUES (UNHEX('02'), 'a@x.test', 'C', 'D')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool_->Exec(ctx_, c.first).has_value());
    auto second = pool_->Exec(ctx_, c.second);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(kernel::DatabaseErrorNumber(second.error()), 1062u);
  }
}

}  // namespace
