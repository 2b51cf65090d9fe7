// The process-wide user name lookup: names as shown in created_by and
// updated_by, many ids with one query.
#include <gtest/gtest.h>

#include "identity/store/user_names.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/userctx.hpp"
#include "identity/store_fixture.hpp"

namespace {

// Checks how user ids become display names through the process-wide getter, for a whole list and
// for a single id. Users are stored with different parts of their names blank, the lookup is wired
// over the test's pool, and an observer counts the statements that touch the users table.
class UserNamesTest : public storetest::IdentityStoreTest {
 protected:
  void TearDown() override {
    // The getter outlives a single test while its lookup was built on this test's pool, so it is
    // unwired before the fixture is torn down.
    kernel::userctx::WireUserNameGetter(nullptr);
    IdentityStoreTest::TearDown();
  }
};

TEST_F(UserNamesTest, NamesForManyIdsWithOneQuery) {
  auto both = NewUser("both@example.test");
  auto last_only = NewUser("last@example.test");
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `users` SET `first_name` = '' WHERE `id` = ?", {last_only.id}).has_value());
  auto nameless = NewUser("none@example.test");
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `users` SET `first_name` = '', `last_name` = '' WHERE `id` = ?",
                          {nameless.id})
                  .has_value());
  // Names are shown exactly as stored.
  auto padded = NewUser("padded@example.test");
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `users` SET `first_name` = 'Ann ', `last_name` = '' WHERE `id` = ?",
                          {padded.id})
                  .has_value());
  const auto missing = kernel::uuidv7::MustNew();

  kernel::userctx::WireUserNameGetter(identity::NewUserNameLookup(pool_));
  int queries = 0;
  // Installed after the users are created, so only the lookup's own statements are counted.
  pool_->SetStatementObserver([&](std::string_view sql) { queries += sql.find("`users`") != sql.npos; });
  // Includes an id without a user, a repeated id and the empty id; the first gets a placeholder
  // name, the last no entry.
  const std::vector<kernel::Id> ids{both.id, last_only.id, nameless.id, padded.id, missing, both.id, kernel::Id()};
  auto names = kernel::userctx::GetDisplayNames(ctx_, ids);
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(names[both.id], "First Last");
  EXPECT_EQ(names[last_only.id], "Last");
  EXPECT_EQ(names[nameless.id], "(Unknown)");
  EXPECT_EQ(names[padded.id], "Ann ");
  EXPECT_EQ(names[missing], "(Unknown)");
  // Uses contains because indexing the map would insert the missing id.
  EXPECT_FALSE(names.contains(kernel::Id()));
  // The one-id path the handlers' helper takes agrees.
  EXPECT_EQ(kernel::handlers::AuthorText(ctx_, both.id).value_or("(failed)"), "First Last");
  EXPECT_EQ(kernel::handlers::AuthorText(ctx_, kernel::Id()).value_or("(failed)"), "");
}

}  // namespace
