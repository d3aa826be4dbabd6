/*
 * Rewrites an agent's command line so that it starts with the intent tools, choosing by the last
 * path component of argv[0]. For pi the extension source is first written to a temporary file and
 * passed by name; for claude the server's JSON and the guidance text travel in the arguments
 * themselves. What is added goes right after argv[0], ahead of the caller's own arguments. A
 * failed staging is only logged, and the agent's command line is then returned as it came.
 */
#include "supervisor/intent_inject.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "intent/texts.h"
#include "proc/lineage.h"

namespace quorvance::supervisor {

std::string IntentMCPInlineConfig(const std::string& broker_addr, const std::string& self_exe) {
  base::JsonWriter w;
  w.BeginObject().Key("mcpServers").BeginObject().Key("quorvance-intent").BeginObject();
  w.Key("args").BeginArray().String("intent-mcp").String("--broker").String("http://" + broker_addr).EndArray();
  w.Member("command", self_exe.empty() ? std::string("quorvance") : self_exe);
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

base::Result<std::string> WritePiIntentExtension() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string path = dir + "/quorvance-intent-XXXXXX.ts";
  // mkstemps fills in the six X's in place, so path holds the real name afterwards. The 3 is the
  // length of ".ts" and must change with the suffix.
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string_view src = intent::PiExtensionSource();
  while (!src.empty()) {
    ssize_t n = ::write(fd, src.data(), src.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno before the message is made.
      int e = errno;
      ::close(fd);
      return base::Fail(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    src.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return path;
}

std::vector<std::string> InjectIntentMCP(const std::vector<std::string>& argv, const std::string& broker_addr,
                                         const std::function<void(const std::string&)>& log) {
  if (argv.empty()) return argv;
  // Trailing slashes go first, or the last component would be empty: "/opt/claude/" becomes
  // "/opt/claude", then "claude". A lone "/" is kept.
  std::string base = argv[0];
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (auto slash = base.rfind('/'); slash != std::string::npos && base.size() > 1) base = base.substr(slash + 1);
  if (base == "pi") {
    auto path = WritePiIntentExtension();
    if (!path) {
      log(fmt::format("==> intent plane: could not stage pi extension ({}) — pi runs without intent tools",
                      path.error().message()));
      return argv;
    }
    std::vector<std::string> out{argv[0], "-e", *path};
    out.insert(out.end(), argv.begin() + 1, argv.end());
    log(fmt::format(
        "==> intent plane: loaded quorvance-intent pi extension (declare_intent / query_policy / request_approval) "
        "via -e {}",
        *path));
    return out;
  }
  if (base == "claude") {
    std::string self = proc::SelfExe();
    // /proc/self/exe names the program of whichever process opens it, so another process given
    // this path would start itself; the bare name is passed instead.
    if (self == "/proc/self/exe") self = "quorvance";
    std::vector<std::string> out{argv[0], "--mcp-config", IntentMCPInlineConfig(broker_addr, self),
                                 "--append-system-prompt", std::string(intent::GuidanceText())};
    out.insert(out.end(), argv.begin() + 1, argv.end());
    log("==> intent plane: registered quorvance-intent MCP with claude + appended usage guidance (declare_intent / "
        "query_policy / request_approval)");
    return out;
  }
  log(fmt::format(
      "==> intent plane: no auto-registration for {} — run `quorvance intent-mcp --print-config` to add it manually",
      base::Quote(base)));
  return argv;
}

}  // namespace quorvance::supervisor
