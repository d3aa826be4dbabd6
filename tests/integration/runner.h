#pragma once
// Runs the real binary with a private state directory and home, and starts
// background processes for the tests that need a daemon or a peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "child_exec.h"

namespace quorvance::testing {

// The command lines of every process on the host that hold text.
inline std::vector<std::string> CmdlinesHolding(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto argv = base::ReadFile(e.path().string() + "/cmdline");
    if (argv && argv->find(text) != std::string::npos) out.push_back(name + ": " + *argv);
  }
  return out;
}


// A network namespace of its own with the loopback up, for this test
// process and the children it starts (fixed ports then collide with
// nothing on the host).
inline bool OwnLoopbackNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

inline const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

struct Runner {
  base::TempDir state, home;
  std::map<std::string, std::string> env() const {
    return {{"QUORVANCE_STATE_DIR", state.path()},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.Join(".config")},
            {"PATH", "/usr/bin:/bin"}};
  }
  base::RunResult operator()(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), kBinary);
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    auto r = base::RunProcess(base::RunOptions{.argv = args, .env = vars, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(base::RunResult{});
  }
};

using base::testing::Eventually;

// A serve.yaml line that puts the peer listener on a free loopback port, so
// that daemons started side by side do not fight over the default one.
inline std::string NoiseListenLine() {
  return "noise_listen: 127.0.0.1:" + std::to_string(base::testing::FreePort()) + "\n";
}
using base::testing::FreePort;
using base::testing::Kill;
using base::testing::ListenLoopback;
using base::testing::Sleeper;
using base::testing::Terminate;
using base::testing::TerminateDraining;
using base::testing::WaitExit;

// Raw HTTP/1.1 over loopback, so a test controls every byte it sends.

// A connected loopback socket, or -1.
inline int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server may answer and close before the whole request is sent (a body
// over its limit); that is an error here, not a SIGPIPE that ends the test.
inline bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

struct Reply {
  int status = -1;
  std::string body;
};

// The first HTTP reply on fd: headers and a Content-Length body. A reply
// that does not come within limit is a hang of the server (or of the child
// relaying it): the test fails rather than waiting for ever.
inline Reply ReadReply(int fd, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::string got;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t len = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + len) return {std::stoi(got.substr(9, 3)), got.substr(end + 4, len)};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no HTTP reply within " << limit.count() << "s; got: " << got;
      return {};
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
}

inline std::string Request(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

inline Reply Call(int port, const std::string& raw) {
  int fd = Dial(port);
  if (fd < 0) return {};
  // An early answer is still read when the send was cut short.
  (void)SendAll(fd, raw);
  Reply r = ReadReply(fd);
  close(fd);
  return r;
}

// The child's standard input and output, and its session, for Spawn.
struct SpawnOptions {
  std::string stdin_file = "/dev/null";
  int stdin_fd = -1;         // >= 0: standard input is this descriptor instead
  std::string stdout_file;   // "": the test process's own standard output
  bool new_session = false;  // a session and process group of its own
  // Last in the child before the exec, for state a redirect cannot set
  // (namespaces, mounts, a seccomp filter): async-signal-safe calls only,
  // nothing that allocates or touches stdio.
  std::function<void()> before_exec;
};

// Starts argv (searched on PATH) in the background with env added to the
// environment and standard error written to err_file. The child dies with
// the test process (spawn from the test's own thread), so a test that
// crashes leaves no daemon holding the test runner's output open.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& err_file, const SpawnOptions& opts = {}) {
  ChildExec exec(argv, env);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    if (!RedirectInChild(2, err_file.c_str(), kWrite) ||
        !(opts.stdin_fd >= 0 ? ::dup2(opts.stdin_fd, 0) >= 0 : RedirectInChild(0, opts.stdin_file.c_str(), O_RDONLY)) ||
        (!opts.stdout_file.empty() && !RedirectInChild(1, opts.stdout_file.c_str(), kWrite))) {
      _exit(125);
    }
    if (opts.new_session) setsid();
    if (opts.before_exec) opts.before_exec();
    exec.Exec();
  }
  return pid;
}

}  // namespace quorvance::testing
