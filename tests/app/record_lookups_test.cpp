// The file manager's user lookup over the accounts store: the naming fields
// of an existing user, none for an id that names nobody.
#include "app/record_lookups.hpp"

#include <gtest/gtest.h>

#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/signed_in.hpp"

namespace {

class AccountUserLookupTest : public testenv::DatabaseTest {};

TEST_F(AccountUserLookupTest, GivesTheNamingFieldsOrNone) {
  testauth::MigrateIdentityTables(*pool_);
  testauth::Accounts accounts(pool_);
  auto lookup = app::NewAccountUserLookup(accounts.Service());

  identity::User user = accounts.User("crew@x.test");
  auto found = lookup->GetByID(ctx_, user.id);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->username, "");  // no username stored
  EXPECT_EQ((*found)->first_name, "First");
  EXPECT_EQ((*found)->last_name, "Last");

  auto missing = lookup->GetByID(ctx_, kernel::uuidv7::MustNew());
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
