#pragma once
// The XML side of SAML for the files of this folder only (it carries
// libxml2): safe parsing, element lookup by namespace, the enveloped XML
// signature check against the identity provider's certificates, and the
// certificates themselves. Nothing outside identity/saml includes it.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace identity::saml {

inline constexpr const char* kNSMetadata = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr const char* kNSAssertion = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr const char* kNSProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr const char* kNSDSig = "http://www.w3.org/2000/09/xmldsig#";

// Initialises lasso, libxml2 and xmlsec (OpenSSL) once per process and
// silences their error printing. Safe to call from any thread, any number of
// times.
void EnsureLibraries();

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Parses a document without touching the network, expanding entities or
// accepting a document type declaration (which SAML messages never carry).
// Errors: the parser's message, "document type declarations are not
// accepted", "empty xml" when there is no root element.
kernel::Result<DocPtr> ParseXML(std::string_view text);

// Element tests and lookups by namespace URI and local name.
bool IsElement(const xmlNode* n, const char* ns, const char* name);
xmlNode* FirstChild(const xmlNode* parent, const char* ns, const char* name);
std::vector<xmlNode*> ChildElements(const xmlNode* parent, const char* ns, const char* name);
// Every element of the subtree below root (root excluded) with that name.
std::vector<xmlNode*> Descendants(const xmlNode* root, const char* ns, const char* name);
// The attribute without namespace; "" when absent.
std::string Attribute(const xmlNode* n, const char* name);
// The text content of the element; "" for none.
std::string Content(const xmlNode* n);

struct Certificate;  // service_provider.hpp

// The SHA-1 digest of the DER bytes in upper-case hexadecimal.
std::string Thumbprint(const Certificate& cert);

// Verifies the enveloped XML signature of element: its ds:Signature child
// must have exactly one reference, naming element by its "ID" attribute,
// use only the enveloped-signature and canonicalization transforms, and
// verify with the key of one of certs (tried in order; keys carried by the
// message are never used). IDs of the document are registered first; two
// elements with one ID refuse the document. Errors: "signature not found",
// "signed element has no ID", "duplicate ID %q", "signature verification
// failed".
kernel::Result<void> VerifyEnvelopedSignature(xmlNode* element, const std::vector<Certificate>& certs);

}  // namespace identity::saml
