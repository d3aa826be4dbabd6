#pragma once
// The SAML documents this service reads and writes: identity-provider
// metadata, the service provider's own metadata, the redirect-bound
// authentication request, and the posted response, whose identity is read
// only from the one assertion its verified signature covers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::org::saml {

inline constexpr std::string_view kBindingRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kBindingPost = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
// Clock difference tolerated between the identity provider and this host.
inline constexpr int64_t kClockSkewSeconds = 60;
// Element nesting allowed in any document read here.
inline constexpr int kMaxXMLDepth = 64;

// Set on errors whose message is the private reason a response was refused
// (as opposed to a document that did not parse at all).
inline constexpr base::Sentinel kErrInvalidResponse{"invalid SAML response"};

struct IDPMetadata {
  std::string entity_id;
  std::string sso_redirect;            // the HTTP-Redirect single-sign-on location; "" when none
  std::vector<std::string> certs_pem;  // signing certificates
};

// Parses an identity provider's metadata (an EntityDescriptor, or the first
// one with an IDPSSODescriptor inside an EntitiesDescriptor).
base::Result<IDPMetadata> ParseIDPMetadata(std::string_view xml);

struct SPInfo {
  std::string entity_id;
  std::string acs_url;
  std::string cert_pem;
  std::string key_pem;  // PKCS #1
};

// The service provider's metadata, indented by two spaces.
base::Result<std::string> SPMetadataXML(const SPInfo& sp);

struct RedirectRequest {
  std::string id;
  std::string url;
};

// An authentication request for the identity provider's redirect location
// asking for a POSTed response, rendered as a signed redirect URL carrying
// relay_state.
base::Result<RedirectRequest> MakeRedirectRequest(const SPInfo& sp, const IDPMetadata& idp, bool force_authn,
                                                  std::string_view relay_state, int64_t now);

struct Attribute {
  std::string name;
  std::string friendly_name;
  std::vector<std::string> values;
};

struct Assertion {
  std::string id;
  std::string name_id;
  std::vector<std::string> in_response_to;  // of the subject confirmations carrying data, in order
  std::vector<Attribute> attributes;        // every attribute statement's, in order
  int64_t not_on_or_after = 0;              // the earliest expiry the assertion states
};

struct ResponseCheck {
  std::string entity_id;  // our audience
  std::string acs_url;    // the response's Destination and the bearer's Recipient
  IDPMetadata idp;
  int64_t now = 0;
};

// Parses and validates a base64 SAMLResponse. Errors carrying
// kErrInvalidResponse hold the private reason of a refusal.
base::Result<Assertion> ParseResponse(std::string_view saml_response_b64, const ResponseCheck& check);

// Parses an XML timestamp (xs:dateTime in UTC, fractions allowed) to Unix
// seconds.
base::Result<int64_t> ParseXMLTime(std::string_view text);

}  // namespace quorvance::org::saml
