#pragma once
// The OpenID Connect client for Microsoft Entra ID (v2.0 endpoints): the
// authorize and sign-out addresses the browser is sent to, the token
// requests (authorization code and refresh token) and the checks of the ID
// tokens Entra issues. It is the only component that talks to Entra; the
// identity service holds it behind MicrosoftSSO and its two companion
// interfaces (identity/auth_service.hpp).
//
//   auto sso = identity::NewMicrosoftSSOClient(cfg.MicrosoftSSO, cfg.Resilience.MicrosoftSSO);
//   std::string url = sso->AuthCodeURL(state);                    // "" when the settings are incomplete
//   auto got = sso->ExchangeCodeAndTokens(ctx, code, verifier);   // tokens and the claims of the ID token
//   auto verified = sso->VerifyIDToken(ctx, id_token, now);       // a token the browser obtained itself
//
// The settings are read anew for every call: from the resolver when one is
// installed (its result, error included, is used unchanged), else the static
// settings the client was built with. The authority is expected to end with
// "/": every address is the authority text directly followed by the tenant
// id and the endpoint's path.
//
// Token requests run inside the "microsoft_sso" circuit breaker; the caller
// always gets the error of the call itself (or the breaker's OpenError when
// it refuses), never a wrapper. The client logs nothing itself except the
// failures to fetch Entra's signing keys.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/microsoft/microsoft_sso.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::outbound {
class HTTPClient;
}

namespace identity {

using kernel::config::MicrosoftSSOConfig;
class MicrosoftSigningKeys;

// Where the client reads its settings on every call (the master settings).
using MicrosoftSSOConfigResolver = std::function<kernel::Result<MicrosoftSSOConfig>(const kernel::Context& ctx)>;

// The scope list of every request: the configured scopes trimmed, empty ones
// dropped and repeats (ignoring case) dropped, the first spelling kept; then
// "openid", "profile", "email", "offline_access" and "User.Read", each unless
// present in any case.
std::vector<std::string> ensureMicrosoftScopes(const std::vector<std::string>& configured);
// Enough for the addresses: tenant id, client id, redirect URL and authority
// each non-blank.
bool isMicrosoftSSOAuthConfigComplete(const MicrosoftSSOConfig& cfg);
// Enough for token requests: the above and the client secret.
bool isMicrosoftSSOConfigComplete(const MicrosoftSSOConfig& cfg);
// Whether the tenant id names one tenant rather than "common",
// "organizations" or "consumers" (any case).
bool isMicrosoftSingleTenant(std::string_view tenant_id);

// The PKCE challenge of the trimmed verifier: SHA-256, base64url unpadded.
std::string microsoftPKCEChallengeS256(std::string_view verifier);

// Form encoding: keys in byte order (a key's values in the order given),
// everything but letters, digits and "-_.~" percent-encoded, blanks as "+".
std::string EncodeMicrosoftForm(std::vector<std::pair<std::string, std::string>> values);

// The claims of a token's payload, read without examining the header or
// the signature: fewer than two "."-separated parts give "invalid jwt"; the
// payload is base64url with or without padding (line breaks skipped; the
// decoder's error otherwise) and must be a JSON object (the JSON error
// otherwise).
kernel::Result<MicrosoftClaims> parseMicrosoftClaimsFromIDToken(std::string_view token);

class MicrosoftSSOClient;

// The client of start-up: the static settings, a 10-second HTTP client and
// the executor "microsoft_sso" made from policy with ClassifyMicrosoftSSOError.
std::shared_ptr<MicrosoftSSOClient> NewMicrosoftSSOClient(MicrosoftSSOConfig cfg,
                                                          const kernel::config::CircuitBreakerPolicy& policy);

class MicrosoftSSOClient final : public MicrosoftSSO, public MicrosoftTokenExchanger, public MicrosoftIDTokenVerifier {
 public:
  // client is the HTTP client of every request; executor may be null (the
  // calls then run unguarded).
  MicrosoftSSOClient(MicrosoftSSOConfig cfg, std::shared_ptr<core::outbound::HTTPClient> client,
                     std::shared_ptr<kernel::resilience::Executor> executor);
  ~MicrosoftSSOClient() override;

  // Set-up, before the client is shared; each returns the same client.
  MicrosoftSSOClient& WithExecutor(std::shared_ptr<kernel::resilience::Executor> executor);
  MicrosoftSSOClient& WithConfigResolver(MicrosoftSSOConfigResolver resolver);

  // authority + tenant + "/oauth2/v2.0/authorize?" + the form-encoded
  // client_id, prompt "select_account", redirect_uri, response_mode "query",
  // response_type "code", scope and state; "" when the settings cannot be
  // read or are incomplete.
  std::string AuthCodeURL(std::string_view state) const override;
  // authority + tenant + "/oauth2/v2.0/logout", with post_logout_redirect_uri
  // when the trimmed redirect is not blank; "" as above.
  std::string LogoutURL(std::string_view post_logout_redirect) const override;
  kernel::Result<MicrosoftClaims> ExchangeCode(const kernel::Context& ctx, std::string_view code) const override;

  // Posts the authorization-code grant (code_verifier only when not blank).
  // Errors: "missing code", "sso not configured", the token endpoint's (see
  // the .cpp), the transport's, the breaker's; then the ID token's claims
  // after the same checks as VerifyIDToken (signature included; the
  // authority may be plain http): ErrInvalidToken.
  kernel::Result<std::pair<MicrosoftTokenSet, MicrosoftClaims>> ExchangeCodeAndTokens(
      const kernel::Context& ctx, std::string_view code, std::string_view code_verifier) const override;
  // Posts the refresh-token grant; "missing refresh token" for a blank one.
  // The answer's ID token passes the same checks.
  kernel::Result<MicrosoftTokenSet> RefreshAccessToken(const kernel::Context& ctx, std::string_view refresh_token,
                                                       std::string_view code_verifier) const override;

  // An ID token the browser obtained from Entra: a JWT signed (RS256, RS384
  // or RS512) by a key of the JSON Web Key Set that the discovery metadata
  // of authority + tenant publishes, whose iss equals the metadata's issuer,
  // whose aud is or contains the client id, whose exp lies after now and
  // whose nbf, when present, is not more than a minute ahead of now. When the
  // tenant id names one tenant, iss must be that tenant's issuer and tid,
  // when present, that tenant. Errors: "sso not configured",
  // ErrInvalidToken for any failed check or when the keys cannot be fetched.
  kernel::Result<VerifiedIDToken> VerifyIDToken(const kernel::Context& ctx, std::string_view id_token,
                                                kernel::Instant now) const override;

  // The settings of this moment (the resolver's, else the static ones).
  kernel::Result<MicrosoftSSOConfig> currentConfig(const kernel::Context& ctx) const;

 private:
  kernel::Result<MicrosoftTokenSet> exchangeTokenForm(const kernel::Context& ctx, const MicrosoftSSOConfig& cfg,
                                                      std::vector<std::pair<std::string, std::string>> form) const;
  kernel::Result<VerifiedIDToken> verifyIDTokenWith(const kernel::Context& ctx, const MicrosoftSSOConfig& cfg,
                                                    std::string_view id_token, kernel::Instant now) const;
  kernel::Result<MicrosoftTokenSet> guardedTokenRequest(const kernel::Context& ctx, std::string_view grant_value,
                                                        bool refresh, std::string_view code_verifier,
                                                        MicrosoftSSOConfig* used) const;

  MicrosoftSSOConfig cfg_;
  std::shared_ptr<core::outbound::HTTPClient> client_;
  std::shared_ptr<kernel::resilience::Executor> executor_;
  MicrosoftSSOConfigResolver config_resolver_;
  std::unique_ptr<MicrosoftSigningKeys> keys_;  // the discovery metadata and signing keys, cached
};

}  // namespace identity
