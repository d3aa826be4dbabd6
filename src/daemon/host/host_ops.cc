/*
 * Resolves outside programs and runs them, either waiting with the output captured (Run) or
 * letting them go (Start). Both look argv[0] up first and fail without making a process when it is
 * not found. A non-empty path also becomes the child's PATH, so whatever the program starts in
 * turn is looked up there too.
 */
#include "daemon/host/host_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"
#include "base/subprocess.h"

extern char** environ;

namespace quorvance::daemon::host {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A backslash is plain text inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string HostOps::Look(const std::string& name) const {
  if (path.empty()) return base::LookPath(name);
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  for (const auto& dir : base::Split(path, ":")) {
    // An empty PATH entry conventionally means the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::string cand = dir + "/" + name;
    struct stat st;
    // Directories usually carry the execute bit too, hence the test for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

RunOutcome HostOps::Run(const base::Context& ctx, const std::vector<std::string>& argv,
                        base::Duration timeout) const {
  RunOutcome o;
  if (argv.empty()) {
    o.status = base::Fail("run: empty argument list");
    return o;
  }
  std::string prog = Look(argv[0]);
  if (prog.empty()) {
    o.status = base::Fail("exec: " + base::Quote(argv[0]) + ": executable file not found in $PATH");
    return o;
  }
  base::RunOptions opts;
  opts.argv = argv;
  opts.argv[0] = prog;
  if (!path.empty()) opts.extra_env["PATH"] = path;
  opts.timeout = timeout;
  opts.merge_output = true;
  opts.max_output = 1 << 20;
  auto r = base::RunProcess(ctx, opts);
  if (!r) {
    o.status = base::Fail(r.error());
    return o;
  }
  o.output = r->out;
  // The output is already stored, so a caller can quote it beside the exit status.
  if (r->exit_code != 0) {
    o.status = r->signal != 0 ? base::Fail("signal: " + std::to_string(r->signal))
                              : base::Fail("exit status " + std::to_string(r->exit_code));
  }
  return o;
}

base::Status HostOps::Start(const std::vector<std::string>& argv) const {
  if (argv.empty()) return base::Fail("run: empty argument list");
  std::string prog = Look(argv[0]);
  if (prog.empty()) return base::Fail("exec: " + base::Quote(argv[0]) + ": executable file not found in $PATH");
  // Everything the children need is built before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = prog.data();
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; e++) {
    // Dropped so that the PATH added below is the only one.
    if (!path.empty() && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env_store.emplace_back(*e);
  }
  if (!path.empty()) env_store.push_back("PATH=" + path);
  // Pointers are taken only once env_store is complete, as a later push could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The grandchild reports a failed exec through a close-on-exec pipe; EOF
  // without a byte means the program runs.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::ErrnoError("fork", err);
  }
  if (child == 0) {
    ::setsid();
    pid_t grand = ::fork();
    // The middle process exits at once, which hands the grandchild to init; a failed second fork
    // shows as exit code 1.
    if (grand != 0) _exit(grand < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The signal mask survives execve, so without this the program would start with the caller's
    // blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    int err = errno;
    (void)!::write(fds[1], &err, sizeof err);
    _exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  // End of file comes only when every write end is closed: the parent's above, the middle
  // process's by its exit and the grandchild's by a successful exec.
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("start " + argv[0] + ": fork failed");
  if (n == static_cast<ssize_t>(sizeof err)) return base::ErrnoError("exec " + argv[0], err);
  return base::Ok();
}

}  // namespace quorvance::daemon::host
