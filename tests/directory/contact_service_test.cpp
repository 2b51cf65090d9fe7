// The contact service: the sort allow-list on the real list, the missing
// repository, and the PIN action check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contact_fixture.hpp"
#include "directory/contact_service.hpp"
#include "identity/auth_errors.hpp"

namespace {

using contacttest::ContactTest;
using kernel::Id;

// Drives the contact service through its public calls, with stored rows, a null repository or a
// recording verifier behind it. SetUp leaves four contacts whose names, sort keys and active flags
// give a different list for each ordering under test. Names turns one sort value into the first
// names in listed order. The other tests build their own service and compare the error each call
// returns.
class ContactServiceTest : public ContactTest {
 protected:
  void SetUp() override {
    ContactTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this line the
    // seeding would go on with an unfinished fixture.
    if (HasFatalFailure()) return;
    Sql("DELETE FROM users");  // only the contacts below
    // Al has no sort key, and Dee has the lowest key but is inactive, so both must end up behind
    // Bea and Cy in the default order.
    Make({.user = {.first_name = "Bea", .sortkey = 2}}, "b@x.test");
    Make({.user = {.first_name = "Cy", .sortkey = 7}}, "c@x.test");
    Make({.user = {.first_name = "Al"}}, "a@x.test");
    Make({.user = {.first_name = "Dee", .sortkey = 1, .is_active = false}}, "d@x.test");
  }

  std::vector<std::string> Names(std::string sort) {
    directory::ContactService service(repo_, nullptr);
    auto page = service.ListContacts(ctx_, {.sort = std::move(sort)});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The message is read only on failure; the caller then gets an empty list.
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& r : page->rows) out.push_back(r.first_name);
    }
    return out;
  }
};

TEST_F(ContactServiceTest, SortValuesMapThroughTheAllowList) {
  const std::vector<std::string> by_sortkey = {"Bea", "Cy", "Al", "Dee"};
  struct Case {
    const char* sort;
    std::vector<std::string> names;
  };
  // The name orders ignore the active flag: "-name" puts the inactive Dee first. Under "-sortkey"
  // Al, without a key, still follows Cy (7) and Bea (2).
  const std::vector<Case> cases = {
      {"name", {"Al", "Bea", "Cy", "Dee"}},
      {"-name", {"Dee", "Cy", "Bea", "Al"}},
      {"first_name", {"Al", "Bea", "Cy", "Dee"}},
      {"sortkey", by_sortkey},
      // Active first still; the sort keys from high to low.
      {"-sortkey", {"Cy", "Bea", "Al", "Dee"}},
      // Exact values only: anything else is the default order.
      {"Name", by_sortkey},
      {" name", by_sortkey},
      {"users.first_name; DROP TABLE users", by_sortkey},
      {"", by_sortkey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(Names(c.sort), c.names);
  }
}

TEST_F(ContactServiceTest, WithoutARepositoryEveryOperationFails) {
  directory::ContactService service(nullptr, nullptr);
  const std::string message = "contact repository not configured";
  EXPECT_EQ(Err(service.ListContacts(ctx_, {})).Message(), message);
  EXPECT_EQ(Err(service.GetContactByID(ctx_, boss_.id)).Message(), message);
  EXPECT_EQ(Err(service.IsActorAdmin(as_admin_)).Message(), message);
  // The empty input is not what gets reported, so the repository is checked before the input.
  EXPECT_EQ(Err(service.CreateContact(as_admin_, {})).Message(), message);
  EXPECT_EQ(Err(service.BulkUpdateStatus(as_admin_, {boss_.id}, true)).Message(), message);
  EXPECT_EQ(Err(service.UpdatePilotCategory(as_admin_, boss_.id, "regular")).Message(), message);
}

TEST_F(ContactServiceTest, SensitiveActionsNeedATokenForTheAction) {
  struct Call {
    Id user;
    std::string action;
    std::string token;
  };
  std::vector<Call> calls;
  auto verifier = [&](const kernel::Context&, const Id& user, std::string_view action,
                      std::string_view token) -> kernel::Result<void> {
    // Recorded before the token is judged, so refused tokens count as calls too.
    calls.push_back({user, std::string(action), std::string(token)});
    if (token != "good") return kernel::Fail(identity::ErrInvalidPINAction());
    return {};
  };
  directory::ContactService service(repo_, verifier);
  const Id user = boss_.id;

  EXPECT_TRUE(Err(service.CheckSensitiveAction(ctx_, Id{}, "good", "act")).Is(identity::ErrInvalidPINAction()));
  EXPECT_TRUE(Err(service.CheckSensitiveAction(ctx_, user, "  ", "act")).Is(identity::ErrInvalidPINAction()));
  EXPECT_TRUE(Err(service.CheckSensitiveAction(ctx_, user, "good", " ")).Is(identity::ErrInvalidPINAction()));
  // A zero user id, a blank token and a blank action are refused before the verifier is asked.
  EXPECT_TRUE(calls.empty());

  // The verifier accepts only the exact text "good", so this passes only if the service trims
  // first.
  EXPECT_TRUE(service.CheckSensitiveAction(ctx_, user, " good ", " act ").has_value());
  EXPECT_TRUE(Err(service.CheckSensitiveAction(ctx_, user, "bad", "act")).Is(identity::ErrInvalidPINAction()));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].user, user);
  EXPECT_EQ(calls[0].action, "act");
  EXPECT_EQ(calls[0].token, "good");

  directory::ContactService unverified(repo_, nullptr);
  EXPECT_EQ(Err(unverified.CheckSensitiveAction(ctx_, user, "good", "act")).Message(), "pin verifier not configured");
}

}  // namespace
