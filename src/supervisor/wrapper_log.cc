#include "supervisor/wrapper_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "supervisor/broker_end.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;

// A write to a terminal or a pipe may wait for as long as the agent likes:
// it can stop the terminal's output (tcflow) or leave a pipe full. Such a
// write has a deadline; what is not out by then is dropped. The description
// is the agent's too, so it is not made non-blocking: a timer signals the
// writing thread instead, whose handler does nothing, and the write returns.
// The timer goes on ticking past the deadline: a tick taken just before the
// write began is followed by another.
constexpr auto kWriteDeadline = 250ms;
constexpr auto kWriteTick = 10ms;

int deadlineSignal() { return SIGRTMIN + 4; }

void onDeadline(int) {}

timespec toTimespec(std::chrono::nanoseconds d) {
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
}

// The calling thread's deadline timer.
class ThreadTimer {
 public:
  ThreadTimer() {
    static std::once_flag handler;
    std::call_once(handler, [] {
      struct sigaction sa {};
      sa.sa_handler = onDeadline;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no SA_RESTART: the write returns
      ::sigaction(deadlineSignal(), &sa, nullptr);
    });
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = deadlineSignal();
    ev._sigev_un._tid = ::gettid();
    ok_ = ::timer_create(CLOCK_MONOTONIC, &ev, &id_) == 0;
  }
  ~ThreadTimer() {
    if (ok_) ::timer_delete(id_);
  }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;
  // Ticks first after `first`, then every `every`.
  bool Arm(std::chrono::nanoseconds first, std::chrono::nanoseconds every) {
    itimerspec its{toTimespec(every), toTimespec(first)};
    return ok_ && ::timer_settime(id_, 0, &its, nullptr) == 0;
  }
  // A tick still due is taken on the way out of this call, not in a later
  // one of the caller's.
  void Disarm() {
    itimerspec off{};
    if (ok_) ::timer_settime(id_, 0, &off, nullptr);
  }

 private:
  timer_t id_{};
  bool ok_ = false;
};

void writeAll(int fd, std::string_view s) {
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  thread_local ThreadTimer timer;
  const auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
  if (!regular && !timer.Arm(kWriteDeadline, kWriteTick)) {
    // Without a timer, only what goes out at once is written.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    (void)::write(fd, s.data(), std::min<size_t>(s.size(), PIPE_BUF));
    return;
  }
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
    if (!regular && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!regular) timer.Disarm();
}

// A line as the terminal and the log show it: the names in it (paths,
// targets, the broker's words) are the agent's to choose, so nothing in it
// steers the terminal; the line breaks the message makes itself stay.
std::string shown(const std::string& msg) {
  std::string out;
  for (const auto& part : base::Split(msg, "\n")) {
    if (!out.empty()) out += '\n';
    out += base::TerminalText(part);
  }
  return out + "\n";
}

}  // namespace

void WrapperLog::Line(const std::string& msg) {
  std::string l = shown(msg);
  std::lock_guard lock(mu_);
  writeAll(fd_, l);
  if (tee_ && fd_ != STDERR_FILENO) writeAll(STDERR_FILENO, l);
}

void WrapperLog::Notice(const std::string& msg) {
  std::string l = shown(msg);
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

std::string WrapperLog::TrustHint() const {
  if (config_sealed_) {
    return "trust it in the admin page's Trust tab (`quorvance admin`) or from a paired console (the daemon's "
           "configuration is sealed: config.yaml is not read)";
  }
  return "list it under `trust:` in the daemon's config.yaml, or allow it with an exec rule";
}

void WrapperLog::AuditRefused(const std::string& broker_addr) {
  uint64_t unsaid;
  {
    std::lock_guard lock(audit_mu_);
    const auto now = std::chrono::steady_clock::now();
    ++audit_unsaid_;
    if (audit_told_ && now - audit_said_ < 60s) return;
    audit_told_ = true;
    audit_said_ = now;
    unsaid = std::exchange(audit_unsaid_, 0);
  }
  std::string where = AuditLogWhere(broker_addr);
  Notice(fmt::format("quorvance run: the daemon's audit log is DEGRADED: it cannot be written{}; until it can, "
                     "programs the agent starts are killed and approvals are refused{}",
                     where.empty() ? "" : " (" + where + ")",
                     unsaid > 1 ? fmt::format(" ({} refusals since the last notice)", unsaid) : ""));
}

std::string AuditLogWhere(const std::string& broker_addr) {
  auto r = net::Do(net::HttpRequest{.url = "http://" + broker_addr + "/v0/health",
                                    .timeout = std::chrono::milliseconds(1000),
                                    .before_send = CheckBrokerEnd});
  if (!r || r->status != 200 || r->body.empty()) return "";
  std::string out;
  try {
    auto j = nlohmann::json::parse(r->body);
    const auto& a = j.at("audit");
    if (!a.value("degraded", false)) return "";
    const std::string path = a.value("path", std::string());
    const std::string fs = a.value("filesystem", std::string());
    const std::string err = a.value("error", std::string());
    out = path.empty() ? "the log" : path;
    if (!fs.empty()) out += " on the file system at " + fs;
    if (!err.empty()) out += ": " + err;
  } catch (const std::exception&) {
    return "";
  }
  // The broker's words, shown on a terminal: no control characters.
  out = base::MaskControls(std::move(out));
  return out.size() > 1024 ? out.substr(0, 1024) + "…" : out;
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
