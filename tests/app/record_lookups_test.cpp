// The file manager's record lookups: the user lookup over the user
// service, the base lookup over the base service.
#include "app/record_lookups.hpp"

#include <gtest/gtest.h>

#include "app/registry.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_service.hpp"
#include "support/database_fixture.hpp"
#include "support/signed_in.hpp"

namespace {

class UserLookupTest : public testenv::DatabaseTest {};

TEST_F(UserLookupTest, GivesTheNamingFieldsOrNone) {
  auto migrated = app::BootstrapData(ctx_, *pool_);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  testauth::Accounts accounts(pool_);
  auto lookup =
      app::NewUserLookup(std::make_shared<access_admin::UserService>(std::make_shared<access_admin::UserRepository>(pool_)));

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
  EXPECT_EQ(app::NewUserLookup(nullptr), nullptr);
}

class BaseLookupTest : public testenv::DatabaseTest {};

// The base's name under its own category; none under the other one, as the
// picture endpoints ask "hems" first and then "regular".
TEST_F(BaseLookupTest, GivesTheNameUnderItsCategoryOnly) {
  auto migrated = app::BootstrapData(ctx_, *pool_);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  auto service = org::NewBaseService(org::NewBaseRepository(pool_));
  auto made = service->CreateDetailed(ctx_, {.category_type = "regular", .base_name = " Home Base "});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto lookup = app::NewBaseLookup(service);

  auto hems = lookup->GetBaseByID(ctx_, made->row.id, "hems");
  ASSERT_TRUE(hems.has_value()) << hems.error().Message();
  EXPECT_FALSE(hems->has_value());
  auto regular = lookup->GetBaseByID(ctx_, made->row.id, "regular");
  ASSERT_TRUE(regular.has_value()) << regular.error().Message();
  ASSERT_TRUE(regular->has_value());
  EXPECT_EQ((*regular)->base_name, "Home Base");
  EXPECT_EQ(app::NewBaseLookup(nullptr), nullptr);
}

}  // namespace
