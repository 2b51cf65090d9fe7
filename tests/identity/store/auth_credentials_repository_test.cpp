// Identities, stored Microsoft tokens, TOTP set-ups and passkeys on MariaDB:
// upserts that keep the stored row's identity, updates that touch only the
// rows they name.
#include <gtest/gtest.h>

#include <thread>

#include "identity/store_fixture.hpp"

namespace {

using identity::Bytes;
using identity::Id;
using storetest::IdentityStoreTest;
namespace db = core::db;
using namespace std::chrono_literals;

// Writes credentials through the repository and reads them back through it, turning to raw COUNT
// queries where the returned objects cannot show the difference. The upsert tests store a record,
// store a second one under the same key, and compare id and creation time to tell an update in
// place from a new row. Other tests check that a call for the wrong owner, or in the wrong state,
// leaves the stored row alone. The repository starts on a null handle and is usable only once
// SetUp has replaced it with one on the fixture's database.
class CredentialsTest : public IdentityStoreTest {
 protected:
  identity::AuthRepository repo_{db::Handle(nullptr)};
  void SetUp() override {
    IdentityStoreTest::SetUp();
    // Runs after the base set-up, so that the handle comes from a fixture that is ready.
    repo_ = identity::AuthRepository(Handle());
  }
};

// An identity is matched by provider and subject, not by id or user. An upsert for a known subject
// can therefore move the link to another account.
TEST_F(CredentialsTest, IdentityUpsertUpdatesTheStoredLinkInPlace) {
  const Id user = kernel::uuidv7::MustNew(), other = kernel::uuidv7::MustNew();
  identity::UserIdentity first;
  first.user_id = user;
  first.provider = "microsoft";
  first.provider_subject = "sub-1";
  first.email = "a@x.test";
  first.metadata = R"({"name":"A"})";
  ASSERT_TRUE(repo_.UpsertIdentity(ctx_, first).has_value());
  auto stored = repo_.GetIdentityByProviderSubject(ctx_, "microsoft", "sub-1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());

  // The same subject for another user, and again on the user's own row.
  identity::UserIdentity second = first;
  // The first upsert may have filled in id and creation time, and the copy took them over.
  // Clearing both makes the second record look new, so that keeping the stored values is the
  // repository's doing.
  second.id = Id();
  second.user_id = other;
  second.email = "b@x.test";
  second.created_at.reset();
  ASSERT_TRUE(repo_.UpsertIdentity(ctx_, second).has_value());
  // After an upsert that hit an existing row, the id in the caller's record is not the stored one.
  // Code that needs the real id has to read the row again.
  EXPECT_NE(second.id, (*stored)->id) << "the caller's record keeps its fresh id";
  auto moved = repo_.GetIdentityByProviderSubject(ctx_, "microsoft", "sub-1");
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ((*moved)->id, (*stored)->id);
  EXPECT_EQ((*moved)->created_at, (*stored)->created_at);
  EXPECT_EQ((*moved)->user_id, other);
  EXPECT_EQ((*moved)->email, "b@x.test");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_identities"), 1);

  identity::UserIdentity duplicate = first;
  // With a fresh id the primary key cannot be what collides, so the refusal comes from the stored
  // provider and subject.
  duplicate.id = Id();
  auto refused = repo_.CreateIdentity(ctx_, duplicate);
  ASSERT_FALSE(refused.has_value()) << "a plain insert refuses a stored subject";

  auto by_user = repo_.GetIdentityByUserID(ctx_, other);
  ASSERT_TRUE(by_user.has_value() && by_user->has_value());
  auto gone = repo_.DeleteIdentityByUserIDProvider(ctx_, other, "microsoft");
  // The link has moved to the other account, so the first user has nothing to delete. That is a
  // successful call with the value false, not an error.
  auto nothing = repo_.DeleteIdentityByUserIDProvider(ctx_, user, "microsoft");
  ASSERT_TRUE(gone.has_value() && nothing.has_value());
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(*nothing);
}

TEST_F(CredentialsTest, MicrosoftTokenUpsertReplacesTheSealedTokens) {
  const Id user = kernel::uuidv7::MustNew();
  identity::UserMicrosoftOAuthToken t;
  t.user_id = user;
  t.provider = "microsoft";
  t.tenant_id = "tenant";
  t.microsoft_object_id = "oid";
  t.microsoft_subject = "sub";
  t.refresh_token_encrypted = Bytes{1};
  t.access_token_encrypted = Bytes{2};
  t.id_token_encrypted = Bytes{3};
  ASSERT_TRUE(repo_.UpsertMicrosoftOAuthToken(ctx_, t).has_value());
  // The upsert writes the id it assigned into the caller's record, and this copy is compared with
  // the stored row after the second upsert.
  const Id first_id = t.id;

  identity::UserMicrosoftOAuthToken next = t;
  next.id = Id();
  next.refresh_token_encrypted = Bytes{9};
  // The upsert replaces and does not merge: a token left empty here is erased in the row. A caller
  // who wants to keep an old access token has to pass it again.
  next.access_token_encrypted.clear();
  next.id_token_encrypted.clear();
  next.scope = "openid";
  ASSERT_TRUE(repo_.UpsertMicrosoftOAuthToken(ctx_, next).has_value());
  auto got = repo_.GetMicrosoftOAuthTokenByUserIDProvider(ctx_, user, "microsoft");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->id, first_id);
  EXPECT_EQ((*got)->refresh_token_encrypted, Bytes{9});
  EXPECT_EQ((*got)->scope, "openid");
  // Asked in SQL because an empty Bytes value would look the same for NULL and for a stored empty
  // string.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_microsoft_oauth_tokens WHERE access_token_encrypted IS NULL AND "
                  "id_token_encrypted IS NULL"),
            1)
      << "empty tokens replace stored ones with NULL";

  auto deleted = repo_.DeleteMicrosoftOAuthTokenByUserIDProvider(ctx_, user, "microsoft");
  auto again = repo_.DeleteMicrosoftOAuthTokenByUserIDProvider(ctx_, user, "microsoft");
  ASSERT_TRUE(deleted.has_value() && again.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(*again);
  // This binding compiles only while the repository can be used through the narrower interface,
  // and the read below goes through it.
  identity::MicrosoftOAuthTokenStore& store = repo_;  // offered beside Repository
  auto none = store.GetMicrosoftOAuthTokenByUserIDProvider(ctx_, user, "microsoft");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(CredentialsTest, TOTPSetUpKeepsItsIdentityAndOnlyAnEnabledOneRecordsUse) {
  const Id user = kernel::uuidv7::MustNew();
  identity::UserTOTP pending;
  pending.user_id = user;
  pending.secret_encrypted = Bytes{1, 1};
  ASSERT_TRUE(repo_.UpsertUserTOTP(ctx_, pending).has_value());
  // The call succeeds although the set-up is pending and nothing is written, so its result does
  // not tell the caller whether a use was recorded.
  ASSERT_TRUE(repo_.UpdateUserTOTPLastUsed(ctx_, user).has_value());
  auto first = repo_.GetUserTOTP(ctx_, user);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_FALSE((*first)->last_used_at.has_value()) << "a pending set-up records no use";

  // A new record without an id. The row is found by its user, which is why id and creation time
  // survive while the secret is replaced.
  identity::UserTOTP replaced;
  replaced.user_id = user;
  replaced.secret_encrypted = Bytes{2, 2};
  replaced.enabled = true;
  ASSERT_TRUE(repo_.UpsertUserTOTP(ctx_, replaced).has_value());
  ASSERT_TRUE(repo_.UpdateUserTOTPLastUsed(ctx_, user).has_value());
  auto second = repo_.GetUserTOTP(ctx_, user);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->id, (*first)->id);
  EXPECT_EQ((*second)->created_at, (*first)->created_at);
  EXPECT_EQ((*second)->secret_encrypted, (Bytes{2, 2}));
  EXPECT_TRUE((*second)->enabled);
  EXPECT_TRUE((*second)->last_used_at.has_value());

  // Disabling clears the flag and keeps the row with its secret, while the delete further down
  // removes the row.
  ASSERT_TRUE(repo_.DisableUserTOTP(ctx_, user).has_value());
  auto disabled = repo_.GetUserTOTP(ctx_, user);
  ASSERT_TRUE(disabled.has_value() && disabled->has_value());
  EXPECT_FALSE((*disabled)->enabled);
  EXPECT_EQ((*disabled)->secret_encrypted, (Bytes{2, 2})) << "the secret stays";

  ASSERT_TRUE(repo_.DeleteUserTOTPSetup(ctx_, user).has_value());
  auto gone = repo_.GetUserTOTP(ctx_, user);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// RecordUserTOTPStep returns true only when it stored the step. Refusing a step that is not later
// than the last one keeps a code from being accepted twice.
TEST_F(CredentialsTest, TOTPStepsOnlyMoveForward) {
  const Id user = kernel::uuidv7::MustNew();
  identity::UserTOTP pending;
  pending.user_id = user;
  pending.secret_encrypted = Bytes{1, 1};
  ASSERT_TRUE(repo_.UpsertUserTOTP(ctx_, pending).has_value());
  // The instant lies on a 30-second boundary, since 1700000010 is 30 times 56666667, so the
  // offsets used below are whole steps.
  const auto step = identity::TimePoint(std::chrono::seconds(1'700'000'010));
  const auto record = [&](identity::TimePoint at, bool enable) {
    auto r = repo_.RecordUserTOTPStep(ctx_, user, at, enable);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // A database error also counts as false here, but the check above has already failed the test.
    return r.value_or(false);
  };
  EXPECT_FALSE(record(step, false)) << "a pending set-up records no code";
  EXPECT_TRUE(record(step, true)) << "the confirmation switches it on";
  auto on = repo_.GetUserTOTP(ctx_, user);
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_TRUE((*on)->enabled);
  EXPECT_EQ((*on)->last_used_at, step);
  // The cases share one row and depend on their order: the same step is refused, an earlier one
  // too, the next one is taken, and then that one is refused in its turn.
  const std::pair<std::chrono::seconds, bool> cases[] = {{0s, false}, {-30s, false}, {30s, true}, {30s, false}};
  for (const auto& [offset, recorded] : cases) {
    SCOPED_TRACE(offset.count());
    EXPECT_EQ(record(step + offset, false), recorded);
  }
  ASSERT_TRUE(repo_.DisableUserTOTP(ctx_, user).has_value());
  EXPECT_FALSE(record(step + 60s, false)) << "a switched-off set-up records no code";
  // The last recorded step is 30 seconds past this one and outlives the disabling, so switching on
  // again needs a later step.
  EXPECT_FALSE(record(step, true)) << "nor switches on with a used step";
  // For an unknown user the answer has to be a successful false. An error would become true
  // through value_or and fail the check.
  EXPECT_FALSE(repo_.RecordUserTOTPStep(ctx_, kernel::uuidv7::MustNew(), step, true).value_or(true));
}

TEST_F(CredentialsTest, PasskeysListOldestFirstAndUpdateOnlyTheOwnersCredential) {
  const Id user = kernel::uuidv7::MustNew(), other = kernel::uuidv7::MustNew();
  auto none = repo_.ListUserWebAuthnCredentials(ctx_, user);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const auto base = db::NowUTC();
  // Stored in the order 2, 0, 1 with creation times that follow the number, so the expected list
  // cannot come from insertion order.
  for (int i : {2, 0, 1}) {
    identity::UserWebAuthnCredential c;
    c.user_id = user;
    c.name = "key " + std::to_string(i);
    c.credential_id = Bytes{static_cast<std::uint8_t>(i)};
    c.credential_json = Bytes{'{', '}'};
    c.created_at = base + std::chrono::seconds(i);
    ASSERT_TRUE(repo_.CreateUserWebAuthnCredential(ctx_, c).has_value());
  }
  auto listed = repo_.ListUserWebAuthnCredentials(ctx_, user);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "key 0");
  EXPECT_EQ((*listed)[2].name, "key 2");

  // The same credential id under another account, which shows that it is unique across accounts
  // and not just within one.
  identity::UserWebAuthnCredential dup;
  dup.user_id = other;
  dup.credential_id = Bytes{1};
  dup.credential_json = Bytes{'{', '}'};
  EXPECT_FALSE(repo_.CreateUserWebAuthnCredential(ctx_, dup).has_value()) << "credential ids are unique";

  const auto used = base + 1h;
  // The credential belongs to the first user. The call still reports success, so a caller cannot
  // tell from it that no row matched.
  ASSERT_TRUE(repo_.UpdateUserWebAuthnCredential(ctx_, other, Bytes{1}, Bytes{'x'}, used).has_value());
  ASSERT_TRUE(repo_.UpdateUserWebAuthnCredential(ctx_, user, Bytes{2}, Bytes{'y'}, used).has_value());
  auto after = repo_.ListUserWebAuthnCredentials(ctx_, user);
  ASSERT_TRUE(after.has_value());
  // The list is sorted by age, so position 1 is credential 1 and position 2 is credential 2.
  EXPECT_EQ((*after)[1].credential_json, (Bytes{'{', '}'})) << "another account's call changes nothing";
  EXPECT_EQ((*after)[2].credential_json, Bytes{'y'});
  EXPECT_EQ((*after)[2].last_used_at, used);
  EXPECT_EQ((*after)[2].updated_at, used);

  ASSERT_TRUE(repo_.DeleteAllUserWebAuthnCredentials(ctx_, user).has_value());
  // Counting the whole table works because the duplicate for the other account was refused and
  // left no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_webauthn_credentials"), 0);
}

}  // namespace
