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
  // The connection log ("conn op=<op>" lines); empty when none was made.
  std::string Log() const {
    auto r = base::ReadFile(log_);
    return r ? *r : std::string();
  }
  const std::string& LogPath() const { return log_; }

 private:
  static int& seq() {
    static int n = 0;
    return n;
  }
  std::string log_, ready_, addr_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace quorvance::sealbridge::testing
