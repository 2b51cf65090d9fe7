// The route guards over HTTP on a test-only route group, with sessions and
// permissions in a real database.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "identity/guards.hpp"
#include "identity/token_store.hpp"
#include "kernel/appctx.hpp"
#include "store_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

using namespace std::chrono_literals;
using kernel::http::Exchange;
using kernel::http::Handler;

// A key whose text is itself a canonical action identifier, so that a test
// can write a PIN action token for it the way PIN verification stores one.
constexpr const char* kPINKey = "4f1d2a5e-9b3c-4c7e-8a21-6d0e5f7b9c13";

class GuardsTest : public storetest::IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    auth_ = accounts_->Service();
    accounts_->Permission("land.read");
    accounts_->Permission(kPINKey, /*requires_pin=*/true);

    // The handler echoes who it was told is calling.
    const Handler reached = [this](Exchange& ex) -> kernel::Result<void> {
      ++reached_;
      const auto* value = ex.Values().Get("user_id");
      const auto* id = value ? std::any_cast<kernel::Id>(value) : nullptr;
      ex.Res().Send(200, "text/plain",
                    (id ? id->ToString() : "none") + "|" + kernel::appctx::GetUserID(ex.Ctx()).ToString());
      return {};
    };
    // Ends the caller's sessions after AuthRequired passed.
    const Handler revoke = [this](Exchange& ex) -> kernel::Result<void> {
      auto r = auth_->RevokeAllUserSessions(ex.Ctx(), kernel::appctx::GetUserID(ex.Ctx()));
      if (!r) return std::unexpected(r.error());
      return ex.Next();
    };
    // Claims a user id without any check.
    const Handler claim = [this](Exchange& ex) -> kernel::Result<void> {
      ex.Values().Set("user_id", claimed_);
      return ex.Next();
    };
    // A service whose role store is missing: every permission check fails.
    broken_ = identity::NewAuthService(accounts_->Repo(), nullptr, accounts_->Tokens(), nullptr,
                                       {.Config = testauth::TestAuthConfig(), .DisableLegacyNoopEmailQueue = true});

    auto g = router_.Group("/guarded", {identity::AuthRequired(auth_)});
    g.Get("/me", {reached});
    g.Get("/land", {identity::PermissionRequired(auth_, "land.read"), reached});
    g.Get("/pin", {identity::PermissionRequired(auth_, kPINKey), reached});
    g.Get("/pin-reusable", {identity::PermissionRequiredReusable(auth_, kPINKey), reached});
    g.Get("/pin-after-revoke", {revoke, identity::PermissionRequired(auth_, kPINKey), reached});
    router_.Get("/unguarded/land", {identity::PermissionRequired(auth_, "land.read"), reached});
    router_.Get("/claimed/land", {claim, identity::PermissionRequired(broken_.get(), "land.read"), reached});
    router_.Get("/no-service/me", {identity::AuthRequired(nullptr), reached});
    router_.Get("/no-service/land", {claim, identity::PermissionRequired(nullptr, "land.read"), reached});
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  testhttp::Reply Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testhttp::Do(server_->port(), "GET", path, headers);
  }

  // A PIN action token for the key, stored as PIN verification stores it.
  std::string PINToken(const testauth::SignedIn& who, std::string_view session_id) {
    const std::string token = "pin-token-" + kernel::uuidv7::MustNew().ToString();
    std::string value = who.user.id.ToString() + "|" + kPINKey;
    if (!session_id.empty()) value += "|" + std::string(session_id);
    auto r = accounts_->Tokens()->Set(ctx_, identity::HashedTokenKey(identity::kPINActionKeyPrefix, token),
                                      identity::TokenValue(value.begin(), value.end()), 5min);
    EXPECT_TRUE(r.has_value());
    return token;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  identity::AuthService* auth_ = nullptr;
  std::shared_ptr<identity::AuthService> broken_;
  kernel::Id claimed_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
  std::atomic<int> reached_{0};
};

struct Refusal {
  int status;
  std::string code, error_code, title, detail;
};

// The one error object of the answer, with nothing else in it.
void ExpectRefusal(const testhttp::Reply& r, const Refusal& want) {
  ASSERT_EQ(r.status, want.status) << r.body;
  auto doc = boost::json::parse(r.body).as_object();
  ASSERT_EQ(doc.size(), 1u) << r.body;
  const auto& errors = doc.at("errors").as_array();
  ASSERT_EQ(errors.size(), 1u);
  boost::json::object expected{{"status", std::to_string(want.status)},
                               {"code", want.code},
                               {"error_code", want.error_code},
                               {"title", want.title},
                               {"detail", want.detail}};
  EXPECT_EQ(errors[0].as_object(), expected) << r.body;
}

const Refusal kTokenInvalid{401, "TOKEN_INVALID", "4010102", "Unauthorized", "token is invalid"};
const Refusal kNoContext{401, "USER_UNAUTHORIZED", "4010103", "Unauthorized", "missing auth context"};
const Refusal kNotConfigured{401, "USER_UNAUTHORIZED", "4010103", "Unauthorized", "auth service not configured"};
const Refusal kInsufficient{403, "FORBIDDEN_ACCESS", "4030104", "Forbidden", "insufficient permission"};
const Refusal kCheckFailed{403, "FORBIDDEN_ACCESS", "4030104", "Forbidden", "failed to verify permission"};
const Refusal kPINRequired{202, "PIN_VERIFICATION_REQUIRED", "2020206", "PIN verification required",
                           "valid PIN action token is required"};

TEST_F(GuardsTest, RefusalsAnswerTheCatalogueEntryAndNeverReachTheHandler) {
  auto reader = accounts_->SignIn("reader@x.test", {"land.read", kPINKey});
  auto outsider = accounts_->SignIn("outsider@x.test", {});

  auto revoked = accounts_->SignIn("revoked@x.test", {"land.read"});
  ASSERT_TRUE(auth_->RevokeAllUserSessions(ctx_, revoked.user.id).has_value());

  // A token issued an hour ago with the default ten-minute lifetime.
  accounts_->ServicePtr()->SetClock([] { return std::chrono::system_clock::now() - 1h; });
  auto expired = accounts_->SignIn(accounts_->User("expired@x.test", accounts_->Role("old", {"land.read"}).id));
  accounts_->ServicePtr()->SetClock([] { return std::chrono::system_clock::now(); });

  const auto cookie = [](const std::string& value) {
    return std::pair<std::string, std::string>{"Cookie", "oskren_access=" + value};
  };
  claimed_ = reader.user.id;

  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> headers;
    Refusal want;
  } cases[] = {
      {"no cookie", "/guarded/me", {}, kTokenInvalid},
      {"empty cookie", "/guarded/me", {cookie("")}, kTokenInvalid},
      {"malformed token", "/guarded/me", {cookie("not.a.jwt")}, kTokenInvalid},
      {"expired token", "/guarded/me", {expired.AccessCookieHeader()}, kTokenInvalid},
      {"revoked session", "/guarded/land", {revoked.AccessCookieHeader()}, kTokenInvalid},
      {"refresh token as access cookie", "/guarded/me", {cookie(reader.tokens.refresh_token)}, kTokenInvalid},
      {"permission guard without session guard", "/unguarded/land", {reader.AccessCookieHeader()}, kNoContext},
      {"key not held", "/guarded/land", {outsider.AccessCookieHeader()}, kInsufficient},
      {"permission check fails", "/claimed/land", {}, kCheckFailed},
      {"PIN key without token", "/guarded/pin", {reader.AccessCookieHeader()}, kPINRequired},
      {"PIN key with unknown token",
       "/guarded/pin",
       {reader.AccessCookieHeader(), {"X-PIN-Verification-Token", "nope"}},
       kPINRequired},
      {"no service, session guard", "/no-service/me", {reader.AccessCookieHeader()}, kNotConfigured},
      {"no service, permission guard", "/no-service/land", {reader.AccessCookieHeader()}, kNotConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Get(c.path, c.headers), c.want);
  }
  EXPECT_EQ(reached_.load(), 0);
}

TEST_F(GuardsTest, PassingGuardsHandTheUserIdToTheHandler) {
  // The key comes through an assigned role, not the primary one.
  const auto plain = accounts_->Role("plain");
  const auto readers = accounts_->Role("readers", {"land.read"});
  auto user = accounts_->SignIn(accounts_->User("second@x.test", plain.id, {readers.id}));
  const std::string id = user.user.id.ToString();

  for (const char* path : {"/guarded/me", "/guarded/land"}) {
    SCOPED_TRACE(path);
    auto r = Get(path, {user.CookieHeader()});
    EXPECT_EQ(r.status, 200) << r.body;
    // The request value holds the 16-byte id and the context carries it.
    EXPECT_EQ(r.body, id + "|" + id);
  }
}

TEST_F(GuardsTest, PINActionTokenIsBoundToUserAndSessionAndUsedOnce) {
  auto alice = accounts_->SignIn("alice@x.test", {kPINKey});
  auto bob = accounts_->SignIn("bob@x.test", {kPINKey});
  const auto with_token = [](const testauth::SignedIn& who, const std::string& token) {
    return std::vector<std::pair<std::string, std::string>>{who.AccessCookieHeader(),
                                                            {"X-PIN-Verification-Token", token}};
  };

  // Consuming: the first request passes, the second with the same token not.
  const std::string once = PINToken(alice, alice.tokens.session_id);
  EXPECT_EQ(Get("/guarded/pin", with_token(alice, once)).status, 200);
  ExpectRefusal(Get("/guarded/pin", with_token(alice, once)), kPINRequired);

  // Reusable: the same token passes again.
  const std::string reusable = PINToken(alice, alice.tokens.session_id);
  EXPECT_EQ(Get("/guarded/pin-reusable", with_token(alice, reusable)).status, 200);
  EXPECT_EQ(Get("/guarded/pin-reusable", with_token(alice, reusable)).status, 200);

  // Another user's token, and a token of another session of the same user.
  ExpectRefusal(Get("/guarded/pin", with_token(bob, PINToken(alice, ""))), kPINRequired);
  auto alice_phone = accounts_->SignIn(alice.user, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  ExpectRefusal(Get("/guarded/pin", with_token(alice, PINToken(alice, alice_phone.tokens.session_id))), kPINRequired);

  // A token not bound to a session passes in any of the user's sessions.
  EXPECT_EQ(Get("/guarded/pin", with_token(alice_phone, PINToken(alice, ""))).status, 200);
}

TEST_F(GuardsTest, CookieThatTurnsInvalidBetweenTheGuardsIsASignInProblem) {
  auto alice = accounts_->SignIn("alice@x.test", {kPINKey});
  const std::string token = PINToken(alice, alice.tokens.session_id);
  ExpectRefusal(Get("/guarded/pin-after-revoke", {alice.AccessCookieHeader(), {"X-PIN-Verification-Token", token}}),
                kTokenInvalid);
  EXPECT_EQ(reached_.load(), 0);
}

TEST_F(GuardsTest, ConcurrentRequestsWithOnePINTokenLetOneThrough) {
  auto alice = accounts_->SignIn("alice@x.test", {kPINKey});
  const std::string token = PINToken(alice, alice.tokens.session_id);
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (Get("/guarded/pin", {alice.AccessCookieHeader(), {"X-PIN-Verification-Token", token}}).status == 200) {
        ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

}  // namespace

namespace {

// The access check reads what it needs once per request: the caller's row
// and the session's record are not read again by the permission check.
TEST_F(GuardsTest, AGuardedRequestReadsTheCallerOnce) {
  auto reader = accounts_->SignIn("once@x.test", {"land.read"});
  std::atomic<int> users{0}, tokens{0};
  pool_->SetStatementObserver([&](std::string_view sql) {
    users += sql.find("FROM `users`") != sql.npos;
    tokens += sql.find("auth_runtime_tokens") != sql.npos;
  });
  auto r = Get("/guarded/land", {reader.CookieHeader()});
  pool_->SetStatementObserver(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(users.load(), 1);
  // The session version, the session list and the session's record; the
  // activity time was written at sign-in, less than a second ago.
  EXPECT_EQ(tokens.load(), 3);
}

}  // namespace
