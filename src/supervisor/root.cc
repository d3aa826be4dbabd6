#include "supervisor/root.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "supervisor/seccomp_filter.h"
#include "supervisor/signals.h"
#include "supervisor/tracees.h"

namespace quorvance::supervisor {
namespace {

constexpr long kKeyctlJoinSessionKeyring = 1;  // KEYCTL_JOIN_SESSION_KEYRING

// The child's steps that may fail, as it reports them.
constexpr int kStepExec = 1, kStepKeyring = 2;

// "No such file or directory" -> "no such file or directory".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Result<Root> StartRoot(const std::vector<std::string>& cmd, const sigset_t& old) {
  // A name with a slash is the program itself: its own start error is the
  // one to report, not a search-path miss.
  std::string prog = cmd[0].find('/') != std::string::npos ? cmd[0] : base::LookPath(cmd[0]);
  if (prog.empty()) {
    return base::Fail(fmt::format("spawn {}: exec: {}: executable file not found in $PATH", base::Quote(cmd[0]),
                                  base::Quote(cmd[0])));
  }
  // Root may install the filter as it is. Anyone else must first give up
  // gaining privilege through exec (no_new_privs); under an unprivileged
  // tracer a setuid or file-capability program gains none anyway, so the
  // agent loses nothing it had, and root keeps its own exec semantics.
  const bool privileged = geteuid() == 0;
  // The child says which step failed and its errno; go tells it the tracer
  // is in place.
  int errpipe[2], modepipe[2], gopipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0 || ::pipe2(modepipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(gopipe, O_CLOEXEC) != 0) {
    return base::Fail(fmt::format("spawn {}: {}", base::Quote(cmd[0]), base::ErrnoText(errno)));
  }
  std::vector<std::string> args = cmd;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t root = ::fork();
  if (root < 0) return base::Fail(fmt::format("spawn {}: {}", base::Quote(cmd[0]), base::ErrnoText(errno)));
  if (root == 0) {
    ::close(errpipe[0]);
    ::close(modepipe[0]);
    ::close(gopipe[1]);
    auto failed = [&](int step) {
      int report[2] = {step, errno};
      (void)::write(errpipe[1], report, sizeof report);
      _exit(127);
    };
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // the agent gets the default it would have had
    // The operator's login keys are not the agent's: it starts in a fresh,
    // anonymous session keyring. Where the kernel or the container offers
    // no keys, there are none to reach.
    if (::syscall(SYS_keyctl, kKeyctlJoinSessionKeyring, nullptr) < 0 && errno != ENOSYS && errno != EPERM) {
      failed(kStepKeyring);
    }
    // The tracer seizes this process before anything of the agent's runs.
    char go = 0;
    if (::read(gopipe[0], &go, 1) != 1) _exit(127);
    bool may_filter = privileged || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    char mode = may_filter && InstallRetryFilter() ? 'S' : 'F';
    (void)::write(modepipe[1], &mode, 1);
    ::execv(prog.c_str(), argv.data());
    failed(kStepExec);
  }
  ::close(errpipe[1]);
  ::close(modepipe[1]);
  ::close(gopipe[0]);
  base::UniqueFd child_errno_fd(errpipe[0]), mode_fd(modepipe[0]), go_fd(gopipe[1]);
  // Each registration in flight holds a descriptor of its process: the
  // supervisor takes what the hard limit allows (the agent keeps its own).
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  ForwardSignalsTo(root);
  auto fatal = [&](std::string msg) {
    ::kill(root, SIGKILL);
    ::waitpid(root, nullptr, 0);
    return base::Fail(std::move(msg));
  };
  // Seized rather than asked to be traced: a stop of the tree's job control
  // can then be kept until it is continued (PTRACE_LISTEN). The seccomp
  // stops are asked for in every case: without a filter the child produces
  // none.
  long opts = kPtraceOptions | kSeccompOption;
  if (::ptrace(PTRACE_SEIZE, root, nullptr, reinterpret_cast<void*>(opts)) != 0) {
    return fatal(fmt::format("ptrace seize: {}", base::ErrnoText(errno)));
  }
  // Nothing in the tree may read this process's memory or trace it, from
  // before its agent starts. Its child was seized while still dumpable.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fatal(fmt::format("prctl(PR_SET_DUMPABLE): {}", base::ErrnoText(errno)));
  }
  if (::write(go_fd.get(), "g", 1) != 1) return fatal(fmt::format("start the child: {}", base::ErrnoText(errno)));
  ::close(go_fd.release());
  // Run the child up to its exec, passing the filter's stops for the exec call.
  bool exec_pending_exit = false;
  int status = 0;
  while (true) {
    if (::waitpid(root, &status, 0) < 0) return fatal(fmt::format("wait for ptrace stop: {}", base::ErrnoText(errno)));
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      int report[2] = {0, 0};
      ssize_t got = ::read(child_errno_fd.get(), report, sizeof report);
      std::string why = "exited before exec";
      if (got == sizeof report && report[0] == kStepKeyring) {
        why = "new session keyring: " + lowerFirst(base::ErrnoText(report[1]));
      } else if (got == sizeof report) {
        why = "exec " + prog + ": " + lowerFirst(base::ErrnoText(report[1]));
      }
      return base::Fail(fmt::format("spawn {}: {}", base::Quote(cmd[0]), why));
    }
    int event = status >> 16;
    if (event == PTRACE_EVENT_EXEC) break;
    if (event == PTRACE_EVENT_SECCOMP) {
      exec_pending_exit = true;
      ::ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
    } else {
      exec_pending_exit = false;
      ::ptrace(PTRACE_CONT, root, nullptr, nullptr);
    }
  }
  char mode = 'F';
  (void)::read(mode_fd.get(), &mode, 1);
  return Root{root, mode == 'S', exec_pending_exit};
}

}  // namespace quorvance::supervisor
