// SAML sign-in: the session store, the service provider's set-up and
// assertion checks, and the Microsoft routes of the SAML variant over HTTP
// against the identity-provider stand-in.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth_endpoints_fixture.hpp"
#include "identity/saml/handler.hpp"
#include "identity/saml/messages.hpp"
#include "identity/saml/service_provider.hpp"
#include "identity/saml/session_store.hpp"
#include "saml_stand_in.hpp"

namespace {

namespace saml = identity::saml;
using samltest::Fault;
using samltest::ResponseOptions;
using samltest::Signed;
using samltest::StandIn;
using Clock = std::chrono::system_clock;

// Prefix of the long claim names. The display-name test joins it with "givenname" and "name" and
// mixes the results with bare names such as "surname", so both spellings are covered.
constexpr const char* kClaims = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/";

// ---- the session store ----

TEST(SAMLSessionStoreBeforeInit, EveryOperationFails) {
  // Built without a clock and without InitSessionStoreDB. Each call below must come back with an
  // error value instead of reaching for a database that is not there.
  saml::SessionStore store;
  kernel::Context ctx;
  EXPECT_EQ(store.CreateSession(ctx, {}).error().Message(), "session store is not initialized");
  EXPECT_EQ(store.GetSession(ctx, "t").error().Message(), "session store is not initialized");
  EXPECT_EQ(store.DeleteSession(ctx, "t").error().Message(), "session store is not initialized");
  EXPECT_EQ(store.DeleteSessionByNameID(ctx, "n").error().Message(), "session store is not initialized");
  // A null pool gets a message of its own, so a caller can tell a bad argument from a store that
  // was never initialized.
  EXPECT_EQ(store.InitSessionStoreDB(ctx, nullptr).error().Message(), "database is required");
}

// Runs the store on a clock the test controls. The lambda reads now_ through this on each call, so
// a test ends a session by moving now_ forward instead of waiting.
class SAMLSessionStoreTest : public testenv::DatabaseTest {
 protected:
  // Cut to whole seconds because expires_at is a plain datetime column. With a fraction left in,
  // the times read back would not equal now_ in the exact comparisons below.
  Clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
  saml::SessionStore store_{[this] { return now_; }};
};

TEST_F(SAMLSessionStoreTest, CreatesItsTableAndKeepsSessionsUntilTheyEnd) {
  ASSERT_TRUE(store_.InitSessionStoreDB(ctx_, pool_).has_value());
  EXPECT_EQ(*core::db::ColumnType(ctx_, *pool_, "saml_sessions", "expires_at"), "datetime");
  EXPECT_EQ(*core::db::ColumnType(ctx_, *pool_, "saml_sessions", "token"), "varchar(128)");
  ASSERT_TRUE(store_.InitSessionStoreDB(ctx_, pool_).has_value());  // a second run changes nothing
  // The result is dropped on purpose: it clears the statements recorded by the first two runs, so
  // the next TakeDdl shows only what the third run issued.
  TakeDdl();
  ASSERT_TRUE(store_.InitSessionStoreDB(ctx_, pool_).has_value());
  EXPECT_TRUE(TakeDdl().empty());

  // Zero times: now and 8 hours from now.
  auto token = store_.CreateSession(ctx_, {.UserID = "n1", .MicrosoftNameID = "n1", .Email = "a@b.test"});
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  // The token is 64 lowercase hex digits, which is 32 bytes at two digits each and fits the
  // varchar(128) column checked above.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got = store_.GetSession(ctx_, *token);
  ASSERT_TRUE(got.has_value());
  // LoggedInAt was left at zero in the request, so the store filled it from its clock. The exact
  // match also shows that the time survives the trip through the database unshifted.
  EXPECT_EQ(got->LoggedInAt, now_);
  EXPECT_EQ(got->ExpiresAt, now_ + std::chrono::hours(8));
  EXPECT_EQ(got->Email, "a@b.test");

  // Expired: the read deletes the row; a second read finds nothing either.
  now_ += std::chrono::hours(8);
  // The clock now stands exactly at ExpiresAt, not past it. A session therefore ends at that
  // instant: eight hours after sign-in it is already gone.
  EXPECT_TRUE(store_.GetSession(ctx_, *token).error().Is(core::db::ErrNotFound()));
  EXPECT_TRUE(store_.GetSession(ctx_, *token).error().Is(core::db::ErrNotFound()));
  // Counting the rows directly shows that the expired session was deleted, not merely hidden by
  // the read.
  EXPECT_EQ(pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions")->Get<std::int64_t>(0), 0);

  // By name id: every session of it, none of another.
  for (const char* id : {"n2", "n2", "n3"}) {
    // Two sessions share "n2", so a name id may own several rows and its deletion has to take them
    // all.
    ASSERT_TRUE(store_.CreateSession(ctx_, {.UserID = id, .MicrosoftNameID = id}).has_value());
  }
  ASSERT_TRUE(store_.DeleteSessionByNameID(ctx_, "n2").has_value());
  ASSERT_TRUE(store_.DeleteSessionByNameID(ctx_, "n2").has_value());  // nothing left: no error
  // Three rows were created and the two of "n2" removed, so the one left belongs to "n3".
  EXPECT_EQ(pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions")->Get<std::int64_t>(0), 1);
}

// ---- set-up and the service provider ----

TEST(SAMLSetUp, EachFailureNamesItsStep) {
  StandIn idp;
  // Well-formed XML with the wrong root element. It gets past the XML parser and so reaches the
  // check on the root, unlike the "bad.xml" case below.
  const std::string not_entity = idp.WriteFile(
      "entities.xml", R"(<EntitiesDescriptor xmlns="urn:oasis:names:tc:SAML:2.0:metadata"/>)");
  // One broken setting and the error it must give. Only the start of the message is compared,
  // because the rest may hold text from the system or the XML parser.
  struct Case {
    const char* name;
    std::function<void(kernel::config::EnvConfig&)> change;
    std::string error_prefix;
  };
  // Each entry changes a single setting of a working configuration, so the prefix it expects can
  // only come from the step that reads that setting. The lambdas that capture by reference use idp
  // and not_entity, which outlive the loop.
  const Case cases[] = {
      {"missing key", [](auto& c) { c.SAMLKeyFile = "/nonexistent/saml.key"; }, "load saml keypair: open "},
      {"key of another pair", [&](auto& c) { c.SAMLKeyFile = idp.ForeignKeyFile(); },
       "load saml keypair: private key does not match public key"},
      {"missing metadata", [](auto& c) { c.SAMLMetadataFile = "/nonexistent/metadata.xml"; }, "read idp metadata: "},
      {"root is not an EntityDescriptor", [&](auto& c) { c.SAMLMetadataFile = not_entity; },
       "parse idp metadata xml: expected element type <EntityDescriptor>"},
      {"metadata is not XML", [&](auto& c) { c.SAMLMetadataFile = idp.WriteFile("bad.xml", "<md"); },
       "parse idp metadata xml: "},
      {"root URL", [](auto& c) { c.SAMLRootURL = "http://[::1"; }, "invalid SAML_ROOT_URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration for each case, so that one breakage does not carry over into the next
    // and hide its error.
    auto cfg = idp.Config();
    c.change(cfg);
    auto sp = saml::InitSAML(cfg);
    ASSERT_FALSE(sp.has_value());
    EXPECT_TRUE(sp.error().Message().starts_with(c.error_prefix)) << sp.error().Message();
  }
  EXPECT_TRUE(saml::InitSAML(idp.Config()).has_value());
}

TEST(SAMLSetUp, EndpointsLieOnTheRootsHostAndTheEntityIDKeepsItsPath) {
  // The root has a port and a path, so the test can tell which parts of it reach each address.
  StandIn idp("https://api.test:8443/base/path");
  auto sp = saml::InitSAML(idp.Config());
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  EXPECT_EQ((*sp)->EntityID(), "https://api.test:8443/base/path");
  // The route is an absolute path, so it replaces "/base/path" while scheme, host and port stay.
  // Only the entity ID above keeps the root's path.
  EXPECT_EQ((*sp)->AssertionConsumerURL(), "https://api.test:8443/api/v1/auth/microsoft/callback");
  EXPECT_EQ((*sp)->SingleLogoutURL(), "https://api.test:8443/api/v1/auth/microsoft/logout");
  EXPECT_EQ((*sp)->IdPEntityID(), StandIn::kEntityID);
}

TEST(SAMLSetUp, CertificatesThatDoNotDecodeAreSkipped) {
  StandIn idp;
  auto cfg = idp.Config();
  cfg.SAMLMetadataFile = idp.WriteFile("blank.xml", idp.MetadataWithCertificate("MIIB IjAN"));
  auto sp = saml::InitSAML(cfg);
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();  // set-up does not look at them
  // The unusable certificate is passed over rather than reported itself. As it was the only one,
  // the list ends up empty, and that is the error.
  EXPECT_EQ((*sp)->getIDPCertificates().error().Message(), "no idp certificate in metadata");
  // With no certificate there is no key to check a signature against, so an otherwise ordinary
  // response must be refused. The reason travels in private_detail.
  auto refused = (*sp)->ValidateResponse(idp.Response({}), Clock::now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().private_detail, "no idp certificate in metadata");
}

TEST(SAMLAudience, TrailingSlashesAsideTheEntityIDMustMatchExactly) {
  // The outer list holds the restrictions of an assertion and each inner list the audiences of one
  // restriction. The difference matters when empty: {} means no restriction and passes, while {{}}
  // is one restriction that names nobody and fails.
  struct Case {
    const char* entity;
    std::vector<std::vector<std::string>> restrictions;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.test/base", {}, true},
      {"https://api.test/base", {{"https://api.test/base"}}, true},
      {"https://api.test/base", {{"https://api.test/base/"}}, true},
      {"https://api.test/base//", {{"https://api.test/base"}}, true},
      {"https://api.test/base", {{"https://other.test"}, {"https://api.test/base"}}, true},
      {"https://api.test/base", {{"https://API.test/base"}}, false},
      {"https://api.test/base", {{}}, false},
      {"https://api.test/base", {{"https://api.test/bas"}}, false},
  };
  for (const auto& c : cases) {
    auto r = saml::CheckAudience(c.entity, c.restrictions);
    EXPECT_EQ(r.has_value(), c.ok) << c.entity;
    if (!r) {
      // The refused cases share one entity, so one fixed message serves them all. It quotes the
      // service's entity ID, not the audience that was offered.
      EXPECT_EQ(r.error().Message(), "assertion Conditions AudienceRestriction does not contain \"https://api.test/base\"");
    }
  }
}

TEST(SAMLMessages, InstantsAndMessageEncodings) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // The reference instant, 05:00 UTC on 17 December 2026, which the accepted spellings below must
  // reach.
  const auto base = sys_days(year(2026) / 12 / 17) + hours(5);
  EXPECT_EQ(saml::ParseSAMLTime("2026-12-17T05:00:00Z"), base);
  EXPECT_EQ(saml::ParseSAMLTime("2026-12-17T05:00:00.250Z"), base + milliseconds(250));
  // The offset is subtracted to get UTC: 06:30 at +01:30 is 05:00.
  EXPECT_EQ(saml::ParseSAMLTime("2026-12-17T06:30:00+01:30"), base);
  // In order: empty, no time of day, no zone, a day that February does not have, and a stray
  // character after a complete instant. Each must give nullopt, not a guessed or partly read time.
  for (const char* bad : {"", "2026-12-17", "2026-12-17T05:00:00", "2026-02-30T05:00:00Z", "2026-12-17T05:00:00Zx"}) {
    EXPECT_EQ(saml::ParseSAMLTime(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(*saml::DecodeMessage("PGE+PC9hPg=="), "<a></a>");               // POST binding: the XML itself
  EXPECT_EQ(*saml::DecodeMessage("s0m0AwA="), "<a>");  // redirect binding: raw DEFLATE
  // Fails at the base64 step, before the content is looked at.
  EXPECT_FALSE(saml::DecodeMessage("not base64!").has_value());
  // This one is valid base64, but the decoded bytes are neither XML nor a DEFLATE stream. The
  // error therefore comes from the second step.
  EXPECT_EQ(saml::DecodeMessage("AAECAw==").error().Message(), "invalid deflate data");
}

// ---- the endpoints over HTTP ----

class SAMLEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // Serves the SAML variant with the stand-in's settings after change.
  void ServeSAML(const std::function<void(kernel::config::EnvConfig&)>& change = {}) {
    auto cfg = idp_.Config();
    // The default argument is an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (change) change(cfg);
    // SetUpSAML reports failure as a null pointer. Serving null would bring up the OpenID Connect
    // routes instead, so the check below stands before Serve.
    saml_ = saml::SetUpSAML(ctx_, cfg, pool_, accounts_->ServicePtr(), accounts_->Tokens());
    ASSERT_TRUE(saml_ != nullptr);
    Serve(accounts_->ServicePtr(), saml_);
  }

  // Posts an encoded response the way the browser form does. FormBody builds the form field, so
  // callers pass what StandIn::Response returned.
  testhttp::Reply PostResponse(const std::string& saml_response) {
    return PostForm("/api/v1/auth/microsoft/callback", samltest::FormBody(saml_response));
  }
  // Sends the body exactly as given, so a test can post a form that lacks the field or is
  // malformed. It takes the full path, unlike Call, which is given paths such as
  // "/microsoft/login".
  testhttp::Reply PostForm(const std::string& path, const std::string& body) {
    return testhttp::Do(server_->port(), "POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }

  // An account that Microsoft sign-in finds by its SSO e-mail.
  identity::User LinkedUser(const std::string& email) {
    // The returned user was obtained before the UPDATE, so it does not reflect the sso_email
    // written to the row.
    auto user = accounts_->User(email);
    auto r = pool_->Exec(ctx_, "UPDATE users SET sso_email = ? WHERE id = ?", {email, user.id});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return user;
  }

  std::int64_t SessionRows() {
    return pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions")->Get<std::int64_t>(0);
  }
  // Returns the whole Set-Cookie text with its attributes, where CookieValue gives the value
  // alone. The "=" is part of the comparison, so a longer cookie name with the same beginning does
  // not match. A missing cookie gives an empty string.
  static std::string SetCookieOf(const testhttp::Reply& r, const std::string& name) {
    for (const auto& c : SetCookies(r)) {
      if (c.starts_with(name + "=")) return c;
    }
    return "";
  }

  StandIn idp_;
  // Null until ServeSAML has run. The fixture keeps a reference of its own to the handler that it
  // passes to Serve.
  std::shared_ptr<const saml::Handler> saml_;
};

TEST_F(SAMLEndpointsTest, FailedSetUpLeavesTheOpenIDConnectRoutes) {
  const std::string not_entity =
      idp_.WriteFile("entities.xml", R"(<EntitiesDescriptor xmlns="urn:oasis:names:tc:SAML:2.0:metadata"/>)");
  const std::vector<std::function<void(kernel::config::EnvConfig&)>> breakages = {
      [](auto& c) { c.SAMLKeyFile = "/nonexistent/saml.key"; },
      [&](auto& c) { c.SAMLKeyFile = idp_.ForeignKeyFile(); },
      [](auto& c) { c.SAMLMetadataFile = "/nonexistent/metadata.xml"; },
      [&](auto& c) { c.SAMLMetadataFile = not_entity; },
  };
  for (const auto& broken : breakages) {
    auto cfg = idp_.Config();
    broken(cfg);
    // The causes that InitSAML reports as separate errors all end as nullptr here, so a broken
    // SAML configuration does not stop the caller from serving the other routes.
    EXPECT_EQ(saml::SetUpSAML(ctx_, cfg, pool_, accounts_->ServicePtr(), accounts_->Tokens()), nullptr);
  }
  Serve(accounts_->ServicePtr(), nullptr);
  // The metadata route belongs to the SAML variant alone, so it is unknown here. The callback
  // below is a known path with the wrong method, hence 405 and not 404.
  EXPECT_EQ(Call("GET", "/microsoft/metadata").status, 404);
  EXPECT_EQ(PostResponse(idp_.Response({})).status, 405);  // only the OpenID Connect GET
  authhttp::ExpectError(Call("POST", "/microsoft/logout"), 401, "TOKEN_INVALID", "Unauthorized", "token is invalid");
}

TEST_F(SAMLEndpointsTest, MetadataAndTheWayToTheIdentityProvider) {
  ServeSAML();
  auto metadata = Call("GET", "/microsoft/metadata");
  EXPECT_EQ(metadata.status, 200);
  EXPECT_EQ(metadata.H("Content-Type"), "application/samlmetadata+xml");
  EXPECT_NE(metadata.body.find("entityID=\"https://api.test/base\""), std::string::npos) << metadata.body;
  EXPECT_NE(metadata.body.find("Location=\"https://api.test/api/v1/auth/microsoft/callback\""), std::string::npos);
  // Pins the layout of the document: the child element starts on a new line, two blanks in.
  EXPECT_NE(metadata.body.find("\n  <md:SPSSODescriptor"), std::string::npos) << "indented two blanks";

  auto browser = Call("GET", "/microsoft/login");
  EXPECT_EQ(browser.status, 302);
  const std::string to = browser.H("Location");
  // The redirect binding carries the request in the query string, so the address must be the
  // provider's sign-on endpoint followed by SAMLRequest.
  EXPECT_TRUE(to.starts_with(std::string(StandIn::kSingleSignOn) + "?SAMLRequest=")) << to;
  EXPECT_EQ(to.find("Signature="), std::string::npos) << "requests are not signed";

  // The blanks and capitals are deliberate: the media type must be recognized after trimming and
  // without regard to letter case. Such a client gets the address as JSON with status 200 instead
  // of a redirect.
  auto app = Call("GET", "/microsoft/login", {{"Accept", " Application/JSON "}});
  EXPECT_EQ(app.status, 200);
  auto data = boost::json::parse(app.body).at("data");
  EXPECT_EQ(data.at("type").as_string(), "auth_microsoft_url");
  EXPECT_TRUE(data.at("attributes").at("url").as_string().starts_with(StandIn::kSingleSignOn));
  // The same address is given under two keys, and they must not drift apart.
  EXPECT_EQ(data.at("attributes").at("url"), data.at("attributes").at("redirect_url"));
}

TEST_F(SAMLEndpointsTest, SignedAssertionOpensTheSAMLAndApplicationSessions) {
  ServeSAML();
  LinkedUser("crew@base.test");
  // Does two jobs: it makes the name ids distinct ("nid-0", "nid-1", "nid-2") and counts the
  // session rows expected so far.
  int n = 0;
  for (Signed how : {Signed::Assertion, Signed::Response, Signed::Both}) {
    SCOPED_TRACE(static_cast<int>(how));
    // A new response is made in each round, since posting an earlier one again would be refused as
    // already used.
    auto r = PostResponse(idp_.Response({.name_id = "nid-" + std::to_string(n), .sign = how}));
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.H("Location"), "https://front.test/dashboard");
    const std::string session = SetCookieOf(r, "session_token");
    EXPECT_NE(session.find("HttpOnly"), std::string::npos) << session;
    EXPECT_NE(session.find("Secure"), std::string::npos) << session;
    EXPECT_NE(session.find("SameSite=Lax"), std::string::npos) << session;
    EXPECT_NE(session.find("Path=/"), std::string::npos) << session;
    EXPECT_NE(session.find("Expires="), std::string::npos) << session;
    EXPECT_EQ(session.find("Max-Age"), std::string::npos) << session;
    EXPECT_EQ(CookieValue(r, "session_token").size(), 64u);
    const std::string access = CookieValue(r, testauth::kAccessCookie);
    ASSERT_NE(access, "<none>");
    EXPECT_NE(CookieValue(r, testauth::kRefreshCookie), "<none>");
    // n is raised before the comparison: after "nid-0" one row is expected, after "nid-2" three.
    EXPECT_EQ(SessionRows(), ++n);

    // The application session is a real one.
    auto me = Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}});
    EXPECT_EQ(me.status, 200) << me.body;
  }
  // The row is found by user_id = 'nid-0', so the SAML session stores the provider's name id there
  // and not the id of the application account.
  auto row = pool_->QueryOne(ctx_, "SELECT user_id, microsoft_name_id, email FROM saml_sessions WHERE user_id = 'nid-0'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<std::string>(1), "nid-0");
  EXPECT_EQ(row->Get<std::string>(2), "crew@base.test");
}

TEST_F(SAMLEndpointsTest, UnknownUserGetsTheSAMLSessionWithoutApplicationCookies) {
  ServeSAML();
  // No account is linked to this address. Sign-in at the provider still counts, so the SAML
  // session opens and the browser goes to the dashboard, but there is no user to issue application
  // tokens for.
  auto r = PostResponse(idp_.Response({.email = "nobody@base.test"}));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.H("Location"), "https://front.test/dashboard");
  EXPECT_NE(CookieValue(r, "session_token"), "<none>");
  EXPECT_EQ(CookieValue(r, testauth::kAccessCookie), "<none>");
  EXPECT_EQ(CookieValue(r, testauth::kRefreshCookie), "<none>");
  EXPECT_EQ(SessionRows(), 1);
}

TEST_F(SAMLEndpointsTest, FaultyResponsesAreRefusedWithoutASession) {
  ServeSAML();
  // The account exists, so a response that slipped through would also set application cookies and
  // show up in the cookie check below.
  LinkedUser("crew@base.test");
  struct Case {
    const char* name;
    ResponseOptions options;
  };
  // Options not named keep their defaults, so each case departs from a good response only where
  // stated. In the first four, an assertion is added or moved so that the one in the expected
  // place need not be the one the signature covers. A valid signature somewhere in the document
  // must not be enough.
  const Case cases[] = {
      {"unsigned assertion beside the signed one in a signed response", {.fault = Fault::UnsignedBesideSigned}},
      {"forged assertion before the signed one", {.fault = Fault::WrapBefore}},
      {"forged assertion after the signed one", {.fault = Fault::WrapAfter}},
      {"signed assertion moved into Extensions", {.fault = Fault::WrapInExtensions}},
      {"key outside the metadata", {.sign = Signed::Both, .fault = Fault::ForeignKey}},
      {"content changed after signing", {.fault = Fault::Tampered}},
      {"response changed after signing", {.sign = Signed::Response, .fault = Fault::Tampered}},
      {"nothing signed", {.sign = Signed::Neither}},
      {"another audience", {.audience = "https://other.test"}},
      {"audience in another letter case", {.audience = "https://API.test/base"}},
      {"passed NotOnOrAfter", {.valid_for = std::chrono::seconds(-600)}},
      {"wrong Destination", {.destination = "https://evil.test/api/v1/auth/microsoft/callback"}},
      {"wrong Recipient", {.recipient = "https://evil.test/api/v1/auth/microsoft/callback"}},
      {"status other than success", {.sign = Signed::Both, .status = "urn:oasis:names:tc:SAML:2.0:status:Requester"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PostResponse(idp_.Response(c.options));
    EXPECT_EQ(r.status, 401) << r.body;
    // The error text is the same for each cause, so the check that failed does not show in this
    // field.
    EXPECT_EQ(boost::json::parse(r.body).at("error").as_string(), "invalid saml response") << r.body;
    EXPECT_TRUE(SetCookies(r).empty()) << r.body;
  }
  // Counted after the whole loop, so a row left behind by any of the cases would show.
  EXPECT_EQ(SessionRows(), 0);

  // Bad input of the form itself.
  auto missing = PostForm("/api/v1/auth/microsoft/callback", "RelayState=x");
  // The form itself is readable but has no SAMLResponse. That is treated as a refused response,
  // 401, not as a malformed request.
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(boost::json::parse(missing.body).at("error").as_string(), "invalid saml response");
  auto garbage = PostForm("/api/v1/auth/microsoft/callback", "SAMLResponse=bm90IHhtbA%3D%3D");
  EXPECT_EQ(garbage.status, 401);
  auto unparsable = PostForm("/api/v1/auth/microsoft/callback", "SAMLResponse=%zz");
  // "%zz" is not a valid percent escape, so reading the form fails before there is any SAML
  // message to check. That is why the status is 400 here and 401 above.
  EXPECT_EQ(unparsable.status, 400);
  EXPECT_EQ(unparsable.body, R"({"error":"invalid form payload"})");
  EXPECT_EQ(SessionRows(), 0);
}

TEST_F(SAMLEndpointsTest, AResponseIsAcceptedOnce) {
  ServeSAML();
  LinkedUser("crew@base.test");
  // Kept in a variable so that the very same assertion is posted twice. A second call to Response
  // would build a new message.
  const std::string posted = idp_.Response({});
  EXPECT_EQ(PostResponse(posted).status, 302);
  auto again = PostResponse(posted);
  EXPECT_EQ(again.status, 401) << again.body;
  EXPECT_EQ(boost::json::parse(again.body).at("detail").as_string(), "assertion has already been used");
  EXPECT_TRUE(SetCookies(again).empty());
  EXPECT_EQ(SessionRows(), 1);
  // The used id is kept under a hashed key only.
  auto keys = pool_->Query(ctx_, "SELECT store_key FROM auth_runtime_tokens WHERE store_key LIKE 'auth:saml_assertion:%'");
  // Two posts leave a single record: the second finds the id taken and adds none.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Get<std::string>(0).size(), std::string("auth:saml_assertion:").size() + 64);
}

TEST_F(SAMLEndpointsTest, AudienceWithATrailingSlashIsTheEntityID) {
  ServeSAML();
  // No account is linked in this test. The redirect shows only that the assertion passed, as in
  // the test for unknown users.
  EXPECT_EQ(PostResponse(idp_.Response({.audience = "https://api.test/base/"})).status, 302);
  // Differs from the entity ID by one capital letter in the path. Only trailing slashes are
  // forgiven.
  auto r = PostResponse(idp_.Response({.audience = "https://api.test/Base"}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(boost::json::parse(r.body).at("detail").as_string(),
            "assertion Conditions AudienceRestriction does not contain \"https://api.test/base\"");
}

TEST_F(SAMLEndpointsTest, DevelopmentAddsTheRefusalsDetails) {
  ServeSAML([](auto& c) {
    // Capitalized, unlike the "production" of the next test, so the setting is also tried in this
    // spelling.
    c.AppEnv = "Development";
    c.FrontendURL = "https://front.test/";
  });
  auto r = PostResponse(idp_.Response(
      {.sign = Signed::Both, .status = "urn:oasis:names:tc:SAML:2.0:status:Requester", .status_message = " no "}));
  ASSERT_EQ(r.status, 401);
  auto body = boost::json::parse(r.body).as_object();
  EXPECT_TRUE(body.contains("detail")) << r.body;
  EXPECT_EQ(body.at("status_code").as_string(), "urn:oasis:names:tc:SAML:2.0:status:Requester");
  EXPECT_EQ(body.at("status_message").as_string(), "no");
  // The dashboard address keeps the configured trailing "/".
  EXPECT_EQ(PostResponse(idp_.Response({})).H("Location"), "https://front.test//dashboard");
}

TEST_F(SAMLEndpointsTest, ProductionRefusesWithoutDetails) {
  ServeSAML([](auto& c) { c.AppEnv = "production"; });
  auto r = PostResponse(idp_.Response({.fault = Fault::WrapBefore}));
  ASSERT_EQ(r.status, 401);
  // The whole body is compared, so any added field, such as detail or status_code, would fail the
  // test.
  EXPECT_EQ(r.body, R"({"error":"invalid saml response"})");
}

TEST_F(SAMLEndpointsTest, DisplayNameFromGivenNameAndSurname) {
  ServeSAML();
  std::string claims(kClaims);
  auto r = PostResponse(idp_.Response(
      {.name_id = "nid-ada", .attributes = {{claims + "givenname", "Ada"}, {"surname", "Lovelace"}}}));
  // The given name came under the long claim name and the surname under the bare one. Both must be
  // recognized for the two to be joined with a blank.
  ASSERT_EQ(r.status, 302) << r.body;
  // Both spellings of the name attribute fill the same display name, and the value that stands
  // later replaces the earlier one.
  auto named = PostResponse(idp_.Response({.name_id = "nid-named",
                                           .attributes = {{"name", "First"}, {claims + "name", "Later Wins"}}}));
  ASSERT_EQ(named.status, 302) << named.body;
  auto none = PostResponse(idp_.Response({.name_id = "nid-none"}));
  ASSERT_EQ(none.status, 302) << none.body;
  // Looks the session up by name id, which is why each response above was given its own.
  auto name_of = [&](const char* id) {
    return pool_->QueryOne(ctx_, "SELECT name FROM saml_sessions WHERE microsoft_name_id = ?", {id})
        ->Get<std::string>(0);
  };
  EXPECT_EQ(name_of("nid-ada"), "Ada Lovelace");
  EXPECT_EQ(name_of("nid-named"), "Later Wins");
  // With no names supplied, the two empty parts are still joined by the blank, so the column holds
  // a single blank and not an empty string.
  EXPECT_EQ(name_of("nid-none"), " ");
}

}  // namespace
