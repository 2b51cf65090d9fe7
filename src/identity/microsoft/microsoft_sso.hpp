#pragma once
// Microsoft Entra ID as the identity service sees it: the records the Entra
// client answers with and the three interfaces the service holds it by.
// MicrosoftSSO is all a client must offer; the service asks whether it also
// offers MicrosoftTokenExchanger (code exchange with tokens, refresh) and
// MicrosoftIDTokenVerifier (ID tokens the browser obtained itself), and
// answers its own errors when it does not ("microsoft refresh is not
// supported", "sso not configured"). The implementation is
// identity/microsoft/microsoft_client.hpp; tests substitute these interfaces.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace identity {

// The answer of Entra's token endpoint; texts trimmed, expires_in in seconds
// as received.
struct MicrosoftTokenSet {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string token_type;
  std::string scope;
  std::int64_t expires_in = 0;
};

// The identity an ID token names; each text trimmed, empty when the claim is
// absent or not a text. email falls back to preferred_username.
struct MicrosoftClaims {
  std::string subject;    // sub
  std::string email;      // email, else preferred_username
  std::string name;       // name
  std::string tenant_id;  // tid
  std::string object_id;  // oid
};

// The claims of an ID token whose signature and claims were verified, with
// its expiry (exp, Unix seconds; 0 when not a number).
struct VerifiedIDToken {
  MicrosoftClaims claims;
  std::int64_t exp = 0;
};

// "sso not configured": settings missing or incomplete, or no client.
const kernel::Error& ErrSSONotConfigured();

class MicrosoftSSO {
 public:
  virtual ~MicrosoftSSO() = default;
  // The Entra authorize address for state; "" when the settings are missing
  // or incomplete.
  virtual std::string AuthCodeURL(std::string_view state) const = 0;
  // The claims of the ID token that the code is exchanged for.
  virtual kernel::Result<MicrosoftClaims> ExchangeCode(const kernel::Context& ctx, std::string_view code) const = 0;
  // The Entra sign-out address that returns the browser to
  // post_logout_redirect; "" when the settings are missing or incomplete.
  virtual std::string LogoutURL(std::string_view post_logout_redirect) const = 0;
};

class MicrosoftTokenExchanger {
 public:
  virtual ~MicrosoftTokenExchanger() = default;
  // The tokens a code (with its PKCE verifier, when not blank) is exchanged
  // for, and the claims of their ID token.
  virtual kernel::Result<std::pair<MicrosoftTokenSet, MicrosoftClaims>> ExchangeCodeAndTokens(
      const kernel::Context& ctx, std::string_view code, std::string_view code_verifier) const = 0;
  // New tokens for a refresh token; the service reads the new ID token's
  // claims itself.
  virtual kernel::Result<MicrosoftTokenSet> RefreshAccessToken(const kernel::Context& ctx,
                                                               std::string_view refresh_token,
                                                               std::string_view code_verifier) const = 0;
};

class MicrosoftIDTokenVerifier {
 public:
  virtual ~MicrosoftIDTokenVerifier() = default;
  // The claims of an ID token after its signature and claims are verified
  // against the configured authority, tenant and client at instant now.
  virtual kernel::Result<VerifiedIDToken> VerifyIDToken(const kernel::Context& ctx, std::string_view id_token,
                                                        kernel::Instant now) const = 0;
};

}  // namespace identity
