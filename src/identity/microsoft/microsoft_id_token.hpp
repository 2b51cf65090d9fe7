#pragma once
// ID tokens of Microsoft Entra ID: reading their claims, the claim checks
// OpenID Connect asks for, and the signature check against the signing keys
// that a tenant's discovery metadata publishes, with the metadata and keys
// fetched on demand and cached. Used by the Entra client only (it carries
// Boost.JSON).
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "identity/microsoft/microsoft_sso.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace core::outbound {
class HTTPClient;
}

namespace identity {

// The payload of a token without looking at its header or signature:
// fewer than two "."-separated parts give "invalid jwt"; the payload is
// base64url, padded or not (line breaks skipped), else the decoder's error;
// it must be a JSON object, else the JSON error.
kernel::Result<boost::json::object> parseJWTClaims(std::string_view token);

// sub, email (else preferred_username), name, tid and oid, each a trimmed
// text or empty when absent or not a text.
MicrosoftClaims MicrosoftClaimsOf(const boost::json::object& payload);

// A Unix-time claim: integers as they are, reals cut toward zero; 0 for
// anything else (texts included) and when absent.
std::int64_t parseJWTUnixClaim(const boost::json::object& payload, std::string_view name);

// What the claims of an ID token must satisfy.
struct IDTokenExpectations {
  std::string issuer;     // the discovery metadata's; "{tenantid}" stands for the tenant
  std::string tenant_id;  // the configured tenant id
  std::string client_id;
  kernel::Instant now;
  bool check_not_before = false;
};

// The checks of OpenID Connect Core on the claims: iss equals the issuer
// (its "{tenantid}" replaced by the configured tenant when that names one
// tenant, else by the token's tid); aud is, or is a list containing, the
// client id; exp is a number after now; with check_not_before, nbf, when
// present, is a number at most one minute after now. When the configured
// tenant names one tenant, tid, when present, must be the tenant the issuer
// names. Gives exp; ErrInvalidToken for any failure.
kernel::Result<std::int64_t> CheckIDTokenClaims(const boost::json::object& payload, const IDTokenExpectations& want);

// The discovery metadata of a tenant (authority + tenant + "/v2.0/.well-known/
// openid-configuration") and the signing keys it points to. Metadata and key
// sets are kept for a day and refetched after that (the old ones stay in use
// when the refetch fails); a token naming a key the cached set lacks makes
// one refetch of the set, at most one per five seconds per set, so that a
// stream of forged key ids cannot turn into a stream of requests to Entra.
// Fetches run through the executor. Shared by all request threads.
class MicrosoftSigningKeys {
 public:
  struct Metadata {
    std::string issuer;
    std::string jwks_uri;
    std::vector<std::string> algorithms;  // id_token_signing_alg_values_supported; empty: any we support
  };

  explicit MicrosoftSigningKeys(std::shared_ptr<core::outbound::HTTPClient> http);
  ~MicrosoftSigningKeys();

  // The metadata of the discovery address; a fetch or format error.
  kernel::Result<Metadata> Discover(const kernel::Context& ctx, const kernel::resilience::Executor* executor,
                                    const std::string& discovery_url) const;

  // Whether token is a compact JWS signed with RS256, RS384 or RS512 (and
  // an algorithm the metadata allows) by the key its header's kid names in
  // the metadata's key set. ErrInvalidToken when it is not; a fetch error
  // when the key set cannot be had.
  kernel::Result<void> VerifySignature(const kernel::Context& ctx, const kernel::resilience::Executor* executor,
                                       const Metadata& metadata, std::string_view token) const;

 private:
  struct KeySet;
  kernel::Result<std::shared_ptr<const KeySet>> LoadKeys(const kernel::Context& ctx,
                                                         const kernel::resilience::Executor* executor,
                                                         const std::string& jwks_uri, bool force) const;
  kernel::Result<boost::json::object> FetchJSON(const kernel::Context& ctx,
                                                const kernel::resilience::Executor* executor,
                                                const std::string& url) const;

  std::shared_ptr<core::outbound::HTTPClient> http_;
  mutable std::mutex mu_;
  struct CachedMetadata {
    Metadata metadata;
    std::chrono::steady_clock::time_point fetched;
  };
  mutable std::map<std::string, CachedMetadata, std::less<>> metadata_;
  mutable std::map<std::string, std::shared_ptr<const KeySet>, std::less<>> keys_;
};

}  // namespace identity
