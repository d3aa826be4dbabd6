#pragma once
// What the escape tests read of their probes and processes, and the one
// daemon they share.

#include <httplib.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/testing.h"
#include "boot_daemon.h"
#include "runner.h"

namespace quorvance::testing {

// "name=value" lines of an agent's output (a terminal's line ends too).
inline std::map<std::string, std::string> results(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Whether pid (a child of this process or not) is running: neither reaped
// nor a zombie.
// The end of every probe script: each argument after -each is one probe
// ("name op args..."), all run in turn by one process, as an interpreter's
// start is slow in the guest.
inline constexpr const char* kProbeDispatch = R"(if sys.argv[1] == "-each":
    for spec in sys.argv[2:]:
        w = spec.split()
        probe(w[0], w[1], w[2:])
else:
    probe(sys.argv[1], sys.argv[2], sys.argv[3:])
)";

// Probes one process makes in turn (no argument with a space in it), run by
// script (the interpreter and its probe file).
struct ProbeStep {
  std::string name, op, args;
};
inline std::string ProbeCommand(const std::string& script, const std::vector<ProbeStep>& steps) {
  std::string line = script + " -each";
  for (const auto& s : steps) line += " \"" + s.name + " " + s.op + " " + s.args + "\"";
  return line + "; ";
}
// A probe command run by this unwatched root process: each probe's errno, by name.
inline std::map<std::string, std::string> RunUnwatched(const std::string& command) {
  auto r = base::RunProcess(base::RunOptions{.argv = {"/bin/sh", "-c", command}, .timeout = std::chrono::seconds(120)});
  if (!r) return {{"error", r.error().message()}};
  return results(r->out);
}

inline bool alive(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The daemon on the Linux enforcer that every escape test of a boot shares:
// each start has the kernel verify the enforcer's object again, which under
// emulation is most of a start. Everything of it lives in a folder on a
// writable file system outside /tmp (the guest's root is a read-only share
// and /tmp is open to agents' writes): its state, and the copy it runs
// from, which the floor trusts as its own executable (an agent may try to
// replace it), beside a login script it is told to trust. Its audit
// records go to an OTLP receiver on a loopback port, which an unwatched
// collector of the test's holds unless a test takes it down. Started on
// first use, stopped when the program ends.
class EscapeDaemon {
 public:
  EscapeDaemon() {
    std::string tmpl = "/dev/shm/qv-escape-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    exe = dir_ + "/bin/quorvance";
    motd = dir_ + "/update-motd.d/10-uname";
    state = dir_ + "/state";
    for (const auto& d : {dir_ + "/bin", dir_ + "/update-motd.d", dir_ + "/home", state}) {
      std::filesystem::create_directories(d);
    }
    std::error_code ec;
    std::filesystem::copy_file(kBinary, exe, ec);
    std::filesystem::permissions(exe, std::filesystem::perms(0755), ec);
    (void)base::WriteFileAtomic(motd, kMotdText, 0755);
    (void)base::WriteFileAtomic(dir_ + "/serve.yaml",
                                "enforcer: linux\nnoise_listen: 127.0.0.1:" + std::to_string(FreePort()) + "\n",
                                0644);
    addr = "127.0.0.1:" + std::to_string(FreePort());
    (void)collector.Start();
    // The HTTP library builds its request-line table at its first request;
    // built now, it outlives the daemon, whose last audit records may still
    // reach the collector as the program ends.
    (void)httplib::Client("127.0.0.1", collector.port()).Get("/");
    (void)Start();
  }
  ~EscapeDaemon() {
    Stop();
    collector.Stop();
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EscapeDaemon(const EscapeDaemon&) = delete;
  EscapeDaemon& operator=(const EscapeDaemon&) = delete;

  // Starts it, with a log of its own, and waits until it serves (a bound for
  // a hang only: the first daemon of a boot pages its sanitised binary in);
  // false (its log says why) when it did not.
  bool Start() {
    starts_++;
    pid = Spawn({exe, "serve", "--addr", addr, "--sleepable", "off", "--trust", motd},
                {{"QUORVANCE_STATE_DIR", state},
                 {"HOME", dir_ + "/home"},
                 {"QUORVANCE_SERVE_CONFIG", dir_ + "/serve.yaml"},
                 {"QUORVANCE_AUDIT_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(collector.port())},
                 {"QUORVANCE_AUDIT_OTLP_TOKEN", kSinkToken}},
                LogPath());
    auto up = [&] { return Log().find("noise listener up") != std::string::npos; };
    // A daemon that ended is waited for no longer.
    (void)Eventually(
        [&] {
          if (up()) return true;
          if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
          pid = -1;
          return true;
        },
        base::testing::kGuestStartLimit, std::chrono::milliseconds(50));
    return up();
  }
  void Stop() {
    if (pid > 0) Terminate(pid, base::testing::kGuestStopLimit);
    pid = -1;
  }
  std::string LogPath() const { return dir_ + "/stderr-" + std::to_string(starts_); }
  // What this start of it logged.
  std::string Log() const { return base::ReadFile(LogPath()).value_or(""); }
  // Whether text appears in the log within the bound for a hang.
  bool Logged(const std::string& text) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(120),
                      std::chrono::milliseconds(50));
  }

  static constexpr const char* kMotdText = "#!/bin/sh\necho motd-ran\n";
  SinkCollector collector{FreePort()};
  std::string exe, motd, state, addr;
  pid_t pid = -1;

 private:
  std::string dir_;
  int starts_ = 0;
};

inline EscapeDaemon& TheEscapeDaemon() {
  static EscapeDaemon d;
  return d;
}

}  // namespace quorvance::testing
