#pragma once
// The fake hardware-key helper of tests/fakes as a child process of a test.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/testing.h"

extern char** environ;

namespace quorvance::sealbridge::testing {

// A PIN for tests that look for it in logs: no port, pid, path or time can
// contain it by chance, as they can contain "1234".
inline constexpr const char* kLogPin = "pin-Qz7xW";

inline std::string FakeBridgePath() { return std::string(QV_SOURCE_DIR) + "/tests/fakes/fido-bridge"; }

class FakeBridge {
 public:
  // listen: "unix:<path>" or "tcp:127.0.0.1:0"; extra: more flags.
  FakeBridge(const base::TempDir& dir, std::string listen, std::vector<std::string> extra = {})
      : log_(dir.Join("bridge-" + std::to_string(++seq()) + ".log")), ready_(log_ + ".ready") {
    std::vector<std::string> args = {FakeBridgePath(), "--listen", listen, "--ready", ready_, "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ok_ = pid_ > 0 && base::testing::Eventually([&] { return base::FileExists(ready_); });
    if (ok_ && listen.starts_with("tcp:")) {
      auto r = base::ReadFile(ready_);
      addr_ = "tcp:127.0.0.1:" + (r ? *r : std::string());
    } else {
      addr_ = listen;
    }
  }
  ~FakeBridge() { base::testing::Kill(pid_); }
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }
  // The connection log ("conn op=<op>[ salt=<b64url>]" lines); empty when
  // none was made.
  std::string Log() const {
    auto r = base::ReadFile(log_);
    return r ? *r : std::string();
  }
  const std::string& LogPath() const { return log_; }
  // The log without the salts: "conn op=<op>" lines only.
  std::string Ops() const {
    std::string out;
    for (const auto& line : lines()) out += line.substr(0, line.find(" salt=")) + "\n";
    return out;
  }
  // The salts the helper was sent, in order (base64url).
  std::vector<std::string> Salts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (auto at = line.find(" salt="); at != std::string::npos) out.push_back(line.substr(at + 6));
    }
    return out;
  }

 private:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string log = Log();
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      if (nl == std::string::npos) nl = log.size();
      out.push_back(log.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  static int& seq() {
    static int n = 0;
    return n;
  }
  std::string log_, ready_, addr_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace quorvance::sealbridge::testing
