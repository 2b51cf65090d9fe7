// A read or write of the identity store that fails is answered as a failure
// (503, or the route's server error), never as the refusal the same route
// gives for a missing user, an invalid link or a wrong code; and a one-use
// link survives the failed use.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "identity/auth_endpoints_fixture.hpp"
#include "kernel/database_error.hpp"

namespace {

using authhttp::Headers;

// The test password "Passw0rd!" and the PIN "123456" hashed as the test
// configuration does (pepper "pepper", one pass over 256 KiB, one lane) with
// the salt 10 11 .. 1F.
constexpr const char* kPasswordHash = "E15AB148750D1C28E5C6ABB353FBA82674868F06A42384FD91F6DB417FDF332F";
constexpr const char* kSalt = "101112131415161718191A1B1C1D1E1F";

class StoreFailureAnswersTest : public authhttp::AuthEndpointsTest {
 protected:
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    Serve(accounts_->ServicePtr());
    pool_->SetStatementFault([this](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
      if (!armed_.load() || sql.find(match_) == std::string_view::npos) return std::nullopt;
      ++fired_;
      return kernel::Error(std::make_shared<kernel::DatabaseError>(2013, "HY000", "lost"));
    });
  }
  void TearDown() override {
    pool_->SetStatementFault(nullptr);
    AuthEndpointsTest::TearDown();
  }

  // Every statement whose text holds match fails while armed.
  void Fail(std::string match) {
    match_ = std::move(match);
    fired_ = 0;
    armed_ = true;
  }
  void Heal() { armed_ = false; }

  identity::User UserWithPassword(const std::string& email) {
    auto user = accounts_->User(email);
    EXPECT_TRUE(pool_
                    ->Exec(ctx_, std::string("UPDATE users SET password_hash = UNHEX('") + kPasswordHash +
                                     "'), salt_value = UNHEX('" + kSalt + "') WHERE id = ?",
                           {user.id})
                    .has_value());
    return user;
  }
  // A runtime store entry under the SHA-256 of token holding the user's id.
  void Entry(const std::string& prefix, const std::string& token, const kernel::Id& user) {
    auto done = pool_->Exec(ctx_,
                            "INSERT INTO auth_runtime_tokens (store_key, value, expires_at, created_at, updated_at) "
                            "VALUES (CONCAT(?, SHA2(?, 256)), ?, UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, "
                            "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                            {prefix, token, user});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  std::atomic<bool> armed_{false};
  std::string match_;
  std::atomic<int> fired_{0};
};

// 503, or the route's own failure answer: a 400 whose title says "... failed".
bool FailureAnswer(const testhttp::Reply& r) {
  if (r.status == 503) return true;
  if (r.status != 400) return false;
  const std::string title(boost::json::parse(r.body).at("errors").at(0).at("title").as_string());
  return title.ends_with("failed");
}

std::string Body(const std::string& type, const std::string& attributes) {
  return R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}";
}

// The user row of the account read by id (the guard reads the session and
// the account's state in another statement).
constexpr const char* kUserRead = "SELECT `id`, `role_id`";

TEST_F(StoreFailureAnswersTest, AFailedReadIsAFailureNotARefusal) {
  auto alice = UserWithPassword("alice@x.test");
  auto signed_in = accounts_->SignIn(alice);
  const Headers cookie{signed_in.AccessCookieHeader()};
  Entry("auth:email_verify:", "verify-token", alice.id);
  Entry("auth:invite:", "invite-token", alice.id);
  Entry("auth:email_otp_challenge:", "otp-token", alice.id);

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    Headers headers;
    std::string failing;  // a text of the statement that fails
    int refusal;          // what the route answers when nothing is there
  };
  const std::vector<Case> cases = {
      {"profile: user", "GET", "/me", "", cookie, kUserRead, 401},
      {"profile: role links", "GET", "/me", "", cookie, "FROM `user_roles`", 401},
      {"profile: second factor", "GET", "/me", "", cookie, "FROM `user_totp`", 401},
      {"time zone: user", "PATCH", "/me/timezone", Body("user", R"("timezone":"Europe/Berlin")"), cookie, kUserRead,
       401},
      {"TOTP set-up: user", "POST", "/totp/setup",
       Body("auth_totp_setup", R"("user_id":")" + alice.id.ToString() + R"(","email":"alice@x.test")"), cookie,
       kUserRead, 401},
      {"sign-in: user", "POST", "/login", Body("auth_login", R"("email":"alice@x.test","password":"Passw0rd!")"), {},
       "FROM `users`", 401},
      {"sign-in: second factor", "POST", "/login",
       Body("auth_login", R"("email":"alice@x.test","password":"Passw0rd!")"), {}, "FROM `user_totp`", 200},
      {"e-mail link", "GET", "/verify-email?token=verify-token", "", {}, "auth_runtime_tokens", 400},
      {"invitation link", "POST", "/set-password",
       // The route's failure answer is a 400 too, titled "Set password failed".
       Body("auth_set_password", R"("token":"invite-token","password":"Passw0rd!")"), {}, "auth_runtime_tokens", 0},
      {"e-mailed code", "POST", "/email-otp/verify",
       Body("auth_email_otp_verify", R"("challenge_token":"otp-token","code":"123456")"), {}, "auth_runtime_tokens",
       401},
      {"session list", "GET", "/sessions", "", cookie, "FROM `auth_runtime_tokens` WHERE `store_key` = ?", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fail(c.failing);
    auto r = Call(c.method, c.path, c.headers, c.body);
    Heal();
    EXPECT_GT(fired_.load(), 0) << "no statement held " << c.failing;
    EXPECT_TRUE(FailureAnswer(r)) << r.status << " " << r.body;
    EXPECT_NE(r.status, c.refusal);
    EXPECT_EQ(r.body.find("lost"), std::string::npos) << r.body;
  }

  // The links and the challenge survived their failed use.
  EXPECT_EQ(Call("GET", "/verify-email?token=verify-token").status, 200);
  EXPECT_EQ(Call("POST", "/set-password", {}, Body("auth_set_password", R"("token":"invite-token","password":"Passw0rd!")"))
                .status,
            200);
}

}  // namespace
