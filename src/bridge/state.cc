/*
 * Finds the user's home, preferring a non-empty HOME over the password database, and builds state
 * paths and a default label from system lookups.
 */
#include "bridge/state.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fs.h"

namespace quorvance::bridge {
namespace {

base::Result<std::string> userHome() {
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* out = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0) return base::ErrnoError("user home", rc);
  // getpwuid_r returns 0 with a null result when the user has no record.
  if (!out || !out->pw_dir || !*out->pw_dir) return base::Fail("$HOME is not defined");
  // Copied because pw_dir points into buf.
  return std::string(out->pw_dir);
}

}  // namespace

base::Result<std::string> BridgeStateFile(const std::string& name) {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    auto u = userHome();
    if (!u) return base::Wrap(u.error(), "$HOME is empty and os.UserHomeDir failed");
    home = *u;
  }
  return base::JoinPath(base::JoinPath(base::JoinPath(base::JoinPath(home, ".config"), "quorvance"), "bridge"), name);
}

std::string DefaultBridgeLabel() {
  char host[256] = {};
  // The last byte stays zero, so even a cut-off name is terminated.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "quorvance-bridge";
  return std::string(host) + "-bridge";
}

}  // namespace quorvance::bridge
