#pragma once
// Helpers for tests in every package: waiting on a condition with a
// deadline, stopping a child with a bound, loopback ports and a stand-in
// process of a given user.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace quorvance::base::testing {

// Polls cond every step until it holds (true) or limit passes (false); the
// limit is generous so a loaded machine only makes the wait longer.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// How long a stopped daemon or child may take to end before the test calls
// it a hang. Generous: a sanitised daemon on a loaded machine stops slowly.
inline constexpr std::chrono::seconds kStopLimit{60};
// The same in the qemu guest, where a sanitised binary read over 9p under
// emulation, with other guests loading the host, may take minutes.
inline constexpr std::chrono::seconds kGuestStopLimit{300};
// How long a sanitised daemon in the guest may take to start before it is
// a hang: paged in over 9p under emulation, beside other guests and a busy
// host, it has taken five minutes.
inline constexpr std::chrono::seconds kGuestStartLimit{600};

// Reads what a child writes to fd (its terminal or a pipe) while the test
// waits for it: a child blocked on a full buffer nobody reads never ends.
struct Drain {
  int fd = -1;
  std::string* into = nullptr;  // nullptr: dropped
};

namespace detail {

// Waits up to limit for the child pid to end and reaps it: its wait status,
// or nullopt while it still runs (or cannot be waited for: *gone is set).
inline std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit, bool* gone, Drain drain = {}) {
  *gone = false;
  auto end = std::chrono::steady_clock::now() + limit;
  // A pidfd wakes the wait at the exit; a kernel without one is polled.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> out;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      out = st;
      break;
    }
    if (r < 0 && errno != EINTR) {
      *gone = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{pidfd, POLLIN, 0}, {drain.fd, POLLIN, 0}};
    int step = static_cast<int>(std::min<long long>(left.count(), pidfd >= 0 ? 1000 : 10));
    (void)::poll(p, 2, step);  // negative fds are skipped
    if (drain.fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t n = ::read(drain.fd, buf, sizeof buf);
      if (n > 0 && drain.into) drain.into->append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) drain.fd = -1;  // the child's side closed
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return out;
}

inline std::string readSmall(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[4096];
    size_t n;
    while (out.size() < (1u << 16) && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline std::string findOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string cand = dirs.substr(at, colon - at) + "/" + name;
    if (colon > at && ::access(cand.c_str(), X_OK) == 0) return cand;
    at = colon + 1;
  }
  return "";
}

// Prints where every thread of a hung process is, on standard error: the
// user-space stacks through gdb when it is installed (bounded in time, as
// gdb itself may block on a process stuck in the kernel; reading a large
// sanitised binary's symbols on a loaded machine takes minutes), then each
// thread's kernel stack when the caller may read it.
inline void printStacks(pid_t pid) {
  std::string id = std::to_string(pid);
  std::fprintf(stderr, "---- stacks of hung pid %s (%s)\n", id.c_str(),
               readSmall("/proc/" + id + "/cmdline").substr(0, 200).c_str());
  std::string gdb = findOnPath("gdb"), timeout = findOnPath("timeout");
  if (gdb.empty() || timeout.empty()) {
    std::fprintf(stderr, "(gdb or timeout not installed: no user-space stacks)\n");
  } else {
    std::vector<std::string> argv = {timeout, "-k", "10", "300", gdb, "-nx", "-batch", "-p", id,
                                     "-iex", "set debuginfod enabled off",
                                     "-ex", "set pagination off", "-ex", "thread apply all bt"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(stderr);
    pid_t g = ::fork();
    if (g == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      ::dup2(2, 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    bool gone;
    if (g > 0 && !reapWithin(g, std::chrono::seconds(330), &gone)) {
      ::kill(g, SIGKILL);
      (void)reapWithin(g, std::chrono::seconds(10), &gone);
    }
  }
  if (DIR* d = ::opendir(("/proc/" + id + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string task = "/proc/" + id + "/task/" + e->d_name;
      std::string comm = readSmall(task + "/comm"), stack = readSmall(task + "/stack");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::fprintf(stderr, "-- thread %s (%s) kernel stack:\n%s", e->d_name, comm.c_str(),
                   stack.empty() ? "(unreadable)\n" : stack.c_str());
    }
    ::closedir(d);
  }
  std::fprintf(stderr, "---- end of stacks of pid %s\n", id.c_str());
  std::fflush(stderr);
}

}  // namespace detail

// Waits up to limit for the child pid to end on its own and reaps it; its
// wait status. A child still running then is a hang in the code under test:
// its stacks go to standard error, it is killed and reaped, and the test
// fails naming the pid and the limit, so the hang cannot outlast the test.
// -1 when pid cannot be waited for (not a child, or already reaped).
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit = kStopLimit, const std::string& after = "",
                    Drain drain = {}) {
  if (pid <= 0) return -1;
  bool gone;
  if (auto st = detail::reapWithin(pid, limit, &gone, drain)) return *st;
  if (gone) return -1;
  std::string bound = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                                 : std::to_string(limit.count()) + "ms";
  ADD_FAILURE() << "pid " << pid << " still running " << bound << after << "; killed (stacks on stderr)";
  detail::printStacks(pid);
  ::kill(pid, SIGKILL);
  // SIGKILL cannot end a task blocked in the kernel uninterruptibly: give up
  // on the reap rather than hang (its kernel stack was printed above).
  if (auto st = detail::reapWithin(pid, std::chrono::seconds(30), &gone, drain)) return *st;
  ADD_FAILURE() << "pid " << pid << " survived SIGKILL for 30s; left unreaped";
  return -1;
}

// Sends sig (SIGTERM) to the child pid and waits for it with WaitExit's
// bound: the wait status; the test fails when the child outlives the limit.
inline int Terminate(pid_t pid, std::chrono::milliseconds limit = kStopLimit, int sig = SIGTERM) {
  if (pid <= 0) return -1;  // never kill(-1) or a process group by mistake
  ::kill(pid, sig);
  const char* name = ::sigabbrev_np(sig);
  return WaitExit(pid, limit, " after SIG" + std::string(name ? name : "?"));
}

// SIGKILL with the same bound: for children a test ends without a clean stop.
inline int Kill(pid_t pid, std::chrono::milliseconds limit = kStopLimit) { return Terminate(pid, limit, SIGKILL); }

// Terminate for a child whose output goes to a terminal or pipe the test
// reads only now and then: it is drained while the child stops, so the
// child's last writes cannot block it on a full buffer.
inline int TerminateDraining(pid_t pid, Drain drain, std::chrono::milliseconds limit = kStopLimit) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  return WaitExit(pid, limit, " after SIGTERM", drain);
}

// A context for one call to a process under test (a request over a peer
// link, a dial): a hang there ends the call with "context deadline exceeded"
// instead of holding the test for ever.
inline Context Bounded(std::chrono::seconds limit = std::chrono::seconds(120)) {
  return WithTimeout(Context::Background(), limit).first;
}

// A listening loopback socket on a port the kernel picked; -1 on failure.
// The caller closes it.
inline int ListenLoopback(int* port, int flags = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that was free a moment ago and that no other test takes
// before this process ends. A port the kernel picked for bind(0) may be
// picked again for another test's listener before this one binds it, so
// the port comes from below the kernel's ephemeral range (never handed out
// by bind(0) or connect) and a lock file, held until this process exits,
// keeps the other test processes off it.
inline int FreePort() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  const int first = 10000, span = low - 1 - first;
  const char* dir = "/tmp/qv-test-ports";
  (void)mkdir(dir, 01777);
  if (span > 1000) {
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int tries = 0; tries < 4000; tries++) {
      seed = seed * 1103515245u + 12345u;
      int port = first + static_cast<int>((seed >> 8) % static_cast<unsigned>(span));
      std::string lock = std::string(dir) + "/" + std::to_string(port);
      int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (lfd < 0) break;  // no shared lock folder (a read-only root): the kernel's pick
      if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        close(lfd);
        continue;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) close(fd);
      if (free) return port;  // lfd stays open: the lock lasts as long as this process
      close(lfd);
    }
  }
  int port = 0;
  int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// A process of uid that sleeps until the object goes; the constructor
// returns once the child has changed user.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(uid_t uid = 0) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
      close(fds[0]);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    char b;
    (void)!read(fds[0], &b, 1);  // EOF once the child has changed user (or died)
    close(fds[0]);
  }
  ~Sleeper() { Kill(pid); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
};

}  // namespace quorvance::base::testing
