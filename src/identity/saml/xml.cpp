/*
 * Parses XML, finds elements by namespace and name, and checks enveloped signatures against given
 * certificates. Parsing yields a document that owns its nodes; the lookups return bare pointers
 * into it, valid only while that document lives. A signature check registers the document's IDs,
 * then tries the certificates one by one, each with a fresh xmlsec context restricted to a fixed
 * list of algorithms. Library initialisation is shared by the whole process and runs before
 * parsing and before verification.
 */
#include "identity/saml/xml.hpp"

#include "identity/saml/service_provider.hpp"

// lasso.h opens an extern "C" block around its own includes: the C++-aware
// headers of glib and libxml2 come first so that their guards hold.
#include <glib-object.h>
#include <glib.h>
#include <libxml/xmlerror.h>
#include <openssl/sha.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <lasso/lasso.h>

#include <cstring>
#include <mutex>

#include "kernel/text.hpp"

namespace identity::saml {

namespace {

void SilentXMLError(void*, const char*, ...) {}
void SilentXMLSecError(const char*, int, const char*, const char*, const char*, int, const char*) {}
void SilentGLib(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool SameName(const xmlChar* a, const char* b) {
  return a != nullptr && std::strcmp(reinterpret_cast<const char*>(a), b) == 0;
}

// Adds an element before descending into it, which gives document order. A match is searched as
// well, so matches nested in one another are all found.
void CollectDescendants(const xmlNode* parent, const char* ns, const char* name, std::vector<xmlNode*>& out) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (IsElement(c, ns, name)) out.push_back(c);
    CollectDescendants(c, ns, name, out);
  }
}

// Registers every "ID" attribute of the subtree as an XML ID, so that
// "#id" references resolve; a second element with a registered value fails.
kernel::Result<void> RegisterIDs(xmlDoc* doc, xmlNode* node) {
  // Walks the siblings here and recurses for the children, so a call with the root element covers
  // the whole tree.
  for (xmlNode* c = node; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* a = c->properties; a != nullptr; a = a->next) {
      // Only the attribute spelled exactly "ID" and without a namespace counts; "Id" or a prefixed
      // one is passed over.
      if (a->ns != nullptr || !SameName(a->name, "ID")) continue;
      xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
      if (value == nullptr) continue;
      std::string text(reinterpret_cast<const char*>(value));
      // Finding this same attribute is normal when a document is checked twice, for instance for
      // the response and then for its assertion. Finding another attribute means two elements
      // claim one ID, and a reference to it would be ambiguous.
      xmlAttr* known = xmlGetID(doc, value);
      if (known == nullptr) {
        xmlAddID(nullptr, doc, value, a);
      } else if (known != a) {
        xmlFree(value);
        return kernel::Fail("duplicate ID \"" + text + "\"");
      }
      // xmlAddID keeps its own copy of the value, so it is freed here in either case.
      xmlFree(value);
    }
    if (auto r = RegisterIDs(doc, c->children); !r) return r;
  }
  return {};
}

// Once a list has an entry, xmlsec refuses whatever is not on it. Canonicalization goes on both
// lists because it is used on the referenced element and on SignedInfo itself. Digests belong to
// the reference list, signature methods to the signature list. A new algorithm has to be added to
// the list that matches its role.
void AllowTransforms(xmlSecDSigCtx& ctx) {
  for (xmlSecTransformId t : {xmlSecTransformInclC14NId, xmlSecTransformInclC14NWithCommentsId,
                              xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId}) {
    xmlSecDSigCtxEnableReferenceTransform(&ctx, t);
    xmlSecDSigCtxEnableSignatureTransform(&ctx, t);
  }
  xmlSecDSigCtxEnableReferenceTransform(&ctx, xmlSecTransformEnvelopedId);
  for (xmlSecTransformId t : {xmlSecTransformSha1Id, xmlSecTransformSha256Id, xmlSecTransformSha384Id,
                              xmlSecTransformSha512Id}) {
    xmlSecDSigCtxEnableReferenceTransform(&ctx, t);
  }
  for (xmlSecTransformId t : {xmlSecTransformRsaSha1Id, xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id,
                              xmlSecTransformRsaSha512Id, xmlSecTransformEcdsaSha256Id,
                              xmlSecTransformEcdsaSha384Id, xmlSecTransformEcdsaSha512Id}) {
    xmlSecDSigCtxEnableSignatureTransform(&ctx, t);
  }
}

// One verification with one trusted key; true only when the signature holds
// and its single reference names id.
bool VerifyWith(xmlNode* signature, const std::string& id, const Certificate& cert) {
  xmlSecKeyPtr key = xmlSecCryptoAppKeyLoadMemory(cert.der.data(), static_cast<xmlSecSize>(cert.der.size()),
                                                  xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr);
  if (key == nullptr) return false;
  xmlSecDSigCtx ctx;
  if (xmlSecDSigCtxInitialize(&ctx, nullptr) < 0) {
    xmlSecKeyDestroy(key);
    return false;
  }
  ctx.signKey = key;  // owned by ctx from here
  // Same-document references are an empty URI or a fragment, so nothing is fetched from files or
  // the network.
  ctx.enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  AllowTransforms(ctx);
  // A return value of 0 only says that processing finished; whether the signature holds is in
  // ctx.status. With more than one reference it would be unclear which element was signed.
  bool ok = xmlSecDSigCtxVerify(&ctx, signature) == 0 && ctx.status == xmlSecDSigStatusSucceeded &&
            xmlSecPtrListGetSize(&ctx.signedInfoReferences) == 1;
  if (ok) {
    auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx.signedInfoReferences, 0));
    // Ties the signature to the element the caller will read: for ID "_a1" the URI must be "#_a1".
    // A valid signature over another element, or one with an empty URI, is refused.
    ok = ref != nullptr && ref->uri != nullptr && SameName(ref->uri, ("#" + id).c_str());
  }
  // Also destroys the key, and must come after the last use of ref, which points into the context.
  xmlSecDSigCtxFinalize(&ctx);
  return ok;
}

}  // namespace

void EnsureLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    lasso_init();
    xmlSetGenericErrorFunc(nullptr, SilentXMLError);
    xmlSecErrorsSetCallback(SilentXMLSecError);
    // Covers the "Lasso" log domain only; other GLib messages keep their handlers.
    g_log_set_handler("Lasso", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), SilentGLib,
                      nullptr);
  });
}

kernel::Result<DocPtr> ParseXML(std::string_view text) {
  EnsureLibraries();
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return kernel::Fail("xml parser unavailable");
  xmlDoc* raw = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::string message;
  if (raw == nullptr) {
    // The error belongs to the parser context, so its text is copied before the context is freed.
    const xmlError* err = xmlCtxtGetLastError(parser);
    message = err != nullptr && err->message != nullptr ? kernel::text::Trimmed(err->message) : "invalid xml";
  }
  xmlFreeParserCtxt(parser);
  if (raw == nullptr) return kernel::Fail(message);
  DocPtr doc(raw);
  // Any DOCTYPE leaves a subset on the document, even an empty one. From here on DocPtr frees the
  // tree on each early return.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return kernel::Fail("document type declarations are not accepted");
  }
  if (xmlDocGetRootElement(doc.get()) == nullptr) return kernel::Fail("empty xml");
  return doc;
}

// An element without a namespace does not match, even when its local name does. Prefixes play no
// part, since the namespace URI is compared.
bool IsElement(const xmlNode* n, const char* ns, const char* name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && SameName(n->name, name) && n->ns != nullptr &&
         SameName(n->ns->href, ns);
}

xmlNode* FirstChild(const xmlNode* parent, const char* ns, const char* name) {
  if (parent == nullptr) return nullptr;
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (IsElement(c, ns, name)) return c;
  }
  return nullptr;
}

std::vector<xmlNode*> ChildElements(const xmlNode* parent, const char* ns, const char* name) {
  std::vector<xmlNode*> out;
  if (parent == nullptr) return out;
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (IsElement(c, ns, name)) out.push_back(c);
  }
  return out;
}

std::vector<xmlNode*> Descendants(const xmlNode* root, const char* ns, const char* name) {
  std::vector<xmlNode*> out;
  if (root != nullptr) CollectDescendants(root, ns, name, out);
  return out;
}

// An absent attribute and an empty one look the same to the caller.
std::string Attribute(const xmlNode* n, const char* name) {
  if (n == nullptr) return "";
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Joins the text of all nested elements and does not trim it.
std::string Content(const xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* v = xmlNodeGetContent(n);
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string Thumbprint(const Certificate& cert) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(cert.der.data(), cert.der.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: byte 0x3F gives "3F", and the 20 digest bytes give 40 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

kernel::Result<void> VerifyEnvelopedSignature(xmlNode* element, const std::vector<Certificate>& certs) {
  EnsureLibraries();
  // Looks at direct children only, so the signature of an assertion inside a response is not taken
  // for the response's own.
  auto signatures = ChildElements(element, kNSDSig, "Signature");
  if (signatures.empty()) return kernel::Fail("signature not found");
  if (signatures.size() > 1) return kernel::Fail("signature verification failed");
  const std::string id = Attribute(element, "ID");
  if (id.empty()) return kernel::Fail("signed element has no ID");
  // Starts at the document root, not at element, so that a duplicate ID anywhere in the document
  // is noticed before a reference is resolved.
  if (auto r = RegisterIDs(element->doc, xmlDocGetRootElement(element->doc)); !r) return r;
  // Several certificates allow for a key change at the identity provider. One match is enough; an
  // empty list ends in the failure below.
  for (const auto& cert : certs) {
    if (VerifyWith(signatures.front(), id, cert)) return {};
  }
  return kernel::Fail("signature verification failed");
}

}  // namespace identity::saml
