/*
 * Plays the service provider's part in SAML sign-in and logout. InitSAML has to run first: it
 * loads the key pair and the identity provider's metadata, derives the endpoint addresses and
 * hands out a ServiceProvider that is const from then on. The Build...URL methods create outgoing
 * messages with lasso while holding the shared lasso_mu_. Incoming responses go through
 * ValidateResponse, which decodes and parses the message, verifies its signatures with the
 * certificates getIDPCertificates reads from the kept metadata, and then checks status, subject,
 * times and audience before returning any data.
 */
#include "identity/saml/service_provider.hpp"

#include "identity/saml/xml.hpp"

// glib and libxml2 before lasso (see xml.cpp).
#include <glib-object.h>
#include <glib.h>

#include <lasso/lasso.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_logout_request.h>
#include <lasso/xml/saml-2.0/samlp2_logout_response.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_status.h>
#include <lasso/xml/saml-2.0/samlp2_status_code.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fstream>
#include <sstream>

#include "identity/saml/messages.hpp"
#include "kernel/base64.hpp"
#include "kernel/duration.hpp"
#include "kernel/random.hpp"
#include "kernel/text.hpp"

namespace identity::saml {

using kernel::text::Trimmed;
using kernel::text::TrimSpace;

// Keeps the identity provider's parsed document alive, because getIDPCertificates reads the
// certificates out of it anew on each call.
struct Metadata {
  DocPtr doc;
};

namespace {

constexpr const char* kBindingRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
constexpr const char* kBindingPOST = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
constexpr const char* kProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
constexpr const char* kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr const char* kNameIDUnspecified = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";
// How far the clocks of the identity provider and this service may differ.
constexpr auto kClockSkew = std::chrono::seconds(90);

// Opens in binary mode so the bytes arrive unchanged. An empty file yields an empty string, not an
// error, and is left for the caller's own parsing to deal with.
kernel::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kernel::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The DER bytes of every certificate of a PEM text, in order.
std::vector<std::vector<std::uint8_t>> PEMCertificates(const std::string& pem) {
  std::vector<std::vector<std::uint8_t>> out;
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // PEM_read_bio_X509 passes over blocks of other kinds and returns null at the end of the text,
  // which ends the loop. A certificate that does not parse ends it as well, keeping those read
  // before it.
  while (bio) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The first call only measures the encoding; the second writes it and moves p past the end, so
    // p must not be der's own pointer.
    int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) break;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    out.push_back(std::move(der));
  }
  return out;
}

std::string NowText(kernel::Instant now) { return kernel::FormatRFC3339(now); }

// An XML ID may not start with a digit, which hexadecimal text can, hence the underscore. 20
// random bytes make an ID of 1 + 40 = 41 characters.
kernel::Result<std::string> NewMessageID() {
  auto raw = kernel::random::Bytes(20);
  if (!raw) return std::unexpected(raw.error());
  return "_" + HexLower(*raw);
}

// Letters, digits and "-._~" stay as they are; "a/b c" becomes "a%2Fb%20c".
std::string QueryEscape(std::string_view text) {
  // application/x-www-form-urlencoded: everything but the unreserved set.
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Replaces a lasso string field.
void Assign(char*& field, std::string_view value) {
  // lasso releases its strings with glib, so the copy must come from glib as well. The value must
  // not point into the old field, which is freed first.
  g_free(field);
  field = g_strndup(value.data(), value.size());
}

// Drops the one reference that a lasso "new" function returns. Objects assigned to fields of a
// node go with that node and need no deleter of their own.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

xmlNode* AddElement(xmlNode* parent, xmlNs* ns, const char* name) {
  return xmlNewChild(parent, ns, reinterpret_cast<const xmlChar*>(name), nullptr);
}
// xmlNewProp takes plain text and the serializer escapes it, so an address containing "&" is
// passed as it is.
void SetAttr(xmlNode* n, const char* name, const std::string& value) {
  xmlNewProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value.c_str()));
}

// Serves both MetadataXML and the lasso set-up in InitSAML, so what is published and what the
// library is told cannot drift apart. The children of SPSSODescriptor are added in the order the
// metadata schema prescribes: key, logout services, NameIDFormat, assertion consumer. Once
// attached to the root, the nodes are owned by the document.
std::string BuildMetadata(const std::string& entity_id, const std::string& acs, const std::string& slo,
                          const std::vector<std::uint8_t>& cert_der) {
  DocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNode* root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("EntityDescriptor"));
  xmlNs* md = xmlNewNs(root, reinterpret_cast<const xmlChar*>(kNSMetadata), reinterpret_cast<const xmlChar*>("md"));
  xmlSetNs(root, md);
  xmlDocSetRootElement(doc.get(), root);
  SetAttr(root, "entityID", entity_id);
  xmlNode* sp = AddElement(root, md, "SPSSODescriptor");
  SetAttr(sp, "AuthnRequestsSigned", "false");
  SetAttr(sp, "WantAssertionsSigned", "true");
  SetAttr(sp, "protocolSupportEnumeration", kProtocol);
  xmlNode* key = AddElement(sp, md, "KeyDescriptor");
  SetAttr(key, "use", "signing");
  // Without a namespace argument the child inherits md from its parent. The ds declaration is to
  // sit on KeyInfo itself, so the node must exist first and is then switched over.
  xmlNode* info = xmlNewChild(key, nullptr, reinterpret_cast<const xmlChar*>("KeyInfo"), nullptr);
  xmlNs* ds = xmlNewNs(info, reinterpret_cast<const xmlChar*>(kNSDSig), reinterpret_cast<const xmlChar*>("ds"));
  xmlSetNs(info, ds);
  xmlNode* data = AddElement(info, ds, "X509Data");
  const std::string b64 = kernel::base64::EncodeStd(cert_der);
  xmlNewTextChild(data, ds, reinterpret_cast<const xmlChar*>("X509Certificate"),
                  reinterpret_cast<const xmlChar*>(b64.c_str()));
  // The same logout address is announced once per binding, leaving the choice to the identity
  // provider.
  for (const char* binding : {kBindingRedirect, kBindingPOST}) {
    xmlNode* s = AddElement(sp, md, "SingleLogoutService");
    SetAttr(s, "Binding", binding);
    SetAttr(s, "Location", slo);
  }
  xmlNewTextChild(sp, md, reinterpret_cast<const xmlChar*>("NameIDFormat"),
                  reinterpret_cast<const xmlChar*>(kNameIDUnspecified));
  xmlNode* acs_node = AddElement(sp, md, "AssertionConsumerService");
  SetAttr(acs_node, "Binding", kBindingPOST);
  SetAttr(acs_node, "Location", acs);
  SetAttr(acs_node, "index", "1");
  xmlChar* out = nullptr;
  int size = 0;
  // libxml2 allocates the buffer, so it is copied into a string and then released with xmlFree.
  xmlDocDumpFormatMemoryEnc(doc.get(), &out, &size, "UTF-8", 1);
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  return text;
}

// The metadata for the SAML library without its KeyDescriptors: signatures
// are checked here against getIDPCertificates, and an entry that does not
// decode must not stop the set-up.
std::string MetadataWithoutKeys(xmlDoc* doc) {
  // Works on a deep copy, because the original keeps its keys for getIDPCertificates.
  DocPtr copy(xmlCopyDoc(doc, 1));
  xmlNode* root = xmlDocGetRootElement(copy.get());
  for (xmlNode* role : ChildElements(root, kNSMetadata, "IDPSSODescriptor")) {
    for (xmlNode* key : ChildElements(role, kNSMetadata, "KeyDescriptor")) {
      // Unlinking comes first: xmlFreeNode does not detach a node, and the tree would keep a
      // pointer to freed memory.
      xmlUnlinkNode(key);
      xmlFreeNode(key);
    }
  }
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(copy.get(), &out, &size, "UTF-8");
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  return text;
}

// The redirect-binding single logout address of the identity provider.
std::string IdPSingleLogoutURL(xmlNode* root) {
  for (xmlNode* idp : ChildElements(root, kNSMetadata, "IDPSSODescriptor")) {
    for (xmlNode* s : ChildElements(idp, kNSMetadata, "SingleLogoutService")) {
      // The first redirect entry in document order wins. An empty result is not an error here; the
      // two logout builders refuse it later.
      if (Attribute(s, "Binding") == kBindingRedirect) return Trimmed(Attribute(s, "Location"));
    }
  }
  return "";
}

// An absent or empty attribute gives nullopt and leaves the flag alone; text that does not parse
// also gives nullopt but sets the flag. The flag is never cleared, so one variable can cover
// several calls.
std::optional<kernel::Instant> TimeAttribute(const xmlNode* n, const char* name, bool& bad) {
  const std::string text = Attribute(n, name);
  if (text.empty()) return std::nullopt;
  auto t = ParseSAMLTime(text);
  if (!t) bad = true;
  return t;
}

// A missing bound gives way to the other one; 12:05 and 13:00 give 13:00, and two missing bounds
// stay missing.
std::optional<kernel::Instant> Later(std::optional<kernel::Instant> a, std::optional<kernel::Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The detail names the check that failed; the inner text carries the underlying error when there
// is one.
std::unexpected<Refusal> Refuse(std::string detail, std::string inner = {}) {
  return std::unexpected(Refusal{std::move(detail), std::move(inner)});
}

}  // namespace

ServiceProvider::ServiceProvider() = default;

ServiceProvider::~ServiceProvider() {
  // InitSAML can give up before a library server exists, hence the test.
  if (lasso_server_ != nullptr) g_object_unref(lasso_server_);
}

// Follows the path from IDPSSODescriptor down to X509Certificate and collects what it finds in
// document order. Success means at least one certificate, since an empty list is turned into an
// error.
kernel::Result<std::vector<Certificate>> ServiceProvider::getIDPCertificates() const {
  if (!metadata_ || !metadata_->doc) return kernel::Fail("saml middleware not initialized");
  std::vector<Certificate> out;
  xmlNode* root = xmlDocGetRootElement(metadata_->doc.get());
  for (xmlNode* idp : ChildElements(root, kNSMetadata, "IDPSSODescriptor")) {
    for (xmlNode* key : ChildElements(idp, kNSMetadata, "KeyDescriptor")) {
      for (xmlNode* info : ChildElements(key, kNSDSig, "KeyInfo")) {
        for (xmlNode* data : ChildElements(info, kNSDSig, "X509Data")) {
          for (xmlNode* cert : ChildElements(data, kNSDSig, "X509Certificate")) {
            const std::string content = Content(cert);
            std::string text;
            // Metadata often wraps Base64 over several lines, so line breaks inside the text are
            // removed as well as blanks around it.
            for (char c : TrimSpace(content)) {
              if (c != '\n' && c != '\r') text += c;
            }
            auto der = kernel::base64::DecodeStd(text);
            // An entry that does not decode is passed over, so it cannot hide usable certificates
            // beside it.
            if (!der) continue;
            const unsigned char* p = der->data();
            // Parsed only to prove that the bytes are a certificate. The list keeps the DER
            // itself, and this object is freed at the end of the round.
            std::unique_ptr<X509, X509Free> parsed(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
            if (!parsed) continue;
            out.push_back(Certificate{std::move(*der)});
          }
        }
      }
    }
  }
  if (out.empty()) return kernel::Fail("no idp certificate in metadata");
  return out;
}

// The order of the lasso calls matters: the init call creates the request, the fields are then
// adjusted, and the build call encodes it into msg_url. A field set after the build would not
// reach the address.
kernel::Result<std::string> ServiceProvider::BuildAuthnRequestURL() const {
  std::lock_guard lock(lasso_mu_);
  auto* server = static_cast<LassoServer*>(lasso_server_);
  std::unique_ptr<LassoLogin, GObjectUnref> login(lasso_login_new(server));
  if (!login) return kernel::Fail("lasso login unavailable");
  LassoProfile* profile = LASSO_PROFILE(login.get());
  // Matches the AuthnRequestsSigned="false" that BuildMetadata announces.
  lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORBID);
  int rc = lasso_login_init_authn_request(login.get(), const_cast<char*>(idp_entity_id_.c_str()),
                                          LASSO_HTTP_METHOD_REDIRECT);
  if (rc != 0) return kernel::Fail(lasso_strerror(rc));
  auto* request = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
  // The request travels by redirect, but the answer is asked for by POST, the one binding the
  // metadata lists for the assertion consumer.
  Assign(request->ProtocolBinding, kBindingPOST);
  Assign(request->AssertionConsumerServiceURL, acs_url_);
  if (request->NameIDPolicy != nullptr) {
    Assign(request->NameIDPolicy->Format, kNameIDUnspecified);
    request->NameIDPolicy->AllowCreate = TRUE;
  }
  rc = lasso_login_build_authn_request_msg(login.get());
  if (rc != 0) return kernel::Fail(lasso_strerror(rc));
  if (profile->msg_url == nullptr) return kernel::Fail("no sign-in address");
  // Copied out because msg_url belongs to the login object, which is released on return.
  return std::string(profile->msg_url);
}

// Fills a bare request node by hand instead of using a lasso logout profile, so the caller needs
// nothing but the name ID. Fails at once when the metadata offered no redirect logout address.
kernel::Result<std::string> ServiceProvider::BuildLogoutRequestURL(std::string_view name_id) const {
  if (idp_slo_url_.empty()) return kernel::Fail("identity provider has no single logout address");
  auto id = NewMessageID();
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(lasso_mu_);
  std::unique_ptr<LassoNode, GObjectUnref> node(lasso_samlp2_logout_request_new());
  auto* request = LASSO_SAMLP2_REQUEST_ABSTRACT(node.get());
  Assign(request->ID, *id);
  Assign(request->Version, "2.0");
  Assign(request->IssueInstant, NowText(kernel::NowInstant()));
  Assign(request->Destination, idp_slo_url_);
  request->Issuer = LASSO_SAML2_NAME_ID(lasso_saml2_name_id_new_with_string(const_cast<char*>(entity_id_.c_str())));
  // A string_view need not end in a null byte, which the C function relies on.
  const std::string subject(name_id);
  LASSO_SAMLP2_LOGOUT_REQUEST(node.get())->NameID =
      LASSO_SAML2_NAME_ID(lasso_saml2_name_id_new_with_string(const_cast<char*>(subject.c_str())));
  char* url = lasso_node_export_to_saml2_query(node.get(), "SAMLRequest", idp_slo_url_.c_str(), nullptr);
  if (url == nullptr) return kernel::Fail("lasso could not encode the logout request");
  std::string out(url);
  g_free(url);
  return out;
}

// Built like the logout request, but the status reported is always Success, so it is to be called
// once the logout has been carried out.
kernel::Result<std::string> ServiceProvider::BuildLogoutResponseURL(std::string_view in_response_to,
                                                                    std::string_view relay_state) const {
  if (idp_slo_url_.empty()) return kernel::Fail("identity provider has no single logout address");
  auto id = NewMessageID();
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(lasso_mu_);
  std::unique_ptr<LassoNode, GObjectUnref> node(lasso_samlp2_logout_response_new());
  auto* response = LASSO_SAMLP2_STATUS_RESPONSE(node.get());
  Assign(response->ID, *id);
  Assign(response->Version, "2.0");
  Assign(response->IssueInstant, NowText(kernel::NowInstant()));
  Assign(response->Destination, idp_slo_url_);
  // Left unset when the caller has no request ID, so that no empty InResponseTo is written.
  if (!in_response_to.empty()) Assign(response->InResponseTo, in_response_to);
  response->Issuer = LASSO_SAML2_NAME_ID(lasso_saml2_name_id_new_with_string(const_cast<char*>(entity_id_.c_str())));
  response->Status = LASSO_SAMLP2_STATUS(lasso_samlp2_status_new());
  response->Status->StatusCode = LASSO_SAMLP2_STATUS_CODE(lasso_samlp2_status_code_new());
  Assign(response->Status->StatusCode->Value, kStatusSuccess);
  char* url = lasso_node_export_to_saml2_query(node.get(), "SAMLResponse", idp_slo_url_.c_str(), nullptr);
  if (url == nullptr) return kernel::Fail("lasso could not encode the logout response");
  std::string out(url);
  g_free(url);
  // The address already carries the SAMLResponse parameter, so "&" is the right joint. The relay
  // state goes in after lasso's export and therefore has to be escaped here.
  if (!relay_state.empty()) out += "&RelayState=" + QueryEscape(relay_state);
  return out;
}

kernel::Result<std::string> ServiceProvider::MetadataXML() const {
  return BuildMetadata(entity_id_, acs_url_, slo_url_, cert_der_);
}

// Reports what the message says about itself without checking any signature, so the result suits
// diagnostics and not a sign-in decision.
std::optional<ResponseStatusInfo> ResponseStatus(std::string_view saml_response) {
  auto raw = DecodeBase64(saml_response);
  if (!raw) return std::nullopt;
  auto doc = ParseXML(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!IsElement(root, kNSProtocol, "Response")) return std::nullopt;
  xmlNode* status = FirstChild(root, kNSProtocol, "Status");
  xmlNode* code = FirstChild(status, kNSProtocol, "StatusCode");
  xmlNode* message = FirstChild(status, kNSProtocol, "StatusMessage");
  ResponseStatusInfo out{Attribute(code, "Value"), Trimmed(Content(message))};
  // An empty code alone is tolerated when a StatusMessage element exists, even a blank one.
  if (out.code.empty() && message == nullptr) return std::nullopt;
  return out;
}

// Trailing slashes are ignored on both sides, so "sp", "sp/" and "sp//" all count as equal;
// everything else must match exactly. No restriction at all passes, whereas a single restriction
// with no audience in it fails.
kernel::Result<void> CheckAudience(std::string_view entity_id,
                                   const std::vector<std::vector<std::string>>& restrictions) {
  if (restrictions.empty()) return {};
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  const std::string_view expected = strip(entity_id);
  for (const auto& audiences : restrictions) {
    for (const auto& a : audiences) {
      if (strip(a) == expected) return {};
    }
  }
  return kernel::Fail("assertion Conditions AudienceRestriction does not contain " + kernel::Quote(expected));
}

// Returns at the first check that fails. Structure and signatures come before everything else, so
// no value is copied from the assertion until the signatures present have been verified. Expects
// the bare Base64 of the POST binding and never inflates.
std::expected<VerifiedAssertion, Refusal> ServiceProvider::ValidateResponse(std::string_view saml_response,
                                                                            kernel::Instant now) const {
  auto raw = DecodeBase64(saml_response);
  if (!raw) return Refuse("cannot decode SAMLResponse", raw.error().Message());
  auto doc = ParseXML(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!doc) return Refuse("cannot parse SAMLResponse", doc.error().Message());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!IsElement(root, kNSProtocol, "Response")) return Refuse("SAMLResponse is not a Response");

  // Exactly one assertion, directly inside the response: whatever the
  // signatures cover, nothing beside it or moved elsewhere is ever read.
  if (!Descendants(root, kNSAssertion, "EncryptedAssertion").empty()) {
    return Refuse("encrypted assertions are not supported");
  }
  // The search covers the whole tree, so an assertion nested in another element counts too: it
  // either makes the total two or fails the parent test.
  const auto assertions = Descendants(root, kNSAssertion, "Assertion");
  if (assertions.size() != 1 || assertions.front()->parent != root) {
    return Refuse("response must carry exactly one assertion");
  }
  xmlNode* assertion = assertions.front();

  auto certs = getIDPCertificates();
  if (!certs) return Refuse("cannot verify signature", certs.error().Message());
  const bool response_signed = FirstChild(root, kNSDSig, "Signature") != nullptr;
  const bool assertion_signed = FirstChild(assertion, kNSDSig, "Signature") != nullptr;
  if (!response_signed && !assertion_signed) return Refuse("response and assertion are not signed");
  // One signature, on the response or on the assertion, is enough, but each one that is present
  // must verify: a good one does not make up for a bad one.
  if (response_signed) {
    if (auto r = VerifyEnvelopedSignature(root, *certs); !r) {
      return Refuse("response signature is not valid", r.error().Message());
    }
  }
  if (assertion_signed) {
    if (auto r = VerifyEnvelopedSignature(assertion, *certs); !r) {
      return Refuse("assertion signature is not valid", r.error().Message());
    }
  }

  // Destination may be absent; when given, it must equal the consumer address character for
  // character.
  if (const std::string dest = Attribute(root, "Destination"); !dest.empty() && dest != acs_url_) {
    return Refuse("response Destination " + kernel::Quote(dest) + " does not match " + kernel::Quote(acs_url_));
  }
  const std::string status =
      Trimmed(Attribute(FirstChild(FirstChild(root, kNSProtocol, "Status"), kNSProtocol, "StatusCode"), "Value"));
  if (status != kStatusSuccess) return Refuse("response status is not success: " + kernel::Quote(status));

  VerifiedAssertion out;
  out.id = Trimmed(Attribute(assertion, "ID"));
  if (out.id.empty()) return Refuse("assertion has no ID");
  bool bad_time = false;

  // The subject: a bearer confirmation for this assertion consumer.
  xmlNode* subject = FirstChild(assertion, kNSAssertion, "Subject");
  // A blank NameID is not refused and leaves name_id empty, unlike the ID above, which is never
  // empty on success.
  out.name_id = Trimmed(Content(FirstChild(subject, kNSAssertion, "NameID")));
  bool confirmed = false;
  // One usable confirmation suffices, and those with another method, recipient or time window are
  // passed over. The loop still runs to the end, to collect the latest expiry among the usable
  // ones.
  for (xmlNode* sc : ChildElements(subject, kNSAssertion, "SubjectConfirmation")) {
    if (Attribute(sc, "Method") != kBearer) continue;
    xmlNode* data = FirstChild(sc, kNSAssertion, "SubjectConfirmationData");
    if (Attribute(data, "Recipient") != acs_url_) continue;
    auto before = TimeAttribute(data, "NotBefore", bad_time);
    auto until = TimeAttribute(data, "NotOnOrAfter", bad_time);
    // Must come before the comparisons, because an unreadable time comes back as nullopt and would
    // look like a bound that was never set.
    if (bad_time) return Refuse("assertion carries an invalid time");
    // The skew widens the window at both ends. With NotBefore 12:00:00 the confirmation counts
    // from 11:58:30; with NotOnOrAfter 12:05:00 it still counts at 12:06:29 and no longer at
    // 12:06:30.
    if (before && now + kClockSkew < *before) continue;
    if (until && now - kClockSkew >= *until) continue;
    confirmed = true;
    out.valid_until = Later(out.valid_until, until);
  }
  if (!confirmed) {
    return Refuse("assertion has no valid bearer SubjectConfirmation for " + kernel::Quote(acs_url_));
  }

  // The conditions: the time window and the audience.
  if (xmlNode* conditions = FirstChild(assertion, kNSAssertion, "Conditions")) {
    auto before = TimeAttribute(conditions, "NotBefore", bad_time);
    auto until = TimeAttribute(conditions, "NotOnOrAfter", bad_time);
    if (bad_time) return Refuse("assertion carries an invalid time");
    // Outside this window the whole assertion is refused, whereas a confirmation outside its own
    // is merely skipped.
    if (before && now + kClockSkew < *before) return Refuse("assertion is not yet valid");
    if (until && now - kClockSkew >= *until) return Refuse("assertion has expired");
    // Ends up as the latest of the accepted end times as written, without the 90 seconds of skew;
    // it stays empty when none was given.
    out.valid_until = Later(out.valid_until, until);
    std::vector<std::vector<std::string>> restrictions;
    for (xmlNode* r : ChildElements(conditions, kNSAssertion, "AudienceRestriction")) {
      std::vector<std::string> audiences;
      for (xmlNode* a : ChildElements(r, kNSAssertion, "Audience")) audiences.push_back(Trimmed(Content(a)));
      restrictions.push_back(std::move(audiences));
    }
    if (auto r = CheckAudience(entity_id_, restrictions); !r) return Refuse(r.error().Message());
  }

  for (xmlNode* statement : ChildElements(assertion, kNSAssertion, "AttributeStatement")) {
    for (xmlNode* attr : ChildElements(statement, kNSAssertion, "Attribute")) {
      // Only the first value of an attribute is kept, and an attribute without one is dropped. A
      // repeated name gives separate entries in document order, and values are not trimmed.
      xmlNode* value = FirstChild(attr, kNSAssertion, "AttributeValue");
      if (value == nullptr) continue;
      out.attributes.emplace_back(Attribute(attr, "Name"), Content(value));
    }
  }
  return out;
}

// Builds the object step by step and returns it only when complete; on failure the shared pointer
// releases whatever was set so far.
kernel::Result<std::shared_ptr<const ServiceProvider>> InitSAML(const kernel::config::EnvConfig& cfg) {
  // Comes before the first use of lasso and the XML functions below.
  EnsureLibraries();
  std::shared_ptr<ServiceProvider> sp(new ServiceProvider());

  // 1-2. The key pair: the key must belong to the first certificate.
  auto cert_pem = ReadFile(cfg.SAMLCertFile);
  if (!cert_pem) return kernel::Fail("load saml keypair", cert_pem.error());
  auto key_pem = ReadFile(cfg.SAMLKeyFile);
  if (!key_pem) return kernel::Fail("load saml keypair", key_pem.error());
  // Only the first certificate is matched with the key and published in the metadata; the library
  // later receives the PEM text whole.
  auto chain = PEMCertificates(*cert_pem);
  if (chain.empty()) return kernel::Fail("load saml keypair: no certificate in " + cfg.SAMLCertFile);
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  {
    std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!key) return kernel::Fail("load saml keypair: no private key in " + cfg.SAMLKeyFile);
  const unsigned char* p = chain.front().data();
  std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &p, static_cast<long>(chain.front().size())));
  if (!leaf) return kernel::Fail("parse saml certificate: the first certificate does not parse");
  // Catches a mixed-up pair of files at start-up.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return kernel::Fail("load saml keypair: private key does not match public key");
  }
  sp->cert_der_ = chain.front();

  // 3-4. The identity provider's metadata: one EntityDescriptor.
  auto metadata_text = ReadFile(cfg.SAMLMetadataFile);
  if (!metadata_text) return kernel::Fail("read idp metadata", metadata_text.error());
  auto metadata = ParseXML(*metadata_text);
  if (!metadata) return kernel::Fail("parse idp metadata xml", metadata.error());
  xmlNode* root = xmlDocGetRootElement(metadata->get());
  if (!IsElement(root, kNSMetadata, "EntityDescriptor")) {
    return kernel::Fail("parse idp metadata xml: expected element type <EntityDescriptor> but have <" +
                        std::string(reinterpret_cast<const char*>(root->name)) + ">");
  }
  sp->idp_entity_id_ = Trimmed(Attribute(root, "entityID"));
  // May be empty: sign-in still works then, and only the logout addresses cannot be built.
  sp->idp_slo_url_ = IdPSingleLogoutURL(root);

  // 5. The root URL: the entity id as written, the endpoints on its host.
  auto root_url = boost::urls::parse_uri(cfg.SAMLRootURL);
  if (!root_url) return kernel::Fail("invalid SAML_ROOT_URL: " + root_url.error().message());
  // Only scheme, host and port are kept: a root address ending in ":8443/app" yields endpoints on
  // port 8443 without "/app".
  const std::string base = std::string(root_url->scheme()) + "://" + std::string(root_url->encoded_host_and_port());
  sp->entity_id_ = cfg.SAMLRootURL;
  sp->acs_url_ = base + "/api/v1/auth/microsoft/callback";
  sp->slo_url_ = base + "/api/v1/auth/microsoft/logout";

  // 6. The SAML library's server with the identity provider added.
  const std::string sp_metadata = BuildMetadata(sp->entity_id_, sp->acs_url_, sp->slo_url_, sp->cert_der_);
  LassoServer* server =
      lasso_server_new_from_buffers(sp_metadata.c_str(), key_pem->c_str(), nullptr, cert_pem->c_str());
  if (server == nullptr) return kernel::Fail("init saml middleware: the service provider is refused");
  // Stored before the next step can fail, so the destructor releases the server on the error
  // return below.
  sp->lasso_server_ = server;
  const std::string idp_for_library = MetadataWithoutKeys(metadata->get());
  if (int rc = lasso_server_add_provider_from_buffer(server, LASSO_PROVIDER_ROLE_IDP, idp_for_library.c_str(), nullptr,
                                                     nullptr);
      rc != 0) {
    return kernel::Fail(std::string("init saml middleware: ") + lasso_strerror(rc));
  }
  // The document is moved last, since the steps above still read it. Whether it holds a usable
  // certificate is not tested here; getIDPCertificates reports that when a response is checked.
  sp->metadata_ = std::make_unique<Metadata>(Metadata{std::move(*metadata)});
  return std::shared_ptr<const ServiceProvider>(std::move(sp));
}

}  // namespace identity::saml
