#pragma once
// What a forked child of the test process needs to start a program, built
// before the fork. The test process has other threads (consoles, fake
// servers, the sanitiser's), and until exec the child may make only
// async-signal-safe calls: an allocation or a stdio lock another thread
// held at the fork stays held for ever in the child, which then spins.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace quorvance::testing {

class ChildExec {
 public:
  // A program without a '/' in argv[0] is searched on PATH, the one of env
  // when it sets one (as the child would see it), else ours. inherit_env:
  // the child gets this process's environment with env over it; otherwise
  // exactly env.
  ChildExec(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool inherit_env = true)
      : argv_(std::move(argv)) {
    if (inherit_env) {
      for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos && env.contains(kv.substr(0, eq))) continue;
        env_.push_back(std::move(kv));
      }
    }
    for (auto& [k, v] : env) env_.push_back(k + "=" + v);
    for (auto& a : argv_) argvp_.push_back(a.data());
    argvp_.push_back(nullptr);
    for (auto& kv : env_) envp_.push_back(kv.data());
    envp_.push_back(nullptr);
    std::string prog = argv_.empty() ? "" : argv_[0];
    path_ = prog;
    if (!prog.empty() && prog.find('/') == std::string::npos) {
      auto p = env.find("PATH");
      const char* ours = std::getenv("PATH");
      std::string search = p != env.end() ? p->second : ours ? ours : "/bin:/usr/bin";
      for (size_t at = 0;;) {
        size_t colon = search.find(':', at);
        std::string dir = search.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
        struct stat st;
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
          path_ = cand;
          break;
        }
        if (colon == std::string::npos) break;
        at = colon + 1;
      }
    }
    failure_ = "cannot execute " + prog + ": errno ";
  }
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;

  // In the child: the exec; returns (errno set) only when it fails.
  void Try() const noexcept {
    if (argv_.empty()) {
      errno = ENOENT;
      return;
    }
    ::execve(path_.c_str(), argvp_.data(), envp_.data());
  }
  // In the child: the exec, or a message on standard error and exit 127.
  [[noreturn]] void Exec() const noexcept {
    Try();
    int err = errno;
    char digits[16];
    int n = sizeof digits;
    digits[--n] = '\n';
    do {
      digits[--n] = static_cast<char>('0' + err % 10);
      err /= 10;
    } while (err > 0 && n > 0);
    (void)!::write(2, failure_.data(), failure_.size());
    (void)!::write(2, digits + n, sizeof digits - static_cast<size_t>(n));
    ::_exit(127);
  }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> argvp_, envp_;
  std::string path_, failure_;
};

// In a forked child: fd becomes path opened with flags (mode before the
// umask when created). False when the open fails.
inline bool RedirectInChild(int fd, const char* path, int flags, mode_t mode = 0666) noexcept {
  int got = ::open(path, flags, mode);
  if (got < 0) return false;
  if (got != fd) {
    if (::dup2(got, fd) < 0) return false;
    ::close(got);
  }
  return true;
}

// Starts argv[0] (a path) on a new pseudo-terminal with exactly env as its
// environment (with inherit_env: ours with env over it); *master receives
// the terminal's controlling side.
inline pid_t SpawnOnPty(std::vector<std::string> argv, const std::map<std::string, std::string>& env, int* master,
                        bool inherit_env = false) {
  ChildExec exec(std::move(argv), env, inherit_env);
  int slave = -1;
  if (::openpty(master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  // Not into children another thread starts meanwhile: a held copy of
  // either side would keep the terminal from ending.
  ::fcntl(*master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(*master);
    ::setsid();
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(1);
    for (int fd = 0; fd < 3; ++fd) {
      // dup2 onto itself would keep the close-on-exec flag.
      if (fd == slave ? ::fcntl(fd, F_SETFD, 0) < 0 : ::dup2(slave, fd) < 0) ::_exit(1);
    }
    if (slave > 2) ::close(slave);
    exec.Exec();
  }
  ::close(slave);
  if (pid < 0) {
    ::close(*master);
    *master = -1;
  }
  return pid;
}

}  // namespace quorvance::testing
