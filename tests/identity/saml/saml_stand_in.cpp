/*
 * Plays the identity provider of a SAML sign-in for tests, building metadata, responses and logout
 * messages as text and signing them with keys generated in the process. Constructing a StandIn
 * writes certificate, key and metadata files to a temporary directory that its destructor removes,
 * so it must outlive whatever reads the paths given by Config(). Options for a response pass
 * through Assertion and SignRoot into ResponseXML, which arranges the parts and applies the chosen
 * fault, and Response encodes the result. Logout messages are built unsigned; SignXML then signs
 * inside the XML, or RedirectQuery signs the query text. The keys and certificates are shared by
 * all instances.
 */
#include "identity/saml/saml_stand_in.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "identity/saml/xml.hpp"
#include "kernel/base64.hpp"

namespace samltest {

namespace fs = std::filesystem;

namespace {

// Prefix of the claim names; Assertion appends "emailaddress" to it to name the e-mail attribute.
constexpr const char* kClaims = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/";

// Raw pointers shared by the whole process: code that gets one through KeyOf or TheKeys borrows it
// and must not free it.
struct Keys {
  EVP_PKEY* idp = EVP_RSA_gen(2048);
  EVP_PKEY* sp = EVP_RSA_gen(2048);
  EVP_PKEY* foreign = EVP_RSA_gen(2048);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
};

// The static is built once, on the first call, which spares each test the slow RSA generation. The
// null check runs on every call, so a failed generation throws again each time and no caller
// receives a null key.
const Keys& TheKeys() {
  static const Keys keys;
  if (keys.idp == nullptr || keys.sp == nullptr || keys.foreign == nullptr || keys.ec == nullptr) {
    throw std::runtime_error("RSA key generation failed");
  }
  return keys;
}

// The null cipher writes the key unencrypted, so it loads without a passphrase. data points into
// the BIO's own memory, hence the copy into out before BIO_free.
std::string PrivatePEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds a certificate that is its own issuer. The caller owns the result and must call X509_free.
X509* SelfSigned(EVP_PKEY* key, const char* cn) {
  static std::atomic<long> serial{1};
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from 3600 seconds ago until 604800 seconds (seven days) ahead, so a clock slightly
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers the serial, dates, key and names set above; a
  // later change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  return x;
}

std::string CertPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// i2d_X509 runs twice, first with null to learn the length and then to write. The second call
// advances the pointer it is given, so p is a separate variable and der keeps its start. The
// result is bare Base64 without PEM header lines, the form an X509Certificate element holds.
std::string CertBase64(X509* x) {
  int n = i2d_X509(x, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return kernel::base64::EncodeStd(der);
}

EVP_PKEY* KeyOf(Key key) {
  switch (key) {
    case Key::RSA: return TheKeys().idp;
    case Key::EC: return TheKeys().ec;
    case Key::Foreign: return TheKeys().foreign;
  }
  return nullptr;
}

// The Base64 DER of each key's certificate, made once.
const std::string& CertificateText(Key key) {
  // The entries must stay in the numeric order of Key, because the key's value is the index.
  // Keeping the texts matters as well: SelfSigned takes a new serial each time, so a certificate
  // made again for the same key would no longer equal the one in the metadata.
  static const std::string texts[3] = {
      [] {
        X509* x = SelfSigned(TheKeys().idp, "idp.test");
        std::string b64 = CertBase64(x);
        X509_free(x);
        return b64;
      }(),
      [] {
        X509* x = SelfSigned(TheKeys().ec, "idp-ec.test");
        std::string b64 = CertBase64(x);
        X509_free(x);
        return b64;
      }(),
      [] {
        X509* x = SelfSigned(TheKeys().foreign, "foreign.test");
        std::string b64 = CertBase64(x);
        X509_free(x);
        return b64;
      }(),
  };
  return texts[static_cast<int>(key)];
}

// Looks only at the ending of the algorithm URI, so names ending in rsa-sha384 and ecdsa-sha384
// both give SHA-384. A name that matches none of the endings gives SHA-256.
const EVP_MD* DigestOf(std::string_view sig_alg) {
  if (sig_alg.ends_with("rsa-sha1")) return EVP_sha1();
  if (sig_alg.ends_with("sha384")) return EVP_sha384();
  if (sig_alg.ends_with("sha512")) return EVP_sha512();
  return EVP_sha256();
}

// Works one character at a time, so the ampersand of an entity just written is not escaped again:
// a<b becomes a&lt;b. The apostrophe is left alone, so the result suits element text and
// double-quoted attributes but not single-quoted ones.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// UTC in whole seconds, as the Z suffix says; the text is 20 characters long and fits buf with its
// terminator.
std::string Instant(kernel::Instant t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The counter makes ids unique within the process, since rand() may repeat. With prefix "a", a
// random 42 and a first call, the id is "_a42x1". An XML ID may not start with a digit, which the
// underscore rules out.
std::string NewID(const char* prefix) {
  static std::atomic<long> n{0};
  return std::string("_") + prefix + std::to_string(std::rand()) + "x" + std::to_string(++n);
}

// Signs the root element of xml (enveloped, exclusive canonicalization,
// RSA-SHA256) with key and gives the signed root element's text.
std::string SignRoot(const std::string& xml, EVP_PKEY* key) {
  identity::saml::EnsureLibraries();
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (doc == nullptr) throw std::runtime_error("stand-in xml does not parse");
  xmlNode* root = xmlDocGetRootElement(doc);
  xmlAttr* id_attr = xmlHasProp(root, reinterpret_cast<const xmlChar*>("ID"));
  xmlChar* id = xmlGetProp(root, reinterpret_cast<const xmlChar*>("ID"));
  // Without a DTD the parser does not know that this attribute is an identifier. Registering it
  // lets the reference "#" plus id find the root element when the digest is made, so the root must
  // carry an ID.
  xmlAddID(nullptr, doc, id, id_attr);
  const std::string uri = "#" + std::string(reinterpret_cast<const char*>(id));
  xmlFree(id);

  xmlNode* sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformExclC14NId, xmlSecTransformRsaSha256Id, nullptr);
  // After the Issuer, where the schema puts it.
  xmlNode* issuer = xmlSecFindChild(root, reinterpret_cast<const xmlChar*>("Issuer"),
                                    reinterpret_cast<const xmlChar*>(identity::saml::kNSAssertion));
  // The search covers direct children only, so an Issuer inside a nested assertion is not mistaken
  // for the root's own. Without one, the signature becomes the last child.
  if (issuer != nullptr) {
    xmlAddNextSibling(issuer, sig);
  } else {
    xmlAddChild(root, sig);
  }
  xmlNode* ref = xmlSecTmplSignatureAddReference(sig, xmlSecTransformSha256Id, nullptr,
                                                 reinterpret_cast<const xmlChar*>(uri.c_str()), nullptr);
  // The enveloped transform leaves the Signature element out of the digest, which could otherwise
  // not be computed over its own value. It comes before canonicalization because it works on
  // nodes, while canonicalization turns them into bytes.
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);

  // PEM text carries the key from OpenSSL's type to xmlsec's own key object.
  const std::string pem = PrivatePEM(key);
  xmlSecKeyPtr skey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(pem.data()),
                                                   static_cast<xmlSecSize>(pem.size()), xmlSecKeyDataFormatPem,
                                                   nullptr, nullptr, nullptr);
  xmlSecDSigCtx ctx;
  xmlSecDSigCtxInitialize(&ctx, nullptr);
  // The context takes ownership of skey, and finalizing it destroys the key, so there is no
  // separate release.
  ctx.signKey = skey;
  const int rc = xmlSecDSigCtxSign(&ctx, sig);
  // Runs before rc is examined, so the context is released on success and failure alike.
  xmlSecDSigCtxFinalize(&ctx);
  if (rc != 0) {
    xmlFreeDoc(doc);
    throw std::runtime_error("stand-in signing failed");
  }
  xmlBuffer* buf = xmlBufferCreate();
  // Dumps the root element alone, without an XML declaration, so a signed assertion can be placed
  // inside a response. Formatting is off because added whitespace would alter the signed content
  // and break the digest.
  xmlNodeDump(buf, doc, root, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  xmlFreeDoc(doc);
  return out;
}

}  // namespace

StandIn::StandIn(std::string root) : root_(std::move(root)) {
  // mkdtemp replaces the X characters in place, so it needs this writable string, which afterwards
  // holds the real directory name. dir_ must be set before the first WriteFile.
  std::string tmpl = (fs::temp_directory_path() / "saml-stand-in.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  X509* sp_cert = SelfSigned(TheKeys().sp, "sp.test");
  WriteFile("sp.crt", CertPEM(sp_cert));
  X509_free(sp_cert);
  WriteFile("sp.key", PrivatePEM(TheKeys().sp));
  WriteFile("foreign.key", PrivatePEM(TheKeys().foreign));
  // Only the RSA and EC certificates are published. A message signed with the foreign key
  // therefore has a well-formed signature that matches no key in the metadata.
  WriteFile("metadata.xml", MetadataWithCertificates({CertificateText(Key::RSA), CertificateText(Key::EC)}));
}

StandIn::~StandIn() {
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal, which would be fatal in a
  // destructor.
  fs::remove_all(dir_, ec);
}

std::string StandIn::AssertionConsumerURL() const {
  const auto scheme_end = root_.find("://");
  const auto host_end = root_.find('/', scheme_end + 3);
  return root_.substr(0, host_end) + "/api/v1/auth/microsoft/callback";
}

kernel::config::EnvConfig StandIn::Config() const {
  kernel::config::EnvConfig c;
  c.AppEnv = "development";
  c.SAMLCertFile = (dir_ / "sp.crt").string();
  c.SAMLKeyFile = (dir_ / "sp.key").string();
  c.SAMLMetadataFile = MetadataFile();
  // Assertion uses the same root_ as its default audience, so configuration and unmodified
  // responses agree.
  c.SAMLRootURL = root_;
  c.FrontendURL = "https://front.test";
  c.CookieSecure = true;
  c.SessionTTLHour = 8;
  return c;
}

std::string StandIn::ForeignKeyFile() const { return (dir_ / "foreign.key").string(); }
std::string StandIn::MetadataFile() const { return (dir_ / "metadata.xml").string(); }

// An existing file of that name is replaced, so a test can swap the metadata in place. The
// temporary stream closes at the end of its statement, so the text is written out before the path
// is returned.
std::string StandIn::WriteFile(const std::string& name, const std::string& text) const {
  const auto path = dir_ / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string StandIn::MetadataWithCertificate(const std::string& cert_text) const {
  return MetadataWithCertificates({cert_text});
}

// Each text becomes one signing KeyDescriptor, in the order given and inserted as it stands,
// without escaping. An empty list gives metadata with no signing keys.
std::string StandIn::MetadataWithCertificates(const std::vector<std::string>& cert_texts) const {
  std::string keys;
  for (const auto& text : cert_texts) {
    keys += R"(
    <KeyDescriptor use="signing">
      <KeyInfo xmlns="http://www.w3.org/2000/09/xmldsig#">
        <X509Data>
          <X509Certificate>)" +
            text + R"(</X509Certificate>
        </X509Data>
      </KeyInfo>
    </KeyDescriptor>)";
  }
  return std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<EntityDescriptor xmlns="urn:oasis:names:tc:SAML:2.0:metadata" entityID=")") +
         kEntityID + R"(">
  <IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">)" + keys + R"(
    <SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location=")" +
         kSingleLogout + R"("/>
    <SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location=")" +
         kSingleSignOn + R"("/>
    <SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location=")" + kSingleSignOn +
         R"("/>
  </IDPSSODescriptor>
</EntityDescriptor>
)";
}

// Options left unset fall back to values that fit this StandIn: its consumer URL as recipient,
// root_ as audience, and now plus valid_for as the end. That end serves both the subject
// confirmation and the conditions. Built at 12:00:00 with ten minutes of validity, an assertion
// runs from 11:55:00 to 12:10:00.
std::string StandIn::Assertion(const ResponseOptions& o, const std::string& id, bool sign) const {
  const auto now = kernel::NowInstant();
  const std::string acs = AssertionConsumerURL();
  std::string attrs;
  auto attr = [&](const std::string& name, const std::string& value) {
    attrs += "<saml:Attribute Name=\"" + Escape(name) + "\"><saml:AttributeValue>" + Escape(value) +
             "</saml:AttributeValue></saml:Attribute>";
  };
  if (o.email_attribute) attr(std::string(kClaims) + "emailaddress", o.email);
  for (const auto& [k, v] : o.attributes) attr(k, v);
  const std::string until = o.not_on_or_after.value_or(Instant(now + o.valid_for));
  std::string xml = "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + id +
                    "\" Version=\"2.0\" IssueInstant=\"" + Instant(now) + "\"><saml:Issuer>" + kEntityID +
                    "</saml:Issuer><saml:Subject><saml:NameID>" + Escape(o.name_id) +
                    "</saml:NameID><saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
                    "<saml:SubjectConfirmationData NotOnOrAfter=\"" +
                    until + "\" Recipient=\"" + Escape(o.recipient.value_or(acs)) +
                    "\"/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore=\"" +
                    Instant(now - std::chrono::minutes(5)) + "\" NotOnOrAfter=\"" + until +
                    "\"><saml:AudienceRestriction><saml:Audience>" + Escape(o.audience.value_or(root_)) +
                    "</saml:Audience></saml:AudienceRestriction></saml:Conditions>"
                    "<saml:AttributeStatement>" +
                    attrs + "</saml:AttributeStatement></saml:Assertion>";
  if (!sign) return xml;
  // The same choice of key is made for the response in ResponseXML, so the ForeignKey fault takes
  // effect whichever element is signed.
  return SignRoot(xml, o.fault == Fault::ForeignKey ? KeyOf(Key::Foreign) : KeyOf(Key::RSA));
}

std::string StandIn::ResponseXML(const ResponseOptions& o) const {
  const auto now = kernel::NowInstant();
  // These faults need a properly signed assertion to set beside the unsigned one, so they sign it
  // whatever o.sign says.
  const bool sign_assertion = o.sign == Signed::Assertion || o.sign == Signed::Both ||
                              o.fault == Fault::UnsignedBesideSigned || o.fault == Fault::WrapBefore ||
                              o.fault == Fault::WrapAfter || o.fault == Fault::WrapInExtensions;
  bool sign_response = o.sign == Signed::Response || o.sign == Signed::Both || o.fault == Fault::UnsignedBesideSigned;
  // A signature on the whole response would also cover the unsigned assertion, so the wrap faults
  // switch it off even when o.sign asks for Response or Both.
  if (o.fault == Fault::WrapBefore || o.fault == Fault::WrapAfter || o.fault == Fault::WrapInExtensions) {
    sign_response = false;
  }
  std::string assertion = Assertion(o, NewID("a"), sign_assertion);
  // The second assertion differs in name, e-mail and id and is left unsigned. If a consumer
  // reports these values, it read the wrong assertion.
  ResponseOptions forged_options = o;
  forged_options.name_id = "attacker";
  forged_options.email = "attacker@evil.test";
  const std::string forged = Assertion(forged_options, NewID("f"), false);

  std::string extensions, body;
  // The faults vary where the signed assertion stands relative to the unsigned one. In
  // WrapInExtensions the signed one moves under Extensions, and the unsigned one is the only
  // assertion directly under the response. ForeignKey and Tampered take the default layout, as
  // they act on the signing or on the finished text.
  switch (o.fault) {
    case Fault::UnsignedBesideSigned: body = assertion + forged; break;
    case Fault::WrapBefore: body = forged + assertion; break;
    case Fault::WrapAfter: body = assertion + forged; break;
    case Fault::WrapInExtensions:
      extensions = "<samlp:Extensions>" + assertion + "</samlp:Extensions>";
      body = forged;
      break;
    default: body = assertion;
  }
  std::string status = "<samlp:Status><samlp:StatusCode Value=\"" + Escape(o.status) + "\"/>";
  if (!o.status_message.empty()) status += "<samlp:StatusMessage>" + Escape(o.status_message) + "</samlp:StatusMessage>";
  status += "</samlp:Status>";
  std::string xml =
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
      NewID("r") + "\" Version=\"2.0\" IssueInstant=\"" + Instant(now) + "\" Destination=\"" +
      Escape(o.destination.value_or(AssertionConsumerURL())) + "\"><saml:Issuer>" + kEntityID + "</saml:Issuer>" +
      extensions + status + body + "</samlp:Response>";
  // The response is signed after assembly, because its signature covers everything inside,
  // including an assertion that already has its own.
  if (sign_response) xml = SignRoot(xml, o.fault == Fault::ForeignKey ? KeyOf(Key::Foreign) : KeyOf(Key::RSA));
  if (o.fault == Fault::Tampered) {
    const auto at = xml.find(Escape(o.email));
    if (at != std::string::npos) xml.replace(at, o.email.size(), "x" + o.email.substr(1));
  }
  return xml;
}

std::string StandIn::Response(const ResponseOptions& o) const {
  const std::string xml = ResponseXML(o);
  return kernel::base64::EncodeStd({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
}

// Percent-encodes all but the unreserved characters. Standard Base64 may contain '+', '/' and '=',
// which have meanings of their own in a form or query: '+' is 0x2B and becomes "%2B". The loop
// variable is unsigned because a negative char would be invalid for isalnum and as an index into
// kHex.
std::string FormEscape(std::string_view text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormBody(const std::string& saml_response) { return "SAMLResponse=" + FormEscape(saml_response); }

std::string Deflate(std::string_view text) {
  z_stream z{};
  // Negative window bits give a raw deflate stream without zlib header or checksum, as the
  // HTTP-Redirect binding requires.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete;
  // total_out then trims the buffer to what was written.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes the same cached text that goes into the metadata, so for RSA and EC the bytes equal the
// published certificate.
identity::saml::Certificate StandIn::CertificateOf(Key key) {
  auto der = kernel::base64::DecodeStd(CertificateText(key));
  return identity::saml::Certificate{*der};
}

// The caller supplies the id, so a test can compare it with InResponseTo in the answer; it is
// inserted without escaping. The destination keeps only scheme and host of root_, as
// AssertionConsumerURL does.
std::string StandIn::LogoutRequestXML(const std::string& name_id, const std::string& id,
                                      const std::string& issuer) const {
  return "<samlp:LogoutRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
         "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
         id + "\" Version=\"2.0\" IssueInstant=\"" + Instant(kernel::NowInstant()) +
         "\" Destination=\"" + Escape(root_.substr(0, root_.find('/', root_.find("://") + 3))) +
         "/api/v1/auth/microsoft/logout\"><saml:Issuer>" + Escape(issuer) + "</saml:Issuer><saml:NameID>" +
         Escape(name_id) + "</saml:NameID></samlp:LogoutRequest>";
}

// in_response_to should repeat the id of the request being answered; the message gets a fresh id
// of its own.
std::string StandIn::LogoutResponseXML(const std::string& in_response_to, const std::string& status,
                                       const std::string& issuer) const {
  return "<samlp:LogoutResponse xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
         "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
         NewID("lo") + "\" Version=\"2.0\" IssueInstant=\"" + Instant(kernel::NowInstant()) +
         "\" InResponseTo=\"" + Escape(in_response_to) + "\"><saml:Issuer>" + Escape(issuer) +
         "</saml:Issuer><samlp:Status><samlp:StatusCode Value=\"" + Escape(status) +
         "\"/></samlp:Status></samlp:LogoutResponse>";
}

// SignRoot's template is fixed to RSA-SHA256, so key has to be one of the RSA keys, Key::RSA or
// Key::Foreign.
std::string StandIn::SignXML(const std::string& xml, Key key) { return SignRoot(xml, KeyOf(key)); }

std::string StandIn::PostValue(const std::string& xml) {
  return kernel::base64::EncodeStd({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
}

std::string StandIn::RedirectQuery(const std::string& param, const std::string& xml, const RedirectOptions& o) {
  const std::string deflated = Deflate(xml);
  std::string message =
      FormEscape(kernel::base64::EncodeStd({reinterpret_cast<const std::uint8_t*>(deflated.data()), deflated.size()}));
  // An empty relay state drops the parameter altogether, from the signed text as well as from the
  // query.
  const std::string relay = o.relay_state.empty() ? "" : "RelayState=" + FormEscape(o.relay_state);
  const std::string alg = "SigAlg=" + FormEscape(o.sig_alg);
  // The signature covers the escaped text in the binding's fixed order: message, RelayState if
  // present, SigAlg. A verifier has to use the escaped bytes it received, since escaping them anew
  // could differ in detail.
  std::string octets = param + "=" + message + (relay.empty() ? "" : "&" + relay) + "&" + alg;
  std::string signature;
  if (o.sign) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = 0;
    EVP_DigestSignInit(md, nullptr, DigestOf(o.sig_alg), nullptr, KeyOf(o.key));
    // The first call, without a buffer, asks for the largest possible size; the second signs and
    // sets n to the real one. ECDSA signatures vary in length, so the resize cuts off unused
    // bytes.
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(octets.data()), octets.size());
    std::vector<std::uint8_t> sig(n);
    EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(octets.data()), octets.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    signature = "&Signature=" + FormEscape(kernel::base64::EncodeStd(sig));
  }
  // octets was copied and signed earlier, so this change reaches only the query. An 'A' turns into
  // 'B' and anything else into 'A', so the character is sure to differ.
  if (o.tamper) message[message.size() / 2] = message[message.size() / 2] == 'A' ? 'B' : 'A';
  // Only the order of the sent parameters changes here; the signature still covers the fixed order
  // in octets.
  std::string query = o.relay_state_first && !relay.empty()
                          ? relay + "&" + param + "=" + message + "&" + alg
                          : param + "=" + message + (relay.empty() ? "" : "&" + relay) + "&" + alg;
  // The extra parameter is added after signing, so the signature does not cover it.
  if (o.second_sig_alg) query += "&SigAlg=" + FormEscape("http://www.w3.org/2000/09/xmldsig#rsa-sha1");
  return query + signature;
}

}  // namespace samltest
