/*
 * Checks signatures on SAML messages against certificates the caller supplies. For a query,
 * validateRedirectSAMLSignatureRaw decodes SigAlg and Signature, has buildRedirectSignaturePayload
 * rebuild the signed octets from the still-encoded text, and tries verifyRedirectSignature with
 * one certificate after another. It tells that function's failures apart by the start of their
 * messages, so the wording there must not change alone. For XML, validateLogoutRequestSignature
 * parses the message and hands its root to VerifyEnvelopedSignature, while hasXMLSignature looks
 * for an element name and verifies nothing.
 */
#include "identity/saml/redirect_signature.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/url/parse_query.hpp>

#include "identity/saml/messages.hpp"
#include "identity/saml/xml.hpp"
#include "kernel/base64.hpp"
#include "kernel/duration.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace identity::saml {

namespace {

// Ties a SigAlg URI to its digest and to the key type a certificate must hold. The digest is kept
// as a function, called only when a signature is checked.
struct Algorithm {
  std::string_view uri;
  const EVP_MD* (*digest)();
  int key_type;
};

const Algorithm kAlgorithms[] = {
    {kSigAlgRSASHA1, EVP_sha1, EVP_PKEY_RSA},
    {kSigAlgRSASHA256, EVP_sha256, EVP_PKEY_RSA},
    {kSigAlgRSASHA384, EVP_sha384, EVP_PKEY_RSA},
    {kSigAlgRSASHA512, EVP_sha512, EVP_PKEY_RSA},
    {kSigAlgECDSASHA256, EVP_sha256, EVP_PKEY_EC},
};

// The URI must match exactly; nullptr means the algorithm is not supported.
const Algorithm* FindAlgorithm(std::string_view uri) {
  for (const auto& a : kAlgorithms) {
    if (a.uri == uri) return &a;
  }
  return nullptr;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

kernel::Result<std::string> buildRedirectSignaturePayload(std::string_view raw_query, std::string_view expected_key) {
  static constexpr std::string_view kKeys[] = {"SAMLRequest", "SAMLResponse", "RelayState", "SigAlg"};
  std::string_view found[4];
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    const std::string_view part = raw_query.substr(0, amp);
    // The last pair has to empty the view explicitly: npos + 1 wraps to 0, and substr(0) would
    // return the same text forever.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const auto eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    for (std::size_t i = 0; i < 4; ++i) {
      // The first non-empty value wins and later duplicates are ignored. Values stay
      // percent-encoded because the signer signed those exact octets: "%2f" decoded and encoded
      // again could become "%2F" and no longer verify.
      if (key == kKeys[i] && found[i].empty() && !value.empty()) found[i] = value;
    }
  }
  // SAMLRequest takes precedence when both messages are present, so a caller expecting
  // SAMLResponse then gets "missing SAMLResponse".
  const bool request = !found[0].empty();
  const std::string_view message_key = request ? kKeys[0] : kKeys[1];
  const std::string_view message = request ? found[0] : found[1];
  if (!expected_key.empty() && message_key != expected_key) return kernel::Fail("missing " + std::string(expected_key));
  if (message.empty() || found[3].empty()) return kernel::Fail("missing SAML payload or SigAlg");
  // The order is fixed whatever order the query used: "RelayState=x&SigAlg=a&SAMLRequest=m" gives
  // "SAMLRequest=m&RelayState=x&SigAlg=a". An empty RelayState is left out altogether.
  std::string octets = std::string(message_key) + "=" + std::string(message);
  if (!found[2].empty()) octets += "&RelayState=" + std::string(found[2]);
  octets += "&SigAlg=" + std::string(found[3]);
  return octets;
}

kernel::Result<void> verifyRedirectSignature(std::string_view sig_alg, std::string_view octets,
                                             std::span<const std::uint8_t> signature, const Certificate& cert) {
  const Algorithm* alg = FindAlgorithm(sig_alg);
  if (alg == nullptr) return kernel::Fail("unsupported SigAlg " + kernel::Quote(sig_alg));
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = cert.der.data();
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
  if (!x509) return kernel::Fail("invalid certificate");
  std::unique_ptr<EVP_PKEY, PKeyFree> key(X509_get_pubkey(x509.get()));
  if (!key) return kernel::Fail("invalid certificate");
  // Compared before verifying, so that a certificate of the wrong kind is reported as such and not
  // as a failed signature.
  if (EVP_PKEY_get_base_id(key.get()) != alg->key_type) {
    const char* name = EVP_PKEY_get0_type_name(key.get());
    return kernel::Fail("unexpected key type " + std::string(name != nullptr ? name : "unknown"));
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  // OpenSSL returns 1 only for success; 0 and negative values both mean failure, hence the
  // comparison with 1 instead of a truth test.
  const bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, alg->digest(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(octets.data()), octets.size()) == 1;
  if (ok) return {};
  return kernel::Fail(alg->key_type == EVP_PKEY_EC ? "ecdsa verify failed" : "rsa verify failed");
}

kernel::Result<void> validateRedirectSAMLSignatureRaw(std::string_view raw_query, std::string_view expected_key,
                                                      const kernel::Result<std::vector<Certificate>>& certs) {
  auto parsed = boost::urls::parse_query(raw_query);
  if (!parsed) return kernel::Fail("invalid query: " + parsed.error().message());
  std::string sig_alg, signature;
  bool seen_alg = false, seen_sig = false;
  boost::urls::encoding_opts opts;
  // A plus sign decodes to a space, so a "+" in the Base64 signature survives only when sent as
  // %2B.
  opts.space_as_plus = true;
  for (auto p : *parsed) {
    const std::string key = p.key.decode(opts);
    if (key == "SigAlg" && !seen_alg) {
      seen_alg = true;
      sig_alg = p.has_value ? p.value.decode(opts) : "";
    } else if (key == "Signature" && !seen_sig) {
      seen_sig = true;
      signature = p.has_value ? p.value.decode(opts) : "";
    }
  }
  if (sig_alg.empty() || signature.empty()) return kernel::Fail("missing SigAlg or Signature");
  auto octets = buildRedirectSignaturePayload(raw_query, expected_key);
  if (!octets) return std::unexpected(octets.error());
  kernel::log::Default().Info("saml redirect signature: canonicalLen=" + std::to_string(octets->size()));
  auto sig = DecodeBase64(signature);
  if (!sig) return kernel::Fail("invalid signature encoding", sig.error());
  if (!certs) return std::unexpected(certs.error());
  // When no certificate holds a key of the algorithm's type, that is the
  // reason given.
  std::optional<kernel::Error> key_type;
  bool only_key_type = true;
  for (const auto& cert : *certs) {
    kernel::log::Default().Info("saml redirect signature: certThumbprint=" + Thumbprint(cert));
    auto r = verifyRedirectSignature(sig_alg, *octets, *sig, cert);
    if (r) return {};
    // The algorithm does not depend on the certificate, so trying the others could not change this
    // answer.
    if (r.error().Message().starts_with("unsupported SigAlg")) return r;
    if (r.error().Message().starts_with("unexpected key type")) {
      key_type = r.error();
    } else {
      only_key_type = false;
    }
  }
  // With an RSA algorithm, a list of EC certificates alone gives the key type error; one RSA
  // certificate that fails to verify among them turns it into the general one. An empty list also
  // ends in the general one.
  if (key_type && only_key_type) return kernel::Fail(*key_type);
  return kernel::Fail("signature verification failed");
}

}  // namespace identity::saml

namespace identity::saml {

kernel::Result<void> validateLogoutRequestSignature(std::string_view xml,
                                                    const kernel::Result<std::vector<Certificate>>& certs) {
  if (!certs) return std::unexpected(certs.error());
  auto doc = ParseXML(xml);
  if (!doc) {
    if (doc.error().Message() == "empty xml") return std::unexpected(doc.error());
    return kernel::Fail("parse xml", doc.error());
  }
  return VerifyEnvelopedSignature(xmlDocGetRootElement(doc->get()), *certs);
}

bool hasXMLSignature(std::string_view xml) {
  auto doc = ParseXML(xml);
  if (!doc) return false;
  // Each stack entry is the head of a sibling list. Starting from the root's children leaves the
  // root itself untested, and the explicit stack keeps deep nesting off the call stack.
  std::vector<xmlNode*> stack{xmlDocGetRootElement(doc->get())->children};
  while (!stack.empty()) {
    xmlNode* n = stack.back();
    stack.pop_back();
    for (; n != nullptr; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      // libxml2 keeps a bound prefix out of the name, so "ds:Signature" matches too; the namespace
      // is not compared.
      if (kernel::text::EqualFoldASCII(reinterpret_cast<const char*>(n->name), "Signature")) return true;
      if (n->children != nullptr) stack.push_back(n->children);
    }
  }
  return false;
}

}  // namespace identity::saml
