#include "supervisor/wrapper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WrapperLog::Line(const std::string& msg) {
  std::string l = msg + "\n";
  std::lock_guard lock(mu_);
  writeAll(fd_, l);
  if (tee_ && fd_ != STDERR_FILENO) writeAll(STDERR_FILENO, l);
}

void WrapperLog::Notice(const std::string& msg) {
  std::string l = msg + "\n";
  std::lock_guard lock(mu_);
  writeAll(fd_, l);
  if (fd_ != STDERR_FILENO) writeAll(STDERR_FILENO, l);
}

std::string WrapperLog::WhereToAnswer(std::string_view place) const {
  if (place.empty()) place = session_place_;
  const std::string inbox = inbox_.empty() ? "the admin page's inbox (quorvance admin)"
                                           : "the inbox at http://" + inbox_ + "/admin";
  if (place == "daemon-terminal") return "at the daemon's terminal (where `quorvance serve` runs)";
  if (place == "paired-console") return "on the paired console";
  if (place == "passkey-page") return "with your passkey in " + inbox;
  if (place == "security-key") return "with the security key at the daemon's host";
  return "on a paired console or in " + inbox;
}

void StderrNotice(std::string_view s) { writeAll(STDERR_FILENO, s); }

base::Result<int> OpenWrapperLog(const std::string& path) {
  // The log names the session, which lets its reader act on it: it is the
  // invoking user's alone. A link put in its place is refused, and a file
  // that is not the user's own is neither truncated nor written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(path + ": is a symbolic link");
    return base::Fail(path + ": " + base::ErrnoText(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(path + ": " + base::ErrnoText(e));
  }
  if (S_ISCHR(st.st_mode)) {  // a terminal or /dev/null: nothing to keep private
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Fail(path + ": not a regular file of the invoking user");
  }
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(path + ": " + base::ErrnoText(e));
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

namespace {

// The logs' folder is this user's alone: a directory (not a link to one)
// of its own, closed to everyone else. A folder of another owner is not
// used.
base::Status privateDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(dir + ": " + base::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(dir + ": not a directory of the invoking user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(dir + ": " + base::ErrnoText(errno));
  }
  return {};
}

}  // namespace

base::Result<std::string> WrapperLogPath(const std::string& flag, const std::string& state_dir) {
  if (!flag.empty()) return flag;
  // Beside the state the run's daemon keeps, when this process may write
  // there; else in the user's own state folder.
  std::string dir;
  if (!state_dir.empty()) {
    dir = base::JoinPath(state_dir, "run");
    if (!privateDir(dir) || ::access(dir.c_str(), W_OK) != 0) dir.clear();
  }
  if (dir.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg && *xdg) {
      dir = std::string(xdg) + "/quorvance";
    } else {
      const char* home = getenv("HOME");
      if (!home || !*home) return base::Fail("cannot find the home directory");
      dir = std::string(home) + "/.local/state/quorvance";
    }
    if (auto st = privateDir(dir); !st) return base::Fail(st.error());
  }
  return fmt::format("{}/run-{}.log", dir, getpid());
}

}  // namespace quorvance::supervisor
