// The identity service's construction and settings, password sign-in and
// hashing, and the permission checks, against MariaDB.
#include "identity/auth_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "kernel/translate.hpp"

namespace {

using namespace std::chrono_literals;
using authtest::AuthServiceTest;
using identity::normalizeAuthConfig;
using kernel::config::AuthConfig;

// Goes from an empty configuration, where the defaults show, to values just inside and just
// outside each permitted range.
TEST(AuthSettings, NormalisationAppliesEveryDefaultAndClamp) {
  const auto d = normalizeAuthConfig({});
  EXPECT_EQ(d.HashTime, 1u);
  EXPECT_EQ(d.HashMemoryKB, 65536u);
  EXPECT_EQ(d.HashThreads, 4);
  EXPECT_EQ(d.HashKeyLen, 32u);
  EXPECT_EQ(d.PasswordResetTTL, 20min);
  EXPECT_EQ(d.SecurityPINResetTTL, 20min);
  EXPECT_EQ(d.ForgotSecurityPINCooldown, 0s);  // zero stays zero
  EXPECT_EQ(d.SecurityPINMaxAttempts, 5);
  EXPECT_EQ(d.SecurityPINActionTokenTTL, 5min);
  EXPECT_EQ(d.JWTAccessTTL, 10min);
  EXPECT_EQ(d.JWTRefreshTTL, 1h);
  // This lifetime has no fixed default of its own: it follows the normalised refresh lifetime, as
  // the 2h case below shows.
  EXPECT_EQ(d.JWTRefreshTOTPTTL, 1h);
  EXPECT_EQ(d.JWTLocalRefreshTTL, 24h);
  EXPECT_EQ(d.SessionIdleTTL, 15min);
  EXPECT_EQ(d.ForgotPasswordEmailCooldown, 0s);
  EXPECT_EQ(d.ForgotPasswordIPRateMax, 10);
  EXPECT_EQ(d.ForgotPasswordIPRateWindow, 15min);
  EXPECT_EQ(d.LoginIPRateMax, 5);
  EXPECT_EQ(d.LoginIPRateWindow, 1min);
  // The e-mailed code settings have no key and always take their defaults.
  EXPECT_EQ(d.EmailOTPChallengeTTL, 10min);
  EXPECT_EQ(d.EmailOTPLength, 6);
  EXPECT_EQ(d.EmailOTPExpiry, 10min);
  EXPECT_EQ(d.EmailOTPMaxAttempts, 5);
  EXPECT_EQ(d.EmailOTPResendCooldown, 60s);
  EXPECT_EQ(d.EmailOTPMaxResendPerHour, 5);

  struct Case {
    std::chrono::nanoseconds reset, want;
  } reset_cases[] = {{10min, 20min}, {31min, 20min}, {15min, 15min}, {30min, 30min}, {-1min, 20min}};
  for (const auto& c : reset_cases) {
    AuthConfig in;
    in.PasswordResetTTL = c.reset;
    in.SecurityPINResetTTL = c.reset;
    auto out = normalizeAuthConfig(in);
    EXPECT_EQ(out.PasswordResetTTL, c.want) << c.reset.count();
    EXPECT_EQ(out.SecurityPINResetTTL, c.want) << c.reset.count();
  }

  AuthConfig in;
  // One above the longest accepted code length and, on the next line, one minute below the
  // shortest expiry. Both fall back to their defaults, while 8 and 5min are kept further down.
  in.EmailOTPLength = 9;
  in.EmailOTPExpiry = 4min;
  in.JWTRefreshTTL = 2h;
  // A negative cooldown becomes two minutes, unlike zero, which is kept as it is. A negative
  // minimum duration becomes zero instead.
  in.ForgotPasswordEmailCooldown = -1s;
  in.ForgotSecurityPINCooldown = -1s;
  in.ForgotPasswordMinDuration = -1s;
  auto out = normalizeAuthConfig(in);
  EXPECT_EQ(out.EmailOTPLength, 6);
  EXPECT_EQ(out.EmailOTPExpiry, 10min);
  EXPECT_EQ(out.JWTRefreshTTL, 2h);
  EXPECT_EQ(out.JWTRefreshTOTPTTL, 2h);  // falls back to the normalised refresh lifetime
  EXPECT_EQ(out.ForgotPasswordEmailCooldown, 2min);
  EXPECT_EQ(out.ForgotSecurityPINCooldown, 2min);
  EXPECT_EQ(out.ForgotPasswordMinDuration, 0s);
  // The same input is used again, so the values set above still apply; only these two fields
  // change before the second call.
  in.EmailOTPLength = 8;
  in.EmailOTPExpiry = 5min;
  out = normalizeAuthConfig(in);
  EXPECT_EQ(out.EmailOTPLength, 8);
  EXPECT_EQ(out.EmailOTPExpiry, 5min);

  // A blank IP key takes the pepper.
  in.PasswordPepper = "pep";
  in.IPEncryptionKey = "  ";
  // Whitespace alone counts as blank, so the two spaces do not become a key.
  EXPECT_EQ(normalizeAuthConfig(in).IPEncryptionKey, "pep");
}

TEST(AuthSettings, ConstructionNeverFailsAndKeepsTheQueueAbsentWhenAsked) {
  // All stores are null here. Construction still succeeds, and a missing dependency shows only
  // when a method needs it.
  auto bare = identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {.DisableLegacyNoopEmailQueue = true});
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->EmailQueue(), nullptr);
  // Without the flag a service built without a queue gets one that drops every job.
  auto legacy = identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {});
  ASSERT_NE(legacy->EmailQueue(), nullptr);
  // Without a single sign-on provider the logout address is empty, not an error.
  EXPECT_EQ(bare->MicrosoftLogoutURL(), "");
  EXPECT_EQ(bare->IPProtector(), nullptr);  // neither an IP key nor a pepper
  // The constructor normalises the configuration it is given, so even an empty one yields usable
  // lifetimes.
  EXPECT_EQ(bare->AccessTTL(), 10min);

  AuthConfig cfg;
  cfg.PasswordPepper = "pepper";
  auto peppered = identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {.Config = cfg});
  EXPECT_NE(peppered->IPProtector(), nullptr);  // keyed from the pepper

  // Puts the return address into the link and spaces around it, so the test sees both that the
  // service passes its success address and that it trims the result.
  struct StubSSO : identity::MicrosoftSSO {
    std::string AuthCodeURL(std::string_view) const override { return ""; }
    kernel::Result<identity::MicrosoftClaims> ExchangeCode(const kernel::Context&, std::string_view) const override {
      return kernel::Fail("not used");
    }
    std::string LogoutURL(std::string_view back) const override {
      return "  https://login.test/out?r=" + std::string(back) + " ";
    }
  };
  cfg.SSOSuccessRedirectURL = "https://app.test/";
  auto sso =
      identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {.SSO = std::make_shared<StubSSO>(), .Config = cfg});
  EXPECT_EQ(sso->MicrosoftLogoutURL(), "https://login.test/out?r=https://app.test/");
}

// The code step is off only when the callback answers false. With no service, no callback or a
// failing callback it stays on, so a settings outage cannot drop the second sign-in step.
TEST(AuthSettings, TheEmailCodeSwitchDefaultsToOnAndFailsOpen) {
  kernel::Context ctx;
  EXPECT_TRUE(identity::IsLoginEmailOTPEnabled(nullptr, ctx));
  auto none = identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_TRUE(none->IsLoginEmailOTPEnabled(ctx));
  auto off = identity::NewAuthService(
      nullptr, nullptr, nullptr, nullptr,
      {.EmailOTPEnabled = [](const kernel::Context&) -> kernel::Result<bool> { return false; }});
  EXPECT_FALSE(off->IsLoginEmailOTPEnabled(ctx));
  auto failing = identity::NewAuthService(nullptr, nullptr, nullptr, nullptr,
                                          {.EmailOTPEnabled = [](const kernel::Context&) -> kernel::Result<bool> {
                                            return kernel::Fail("settings unavailable");
                                          }});
  EXPECT_TRUE(failing->IsLoginEmailOTPEnabled(ctx));
}

TEST(AuthSettings, SentinelsKeepTheirTextsAndCompareByIdentity) {
  EXPECT_EQ(identity::ErrInvalidToken().Message(), "invalid or expired token");
  EXPECT_EQ(identity::ErrWebAuthnCredentialUnavailable().Message(),
            "webauthn credential is not configured for this account");
  // An error made from the same text is a different value, so code has to compare with Is and not
  // by message. Wrapping keeps the original reachable, which lets callers add context without
  // losing the match.
  const kernel::Error lookalike("invalid or expired token");
  EXPECT_FALSE(lookalike.Is(identity::ErrInvalidToken()));
  EXPECT_TRUE(kernel::Error::Wrap("refresh", identity::ErrInvalidToken()).Is(identity::ErrInvalidToken()));
  EXPECT_FALSE(identity::ErrInvalidToken().Is(identity::ErrInvalidCredentials()));
  // The error translation recognises the service's own values.
  EXPECT_TRUE(identity::ErrInvalidToken().Is(kernel::autherrors::ErrInvalidToken()));
  // Both accessors have to yield the same error value, because equal text would not be enough for
  // Is to match.
  EXPECT_TRUE(identity::ErrInvalidPINAction().Is(kernel::autherrors::ErrInvalidPINAction()));
}

// ---- sign-in and hashing ----

TEST_F(AuthServiceTest, PasswordSignInTestsThePasswordBeforeTheAccountFlags) {
  auto auth = NewService();
  auto user = NewAccount(*auth, "pilot@base.test", "correct horse");

  // The address is trimmed and lower-cased before the lookup. The password is taken as typed,
  // which the trailing-space case below relies on.
  auto ok = auth->LoginWithEmailPassword(ctx_, "  PILOT@Base.test ", "correct horse");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->id, user.id);

  // An unknown address and a wrong password give the same error, so the answer does not tell
  // whether the account exists.
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    const kernel::Error& want;
  } cases[] = {
      {"wrong password", "pilot@base.test", "wrong", identity::ErrInvalidCredentials()},
      {"password with a trailing space", "pilot@base.test", "correct horse ", identity::ErrInvalidCredentials()},
      {"unknown account", "nobody@base.test", "correct horse", identity::ErrInvalidCredentials()},
  };
  for (const auto& c : cases) {
    auto r = auth->LoginWithEmailPassword(ctx_, c.email, c.password);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Message();
  }

  // Unverified: only the right password learns it.
  auto unverified = NewUser("new@base.test");
  auto hashed = auth->hashPassword("pw");
  ASSERT_TRUE(repo_->SetUserPassword(ctx_, unverified.id, hashed->hash, hashed->salt).has_value());
  EXPECT_TRUE(auth->LoginWithEmailPassword(ctx_, "new@base.test", "bad").error().Is(identity::ErrInvalidCredentials()));
  EXPECT_TRUE(auth->LoginWithEmailPassword(ctx_, "new@base.test", "pw").error().Is(identity::ErrEmailNotVerified()));

  // Inactive with the right password answers like a wrong one.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET is_active = 0 WHERE email = 'pilot@base.test'", {}).has_value());
  EXPECT_TRUE(auth->LoginWithEmailPassword(ctx_, "pilot@base.test", "correct horse")
                  .error()
                  .Is(identity::ErrInvalidCredentials()));

  // An account without a password never signs in with one.
  NewUser("sso-only@base.test");
  // An empty password does not match the absence of a stored one.
  EXPECT_TRUE(
      auth->LoginWithEmailPassword(ctx_, "sso-only@base.test", "").error().Is(identity::ErrInvalidCredentials()));

  // A repository failure is passed on: it is no wrong password.
  ASSERT_TRUE(pool_->Exec(ctx_, "DROP TABLE user_roles", {}).has_value());
  // The account is inactive by now, so a successful read would have answered with invalid
  // credentials. A different error therefore shows that the failed read itself came through. The
  // table is gone from here on, which is why this step is last.
  auto failed = auth->LoginWithEmailPassword(ctx_, "  PILOT@Base.test ", "correct horse");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().Is(identity::ErrInvalidCredentials()));
}

// Compares the hasher's running count before and after each attempt, which checks the cost without
// measuring time.
TEST_F(AuthServiceTest, EveryRefusedSignInHashesThePasswordOnce) {
  auto auth = NewService();
  NewAccount(*auth, "pilot@base.test", "correct horse");
  NewAccount(*auth, "retired@base.test", "correct horse");
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET is_active = 0 WHERE email = 'retired@base.test'", {}).has_value());
  NewUser("sso-only@base.test");

  // Whether or not the address has a usable account, the refusal costs one
  // hash, so its timing tells nothing.
  struct Case {
    const char* name;
    const char* email;
    const char* password;
  } cases[] = {
      {"wrong password", "pilot@base.test", "wrong"},
      {"unknown account", "nobody@base.test", "correct horse"},
      {"inactive account", "retired@base.test", "correct horse"},
      {"inactive account, wrong password", "retired@base.test", "wrong"},
      {"account without a password", "sso-only@base.test", "correct horse"},
  };
  for (const auto& c : cases) {
    const auto before = auth->Hasher().Computations();
    auto r = auth->LoginWithEmailPassword(ctx_, c.email, c.password);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(identity::ErrInvalidCredentials())) << c.name;
    // An unknown address and an account without a password have no stored hash to check, yet the
    // computation must still run for them. Returning early there would bring the count to 0, and a
    // second hash on some path would bring it to 2.
    EXPECT_EQ(auth->Hasher().Computations() - before, 1u) << c.name;
  }

  ASSERT_TRUE(pool_->Exec(ctx_, "DROP TABLE user_roles", {}).has_value());  // the user read now fails
  const auto before = auth->Hasher().Computations();
  EXPECT_FALSE(auth->LoginWithEmailPassword(ctx_, "pilot@base.test", "correct horse").has_value());
  // A failing user read costs one hash as well, so it does not stand out by answering sooner.
  EXPECT_EQ(auth->Hasher().Computations() - before, 1u);
}

TEST(PasswordHashing, HashesAreBoundToTheParametersAndThePepper) {
  // Low memory and a single pass keep the test quick. The hash length follows key_len, while the
  // salt is 16 bytes.
  const identity::HashParams base{.time = 1, .memory_kb = 64, .threads = 1, .key_len = 32};
  identity::PasswordHasher hasher(base, "pepper");
  auto h = hasher.Hash("secret");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->hash.size(), 32u);
  EXPECT_EQ(h->salt.size(), 16u);
  EXPECT_TRUE(hasher.Verify("secret", h->hash, h->salt));
  EXPECT_NE(hasher.Hash("secret")->salt, h->salt);  // a fresh salt each time

  // Each row changes one thing against the hasher that made the hash. Verify receives only the
  // secret, hash and salt, so the parameters come from the hasher itself: changing them or the
  // pepper in the settings makes stored passwords stop verifying.
  struct Case {
    const char* name;
    // The braced lists follow the field order time, memory_kb, threads, key_len, so {1, 64, 2, 32}
    // differs from the base only in its threads.
    identity::HashParams params;
    std::string pepper;
    std::string secret;
  } refused[] = {
      {"other pepper", base, "pepper2", "secret"},
      {"pepper moved into the secret", base, "", "secretpepper"},  // the same bytes: still verifies, see below
      {"other key length", {1, 64, 1, 16}, "pepper", "secret"},
      {"other passes", {2, 64, 1, 32}, "pepper", "secret"},
      {"other memory", {1, 128, 1, 32}, "pepper", "secret"},
      {"other lanes", {1, 64, 2, 32}, "pepper", "secret"},
      {"secret not trimmed", base, "pepper", " secret"},
  };
  for (const auto& c : refused) {
    identity::PasswordHasher other(c.params, c.pepper);
    const bool ok = other.Verify(c.secret, h->hash, h->salt);
    // The input is the secret followed directly by the pepper, nothing between.
    EXPECT_EQ(ok, std::string(c.name) == "pepper moved into the secret") << c.name;
  }

  // An empty hash or salt is refused outright; this is what an account without a password would
  // supply.
  EXPECT_FALSE(hasher.Verify("secret", {}, h->salt));
  EXPECT_FALSE(hasher.Verify("secret", h->hash, {}));
  // The first 31 of 32 bytes are correct, yet a matching prefix is not accepted: the lengths have
  // to agree too.
  std::vector<std::uint8_t> shorter(h->hash.begin(), h->hash.begin() + 31);
  EXPECT_FALSE(hasher.Verify("secret", shorter, h->salt));
}

TEST(PasswordHashing, ConcurrentComputationsStayWithinTheBoundAndAllComplete) {
  // The last argument allows three computations at a time. The 50 threads below far exceed it, so
  // the surplus has to wait its turn and must not be turned away.
  identity::PasswordHasher hasher({.time = 1, .memory_kb = 64, .threads = 1, .key_len = 32}, "p", 3);
  auto h = hasher.Hash("pw");
  ASSERT_TRUE(h.has_value());
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      if (hasher.Verify("pw", h->hash, h->salt)) ++verified;
    });
  }
  // The threads use the hasher, the hash and the counter by reference, so all must have ended
  // before the results are read and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), 50);
  EXPECT_LE(hasher.PeakConcurrent(), 3u);
  // How far the threads overlap is up to the scheduler, so only one running computation can be
  // demanded as the lower bound.
  EXPECT_GE(hasher.PeakConcurrent(), 1u);
  EXPECT_GE(identity::PasswordHasher({}, "").MaxConcurrent(), 1u);  // the hardware threads by default
}

// ---- roles and permissions ----

TEST_F(AuthServiceTest, PermissionsComeOnlyFromRolePermissionsOfEffectiveRoles) {
  auto auth = NewService();
  auto admin = NewRole("Administrator");
  auto pilot = NewRole("Pilot");
  auto read = NewPermission("land.read", "Land read");
  auto write = NewPermission("land.write", "land write");
  auto audit = NewPermission("audit.read", "Audit read");
  // The read permission goes to both roles, so that a user holding both shows whether it is listed
  // once or twice.
  ASSERT_TRUE(roles_->AssignPermission(ctx_, pilot.id, read.id).has_value());
  ASSERT_TRUE(roles_->AssignPermission(ctx_, admin.id, read.id).has_value());
  ASSERT_TRUE(roles_->AssignPermission(ctx_, admin.id, write.id).has_value());
  ASSERT_TRUE(roles_->AssignPermission(ctx_, admin.id, audit.id).has_value());

  auto bare_admin = NewUser("admin-name@base.test", NewRole("admin").id);
  // The primary role is repeated among the assigned ones on purpose, for the check on duplicates
  // below.
  auto crew = NewUser("crew@base.test", pilot.id, {pilot.id, admin.id});

  EXPECT_FALSE(*auth->HasPermission(ctx_, bare_admin.id, "land.read"));  // a role name grants nothing
  EXPECT_TRUE(*auth->HasPermission(ctx_, crew.id, "land.write"));        // through an assigned role
  // An unknown user simply lacks the permission: the call succeeds with false, so a caller can
  // tell this from a failed check.
  auto unknown = auth->HasPermission(ctx_, kernel::uuidv7::MustNew(), "land.read");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);

  auto stored = repo_->GetUserByID(ctx_, crew.id);
  // The first star unwraps the result and the second what it holds; the address of that user is
  // passed on. A null pointer is accepted and gives an empty list.
  auto ids = identity::AuthService::collectAuthUserRoleIDs(&**stored);
  ASSERT_EQ(ids.size(), 2u);  // the primary role is listed once
  EXPECT_EQ(ids[0], pilot.id);
  EXPECT_TRUE(identity::AuthService::collectAuthUserRoleIDs(nullptr).empty());

  auto perms = auth->GetPermissionsByUserID(ctx_, crew.id);
  ASSERT_TRUE(perms.has_value()) << perms.error().Message();
  std::vector<std::string> keys;
  for (const auto& p : *perms) keys.push_back(p.key);
  // Merged by key, sorted by lower-cased name.
  EXPECT_EQ(keys, (std::vector<std::string>{"audit.read", "land.read", "land.write"}));
  EXPECT_TRUE(auth->GetPermissionsByUserID(ctx_, kernel::uuidv7::MustNew())->empty());

  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE permissions SET requires_pin = 1 WHERE `key` = 'audit.read'", {}).has_value());
  // The key is trimmed and matched without regard to case. An unknown key, next, needs no PIN and
  // is no error.
  EXPECT_TRUE(*auth->PermissionRequiresPIN(ctx_, " AUDIT.read"));
  auto missing = auth->PermissionRequiresPIN(ctx_, "no.such.key");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  EXPECT_EQ(*auth->GetRoleIDByName(ctx_, "Pilot"), pilot.id);
  EXPECT_EQ(auth->GetRoleIDByName(ctx_, "Navigator").error().Message(), "role not found");

  // A service built without a role or user store reports that as an error instead of failing on
  // the null pointer. With both absent, the user store is named first.
  auto no_roles = identity::NewAuthService(repo_, nullptr, store_, nullptr, {});
  EXPECT_EQ(no_roles->HasPermission(ctx_, crew.id, "land.read").error().Message(), "role repo not configured");
  auto no_repo = identity::NewAuthService(nullptr, nullptr, store_, nullptr, {});
  EXPECT_EQ(no_repo->HasPermission(ctx_, crew.id, "land.read").error().Message(), "auth repo not configured");
}

TEST_F(AuthServiceTest, TimezoneUpdatesStoreTheNormalisedName) {
  auto auth = NewService();
  auto user = NewUser("tz@base.test");
  // The trailing space is removed, and the returned name is the one that was stored, so a caller
  // can show it without reading the user again.
  EXPECT_EQ(*auth->UpdateUserTimezone(ctx_, user.id, "Europe/Vienna "), "Europe/Vienna");
  EXPECT_EQ((*repo_->GetUserByID(ctx_, user.id))->timezone, "Europe/Vienna");
  // A zone name that does not exist is refused before anything is written, so the earlier value
  // remains. An empty user id is refused as well.
  EXPECT_FALSE(auth->UpdateUserTimezone(ctx_, user.id, "Mars/Olympus").has_value());
  EXPECT_EQ((*repo_->GetUserByID(ctx_, user.id))->timezone, "Europe/Vienna");
  EXPECT_EQ(auth->UpdateUserTimezone(ctx_, {}, "UTC").error().Message(), "user_id is required");
}

}  // namespace
