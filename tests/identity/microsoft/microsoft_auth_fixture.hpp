/*
 * Builds an authentication service whose Microsoft sign-ins go to a local provider, so that tests
 * can script answers and inspect what was sent and stored. SetUp connects client, protector and
 * service and creates the account that sign-ins resolve to. A sign-in registers a code with its
 * claims at the provider and then redeems it through the service, which leaves the identity and
 * sealed tokens in the repository for the helpers to read back.
 */
#pragma once
// The identity service with the Entra client pointed at the local OpenID
// provider stand-in, a secret protector for the sealed Microsoft tokens, and
// an account whose sso_email is its e-mail.
#include <gtest/gtest.h>

#include "identity/auth_fixture.hpp"
#include "core/outbound/http_client.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/microsoft/oidc_stand_in.hpp"

namespace mstest {

using namespace std::chrono_literals;
using authtest::AuthServiceTest;
using identity::Id;

class MicrosoftAuthTest : public AuthServiceTest {
 protected:
  void SetUp() override {
    AuthServiceTest::SetUp();
    // The order matters: the base SetUp comes first because Service() uses its repositories and
    // clock, and protector_ must be set before Service() hands it on, or storing tokens fails with
    // "secret protector not configured".
    sso_ = std::make_shared<identity::MicrosoftSSOClient>(idp_.Config(),
                                                          std::make_shared<core::outbound::HTTPClient>(10s), nullptr);
    protector_ = std::make_shared<identity::AESGCMProtector>(identity::AESGCMProtector::Key{7});
    auth_ = Service(sso_);
    user_ = NewAccount(*auth_, "crew@base.test", "pw");
    SetSSOEmail(user_.id, "crew@base.test");
  }

  std::shared_ptr<identity::AuthService> Service(std::shared_ptr<identity::MicrosoftSSO> sso) {
    return Service(std::move(sso), SessionConfig());
  }
  std::shared_ptr<identity::AuthService> Service(std::shared_ptr<identity::MicrosoftSSO> sso,
                                                 kernel::config::AuthConfig cfg) {
    auto s = identity::NewAuthService(repo_, roles_, store_, nullptr,
                                      {.SSO = std::move(sso),
                                       .Protector = protector_,
                                       .Config = std::move(cfg),
                                       .DisableLegacyNoopEmailQueue = true});
    // Time comes from clock_, so a test can advance it to reach idleness or expiry without
    // waiting.
    s->SetClock([c = clock_] { return c->Now(); });
    return s;
  }

  // Access tokens that outlive the idle time, so that idleness is what a
  // case meets.
  kernel::config::AuthConfig SessionConfig() const {
    auto c = Config();
    c.JWTAccessTTL = 2h;
    c.JWTRefreshTTL = 2h;
    return c;
  }

  void SetSSOEmail(const Id& user, const std::string& email) {
    auto r = pool_->Exec(ctx_, "UPDATE users SET sso_email = ? WHERE id = ?", {email, user});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  identity::UserIdentity Identity(const Id& user, const std::string& subject) {
    identity::UserIdentity i;
    i.user_id = user;
    i.provider = "microsoft";
    i.provider_subject = subject;
    // The same address is stored whichever user is given; tests tell these rows apart by user and
    // subject.
    i.email = "crew@base.test";
    auto r = repo_->CreateIdentity(ctx_, i);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return i;
  }

  std::optional<identity::UserMicrosoftOAuthToken> StoredTokens(const Id& user) {
    auto row = repo_->GetMicrosoftOAuthTokenByUserIDProvider(ctx_, user, "microsoft");
    EXPECT_TRUE(row.has_value());
    // A failed query and a missing row both give nullopt, but the failure is also reported by the
    // check above.
    return row ? *row : std::nullopt;
  }

  // A Microsoft sign-in with a fresh code; the identity.
  identity::UserIdentity SignInWithCode(const std::string& sub = "sub-1") {
    const std::string code = "code-" + std::to_string(++codes_);
    idp_.AddCode(code, idp_.Claims(sub, "crew@base.test"));
    auto identity = auth_->LoginWithMicrosoft(ctx_, code, {"", " verifier "});
    EXPECT_TRUE(identity.has_value()) << identity.error().Message();
    return identity ? *identity : identity::UserIdentity{};
  }

  // Declared before the client and service, and so destroyed after them: the provider is there for
  // as long as they can call it.
  oidctest::StandIn idp_;
  std::shared_ptr<identity::MicrosoftSSOClient> sso_;
  std::shared_ptr<identity::SecretProtector> protector_;
  std::shared_ptr<identity::AuthService> auth_;
  identity::User user_;
  int codes_ = 0;
};

}  // namespace mstest
