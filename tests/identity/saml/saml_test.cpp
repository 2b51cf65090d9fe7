// SAML sign-in: the session store, the service provider's set-up and
// assertion checks, and the Microsoft routes of the SAML variant over HTTP
// against the identity-provider stand-in.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "identity/auth_endpoints_fixture.hpp"
#include "identity/saml/handler.hpp"
#include "identity/saml/messages.hpp"
#include "identity/saml/redirect_signature.hpp"
#include "kernel/base64.hpp"
#include "kernel/database_error.hpp"
#include "identity/saml/service_provider.hpp"
#include "identity/saml/session_store.hpp"
#include "identity/saml/saml_stand_in.hpp"

namespace {

namespace saml = identity::saml;
using samltest::Fault;
using samltest::ResponseOptions;
using samltest::Signed;
using samltest::StandIn;
using Clock = std::chrono::system_clock;

// Prefix of the long claim names. A test joins it to a short name such as "givenname" to get the
// attribute name in full, and posts bare short names beside it to show that both forms are read.
constexpr const char* kClaims = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/";

// ---- the session store ----

TEST(SAMLSessionStoreBeforeInit, EveryOperationFails) {
  // Built without a clock and never given a database, so each call has to answer with an error
  // instead of reaching for a connection. InitSessionStoreDB refuses a null pool with a message of
  // its own.
  saml::SessionStore store;
  kernel::Context ctx;
  EXPECT_EQ(store.CreateSession(ctx, {}).error().Message(), "session store is not initialized");
  EXPECT_EQ(store.GetSession(ctx, "t").error().Message(), "session store is not initialized");
  EXPECT_EQ(store.DeleteSession(ctx, "t").error().Message(), "session store is not initialized");
  EXPECT_EQ(store.DeleteSessionByNameID(ctx, "n").error().Message(), "session store is not initialized");
  EXPECT_EQ(store.InitSessionStoreDB(ctx, nullptr).error().Message(), "database is required");
}

// Gives the store a clock the tests can move. The lambda captures the fixture and reads now_ at
// each call, so changing now_ changes the store's time at once, without waiting. now_ is declared
// before store_ so that it holds a value before the store is built.
class SAMLSessionStoreTest : public testenv::DatabaseTest {
 protected:
  // Cut to whole seconds because expires_at is a plain datetime column, which keeps no fraction.
  // With a fraction left in, the equality checks on LoggedInAt and ExpiresAt would fail after the
  // trip through the database.
  Clock::time_point now_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
  saml::SessionStore store_{[this] { return now_; }};
};

TEST_F(SAMLSessionStoreTest, CreatesItsTableAndKeepsSessionsUntilTheyEnd) {
  ASSERT_TRUE(store_.InitSessionStoreDB(ctx_, pool_).has_value());
  EXPECT_EQ(*core::db::ColumnType(ctx_, *pool_, "saml_sessions", "expires_at"), "datetime");
  EXPECT_EQ(*core::db::ColumnType(ctx_, *pool_, "saml_sessions", "token"), "varchar(128)");
  ASSERT_TRUE(store_.InitSessionStoreDB(ctx_, pool_).has_value());  // a second run changes nothing
  // Throws away the statements recorded so far, so that the check after the next set-up sees that
  // run alone. A set-up that finds its table in place must issue no schema change.
  TakeDdl();
  ASSERT_TRUE(store_.InitSessionStoreDB(ctx_, pool_).has_value());
  EXPECT_TRUE(TakeDdl().empty());

  // Zero times: now and 8 hours from now.
  auto token = store_.CreateSession(ctx_, {.UserID = "n1", .MicrosoftNameID = "n1", .Email = "a@b.test"});
  // The streamed text is evaluated only when the assertion fails, so error() is not read on a
  // result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  // 64 lower-case hexadecimal digits stand for 32 bytes, which fits the varchar(128) column with
  // room to spare.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got = store_.GetSession(ctx_, *token);
  ASSERT_TRUE(got.has_value());
  // The call left both times at zero, so the store must have filled them from its own clock: now_
  // for the sign-in and now_ plus 8 hours for the end.
  EXPECT_EQ(got->LoggedInAt, now_);
  EXPECT_EQ(got->ExpiresAt, now_ + std::chrono::hours(8));
  EXPECT_EQ(got->Email, "a@b.test");

  // Expired: the read deletes the row; a second read finds nothing either.
  now_ += std::chrono::hours(8);
  // The clock now stands exactly on ExpiresAt, not past it. The end is therefore exclusive: a
  // session is already gone at the instant it names.
  EXPECT_TRUE(store_.GetSession(ctx_, *token).error().Is(core::db::ErrNotFound()));
  EXPECT_TRUE(store_.GetSession(ctx_, *token).error().Is(core::db::ErrNotFound()));
  // Counts the table itself, which shows that the expired row was deleted and not merely hidden by
  // the read.
  EXPECT_EQ(pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions")->Get<std::int64_t>(0), 0);

  // By name id: every session of it, none of another.
  for (const char* id : {"n2", "n2", "n3"}) {
    // Two rows for n2 and one for n3. Deleting by n2 must take both of its rows, so the final
    // count of 1 is the n3 session.
    ASSERT_TRUE(store_.CreateSession(ctx_, {.UserID = id, .MicrosoftNameID = id}).has_value());
  }
  ASSERT_TRUE(store_.DeleteSessionByNameID(ctx_, "n2").has_value());
  ASSERT_TRUE(store_.DeleteSessionByNameID(ctx_, "n2").has_value());  // nothing left: no error
  EXPECT_EQ(pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions")->Get<std::int64_t>(0), 1);
}

// ---- set-up and the service provider ----

TEST(SAMLSetUp, EachFailureNamesItsStep) {
  // Each case changes one setting of a configuration that otherwise works, so the error can come
  // only from that setting. The last line of the test runs the unchanged configuration to prove
  // that it does work.
  StandIn idp;
  // Well-formed XML in the metadata namespace but with another root element, so it gets past the
  // XML parser and fails on the element type. The "metadata is not XML" case covers the parser
  // itself.
  const std::string not_entity = idp.WriteFile(
      "entities.xml", R"(<EntitiesDescriptor xmlns="urn:oasis:names:tc:SAML:2.0:metadata"/>)");
  struct Case {
    const char* name;
    std::function<void(kernel::config::EnvConfig&)> change;
    std::string error_prefix;
  };
  // Only the start of each message is given, because the rest of some comes from the system or a
  // parser and may vary. The lambdas refer to idp and not_entity, which must outlive the loop that
  // calls them.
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
    auto cfg = idp.Config();
    c.change(cfg);
    auto sp = saml::InitSAML(cfg);
    // This has to stop the pass, not just record a failure: error() may be read only on a result
    // without a value.
    ASSERT_FALSE(sp.has_value());
    EXPECT_TRUE(sp.error().Message().starts_with(c.error_prefix)) << sp.error().Message();
  }
  EXPECT_TRUE(saml::InitSAML(idp.Config()).has_value());
}

TEST(SAMLSetUp, EndpointsLieOnTheRootsHostAndTheEntityIDKeepsItsPath) {
  // A root with both a port and a path tells the two uses apart. The entity id is the root as
  // written, while the endpoint addresses keep scheme, host and port 8443 and replace "/base/path"
  // with their own path.
  StandIn idp("https://api.test:8443/base/path");
  auto sp = saml::InitSAML(idp.Config());
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  EXPECT_EQ((*sp)->EntityID(), "https://api.test:8443/base/path");
  EXPECT_EQ((*sp)->AssertionConsumerURL(), "https://api.test:8443/api/v1/auth/microsoft/callback");
  EXPECT_EQ((*sp)->SingleLogoutURL(), "https://api.test:8443/api/v1/auth/microsoft/logout");
  // This id comes from the metadata file, not from a setting. Logout messages are later compared
  // with it.
  EXPECT_EQ((*sp)->IdPEntityID(), StandIn::kEntityID);
}

TEST(SAMLSetUp, CertificatesThatDoNotDecodeAreSkipped) {
  StandIn idp;
  auto cfg = idp.Config();
  // The text replaces the only certificate in the metadata, so once it is skipped no key is left
  // to check a signature with.
  cfg.SAMLMetadataFile = idp.WriteFile("blank.xml", idp.MetadataWithCertificate("MIIB IjAN"));
  auto sp = saml::InitSAML(cfg);
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();  // set-up does not look at them
  EXPECT_EQ((*sp)->getIDPCertificates().error().Message(), "no idp certificate in metadata");
  auto refused = (*sp)->ValidateResponse(idp.Response({}), kernel::NowInstant());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().private_detail, "no idp certificate in metadata");
}

TEST(SAMLAudience, TrailingSlashesAsideTheEntityIDMustMatchExactly) {
  struct Case {
    const char* entity;
    std::vector<std::vector<std::string>> restrictions;
    bool ok;
  };
  // An empty outer list means the assertion carries no restriction and passes. {{}} is one
  // restriction that names no audience, which nothing can satisfy, so it fails. Slashes are
  // dropped from the end on both sides, however many: "base//" equals "base". Letter case counts
  // even in the host.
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
      // One fixed text serves because the refused cases share the same entity id. The message must
      // quote it in full for whoever has to correct the setting.
      EXPECT_EQ(r.error().Message(), "assertion Conditions AudienceRestriction does not contain \"https://api.test/base\"");
    }
  }
}

TEST(SAMLMessages, InstantsAndMessageEncodings) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // 17 December 2026, 05:00 UTC, the instant that the next three spellings must give.
  const auto base = sys_days(year(2026) / 12 / 17) + hours(5);
  EXPECT_EQ(saml::ParseSAMLTime("2026-12-17T05:00:00Z"), base);
  EXPECT_EQ(saml::ParseSAMLTime("2026-12-17T05:00:00.250Z"), base + milliseconds(250));
  // The offset is subtracted: 06:30 at +01:30 is 05:00 UTC.
  EXPECT_EQ(saml::ParseSAMLTime("2026-12-17T06:30:00+01:30"), base);
  // Every year a datetime holds reads as itself, beyond what a nanosecond
  // clock counts; the years before 1000 and after 9999 are refused.
  EXPECT_EQ(saml::ParseSAMLTime("9744-04-10T11:05:47Z"), sys_days(year(9744) / 4 / 10) + hours(11) + minutes(5) + seconds(47));
  // A signed 64-bit count of nanoseconds since 1970 reaches back only to 1677, so reading this
  // year correctly shows that the result uses a coarser unit.
  EXPECT_EQ(saml::ParseSAMLTime("1500-01-01T00:00:00Z"), sys_days(year(1500) / 1 / 1));
  EXPECT_EQ(saml::ParseSAMLTime("0999-12-31T23:59:59Z"), std::nullopt);
  // The year limit applies to the instant in UTC, not to the digits written: 23:30 at -01:00 is
  // 00:30 on the first day of the year 10000.
  EXPECT_EQ(saml::ParseSAMLTime("9999-12-31T23:30:00-01:00"), std::nullopt);
  // In order: empty text, a date without a time, a time without a zone, a day that February does
  // not have, and a character left over after a complete instant. Each must be refused as a whole,
  // not read in part.
  for (const char* bad : {"", "2026-12-17", "2026-12-17T05:00:00", "2026-02-30T05:00:00Z", "2026-12-17T05:00:00Zx"}) {
    EXPECT_EQ(saml::ParseSAMLTime(bad), std::nullopt) << bad;
  }
  // One decoder serves both bindings. It removes the Base64 and then has to tell plain XML from
  // compressed data by the bytes it finds, since the caller does not say which binding was used.
  EXPECT_EQ(*saml::DecodeMessage("PGE+PC9hPg=="), "<a></a>");               // POST binding: the XML itself
  // The result is not a complete XML document and still counts as decoded: DecodeMessage does not
  // check the XML, so callers have to parse it themselves.
  EXPECT_EQ(*saml::DecodeMessage("s0m0AwA="), "<a>");  // redirect binding: raw DEFLATE
  EXPECT_FALSE(saml::DecodeMessage("not base64!").has_value());
  // This is valid Base64, so the error comes from the inflating step and not from the one before
  // it.
  EXPECT_EQ(saml::DecodeMessage("AAECAw==").error().Message(), "invalid deflate data");
}

// ---- the endpoints over HTTP ----

class SAMLEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // Serves the SAML variant with the stand-in's settings after change.
  void ServeSAML(const std::function<void(kernel::config::EnvConfig&)>& change = {}) {
    // Set-up runs over the test's own database and account service, so the handler sees the users
    // and sessions that the test creates. change is applied before set-up, because the handler is
    // built from the finished settings.
    auto cfg = idp_.Config();
    if (change) change(cfg);
    saml_ = saml::SetUpSAML(ctx_, cfg, pool_, accounts_->ServicePtr(), accounts_->Tokens());
    // SetUpSAML reports failure as a null handler, and Serve takes null to mean the OpenID Connect
    // routes. Without this check a broken set-up would show up later as puzzling 404 and 405
    // replies. The assertion leaves this helper only, not the test that called it.
    ASSERT_TRUE(saml_ != nullptr);
    Serve(accounts_->ServicePtr(), saml_);
  }

  testhttp::Reply PostResponse(const std::string& saml_response) {
    return PostForm("/api/v1/auth/microsoft/callback", samltest::FormBody(saml_response));
  }
  // Sends the body exactly as given, so a test can post broken percent-encoding. Values taken from
  // a message have to be escaped by the caller, as FormBody does for sign-in responses.
  testhttp::Reply PostForm(const std::string& path, const std::string& body) {
    return testhttp::Do(server_->port(), "POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }

  // An account that Microsoft sign-in finds by its SSO e-mail.
  identity::User LinkedUser(const std::string& email) {
    auto user = accounts_->User(email);
    auto r = pool_->Exec(ctx_, "UPDATE users SET sso_email = ? WHERE id = ?", {email, user.id});
    // A recorded failure, not an ASSERT, because gtest's ASSERT macros can be used only in
    // functions that return void.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return user;
  }

  std::int64_t SessionRows() {
    return pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions")->Get<std::int64_t>(0);
  }
  // Gives the whole Set-Cookie line with its attributes, or "" when no cookie has that name.
  static std::string SetCookieOf(const testhttp::Reply& r, const std::string& name) {
    for (const auto& c : SetCookies(r)) {
      // The "=" is part of the match so that a cookie whose longer name begins with this one is
      // not taken for it.
      if (c.starts_with(name + "=")) return c;
    }
    return "";
  }

  StandIn idp_;
  std::shared_ptr<const saml::Handler> saml_;
};

TEST_F(SAMLEndpointsTest, FailedSetUpLeavesTheOpenIDConnectRoutes) {
  // The provider sign-in must stay usable when SAML cannot be set up. The test first shows that
  // each broken setting yields a null handler, then serves null and looks at which routes answer.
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
    EXPECT_EQ(saml::SetUpSAML(ctx_, cfg, pool_, accounts_->ServicePtr(), accounts_->Tokens()), nullptr);
  }
  Serve(accounts_->ServicePtr(), nullptr);
  EXPECT_EQ(Call("GET", "/microsoft/metadata").status, 404);
  // The callback path exists, but only for GET, so a posted response gets 405 and not 404.
  EXPECT_EQ(PostResponse(idp_.Response({})).status, 405);  // only the OpenID Connect GET
  // Here logout asks for a valid token first. The SAML variant has no such guard and answers a
  // request without cookies with a redirect.
  authhttp::ExpectError(Call("POST", "/microsoft/logout"), 401, "TOKEN_INVALID", "Unauthorized", "token is invalid");
}

TEST_F(SAMLEndpointsTest, MetadataAndTheWayToTheIdentityProvider) {
  ServeSAML();
  auto metadata = Call("GET", "/microsoft/metadata");
  EXPECT_EQ(metadata.status, 200);
  EXPECT_EQ(metadata.H("Content-Type"), "application/samlmetadata+xml");
  // The two addresses differ in their path: the entity id keeps "/base", while the callback lies
  // directly under the host.
  EXPECT_NE(metadata.body.find("entityID=\"https://api.test/base\""), std::string::npos) << metadata.body;
  EXPECT_NE(metadata.body.find("Location=\"https://api.test/api/v1/auth/microsoft/callback\""), std::string::npos);
  EXPECT_NE(metadata.body.find("\n  <md:SPSSODescriptor"), std::string::npos) << "indented two blanks";

  auto browser = Call("GET", "/microsoft/login");
  EXPECT_EQ(browser.status, 302);
  const std::string to = browser.H("Location");
  EXPECT_TRUE(to.starts_with(std::string(StandIn::kSingleSignOn) + "?SAMLRequest=")) << to;
  EXPECT_EQ(to.find("Signature="), std::string::npos) << "requests are not signed";

  // The header has blanks around it and mixed letter case, so the comparison must ignore both. A
  // client that asks for JSON gets the address in the body with status 200, where a browser gets a
  // redirect.
  auto app = Call("GET", "/microsoft/login", {{"Accept", " Application/JSON "}});
  EXPECT_EQ(app.status, 200);
  auto data = boost::json::parse(app.body).at("data");
  EXPECT_EQ(data.at("type").as_string(), "auth_microsoft_url");
  EXPECT_TRUE(data.at("attributes").at("url").as_string().starts_with(StandIn::kSingleSignOn));
  // The same address is given under both names, so clients may read either.
  EXPECT_EQ(data.at("attributes").at("url"), data.at("attributes").at("redirect_url"));
}

TEST_F(SAMLEndpointsTest, SignedAssertionOpensTheSAMLAndApplicationSessions) {
  ServeSAML();
  LinkedUser("crew@base.test");
  // Numbers the name ids (nid-0, nid-1, nid-2) and doubles as the expected row count, which
  // reaches 1, 2 and 3. Earlier sessions of the same user therefore stay when a new one opens.
  int n = 0;
  for (Signed how : {Signed::Assertion, Signed::Response, Signed::Both}) {
    SCOPED_TRACE(static_cast<int>(how));
    // A new response is made on each pass, because posting one a second time is refused as already
    // used. It does not matter whether the signature lies on the response, the assertion or both.
    auto r = PostResponse(idp_.Response({.name_id = "nid-" + std::to_string(n), .sign = how}));
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.H("Location"), "https://front.test/dashboard");
    const std::string session = SetCookieOf(r, "session_token");
    EXPECT_NE(session.find("HttpOnly"), std::string::npos) << session;
    EXPECT_NE(session.find("Secure"), std::string::npos) << session;
    EXPECT_NE(session.find("SameSite=Lax"), std::string::npos) << session;
    EXPECT_NE(session.find("Path=/"), std::string::npos) << session;
    EXPECT_NE(session.find("Expires="), std::string::npos) << session;
    // The lifetime is given as a date alone, so the cookie must carry Expires and no Max-Age.
    EXPECT_EQ(session.find("Max-Age"), std::string::npos) << session;
    EXPECT_EQ(CookieValue(r, "session_token").size(), 64u);
    const std::string access = CookieValue(r, testauth::kAccessCookie);
    ASSERT_NE(access, "<none>");
    EXPECT_NE(CookieValue(r, testauth::kRefreshCookie), "<none>");
    EXPECT_EQ(SessionRows(), ++n);

    // The application session is a real one.
    auto me = Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}});
    EXPECT_EQ(me.status, 200) << me.body;
  }
  // user_id holds the SAML name id, not the id of the row in users. The application's account is
  // found separately, by its SSO e-mail.
  auto row = pool_->QueryOne(ctx_, "SELECT user_id, microsoft_name_id, email FROM saml_sessions WHERE user_id = 'nid-0'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<std::string>(1), "nid-0");
  EXPECT_EQ(row->Get<std::string>(2), "crew@base.test");
}

TEST_F(SAMLEndpointsTest, UnknownUserGetsTheSAMLSessionWithoutApplicationCookies) {
  // No account is linked to the address. The assertion itself is valid, so the sign-in still
  // succeeds at the SAML level: one session row and one cookie, but nothing that opens the
  // application.
  ServeSAML();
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
  // With a matching account in place, an accepted forgery would open an application session too,
  // so the check for missing cookies covers both kinds.
  LinkedUser("crew@base.test");
  struct Case {
    const char* name;
    ResponseOptions options;
  };
  // Each case departs from a response that would be accepted. The status case signs everything, so
  // the refusal cannot be put down to a missing signature. Destination stands on the response
  // element, outside a signature that covers only the assertion, and is checked all the same.
  // valid_for of -600 puts the end ten minutes in the past.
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
    // The error field is the same for every case, so clients cannot rely on it to learn which
    // check failed. The particular reason goes into other fields, and only outside production.
    EXPECT_EQ(boost::json::parse(r.body).at("error").as_string(), "invalid saml response") << r.body;
    EXPECT_TRUE(SetCookies(r).empty()) << r.body;
  }
  // Counted once after the loop: a row left by any of the cases would show here.
  EXPECT_EQ(SessionRows(), 0);

  // Bad input of the form itself.
  auto missing = PostForm("/api/v1/auth/microsoft/callback", "RelayState=x");
  // A form without the field is treated as an invalid response, not as a malformed request.
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(boost::json::parse(missing.body).at("error").as_string(), "invalid saml response");
  auto garbage = PostForm("/api/v1/auth/microsoft/callback", "SAMLResponse=bm90IHhtbA%3D%3D");
  EXPECT_EQ(garbage.status, 401);
  // "%zz" is broken percent-encoding. The form cannot be read at all, so the answer is 400 and
  // comes before any SAML check.
  auto unparsable = PostForm("/api/v1/auth/microsoft/callback", "SAMLResponse=%zz");
  EXPECT_EQ(unparsable.status, 400);
  EXPECT_EQ(unparsable.body, R"({"error":"invalid form payload"})");
  EXPECT_EQ(SessionRows(), 0);
}

// The validity window is read as sent: an end after 2262 is still ahead, an
// end in 1500 has passed, and an end the system cannot hold is refused.
TEST_F(SAMLEndpointsTest, ValidityEndsBeyondTheNanosecondClockAreReadAsSent) {
  ServeSAML();
  LinkedUser("crew@base.test");
  // Times that a 64-bit nanosecond count cannot hold would wrap round, turning a far future into
  // the past or the reverse. Midnight on 21 September 1677 lies minutes before the earliest
  // instant such a count holds. The last case reads 9999 but falls in the year 10000 in UTC, so it
  // is refused, not taken as far ahead.
  struct Case {
    const char* until;
    int status;
  } cases[] = {
      {"2263-01-01T00:00:00Z", 302},     {"9744-04-10T11:05:47Z", 302}, {"9999-12-31T23:59:59.999Z", 302},
      {"1500-01-01T00:00:00Z", 401},     {"1677-09-21T00:00:00Z", 401}, {"0999-12-31T23:59:59Z", 401},
      {"9999-12-31T23:30:00-01:00", 401},
  };
  // Rises with the three accepted ends and then stays at 3 while the refused ones are posted, so
  // each refusal is checked for a row as well as for its status.
  int sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    auto r = PostResponse(idp_.Response({.not_on_or_after = std::string(c.until)}));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 302) ++sessions;
    EXPECT_EQ(SessionRows(), sessions);
  }
}

TEST_F(SAMLEndpointsTest, AResponseIsAcceptedOnce) {
  ServeSAML();
  LinkedUser("crew@base.test");
  // The same text is posted three times. The first meets a failing store (503), the second is
  // accepted (302) and the third is a replay (401).
  const std::string posted = idp_.Response({});
  // A store that cannot record the assertion is no replay: unavailable, and
  // the assertion can still be used once the store is back.
  pool_->SetStatementFault([](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
    // Only statements that touch the table of used assertions fail. The others run as usual, which
    // pins the 503 on the replay check.
    if (sql.find("auth_runtime_tokens") == std::string_view::npos) return std::nullopt;
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  });
  auto failed = PostResponse(posted);
  // The fault belongs to the pool and stays until it is removed, so it has to go before the same
  // response is posted again.
  pool_->SetStatementFault(nullptr);
  EXPECT_EQ(failed.status, 503) << failed.body;
  // These settings are the development ones, which add details to refusals. Even so, the
  // database's own message must not reach the client.
  EXPECT_EQ(failed.body.find("Lock wait timeout"), std::string::npos) << failed.body;
  EXPECT_TRUE(SetCookies(failed).empty());
  EXPECT_EQ(SessionRows(), 0);

  EXPECT_EQ(PostResponse(posted).status, 302);
  auto again = PostResponse(posted);
  EXPECT_EQ(again.status, 401) << again.body;
  EXPECT_EQ(boost::json::parse(again.body).at("detail").as_string(), "assertion has already been used");
  EXPECT_TRUE(SetCookies(again).empty());
  EXPECT_EQ(SessionRows(), 1);
  // The used id is kept under a hashed key only.
  auto keys = pool_->Query(ctx_, "SELECT store_key FROM auth_runtime_tokens WHERE store_key LIKE 'auth:saml_assertion:%'");
  // The count is checked with ASSERT because the next line reads the first row. One row also shows
  // that the failed attempt left no second key behind.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Get<std::string>(0).size(), std::string("auth:saml_assertion:").size() + 64);
}

// The user's application session cannot be opened while the store fails:
// no cookie and no SAML session stay behind, and the sign-in is unavailable,
// not a trip to the dashboard signed out.
TEST_F(SAMLEndpointsTest, AnApplicationSessionThatCannotBeOpenedFailsTheSignIn) {
  ServeSAML();
  LinkedUser("crew@base.test");
  pool_->SetStatementFault([](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
    // The fault strikes statements that name the session keys or the user_identities table and
    // lets the others through, among them those on saml_sessions. The sign-in can thus get some
    // way before it fails, and whatever it has written must be gone at the end.
    if (sql.find("auth:session") == std::string_view::npos && sql.find("user_identities") == std::string_view::npos) {
      return std::nullopt;
    }
    return kernel::Error(std::make_shared<kernel::DatabaseError>(2013, "HY000", "Lost connection to server"));
  });
  auto failed = PostResponse(idp_.Response({}));
  pool_->SetStatementFault(nullptr);
  // Compare the unknown user, who is sent to the dashboard with a SAML session alone. A lookup
  // that fails is not the same as a user who does not exist, and only the latter may go on.
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_EQ(failed.body.find("Lost connection"), std::string::npos) << failed.body;
  EXPECT_TRUE(SetCookies(failed).empty());
  EXPECT_EQ(SessionRows(), 0);
}

TEST_F(SAMLEndpointsTest, AudienceWithATrailingSlashIsTheEntityID) {
  ServeSAML();
  EXPECT_EQ(PostResponse(idp_.Response({.audience = "https://api.test/base/"})).status, 302);
  // Only the case of one letter in the path differs. The trailing slash is the sole tolerance in
  // this comparison.
  auto r = PostResponse(idp_.Response({.audience = "https://api.test/Base"}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(boost::json::parse(r.body).at("detail").as_string(),
            "assertion Conditions AudienceRestriction does not contain \"https://api.test/base\"");
}

TEST_F(SAMLEndpointsTest, DevelopmentAddsTheRefusalsDetails) {
  ServeSAML([](auto& c) {
    // The environment's name is written with a capital to show that its letter case does not
    // matter. The slash at the end of the front-end address is used by the last check of this
    // test.
    c.AppEnv = "Development";
    c.FrontendURL = "https://front.test/";
  });
  // The provider's status message has blanks around it, which must be removed before it is shown:
  // " no " becomes "no".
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
  // The whole body is compared, so a field added later to the production refusal would fail this
  // test.
  EXPECT_EQ(r.body, R"({"error":"invalid saml response"})");
}

TEST_F(SAMLEndpointsTest, DisplayNameFromGivenNameAndSurname) {
  ServeSAML();
  std::string claims(kClaims);
  // One attribute uses the long name and the other the bare one, and both are read. The two values
  // are joined with a single blank: "Ada" and "Lovelace" give "Ada Lovelace".
  auto r = PostResponse(idp_.Response(
      {.name_id = "nid-ada", .attributes = {{claims + "givenname", "Ada"}, {"surname", "Lovelace"}}}));
  ASSERT_EQ(r.status, 302) << r.body;
  // Two attributes stand for the same claim, one under each form of the name. The later one
  // replaces the earlier, so the order of attributes in the assertion decides.
  auto named = PostResponse(idp_.Response({.name_id = "nid-named",
                                           .attributes = {{"name", "First"}, {claims + "name", "Later Wins"}}}));
  ASSERT_EQ(named.status, 302) << named.body;
  // Without any name attribute the two empty parts are still joined, which leaves a lone blank.
  // Code that tests the stored name for emptiness has to allow for that.
  auto none = PostResponse(idp_.Response({.name_id = "nid-none"}));
  ASSERT_EQ(none.status, 302) << none.body;
  auto name_of = [&](const char* id) {
    return pool_->QueryOne(ctx_, "SELECT name FROM saml_sessions WHERE microsoft_name_id = ?", {id})
        ->Get<std::string>(0);
  };
  EXPECT_EQ(name_of("nid-ada"), "Ada Lovelace");
  EXPECT_EQ(name_of("nid-named"), "Later Wins");
  EXPECT_EQ(name_of("nid-none"), " ");
}

// ---- single logout: signatures ----

using samltest::Key;
using samltest::RedirectOptions;

TEST(SAMLRedirectSignature, EachAlgorithmVerifiesWithTheMetadataKeys) {
  StandIn idp;
  // Both certificates are passed for each algorithm, so the check has to find the one that fits
  // and may not stop at a key of the other type.
  const std::vector<saml::Certificate> certs = {StandIn::CertificateOf(Key::RSA), StandIn::CertificateOf(Key::EC)};
  const std::string xml = idp.LogoutRequestXML("nid-1");
  struct Case {
    std::string_view alg;
    Key key;
  };
  const Case cases[] = {{saml::kSigAlgRSASHA1, Key::RSA},
                        {saml::kSigAlgRSASHA256, Key::RSA},
                        {saml::kSigAlgRSASHA384, Key::RSA},
                        {saml::kSigAlgRSASHA512, Key::RSA},
                        {saml::kSigAlgECDSASHA256, Key::EC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    // The relay state contains a blank on purpose. The signature covers the percent-encoded text,
    // so the check works on the raw query: decoding and encoding again could write the same value
    // differently and break a valid signature.
    const auto query = StandIn::RedirectQuery("SAMLRequest", xml, {.relay_state = "rs 1", .sig_alg = std::string(c.alg), .key = c.key});
    // An empty expected name accepts either kind of message. A caller that needs a particular one
    // names it, as the loop below does.
    auto r = saml::validateRedirectSAMLSignatureRaw(query, "", certs);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  // The octets follow the message, RelayState, SigAlg order whatever the
  // query's, and only the first SigAlg counts.
  for (RedirectOptions o : {RedirectOptions{.relay_state = "rs", .relay_state_first = true},
                            RedirectOptions{.relay_state = "rs", .second_sig_alg = true}}) {
    auto r = saml::validateRedirectSAMLSignatureRaw(StandIn::RedirectQuery("SAMLRequest", xml, o), "SAMLRequest", certs);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
}

TEST(SAMLRedirectSignature, RefusalsNameTheirReason) {
  StandIn idp;
  const std::vector<saml::Certificate> both = {StandIn::CertificateOf(Key::RSA), StandIn::CertificateOf(Key::EC)};
  // Without the EC certificate an ECDSA signature meets a key of the wrong type, which has its own
  // message. When both certificates are given, a failed RSA check is reported as a failed
  // verification and not as a mismatch with the EC key.
  const std::vector<saml::Certificate> rsa_only = {StandIn::CertificateOf(Key::RSA)};
  const std::string xml = idp.LogoutRequestXML("nid-1");
  auto query = [&](RedirectOptions o) { return StandIn::RedirectQuery("SAMLRequest", xml, o); };
  struct Case {
    const char* name;
    std::string query;
    std::vector<saml::Certificate> certs;
    std::string expected;
    std::string error;
  };
  // An empty error means that the loop checks only that the query is refused. Those two messages
  // end in text from a decoder and are compared by their beginning further down. An unsigned query
  // still carries SigAlg, so adding "Signature=%21%21" gets it past the check for missing fields
  // and on to the Base64 step.
  const Case cases[] = {
      {"tampered octet", query({.tamper = true}), both, "", "signature verification failed"},
      {"key outside the metadata", query({.key = Key::Foreign}), both, "", "signature verification failed"},
      {"ECDSA against an RSA key", query({.sig_alg = std::string(saml::kSigAlgECDSASHA256), .key = Key::EC}), rsa_only, "",
       "unexpected key type RSA"},
      {"unknown SigAlg", query({.sig_alg = "urn:example:alg"}), both, "", "unsupported SigAlg \"urn:example:alg\""},
      {"no signature", query({.sign = false}), both, "", "missing SigAlg or Signature"},
      {"signature not Base64", query({.sign = false}) + "&Signature=%21%21", both, "", ""},
      {"other message key", query({}), both, "SAMLResponse", "missing SAMLResponse"},
      {"bad query", "SAMLRequest=%zz&SigAlg=a&Signature=b", both, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = saml::validateRedirectSAMLSignatureRaw(c.query, c.expected, c.certs);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(saml::validateRedirectSAMLSignatureRaw(query({.sign = false}) + "&Signature=%21%21", "", both)
                  .error()
                  .Message()
                  .starts_with("invalid signature encoding: "));
  EXPECT_TRUE(saml::validateRedirectSAMLSignatureRaw("SAMLRequest=%zz&SigAlg=a&Signature=b", "", both)
                  .error()
                  .Message()
                  .starts_with("invalid query: "));
  // The signed text is put together in the fixed order of message, RelayState and SigAlg, although
  // SigAlg comes first in this query. An empty SAMLResponse counts as absent, so SAMLRequest is
  // taken, and a RelayState that was not sent is left out altogether.
  EXPECT_EQ(saml::buildRedirectSignaturePayload("SigAlg=a&SAMLResponse=&SAMLRequest=m", "").value(),
            "SAMLRequest=m&SigAlg=a");
  EXPECT_EQ(saml::buildRedirectSignaturePayload("RelayState=r", "").error().Message(), "missing SAML payload or SigAlg");
}

TEST(SAMLLogoutHelpers, SignInPageAndIssuer) {
  // Blanks and all slashes at the end are removed before the path is added, so no double slash
  // appears. The dashboard address after sign-in is built without this trimming.
  EXPECT_EQ(saml::logoutRedirectURL(" https://front.test// "), "https://front.test/signin?loggedOut=true");
  EXPECT_EQ(saml::logoutRedirectURL("https://front.test"), "https://front.test/signin?loggedOut=true");
  // With no front-end address set, the result is a path on the same host.
  EXPECT_EQ(saml::logoutRedirectURL(""), "/signin?loggedOut=true");

  StandIn idp;
  auto sp = saml::InitSAML(idp.Config());
  ASSERT_TRUE(sp.has_value());
  EXPECT_TRUE(saml::validateSAMLMessageIssuer(StandIn::kEntityID, sp->get()).has_value());
  // An issuer made of blanks counts as missing, not as a wrong one.
  EXPECT_EQ(saml::validateSAMLMessageIssuer("  ", sp->get()).error().Message(), "missing issuer");
  EXPECT_EQ(saml::validateSAMLMessageIssuer("x", nullptr).error().Message(), "missing idp metadata");
  // Only the final slash is absent, and that is enough to refuse it. The tolerance that audiences
  // enjoy does not apply to issuers.
  EXPECT_EQ(saml::validateSAMLMessageIssuer("https://idp.test/tenant-1", sp->get()).error().Message(),
            "unexpected issuer");

  // hasXMLSignature tells only whether a signature is present. Whether it holds is for
  // validateLogoutRequestSignature, which needs the certificates.
  EXPECT_TRUE(saml::hasXMLSignature(StandIn::SignXML(idp.LogoutResponseXML("_x"))));
  EXPECT_FALSE(saml::hasXMLSignature(idp.LogoutResponseXML("_x")));
  // The result of getIDPCertificates is handed over as it is, so the caller need not unpack it
  // first.
  auto unsigned_xml = saml::validateLogoutRequestSignature(idp.LogoutRequestXML("n"), (*sp)->getIDPCertificates());
  EXPECT_EQ(unsigned_xml.error().Message(), "signature not found");
  EXPECT_TRUE(saml::validateLogoutRequestSignature(StandIn::SignXML(idp.LogoutRequestXML("n")), (*sp)->getIDPCertificates())
                  .has_value());
  // This request does carry a signature, and an intact one. It is refused because the key is not
  // among those the metadata publishes.
  EXPECT_FALSE(
      saml::validateLogoutRequestSignature(StandIn::SignXML(idp.LogoutRequestXML("n"), Key::Foreign), (*sp)->getIDPCertificates())
          .has_value());
  // Inflating is bounded.
  const std::string huge(saml::kMaxInflatedMessage + 1, 'a');
  // One byte over the limit is the smallest size that must be refused. A run of the same letter
  // shrinks to a small fraction of its length, so the size of the incoming message says little
  // about what it expands to, and the limit has to apply to the output.
  const std::string deflated = samltest::Deflate(huge);
  EXPECT_EQ(saml::DecodeMessage(kernel::base64::EncodeStd({reinterpret_cast<const std::uint8_t*>(deflated.data()), deflated.size()}))
                .error()
                .Message(),
            "inflated message too large");
}

// ---- single logout over HTTP ----

class SAMLLogoutTest : public SAMLEndpointsTest {
 protected:
  // Signs in crew@base.test as name_id by SAML; the cookies the browser got.
  std::string SignInCookies(const std::string& name_id) {
    auto r = PostResponse(idp_.Response({.name_id = name_id}));
    EXPECT_EQ(r.status, 302) << r.body;
    return std::string("session_token=") + CookieValue(r, "session_token") + "; " + testauth::kAccessCookie + "=" +
           CookieValue(r, testauth::kAccessCookie) + "; " + testauth::kRefreshCookie + "=" +
           CookieValue(r, testauth::kRefreshCookie);
  }
  // Cuts "name=value" of the access cookie out of a header made by SignInCookies. The name must
  // occur in it: otherwise substr throws.
  std::string AccessCookie(const std::string& cookies) {
    const auto at = cookies.find(testauth::kAccessCookie);
    return cookies.substr(at, cookies.find(';', at) - at);
  }
  testhttp::Reply Get(const std::string& query, authhttp::Headers headers = {}) {
    // The "?" is added only when there is a query. An empty one gives the bare path, which is a
    // logout begun by the browser.
    return testhttp::Do(server_->port(), "GET", "/api/v1/auth/microsoft/logout" + (query.empty() ? "" : "?" + query),
                        headers);
  }
  std::int64_t RowsOf(const std::string& name_id) {
    return pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM saml_sessions WHERE microsoft_name_id = ?", {name_id})
        ->Get<std::int64_t>(0);
  }
  static std::string ErrorOf(const testhttp::Reply& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
  }
  // The XML of the message parameter of an address.
  static std::string MessageOf(const std::string& url, const std::string& param) {
    const auto at = url.find(param + "=");
    if (at == std::string::npos) return "";
    auto end = url.find('&', at);
    // The value starts after the name and its "=", and runs to the next "&" or to the end. For
    // "?SAMLRequest=ab&x" the name is at 1 and the "&" at 15, so the length is 15 - 1 - 11 - 1 =
    // 2.
    std::string value = url.substr(at + param.size() + 1, end == std::string::npos ? std::string::npos : end - at - param.size() - 1);
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Undoes percent-encoding only: "%2B" becomes "+", while a plain "+" stays as it is, since
      // Base64 uses that character. A "%" without two characters after it is copied unchanged.
      if (value[i] == '%' && i + 2 < value.size()) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    // A message that does not decode gives "", so the caller's search for expected text fails
    // instead of the helper.
    return saml::DecodeMessage(decoded).value_or("");
  }
};

TEST_F(SAMLLogoutTest, IdentityProviderLogoutRequestEndsTheSessionsAndIsAnswered) {
  ServeSAML();
  LinkedUser("crew@base.test");
  const std::string cookies = SignInCookies("nid-1");
  // A second session under another name id for the same account. It has to survive the first
  // logout request, which shows that sessions are chosen by name id and not by user.
  SignInCookies("nid-2");
  auto r = Get(StandIn::RedirectQuery("SAMLRequest", idp_.LogoutRequestXML("nid-1", "_req-7"), {.relay_state = "back here"}),
               {{"Cookie", cookies}});
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string to = r.H("Location");
  // The answer goes to the provider's logout address, not to the front end. The relay state must
  // come back with the same value, its blank written as %20.
  EXPECT_TRUE(to.starts_with(std::string(StandIn::kSingleLogout) + "?SAMLResponse=")) << to;
  EXPECT_NE(to.find("&RelayState=back%20here"), std::string::npos) << to;
  EXPECT_EQ(to.find("Signature="), std::string::npos);
  const std::string answer = MessageOf(to, "SAMLResponse");
  // The answer repeats the id of the request, which is how the provider matches the two.
  EXPECT_NE(answer.find("InResponseTo=\"_req-7\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("urn:oasis:names:tc:SAML:2.0:status:Success"), std::string::npos) << answer;
  EXPECT_EQ(RowsOf("nid-1"), 0);
  EXPECT_EQ(RowsOf("nid-2"), 1);
  // The access cookie sent with the request no longer works, so the logout ended the application
  // session along with the SAML one.
  EXPECT_EQ(Call("GET", "/me", {{"Cookie", AccessCookie(cookies)}}).status, 401);

  // The POST binding with an enveloped signature.
  auto posted = PostForm("/api/v1/auth/microsoft/logout",
                         "SAMLRequest=" + samltest::FormEscape(StandIn::PostValue(StandIn::SignXML(idp_.LogoutRequestXML("nid-2")))));
  // No cookie accompanies this request, so the session to end is found from the name id in the
  // message alone.
  EXPECT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(RowsOf("nid-2"), 0);
}

TEST_F(SAMLLogoutTest, RefusedLogoutRequestsLeaveTheSessions) {
  ServeSAML();
  // No account is linked here, because only the SAML session row matters. The requests below name
  // this same nid-1, or would if they were readable, so one accepted by mistake would remove the
  // row.
  SignInCookies("nid-1");
  const std::string xml = idp_.LogoutRequestXML("nid-1");
  const std::string deflated = samltest::Deflate(xml);
  auto b64 = [](const std::string& s) { return samltest::FormEscape(StandIn::PostValue(s)); };
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string error;
  };
  // Input that cannot be read gives 400, and a signature or issuer that does not hold gives 401.
  // The undecodable messages carry no signature and still report their encoding, so a request is
  // decoded before its signature is judged. The unparsable XML and the other issuer are properly
  // signed, which lets them reach the later checks.
  const Case cases[] = {
      {"no SigAlg", StandIn::RedirectQuery("SAMLRequest", xml, {.sign = false}), 401, "invalid SAMLRequest signature"},
      {"unknown SigAlg", StandIn::RedirectQuery("SAMLRequest", xml, {.sig_alg = "urn:example:alg"}), 401,
       "invalid SAMLRequest signature"},
      {"key outside the metadata", StandIn::RedirectQuery("SAMLRequest", xml, {.key = Key::Foreign}), 401,
       "invalid SAMLRequest signature"},
      {"Base64 that does not decode", "SAMLRequest=%21%21%21", 400, "invalid SAMLRequest encoding"},
      {"DEFLATE that does not inflate", "SAMLRequest=" + b64("\x01\x02\x03garbage"), 400, "invalid SAMLRequest encoding"},
      {"XML that does not parse", StandIn::RedirectQuery("SAMLRequest", "<samlp:LogoutRequest", {}), 400,
       "invalid LogoutRequest XML"},
      {"another issuer", StandIn::RedirectQuery("SAMLRequest", idp_.LogoutRequestXML("nid-1", "_r", "https://evil.test/"), {}),
       401, "invalid SAMLRequest issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  auto unsigned_post = PostForm("/api/v1/auth/microsoft/logout", "SAMLRequest=" + b64(xml));
  EXPECT_EQ(unsigned_post.status, 401);
  EXPECT_EQ(ErrorOf(unsigned_post), "invalid SAMLRequest signature");
  EXPECT_EQ(RowsOf("nid-1"), 1);
}

TEST_F(SAMLLogoutTest, LogoutResponsesNeedAValidSignatureAndSuccess) {
  ServeSAML();
  SignInCookies("nid-1");
  // Signature without SigAlg: refused once the message is decoded.
  const std::string query = StandIn::RedirectQuery("SAMLResponse", idp_.LogoutResponseXML("_x"), {});
  std::string no_alg = query;
  // Removes the text from "&SigAlg=" up to the next "&", so "m&SigAlg=a&Signature=b" becomes
  // "m&Signature=b".
  const auto at = no_alg.find("&SigAlg=");
  no_alg.erase(at, no_alg.find('&', at + 1) - at);
  auto r = Get(no_alg);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorOf(r), "missing SAMLResponse signature");
  // SigAlg without Signature, and neither with no signature element.
  const std::string unsigned_query = StandIn::RedirectQuery("SAMLResponse", idp_.LogoutResponseXML("_x"), {.sign = false});
  r = Get(unsigned_query);
  EXPECT_EQ(ErrorOf(r), "missing SAMLResponse signature");
  // Cutting from "&SigAlg=" onward leaves the message alone, with neither of the two fields. The
  // error is the same as when just one of them is absent.
  r = Get(unsigned_query.substr(0, unsigned_query.find("&SigAlg=")));
  EXPECT_EQ(ErrorOf(r), "missing SAMLResponse signature");
  // Signed, but not a success.
  r = Get(StandIn::RedirectQuery("SAMLResponse",
                                 idp_.LogoutResponseXML("_x", "urn:oasis:names:tc:SAML:2.0:status:Requester"), {}));
  // The signature is valid, so this refusal rests on the status: a logout that the provider
  // reports as failed is not shown to the user as done.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorOf(r), "invalid SAMLResponse status");
  // Tampered: refused before decoding.
  r = Get(StandIn::RedirectQuery("SAMLResponse", idp_.LogoutResponseXML("_x"), {.tamper = true}));
  EXPECT_EQ(ErrorOf(r), "invalid SAMLResponse signature");
  // POST needs the XML signature.
  r = PostForm("/api/v1/auth/microsoft/logout", "SAMLResponse=" + samltest::FormEscape(StandIn::PostValue(idp_.LogoutResponseXML("_x"))));
  EXPECT_EQ(ErrorOf(r), "invalid SAMLResponse signature");
  // Counted before the accepted response below, so it covers the refused ones only.
  EXPECT_EQ(RowsOf("nid-1"), 1);
  r = PostForm("/api/v1/auth/microsoft/logout",
               "SAMLResponse=" + samltest::FormEscape(StandIn::PostValue(StandIn::SignXML(idp_.LogoutResponseXML("_x")))));
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.H("Location"), "https://front.test/signin?loggedOut=true");
}

TEST_F(SAMLLogoutTest, FullRoundFromTheBrowserThroughTheIdentityProvider) {
  ServeSAML([](auto& c) { c.FrontendURL = "https://front.test/"; });
  LinkedUser("crew@base.test");
  const std::string cookies = SignInCookies("nid-round");
  ASSERT_EQ(Call("GET", "/me", {{"Cookie", AccessCookie(cookies)}}).status, 200);

  // With no message in the query, the session cookie decides what to do. A SAML session is found,
  // and so its name id goes to the provider in a LogoutRequest.
  auto out = Get("", {{"Cookie", cookies}});
  ASSERT_EQ(out.status, 302) << out.body;
  const std::string to = out.H("Location");
  EXPECT_TRUE(to.starts_with(std::string(StandIn::kSingleLogout) + "?SAMLRequest=")) << to;
  EXPECT_EQ(to.find("Signature="), std::string::npos);
  EXPECT_NE(MessageOf(to, "SAMLRequest").find(">nid-round</saml:NameID>"), std::string::npos);
  // A date in the past makes the browser drop the cookie.
  EXPECT_NE(SetCookieOf(out, "session_token").find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos)
      << SetCookieOf(out, "session_token");
  EXPECT_EQ(CookieValue(out, testauth::kAccessCookie), "");
  EXPECT_EQ(RowsOf("nid-round"), 0);
  // Sends the old cookie again, as a client that ignored the reply could. The session must have
  // ended on the server, not just in the browser.
  EXPECT_EQ(Call("GET", "/me", {{"Cookie", AccessCookie(cookies)}}).status, 401);

  // The local sessions were already gone before the provider was asked, so this last step comes
  // without cookies and has only to check the message and lead to the sign-in page.
  auto back = Get(StandIn::RedirectQuery("SAMLResponse", idp_.LogoutResponseXML("_out"), {}));
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.H("Location"), "https://front.test/signin?loggedOut=true");
}

TEST_F(SAMLLogoutTest, BrowserLogoutWithoutSAMLSessionStillEndsTheApplicationSessions) {
  ServeSAML();
  // Signed in to the application alone, so there is no session_token and no name id to put into a
  // LogoutRequest. The browser is therefore sent straight to the sign-in page instead of the
  // provider.
  auto user = accounts_->SignIn(LinkedUser("crew@base.test"));
  auto out = testhttp::Do(server_->port(), "POST", "/api/v1/auth/microsoft/logout", {user.CookieHeader()});
  ASSERT_EQ(out.status, 302) << out.body;
  EXPECT_EQ(out.H("Location"), "https://front.test/signin?loggedOut=true");
  EXPECT_EQ(Call("GET", "/me", {user.AccessCookieHeader()}).status, 401);
  // Without any cookie: no guard in front.
  auto bare = testhttp::Do(server_->port(), "POST", "/api/v1/auth/microsoft/logout");
  // A repeated or late logout ends in a redirect like the first one, not in an error.
  EXPECT_EQ(bare.status, 302);
}

}  // namespace
