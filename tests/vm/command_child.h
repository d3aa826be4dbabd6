#pragma once
// A forked child that runs one command per request until it is destroyed:
// the guest tests' stand-in for an agent, so a test can watch one pid and
// have it act on demand.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/testing.h"

namespace quorvance::vmtest {

// Reply: trivially copyable; run answers one command; broken is the reply when
// the child cannot be reached.
template <class Reply, Reply (*run)(const std::string&)>
class CommandChild {
 public:
  explicit CommandChild(Reply broken) : broken_(broken) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      char buf[1024];
      for (;;) {
        uint32_t len = 0;
        if (read(in[0], &len, sizeof(len)) != sizeof(len) || len >= sizeof(buf)) _exit(0);
        if (read(in[0], buf, len) != static_cast<ssize_t>(len)) _exit(0);
        Reply r = run(std::string(buf, len));
        (void)!write(out[1], &r, sizeof(r));
      }
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~CommandChild() {
    close(to_);
    close(from_);
    base::testing::WaitExit(pid_, hung_ ? std::chrono::seconds(0) : base::testing::kGuestStopLimit);
  }
  CommandChild(const CommandChild&) = delete;
  CommandChild& operator=(const CommandChild&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  Reply Do(const std::string& line) {
    if (hung_) return broken_;
    uint32_t len = static_cast<uint32_t>(line.size());
    if (write(to_, &len, sizeof(len)) != sizeof(len) || write(to_, line.data(), len) != static_cast<ssize_t>(len)) {
      return broken_;
    }
    Reply r = broken_;
    // An action blocked for good in the kernel (a verdict that never comes)
    // fails the test here; the child is then killed at its destruction.
    auto end = std::chrono::steady_clock::now() + base::testing::kGuestStopLimit;
    ssize_t n = -1;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0) {
        ADD_FAILURE() << "agent " << pid_ << " gave no answer to \"" << line << "\" within "
                      << base::testing::kGuestStopLimit.count() << "s";
        hung_ = true;
        return broken_;
      }
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      n = read(from_, &r, sizeof(r));
      if (n >= 0 || errno != EINTR) break;
    }
    return n == sizeof(r) ? r : broken_;
  }

 private:
  Reply broken_;
  pid_t pid_ = -1;
  bool hung_ = false;  // an answer never came: no point waiting for the exit
  int to_ = -1, from_ = -1;
};

}  // namespace quorvance::vmtest
