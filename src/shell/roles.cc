/*
 * Starts, stops and reports on the background processes of the shell, and runs the commands built
 * on them. Each role has a pid file, a start-time file and a log in a private runtime directory. A
 * process counts as the role only while its start time in /proc equals the recorded one, which
 * protects against a reused pid. StartShellRole writes these files, ShellRoleStatus checks them,
 * and StopShellRole signals the process and removes them. The RunShell functions put messages
 * around these calls and take screens, pauses and output streams from a RoleCommandEnv.
 */
#include "shell/roles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "fmt/format.h"
#include "seal/sealcred.h"
#include "shell/pin.h"
#include "shell/touch.h"
#include "tui/style.h"

// Handed to execve unchanged, so the started processes inherit the shell's environment.
extern char** environ;

namespace quorvance::shell {
namespace {

// pid and start files hold one number; anything longer is not ours.
constexpr size_t kRoleMaxNumberFile = 64;
// Bounds what LastLines holds for one unfinished line when a log has no line breaks.
constexpr size_t kRoleMaxLogLine = 1 << 20;
// How long StopShellRole waits after SIGTERM before it sends SIGKILL.
constexpr auto kRoleStopGrace = std::chrono::seconds(3);

// Returns empty text for a file that is unreadable, empty or too long; the parsers reject empty
// text, so these all mean "no number".
std::string roleReadSmall(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_RDONLY);
  if (!fd) return {};
  base::UniqueFd own(*fd);
  // One byte more than allowed, so that an overlong file shows itself: 64 bytes pass, while a 65th
  // makes the check after the loop refuse it.
  char buf[kRoleMaxNumberFile + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(own.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kRoleMaxNumberFile) return {};
  return std::string(buf, got);
}

// Accepts one whole unsigned number with optional surrounding white space: "123\n" gives 123,
// while "12x", "-5" and empty text give nothing.
std::optional<uint64_t> roleParseTicks(std::string_view text) {
  text = base::TrimSpace(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The role's process as its files describe it, checked against /proc: the
// same start time and not a zombie.
bool roleProcessMatches(pid_t pid, const std::string& start_file) {
  // ParsePID returns 0 for a missing or malformed pid file, and that must not match a process.
  if (pid <= 0) return false;
  auto kept = roleParseTicks(roleReadSmall(start_file));
  if (!kept) return false;
  auto st = ReadProcStat(pid);
  return st && st->start_time == *kept && st->state != 'Z' && st->state != 'X';
}

// A role that ended while this shell runs is its zombie child; reaping it
// keeps the table clean. Only a process whose start time is the role's.
void reapIfOurs(pid_t pid, const std::string& start_file) {
  auto kept = roleParseTicks(roleReadSmall(start_file));
  // The state is read before waiting, so an exit status is collected only from the role itself.
  // WNOHANG keeps the call from blocking, and for a process that is not a child it simply fails.
  auto st = ReadProcStat(pid);
  if (kept && st && st->start_time == *kept && st->state == 'Z') (void)::waitpid(pid, nullptr, WNOHANG);
}

base::Status roleWriteNumberFile(const std::string& path, uint64_t v) {
  return base::WriteFileAtomic(path, std::to_string(v), 0600);
}

// Waits for a pidfd to report the process's end.
bool rolePidfdWaitGone(int pidfd, std::chrono::milliseconds limit) {
  // A fixed deadline on the steady clock: after an interrupted poll only the remaining time is
  // waited, so repeated signals cannot stretch the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // A pidfd becomes readable when its process ends, even if the process is not a child of this
    // shell.
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Writes as much of data as the pipe takes without blocking; the child
// reads one line and a child that ends early must not take the shell down
// with SIGPIPE.
void roleFeedPipe(int fd, const std::string& data) {
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(std::max<size_t>(data.size(), 4096), 1 << 20)));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // SIGPIPE is blocked for this thread only, so a write to a closed pipe returns EPIPE and leaves
  // the signal pending.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t off = 0;
  bool broke = false;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broke = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (broke) {
    // The zero timeout takes the pending SIGPIPE without waiting. Left in place, it would be
    // delivered as soon as the old mask is restored.
    timespec zero{0, 0};
    (void)::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Both calls go through syscall(), so they return -1 and set errno on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

void roleScrub(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

bool IsRole(std::string_view word) {
  return std::find(kRoleOrder.begin(), kRoleOrder.end(), word) != kRoleOrder.end();
}

// An empty XDG_RUNTIME_DIR counts as unset. The fallback carries the uid to keep users apart: uid
// 1000 gets /tmp/quorvance-shell-1000.
std::string ShellRuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return base::JoinPath(xdg, "quorvance-shell");
  return fmt::format("/tmp/quorvance-shell-{}", ::getuid());
}

// Creates the directory if needed and then checks what is really there, because an existing one
// may have been made by somebody else. Callers get the path only if it is a real directory, owned
// by this user and closed to others.
base::Result<std::string> EnsureShellRuntimeDir() {
  std::string dir = ShellRuntimeDir();
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap(st.error(), "mkdir " + dir);
  struct stat st{};
  // lstat does not follow a link, so a symbolic link in this place fails the directory test even
  // if it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return base::ErrnoError("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory of its own", dir));
  if (st.st_uid != ::getuid()) {
    return base::Fail(fmt::format("mkdir {}: owned by uid {}, not {}", dir, st.st_uid, ::getuid()));
  }
  // 077 selects the group and other bits: mode 0755 leaves 055 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return base::Fail(fmt::format("mkdir {}: mode {:04o} lets others in (want 0700)", dir, st.st_mode & 07777));
  }
  return dir;
}

// Goes through EnsureShellRuntimeDir on each call, so even a status query may create the
// directory, and it fails if the directory is not acceptable.
base::Result<RoleFiles> RoleFilesFor(std::string_view role) {
  auto dir = EnsureShellRuntimeDir();
  if (!dir) return base::Fail(dir.error());
  std::string r(role);
  return RoleFiles{.pid = base::JoinPath(*dir, r + ".pid"),
                   .start = base::JoinPath(*dir, r + ".start"),
                   .log = base::JoinPath(*dir, r + ".log")};
}

// Returns 0 for anything that is not a plain positive number within int range. "0", "+7", "12 34"
// and "2147483648" all give 0, so callers need to test only for values above zero.
pid_t ParsePID(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > INT_MAX) return 0;
  return static_cast<pid_t>(v);
}

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself; the fields after the last ')' are plain.
  size_t close = text.rfind(')');
  // Searching from the end handles names with parentheses: in "42 (a) b) S 1" the last one closes
  // the name, and the state S follows it.
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  size_t at = close + 1;
  // Stops at the twentieth field after the name, as nothing behind the start time is needed.
  while (at < text.size() && fields.size() < 20) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // fields[0] is field 3 (state), fields[19] field 22 (start time).
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  auto ticks = roleParseTicks(fields[19]);
  if (!ticks) return std::nullopt;
  return ProcStat{.state = fields[0][0], .start_time = *ticks};
}

// Yields nothing for a process that does not exist or cannot be read, which callers treat as not
// running.
std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::UniqueFd own(fd);
  char buf[4096];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return ParseProcStat(std::string_view(buf, static_cast<size_t>(n)));
}

// Gives the recorded number without checking that the process still lives; ShellRoleStatus makes
// that check.
pid_t ReadShellRolePID(std::string_view role) {
  auto files = RoleFilesFor(role);
  if (!files) return 0;
  return ParsePID(roleReadSmall(files->pid));
}

// pid may be set while running is false, which means the files outlived the process. StopShellRole
// relies on that difference to clear them away.
RoleStatus ShellRoleStatus(std::string_view role) {
  RoleStatus s{.role = std::string(role)};
  auto files = RoleFilesFor(role);
  if (!files) return s;
  s.log = files->log;
  s.pid = ParsePID(roleReadSmall(files->pid));
  if (s.pid > 0) {
    // An ended child stays in /proc as a zombie until it is waited for. Collecting it here means
    // that merely asking for the status tidies up.
    reapIfOurs(s.pid, files->start);
    s.running = roleProcessMatches(s.pid, files->start);
  }
  return s;
}

base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::ErrnoError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

std::string StartBanner(std::string_view role, std::chrono::system_clock::time_point at) {
  // Rounded down to whole seconds, so no fraction reaches the formatter.
  auto whole = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::floor<std::chrono::seconds>(at));
  return fmt::format("\n--- {} started {} ---\n", role, base::FormatRFC3339NanoLocal(base::Time(whole.time_since_epoch())));
}

// Starts a role detached from the terminal with its output appended to its log, and records its
// pid and start time. The order matters: the log is opened and the pipes are made before the fork,
// the exec's outcome is awaited next, then standard input is fed, and the files are written last.
// A failed exec therefore returns an error and leaves no new pid behind. An empty exe means this
// program itself.
base::Status StartShellRole(std::string_view role, const std::vector<std::string>& args,
                            const std::optional<std::string>& stdin_bytes, std::string exe) {
  RoleStatus now = ShellRoleStatus(role);
  if (now.running) {
    return base::Fail(fmt::format("{} already running (pid {}) — `/stop {}` first", role, now.pid, role));
  }
  auto files = RoleFilesFor(role);
  if (!files) return base::Fail(files.error());
  if (exe.empty()) {
    auto self = OwnExecutable();
    if (!self) return base::Wrap(self.error(), "locate self");
    exe = *self;
  }
  auto logfd = base::OpenNoFollow(files->log, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!logfd) return base::Wrap(logfd.error(), "open log " + files->log);
  base::UniqueFd log(*logfd);
  std::string head = StartBanner(role, std::chrono::system_clock::now()) +
                     fmt::format("argv: {} {}\n", exe, base::Join(args, " "));
  if (::write(log.get(), head.data(), head.size()) < 0) {
    return base::ErrnoError("open log " + files->log, errno);
  }

  // Made only when there are bytes to feed; otherwise the child reads from /dev/null.
  int in_pipe[2] = {-1, -1};
  if (stdin_bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0) return base::ErrnoError("start", errno);
  // The exec's failure comes back over a pipe that the exec closes.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    int e = errno;
    if (stdin_bytes) ::close(in_pipe[0]), ::close(in_pipe[1]);
    return base::ErrnoError("start", e);
  }
  // The pointers in argv point into these strings, so argv_s must stay unchanged until the exec.
  // Building both before the fork also spares the child from allocating memory.
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own: a new process group that the terminal's
    // Ctrl+C and hang-up do not reach.
    ::setsid();
    int in = stdin_bytes ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    // The log takes both standard output and standard error. Copies made by dup2 do not carry the
    // close-on-exec flag, so they survive the exec while the originals close.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(log.get(), 1) < 0 || ::dup2(log.get(), 2) < 0) {
      int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // Nothing of the shell's but the three standard streams reaches the role.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Blocked and ignored signals are inherited through an exec, so the role would otherwise start
    // with the shell's settings, for example deaf to SIGINT.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::signal(SIGTSTP, SIG_DFL);
    ::signal(SIGTTOU, SIG_DFL);
    ::signal(SIGTTIN, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), environ);
    // Reached only if execve failed. The error pipe is still usable because close_range marked it
    // close-on-exec instead of closing it.
    int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Kept before the following close can change errno; it has meaning only if fork returned -1. The
  // parent must close its write end of the error pipe, or the read below would never see the end
  // of the data.
  int fork_err = errno;
  ::close(err_pipe[1]);
  // With the parent's read end gone, a child that ends early shows up as EPIPE in roleFeedPipe.
  if (stdin_bytes) ::close(in_pipe[0]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    if (stdin_bytes) ::close(in_pipe[1]);
    return base::ErrnoError("start", fork_err);
  }
  // The start time is read while the child cannot yet have been reaped
  // (nobody waits for it but this shell).
  auto st = ReadProcStat(pid);
  int child_err = 0;
  ssize_t got;
  // Blocks until the exec has succeeded, which closes the pipe and gives 0 bytes, or until the
  // child has sent its errno.
  do got = ::read(err_pipe[0], &child_err, sizeof child_err);
  while (got < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  // A complete int means that the role never ran. The child exits right after sending it, so the
  // wait below is short and leaves no zombie.
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    if (stdin_bytes) ::close(in_pipe[1]);
    (void)::waitpid(pid, nullptr, 0);
    return base::ErrnoError("start", child_err);
  }
  // Fed only after the exec is known to have worked. Closing the write end afterwards gives the
  // role an end of input behind its data.
  if (stdin_bytes) {
    std::string feed = *stdin_bytes;
    roleFeedPipe(in_pipe[1], feed);
    roleScrub(feed);
    ::close(in_pipe[1]);
  }
  if (!st) return base::Fail("write pid: no start time for the started process");
  // The start time goes first: a pid without it is never signalled.
  if (auto w = roleWriteNumberFile(files->start, st->start_time); !w) return base::Wrap(w.error(), "write pid");
  if (auto w = roleWriteNumberFile(files->pid, static_cast<uint64_t>(pid)); !w) return base::Wrap(w.error(), "write pid");
  return {};
}

// Asks the role to end with SIGTERM, forces it with SIGKILL after the grace period, and removes
// its files. A role that is not running is reported as an error, but its leftover files are
// removed as well.
base::Status StopShellRole(std::string_view role) {
  RoleStatus s = ShellRoleStatus(role);
  auto files = RoleFilesFor(role);
  if (!s.running || !files) {
    if (files && s.pid != 0) {
      (void)::unlink(files->pid.c_str());
      (void)::unlink(files->start.c_str());
    }
    return base::Fail(fmt::format("{} not running", role));
  }
  // The pidfd pins the process: once it is open and the start time still
  // matches, no reuse of the number can redirect the signals.
  int pidfd = pidfdOpen(s.pid);
  // The start time is compared again because the process may have ended, and its number been
  // reused, between the status check and the opening of the pidfd.
  if (pidfd < 0 || !roleProcessMatches(s.pid, files->start)) {
    if (pidfd >= 0) ::close(pidfd);
    (void)::unlink(files->pid.c_str());
    (void)::unlink(files->start.c_str());
    return base::Fail(fmt::format("{} not running", role));
  }
  base::UniqueFd own(pidfd);
  if (pidfdSignal(pidfd, SIGTERM) != 0) {
    return base::ErrnoError("signal SIGTERM", errno);
  }
  // SIGKILL cannot be caught, so one more second is allowed for the process to disappear. The
  // waitpid that follows collects it if it was started by this shell; for one started by an
  // earlier shell it fails and is ignored.
  if (!rolePidfdWaitGone(pidfd, kRoleStopGrace)) {
    (void)pidfdSignal(pidfd, SIGKILL);
    (void)rolePidfdWaitGone(pidfd, std::chrono::seconds(1));
  }
  (void)::waitpid(s.pid, nullptr, WNOHANG);
  (void)::unlink(files->pid.c_str());
  (void)::unlink(files->start.c_str());
  return {};
}

// Returns up to count lines from the end of a file, oldest first, or nothing if it cannot be
// opened. Blocks are read from the end, and each line is completed when the line break before it
// is found. For "ab\ncd\n" the empty text after the last break is dropped, "cd" is pushed next,
// and "ab" remains as the file's first line.
std::vector<std::string> LastLines(const std::string& path, size_t count) {
  std::vector<std::string> out;
  if (count == 0) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  base::UniqueFd own(fd);
  struct stat st{};
  // The size is taken once, so lines appended while reading are not included.
  if (::fstat(fd, &st) != 0) return out;
  // Read backwards in blocks; only the tail is ever touched.
  off_t end = st.st_size;
  std::deque<std::string> lines;
  std::string partial;  // the line being assembled, still missing its head
  bool first = true;    // the bytes after the final "\n" (or the file's last line)
  constexpr size_t kBlock = 64 << 10;
  std::string buf;
  // Lines arrive newest first and go to the front, which restores file order. A false result means
  // that enough lines have been collected.
  auto push = [&](std::string line) -> bool {
    if (first) {
      first = false;
      if (line.empty()) return true;  // the file ends with "\n"
    }
    // Drops the carriage return of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_front(std::move(line));
    return lines.size() < count;
  };
  while (end > 0) {
    size_t n = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(kBlock)));
    buf.resize(n);
    ssize_t got = ::pread(fd, buf.data(), n, end - static_cast<off_t>(n));
    // A short read, for example because the file was truncated meanwhile, ends the search with the
    // lines found so far. end then stays above zero, so the unfinished line is not added.
    if (got != static_cast<ssize_t>(n)) break;
    end -= static_cast<off_t>(n);
    size_t hi = n;
    for (;;) {
      // Searches below the break found last. The test for 0 is needed because hi - 1 would wrap
      // and search the whole block again.
      size_t nl = hi == 0 ? std::string::npos : buf.rfind('\n', hi - 1);
      if (nl == std::string::npos) {
        // No break is left in this block, so its head belongs to a line that begins in an earlier
        // block; the text is kept in front of what was gathered already.
        partial.insert(0, buf, 0, hi);
        break;
      }
      partial.insert(0, buf, nl + 1, hi - nl - 1);
      hi = nl;
      // An overlong line ends the search: it and all older lines are left out, and the newer ones
      // are returned.
      if (partial.size() > kRoleMaxLogLine) return {lines.begin(), lines.end()};
      if (!push(std::move(partial))) return {lines.begin(), lines.end()};
      // A moved-from string has unspecified content, so it is emptied before the next line is
      // gathered.
      partial.clear();
    }
    if (partial.size() > kRoleMaxLogLine) return {lines.begin(), lines.end()};
  }
  // What is left before the file's first "\n" is its first line.
  if (end == 0 && st.st_size > 0) (void)push(std::move(partial));
  return {lines.begin(), lines.end()};
}

namespace {

void roleWrite(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Flushed at once, so the text is on screen before a modal or a child process writes to the same
  // terminal.
  std::fflush(f);
}

// A log line as the terminal may show it: control bytes other than the tab
// written out, so a role's output cannot drive the operator's terminal.
std::string roleLogPrintable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (unsigned char c : line) {
    // An escape byte 0x1b comes out as the four characters \x1b. Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 text readable.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string roleStartedLine(const std::string& what, const RoleStatus& s) {
  auto muted = tui::MutedStyle();
  return fmt::format("  {}  {}  {}\n", tui::AccentStyle()(what), muted(fmt::format("pid {}", s.pid)),
                     muted("log: " + s.log));
}

std::string roleFollowHints(std::string_view role) {
  auto hint = tui::HintStyle();
  return hint(fmt::format("    /logs {} — tail the output", role)) + "\n" + hint(fmt::format("    /stop {} — stop", role)) +
         "\n";
}

// The serve and bridge serve commands differ only in these.
struct RoleSealedStart {
  std::string role;        // "daemon" or "bridge"
  std::string unseal;      // what the helper is needed for
  std::string cancel;      // the command named in the cancel line
  bool always_wait;        // the bridge's screen also runs without a key
};

// Starts the daemon or the bridge, collecting the PIN first if a seal credential is registered. In
// that case the fido helper must be running before the PIN is asked for, and a failure to start it
// ends the command. The PIN goes to the role as one line of standard input; without a credential
// the role gets no input at all. After a successful start the matching wait screen runs, followed
// by the hints.
void roleSealedStartRun(const RoleSealedStart& what, const std::vector<std::string>& args, const RoleCommandEnv& env) {
  std::optional<std::string> input;
  bool sealed = env.seal_registered();
  if (sealed) {
    if (!ShellRoleStatus("fido").running) {
      roleWrite(env.out, "  " + tui::HintStyle()("starting fido bridge first (needed to unseal " + what.unseal + ")…") + "\n");
      if (auto st = StartShellRole("fido", {"bridge"}, std::nullopt, env.exe); !st) {
        roleWrite(env.err, fmt::format("  fido: {}\n", st.error().message()));
        return;
      }
      // StartShellRole returns once the exec has succeeded, not once the helper is ready, hence
      // the pause before going on.
      env.pause(std::chrono::milliseconds(400));
    }
    std::string pin = env.ask_pin(what.role);
    // Empty text stands for a cancel, a failed screen and an Enter without a PIN alike. The fido
    // helper started above keeps running.
    if (pin.empty()) {
      roleWrite(env.out, "  " + tui::HintStyle()(what.cancel + " cancelled — no PIN provided") + "\n");
      return;
    }
    input = pin + "\n";
    roleScrub(pin);
  }
  auto st = StartShellRole(what.role, args, input, env.exe);
  // Cleared before the result is examined, so both outcomes pass through it.
  if (input) roleScrub(*input);
  if (!st) {
    roleWrite(env.err, fmt::format("  {}: {}\n", what.role, st.error().message()));
    return;
  }
  RoleStatus s = ShellRoleStatus(what.role);
  roleWrite(env.out, roleStartedLine(what.role + " started", s));
  // The bridge waits with or without a credential; the daemon waits only when sealed, and
  // otherwise goes straight to the hints.
  if (what.always_wait) {
    env.wait_bridge(what.role, s.log);
  } else if (sealed) {
    env.wait_daemon(what.role, s.log);
  }
  roleWrite(env.out, roleFollowHints(what.role));
}

// The role named by the first word, or the complaint of the command.
std::optional<std::string> roleFromWords(std::string_view cmd, const std::vector<std::string>& words,
                                    const RoleCommandEnv& env) {
  // A missing word and an unknown one get separate messages, and the empty result tells the caller
  // that the complaint has already been printed.
  if (words.empty()) {
    roleWrite(env.err, fmt::format("  {}: missing role (daemon | bridge | fido)\n", cmd));
    return std::nullopt;
  }
  if (!IsRole(words[0])) {
    roleWrite(env.err, fmt::format("  {}: unknown role {} (want daemon | bridge | fido)\n", cmd, base::Quote(words[0])));
    return std::nullopt;
  }
  return words[0];
}

// Runs the executable with the terminal, as the dispatcher runs a
// subcommand: the shell ignores the terminal's Ctrl+C while it waits.
void roleRunAndWait(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Set before the fork, so a Ctrl+C right after the start cannot hit the shell. The child goes
  // back to the defaults, since ignored signals would stay ignored through the exec.
  struct sigaction ignore{}, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    // The command gets no keyboard input, while its output still goes to the terminal.
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  if (pid > 0) {
    // Retried when a signal interrupts the wait; the exit status is not used.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
}

}  // namespace

// Connects the commands to the real screens and the real clock. Members that are not named here
// keep the defaults of the struct.
RoleCommandEnv DefaultRoleCommandEnv() {
  return RoleCommandEnv{
      .seal_registered =
          [] {
            struct stat st{};
            // Looks for the same file as PromptForYubiKeyPIN, so a prompt is requested only when
            // that function would show one.
            return ::stat(seal::SealCredPath().c_str(), &st) == 0;
          },
      .ask_pin = [](std::string_view role) { return PromptForYubiKeyPIN(role); },
      .wait_daemon = [](const std::string& role,
                        const std::string& log) { RunTouchWaitModal(role, log, ListenerUpPattern()); },
      .wait_bridge =
          [](const std::string& role, const std::string& log) {
            // The bridge's wait takes two patterns, its identity and then its connection, where
            // the daemon's looks for one.
            RunTwoPhaseTouchWaitModal(role, log, BridgeIdentityPattern(), BridgeConnectedPattern());
          },
      .pause = [](std::chrono::milliseconds d) { ::usleep(static_cast<useconds_t>(d.count() * 1000)); },
  };
}

// Puts the subcommand in front of the operator's words: "--no-seal" becomes the arguments "serve"
// and "--no-seal".
void RunShellServe(const std::vector<std::string>& words, const RoleCommandEnv& env) {
  std::vector<std::string> args = {"serve"};
  args.insert(args.end(), words.begin(), words.end());
  roleSealedStartRun({.role = "daemon", .unseal = "daemon identity", .cancel = "serve", .always_wait = false}, args, env);
}

// Passes args on as given, without putting a subcommand in front as RunShellServe does.
void RunShellBridgeServe(const std::vector<std::string>& args, const RoleCommandEnv& env) {
  roleSealedStartRun({.role = "bridge", .unseal = "bridge identity", .cancel = "bridge serve", .always_wait = true}, args,
                 env);
}

// The plain start, without PIN or wait screen; the role's standard input is /dev/null.
void RunShellStartRole(std::string_view role, const std::vector<std::string>& args, const RoleCommandEnv& env) {
  if (auto st = StartShellRole(role, args, std::nullopt, env.exe); !st) {
    roleWrite(env.err, fmt::format("  {}: {}\n", role, st.error().message()));
    return;
  }
  roleWrite(env.out, roleStartedLine(std::string(role) + " started", ShellRoleStatus(role)) + roleFollowHints(role));
}

void RunShellStopRole(const std::vector<std::string>& words, const RoleCommandEnv& env) {
  auto role = roleFromWords("stop", words, env);
  if (!role) return;
  if (auto st = StopShellRole(*role); !st) {
    roleWrite(env.err, fmt::format("  {}: {}\n", *role, st.error().message()));
    return;
  }
  roleWrite(env.out, "  " + tui::AccentStyle()(*role + " stopped") + "\n");
}

void RunShellTailLogs(const std::vector<std::string>& words, const RoleCommandEnv& env) {
  auto role = roleFromWords("logs", words, env);
  if (!role) return;
  auto files = RoleFilesFor(*role);
  if (!files) {
    roleWrite(env.err, fmt::format("  {}: no log yet ({})\n", *role, files.error().message()));
    return;
  }
  struct stat st{};
  // Checked separately because LastLines returns an empty list for a missing file, which would
  // look the same as an empty log.
  if (::stat(files->log.c_str(), &st) != 0) {
    roleWrite(env.err, fmt::format("  {}: no log yet ({})\n", *role, base::ErrnoError("stat " + files->log, errno).error().message()));
    return;
  }
  std::string out = fmt::format("  {}  {}\n", tui::AccentStyle()("log: " + *role), tui::MutedStyle()(files->log));
  // Each line is made printable before it is shown, since a log holds whatever the role wrote.
  for (const auto& line : LastLines(files->log, 50)) out += "  " + roleLogPrintable(line) + "\n";
  out += tui::HintStyle()("    tail -f " + files->log + " — follow live") + "\n";
  roleWrite(env.out, out);
}

std::string RenderShellStatusBlock() {
  auto accent = tui::AccentStyle(), muted = tui::MutedStyle();
  std::string out = accent("Local processes") + "\n";
  // Follows kRoleOrder, so the rows keep their places whether or not a role is running.
  for (auto role : kRoleOrder) {
    RoleStatus s = ShellRoleStatus(role);
    if (s.running) {
      out += fmt::format("  {}  {}  {}\n", accent(role), muted(fmt::format("pid {}", s.pid)), muted("log: " + s.log));
    } else {
      out += fmt::format("  {}  {}\n", muted(role), muted("(not running)"));
    }
  }
  return out;
}

void RunShellStatus(const RoleCommandEnv& env) {
  // Written and flushed before the child starts, so the local block stands above the output of the
  // status subcommand.
  roleWrite(env.out, "\n" + RenderShellStatusBlock() + "\n");
  std::string exe = env.exe;
  if (exe.empty()) {
    auto self = OwnExecutable();
    if (!self) {
      roleWrite(env.err, fmt::format("  status: locate self: {}\n", self.error().message()));
      return;
    }
    exe = *self;
  }
  roleRunAndWait(exe, {"status"});
}

// Each action builds its environment anew when it runs, so no state is carried from one command to
// the next.
void AddRoleActions(ShellActions& actions) {
  actions.serve = [](const Words& w) { RunShellServe(w, DefaultRoleCommandEnv()); };
  actions.bridge_serve = [](const Words& w) { RunShellBridgeServe(w, DefaultRoleCommandEnv()); };
  actions.fido = [] { RunShellStartRole("fido", {"bridge"}, DefaultRoleCommandEnv()); };
  actions.stop = [](const Words& w) { RunShellStopRole(w, DefaultRoleCommandEnv()); };
  actions.logs = [](const Words& w) { RunShellTailLogs(w, DefaultRoleCommandEnv()); };
  actions.status = [] { RunShellStatus(DefaultRoleCommandEnv()); };
}

}  // namespace quorvance::shell
