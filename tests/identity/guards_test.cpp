// The route guards over HTTP on a test-only route group, with sessions and
// permissions in a real database.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "core/db/connect.hpp"
#include "identity/auth_handler.hpp"
#include "identity/guards.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/appctx.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listener.hpp"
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
const Refusal kUnavailable{503, "AUTH_SERVICE_UNAVAILABLE", "5030115", "Service Unavailable",
                           "authentication is temporarily unavailable"};

TEST_F(GuardsTest, RefusalsAnswerTheCatalogueEntryAndNeverReachTheHandler) {
  auto reader = accounts_->SignIn("reader@x.test", {"land.read", kPINKey});
  auto outsider = accounts_->SignIn("outsider@x.test", {});

  auto revoked = accounts_->SignIn("revoked@x.test", {"land.read"});
  ASSERT_TRUE(auth_->RevokeAllUserSessions(ctx_, revoked.user.id).has_value());

  // A token issued an hour ago with the default ten-minute lifetime.
  accounts_->ServicePtr()->SetClock([] { return kernel::NowInstant() - 1h; });
  auto expired = accounts_->SignIn(accounts_->User("expired@x.test", accounts_->Role("old", {"land.read"}).id));
  accounts_->ServicePtr()->SetClock([] { return kernel::NowInstant(); });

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

// A guarded request reads what it checks once: the session and the account
// in one statement, the grant and the PIN flag in another; a PIN-guarded key
// reads the session again with the PIN action entry, and a consuming guard
// then deletes the entry.
TEST_F(GuardsTest, EachCheckIsOneStatement) {
  auto reader = accounts_->SignIn("once@x.test", {"land.read", kPINKey});
  std::mutex mu;
  std::vector<std::string> seen;
  const auto count = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    pool_->SetStatementObserver([&](std::string_view sql) {
      std::lock_guard lock(mu);
      // The once-a-second touch of the session's activity time is not a read.
      if (sql.find("UPDATE `auth_runtime_tokens`") == sql.npos) seen.emplace_back(sql);
    });
    auto r = Get(path, std::move(headers));
    pool_->SetStatementObserver(nullptr);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    std::lock_guard lock(mu);
    return seen;
  };
  const auto pin = [&] {
    return std::vector<std::pair<std::string, std::string>>{
        reader.AccessCookieHeader(), {"X-PIN-Verification-Token", PINToken(reader, reader.tokens.session_id)}};
  };
  EXPECT_EQ(count("/guarded/me", {reader.AccessCookieHeader()}).size(), 1u);
  EXPECT_EQ(count("/guarded/land", {reader.AccessCookieHeader()}).size(), 2u);
  EXPECT_EQ(count("/guarded/pin-reusable", pin()).size(), 3u);
  const auto consumed = count("/guarded/pin", pin());
  ASSERT_EQ(consumed.size(), 4u);
  EXPECT_NE(consumed.back().find("DELETE"), std::string::npos) << consumed.back();
}

// Another instance of the server on the same database, with its own pool and
// service, as a second process would run.
struct Instance {
  std::shared_ptr<core::db::Pool> pool;
  std::unique_ptr<testauth::Accounts> accounts;
  kernel::http::Router router;
  std::unique_ptr<testhttp::TestServer> server;
};

std::unique_ptr<Instance> SecondInstance(const testenv::MySQLEndpoint& db) {
  auto in = std::make_unique<Instance>();
  kernel::config::MySQLConfig cfg;
  cfg.DSN = db.dsn;
  cfg.MaxOpenConns = 4;
  cfg.MaxIdleConns = 4;
  auto pool = core::db::Connect(cfg);
  EXPECT_TRUE(pool.has_value()) << pool.error().Message();
  if (!pool) return nullptr;
  in->pool = *pool;
  in->accounts = std::make_unique<testauth::Accounts>(in->pool);
  const Handler ok = [](Exchange& ex) -> kernel::Result<void> {
    ex.Res().Send(200, "text/plain", "ok");
    return {};
  };
  auto g = in->router.Group("/guarded", {identity::AuthRequired(in->accounts->Service())});
  g.Get("/land", {identity::PermissionRequired(in->accounts->Service(), "land.read"), ok});
  in->server = std::make_unique<testhttp::TestServer>(in->router);
  return in;
}

// Every revocation takes effect on the very next request, in this instance
// and in another one on the same database that answered the same cookie a
// moment before: nothing a check reads is kept between requests.
TEST_F(GuardsTest, RevocationsTakeEffectOnTheNextRequestInEveryInstance) {
  auto other = SecondInstance(env_);
  ASSERT_TRUE(other);
  const auto Exec = [&](const std::string& sql, core::db::Params params) {
    auto r = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->affected_rows, 1u) << sql;
  };
  const auto plain = accounts_->Role("plain");

  struct Case {
    std::string name;
    std::function<void(const testauth::SignedIn&, const identity::Role& readers)> revoke;
    Refusal want;
  } cases[] = {
      {"session revoked",
       [&](const testauth::SignedIn& who, const identity::Role&) {
         ASSERT_TRUE(auth_->RevokeUserSession(ctx_, who.user.id, who.tokens.session_id).has_value());
       },
       kTokenInvalid},
      {"session version raised",
       [&](const testauth::SignedIn& who, const identity::Role&) {
         ASSERT_TRUE(auth_->bumpSessionVersion(ctx_, who.user.id).has_value());
       },
       kTokenInvalid},
      {"session record expired",
       [&](const testauth::SignedIn& who, const identity::Role&) {
         Exec(
             "UPDATE auth_runtime_tokens SET expires_at = UTC_TIMESTAMP(3) - INTERVAL 1 SECOND "
             "WHERE store_key = ?",
             {"auth:session:" + who.tokens.session_id});
       },
       kTokenInvalid},
      {"user deactivated",
       [&](const testauth::SignedIn& who, const identity::Role&) {
         Exec("UPDATE users SET is_active = 0 WHERE id = ?", {who.user.id});
       },
       kTokenInvalid},
      {"role link removed",
       [&](const testauth::SignedIn& who, const identity::Role& readers) {
         Exec("DELETE FROM user_roles WHERE user_id = ? AND role_id = ?", {who.user.id, readers.id});
       },
       kInsufficient},
      {"permission removed from the role",
       [&](const testauth::SignedIn&, const identity::Role& readers) {
         auto removed = accounts_->Roles()->RemovePermission(ctx_, readers.id, accounts_->Permission("land.read").id);
         ASSERT_TRUE(removed.has_value());
       },
       kInsufficient},
      {"PIN required for the key",
       [&](const testauth::SignedIn&, const identity::Role&) { accounts_->Permission("land.read", true); },
       kPINRequired},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key comes through an assigned role, beside a primary one that holds nothing.
    const auto readers = accounts_->Role("readers " + std::to_string(n));
    ASSERT_TRUE(accounts_->Roles()->AssignPermission(ctx_, readers.id, accounts_->Permission("land.read").id));
    auto who = accounts_->SignIn(accounts_->User("revoked" + std::to_string(n++) + "@x.test", plain.id, {readers.id}));
    const std::vector<std::pair<std::string, std::string>> cookie{who.AccessCookieHeader()};
    ASSERT_EQ(Get("/guarded/land", cookie).status, 200);
    ASSERT_EQ(testhttp::Do(other->server->port(), "GET", "/guarded/land", cookie).status, 200);

    c.revoke(who, readers);
    ExpectRefusal(Get("/guarded/land", cookie), c.want);
    ExpectRefusal(testhttp::Do(other->server->port(), "GET", "/guarded/land", cookie), c.want);
    accounts_->Permission("land.read", false);
  }
}

// A TCP relay in front of the database that can be cut: while down it ends
// every relayed connection and every new one at once, as a database that has
// gone away does; up again, it relays new connections.
class DatabaseRelay {
 public:
  // Relays to the database at 127.0.0.1:port.
  explicit DatabaseRelay(unsigned port) : upstream_(port) {
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DatabaseRelay() {
    stop_ = true;
    Down();
    acceptor_.join();
    for (auto& t : relays_) t.join();
  }
  unsigned port() const { return listener_.port; }
  void Down() {
    down_ = true;
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void Up() { down_ = false; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_.fd, nullptr, nullptr);
      if (client < 0) continue;
      if (down_) {
        ::close(client);
        continue;
      }
      const int server = Dial();
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.insert(open_.end(), {client, server});
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  int Dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void Relay(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    std::lock_guard lock(mu_);
    std::erase_if(open_, [&](int fd) { return fd == a || fd == b; });
    ::close(a);
    ::close(b);
  }

  unsigned upstream_;
  testenv::LoopbackListener listener_{64};
  std::atomic<bool> down_{false}, stop_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// While the database is unreachable a signed-in request is answered 503,
// whichever check finds it out, and the refresh keeps the cookies; a token
// that is really bad keeps its 401, and once the database is back the same
// cookie passes again.
TEST_F(GuardsTest, ADatabaseOutageIsNotASignOut) {
  DatabaseRelay relay(env_.port);
  kernel::config::MySQLConfig cfg;
  cfg.DSN = env_.user + ":" + env_.password + "@tcp(127.0.0.1:" + std::to_string(relay.port()) + ")/" + env_.database +
            "?timeout=2s&readTimeout=2s&writeTimeout=2s";
  cfg.MaxOpenConns = 8;
  auto relayed = core::db::Connect(cfg);
  ASSERT_TRUE(relayed.has_value()) << relayed.error().Message();
  // Every statement dials afresh, so that no connection cut while down is
  // handed out once the relay is up again.
  (*relayed)->SetMaxIdleConns(0);
  testauth::Accounts through(*relayed);
  // The same, but with the roles read past the relay: the PIN step is then
  // the first read that the cut reaches.
  auto pin_service =
      identity::NewAuthService(through.Repo(), accounts_->Roles(), through.Tokens(), nullptr,
                               {.Config = testauth::TestAuthConfig(), .DisableLegacyNoopEmailQueue = true});
  auto handler = identity::NewAuthHandler(through.ServicePtr());

  const Handler request_id = [](Exchange& ex) -> kernel::Result<void> {
    ex.Values().Set("requestid", std::string("outage-request"));
    return ex.Next();
  };
  const Handler cut = [&](Exchange& ex) -> kernel::Result<void> {
    relay.Down();
    return ex.Next();
  };
  const Handler ok = [](Exchange& ex) -> kernel::Result<void> {
    ex.Res().Send(200, "text/plain", "ok");
    return {};
  };
  kernel::http::Router router;
  router.Get("/me", {request_id, identity::AuthRequired(through.Service()), ok});
  router.Get("/land-cut", {request_id, identity::AuthRequired(through.Service()), cut,
                           identity::PermissionRequired(through.Service(), "land.read"), ok});
  router.Get("/pin-cut", {request_id, identity::AuthRequired(pin_service.get()), cut,
                          identity::PermissionRequired(pin_service.get(), kPINKey), ok});
  router.Post("/api/v1/auth/refresh", {request_id, [&](Exchange& ex) { return handler->Refresh(ex); }});
  testhttp::TestServer server(router);
  const auto get = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    return testhttp::Do(server.port(), "GET", path, headers);
  };
  const auto refresh = [&](const testauth::SignedIn& who) {
    return testhttp::Do(server.port(), "POST", "/api/v1/auth/refresh", {who.CookieHeader()});
  };

  auto alice = accounts_->SignIn("alice@x.test", {"land.read", kPINKey});
  ASSERT_EQ(get("/me", {alice.AccessCookieHeader()}).status, 200);

  testenv::LogCapture logs;
  relay.Down();
  ExpectRefusal(get("/me", {alice.AccessCookieHeader()}), kUnavailable);
  auto refused = refresh(alice);
  ExpectRefusal(refused, kUnavailable);
  EXPECT_FALSE(refused.Header("Set-Cookie").has_value()) << "the cookies are kept";
  relay.Up();
  ExpectRefusal(get("/land-cut", {alice.AccessCookieHeader()}), kUnavailable);
  relay.Up();
  ExpectRefusal(get("/pin-cut", {alice.AccessCookieHeader(),
                                 {"X-PIN-Verification-Token", PINToken(alice, alice.tokens.session_id)}}),
                kUnavailable);
  relay.Up();
  // Each cause is logged with the request id, never sent.
  int causes = 0;
  for (const auto& r : logs.WithMsg("error answer cause")) {
    causes += r.at("request_id").as_string() == "outage-request" && r.at("status").as_int64() == 503;
  }
  EXPECT_EQ(causes, 4);

  // With the database there, bad tokens are refused as before.
  auto revoked = accounts_->SignIn("revoked@x.test", {"land.read"});
  ASSERT_TRUE(auth_->RevokeAllUserSessions(ctx_, revoked.user.id).has_value());
  accounts_->ServicePtr()->SetClock([] { return kernel::NowInstant() - 1h; });
  auto expired = accounts_->SignIn(accounts_->User("expired@x.test", accounts_->Role("old", {"land.read"}).id));
  accounts_->ServicePtr()->SetClock([] { return kernel::NowInstant(); });
  std::string tampered = alice.tokens.access_token;
  char& flipped = tampered[tampered.find('.') + 5];
  flipped = flipped == 'A' ? 'B' : 'A';
  for (const auto& cookie : {revoked.AccessCookieHeader(), expired.AccessCookieHeader(),
                             std::pair<std::string, std::string>{"Cookie", "oskren_access=" + tampered}}) {
    ExpectRefusal(get("/me", {cookie}), kTokenInvalid);
  }
  EXPECT_EQ(refresh(revoked).status, 401);

  // Back again: the same cookies pass.
  EXPECT_EQ(get("/me", {alice.AccessCookieHeader()}).status, 200);
  auto renewed = refresh(alice);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_TRUE(renewed.Header("Set-Cookie").has_value());
}

}  // namespace
