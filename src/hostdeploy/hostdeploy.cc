/*
 * Runs host commands that install or remove Docker and open or close a firewall port, and reads
 * the machine's memory size. RunCmd turns a command into a status by way of runTail, which spawns
 * it, collects the tail of its output and enforces the time limit. ufwActive uses base::RunProcess
 * instead, because it needs the output of a successful command, which RunCmd drops. Removal works
 * from the same package lists and rule text as installation, so those must stay shared.
 */
#include "hostdeploy/hostdeploy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"

extern char** environ;

namespace quorvance::hostdeploy {

using namespace std::chrono_literals;

namespace {

// Closes the descriptor on scope exit, which covers the early returns of runTail. A value of -1
// means nothing is owned, so reset can be called repeatedly.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Lower-cases the C library's description, so SIGKILL reads "signal: killed".
std::string signalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string t = s ? s : "signal " + std::to_string(sig);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return "signal: " + t;
}

// The program's end and the last kMaxCmdOutput bytes of its combined output.
struct Outcome {
  std::string cause;  // empty: exit status 0
  std::string out;
};

// Works in three stages: spawn with both output streams on one pipe, read until the output and the
// program have ended, then reap the program for its status. A non-empty cause means failure, be it
// a failed start, a signal or a non-zero exit. The output gathered so far is returned even when
// the program was killed.
Outcome runTail(const base::Context& ctx, base::Duration limit, const std::vector<std::string>& argv) {
  if (argv.empty()) return {"run: empty argument list", ""};
  if (ctx.Done()) return {ctx.Err().message(), ""};
  std::string prog = base::LookPath(argv[0]);
  if (prog.empty()) return {"exec: " + base::Quote(argv[0]) + ": executable file not found in $PATH", ""};
  int p[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not carry the flag and remain as its stdout and stderr.
  if (::pipe2(p, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno), ""};
  OwnedFd rd{p[0]}, wr{p[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a time-out ends everything it started
  // in it.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals survive exec, so the child gets an empty mask and default handling
  // for the three signals below.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&dfl, s);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn takes non-const pointers, so the arguments are copied; cargs points into args,
  // which must not change before the spawn.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return {"start " + argv[0] + ": " + std::strerror(rc), ""};
  // The parent's write end must be closed, or the read end would not reach end of file after the
  // child exits.
  wr.reset();

  // If no pidfd can be had this stays negative, and the loop below goes by the output alone,
  // leaving the exit to waitpid.
  OwnedFd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  // A limit of zero or less means no deadline.
  const auto deadline = limit.count() > 0 ? base::Clock::now() + limit : base::Clock::time_point::max();
  // Output kept open by something the program left outside its group is
  // read for a short while after the end only.
  auto linger_until = base::Clock::time_point::max();
  bool exited = false, killed = false;
  std::string out;
  while (rd.fd >= 0 || (!exited && pidfd.fd >= 0)) {
    // Set once, at the first pass after the exit or the kill, so later passes do not push the
    // two-second limit further out.
    if ((exited || killed) && linger_until == base::Clock::time_point::max()) linger_until = base::Clock::now() + 2s;
    if (base::Clock::now() >= linger_until) break;
    pollfd fds[2];
    int n = 0, oi = -1, pi = -1;
    if (!exited && pidfd.fd >= 0) fds[pi = n++] = {pidfd.fd, POLLIN, 0};
    if (rd.fd >= 0) fds[oi = n++] = {rd.fd, POLLIN, 0};
    // The 100 ms timeout bounds how long an expired deadline or an ended context can go unnoticed
    // while nothing is ready.
    int pr = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (!killed && (base::Clock::now() >= deadline || ctx.Done())) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // The child has not been reaped at this point, so its pid cannot yet belong to another
      // process.
      killed = true;
    }
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (pi >= 0 && (fds[pi].revents & POLLIN)) exited = true;
    if (oi >= 0 && (fds[oi].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[16384];
      ssize_t r = ::read(rd.fd, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        // Trimming only once the buffer passes twice the limit avoids moving the kept bytes on
        // each read; the final cut follows after the wait.
        if (out.size() > 2 * kMaxCmdOutput) out.erase(0, out.size() - kMaxCmdOutput);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        rd.reset();
      }
    }
  }
  int status = 0;
  for (;;) {
    // After a kill the wait may block, since the end is near; before one it polls, so the deadline
    // and the context are still honoured.
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return {std::string("wait: ") + std::strerror(errno), out};
    if (w == 0) {
      // Still running after closing its output: wait on under the limit.
      if (base::Clock::now() >= deadline || ctx.Done()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        ctx.WaitFor(50ms);
      }
    }
  }
  if (out.size() > kMaxCmdOutput) out.erase(0, out.size() - kMaxCmdOutput);
  if (WIFSIGNALED(status)) return {signalText(WTERMSIG(status)), out};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return {"exit status " + std::to_string(WEXITSTATUS(status)), out};
  return {"", out};
}

bool ufwActive(const base::Context& ctx) {
  if (base::LookPath("ufw").empty()) return false;
  auto r = base::RunProcess(ctx, base::RunOptions{.argv = {"ufw", "status"}, .timeout = 20s, .merge_output = true,
                                                  .max_output = kMaxCmdOutput});
  // "Status: inactive" does not contain the searched text. A failed run counts as inactive.
  return r && r->out.find("Status: active") != std::string::npos;
}

// Check, insert and delete share one rule text, because iptables finds a rule to check or delete
// by its full specification.
std::vector<std::string> iptablesRule(const char* action, const std::string& port) {
  return {"iptables", action, "INPUT", "-p", "tcp", "--dport", port, "-j", "ACCEPT"};
}

// The packages InstallDocker puts on with each package manager; the same
// lists come off again.
const std::vector<std::string> kAptPackages = {"docker.io", "docker-compose"};
const std::vector<std::string> kRpmPackages = {"moby-engine", "docker-compose"};

}  // namespace

// A failure reads like "exit status 1: " followed by the trimmed output; on success the output is
// discarded.
base::Status RunCmd(const base::Context& ctx, base::Duration limit, std::vector<std::string> argv) {
  Outcome o = runTail(ctx, limit, argv);
  if (o.cause.empty()) return {};
  return base::Fail(o.cause + ": " + std::string(base::TrimSpace(o.out)));
}

// Best effort: command errors are not passed to the caller. An active ufw is used alone, and
// iptables is the fallback.
void OpenFirewallPort(const base::Context& ctx, int port, const base::Logger& log) {
  std::string p = std::to_string(port);
  if (ufwActive(ctx)) {
    (void)RunCmd(ctx, 20s, {"ufw", "allow", p + "/tcp"});
    log.Info("vault firewall: ufw allow", {{"port", port}});
    return;
  }
  if (base::LookPath("iptables").empty()) return;
  // The check succeeds when the rule is already there, which keeps repeated calls from inserting
  // duplicates.
  if (RunCmd(ctx, 20s, iptablesRule("-C", p))) return;
  (void)RunCmd(ctx, 20s, iptablesRule("-I", p));
  log.Info("vault firewall: iptables accept", {{"port", port}});
}

// Unlike opening, this goes on to iptables after ufw, so a rule inserted while ufw was inactive is
// removed too.
void CloseFirewallPort(const base::Context& ctx, int port, const base::Logger& log) {
  std::string p = std::to_string(port);
  if (ufwActive(ctx)) {
    (void)RunCmd(ctx, 20s, {"ufw", "delete", "allow", p + "/tcp"});
    log.Info("vault firewall: ufw delete", {{"port", port}});
  }
  if (!base::LookPath("iptables").empty() && RunCmd(ctx, 20s, iptablesRule("-C", p))) {
    (void)RunCmd(ctx, 20s, iptablesRule("-D", p));
    log.Info("vault firewall: iptables delete", {{"port", port}});
  }
}

// An empty result means that neither package manager was found. apt-get wins when both are
// present.
std::vector<std::string> DockerInstallCommand() {
  std::vector<std::string> cmd;
  if (!base::LookPath("apt-get").empty()) {
    cmd = {"apt-get", "install", "-y", "--no-install-recommends"};
    cmd.insert(cmd.end(), kAptPackages.begin(), kAptPackages.end());
  } else if (!base::LookPath("dnf").empty()) {
    cmd = {"dnf", "install", "-y"};
    cmd.insert(cmd.end(), kRpmPackages.begin(), kRpmPackages.end());
  }
  return cmd;
}

base::Status InstallDocker(const base::Context& ctx, const std::function<void(std::string)>& step) {
  // Only the host's package manager with its signed sources: no script
  // fetched from elsewhere runs as root.
  auto cmd = DockerInstallCommand();
  if (cmd.empty()) return base::Fail("no supported package manager (apt-get, dnf)");
  if (step) step("$ " + base::Join(cmd, " "));
  return RunCmd(ctx, 480s, cmd);
}

// Carries on past failures, because the command results are dropped. The socket unit is stopped as
// well, since socket activation could start the daemon again.
void UninstallDocker(const base::Context& ctx, const base::Logger& log) {
  log.Info("vault teardown: removing Docker (quorvance installed it for the Vault)");
  (void)RunCmd(ctx, 30s, {"systemctl", "stop", "docker"});
  (void)RunCmd(ctx, 20s, {"systemctl", "stop", "docker.socket"});
  (void)RunCmd(ctx, 20s, {"systemctl", "disable", "docker"});
  auto with = [](std::vector<std::string> cmd, const std::vector<std::string>& pkgs) {
    cmd.insert(cmd.end(), pkgs.begin(), pkgs.end());
    return cmd;
  };
  if (!base::LookPath("apt-get").empty()) {
    (void)RunCmd(ctx, 300s, with({"apt-get", "purge", "-y"}, kAptPackages));
    (void)RunCmd(ctx, 120s, {"apt-get", "autoremove", "-y"});
  } else if (!base::LookPath("dnf").empty()) {
    (void)RunCmd(ctx, 300s, with({"dnf", "remove", "-y"}, kRpmPackages));
  } else if (!base::LookPath("yum").empty()) {
    (void)RunCmd(ctx, 300s, with({"yum", "remove", "-y"}, kRpmPackages));
  } else {
    log.Warn("vault teardown: no known package manager to remove Docker; leaving the binary");
  }
  for (const char* dir : {"/var/lib/docker", "/var/lib/containerd"}) {
    std::error_code ec;
    // Deletes the data directories whichever branch ran above, and with them images, containers
    // and volumes kept there. The error_code form reports a failure without throwing.
    std::filesystem::remove_all(dir, ec);
  }
}

// Returns 0 when the line is absent or malformed. The space in the sscanf format matches any run
// of blanks, and 16384000 kB gives 16000.
int64_t MemTotalMB(std::string_view meminfo) {
  for (const auto& line : base::Split(meminfo, "\n")) {
    if (line.size() <= 8 || !line.starts_with("MemTotal:")) continue;
    long long kb = 0;
    if (std::sscanf(line.c_str(), "MemTotal: %lld kB", &kb) != 1 || kb < 0) return 0;
    return kb / 1024;
  }
  return 0;
}

int64_t TotalMemMB() {
  // /proc files report a size of 0: read to the end, bounded.
  auto fd = base::OpenNoFollow("/proc/meminfo", O_RDONLY);
  if (!fd) return 0;
  base::UniqueFd owned(*fd);
  std::string text;
  char buf[4096];
  while (text.size() < (256 << 10)) {
    ssize_t r = ::read(owned.get(), buf, sizeof buf);
    // An interrupted read is retried; other errors end the loop, and what was read so far is still
    // parsed.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return MemTotalMB(text);
}

}  // namespace quorvance::hostdeploy
