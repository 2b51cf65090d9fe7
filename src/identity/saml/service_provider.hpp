#pragma once
// The one SAML 2.0 service provider of the process: the key pair, the
// identity provider's metadata and the addresses derived from the root URL,
// built once at start-up by InitSAML and only read afterwards.
//
//   auto sp = identity::saml::InitSAML(identity::saml::MergedSettings(cfg));  // nullptr-free or an error
//   auto url = (*sp)->BuildAuthnRequestURL();                    // redirect binding, not signed
//   auto assertion = (*sp)->ValidateResponse(saml_response, now); // signature, addresses, times, audience
//
// Messages this service provider sends are not signed. Responses are not
// matched to requests of this service provider (identity-provider-initiated
// sign-in is accepted); the caller keeps assertions from being used twice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/config.hpp"
#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace identity::saml {

struct Metadata;

// A certificate of the identity provider in DER form.
struct Certificate {
  std::vector<std::uint8_t> der;
};

// The fields of a validated assertion that the sign-in reads, taken from the
// assertion the verified signature covers and from nothing else.
struct VerifiedAssertion {
  std::string id;
  std::string name_id;
  // The first value of each attribute that has a value, in document order.
  std::vector<std::pair<std::string, std::string>> attributes;
  // The latest NotOnOrAfter of the conditions and the bearer confirmation;
  // nullopt when neither names one.
  std::optional<kernel::Instant> valid_until;
};

// Why a response was refused: detail is the refusal, private_detail the
// inner cause when there is one (the signature library's, say).
struct Refusal {
  std::string detail;
  std::string private_detail;
};

class ServiceProvider {
 public:
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;

  // The root URL exactly as configured.
  const std::string& EntityID() const { return entity_id_; }
  // The root's scheme and host with "/api/v1/auth/microsoft/callback" and
  // "/api/v1/auth/microsoft/logout".
  const std::string& AssertionConsumerURL() const { return acs_url_; }
  const std::string& SingleLogoutURL() const { return slo_url_; }
  // The identity provider's entity id as its metadata names it (trimmed).
  const std::string& IdPEntityID() const { return idp_entity_id_; }
  // Whether the identity provider's metadata is held.
  bool HasIdPMetadata() const { return metadata_ != nullptr; }

  // The certificates of every KeyDescriptor of every IDPSSODescriptor, in
  // document order; entries that do not decode are skipped. "no idp
  // certificate in metadata" when none is left.
  kernel::Result<std::vector<Certificate>> getIDPCertificates() const;

  // The identity provider's sign-in address with an unsigned AuthnRequest
  // (redirect binding, no relay state).
  kernel::Result<std::string> BuildAuthnRequestURL() const;
  // The identity provider's single logout address (redirect binding) with an
  // unsigned LogoutRequest for name_id, no relay state.
  kernel::Result<std::string> BuildLogoutRequestURL(std::string_view name_id) const;
  // The same address with an unsigned LogoutResponse of status Success that
  // answers in_response_to, with RelayState when relay_state is not empty.
  kernel::Result<std::string> BuildLogoutResponseURL(std::string_view in_response_to,
                                                     std::string_view relay_state) const;

  // This service provider's metadata, indented two blanks per level.
  kernel::Result<std::string> MetadataXML() const;

  // Validates a posted SAMLResponse (standard Base64 of the XML) at instant
  // now: exactly one assertion, directly inside the response; the signature
  // of the response or of the assertion (each one present must hold) against
  // the identity provider's certificates; Destination (when given) and the
  // bearer confirmation's Recipient equal to the assertion consumer address;
  // status Success; the time conditions; the audience.
  std::expected<VerifiedAssertion, Refusal> ValidateResponse(std::string_view saml_response, kernel::Instant now) const;

 private:
  friend kernel::Result<std::shared_ptr<const ServiceProvider>> InitSAML(const kernel::config::EnvConfig& cfg);
  ServiceProvider();

  std::string entity_id_;
  std::string acs_url_;
  std::string slo_url_;
  std::string idp_entity_id_;
  std::string idp_slo_url_;
  std::vector<std::uint8_t> cert_der_;
  std::unique_ptr<Metadata> metadata_;
  void* lasso_server_ = nullptr;  // LassoServer*
  mutable std::mutex lasso_mu_;   // lasso objects are not shared between threads
};

// Builds the service provider from the merged settings, stopping at the
// first failure: "load saml keypair: %w", "parse saml certificate: %w", "read
// idp metadata: %w", "parse idp metadata xml: %w", "invalid SAML_ROOT_URL: %w",
// "init saml middleware: %w".
kernel::Result<std::shared_ptr<const ServiceProvider>> InitSAML(const kernel::config::EnvConfig& cfg);

// The status a SAMLResponse (standard Base64 of a Response) names, when it
// names a status code or a status message (trimmed); nullopt otherwise.
struct ResponseStatusInfo {
  std::string code;
  std::string message;
};
std::optional<ResponseStatusInfo> ResponseStatus(std::string_view saml_response);

// The audience check that replaces the SAML library's: the expected audience
// is the entity id without trailing "/"; one audience of restrictions,
// without its trailing "/", must equal it exactly. No restrictions pass.
// Error: "assertion Conditions AudienceRestriction does not contain %q".
kernel::Result<void> CheckAudience(std::string_view entity_id,
                                   const std::vector<std::vector<std::string>>& restrictions);

}  // namespace identity::saml
