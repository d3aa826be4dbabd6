/*
 * Reads and writes the four SAML documents over libxml2, xmlSec, OpenSSL and zlib. Both readers go
 * through parseSafe, which initialises the libraries, refuses document types and bounds nesting
 * before a tree is handed on; verifyEnveloped relies on that initialisation and on the IDs
 * registerIDs has entered. ParseResponse settles which element a signature covers before it reads
 * issuer, conditions, subject or attributes, and the certificates it verifies with are those
 * ParseIDPMetadata collected. In the other direction, SPMetadataXML and MakeRedirectRequest build
 * XML by formatting, so caller-supplied names and URLs pass through xmlEscape.
 */
#include "org/saml/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
#include <zlib.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace quorvance::org::saml {
namespace {

// The namespace URIs are compared byte for byte by is(), and some are also written into the
// documents produced here, so a change affects both reading and writing.
constexpr std::string_view kNsProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kNsAssertion = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr std::string_view kNsMetadata = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr std::string_view kNsDSig = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
// Sent as SigAlg in the redirect URL. It has to name the algorithm signRsaSha256 really uses,
// because the receiver picks its verification method from it.
constexpr std::string_view kSigAlgRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// The document owns its whole tree: every xmlNode pointer handed around below is borrowed and
// dangles once the DocPtr is gone. Results are therefore copied into std::string before a parser
// returns.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// The message is the private reason alone; the sentinel marks it a refusal.
base::Error invalid(std::string why) { return base::Error(std::move(why), kErrInvalidResponse); }

// call_once makes concurrent first callers wait until setup has finished. The order matters:
// libxml2 comes up first, then xmlSec, then the crypto backend that xmlSec drives.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // Library diagnostics would reach the daemon's stderr unstructured;
    // every failure is reported through the results instead.
    xmlSecErrorsDefaultCallbackEnableOutput(0);
    xmlSecInit();
    xmlSecCryptoAppInit(nullptr);
    xmlSecCryptoInit();
  });
}

std::string_view sv(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// Matches on the namespace URI rather than the prefix, so saml:Issuer and saml2:Issuer are equal
// when both prefixes are bound to the same URI. An element in no namespace never matches.
bool is(const xmlNode* n, std::string_view ns, std::string_view name) {
  return n && n->type == XML_ELEMENT_NODE && sv(n->name) == name && n->ns && sv(n->ns->href) == ns;
}

// Looks only at attributes without a namespace. A missing attribute and an empty one both give "";
// use hasAttr where the difference matters.
std::string attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return "";
  std::string out(reinterpret_cast<char*>(v));
  xmlFree(v);
  return out;
}

bool hasAttr(const xmlNode* n, const char* name) {
  return xmlHasNsProp(n, reinterpret_cast<const xmlChar*>(name), nullptr) != nullptr;
}

// Joins the text of the element and its descendants and leaves comments out: "ab<!-- x -->cd"
// reads as "abcd", not as "ab". Reading just the first text node would cut such a value short,
// although canonicalization without comments gives both spellings the same digest.
std::string text(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return "";
  std::string out(reinterpret_cast<char*>(v));
  xmlFree(v);
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Looks at direct children only, in document order, so an element of the same name buried deeper
// is not picked up. A null n gives an empty list, which lets lookups be chained.
std::vector<xmlNode*> children(const xmlNode* n, std::string_view ns, std::string_view name) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (is(c, ns, name)) out.push_back(c);
  }
  return out;
}

xmlNode* child(const xmlNode* n, std::string_view ns, std::string_view name) {
  auto all = children(n, ns, name);
  return all.empty() ? nullptr : all.front();
}

// Any document type declaration ends the parse: no DTD, no entity, nothing
// fetched, whatever the document's encoding hides from a byte search.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The parser context is the only state a SAX callback shares with parseSafe, so its _private
  // field serves as the flag for "a declaration was seen". Any non-null value will do; it is never
  // dereferenced.
  auto* p = static_cast<xmlParserCtxt*>(ctx);
  p->_private = reinterpret_cast<void*>(1);
  xmlStopParser(p);
}
void refuseEntity(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuseDoctype(ctx, nullptr, nullptr, nullptr);
}

// Walks with an explicit stack instead of recursion, so deep input cannot exhaust the call stack.
// The root counts as depth 1: 64 levels pass and 65 are refused. It returns at the first node past
// the limit, so a result above kMaxXMLDepth means "too deep" and not the true depth.
int maxDepth(const xmlNode* root) {
  int best = 0;
  std::vector<std::pair<const xmlNode*, int>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    if (d > kMaxXMLDepth) return d;
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) stack.push_back({c, d + 1});
    }
  }
  return best;
}

base::Result<DocPtr> parseSafe(std::string_view xml) {
  initOnce();
  // A cheap first pass over the raw bytes. It also refuses a document that merely contains these
  // strings inside a comment or CDATA section. Text in an encoding such as UTF-16 slips past it
  // and is left to the callbacks set below.
  if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("<!ENTITY") != std::string_view::npos) {
    return base::Fail("document type declarations are not accepted");
  }
  // libxml2 takes the length as an int, so this check must precede the cast further down.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return base::Fail("document too large");
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt*)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt) return base::Fail("xml parser");
  // The handler table belongs to this context alone, so replacing its entries does not affect
  // other parsers in the process.
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->externalSubset = refuseDoctype;
  ctxt->sax->entityDecl = refuseEntity;
  ctxt->_private = nullptr;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "saml.xml", nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Tested before well-formedness because stopping the parser also leaves the document incomplete;
  // the other order would report a refused declaration as malformed XML.
  if (ctxt->_private != nullptr || (doc && (doc->intSubset || doc->extSubset))) {
    return base::Fail("document type declarations are not accepted");
  }
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string msg = e && e->message ? trim(e->message) : "not well-formed";
    return base::Fail("malformed XML: " + msg);
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return base::Fail("empty XML document");
  if (maxDepth(root) > kMaxXMLDepth) return base::Fail("XML nested too deeply");
  return doc;
}

// Returns the base64 of the first certificate block with line breaks removed, or "" when a marker
// is missing. The search for the end starts after the BEGIN line, so text before the block is
// ignored.
std::string certBody(std::string_view pem) {
  std::string out;
  size_t b = pem.find("-----BEGIN CERTIFICATE-----");
  if (b == std::string_view::npos) return out;
  b = pem.find('\n', b);
  size_t e = pem.find("-----END CERTIFICATE-----", b);
  if (b == std::string_view::npos || e == std::string_view::npos) return out;
  for (char c : pem.substr(b, e - b)) {
    if (!isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// PEM wants lines of 64 characters: a body of 130 becomes lines of 64, 64 and 2. The input must
// already be free of whitespace, or the line lengths would come out wrong.
std::string pemOf(std::string_view der_b64) {
  std::string body;
  for (size_t i = 0; i < der_b64.size(); i += 64) body += std::string(der_b64.substr(i, 64)) + "\n";
  return "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
}

// Escapes both quote characters as well as the markup ones, so the result fits in element text and
// in attribute values. Apply it once per value; a second pass would turn &amp; into &amp;amp;.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Formats Unix seconds in UTC, for example 0 as 1970-01-01T00:00:00Z. This is a form ParseXMLTime
// reads back.
std::string xmlTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<std::string> rawDeflate(std::string_view in) {
  z_stream z{};
  // Negative window bits select a raw deflate stream without the zlib header and checksum, which
  // is the form the HTTP-Redirect binding calls for.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("deflate");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  // Anything but Z_STREAM_END is then an error and not a request for more room.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Released before rc is examined so that success and failure both free the stream.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail("deflate");
  return out;
}

base::Result<std::string> signRsaSha256(std::string_view key_pem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  if (!bio) return base::Fail("sp key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return base::Fail("sp key: not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  // Called with a null buffer, EVP_DigestSign only reports the maximum signature size in n. The
  // second call signs and sets n to the length actually written, hence the final resize.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail("sign request");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail("sign request");
  }
  sig.resize(n);
  return sig;
}

// Verifies sig (a Signature element that is the child of parent) with one
// of the identity provider's certificates, and that its one reference
// names parent itself.
base::Status verifyEnveloped(xmlNode* sig, xmlNode* parent, const std::vector<std::string>& certs) {
  // Without an ID there is nothing a reference could name, and the comparison below would accept a
  // bare "#".
  std::string id = attr(parent, "ID");
  if (id.empty()) return base::Fail("signed element has no ID");
  // This text is what the caller sees when certs is empty. Otherwise each failed attempt
  // overwrites it, so the reason returned is that of the last certificate tried.
  std::string last = "no signing certificate in the identity provider's metadata";
  for (const auto& pem : certs) {
    // A context holds the key and the outcome of one verification, so each certificate gets a
    // fresh one. Trying them in turn lets a provider publish an old and a new key side by side
    // during a rollover.
    std::unique_ptr<xmlSecDSigCtx, decltype(&xmlSecDSigCtxDestroy)> ctx(xmlSecDSigCtxCreate(nullptr),
                                                                        xmlSecDSigCtxDestroy);
    if (!ctx) return base::Fail("signature context");
    // Only same-document references through the usual SAML transforms: no
    // XPath, XSLT or external resources, no SHA-1.
    ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    // xmlSec takes an empty list to mean that every transform is allowed; the first entry enabled
    // turns it into an allow-list. A signature using an algorithm absent from it fails to verify.
    for (auto t : {xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId, xmlSecTransformInclC14NId,
                   xmlSecTransformInclC14NWithCommentsId, xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id,
                   xmlSecTransformRsaSha512Id}) {
      xmlSecDSigCtxEnableSignatureTransform(ctx.get(), t);
    }
    // A separate list for what may be applied to the referenced element. The enveloped transform
    // appears only here: it takes the Signature out of its parent before digesting, since a
    // signature cannot cover itself.
    for (auto t : {xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
                   xmlSecTransformInclC14NId, xmlSecTransformInclC14NWithCommentsId, xmlSecTransformSha256Id,
                   xmlSecTransformSha384Id, xmlSecTransformSha512Id}) {
      xmlSecDSigCtxEnableReferenceTransform(ctx.get(), t);
    }
    // With signKey set beforehand, xmlSec does not go looking for a key in the signature's own
    // KeyInfo. That ties the result to the provider's metadata and not to a key the message brings
    // along.
    ctx->signKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(pem.data()),
                                                static_cast<xmlSecSize>(pem.size()), xmlSecKeyDataFormatCertPem,
                                                nullptr, nullptr, nullptr);
    if (!ctx->signKey) {
      last = "identity provider certificate does not load";
      continue;
    }
    // Both tests are needed: a negative return means processing failed, while a signature that
    // simply does not match returns normally and shows only in status.
    if (xmlSecDSigCtxVerify(ctx.get(), sig) < 0 || ctx->status != xmlSecDSigStatusSucceeded) {
      last = "signature did not verify";
      continue;
    }
    // From here on the signature itself is valid, and the question is what it covers. For a parent
    // with ID "abc" the reference must be exactly "#abc"; an empty URI, meaning the whole
    // document, is refused. Another certificate could not change the references, so these failures
    // return at once instead of continuing.
    if (xmlSecPtrListGetSize(&ctx->signedInfoReferences) != 1) return base::Fail("signature has several references");
    auto* ref = static_cast<xmlSecDSigReferenceCtx*>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
    if (!ref || sv(ref->uri) != "#" + id) return base::Fail("signature does not cover its parent");
    return {};
  }
  return base::Fail(last);
}

// Every ID (and xml:id) of the document, registered for the signature's
// reference; a value seen twice refuses the document.
base::Status registerIDs(xmlDoc* doc, xmlNode* root) {
  // ID and xml:id values share this one set, so the same value in both forms is a duplicate too.
  // Uniqueness is what makes "#value" point at a single element; otherwise the element verified
  // and the element read could differ.
  std::set<std::string> seen;
  std::vector<xmlNode*> stack{root};
  while (!stack.empty()) {
    xmlNode* n = stack.back();
    stack.pop_back();
    for (xmlAttr* a = n->properties; a; a = a->next) {
      bool plain = a->ns == nullptr && sv(a->name) == "ID";
      bool xmlid = a->ns && sv(a->ns->href) == sv(XML_XML_NAMESPACE) && sv(a->name) == "id";
      if (!plain && !xmlid) continue;
      xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
      // An empty attribute has no child nodes and yields null, which is recorded as "". Two empty
      // IDs therefore collide like any other pair.
      std::string value = v ? reinterpret_cast<char*>(v) : "";
      xmlFree(v);
      if (!seen.insert(value).second) return base::Fail("duplicate ID " + value);
      // Without a DTD, libxml2 does not know that a plain ID attribute is of type ID, so "#value"
      // would not resolve. It recognises xml:id by itself while parsing, so that form is only
      // checked for duplicates.
      if (plain && xmlGetID(doc, reinterpret_cast<const xmlChar*>(value.c_str())) == nullptr) {
        xmlAddID(nullptr, doc, reinterpret_cast<const xmlChar*>(value.c_str()), a);
      }
    }
    for (xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    }
  }
  return {};
}

// Counts at any depth, root included, unlike children(). ParseResponse needs this to notice
// elements tucked away in places it does not otherwise look.
size_t countElements(xmlNode* root, std::string_view ns, std::string_view name) {
  size_t n = 0;
  std::vector<xmlNode*> stack{root};
  while (!stack.empty()) {
    xmlNode* x = stack.back();
    stack.pop_back();
    if (is(x, ns, name)) ++n;
    for (xmlNode* c = x->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    }
  }
  return n;
}

// Checks a NotBefore/NotOnOrAfter pair on n; *expiry takes the earlier
// NotOnOrAfter. require_end: the element must state an end.
base::Status timeWindow(const xmlNode* n, int64_t now, bool require_end, int64_t* expiry, std::string_view what) {
  // The skew widens the window at both ends. With now = 1000 and a skew of 60, a NotBefore of 1060
  // passes and 1061 is refused; a NotOnOrAfter of 941 passes and 940 counts as expired. An
  // attribute that is present but unreadable refuses, and is not treated as absent.
  if (hasAttr(n, "NotBefore")) {
    auto nb = ParseXMLTime(attr(n, "NotBefore"));
    if (!nb) return base::Fail(fmt::format("{} NotBefore unreadable", what));
    if (now + kClockSkewSeconds < *nb) return base::Fail(fmt::format("{} not yet valid", what));
  }
  if (hasAttr(n, "NotOnOrAfter")) {
    auto na = ParseXMLTime(attr(n, "NotOnOrAfter"));
    if (!na) return base::Fail(fmt::format("{} NotOnOrAfter unreadable", what));
    if (now - kClockSkewSeconds >= *na) return base::Fail(fmt::format("{} expired", what));
    // Zero stands for "no expiry yet", so the first end found is always taken and later ones only
    // lower it. The value stored is the stated time, without the skew.
    if (*expiry == 0 || *na < *expiry) *expiry = *na;
  } else if (require_end) {
    return base::Fail(fmt::format("{} has no NotOnOrAfter", what));
  }
  return {};
}

}  // namespace

base::Result<int64_t> ParseXMLTime(std::string_view s) {
  struct tm tm {};
  std::string str(s);
  const char* rest = strptime(str.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return base::Fail("bad time");
  // A fraction needs at least one digit and is dropped, so 12:00:00.9Z gives the same second as
  // 12:00:00Z. The final "Z" is required and nothing may follow it; offsets such as +01:00 are
  // refused, which is why timegm can read the fields as UTC.
  if (*rest == '.') {
    ++rest;
    if (!isdigit(static_cast<unsigned char>(*rest))) return base::Fail("bad time");
    while (isdigit(static_cast<unsigned char>(*rest))) ++rest;
  }
  if (std::string_view(rest) != "Z") return base::Fail("bad time");
  return static_cast<int64_t>(timegm(&tm));
}

base::Result<IDPMetadata> ParseIDPMetadata(std::string_view xml) {
  auto doc = parseSafe(xml);
  if (!doc) return base::Fail(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  xmlNode* ed = nullptr;
  if (is(root, kNsMetadata, "EntityDescriptor")) {
    ed = root;
  } else if (is(root, kNsMetadata, "EntitiesDescriptor")) {
    // Only direct children are examined, so an EntityDescriptor inside a nested EntitiesDescriptor
    // is not found.
    for (xmlNode* c : children(root, kNsMetadata, "EntityDescriptor")) {
      if (child(c, kNsMetadata, "IDPSSODescriptor")) {
        ed = c;
        break;
      }
    }
  } else {
    return base::Fail("not SAML metadata");
  }
  xmlNode* idp = ed ? child(ed, kNsMetadata, "IDPSSODescriptor") : nullptr;
  if (!idp) return base::Fail("no IDPSSODescriptor");
  IDPMetadata md;
  md.entity_id = attr(ed, "entityID");
  if (md.entity_id.empty()) return base::Fail("no entityID");
  for (xmlNode* kd : children(idp, kNsMetadata, "KeyDescriptor")) {
    // A KeyDescriptor without a use attribute serves both purposes, so only those marked for
    // encryption are skipped.
    if (attr(kd, "use") == "encryption") continue;
    for (xmlNode* ki : children(kd, kNsDSig, "KeyInfo")) {
      for (xmlNode* xd : children(ki, kNsDSig, "X509Data")) {
        for (xmlNode* xc : children(xd, kNsDSig, "X509Certificate")) {
          std::string b64;
          for (char c : text(xc)) {
            if (!isspace(static_cast<unsigned char>(c))) b64 += c;
          }
          // The decoded bytes are discarded; the call only checks the encoding, and the base64
          // text itself is rewrapped as PEM. One bad certificate fails the whole metadata instead
          // of being dropped quietly.
          if (!base::Base64Decode(b64)) return base::Fail("bad X509Certificate");
          md.certs_pem.push_back(pemOf(b64));
        }
      }
    }
  }
  // The first redirect location wins. Finding none is not an error here: sso_redirect stays "" and
  // MakeRedirectRequest refuses later.
  for (xmlNode* sso : children(idp, kNsMetadata, "SingleSignOnService")) {
    if (attr(sso, "Binding") == kBindingRedirect) {
      md.sso_redirect = attr(sso, "Location");
      break;
    }
  }
  return md;
}

base::Result<std::string> SPMetadataXML(const SPInfo& sp) {
  std::string body = certBody(sp.cert_pem);
  if (body.empty()) return base::Fail("sp certificate is not PEM");
  std::string cert_lines;
  // Twelve spaces place the base64 one level inside X509Certificate. Whitespace is insignificant
  // in base64 content, so the indentation does not change the certificate.
  for (size_t i = 0; i < body.size(); i += 64) {
    cert_lines += "            " + body.substr(i, 64) + "\n";
  }
  return fmt::format(
      "<md:EntityDescriptor xmlns:md=\"{}\" entityID=\"{}\">\n"
      "  <md:SPSSODescriptor AuthnRequestsSigned=\"true\" WantAssertionsSigned=\"true\" "
      "protocolSupportEnumeration=\"{}\">\n"
      "    <md:KeyDescriptor use=\"signing\">\n"
      "      <ds:KeyInfo xmlns:ds=\"{}\">\n"
      "        <ds:X509Data>\n"
      "          <ds:X509Certificate>\n{}          </ds:X509Certificate>\n"
      "        </ds:X509Data>\n"
      "      </ds:KeyInfo>\n"
      "    </md:KeyDescriptor>\n"
      "    <md:AssertionConsumerService Binding=\"{}\" Location=\"{}\" index=\"1\"/>\n"
      "  </md:SPSSODescriptor>\n"
      "</md:EntityDescriptor>\n",
      kNsMetadata, xmlEscape(sp.entity_id), kNsProtocol, kNsDSig, cert_lines, kBindingPost, xmlEscape(sp.acs_url));
}

base::Result<RedirectRequest> MakeRedirectRequest(const SPInfo& sp, const IDPMetadata& idp, bool force_authn,
                                                  std::string_view relay_state, int64_t now) {
  if (idp.sso_redirect.empty()) return base::Fail("identity provider has no HTTP-Redirect single sign-on location");
  unsigned char rnd[20];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Fail("request id");
  RedirectRequest r;
  // The prefix is needed because an XML ID may not begin with a digit, which plain hex could. The
  // id is returned beside the URL so the caller can compare it with Assertion::in_response_to.
  r.id = "id-" + base::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
  std::string xml = fmt::format(
      "<samlp:AuthnRequest xmlns:samlp=\"{}\" xmlns:saml=\"{}\" ID=\"{}\" Version=\"2.0\" IssueInstant=\"{}\" "
      "Destination=\"{}\" AssertionConsumerServiceURL=\"{}\" ProtocolBinding=\"{}\"{}>"
      "<saml:Issuer>{}</saml:Issuer></samlp:AuthnRequest>",
      kNsProtocol, kNsAssertion, r.id, xmlTime(now), xmlEscape(idp.sso_redirect), xmlEscape(sp.acs_url), kBindingPost,
      force_authn ? " ForceAuthn=\"true\"" : "", xmlEscape(sp.entity_id));
  auto deflated = rawDeflate(xml);
  if (!deflated) return base::Fail(deflated.error());
  // The signature covers this exact string, so the order SAMLRequest, RelayState, SigAlg and the
  // escaping must stay as they are. An empty relay state is left out altogether, not sent as an
  // empty parameter, and Signature is appended only after signing.
  std::string query = "SAMLRequest=" + base::QueryEscape(base::Base64Encode(*deflated));
  if (!relay_state.empty()) query += "&RelayState=" + base::QueryEscape(relay_state);
  query += "&SigAlg=" + base::QueryEscape(kSigAlgRsaSha256);
  auto sig = signRsaSha256(sp.key_pem, query);
  if (!sig) return base::Fail(sig.error());
  query += "&Signature=" + base::QueryEscape(base::Base64Encode(*sig));
  // A location that already has a query, such as one ending in "?tenant=a", is continued with "&"
  // so that its own parameters survive.
  r.url = idp.sso_redirect + (idp.sso_redirect.find('?') == std::string::npos ? "?" : "&") + query;
  return r;
}

base::Result<Assertion> ParseResponse(std::string_view b64, const ResponseCheck& check) {
  // Posted base64 may be wrapped into lines, so whitespace is dropped before decoding.
  std::string compact;
  for (char c : b64) {
    if (!isspace(static_cast<unsigned char>(c))) compact += c;
  }
  auto xml = base::Base64Decode(compact);
  if (!xml) return base::Fail("SAMLResponse is not base64");
  auto parsed = parseSafe(*xml);
  if (!parsed) return base::Fail(parsed.error());
  xmlDoc* doc = parsed->get();
  xmlNode* resp = xmlDocGetRootElement(doc);
  if (!is(resp, kNsProtocol, "Response")) return base::Fail("not a SAML Response");
  // Must run before any verification, which resolves references through these IDs. From this step
  // on every failure goes through invalid() and carries kErrInvalidResponse; the earlier ones do
  // not.
  if (auto s = registerIDs(doc, resp); !s) return base::Fail(invalid(s.error().message()));
  if (attr(resp, "Destination") != check.acs_url) {
    return base::Fail(invalid(fmt::format("Destination {:?} is not {:?}", attr(resp, "Destination"), check.acs_url)));
  }
  xmlNode* status = child(resp, kNsProtocol, "Status");
  xmlNode* code = status ? child(status, kNsProtocol, "StatusCode") : nullptr;
  if (!code || attr(code, "Value") != kStatusSuccess) return base::Fail(invalid("response status is not success"));
  if (countElements(resp, kNsAssertion, "EncryptedAssertion") != 0) {
    return base::Fail(invalid("encrypted assertions are not accepted"));
  }
  // The count spans the whole tree and the lookup below takes direct children only. Together they
  // ensure that the assertion read is the only one in the document, with no second copy elsewhere
  // that a signature might refer to.
  if (countElements(resp, kNsAssertion, "Assertion") != 1) {
    return base::Fail(invalid("response must hold exactly one assertion"));
  }
  xmlNode* as = child(resp, kNsAssertion, "Assertion");
  if (!as) return base::Fail(invalid("the assertion is not a child of the response"));

  // The identity comes only from the assertion a verified signature covers:
  // its own, or the response's, which holds it.
  auto asigs = children(as, kNsDSig, "Signature");
  auto rsigs = children(resp, kNsDSig, "Signature");
  if (asigs.size() > 1 || rsigs.size() > 1) return base::Fail(invalid("several signatures on one element"));
  base::Status covered = base::Fail("response is not signed");
  if (asigs.size() == 1) covered = verifyEnveloped(asigs.front(), as, check.idp.certs_pem);
  // Tried when the assertion is unsigned or its own signature failed, so one good signature of the
  // two is enough. If both fail, the reason reported is the response's.
  if (!covered && rsigs.size() == 1) covered = verifyEnveloped(rsigs.front(), resp, check.idp.certs_pem);
  if (!covered) return base::Fail(invalid(covered.error().message()));

  // The response's Issuer is optional but must match when present, whereas the assertion's own
  // Issuer is required.
  if (xmlNode* iss = child(resp, kNsAssertion, "Issuer"); iss && trim(text(iss)) != check.idp.entity_id) {
    return base::Fail(invalid("response issuer is not the identity provider"));
  }
  xmlNode* iss = child(as, kNsAssertion, "Issuer");
  if (!iss || trim(text(iss)) != check.idp.entity_id) {
    return base::Fail(invalid("assertion issuer is not the identity provider"));
  }

  Assertion out;
  out.id = attr(as, "ID");
  xmlNode* cond = child(as, kNsAssertion, "Conditions");
  if (!cond) return base::Fail(invalid("assertion has no conditions"));
  // Conditions may omit an end; the bearer confirmation below must state one, so an accepted
  // assertion still gets its expiry from there.
  if (auto s = timeWindow(cond, check.now, false, &out.not_on_or_after, "assertion"); !s) {
    return base::Fail(invalid(s.error().message()));
  }
  auto restrictions = children(cond, kNsAssertion, "AudienceRestriction");
  if (restrictions.empty()) return base::Fail(invalid("assertion has no audience restriction"));
  // Every restriction must be met, but any one Audience inside it is enough. Restrictions {A, B}
  // and {B} admit B and refuse A.
  for (xmlNode* ar : restrictions) {
    bool ours = false;
    for (xmlNode* a : children(ar, kNsAssertion, "Audience")) ours = ours || trim(text(a)) == check.entity_id;
    if (!ours) return base::Fail(invalid(fmt::format("audience is not {:?}", check.entity_id)));
  }

  xmlNode* subject = child(as, kNsAssertion, "Subject");
  if (!subject) return base::Fail(invalid("assertion has no subject"));
  // A subject without a NameID is not refused; name_id then stays "" and the caller has to allow
  // for that.
  if (xmlNode* nid = child(subject, kNsAssertion, "NameID")) out.name_id = trim(text(nid));
  bool bearer_ok = false;
  std::string bearer_err = "no bearer subject confirmation";
  for (xmlNode* sc : children(subject, kNsAssertion, "SubjectConfirmation")) {
    xmlNode* data = child(sc, kNsAssertion, "SubjectConfirmationData");
    if (!data) continue;
    // Recorded before the method and validity tests, so the list also holds values from
    // confirmations that are not bearer or were not accepted, with "" where the attribute is
    // missing.
    out.in_response_to.push_back(attr(data, "InResponseTo"));
    // One valid bearer confirmation suffices. After it the loop goes on only to collect
    // InResponseTo values, and later confirmations no longer affect the expiry.
    if (attr(sc, "Method") != kBearer || bearer_ok) continue;
    if (attr(data, "Recipient") != check.acs_url) {
      bearer_err = fmt::format("recipient {:?} is not {:?}", attr(data, "Recipient"), check.acs_url);
      continue;
    }
    // Starts from the expiry of the conditions so that timeWindow keeps the earlier of the two:
    // conditions ending at 2000 and a bearer ending at 1500 give 1500. It is copied back only once
    // this confirmation is accepted.
    int64_t until = out.not_on_or_after;
    if (auto s = timeWindow(data, check.now, true, &until, "subject confirmation"); !s) {
      bearer_err = s.error().message();
      continue;
    }
    out.not_on_or_after = until;
    bearer_ok = true;
  }
  if (!bearer_ok) return base::Fail(invalid(bearer_err));

  // Attributes repeated under the same name stay separate entries, in document order; nothing is
  // merged. One without values is kept with an empty list.
  for (xmlNode* st : children(as, kNsAssertion, "AttributeStatement")) {
    for (xmlNode* a : children(st, kNsAssertion, "Attribute")) {
      Attribute at{.name = attr(a, "Name"), .friendly_name = attr(a, "FriendlyName")};
      for (xmlNode* v : children(a, kNsAssertion, "AttributeValue")) at.values.push_back(trim(text(v)));
      out.attributes.push_back(std::move(at));
    }
  }
  return out;
}

}  // namespace quorvance::org::saml
