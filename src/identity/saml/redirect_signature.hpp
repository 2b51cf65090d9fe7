#pragma once
// Signatures of SAML messages: the redirect binding's signature over the
// query (SAML 2.0 Bindings, section 3.4.4.1) and the enveloped XML signature
// of POST-binding messages, both checked against the identity provider's
// certificates only.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/saml/service_provider.hpp"
#include "kernel/error.hpp"

namespace identity::saml {

inline constexpr std::string_view kSigAlgRSASHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr std::string_view kSigAlgRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kSigAlgRSASHA384 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384";
inline constexpr std::string_view kSigAlgRSASHA512 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
inline constexpr std::string_view kSigAlgECDSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";

// The signed octets of a redirect-binding query, from the raw query as
// received (values still percent-encoded): the first non-empty SAMLRequest
// (else SAMLResponse), RelayState and SigAlg, in that order. With an
// expected key, a message under the other key gives "missing %s"; no message
// or SigAlg gives "missing SAML payload or SigAlg".
kernel::Result<std::string> buildRedirectSignaturePayload(std::string_view raw_query, std::string_view expected_key);

// One signature check with one certificate's key: RSA PKCS #1 v1.5 with
// SHA-1/256/384/512 or ECDSA-SHA256 (DER). Errors: "unsupported SigAlg %q",
// "unexpected key type %T" (the key's type name), "ecdsa verify failed",
// "rsa verify failed".
kernel::Result<void> verifyRedirectSignature(std::string_view sig_alg, std::string_view octets,
                                             std::span<const std::uint8_t> signature, const Certificate& cert);

// The redirect-binding signature of a raw query, tried with each
// certificate in order (each thumbprint logged); the first success wins.
// Errors: "invalid query: %w", "missing SigAlg or Signature", those of
// buildRedirectSignaturePayload, "invalid signature encoding: %w", the
// certificates' error, "unsupported SigAlg %q", "unexpected key type %T"
// (when no certificate has a key of the algorithm's type), "signature
// verification failed".
kernel::Result<void> validateRedirectSAMLSignatureRaw(std::string_view raw_query, std::string_view expected_key,
                                                      const kernel::Result<std::vector<Certificate>>& certs);

// The enveloped XML signature over the root element of a message, by its
// "ID" attribute, with the certificates as the only trusted keys. Errors:
// the certificates' error, "parse xml: %w", "empty xml", and those of the
// signature check (a message without a signature fails).
kernel::Result<void> validateLogoutRequestSignature(std::string_view xml,
                                                    const kernel::Result<std::vector<Certificate>>& certs);

// Whether the XML parses and an element below its root is a Signature (any
// case).
bool hasXMLSignature(std::string_view xml);

}  // namespace identity::saml
