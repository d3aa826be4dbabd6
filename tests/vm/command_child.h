#pragma once
// A forked child that runs one command per request until it is destroyed:
// the guest tests' stand-in for an agent, so a test can watch one pid and
// have it act on demand.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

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
    waitpid(pid_, nullptr, 0);
  }
  CommandChild(const CommandChild&) = delete;
  CommandChild& operator=(const CommandChild&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  Reply Do(const std::string& line) {
    uint32_t len = static_cast<uint32_t>(line.size());
    if (write(to_, &len, sizeof(len)) != sizeof(len) || write(to_, line.data(), len) != static_cast<ssize_t>(len)) {
      return broken_;
    }
    Reply r = broken_;
    ssize_t n;
    do {
      n = read(from_, &r, sizeof(r));
    } while (n < 0 && errno == EINTR);
    return n == sizeof(r) ? r : broken_;
  }

 private:
  Reply broken_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace quorvance::vmtest
