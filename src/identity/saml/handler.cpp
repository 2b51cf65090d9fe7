#include "identity/saml/handler.hpp"

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/token_store.hpp"
#include "kernel/json.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace identity::saml {

using kernel::http::Exchange;
using kernel::text::ToLowerASCII;
using kernel::text::Trimmed;
using kernel::text::TrimSpace;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kClaimTypes = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/";
constexpr auto kDefaultSessionHours = 8;

kernel::Result<void> WriteJSON(Exchange& ex, int status, const boost::json::object& body) {
  ex.Res().Send(status, "application/json", kernel::json::Encode(body));
  return {};
}

kernel::Result<void> WriteError(Exchange& ex, int status, std::string_view text) {
  return WriteJSON(ex, status, {{"error", text}});
}

kernel::Result<void> Redirect(Exchange& ex, const std::string& location) {
  ex.Res().status = 302;
  ex.Res().headers.Set("Location", location);
  ex.Res().body.clear();
  return {};
}

// The request's form values: the form-encoded body of a POST first, then the
// query. A body that does not parse fails.
struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  // The first value of name, trimmed; "" when absent.
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : values) {
      if (k == name) return Trimmed(v);
    }
    return "";
  }
};

kernel::Result<Form> ReadForm(const Exchange& ex) {
  Form form;
  const auto type = ToLowerASCII(TrimSpace(ex.Req().Header("Content-Type").value_or("")));
  if (ex.Req().method != "GET" && type.starts_with("application/x-www-form-urlencoded")) {
    auto parsed = boost::urls::parse_query(ex.Req().body);
    if (!parsed) return kernel::Fail("invalid form body");
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (auto p : *parsed) {
      form.values.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
    }
  }
  for (const auto& kv : ex.QueryParams()) form.values.push_back(kv);
  return form;
}

bool DevelopmentMode(const kernel::config::EnvConfig& cfg) {
  const auto env = ToLowerASCII(cfg.AppEnv);
  return env == "development" || env == "local";
}

}  // namespace

bool wantsJSON(const Exchange& ex) {
  const auto accept = ToLowerASCII(TrimSpace(ex.Req().Header("Accept").value_or("")));
  return accept.find("application/json") != std::string::npos ||
         accept.find("application/vnd.api+json") != std::string::npos;
}

Handler::Handler(kernel::config::EnvConfig cfg, std::shared_ptr<const ServiceProvider> sp,
                 std::shared_ptr<const SessionStore> sessions, std::shared_ptr<AuthService> auth,
                 std::shared_ptr<TokenStore> tokens, Clock clock)
    : cfg_(std::move(cfg)),
      sp_(std::move(sp)),
      sessions_(std::move(sessions)),
      auth_(std::move(auth)),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)) {}

SystemClock::time_point Handler::Now() const { return clock_ ? clock_() : SystemClock::now(); }

kernel::Result<void> Handler::HandleLogin(Exchange& ex) const {
  if (!sp_) return WriteError(ex, 500, "saml is not initialized");
  auto url = sp_->BuildAuthnRequestURL();
  if (!url) return WriteError(ex, 500, "failed to build authn request");
  if (wantsJSON(ex)) {
    return WriteJSON(ex, 200,
                     {{"data", {{"type", "auth_microsoft_url"}, {"attributes", {{"url", *url}, {"redirect_url", *url}}}}}});
  }
  return Redirect(ex, *url);
}

kernel::Result<void> Handler::HandleMetadata(Exchange& ex) const {
  if (!sp_) {
    ex.Res().Send(500, kernel::http::kTextPlainUTF8, "saml is not initialized");
    return {};
  }
  auto xml = sp_->MetadataXML();
  if (!xml) {
    ex.Res().Send(500, kernel::http::kTextPlainUTF8, "failed to marshal metadata");
    return {};
  }
  ex.Res().Send(200, "application/samlmetadata+xml", std::move(*xml));
  return {};
}

kernel::Result<void> Handler::RefuseResponse(Exchange& ex, const Refusal& why, std::string_view saml_response) const {
  boost::json::object body{{"error", "invalid saml response"}};
  if (DevelopmentMode(cfg_)) {
    body["detail"] = why.detail;
    if (!why.private_detail.empty()) body["private_detail"] = why.private_detail;
    if (auto status = ResponseStatus(saml_response)) {
      body["status_code"] = status->code;
      body["status_message"] = status->message;
    }
  }
  return WriteJSON(ex, 401, body);
}

bool Handler::FirstUse(const kernel::Context& ctx, const VerifiedAssertion& assertion, SystemClock::time_point now) const {
  if (!tokens_) return false;
  std::chrono::nanoseconds keep{0};  // no end named: kept for good
  if (assertion.valid_until) {
    keep = *assertion.valid_until - now + std::chrono::minutes(5);
    if (keep <= std::chrono::nanoseconds::zero()) keep = std::chrono::minutes(5);
  }
  const auto key = HashedTokenKey(kAssertionKeyPrefix, sp_->IdPEntityID() + "|" + assertion.id);
  auto created = tokens_->SetIfNotExists(ctx, key, TokenValue{'1'}, keep);
  return created && *created;
}

void Handler::OpenApplicationSession(Exchange& ex, const std::string& name_id, const std::string& email,
                                     const std::string& name, SystemClock::time_point now) const {
  if (!auth_) return;
  const auto& ctx = ex.Ctx();
  // Claims of the assertion whose signature was just verified.
  VerifiedIDToken established;
  established.claims.subject = name_id;
  established.claims.email = email;
  established.claims.name = name;
  established.claims.object_id = name_id;
  established.exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 300;
  auto identity = auth_->ExchangeMicrosoftEstablishedClaims(ctx, established);
  if (!identity) return;
  auto user = auth_->GetUserByID(ctx, identity->user_id);
  if (!user || !*user) return;
  const std::string user_agent(ex.Req().Header("User-Agent").value_or(""));
  auto pair = auth_->IssueTokensWithClientForProviderAndDeviceType(ctx, **user, user_agent, ex.Req().remote_ip,
                                                                   "microsoft", readDeviceTypeHint(ex));
  if (!pair) return;
  setAuthCookies(ex, *auth_, *pair);
}

kernel::Result<void> Handler::HandleSAMLCallback(Exchange& ex) const {
  if (!sp_) return WriteError(ex, 500, "saml is not initialized");
  auto form = ReadForm(ex);
  if (!form) return WriteError(ex, 400, "invalid form payload");
  const std::string saml_response = form->Get("SAMLResponse");
  if (saml_response.empty()) return RefuseResponse(ex, {"missing SAMLResponse", ""}, saml_response);

  const auto now = Now();
  auto assertion = sp_->ValidateResponse(saml_response, now);
  if (!assertion) return RefuseResponse(ex, assertion.error(), saml_response);
  // Responses are not matched to requests: an assertion is good once.
  if (!FirstUse(ex.Ctx(), *assertion, now)) {
    return RefuseResponse(ex, {"assertion has already been used", ""}, saml_response);
  }

  std::string name, given, surname, email;
  for (const auto& [attr, value] : assertion->attributes) {
    auto is = [&](std::string_view short_name) {
      return attr == short_name || attr == std::string(kClaimTypes) + std::string(short_name);
    };
    if (is("name")) name = value;
    if (is("givenname")) given = value;
    if (is("surname")) surname = value;
    if (is("emailaddress")) email = value;
  }
  if (name.empty()) name = given + " " + surname;

  const auto hours = cfg_.SessionTTLHour > 0 ? cfg_.SessionTTLHour : kDefaultSessionHours;
  UserSession session{.UserID = assertion->name_id,
                      .MicrosoftNameID = assertion->name_id,
                      .Email = email,
                      .Name = name,
                      .LoggedInAt = std::chrono::floor<std::chrono::seconds>(now),
                      .ExpiresAt = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(hours)};
  auto token = sessions_ ? sessions_->CreateSession(ex.Ctx(), session) : kernel::Fail(ErrSessionStoreNotInitialized());
  if (!token) return WriteError(ex, 500, "create session failed");

  OpenApplicationSession(ex, assertion->name_id, email, name, now);

  kernel::http::Cookie cookie;
  cookie.name = std::string(kSessionCookie);
  cookie.value = *token;
  cookie.path = "/";
  cookie.domain = cfg_.CookieDomain;
  cookie.expires = session.ExpiresAt;
  cookie.secure = cfg_.CookieSecure;
  cookie.http_only = true;
  cookie.same_site = kernel::http::Cookie::SameSite::Lax;
  ex.SetCookie(cookie);
  return Redirect(ex, cfg_.FrontendURL + "/dashboard");
}

std::shared_ptr<const Handler> SetUpSAML(const kernel::Context& ctx, const kernel::config::EnvConfig& merged,
                                         std::shared_ptr<core::db::Pool> pool, std::shared_ptr<AuthService> auth,
                                         std::shared_ptr<TokenStore> tokens) {
  auto sessions = std::make_shared<SessionStore>();
  if (!sessions->InitSessionStoreDB(ctx, std::move(pool))) return nullptr;
  auto sp = InitSAML(merged);
  if (!sp) return nullptr;
  return std::make_shared<const Handler>(merged, std::move(*sp), std::move(sessions), std::move(auth),
                                         std::move(tokens));
}

}  // namespace identity::saml
