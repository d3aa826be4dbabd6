/*
 * Runs a program to its end, feeding its input and collecting its output from a single poll loop.
 * RunProcess finds the program, builds its environment and pipes, and spawns it in a process group
 * of its own. The loop goes on until the outputs are closed and the child has gone, and kills the
 * group on timeout or cancellation. The child is then reaped, and cancellation or timeout is
 * returned as an error; a nonzero exit code or a signal is an ordinary result.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace quorvance::base {

namespace {

// A write to the child's input that fails with EPIPE when the child stopped
// reading, rather than raising SIGPIPE in a caller that does not ignore it.
// The signal a pipe write raises goes to the writing thread: blocked here,
// it is taken back before the mask is restored.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  // A SIGPIPE already pending belongs to someone else and must stay pending; only one raised by
  // this write is taken back.
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w = ::write(fd, data, size);
  // Saved because the signal calls below may change errno, which the caller reads to tell EPIPE
  // from EAGAIN.
  int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    (void)::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

}  // namespace

// A name with a slash is used as given, without a search. Otherwise the first match in PATH wins,
// and an empty entry means the current folder. The regular-file test is needed because folders can
// pass the X_OK check too.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  for (const auto& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
  }
  return "";
}

namespace {

// Owns its descriptor. A copy would close the same number a second time, so pass it by reference.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<RunResult> RunProcess(const RunOptions& opts) {
  return RunProcess(Context::Background(), opts);
}

Result<RunResult> RunProcess(const Context& ctx, const RunOptions& opts) {
  if (opts.argv.empty()) return Fail("run: empty argument list");
  std::string prog = LookPath(opts.argv[0]);
  if (prog.empty()) return Fail("exec: " + Quote(opts.argv[0]) + ": executable file not found in $PATH");

  std::map<std::string, std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; e && *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Applied last, so these values replace those of the same name from either source above.
  for (const auto& [k, v] : opts.extra_env) env[k] = v;
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_strs is full, since growing it could move the strings.
  // env_strs and args must live until the spawn.
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipes' original descriptors out of the child; the copies dup2 makes
  // there do not carry the flag. A child holding the write end of its own input would never see it
  // end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]}, err_r, err_w, in_r, in_w;
  if (!opts.merge_output) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    err_r.fd = err_pipe[0];
    err_w.fd = err_pipe[1];
  }
  if (opts.stdin_data) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    in_r.fd = in_pipe[0];
    in_w.fd = in_pipe[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, opts.merge_output ? out_w.fd : err_w.fd, STDERR_FILENO);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a timeout kills the whole tree it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are inherited through exec, so the child is given an empty mask
  // and default handling of these three.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError("start " + opts.argv[0], rc);
  // The parent must drop the child's ends: while it held a write end, reading the output would
  // never reach its end.
  out_w.reset();
  err_w.reset();
  in_r.reset();

  // A pidfd lets the loop wait for the exit under the same deadline even
  // when the child closed its output early.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  bool exited = false;
  RunResult res;
  size_t in_off = 0;
  // A blocking write of a large input could stall here while the child is itself stalled on output
  // nobody reads.
  if (in_w.fd >= 0) fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  // A timeout of zero or less means no deadline.
  auto deadline = opts.timeout.count() > 0 ? Clock::now() + opts.timeout : Clock::time_point::max();
  bool killed = false, cancelled = false;
  constexpr auto kLinger = std::chrono::seconds(2);
  auto linger_until = Clock::time_point::max();
  // If no pidfd could be opened, closed outputs alone end the loop and waitpid below waits for the
  // exit.
  while (out_r.fd >= 0 || err_r.fd >= 0 || (!exited && pidfd.fd >= 0)) {
    pollfd pfds[4];
    int n = 0;
    // An index of -1 means the descriptor is not polled in this round.
    int oi = -1, ei = -1, ii = -1, pi = -1;
    if (!exited && pidfd.fd >= 0) pfds[pi = n++] = {pidfd.fd, POLLIN, 0};
    if (out_r.fd >= 0) pfds[oi = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) pfds[ei = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) pfds[ii = n++] = {in_w.fd, POLLOUT, 0};
    // Once the child has gone, output still held open by something it left
    // behind (outside its process group) is read for a short while only.
    if ((exited || killed) && linger_until == Clock::time_point::max()) linger_until = Clock::now() + kLinger;
    if (Clock::now() >= linger_until) break;
    int wait_ms = 100;  // bounded so cancellation and deadlines are noticed
    if (!killed && deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With 250 ms left the wait is 100, with 30 left it is 30, and past the deadline it is 0.
      wait_ms = static_cast<int>(std::clamp<long>(left, 0, 100));
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    if (!killed && (Clock::now() >= deadline || ctx.Done())) {
      // When both have come, cancellation wins over the timeout.
      cancelled = ctx.Done();
      res.timed_out = !cancelled;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // The loop goes on after the kill to read what output is left, for kLinger at most.
      killed = true;
    }
    if (pr <= 0) continue;
    if (pi >= 0 && (pfds[pi].revents & POLLIN)) exited = true;
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      // A closed pipe may report POLLHUP without POLLIN; the read is still needed to see its end
      // and reset the descriptor.
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[16384];
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        size_t room = opts.max_output > sink.size() ? opts.max_output - sink.size() : 0;
        // Output past max_output is read and thrown away, so the child does not block on a full
        // pipe. With a limit of 100 and 90 held, a read of 16 keeps 10.
        sink.append(buf, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(oi, out_r, res.out);
    drain(ei, err_r, res.err);
    if (ii >= 0 && (pfds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::string& data = *opts.stdin_data;
      if (in_off < data.size()) {
        ssize_t w = writeNoSigpipe(in_w.fd, data.data() + in_off, data.size() - in_off);
        if (w > 0) {
          in_off += static_cast<size_t>(w);
        } else if (errno != EAGAIN && errno != EINTR) {
          in_w.reset();  // the child stopped reading (EPIPE): the rest is not wanted
        }
      }
      // Closing tells the child its input has ended. Empty stdin_data comes straight here in the
      // first round the pipe is ready.
      if (in_off >= data.size()) in_w.reset();
    }
  }
  // Closed before the blocking wait, so a child still reading sees the end of its input.
  in_w.reset();
  int status = 0;
  while (true) {
    // Polling the pidfd does not reap the child, so its status is still there to collect.
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return ErrnoError("wait " + opts.argv[0], errno);
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  if (cancelled) return Wrap(ctx.Err(), opts.argv[0]);
  if (res.timed_out) return Wrap(Error(kTimedOut), opts.argv[0]);
  return res;
}

}  // namespace quorvance::base
