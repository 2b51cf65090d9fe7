// Passkeys in a real browser: headless Chromium with its virtual
// authenticator registers a passkey and signs in with it through a small
// page served here, as a front end on http://localhost:port would. The
// browser is driven over its DevTools protocol on loopback; every wait is
// bounded, and a missing chromium fails the test.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "identity/auth_endpoints_fixture.hpp"
#include "core/server/server.hpp"
#include "identity/passkeys/devtools_client.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_routes.hpp"
#include "support/process.hpp"

namespace {

namespace bj = boost::json;

// What the page runs: each ceremony with the options the server hands out,
// the credential sent back in its JSON form. The answer is one JSON text of
// the statuses and the sign-in's attributes (or the error that stopped it).
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>passkey</title></head><body><script>
const b64u = {
  enc(buffer) {
    let s = '';
    for (const c of new Uint8Array(buffer)) s += String.fromCharCode(c);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  },
  dec(text) {
    text = text.replace(/-/g, '+').replace(/_/g, '/');
    while (text.length % 4) text += '=';
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  },
};
async function post(path, type, attributes) {
  const r = await fetch('/api/v1/auth/webauthn/' + path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: {'Content-Type': 'application/vnd.api+json'},
    body: JSON.stringify({data: {type, attributes}}),
  });
  return {status: r.status, body: await r.json()};
}
function credentialJSON(c) {
  const r = c.response;
  const out = {id: c.id, rawId: b64u.enc(c.rawId), type: c.type,
               authenticatorAttachment: c.authenticatorAttachment,
               response: {clientDataJSON: b64u.enc(r.clientDataJSON)}};
  if (r.attestationObject) {
    out.response.attestationObject = b64u.enc(r.attestationObject);
    out.response.transports = r.getTransports ? r.getTransports() : [];
  } else {
    out.response.authenticatorData = b64u.enc(r.authenticatorData);
    out.response.signature = b64u.enc(r.signature);
    if (r.userHandle) out.response.userHandle = b64u.enc(r.userHandle);
  }
  return out;
}
async function register() {
  const out = {};
  try {
    const begin = await post('register/begin', 'auth_webauthn_register_begin');
    out.begin = begin.status;
    if (begin.status !== 200) return JSON.stringify(out);
    const pk = begin.body.data.attributes.public_key;
    pk.challenge = b64u.dec(pk.challenge);
    pk.user.id = b64u.dec(pk.user.id);
    for (const c of pk.excludeCredentials || []) c.id = b64u.dec(c.id);
    const created = await navigator.credentials.create({publicKey: pk, signal: AbortSignal.timeout(20000)});
    const finish = await post('register/finish', 'auth_webauthn_register_finish', {
      challenge_token: begin.body.data.attributes.challenge_token,
      credential: credentialJSON(created),
      name: 'Headless Chromium',
    });
    out.finish = finish.status;
    out.finish_body = finish.body;
  } catch (e) {
    out.error = String(e);
  }
  return JSON.stringify(out);
}
async function signIn(email) {
  const out = {};
  try {
    const begin = await post('login/begin', 'auth_webauthn_login_begin', {email});
    out.begin = begin.status;
    if (begin.status !== 200) return JSON.stringify(out);
    const pk = begin.body.data.attributes.public_key;
    pk.challenge = b64u.dec(pk.challenge);
    for (const c of pk.allowCredentials || []) c.id = b64u.dec(c.id);
    const got = await navigator.credentials.get({publicKey: pk, signal: AbortSignal.timeout(20000)});
    const finish = await post('login/finish', 'auth_webauthn_login_finish', {
      challenge_token: begin.body.data.attributes.challenge_token,
      credential: credentialJSON(got),
    });
    out.finish = finish.status;
    out.finish_body = finish.body;
    const me = await fetch('/api/v1/auth/me', {credentials: 'same-origin'});
    out.me = me.status;
    out.me_body = await me.json();
  } catch (e) {
    out.error = String(e);
  }
  return JSON.stringify(out);
}
</script></body></html>
)HTML";

// Runs the auth routes and the page in a real server on a thread of its own, over accounts in the
// test database. A test calls Serve() before it opens a page, because Serve() picks the port that
// the origin, the passkey settings and the page's address share. TearDown() ends the thread again.
class WebAuthnBrowserTest : public storetest::IdentityStoreTest {
 protected:
  void SetUp() override {
    // accounts_ is built on pool_, which belongs to the base fixture, so the base set-up has to
    // run first.
    IdentityStoreTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
  }
  void TearDown() override {
    // server_ is null if the test ended before Serve() made it, and thread_ is not joinable if
    // Bind() failed, because the assertion there leaves Serve() before the thread starts. A
    // joinable std::thread must be joined before it is destroyed, or the process ends in
    // std::terminate.
    if (server_) {
      (void)server_->Shutdown(kernel::Context::Background().WithTimeout(std::chrono::seconds(5)));
      if (thread_.joinable()) thread_.join();
    }
    // Only after the join, since the thread calls Serve() on this very object, and before the base
    // fixture takes the database side apart.
    server_.reset();
    IdentityStoreTest::TearDown();
  }

  // The auth routes and the page on http://localhost:port, passkeys set up
  // for exactly that origin.
  void Serve() {
    port_ = testprocess::FreePort();
    origin_ = "http://localhost:" + std::to_string(port_);
    auto cfg = testauth::TestAuthConfig();
    cfg.WebAuthnRPID = "localhost";
    cfg.WebAuthnRPOrigins = {origin_};
    svc_ = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                    {.Config = std::move(cfg), .DisableLegacyNoopEmailQueue = true});
    kernel::http::Router v1 = app_.Group("/api/v1");
    identity::registerAuthRoutes(v1, identity::NewAuthHandler(svc_), svc_.get(), nullptr);
    // The page comes from the same server as the API, which makes its fetch calls same-origin, so
    // the browser sends and stores the session cookies with them.
    app_.Get("/passkey.html", {[](kernel::http::Exchange& ex) -> kernel::Result<void> {
               ex.Res().Send(200, "text/html; charset=utf-8", kPage);
               return {};
             }});
    server_ = std::make_unique<core::server::Server>(app_);
    // Binding happens on the test's thread, so a port that cannot be bound fails here with its
    // message instead of inside the serving thread.
    auto bound = server_->Bind("127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(bound.has_value()) << bound.error().Message();
    // The lambda reaches server_ through this, so server_ must stay in place until the thread is
    // joined.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  // The text a page function gives, awaited in the page.
  bj::object Evaluate(devtools::Chromium& browser, const std::string& session, const std::string& expression) {
    // The page functions are async, so the expression gives a promise: awaitPromise holds the
    // reply until it settles, and returnByValue sends the string itself instead of a handle. The
    // 60 s exceed the 20 s after which the page aborts a credential call, so a stuck authenticator
    // comes back as the page's own error text.
    auto r =
        browser.Call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                     session, std::chrono::seconds(60));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return {};
    // A script error does not fail the protocol call but arrives inside a successful reply. The
    // page functions catch what goes wrong within them, so this sees errors outside them, such as
    // a function that is not defined.
    EXPECT_FALSE(r->contains("exceptionDetails")) << bj::serialize(*r);
    // The value is absent when the expression gives undefined. Failures are recorded without
    // ASSERT here, which would need a function returning void.
    const auto* value = r->at("result").as_object().if_contains("value");
    if (value == nullptr || !value->is_string()) {
      ADD_FAILURE() << bj::serialize(*r);
      return {};
    }
    // The string is itself JSON text, such as {"begin":200,"finish":200}, so it is parsed once
    // more.
    return bj::parse(value->as_string()).as_object();
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  std::shared_ptr<identity::AuthService> svc_;
  kernel::http::Router app_;
  std::unique_ptr<core::server::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string origin_;
};

// One browser session carries the whole story, and its order matters: the sign-in can only use the
// key that the registration left in the virtual authenticator.
TEST_F(WebAuthnBrowserTest, HeadlessChromiumRegistersAPasskeyAndSignsInWithIt) {
  Serve();
  auto browser = devtools::Chromium::Start();
  ASSERT_TRUE(browser.has_value()) << browser.error().Message();
  auto& chromium = **browser;
  auto page = chromium.OpenPage();
  ASSERT_TRUE(page.has_value()) << page.error().Message() << chromium.Log();

  // A platform authenticator that verifies its user and needs no touch.
  ASSERT_TRUE(chromium.Call("WebAuthn.enable", {}, *page).has_value());
  // These options stand in for the person: the user counts as verified, and presence is confirmed
  // without a touch. Without them nobody would answer the prompts and neither ceremony could
  // finish.
  auto authenticator = chromium.Call("WebAuthn.addVirtualAuthenticator",
                                     {{"options",
                                       {{"protocol", "ctap2"},
                                        {"transport", "internal"},
                                        {"hasResidentKey", true},
                                        {"hasUserVerification", true},
                                        {"isUserVerified", true},
                                        {"automaticPresenceSimulation", true}}}},
                                     *page);
  ASSERT_TRUE(authenticator.has_value()) << authenticator.error().Message();

  // Signed in as a password sign-in leaves the browser: the access cookie.
  auto pilot = accounts_->SignIn("pilot@example.org", {});
  // Set before the page is opened, so register() already has a session. A script cannot read an
  // httpOnly cookie, but fetch still sends it.
  ASSERT_TRUE(chromium
                  .Call("Network.setCookie",
                        {{"name", testauth::kAccessCookie},
                         {"value", pilot.tokens.access_token},
                         {"url", origin_ + "/"},
                         {"httpOnly", true}},
                        *page)
                  .has_value());
  // The reply to Page.navigate does not mean that the page has loaded, hence the polling below.
  auto navigated = chromium.Call("Page.navigate", {{"url", origin_ + "/passkey.html"}}, *page);
  ASSERT_TRUE(navigated.has_value()) << navigated.error().Message();
  // The page's functions exist once it has loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool loaded = false;
  while (!loaded && std::chrono::steady_clock::now() < deadline) {
    auto ready = chromium.Call(
        "Runtime.evaluate",
        {{"expression", "typeof signIn === 'function' && document.readyState === 'complete'"}, {"returnByValue", true}},
        *page);
    // A failed call counts as not loaded yet: the left side of && keeps an error from being read
    // as a reply, and the loop tries again after 50 ms.
    loaded = ready && ready->at("result").at("value") == true;
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(loaded) << chromium.Log();

  // The object is not const, so operator[] on a missing key gives null instead of throwing. If
  // begin is refused there is no "finish", and the comparison fails with the page's whole answer
  // printed.
  auto registered = Evaluate(chromium, *page, "register()");
  EXPECT_EQ(registered["begin"], 200) << bj::serialize(registered);
  ASSERT_EQ(registered["finish"], 200) << bj::serialize(registered);
  auto rows = pool_->Query(
      ctx_, "SELECT `name`, `credential_json` FROM `user_webauthn_credentials` WHERE `user_id` = ?", {pilot.user.id});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).Get<std::string>(0), "Headless Chromium");
  auto stored = bj::parse(rows->at(0).Get<std::string>(1));
  // The flag comes from the authenticator data the browser passed on, so it shows that the virtual
  // user's verification reached the stored record.
  EXPECT_EQ(stored.at("flags").at("userVerified"), true);
  EXPECT_EQ(stored.at("attestationType").as_string(), "none");

  // Signed out, then in again with the passkey alone.
  ASSERT_TRUE(chromium.Call("Network.clearBrowserCookies", {}, *page).has_value());
  auto signed_in = Evaluate(chromium, *page, "signIn('pilot@example.org')");
  EXPECT_EQ(signed_in["begin"], 200) << bj::serialize(signed_in);
  ASSERT_EQ(signed_in["finish"], 200) << bj::serialize(signed_in);
  EXPECT_EQ(signed_in["finish_body"].at("data").at("type"), "auth_tokens");
  EXPECT_EQ(signed_in["finish_body"].at("data").at("attributes").at("access_expires_in"), 600);
  // The cookies were cleared before the sign-in, so a 200 from /me can only rest on the cookie
  // that login/finish set.
  EXPECT_EQ(signed_in["me"], 200) << bj::serialize(signed_in);
  EXPECT_EQ(signed_in["me_body"].at("data").at("attributes").at("email"), "pilot@example.org");
  auto used =
      pool_->Query(ctx_, "SELECT `last_used_at` FROM `user_webauthn_credentials` WHERE `user_id` = ?", {pilot.user.id});
  // The row count is checked before at(0) is used. A value in last_used_at comes from the sign-in,
  // since registration leaves it null.
  ASSERT_TRUE(used.has_value() && used->size() == 1);
  EXPECT_FALSE(used->at(0).IsNull(0));
}

}  // namespace
