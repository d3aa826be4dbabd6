#pragma once
// Helpers for tests in every package: waiting on a condition with a
// deadline, loopback ports and a stand-in process of a given user.

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// A loopback port that was free a moment ago.
inline int FreePort() {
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
  ~Sleeper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
};

}  // namespace quorvance::base::testing
