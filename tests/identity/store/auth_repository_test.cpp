// The account store on MariaDB: account reads with roles and profile
// picture, account creation that never leaves an account without its roles,
// and the locked consumption of reset tokens and e-mailed codes under
// concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "kernel/appctx.hpp"
#include "kernel/database_error.hpp"
#include "identity/store_fixture.hpp"

namespace {

using identity::Bytes;
using identity::Id;
using storetest::IdentityStoreTest;
namespace db = core::db;
using namespace std::chrono_literals;

// Calls the account repository on a real database and checks both the objects it returns and the
// rows it leaves behind. Tokens and codes carry a digest of 32 equal bytes, so a test can name
// each by one letter and make a wrong one with another. One instant, now_, is fixed per test and
// passed to the consuming calls, which allows expiry and time of use to be compared exactly
// without waiting. The tests with threads start parallel calls on the same row and judge the
// outcome after all have joined. The repository holds a null handle until SetUp replaces it.
Bytes Digest(char fill) { return Bytes(32, static_cast<std::uint8_t>(fill)); }

class AuthRepositoryTest : public IdentityStoreTest {
 protected:
  identity::AuthRepository repo_{db::Handle(nullptr)};
  // Cut to whole milliseconds because the tests compare it for equality with times read back from
  // the database, where a finer part could be lost.
  const db::TimePoint now_ = std::chrono::floor<std::chrono::milliseconds>(kernel::NowInstant());

  void SetUp() override {
    IdentityStoreTest::SetUp();
    repo_ = identity::AuthRepository(Handle());
  }

  // There are three outcomes: an error, success without an account, and an account. The first two
  // fail the test but still return an empty User, so the caller goes on with default values.
  identity::User MustGet(const Id& id) {
    auto u = repo_.GetUserByID(ctx_, id);
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_TRUE(u && u->has_value());
    return u && *u ? **u : identity::User{};
  }

  // The expiry may lie in the past. Creation does not refuse that, and the tests use it to make
  // expired tokens.
  identity::PasswordResetToken NewPasswordToken(const Id& user, char fill, db::TimePoint expires) {
    identity::PasswordResetToken t;
    t.user_id = user;
    t.token_hash = Digest(fill);
    t.expires_at = expires;
    auto r = repo_.CreatePasswordResetToken(ctx_, t);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return t;
  }

  // A starting attempt count lets a test begin close to the limit. A default creation time means
  // none is set, which leaves it to the repository.
  identity::UserEmailLoginOTP NewCode(const Id& user, char fill, std::int64_t attempts = 0,
                                      db::TimePoint created = {}) {
    identity::UserEmailLoginOTP o;
    o.user_id = user;
    o.otp_hash = Digest(fill);
    o.expires_at = now_ + 10min;
    o.last_sent_at = now_;
    o.attempt_count = attempts;
    if (created != db::TimePoint{}) o.created_at = created;
    auto r = repo_.CreateUserEmailLoginOTP(ctx_, o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return o;
  }

  // A table name cannot be a bound parameter, so it is joined into the text and must be a fixed
  // name from the test; the id is bound. An unused row and a failed query both give nullopt, but
  // the latter also fails the test.
  std::optional<db::TimePoint> UsedAt(std::string_view table, const Id& id) {
    auto row = pool_->QueryOne(ctx_, "SELECT used_at FROM " + std::string(table) + " WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::optional<db::TimePoint>>(0) : std::nullopt;
  }
};

// ---- accounts ----

TEST_F(AuthRepositoryTest, AccountReadsCarryRolesAndTheProfilePicture) {
  auto pilot = NewRole("pilot"), admin = NewRole("admin");
  const Id actor = kernel::uuidv7::MustNew();
  identity::User u;
  u.email = "anna@x.test";
  u.username = "anna";
  u.first_name = "Anna";
  u.last_name = "Berg";
  u.role_id = pilot.id;
  u.role_ids = {admin.id, pilot.id};
  u.password_hash = Bytes{1, 2, 3};
  // The acting user travels in the context, not in the record, and comes back as created_by.
  ASSERT_TRUE(repo_.CreateUser(kernel::appctx::WithUserID(ctx_, actor), u).has_value());
  ASSERT_FALSE(u.id.Empty());

  // The rows are built from the bottom up, as each names the one before: folder, file, attachment,
  // and last the account's reference to the attachment.
  const Id folder = kernel::uuidv7::MustNew(), file = kernel::uuidv7::MustNew(), att = kernel::uuidv7::MustNew();
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO file_folders (id, name, name_normalized) VALUES (?, 'f', 'f')", {folder})
                  .has_value());
  // The file gets the status 'failed' on purpose: the reads below must return it all the same.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO file_files (id, folder_id, name, name_normalized, mime_type, bucket, object_key, "
                         "size_bytes, thumbnail_object_key, status) VALUES (?, ?, 'me.png', 'me.png', 'image/png', "
                         "'b', 'files/me.png', 2048, 'thumbs/me.png', 'failed')",
                         {file, folder})
                  .has_value());
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "INSERT INTO attachments (id, file_id, ref_type, ref_id) VALUES (?, ?, 'user', ?)",
                         {att, file, u.id.ToString()})
                  .has_value());
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET profile_attachment_id = ? WHERE id = ?", {att, u.id}).has_value());

  // All three lookups have to build the same complete account, so one set of checks runs over each
  // of them.
  for (auto read : {repo_.GetUserByID(ctx_, u.id), repo_.GetUserByEmail(ctx_, "anna@x.test"),
                    repo_.GetUserByUsername(ctx_, "anna")}) {
    ASSERT_TRUE(read.has_value() && read->has_value());
    const auto& got = **read;
    EXPECT_EQ(got.id, u.id);
    EXPECT_EQ(got.created_by, actor);
    EXPECT_EQ(got.password_hash, (Bytes{1, 2, 3}));
    // The expected order is neither that of role_ids, which named admin first, nor the
    // alphabetical one.
    EXPECT_EQ(Names(got.roles), (std::vector<std::string>{"pilot", "admin"}));
    ASSERT_TRUE(got.profile_attachment.has_value());
    EXPECT_EQ(got.profile_attachment->id, att);
    ASSERT_TRUE(got.profile_attachment->file.has_value()) << "loaded whatever its state";
    EXPECT_EQ(got.profile_attachment->file->object_key, "files/me.png");
    EXPECT_EQ(got.profile_attachment->file->thumbnail_object_key, "thumbs/me.png");
    EXPECT_EQ(got.profile_attachment->file->size_bytes, 2048u);
  }

  auto none = repo_.GetUserByEmail(ctx_, " anna@x.test");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "the text is compared as given, not trimmed";
  // The account has no SSO address set, and this lookup must not fall back to the ordinary one.
  auto by_sso = repo_.GetUserBySSOEmail(ctx_, "anna@x.test");
  ASSERT_TRUE(by_sso.has_value());
  EXPECT_FALSE(by_sso->has_value());

  auto alone = NewUser("solo@x.test", pilot.id);
  // Removes the assignment rows but leaves the role_id on the account, which the read then has to
  // use.
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM user_roles WHERE user_id = ?", {alone.id}).has_value());
  EXPECT_EQ(Names(MustGet(alone.id).roles), std::vector<std::string>{"pilot"}) << "primary role alone";
}

// The role names alone are those of the account read, in one statement:
// assigned roles, else the primary one; none without an account.
TEST_F(AuthRepositoryTest, RoleNamesAreThoseOfTheAccountRead) {
  // The spaces around Admin are deliberate: the name has to come back exactly as stored. The four
  // accounts below have two roles, the primary role alone, a primary role that no longer exists,
  // and no role.
  auto pilot = NewRole("pilot"), admin = NewRole(" Admin "), gone = NewRole("gone");
  auto both = NewUser("both@x.test", pilot.id);
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO user_roles (id, user_id, role_id) VALUES (?, ?, ?)",
                          {kernel::uuidv7::MustNew(), both.id, admin.id})
                  .has_value());
  auto primary = NewUser("primary@x.test", admin.id);
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM user_roles WHERE user_id = ?", {primary.id}).has_value());
  auto orphan = NewUser("orphan@x.test", gone.id);
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM user_roles WHERE user_id = ?", {orphan.id}).has_value());
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM roles WHERE id = ?", {gone.id}).has_value());
  auto none = NewUser("none@x.test", Id());
  // Sorted before comparing, so the two reads have to agree on the names but not on their order.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto* u : {&both, &primary, &orphan, &none}) {
    SCOPED_TRACE(u->email);
    // Drops the statements recorded so far, so that the count after the call covers that call
    // alone. MustGet runs its own queries and therefore has to come after the count.
    TakeStatements();
    auto names = repo_.GetUserRoleNames(ctx_, u->id);
    EXPECT_EQ(TakeStatements().size(), 1u);
    ASSERT_TRUE(names.has_value()) << names.error().Message();
    // An existing account gets a list whatever has become of its role. The optional without a
    // value is kept for an id that has no account, as checked at the end.
    ASSERT_TRUE(names->has_value());
    EXPECT_EQ(sorted(**names), sorted(Names(MustGet(u->id).roles)));
  }
  EXPECT_EQ(sorted(**repo_.GetUserRoleNames(ctx_, both.id)), (std::vector<std::string>{" Admin ", "pilot"}));
  auto missing = repo_.GetUserRoleNames(ctx_, kernel::uuidv7::MustNew());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(AuthRepositoryTest, TheOldestAccountWinsASharedUserName) {
  auto older = NewUser("one@x.test");
  auto newer = NewUser("two@x.test");
  // The ids are time-ordered, and the expected winner rests on that, so the order is confirmed
  // first.
  ASSERT_LT(older.id, newer.id);
  // Without a WHERE clause both accounts get the name, which also shows that the table accepts a
  // shared user name.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET username = 'shared'").has_value());
  auto got = repo_.GetUserByUsername(ctx_, "shared");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->id, older.id);
}

TEST_F(AuthRepositoryTest, AnAccountNeverExistsWithoutItsRoleRows) {
  auto good = NewRole("good"), bad = NewRole("bad");
  // Makes the database itself refuse the role row, so that account creation fails during its
  // writes and not in a check before them. The id is written as a literal because a table
  // definition takes no bound parameters.
  Sql("ALTER TABLE user_roles ADD CONSTRAINT chk_test_refuse CHECK (role_id <> " + HexLiteral(bad.id) + ")");

  identity::User refused;
  refused.email = "refused@x.test";
  refused.role_id = good.id;
  refused.role_ids = {bad.id};
  auto r = repo_.CreateUser(ctx_, refused);
  ASSERT_FALSE(r.has_value());
  // Neither table may keep anything of the failed account.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 0);

  // Inside a caller's transaction the account's own transaction is a save
  // point: the caller's other work survives the failed account.
  identity::Role kept;
  auto outer = repo_.WithTransaction(
      ctx_, [&](const kernel::Context& tx, identity::Repository& in, identity::EmailOutboxWriter&) {
        // The role repository is built on the pool, so the tx context is its only link to the open
        // transaction. Passing ctx_ here instead would lose that link.
        identity::DBRoleRepository roles{db::Handle(pool_)};
        kept.name = "kept";
        if (auto k = roles.CreateRole(tx, kept); !k) return k;
        identity::User again = refused;
        // The earlier attempt may have filled in an id, and a cleared one makes this a new
        // account.
        again.id = Id();
        // The failure is expected and not returned, so the function goes on and the outer
        // transaction can still commit.
        EXPECT_FALSE(in.CreateUser(tx, again).has_value());
        identity::User fine;
        fine.email = "fine@x.test";
        fine.role_id = good.id;
        return in.CreateUser(tx, fine);
      });
  ASSERT_TRUE(outer.has_value()) << outer.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE name = 'kept'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  // The one row belongs to the account named fine, which set a primary role and no role_ids: the
  // primary role alone is enough to get an assignment row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 1);
}

TEST_F(AuthRepositoryTest, AnAccountAndItsOutboxRowCommitTogetherOrNotAtAll) {
  auto role = NewRole("user");
  // Writes the account first and the message second, both through the objects handed to the
  // function. Whatever error the function returns undoes the whole transaction.
  auto write = [&](const std::string& email, const std::string& message_id) {
    return repo_.WithTransaction(
        ctx_, [&](const kernel::Context& tx, identity::Repository& in, identity::EmailOutboxWriter& outbox) {
          identity::User u;
          u.email = email;
          u.role_id = role.id;
          if (auto r = in.CreateUser(tx, u); !r) return r;
          core::schema::EmailOutboxMessage m;
          m.message_id = message_id;
          m.kind = "email";
          m.job_type = "verify_email";
          m.body = Bytes{'{', '}'};
          m.attributes = Bytes{'{', '}'};
          return outbox.CreateEmailOutboxMessage(tx, m);
        });
  };
  ASSERT_TRUE(write("first@x.test", "m-1").has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_outbox_messages WHERE message_id = 'm-1' AND status = 'pending'"), 1);
  // The extra second keeps a row written just now inside the cut-off.
  auto pending = repo_.CountPendingEmailOutboxMessages(ctx_, db::NowUTC() + 1s);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, 1);

  // A message id longer than its column fails the outbox insert.
  auto failed = write("second@x.test", std::string(300, 'x'));
  ASSERT_FALSE(failed.has_value());
  // The account insert had already succeeded when the message was refused, so its absence shows
  // the rollback. The two counts below are still those of the first call.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'second@x.test'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_outbox_messages"), 1);

  EXPECT_TRUE(repo_.WithTransaction(ctx_, nullptr).has_value()) << "no function, nothing to do";

  // The relay's side of the same table.
  auto claimed = repo_.ClaimPendingEmailOutboxMessages(ctx_, 10, db::NowUTC() + 1s, 60s, "relay");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  // The refused message left no row, so m-1 is the one message to claim although up to ten were
  // asked for.
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().message_id, "m-1");
  ASSERT_TRUE(repo_.MarkEmailOutboxMessagePublished(ctx_, claimed->front().id, db::NowUTC()).has_value());
  auto left = repo_.CountPendingEmailOutboxMessages(ctx_, db::NowUTC() + 1s);
  ASSERT_TRUE(left.has_value());
  // A published message no longer counts as pending.
  EXPECT_EQ(*left, 0);
}

// The updates run one after another and are checked in a single read, which shows that none of
// them resets a column another has set.
TEST_F(AuthRepositoryTest, SingleRowUpdatesOfAnAccount) {
  auto u = NewUser("upd@x.test");
  ASSERT_TRUE(repo_.UpdateUserTimezone(ctx_, u.id, "Europe/Vienna").has_value());
  ASSERT_TRUE(repo_.SetUserPassword(ctx_, u.id, Bytes{9}, Bytes{8}).has_value());
  ASSERT_TRUE(repo_.SetUserSecurityPIN(ctx_, u.id, Bytes{7}, now_).has_value());
  ASSERT_TRUE(repo_.MarkEmailVerified(ctx_, u.id).has_value());
  auto got = MustGet(u.id);
  EXPECT_EQ(got.timezone, "Europe/Vienna");
  EXPECT_EQ(got.password_hash, Bytes{9});
  EXPECT_EQ(got.salt_value, Bytes{8});
  EXPECT_EQ(got.security_pin_hash, Bytes{7});
  EXPECT_EQ(got.security_pin_set_at, now_);
  EXPECT_TRUE(got.email_verified_at.has_value());
  // The caller cannot tell from the result that no row was updated.
  EXPECT_TRUE(repo_.SetUserPassword(ctx_, kernel::uuidv7::MustNew(), Bytes{1}, Bytes{1}).has_value())
      << "an unknown id is no error";
}

// ---- reset tokens ----

TEST_F(AuthRepositoryTest, APasswordResetTokenIsConsumedOnceEvenByRacingRequests) {
  auto u = NewUser("reset@x.test");
  // Three password tokens of one account: one to race for, one still active, and one that ran out
  // a second ago.
  auto token = NewPasswordToken(u.id, 'a', now_ + 1h);
  auto sibling = NewPasswordToken(u.id, 'b', now_ + 1h);
  auto expired = NewPasswordToken(u.id, 'c', now_ - 1s);
  identity::SecurityPINResetToken pin;
  pin.user_id = u.id;
  // The PIN token has the same digest as the raced password token, so a mix-up between the two
  // kinds would show.
  pin.token_hash = Digest('a');
  pin.expires_at = now_ + 1h;
  ASSERT_TRUE(repo_.CreateSecurityPINResetToken(ctx_, pin).has_value());

  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread brings its own password hash, 0 or 1, but the same salt. Which thread wins is
      // open, so the check afterwards looks at the salt.
      auto r = repo_.ConsumePasswordResetTokenAndSetPassword(ctx_, Digest('a'), Bytes{static_cast<std::uint8_t>(i)},
                                                             Bytes{0x55}, now_);
      // A fatal failure here leaves just this thread's function; the other thread and the test go
      // on.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      if (r->consumed) {
        EXPECT_EQ(r->user_id, u.id);
        ++consumed;
      } else {
        // The loser gets a successful result without a user id, so callers have to look at
        // consumed before they use the id.
        EXPECT_TRUE(r->user_id.Empty());
      }
    });
  }
  // Both threads use locals of this test by reference, so they must end before the results are
  // read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(consumed.load(), 1);
  EXPECT_EQ(MustGet(u.id).salt_value, Bytes{0x55});
  EXPECT_EQ(UsedAt("password_reset_tokens", token.id), now_);
  EXPECT_EQ(UsedAt("password_reset_tokens", sibling.id), now_) << "the other active token is spent too";
  EXPECT_FALSE(UsedAt("password_reset_tokens", expired.id).has_value()) << "expired rows stay as they were";
  EXPECT_FALSE(UsedAt("security_pin_reset_tokens", pin.id).has_value()) << "PIN tokens are another kind";

  auto pin_user = repo_.GetActiveSecurityPINResetTokenUser(ctx_, Digest('a'), now_);
  ASSERT_TRUE(pin_user.has_value() && pin_user->has_value());
  EXPECT_EQ((*pin_user)->salt_value, Bytes{0x55}) << "the whole account row";
  // Taken one second later, so that the time stored with the PIN can be told from the one the
  // password change used.
  auto used = repo_.ConsumeSecurityPINResetTokenAndSetPIN(ctx_, Digest('a'), Bytes{4, 2}, now_ + 1s);
  ASSERT_TRUE(used.has_value());
  EXPECT_TRUE(used->consumed);
  EXPECT_EQ(MustGet(u.id).security_pin_set_at, now_ + 1s);
}

TEST_F(AuthRepositoryTest, ATokenIsNotConsumedAtItsExpiryOrForAGoneAccount) {
  auto u = NewUser("edge@x.test");
  // Expires exactly at the instant passed below. A token is active only while its expiry is later
  // than that instant.
  auto at_expiry = NewPasswordToken(u.id, 'e', now_);
  auto r = repo_.ConsumePasswordResetTokenAndSetPassword(ctx_, Digest('e'), Bytes{1}, Bytes{1}, now_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->consumed) << "expires_at equal to the instant is not active";
  EXPECT_FALSE(UsedAt("password_reset_tokens", at_expiry.id).has_value());

  auto gone = NewUser("gone@x.test");
  auto orphan = NewPasswordToken(gone.id, 'g', now_ + 1h);
  // The token row outlives its account, so the call finds an active token and then no account to
  // update.
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM users WHERE id = ?", {gone.id}).has_value());
  auto g = repo_.ConsumePasswordResetTokenAndSetPassword(ctx_, Digest('g'), Bytes{1}, Bytes{1}, now_);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->consumed);
  EXPECT_TRUE(g->user_id.Empty());
  EXPECT_FALSE(UsedAt("password_reset_tokens", orphan.id).has_value()) << "rolled back, token untouched";
  // The digest belongs to a password token, and the PIN lookup must find no user for it.
  auto pin_user = repo_.GetActiveSecurityPINResetTokenUser(ctx_, Digest('g'), now_);
  ASSERT_TRUE(pin_user.has_value());
  EXPECT_FALSE(pin_user->has_value());

  // Same values as stored: MariaDB reports no changed row, yet the account is there.
  ASSERT_TRUE(repo_.SetUserPassword(ctx_, u.id, Bytes{3}, Bytes{3}).has_value());
  NewPasswordToken(u.id, 's', now_ + 1h);
  // Passing the stored updated_at as the instant leaves the account update with no column to
  // change. A count of zero changed rows must not be read as a missing account, or this token
  // would wrongly be refused.
  auto same = repo_.ConsumePasswordResetTokenAndSetPassword(ctx_, Digest('s'), Bytes{3}, Bytes{3},
                                                            MustGet(u.id).updated_at.value());
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->consumed);

  auto again = repo_.ConsumePasswordResetTokenAndSetPassword(ctx_, Digest('s'), Bytes{3}, Bytes{3}, now_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->consumed) << "a used token is not consumed twice";
}

// An expired token keeps an empty used_at, so the column still tells a spent token from one that
// merely ran out.
TEST_F(AuthRepositoryTest, InvalidationSpendsOnlyActiveTokens) {
  auto u = NewUser("inv@x.test");
  auto live = NewPasswordToken(u.id, 'l', now_ + 1h);
  auto old = NewPasswordToken(u.id, 'o', now_ - 1min);
  ASSERT_TRUE(repo_.InvalidateActivePasswordResetTokensByUserID(ctx_, u.id, now_).has_value());
  EXPECT_EQ(UsedAt("password_reset_tokens", live.id), now_);
  EXPECT_FALSE(UsedAt("password_reset_tokens", old.id).has_value());
}

// ---- e-mailed codes ----

TEST_F(AuthRepositoryTest, CodeChecksCountWrongAttemptsAndSpendTheCode) {
  // The fields give the attempts already counted, whether the right code is entered, and the
  // expected success, attempts left and spent state. The limit is five: a wrong code at 0 makes
  // the count 1 and leaves 4, one at 4 makes it 5 and leaves 0, and a right one at 2 adds nothing
  // and leaves 3.
  struct Case {
    const char* what;
    std::int64_t attempts;
    bool right;
    bool success;
    std::int64_t left;
    bool spent;
  };
  const Case cases[] = {
      {"wrong at 0 of 5", 0, false, false, 4, false},
      {"wrong at 4 of 5 spends it", 4, false, false, 0, true},
      {"right at 2 of 5", 2, true, true, 3, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own account, since a check looks at the newest code of the account and
    // older cases would interfere.
    auto u = NewUser("code" + std::to_string(n++) + "@x.test");
    auto code = NewCode(u.id, 'k', c.attempts);
    auto r = repo_.ConsumeUserEmailLoginOTP(ctx_, u.id, c.right ? Digest('k') : Digest('w'), now_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->attempts_left, c.left);
    EXPECT_EQ(UsedAt("user_email_login_otps", code.id).has_value(), c.spent);
    EXPECT_EQ(Count("SELECT attempt_count FROM user_email_login_otps WHERE id = ?", {code.id}),
              c.attempts + (c.right ? 0 : 1));
    // Applies to the case that reaches the limit: the code is then gone, so not even the right
    // digest is accepted.
    if (c.spent && !c.right) {
      auto late = repo_.ConsumeUserEmailLoginOTP(ctx_, u.id, Digest('k'), now_);
      ASSERT_TRUE(late.has_value());
      EXPECT_FALSE(late->success) << "the right code after the last wrong one finds no active code";
      EXPECT_EQ(late->attempts_left, 0);
    }
  }
}

TEST_F(AuthRepositoryTest, ParallelWrongCodesCountOneByOne) {
  auto u = NewUser("par@x.test");
  auto code = NewCode(u.id, 'k');
  std::vector<std::thread> threads;
  // Ten calls against a limit of five. Five raise the count, the fifth of them spends the code,
  // and the remaining five find no active one.
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto r = repo_.ConsumeUserEmailLoginOTP(ctx_, u.id, Digest('w'), now_);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_FALSE(r->success);
    });
  }
  for (auto& t : threads) t.join();
  // If two calls could read the same count before either wrote it, an attempt would be lost.
  // Exactly 5 shows that the checks wait for one another and stop at the limit.
  EXPECT_EQ(Count("SELECT attempt_count FROM user_email_login_otps WHERE id = ?", {code.id}), 5);
  EXPECT_TRUE(UsedAt("user_email_login_otps", code.id).has_value());
}

TEST_F(AuthRepositoryTest, TheNewestCodeIsTheOneAndAMatchSpendsTheOthers) {
  auto u = NewUser("newest@x.test");
  auto older = NewCode(u.id, 'o', 0, now_ - 2min);
  auto newer = NewCode(u.id, 'n', 0, now_ - 1min);
  auto active = repo_.GetActiveUserEmailLoginOTP(ctx_, u.id, now_);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->id, newer.id);

  // The digest is that of a real, unexpired code. It is compared with the newer one, though, and
  // so counts there as a wrong attempt.
  auto stale = repo_.ConsumeUserEmailLoginOTP(ctx_, u.id, Digest('o'), now_);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->success) << "only the newest code counts";

  auto ok = repo_.ConsumeUserEmailLoginOTP(ctx_, u.id, Digest('n'), now_);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->attempts_left, 4) << "the wrong entry above was counted on the newest code";
  // The older code was never matched, yet the successful sign-in spends it at the same instant, so
  // it cannot become the newest active one afterwards.
  EXPECT_EQ(UsedAt("user_email_login_otps", older.id), now_);

  // Both codes were created within the five minutes, two minutes and one minute ago.
  auto count = repo_.CountUserEmailLoginOTPSince(ctx_, u.id, now_ - 5min);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2) << "used codes count";
  auto none = repo_.GetActiveUserEmailLoginOTP(ctx_, u.id, now_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  NewCode(u.id, 'x');
  ASSERT_TRUE(repo_.InvalidateActiveUserEmailLoginOTPs(ctx_, u.id, now_).has_value());
  // Asks for a moment before the code was spent. It still finds none, so a set used_at ends a code
  // whatever instant is asked about.
  auto after = repo_.GetActiveUserEmailLoginOTP(ctx_, u.id, now_ - 1ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

}  // namespace
