#pragma once
// A daemon on the Linux enforcer, for the guest's road tests: its state in
// "<dir>/state", its peer listener on a loopback port, its standard error
// in "<dir>/stderr"; stopped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/fs.h"
#include "runner.h"

namespace quorvance::testing {

class GuestDaemon {
 public:
  // Writes the launch configuration; the caller prepares the state
  // directory before Start.
  explicit GuestDaemon(const base::TempDir& dir)
      : state(dir.Join("state")), port(FreePort()), noise_port(FreePort()), dir_(dir.path()) {
    std::filesystem::create_directories(state);
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                "enforcer: linux\nnoise_listen: " + NoiseAddr() + "\n", 0644);
    addr = "127.0.0.1:" + std::to_string(port);
  }
  ~GuestDaemon() {
    if (pid > 0) Terminate(pid, base::testing::kGuestStopLimit);
  }
  GuestDaemon(const GuestDaemon&) = delete;
  GuestDaemon& operator=(const GuestDaemon&) = delete;

  void Start(const std::string& home) {
    home_ = home;
    std::map<std::string, std::string> all = env;
    all.insert({{"QUORVANCE_STATE_DIR", state}, {"HOME", home}, {"QUORVANCE_SERVE_CONFIG", dir_ + "/serve.yaml"}});
    pid = Spawn({kBinary, "serve", "--addr", addr, "--sleepable", "off"}, all, dir_ + "/stderr");
  }
  // Starts it again as the last Start did, after a stop, with a new log:
  // nothing the last one wrote is read as the new one's.
  void Restart() {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/stderr", ec);
    Start(home_);
  }
  std::string NoiseAddr() const { return "127.0.0.1:" + std::to_string(noise_port); }
  std::string Log() const { return base::ReadFile(dir_ + "/stderr").value_or(""); }
  // Whether text appears in the log within the bound for a hang.
  bool Logged(const std::string& text) const {
    using namespace std::chrono_literals;
    return Eventually([&] { return Log().find(text) != std::string::npos; }, 120s, 50ms);
  }

  const std::string state;
  const int port, noise_port;
  std::string addr;
  pid_t pid = -1;
  // Added to the daemon's environment by Start.
  std::map<std::string, std::string> env;

 private:
  const std::string dir_;
  std::string home_;
};

}  // namespace quorvance::testing
