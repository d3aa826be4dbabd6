/*
 * Runs the SAML parsers against hostile documents, then against one small metadata document and a
 * few timestamps. The hostile cases share a loop that hands the same XML to ParseResponse, in
 * base64, and to ParseIDPMetadata, bare. A refusal must also keep the planted file content out of
 * the error text.
 */
#include "org/saml/xml.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"

namespace quorvance::org::saml {
namespace {

// Little-endian UTF-16 with its byte order mark: "<" becomes 3C 00. Holds for ASCII input alone,
// since the high byte is fixed at zero.
std::string Utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(SamlXML, RefusesDocumentTypesDeepNestingAndGarbage) {
  base::TempDir dir;
  const std::string secret = "secret-9d1c-content";
  // The entity must point at a file that exists, or a parser that expanded it would have nothing
  // to leak.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("s"), secret, 0644));
  const std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + dir.Join("s") +
                          "\">]><samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\">&x;"
                          "</samlp:Response>";
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // The UTF-16 case also rewrites the XML declaration, so that the named encoding agrees with the
  // bytes.
  struct Case {
    std::string name;
    std::string xml;
  } cases[] = {
      {"external entity", xxe},
      {"external entity in UTF-16", Utf16(std::string(xxe).replace(xxe.find("1.0\""), 4, "1.0\" encoding=\"UTF-16\""))},
      {"deep nesting", deep},
      {"not XML", "hello"},
  };
  ResponseCheck check{.entity_id = "sp", .acs_url = "https://sp/saml/acs", .now = 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(base::Base64Encode(c.xml), check);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
    auto md = ParseIDPMetadata(c.xml);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().message().find(secret), std::string::npos);
  }
  EXPECT_FALSE(ParseResponse("%%% not base64", check));
}

TEST(SamlXML, MetadataAndTimes) {
  const std::string md =
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"https://idp\">"
      "<md:IDPSSODescriptor protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">"
      "<md:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Location=\"https://p\"/>"
      "<md:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect\" Location=\"https://r\"/>"
      "</md:IDPSSODescriptor></md:EntityDescriptor>";
  auto m = ParseIDPMetadata(md);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->entity_id, "https://idp");
  EXPECT_EQ(m->sso_redirect, "https://r");
  EXPECT_FALSE(ParseIDPMetadata("<x/>"));
  // value_or(-1) turns a failed parse into a mismatch. The fraction below is dropped, and the
  // +02:00 offset is refused, not converted.
  EXPECT_EQ(ParseXMLTime("1970-01-01T00:01:00Z").value_or(-1), 60);
  EXPECT_EQ(ParseXMLTime("1970-01-01T00:01:00.250Z").value_or(-1), 60);
  EXPECT_FALSE(ParseXMLTime("1970-01-01T00:01:00+02:00"));
}

}  // namespace
}  // namespace quorvance::org::saml
