#pragma once
// A small SAML 2.0 identity provider for the tests, in the manner of
// Microsoft Entra ID: keys and certificates made at test time, its metadata
// and the service provider's key pair written to a temporary folder, and
// HTTP-POST responses signed on the response, the assertion or both. It
// produces the faults a service provider must refuse: wrapped assertions,
// another audience, passed times, wrong addresses, foreign keys.
//
//   samltest::StandIn idp("https://api.test/base");
//   auto cfg = idp.Config();                            // settings for InitSAML
//   auto posted = idp.Response({.name_id = "nid-1", .email = "crew@base.test"});
//   // POST /api/v1/auth/microsoft/callback with SAMLResponse=<posted> (FormBody)
//
// Everything runs in the test process; nothing is reached over the network.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identity/saml/service_provider.hpp"
#include "kernel/config.hpp"

namespace samltest {

enum class Signed { Response, Assertion, Both, Neither };

enum class Fault {
  None,
  // A signed response that carries an unsigned assertion beside the signed one.
  UnsignedBesideSigned,
  // A forged, unsigned assertion before or after the signed one.
  WrapBefore,
  WrapAfter,
  // The signed assertion moved into the response's Extensions, a forged one
  // in its place.
  WrapInExtensions,
  // Signed with a key the metadata does not publish.
  ForeignKey,
  // The signature no longer covers the content (an attribute changed after
  // signing).
  Tampered,
};

// The keys of the stand-in: its RSA and P-256 keys (both in its metadata)
// and an RSA key that no metadata names.
enum class Key { RSA, EC, Foreign };

// How a redirect-binding query is written.
struct RedirectOptions {
  std::string relay_state;
  std::string sig_alg = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
  Key key = Key::RSA;
  bool sign = true;
  bool relay_state_first = false;  // RelayState before the message
  bool second_sig_alg = false;     // another SigAlg after the first
  bool tamper = false;             // one octet of the message changed after signing
};

struct ResponseOptions {
  std::string name_id = "name-id-1";
  std::string email = "crew@base.test";
  std::vector<std::pair<std::string, std::string>> attributes;  // added after the e-mail attribute
  bool email_attribute = true;
  Signed sign = Signed::Assertion;
  Fault fault = Fault::None;
  std::optional<std::string> audience;     // default: the entity id
  std::optional<std::string> destination;  // default: the assertion consumer address
  std::optional<std::string> recipient;    // default: the assertion consumer address
  std::chrono::seconds valid_for{300};     // NotOnOrAfter - now; negative: passed
  std::optional<std::string> not_on_or_after;  // the text of both NotOnOrAfter; default: now + valid_for
  std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success";
  std::string status_message;
};

class StandIn {
 public:
  // root: the service provider's root URL (its entity id).
  explicit StandIn(std::string root = "https://api.test/base");
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  static constexpr const char* kEntityID = "https://idp.test/tenant-1/";
  static constexpr const char* kSingleSignOn = "https://idp.test/tenant-1/saml2";
  static constexpr const char* kSingleLogout = "https://idp.test/tenant-1/saml2/logout";

  const std::string& Root() const { return root_; }
  // The root's scheme and host + "/api/v1/auth/microsoft/callback".
  std::string AssertionConsumerURL() const;
  // Settings naming the files of this stand-in, APP_ENV "development",
  // FRONTEND_URL "https://front.test", Secure cookies, 8 hours.
  kernel::config::EnvConfig Config() const;

  // Files of the folder: a key that belongs to no certificate of it, and
  // metadata variants.
  std::string ForeignKeyFile() const;
  std::string MetadataFile() const;
  // Writes metadata text to a new file of the folder and gives its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;
  // The metadata with the given X509Certificate text as its only one.
  std::string MetadataWithCertificate(const std::string& cert_text) const;
  std::string MetadataWithCertificates(const std::vector<std::string>& cert_texts) const;
  // The certificate of a key.
  static identity::saml::Certificate CertificateOf(Key key);

  // Logout messages of the identity provider, as XML.
  std::string LogoutRequestXML(const std::string& name_id, const std::string& id = "_lr-1",
                               const std::string& issuer = kEntityID) const;
  std::string LogoutResponseXML(const std::string& in_response_to,
                                const std::string& status = "urn:oasis:names:tc:SAML:2.0:status:Success",
                                const std::string& issuer = kEntityID) const;
  // The XML with an enveloped signature over its root by key.
  static std::string SignXML(const std::string& xml, Key key = Key::RSA);
  // A redirect-binding query string: param (SAMLRequest or SAMLResponse) =
  // the deflated message, RelayState, SigAlg and Signature as options say.
  static std::string RedirectQuery(const std::string& param, const std::string& xml, const RedirectOptions& o);
  // The form-encoded value of a message in the POST binding.
  static std::string PostValue(const std::string& xml);

  // A response as the browser posts it: standard Base64 of the XML.
  std::string Response(const ResponseOptions& o) const;
  // The XML before encoding.
  std::string ResponseXML(const ResponseOptions& o) const;

 private:
  std::string Assertion(const ResponseOptions& o, const std::string& id, bool sign) const;

  std::string root_;
  std::filesystem::path dir_;
};

// "SAMLResponse=" + the form-encoded value.
std::string FormBody(const std::string& saml_response);
// The text percent-encoded for a query or form (unreserved characters kept).
std::string FormEscape(std::string_view text);
// Raw DEFLATE (RFC 1951) of the text.
std::string Deflate(std::string_view text);

}  // namespace samltest
