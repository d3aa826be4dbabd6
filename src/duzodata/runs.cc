/*
 * Runs a duzo data program on a pseudo-terminal and hands its output back as a stream that
 * LineReader cuts into lines. SpawnDuzoData prepares the directory and command, startOnPty forks,
 * and the resulting PtyRun owns the terminal and the process until Close or its destructor ends
 * both. Cancelling the context kills the process group; the reader then meets the end of the
 * output. ReconcileDuzoPrograms handles runs left behind by finding them in the `duzo ps` listing
 * through the same script name or directory that SpawnDuzoData puts on the command line, so the
 * two must change together.
 */
#include "duzodata/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "duzo/bundle.h"
#include "duzodata/programs.h"
#include "duzodata/provision.h"
#include "fmt/format.h"

namespace quorvance::duzodata {
namespace {

using namespace std::chrono_literals;

// How long an ended run may take to go after SIGTERM before SIGKILL.
constexpr int kRunGraceMs = 5000;
// `duzo ps` and `duzo kill` get this long each.
constexpr auto kToolTimeout = 30s;
// 4 MiB, set for the listing; the kill calls do not pass a limit.
constexpr size_t kMaxPsOutput = 4 << 20;

// Used to write the script, to run it and to recognise it in the listing: dnssnoop gives
// "dnssnoop.consumer.js".
std::string consumerName(const Program& p) { return p.name + ".consumer.js"; }

// Builds runuser -u USER -- env -i SETTINGS duzo TAIL. The -- ends runuser's own options, and env
// -i drops the inherited environment, so duzo sees what DuzoEnv lists. Those entries must stay
// before the word duzo, where env reads NAME=value as settings.
std::vector<std::string> duzoCommand(const std::string& home, std::vector<std::string> tail) {
  std::vector<std::string> argv = {RunuserPath(), "-u", duzo::kUser, "--", "env", "-i"};
  for (auto& e : DuzoEnv(home)) argv.push_back(std::move(e));
  argv.push_back("duzo");
  for (auto& t : tail) argv.push_back(std::move(t));
  return argv;
}

// Environment for runuser itself, holding PATH alone; an unset or empty PATH gets the fixed list.
std::map<std::string, std::string> rootToolEnv() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// Runs of blanks count as one separator and outer blanks give no empty fields: "  7  ./a.js "
// gives "7" and "./a.js". The results are views into line and must not outlive it.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts 1 to 19 digits, so "-1", "+7" and "12a" fail. Nineteen digits fit an unsigned 64-bit
// number.
bool decimalID(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A run on a pseudo-terminal: the master side and the runuser process,
// which leads a session (and process group) of its own.
class PtyRun final : public RunStream {
 public:
  // Takes over both descriptors and the duty to reap pid.
  PtyRun(int master, int wake, pid_t pid) : master_(master), wake_(wake), pid_(pid) {}
  ~PtyRun() override { (void)Close(); }

  // Sends SIGKILL to the whole group through the negative pid. The group exists by now, since
  // startOnPty returns after the child has passed setsid and exec. The callback captures the pid
  // alone and so does not touch this object.
  void Watch(const base::Context& ctx) {
    pid_t pid = pid_;
    reg_ = ctx.OnDone([pid] { ::kill(-pid, SIGKILL); });
  }

  // Blocks until there is output, the run ends or Close is called; 0 stands for the end in the
  // last two cases.
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Held across the poll, so Close cannot close the descriptor, and have its number reused,
    // under a read in progress.
    std::lock_guard lock(read_mu_);
    if (master_ < 0) return 0;
    for (;;) {
      pollfd fds[2] = {{.fd = master_, .events = POLLIN, .revents = 0}, {.fd = wake_, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("poll run output", errno);
      }
      // Checked before the terminal, so once Close has begun any output still waiting is given up.
      if (fds[1].revents) return 0;
      ssize_t got = ::read(master_, buf, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // EIO: every holder of the terminal's other side is gone.
      if (got < 0 && errno == EIO) return 0;
      if (got < 0) return base::ErrnoError("read run output", errno);
      return static_cast<size_t>(got);
    }
  }

  // The order matters: wake the reader, close the terminal, withdraw the cancellation callback,
  // signal the group, then reap. A later or concurrent call waits for the first and returns
  // success, even if the first reported an error.
  base::Status Close() override {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    // Must precede taking read_mu_, because a reader blocked in poll holds that lock and would
    // otherwise keep Close waiting for output.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    int rc = 0;
    int err = 0;
    {
      std::lock_guard lock(read_mu_);
      if (::close(master_) != 0) {
        rc = -1;
        err = errno;
      }
      // Makes later reads return 0 before they would poll wake_, which is closed further down.
      master_ = -1;
    }
    // Not reaped before the callback is gone: the pid cannot be reused
    // while a cancellation may still signal it.
    reg_.Reset();
    ::kill(-pid_, SIGTERM);
    // Also false when no pidfd can be had, in which case SIGKILL follows at once without the grace
    // period.
    if (!waitFor(kRunGraceMs)) {
      ::kill(-pid_, SIGKILL);
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(wake_);
    if (rc != 0) return base::ErrnoError("close run terminal", err);
    return {};
  }

 private:
  // Waits up to ms for the process to end, without reaping it.
  bool waitFor(int ms) {
    // A pidfd becomes readable when the process ends and leaves it unreaped, so the pid stays
    // reserved until waitpid in Close.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pfd < 0) return false;
    base::UniqueFd own(pfd);
    pollfd p{.fd = pfd, .events = POLLIN, .revents = 0};
    // A fixed deadline on the steady clock: after an interrupted poll just the remainder is waited
    // for, and a change of system time has no effect.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  std::mutex read_mu_;  // guards master_ against a close during a read
  int master_;
  int wake_;            // eventfd: Close wakes a blocked Read
  pid_t pid_;
  std::mutex close_mu_;  // guards closed_
  bool closed_ = false;
  base::Context::Registration reg_;
};

// Starts argv on a new pseudo-terminal as its standard input, output and
// error, in a new session with that terminal as controlling terminal,
// working directory dirfd, environment env.
base::Result<std::unique_ptr<PtyRun>> startOnPty(const std::vector<std::string>& argv, int dirfd,
                                                 const std::vector<std::string>& env) {
  // O_NOCTTY keeps the daemon from gaining a controlling terminal, and O_CLOEXEC keeps the master
  // out of the started program.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return base::ErrnoError("open pseudo-terminal", errno);
  base::UniqueFd own_master(master);
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return base::ErrnoError("unlock pseudo-terminal", errno);
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return base::ErrnoError("name pseudo-terminal", errno);
  // Non-blocking, so the write in Close cannot hang.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::ErrnoError("eventfd", errno);
  base::UniqueFd own_wake(wake);
  int errp[2];
  // Reports a failed start. Close-on-exec shuts the write end when execve succeeds, so the parent
  // reads 0 bytes; on failure it reads the child's errno.
  if (::pipe2(errp, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);

  // Everything the child needs is made before the fork: only
  // async-signal-safe calls follow there.
  std::vector<char*> args, envp;
  // Copies, because execve wants mutable char pointers; they must live until the fork, after which
  // the child has its own.
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(errp[0]);
    ::close(errp[1]);
    return base::ErrnoError("fork", err);
  }
  if (pid == 0) {
    int e_no = 0;
    sigset_t none;
    // A blocked signal mask and an ignored SIGPIPE would both survive execve, so they are reset
    // for the new program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // First failure wins: once e_no is set, the remaining steps are skipped and that errno is
    // sent. setsid must come before TIOCSCTTY, which needs a session leader without a terminal.
    if (::setsid() < 0) e_no = errno;
    int slave = e_no ? -1 : ::open(name, O_RDWR);
    if (!e_no && slave < 0) e_no = errno;
    if (!e_no && ::ioctl(slave, TIOCSCTTY, 0) != 0) e_no = errno;
    if (!e_no && (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)) e_no = errno;
    // A descriptor of 0 to 2 is itself one of the standard streams and has to stay open.
    if (!e_no && slave > 2) ::close(slave);
    if (!e_no && ::fchdir(dirfd) != 0) e_no = errno;
    if (!e_no) {
      ::execve(args[0], args.data(), envp.data());
      e_no = errno;
    }
    (void)!::write(errp[1], &e_no, sizeof e_no);
    ::_exit(127);
  }
  ::close(errp[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(errp[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(errp[0]);
  // A full int means the start failed. The child is reaped here because no PtyRun will exist to do
  // it.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return base::ErrnoError("fork/exec " + argv[0], child_errno);
  }
  // Ownership moves to PtyRun; on the earlier returns the UniqueFd guards close both descriptors.
  return std::make_unique<PtyRun>(own_master.release(), own_wake.release(), pid);
}

}  // namespace

base::Result<std::unique_ptr<RunStream>> SpawnDuzoData(const base::Context& ctx, std::string_view program) {
  const Program* p = FindProgram(program);
  if (!p) return base::Fail("not a duzo data program: " + base::Quote(program));
  const std::string home = duzo::DuzoUserHome(duzo::kUser);
  std::vector<std::string> argv;
  int dirfd = -1;
  // Opened for both branches. The script branch keeps it as the working directory, while the
  // directory branch closes it once the subdirectory is open.
  auto wfd = duzo::OpenDuzoWorkDir();
  if (p->run_dir.empty()) {
    // The script is written relative to the work directory, so a link duzo
    // planted under its name fails the write instead of being followed.
    if (!wfd) return base::Wrap(wfd.error(), "write consumer");
    if (auto st = duzo::WriteFileAt(*wfd, consumerName(*p), p->consumer_js, 0644); !st) {
      ::close(*wfd);
      return base::Wrap(st.error(), "write consumer");
    }
    dirfd = *wfd;
    argv = duzoCommand(home, {"run", "-q", "-y", "./" + consumerName(*p)});
  } else {
    if (!wfd) return base::Fail(wfd.error());
    auto d = duzo::OpenDirBelow(*wfd, p->run_dir);
    ::close(*wfd);
    if (!d) return base::Fail(d.error());
    dirfd = *d;
    std::vector<std::string> tail = {"run", "-q", "-y", base::JoinPath(duzo::kWorkDir, p->run_dir)};
    // The -- separates the program's arguments from duzo's own, as in "run -q -y DIR -- --json
    // --match=pi".
    if (!p->run_args.empty()) {
      tail.push_back("--");
      tail.insert(tail.end(), p->run_args.begin(), p->run_args.end());
    }
    argv = duzoCommand(home, std::move(tail));
  }
  base::UniqueFd own_dir(dirfd);
  // Last check before a process exists; from Watch on, cancellation works by signal.
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::vector<std::string> env;
  for (const auto& [k, v] : rootToolEnv()) env.push_back(k + "=" + v);
  auto run = startOnPty(argv, dirfd, env);
  if (!run) return base::Fail(run.error());
  (*run)->Watch(ctx);
  return std::unique_ptr<RunStream>(std::move(*run));
}

// Picks the ids from the first column of the listing. A program with a run directory matches by
// path in any later column, the others by the script name in the last one; an unknown program
// gives no ids.
std::vector<std::string> StaleDuzoIDs(std::string_view ps_output, std::string_view program) {
  std::vector<std::string> ids;
  const Program* p = FindProgram(program);
  if (!p) return ids;
  const std::string dir_prefix = p->run_dir.empty() ? "" : base::JoinPath(duzo::kWorkDir, p->run_dir);
  const std::string script = "./" + consumerName(*p);
  for (const auto& line : base::Split(ps_output, "\n")) {
    auto f = fieldsOf(line);
    // Skips empty lines and lines too short to hold both an id and a command.
    if (f.size() < 2) continue;
    bool mine = false;
    if (!dir_prefix.empty()) {
      for (size_t i = 1; i < f.size() && !mine; ++i) mine = f[i].starts_with(dir_prefix);
    } else {
      mine = f.back() == script;
    }
    // Only a plain number reaches `duzo kill`: nothing that reads as an
    // option or names another program's run.
    if (mine && decimalID(f[0])) ids.emplace_back(f[0]);
  }
  return ids;
}

// Best effort: a failed listing ends it quietly and kill results are ignored. Matching goes by
// command text, so a live run of the same program would be ended too; call it before starting one.
// Calls run one after another, so three stale ids can take four timeouts.
void ReconcileDuzoPrograms(const base::Context&, std::string_view program) {
  if (!FindProgram(program)) return;
  const std::string home = duzo::DuzoUserHome(duzo::kUser);
  auto ps = base::RunProcess(base::RunOptions{.argv = duzoCommand(home, {"ps"}),
                                              .env = rootToolEnv(),
                                              .dir = "/",
                                              .timeout = kToolTimeout,
                                              .max_output = kMaxPsOutput});
  if (!ps || !ps->ok()) return;
  for (const auto& id : StaleDuzoIDs(ps->out, program)) {
    (void)base::RunProcess(base::RunOptions{
        .argv = duzoCommand(home, {"kill", id}), .env = rootToolEnv(), .dir = "/", .timeout = kToolTimeout});
  }
}

// Returns the next line without its line end, an empty optional at the end of the stream, or an
// error. With "ab\r\ncd" it gives "ab", then "cd" once the stream has ended, then nothing.
base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    // Starts where the last search stopped, so a long line arriving in many chunks is not searched
    // from its beginning each time.
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > kMaxRunLine) return base::Fail("run output line over 1 MiB");
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // Checked before reading more, so a stream without newlines cannot grow the buffer past the
    // limit by more than one chunk.
    if (buf_.size() > kMaxRunLine) return base::Fail("run output line over 1 MiB");
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    char chunk[65536];
    auto n = stream_.Read(chunk, sizeof chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      // Loops once more rather than returning, so that a last line without a newline is still
      // delivered.
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

}  // namespace quorvance::duzodata
