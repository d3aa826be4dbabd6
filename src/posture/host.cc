/*
 * Builds the machine view used by the probes, either over the real system or over a fixture tree,
 * and runs outside programs for the real one. File access prefixes the root before the system call
 * but words its errors with the path the caller gave.
 */
#include "posture/host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"

extern char** environ;

namespace quorvance::posture {

// A bare name is looked up in $PATH, while one with a slash is used as it is; the child still sees
// argv[0] as the caller wrote it. A child that exits with 3 gives "exit status 3".
base::Status RunInherit(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("exec: no command");
  std::string prog = argv[0];
  if (prog.find('/') == std::string::npos) {
    prog = base::LookPath(argv[0]);
    if (prog.empty())
      return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The child writes to the same descriptors, so text still buffered here would otherwise appear
  // after its output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return base::Fail(fmt::format("fork/exec {}: {}", prog, base::ErrnoText(rc)));
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR retries.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoError("wait", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  return base::Fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
}

Host Host::Real() {
  Host h;
  h.uname_release = []() -> base::Result<std::string> {
    struct utsname u;
    if (::uname(&u) != 0) return base::ErrnoError("uname", errno);
    return std::string(u.release, ::strnlen(u.release, sizeof u.release));
  };
  h.euid = [] { return ::geteuid(); };
  h.run = RunInherit;
  return h;
}

Host Host::Under(std::string root) {
  Host h;
  h.root = std::move(root);
  std::string rel = h.Path("/proc/sys/kernel/osrelease");
  // The path is captured by value, so the function outlives h; changing root later does not
  // redirect it.
  h.uname_release = [rel]() -> base::Result<std::string> {
    auto r = base::ReadFile(rel);
    if (!r) return base::Fail("uname: no release in fixture");
    return std::string(base::TrimSpace(*r));
  };
  h.euid = [] { return uid_t{0}; };
  h.run = [](const std::vector<std::string>& argv) -> base::Status {
    return base::Fail(fmt::format("exec: {}: not available in fixture", base::Quote(argv.empty() ? "" : argv[0])));
  };
  return h;
}

base::Result<std::string> Host::Read(std::string_view abs) const {
  std::string p = Path(abs);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", abs), errno);
  auto out = base::ReadAll(fd, fmt::format("read {}", abs));
  ::close(fd);
  return out;
}

base::Result<struct ::stat> Host::Stat(std::string_view abs) const {
  struct stat st;
  if (::stat(Path(abs).c_str(), &st) != 0) return base::ErrnoError(fmt::format("stat {}", abs), errno);
  return st;
}

// Any stat failure, a denied permission included, counts as absent.
bool Host::Exists(std::string_view abs) const { return Stat(abs).has_value(); }

}  // namespace quorvance::posture
