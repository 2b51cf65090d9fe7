// The helpers every /auth endpoint answers through: cookie attributes, the
// error code inference and the error writer, body decoding, role and photo
// objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "kernel/text.hpp"
#include "kernel/database_error.hpp"
#include "kernel/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using kernel::http::Exchange;
using ::testing::ElementsAre;

// Owns the request and response and hands both to ex, so a test fills req before the call and
// reads res afterwards. req and res stand above ex because members are constructed in declaration
// order, and ex is built from them.
struct ExchangeFixture {
  kernel::http::Request req;
  kernel::http::Response res;
  Exchange ex{req, res, kernel::Context(), std::make_shared<kernel::RequestValues>()};

  // Walks all header fields instead of looking one up, because both cookies travel under the same
  // header name. The result keeps the order in which they were set.
  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : res.headers.Fields()) {
      if (kernel::text::EqualFoldASCII(k, "Set-Cookie")) out.push_back(v);
    }
    return out;
  }
  // Returns a copy, since the parsed document is a temporary that ends with the statement. A body
  // without an errors array, or with an empty one, makes at() throw, which fails the test.
  boost::json::object Error() const { return boost::json::parse(res.body).at("errors").at(0).as_object(); }
};

// Builds a service without stores or mail queue, enough for helpers that read only settings. The
// short cookie names overwrite whatever the caller set, in the by-value copy.
std::shared_ptr<identity::AuthService> ServiceWith(kernel::config::AuthConfig cfg) {
  cfg.JWTAccessCookieName = "acc";
  cfg.JWTRefreshCookieName = "ref";
  return identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {.Config = std::move(cfg)});
}

// Each row checks the complete header values, so a missing, extra or reordered attribute fails. An
// empty domain leaves out Domain, and SameSite=None brings Secure even where the setting is off.
TEST(AuthCookies, AttributesFollowTheCookieSettings) {
  struct Case {
    std::string name, same_site, domain;
    bool secure;
    // The access lifetime comes from the settings, the refresh lifetime travels with the token
    // pair. Max-Age is in whole seconds with the fraction dropped: 90'900ms gives 90, not 91. An
    // access lifetime of 0s becomes the ten-minute default, 600.
    std::chrono::nanoseconds access_ttl, pair_refresh_ttl;
    std::string access, refresh;
  } cases[] = {
      {"strict in capitals", "STRICT", "example.test", true, 90'900ms, 2h,
       "acc=A; Max-Age=90; Domain=example.test; Path=/; HttpOnly; Secure; SameSite=Strict",
       "ref=R; Max-Age=7200; Domain=example.test; Path=/api/v1/auth/refresh; HttpOnly; Secure; SameSite=Strict"},
      {"none forces Secure", "none", "", false, 10min, 0s,
       "acc=A; Max-Age=600; Path=/; HttpOnly; Secure; SameSite=None",
       // A refresh lifetime of 0 in the pair takes the configured one.
       "ref=R; Max-Age=3600; Path=/api/v1/auth/refresh; HttpOnly; Secure; SameSite=None"},
      {"empty gives Lax, host-only", "", "", false, 0s, -1s, "acc=A; Max-Age=600; Path=/; HttpOnly; SameSite=Lax",
       "ref=R; Max-Age=3600; Path=/api/v1/auth/refresh; HttpOnly; SameSite=Lax"},
      {"unknown gives Lax", " weird ", "", false, 10min, 30min, "acc=A; Max-Age=600; Path=/; HttpOnly; SameSite=Lax",
       "ref=R; Max-Age=1800; Path=/api/v1/auth/refresh; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::config::AuthConfig cfg;
    cfg.JWTCookieSameSite = c.same_site;
    cfg.JWTCookieDomain = c.domain;
    cfg.JWTCookieSecure = c.secure;
    // The configured refresh lifetime stays unset, so it is normalised to one hour. That is the
    // 3600 expected where the pair carries 0s or -1s.
    cfg.JWTAccessTTL = c.access_ttl;
    auto svc = ServiceWith(cfg);
    ExchangeFixture f;
    identity::setAuthCookies(
        f.ex, *svc, identity::TokenPair{.access_token = "A", .refresh_token = "R", .refresh_ttl = c.pair_refresh_ttl});
    EXPECT_THAT(f.SetCookies(), ElementsAre(c.access, c.refresh));
  }
}

TEST(AuthCookies, ClearingSendsBothCookiesExpired) {
  kernel::config::AuthConfig cfg;
  cfg.JWTCookieSameSite = "strict";
  cfg.JWTCookieDomain = "example.test";
  ExchangeFixture f;
  // A browser replaces a cookie only when name, domain and path match, so clearing repeats those
  // used for setting; Max-Age=0 then drops it. The temporary service lives until the end of this
  // statement, long enough for the call.
  identity::clearAuthCookies(f.ex, *ServiceWith(cfg));
  EXPECT_THAT(
      f.SetCookies(),
      ElementsAre("acc=; Max-Age=0; Domain=example.test; Path=/; HttpOnly; SameSite=Strict",
                  "ref=; Max-Age=0; Domain=example.test; Path=/api/v1/auth/refresh; HttpOnly; SameSite=Strict"));
}

TEST(AuthCookies, DeviceTypeHintIsTrimmedAndLowerCased) {
  ExchangeFixture f;
  // A missing header reads as an empty hint and is no error.
  EXPECT_EQ(identity::readDeviceTypeHint(f.ex), "");
  f.req.headers.Set("X-Device-Type", "  Mobile ");
  EXPECT_EQ(identity::readDeviceTypeHint(f.ex), "mobile");
}

// The status is weighed together with the texts: "Reset password failed" has its own code under
// 500 but gets the general one under 503. Titles match after trimming and without regard to case,
// and a telling detail beats the title, as "already registered" does for a failed registration.
TEST(AuthErrors, CodesAreInferredFromStatusTitleAndDetail) {
  struct Case {
    // The leading digits of error_code need not repeat this status: a 409 or 429 that nothing else
    // matches gives 4220004, and a plain 202 gives 4000001.
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {202, "PIN verification required", "", "PIN_VERIFICATION_REQUIRED", "2020206"},
      {202, "Accepted", "send a PIN action token", "PIN_VERIFICATION_REQUIRED", "2020206"},
      {202, "Accepted", "", "INVALID_REQUEST", "4000001"},
      {400, "Invalid JSON", "unexpected end", "AUTH_INVALID_JSON", "4000105"},
      {400, "Token issue failed", "boom", "INVALID_REQUEST", "4000001"},
      {400, "Registration failed", "e-mail already registered", "AUTH_USERNAME_ALREADY_REGISTERED", "4000112"},
      {400, "Registration failed", "x", "AUTH_REGISTRATION_FAILED", "4000108"},
      {400, "Set password failed", "invalid or expired token", "AUTH_SET_PASSWORD_TOKEN_INVALID", "4000111"},
      {400, " SET PASSWORD FAILED ", "weak", "AUTH_SET_PASSWORD_FAILED", "4000110"},
      {401, "Invalid challenge", "expired", "TOKEN_INVALID", "4010102"},
      {401, "Unauthorized", "invalid or expired token", "TOKEN_INVALID", "4010102"},
      {401, "Unauthorized", "invalid otp code", "USER_UNAUTHORIZED", "4010103"},
      {401, "Unauthorized", "wrong PIN", "PIN_INCORRECT", "4010201"},
      {403, "Registration disabled", "", "AUTH_REGISTRATION_DISABLED", "4030106"},
      {404, "Session not found", "", "DATA_NOT_FOUND", "4040002"},
      {409, "Conflict", "pin is not set", "PIN_NOT_SET", "4090204"},
      {409, "Conflict", "already linked", "BUSINESS_RULE_FAILED", "4220004"},
      {422, "Validation error", "new_pin is required", "PIN_VALIDATION_FAILED", "4220205"},
      {422, "Validation error", "timezone is required", "VALIDATION_ERROR", "4220003"},
      {429, "Too many requests", "security pin is blocked", "PIN_BLOCKED", "4230202"},
      {429, "Too many attempts", "", "PIN_ATTEMPT_LIMIT_REACHED", "4290203"},
      {429, "Too many requests", "slow down", "BUSINESS_RULE_FAILED", "4220004"},
      {500, "Reset password failed", "", "AUTH_RESET_PASSWORD_FAILED", "5000114"},
      {500, "Login failed", "", "INTERNAL_SERVER_ERROR", "5000005"},
      {503, "Reset password failed", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.title + " / " + c.detail);
    // The parentheses around the expected value keep the preprocessor from splitting the braced
    // list at its comma into two macro arguments.
    EXPECT_EQ(identity::inferAuthErrorCode(c.status, c.title, c.detail),
              (identity::AuthErrorCode{c.code, c.error_code}));
  }
}

TEST(AuthErrors, WriterFillsOnlyBlankCodes) {
  ExchangeFixture f;
  // The error code is a single space, which counts as blank and is therefore filled in.
  kernel::jsonapi::ErrorObject kept{"", "MY_CODE", " ", "Invalid JSON", "x", {}};
  kernel::jsonapi::ErrorObject inferred{"", "", "", "Unauthorized", "missing auth context", {}};
  ASSERT_TRUE(identity::writeAuthErrors(f.ex, 401, {kept, inferred}).has_value());
  EXPECT_EQ(f.res.status, 401);
  auto errors = boost::json::parse(f.res.body).at("errors").as_array();
  ASSERT_EQ(errors.size(), 2u);
  // The object keeps its code; only the blank error code is inferred.
  EXPECT_EQ(errors[0].at("code"), "MY_CODE");
  // The title "Invalid JSON" leads to its own code only under 400. Here the inference runs with
  // the 401 passed to the writer, so the general unauthorised entry results.
  EXPECT_EQ(errors[0].at("error_code"), "4010103");
  EXPECT_EQ(errors[0].at("status"), "401");
  EXPECT_EQ(errors[1].at("code"), "USER_UNAUTHORIZED");
}

TEST(AuthErrors, DatabaseTextsStayInTheLog) {
  ExchangeFixture f;
  // The message names a table, which a client must not see. The answer below carries a neutral
  // detail in its place.
  const kernel::Error db(std::make_shared<kernel::DatabaseError>(1213, "40001", "Deadlock found on table users"));
  ASSERT_TRUE(identity::writeAuthFailure(f.ex, 400, "List sessions failed", db).has_value());
  EXPECT_EQ(f.Error().at("detail"), "invalid request");
  ExchangeFixture g;
  // The service's own error may be shown: its message becomes the detail, and the code is then
  // inferred from that same text.
  ASSERT_TRUE(identity::writeAuthFailure(g.ex, 401, "Unauthorized", identity::ErrInvalidToken()).has_value());
  EXPECT_EQ(g.Error().at("detail"), "invalid or expired token");
  EXPECT_EQ(g.Error().at("code"), "TOKEN_INVALID");
}

TEST(AuthBodies, InvalidJSONIsAnsweredWithTheParsersMessage) {
  // A truncated object, valid JSON that is no object, and an empty body are all refused alike.
  for (std::string body : {"{\"data\":", "[1,2]", ""}) {
    SCOPED_TRACE(body);
    ExchangeFixture f;
    f.req.body = body;
    auto decoded = identity::decodeAuthBody(f.ex);
    // When refused is set, the 400 answer is already written, so a handler has to return it and
    // leave the object alone.
    ASSERT_TRUE(decoded.refused.has_value());
    EXPECT_EQ(f.res.status, 400);
    EXPECT_EQ(f.Error().at("code"), "AUTH_INVALID_JSON");
    EXPECT_EQ(f.Error().at("title"), "Invalid JSON");
    EXPECT_NE(f.Error().at("detail"), "");
  }
  ExchangeFixture ok;
  ok.req.body = R"({"data":{"attributes":{"timezone":"Europe/Prague","n":1}}})";
  auto decoded = identity::decodeAuthBody(ok.ex);
  ASSERT_FALSE(decoded.refused.has_value());
  EXPECT_EQ(identity::bodyText(decoded.object, {"data", "attributes", "timezone"}).value, "Europe/Prague");
  // A missing key reads as empty text, while a number in place of text, or a path that continues
  // below a string, sets wrong_type.
  EXPECT_EQ(identity::bodyText(decoded.object, {"data", "attributes", "missing"}).value, "");
  EXPECT_TRUE(identity::bodyText(decoded.object, {"data", "attributes", "n"}).wrong_type);
  EXPECT_TRUE(identity::bodyText(decoded.object, {"data", "attributes", "timezone", "deeper"}).wrong_type);
}

// A service whose role lookups fail (no role store): the primary role then
// comes only from the loaded roles.
TEST(AuthUserResources, RolesListThePrimaryRoleFirstAndEachIdOnce) {
  auto svc = ServiceWith({});
  ExchangeFixture f;
  const auto a = kernel::uuidv7::MustNew(), b = kernel::uuidv7::MustNew(), c = kernel::uuidv7::MustNew();
  identity::User user;
  user.role_id = b;
  user.role_ids = {b, a, c};
  // Only a and b are loaded, and a comes first, so beta can lead the list only by being the
  // primary role. c is known by its id alone and is still listed, with empty name and description.
  user.roles = {identity::Role{{}, a, {}, "alpha", "first"}, identity::Role{{}, b, {}, "beta", {}}};
  auto read = identity::authRoleResponseData(*svc, f.ex, user);
  ASSERT_TRUE(read.has_value());
  const auto& roles = *read;
  ASSERT_EQ(roles.list.size(), 3u);
  EXPECT_EQ(roles.list[0].at("id").as_string(), b.ToString());
  EXPECT_EQ(roles.list[0].at("name"), "beta");
  EXPECT_EQ(roles.list[1].at("name"), "alpha");
  EXPECT_EQ(roles.list[2], (boost::json::object{{"id", c.ToString()}, {"name", ""}, {"description", ""}}));
  ASSERT_TRUE(roles.primary.has_value());
  EXPECT_EQ(roles.primary->at("id").as_string(), b.ToString());

  // The primary role not loaded and not found: only its id, listed once.
  identity::User bare;
  bare.role_id = c;
  bare.role_ids = {c};
  auto only = identity::authRoleResponseData(*svc, f.ex, bare);
  ASSERT_TRUE(only.has_value());
  ASSERT_EQ(only->list.size(), 1u);
  EXPECT_EQ(only->list[0].at("id").as_string(), c.ToString());

  // A user without roles is a success with an empty list and no primary role, not an error.
  auto none = identity::authRoleResponseData(*svc, f.ex, identity::User{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->list.empty());
  EXPECT_FALSE(none->primary.has_value());
}

TEST(AuthUserResources, PhotoIsNullWithoutAttachmentAndFile) {
  identity::User user;
  EXPECT_FALSE(identity::authUserFoto({}, nullptr, &user).has_value());
  // The empty optional becomes a JSON null. A null user, below, is treated like one without a
  // photo.
  EXPECT_TRUE(identity::userFotoValue(identity::authUserFoto({}, nullptr, &user)).is_null());
  EXPECT_FALSE(identity::authUserFoto({}, nullptr, nullptr).has_value());

  // Without storage: the id and the file's size, no addresses.
  user.profile_attachment_id = kernel::uuidv7::MustNew();
  user.profile_attachment = identity::ProfileAttachment{};
  user.profile_attachment->file = identity::ProfileFile{.size_bytes = 0};
  auto foto = identity::userFotoValue(identity::authUserFoto({}, nullptr, &user));
  // A size of 0 is written out, not taken for missing. Comparing the whole object also shows that
  // no further keys appear.
  EXPECT_EQ(foto, (boost::json::object{{"uuid", user.profile_attachment_id.ToString()}, {"original_size_bytes", 0}}));
}

}  // namespace
