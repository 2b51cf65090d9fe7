// The Microsoft Entra client: settings, addresses, token requests and the
// ID-token checks (the key handling is microsoft_id_token.cpp).
#include "identity/microsoft/microsoft_client.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json/parse.hpp>

#include "core/outbound/http_client.hpp"
#include "identity/auth_errors.hpp"
#include "identity/microsoft/microsoft_id_token.hpp"
#include "kernel/base64.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace json = boost::json;
using kernel::text::ToLowerASCII;
using kernel::text::TrimSpace;

namespace {

// The client builds the authorize and logout addresses, trades codes and refresh tokens for token
// sets, and verifies ID tokens. A token request runs through guardedTokenRequest, which resolves
// the settings and fills the form, then exchangeTokenForm, which posts it and decodes the answer.
// The ID token in that answer then goes through verifyIDTokenWith under the same settings. Token
// requests and key lookups share one HTTP client and one executor. WithExecutor and
// WithConfigResolver assign without a lock, so they belong before the client is shared between
// threads.
constexpr auto kHTTPTimeout = std::chrono::seconds(10);
// Token and key answers are a few kilobytes; anything near this is not Entra.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

using kernel::text::Trimmed;

// OAuth expects scopes as one text separated by single spaces. With nothing configured the result
// is: openid profile email offline_access User.Read.
std::string JoinScopes(const std::vector<std::string>& configured) {
  std::string out;
  for (const auto& s : ensureMicrosoftScopes(configured)) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// authority, tenant and path joined without anything between them.
std::string Endpoint(const MicrosoftSSOConfig& cfg, std::string_view path) {
  // Since no separator is added, the Authority setting has to end with a slash itself, and each
  // path passed in starts with one.
  return Trimmed(cfg.Authority) + Trimmed(cfg.TenantID) + std::string(path);
}

kernel::Error InvalidClient(std::string_view body) {
  return kernel::Error(
      "token exchange failed: invalid_client (check MS_ENTRA_CLIENT_SECRET uses secret VALUE, not secret ID): " +
      std::string(body));
}

// The token answer's JSON. Members other than the six are ignored; a listed
// member of the wrong kind fails like a decoding error.
kernel::Result<MicrosoftTokenSet> DecodeTokenSet(std::string_view body) {
  boost::system::error_code ec;
  // This overload reports malformed input through ec instead of throwing.
  json::value v = json::parse(body, ec);
  if (ec) return kernel::Fail("decode token answer: " + ec.message());
  if (!v.is_object()) return kernel::Fail("decode token answer: not a JSON object");
  const auto& o = v.as_object();
  MicrosoftTokenSet set;
  // Each row ties a JSON name to the field it fills, so a further text member needs one more row.
  for (auto [key, field] :
       {std::pair{"access_token", &MicrosoftTokenSet::access_token},
        std::pair{"refresh_token", &MicrosoftTokenSet::refresh_token},
        std::pair{"id_token", &MicrosoftTokenSet::id_token}, std::pair{"token_type", &MicrosoftTokenSet::token_type},
        std::pair{"scope", &MicrosoftTokenSet::scope}}) {
    const auto* m = o.if_contains(key);
    // Absent and null both leave the field empty; exchangeTokenForm decides afterwards which
    // fields must be present.
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return kernel::Fail(std::string("decode token answer: ") + key + " is not a string");
    set.*field = Trimmed(m->as_string());
  }
  // 3600 is accepted, while the quoted text "3600" and the fraction 3600.0 are refused. An absent
  // or null value leaves the field as constructed.
  if (const auto* e = o.if_contains("expires_in"); e != nullptr && !e->is_null()) {
    if (e->is_int64()) {
      set.expires_in = e->as_int64();
    } else if (e->is_uint64() && e->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      set.expires_in = static_cast<std::int64_t>(e->as_uint64());
    } else {
      return kernel::Fail("decode token answer: expires_in is not an integer");
    }
  }
  return set;
}

}  // namespace

// Built on first use, so code that runs during static initialisation in other files can call it
// too.
const kernel::Error& ErrSSONotConfigured() {
  static const kernel::Error err("sso not configured");
  return err;
}

// ---- settings ----

std::vector<std::string> ensureMicrosoftScopes(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  std::vector<std::string> seen;  // lower-cased
  // Duplicates are found regardless of case, but the first spelling is kept. Configured Mail.Read
  // and OpenID give Mail.Read, OpenID, profile, email, offline_access, User.Read.
  auto add = [&](std::string_view scope) {
    auto lower = ToLowerASCII(scope);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
    seen.push_back(std::move(lower));
    out.emplace_back(scope);
  };
  for (const auto& s : configured) {
    if (!Blank(s)) add(TrimSpace(s));
  }
  // Added after the configured scopes so that those keep their order. openid makes the endpoint
  // return the ID token that exchangeTokenForm insists on, and offline_access asks for a refresh
  // token.
  for (std::string_view d : {"openid", "profile", "email", "offline_access", "User.Read"}) add(d);
  return out;
}

// Enough for browser addresses and for verifying ID tokens, neither of which uses the client
// secret.
bool isMicrosoftSSOAuthConfigComplete(const MicrosoftSSOConfig& cfg) {
  return !Blank(cfg.TenantID) && !Blank(cfg.ClientID) && !Blank(cfg.RedirectURL) && !Blank(cfg.Authority);
}

// Required for token requests, which send the secret in their form.
bool isMicrosoftSSOConfigComplete(const MicrosoftSSOConfig& cfg) {
  return isMicrosoftSSOAuthConfigComplete(cfg) && !Blank(cfg.ClientSecret);
}

// The three names are Entra's shared endpoints, which serve accounts of more than one tenant. Case
// and surrounding spaces are ignored, and a blank id does not count as a single tenant.
bool isMicrosoftSingleTenant(std::string_view tenant_id) {
  const auto t = ToLowerASCII(TrimSpace(tenant_id));
  return !t.empty() && t != "common" && t != "organizations" && t != "consumers";
}

// Hashes the verifier text itself, not the random bytes it encodes. It is trimmed here just as
// guardedTokenRequest trims it before sending; if the two differed, the token endpoint would
// refuse the code.
std::string microsoftPKCEChallengeS256(std::string_view verifier) {
  const auto v = TrimSpace(verifier);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), digest);
  return kernel::base64::EncodeURL(digest);
}

std::string EncodeMicrosoftForm(std::vector<std::pair<std::string, std::string>> values) {
  // Sorting makes the output independent of the order in which callers list their pairs; the
  // stable sort keeps repeated keys in their given order. The pairs scope "a b" and code "x/y"
  // give code=x%2Fy&scope=a+b.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    // The unsigned type matters: a negative char would be undefined for isalnum and would index
    // outside kHex. Text is escaped byte by byte, so the two UTF-8 bytes C3 A9 become %C3%A9.
    for (unsigned char c : s) {
      if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : values) {
    // Even a pair of empty texts writes its equals sign, so out is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

// Only reads the claims: the signature, issuer and expiry checks of verifyIDTokenWith are not
// called. A token that has to be proven goes through VerifyIDToken.
kernel::Result<MicrosoftClaims> parseMicrosoftClaimsFromIDToken(std::string_view token) {
  auto payload = parseJWTClaims(token);
  if (!payload) return std::unexpected(payload.error());
  return MicrosoftClaimsOf(*payload);
}

// ---- the client ----

std::shared_ptr<MicrosoftSSOClient> NewMicrosoftSSOClient(MicrosoftSSOConfig cfg,
                                                          const kernel::config::CircuitBreakerPolicy& policy) {
  // The timeout and the size limit apply to key lookups as well, because the signing keys use the
  // same HTTP client.
  return std::make_shared<MicrosoftSSOClient>(
      std::move(cfg), std::make_shared<core::outbound::HTTPClient>(kHTTPTimeout, kMaxAnswerBytes),
      kernel::resilience::NewExecutor("microsoft_sso", policy, nullptr, kernel::resilience::ClassifyMicrosoftSSOError));
}

// keys_ is built from the member client_, since the parameter has been moved from by then. Members
// are initialised in declaration order, so client_ has to stay declared before keys_.
MicrosoftSSOClient::MicrosoftSSOClient(MicrosoftSSOConfig cfg, std::shared_ptr<core::outbound::HTTPClient> client,
                                       std::shared_ptr<kernel::resilience::Executor> executor)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      keys_(std::make_unique<MicrosoftSigningKeys>(client_)) {}

// Defined here, where MicrosoftSigningKeys is a complete type, as the unique_ptr needs for
// deleting it.
MicrosoftSSOClient::~MicrosoftSSOClient() = default;

MicrosoftSSOClient& MicrosoftSSOClient::WithExecutor(std::shared_ptr<kernel::resilience::Executor> executor) {
  executor_ = std::move(executor);
  return *this;
}

// Passing an empty resolver returns the client to the settings given at construction.
MicrosoftSSOClient& MicrosoftSSOClient::WithConfigResolver(MicrosoftSSOConfigResolver resolver) {
  config_resolver_ = std::move(resolver);
  return *this;
}

// A resolver replaces cfg_ entirely: its failure is returned, with no fall-back to the fixed
// settings. It is asked on each call, so changed settings apply from the next operation on.
kernel::Result<MicrosoftSSOConfig> MicrosoftSSOClient::currentConfig(const kernel::Context& ctx) const {
  if (config_resolver_) return config_resolver_(ctx);
  return cfg_;
}

std::string MicrosoftSSOClient::AuthCodeURL(std::string_view state) const {
  // The method takes no request context, so a resolver is called here without the caller's
  // deadline or cancellation.
  auto cfg = currentConfig(kernel::Context::Background());
  if (!cfg || !isMicrosoftSSOAuthConfigComplete(*cfg)) return "";
  // select_account is the default that withMicrosoftAuthPrompt can replace. response_mode=query
  // brings code and state back as query parameters of the redirect.
  return Endpoint(*cfg, "/oauth2/v2.0/authorize?") + EncodeMicrosoftForm({{"client_id", Trimmed(cfg->ClientID)},
                                                                          {"response_type", "code"},
                                                                          {"redirect_uri", Trimmed(cfg->RedirectURL)},
                                                                          {"response_mode", "query"},
                                                                          {"scope", JoinScopes(cfg->Scopes)},
                                                                          {"state", std::string(state)},
                                                                          {"prompt", "select_account"}});
}

std::string MicrosoftSSOClient::LogoutURL(std::string_view post_logout_redirect) const {
  auto cfg = currentConfig(kernel::Context::Background());
  if (!cfg || !isMicrosoftSSOAuthConfigComplete(*cfg)) return "";
  std::string url = Endpoint(*cfg, "/oauth2/v2.0/logout");
  // Without a return address the question mark is left out too.
  if (!Blank(post_logout_redirect)) {
    url += '?';
    url += EncodeMicrosoftForm({{"post_logout_redirect_uri", Trimmed(post_logout_redirect)}});
  }
  return url;
}

// Status 2xx: the token set, which must carry an ID token and an access
// token. 401 naming invalid_client: the hint about the client secret. Any
// other status: an HTTPStatusError, which the breaker counts only for 429
// and 5xx.
kernel::Result<MicrosoftTokenSet> MicrosoftSSOClient::exchangeTokenForm(
    const kernel::Context& ctx, const MicrosoftSSOConfig& cfg,
    std::vector<std::pair<std::string, std::string>> form) const {
  const std::string url = Endpoint(cfg, "/oauth2/v2.0/token");
  auto answer = client_->Do(ctx, {.method = "POST",
                                  .url = url,
                                  .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                  .body = EncodeMicrosoftForm(std::move(form)),
                                  .what = "POST " + url});
  // No HTTP answer arrived at all; this error is passed on unchanged, apart from the status errors
  // below.
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 200 && answer->status <= 299) {
    auto set = DecodeTokenSet(answer->body);
    if (!set) return set;
    // Applies to refreshes as well as to codes, because both callers go on to verify the ID token.
    if (set->id_token.empty()) return kernel::Fail("missing id_token");
    if (set->access_token.empty()) return kernel::Fail("missing access_token");
    return set;
  }
  // The body is searched as plain text, so the hint appears even if the answer is not valid JSON.
  // A 401 without that word falls through to the status error.
  if (answer->status == 401 && answer->body.find("invalid_client") != std::string::npos) {
    return kernel::Fail(InvalidClient(answer->body));
  }
  return kernel::Fail(kernel::Error(
      std::make_shared<kernel::resilience::HTTPStatusError>("token exchange failed", answer->status, answer->body)));
}

kernel::Result<MicrosoftTokenSet> MicrosoftSSOClient::guardedTokenRequest(const kernel::Context& ctx,
                                                                          std::string_view grant_value, bool refresh,
                                                                          std::string_view code_verifier,
                                                                          MicrosoftSSOConfig* used) const {
  // Settings are resolved and the form is built inside the callback, so each run of it works with
  // current values. Argument and settings errors therefore also pass through the executor.
  return kernel::resilience::Do(ctx, executor_, [&](const kernel::Context& c) -> kernel::Result<MicrosoftTokenSet> {
    // A refresh token of only spaces counts as missing because it is trimmed before sending. A
    // code is sent exactly as received, so only an empty one is refused.
    if (refresh && Blank(grant_value)) return kernel::Fail("missing refresh token");
    if (!refresh && grant_value.empty()) return kernel::Fail("missing code");
    auto cfg = currentConfig(c);
    // A failing resolver is reported as missing configuration; its own error is not passed on.
    if (!cfg || !isMicrosoftSSOConfigComplete(*cfg)) return kernel::Fail(ErrSSONotConfigured());
    std::vector<std::pair<std::string, std::string>> form{
        {"client_id", Trimmed(cfg->ClientID)},
        {"client_secret", Trimmed(cfg->ClientSecret)},
        {"redirect_uri", Trimmed(cfg->RedirectURL)},
        {"scope", JoinScopes(cfg->Scopes)},
    };
    if (refresh) {
      form.emplace_back("grant_type", "refresh_token");
      form.emplace_back("refresh_token", Trimmed(grant_value));
    } else {
      form.emplace_back("grant_type", "authorization_code");
      form.emplace_back("code", std::string(grant_value));
    }
    // Left out when blank, as for a login whose stored state had no verifier.
    if (!Blank(code_verifier)) form.emplace_back("code_verifier", Trimmed(code_verifier));
    *used = *cfg;
    return exchangeTokenForm(c, *cfg, std::move(form));
  });
}

kernel::Result<std::pair<MicrosoftTokenSet, MicrosoftClaims>> MicrosoftSSOClient::ExchangeCodeAndTokens(
    const kernel::Context& ctx, std::string_view code, std::string_view code_verifier) const {
  // Receives the settings the request was sent with. Resolving them again for verification could
  // pick up a tenant or client changed in between and check the token against the wrong one.
  MicrosoftSSOConfig used;
  auto set = guardedTokenRequest(ctx, code, false, code_verifier, &used);
  if (!set) return std::unexpected(set.error());
  // If verification fails, the whole token set is discarded, including an access token that was
  // already received.
  auto verified = verifyIDTokenWith(ctx, used, set->id_token, kernel::NowInstant());
  if (!verified) return std::unexpected(verified.error());
  return std::pair{std::move(*set), std::move(verified->claims)};
}

// Sends no verifier, so it fits only codes whose authorize address carried no PKCE challenge.
kernel::Result<MicrosoftClaims> MicrosoftSSOClient::ExchangeCode(const kernel::Context& ctx,
                                                                 std::string_view code) const {
  auto got = ExchangeCodeAndTokens(ctx, code, "");
  if (!got) return std::unexpected(got.error());
  return std::move(got->second);
}

kernel::Result<MicrosoftTokenSet> MicrosoftSSOClient::RefreshAccessToken(const kernel::Context& ctx,
                                                                         std::string_view refresh_token,
                                                                         std::string_view code_verifier) const {
  MicrosoftSSOConfig used;
  auto set = guardedTokenRequest(ctx, refresh_token, true, code_verifier, &used);
  if (!set) return set;
  // The result serves only as a check: the caller gets the new token set, not the claims.
  auto verified = verifyIDTokenWith(ctx, used, set->id_token, kernel::NowInstant());
  if (!verified) return std::unexpected(verified.error());
  return set;
}

kernel::Result<VerifiedIDToken> MicrosoftSSOClient::VerifyIDToken(const kernel::Context& ctx, std::string_view id_token,
                                                                  kernel::Instant now) const {
  auto cfg = currentConfig(ctx);
  // The secret is not required here, so ID tokens can be verified with settings that could not
  // exchange a code.
  if (!cfg || !isMicrosoftSSOAuthConfigComplete(*cfg)) return kernel::Fail(ErrSSONotConfigured());
  return verifyIDTokenWith(ctx, *cfg, id_token, now);
}

// One check for every ID token, whether the browser brought it or the token
// endpoint answered with it: the authority may be plain http, so the answer
// of the token endpoint is no more trusted than the browser.
kernel::Result<VerifiedIDToken> MicrosoftSSOClient::verifyIDTokenWith(const kernel::Context& ctx,
                                                                      const MicrosoftSSOConfig& cfg,
                                                                      std::string_view id_token,
                                                                      kernel::Instant now) const {
  // A malformed token is refused before any key lookup. The claims read here are not used until
  // the signature has passed.
  auto payload = parseJWTClaims(id_token);
  if (!payload) return kernel::Fail(ErrInvalidToken());
  const std::string discovery = Endpoint(cfg, "/v2.0/.well-known/openid-configuration");
  // The caller sees just an invalid token; the log entry is where an unreachable key source can be
  // told apart from a bad token.
  auto unavailable = [&](const kernel::Error& err) {
    kernel::log::Default().Warn("microsoft signing keys unavailable", {{"reason", err.Message()}});
    return kernel::Fail(ErrInvalidToken());
  };
  // The discovery document supplies the issuer that the claims are compared with and is handed on
  // to the signature check, so it has to come first.
  auto md = keys_->Discover(ctx, executor_.get(), discovery);
  if (!md) return unavailable(md.error());
  if (auto signed_ok = keys_->VerifySignature(ctx, executor_.get(), *md, id_token); !signed_ok) {
    // ErrInvalidToken means the token itself failed and is returned without a warning; other
    // errors count as unavailable keys and are logged.
    if (signed_ok.error().Is(ErrInvalidToken())) return std::unexpected(signed_ok.error());
    return unavailable(signed_ok.error());
  }
  // The issuer comes from discovery, while tenant and client come from the settings passed in. The
  // time comes from the caller, so one instant decides both the start and the end of validity.
  auto exp = CheckIDTokenClaims(*payload, {.issuer = md->issuer,
                                           .tenant_id = cfg.TenantID,
                                           .client_id = cfg.ClientID,
                                           .now = now,
                                           .check_not_before = true});
  if (!exp) return std::unexpected(exp.error());
  return VerifiedIDToken{.claims = MicrosoftClaimsOf(*payload), .exp = *exp};
}

}  // namespace identity
