// `quorvance bridge`: the operator console's companion (serve, pair, peers,
// fingerprint), and otherwise a launcher of the hardware-key helper program.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "base/strings.h"
#include "bridge/commands.h"
#include "bridge/pair.h"
#include "bridge/serve.h"
#include "cmd/quorvance/cli.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/pin_reader.h"
#include "daemon/signals.h"
#include "update/releases.h"

extern char** environ;

namespace quorvance::cmd {
namespace {

constexpr std::string_view kHelperName = "quorvance-fido-bridge";

bool runnableFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The helper on the search path, else beside this executable.
base::Result<std::string> locateBridge() {
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : base::Split(path, ":")) {
      std::string cand = base::JoinPath(dir.empty() ? std::string(".") : dir, std::string(kHelperName));
      if (runnableFile(cand)) return cand;
    }
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string beside = base::JoinPath(base::DirName(std::string(self, static_cast<size_t>(n))),
                                        std::string(kHelperName));
    struct stat st{};
    if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  }
  return base::Fail("quorvance-fido-bridge not found in PATH or next to the quorvance binary");
}

std::string helperAsset() {
#if defined(__aarch64__)
  return std::string(kHelperName) + "-linux-arm64";
#else
  return std::string(kHelperName) + "-linux-amd64";
#endif
}

bridge::PINPrompter terminalPIN() {
  return [](const std::string& label) { return ReadPIN("YubiKey FIDO2 PIN — " + label); };
}

}  // namespace

int RunBridge(const Args& args) {
  if (!args.empty()) {
    const std::string& word = args.front();
    // Asked of this command, not of the helper it may launch.
    if (IsHelpWord(word)) {
      PrintUsage(bridge::BridgeUsage());
      return 0;
    }
    Args rest(args.begin() + 1, args.end());
    if (word == "serve") {
      daemon::SignalContext sig;
      bridge::ServeEnv env{.root = sig.ctx(), .prompt_pin = terminalPIN()};
      return bridge::Serve(rest, env);
    }
    if (word == "pair") return bridge::RunBridgePair(rest, terminalPIN());
    if (word == "peers") return bridge::RunBridgePeers(rest);
    if (word == "fingerprint") return bridge::RunBridgeFingerprint(rest, terminalPIN());
  }
  auto path = locateBridge();
  if (!path) {
    // A download is checked before it runs: the operator is shown where the
    // helper is and where its published digest is, never a piped installer.
    std::string base = update::Settings::FromEnv().download_url + "/" + std::string(kVersion);
    std::string msg = fmt::format(
        "{}\n\nInstall it via:\n  download {}/{} and check its SHA-256 against {}/checksums.sha256 before installing "
        "it as {} on your PATH\n",
        path.error().message(), base, helperAsset(), base, kHelperName);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  std::vector<std::string> argv = {*path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(path->c_str(), cargv.data(), environ);
  Die("exec {}: {}", *path, std::strerror(errno));
}

}  // namespace quorvance::cmd
