#pragma once
// The approval page: one HTML document with its script, rendered for every
// open prompt. Every button, refusals included, runs the passkey ceremony;
// the verdict word reaches the daemon only inside a verified ceremony.

#include <string>
#include <string_view>

namespace quorvance::auth::browser {

struct PageInputs {
  std::string id;
  std::string kind;  // "assert" or "register"
  std::string mode;  // "admin", "unseal" or "exec"
  std::string title;
  std::string detail;
  std::string nonce;  // script and style nonce of the page's CSP
  std::string key;    // sent back with begin and finish: binds them to this load
  std::string code;   // registration: the code the terminal shows too
};

// The document, with each input escaped for its place.
std::string RenderPage(const PageInputs& in);
// The Content-Security-Policy header that goes with it.
std::string PagePolicy(const std::string& nonce);

// Text safe inside HTML content and quoted attribute values.
std::string HTMLEscape(std::string_view s);

}  // namespace quorvance::auth::browser
