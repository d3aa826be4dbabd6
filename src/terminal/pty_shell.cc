/*
 * Runs one program on a pseudo-terminal and copies bytes both ways until the terminal has no
 * holder left or the output can't be written. RunPtyShell takes its settings from the environment,
 * forks, learns over a pipe whether the exec worked, then serves the terminal, standard input and
 * window sizes from a single poll loop. Size lines go through WinchLines, which keeps an
 * unfinished line between reads; WatchPtyWinch uses the same class in a blocking loop of its own.
 */
#include "terminal/pty_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quorvance::terminal {
namespace {

// A whole decimal number from 1 to kMaxSide, nothing else.
std::optional<unsigned short> parseSide(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must reach the end of the text, so "24x" and "24 " are refused, as are "0", "-5"
  // and a value too big for int.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > kMaxSide) return std::nullopt;
  return static_cast<unsigned short>(v);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string envText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Lines of the resize pipe as they arrive; false once a line is too long.
class WinchLines {
 public:
  explicit WinchLines(int master) : master_(master) {}
  bool Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        if (line_.size() >= kMaxWinchLine) return false;
        line_.push_back(c);
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      // A line that does not parse is skipped and the watch goes on; only an overlong line ends
      // it.
      if (auto ws = ParsePtyWinch(line_)) (void)::ioctl(master_, TIOCSWINSZ, &*ws);
      line_.clear();
    }
    return true;
  }

 private:
  int master_;
  std::string line_;
};

// Writes all of s to a blocking descriptor; false on an error.
bool writeFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::optional<winsize> ParsePtyWinch(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() != 2) return std::nullopt;
  auto rows = parseSide(fields[0]);
  auto cols = parseSide(fields[1]);
  if (!rows || !cols) return std::nullopt;
  return winsize{.ws_row = *rows, .ws_col = *cols, .ws_xpixel = 0, .ws_ypixel = 0};
}

winsize InitialPtySize(std::string_view rows, std::string_view cols) {
  auto r = parseSide(rows);
  auto c = parseSide(cols);
  // One bad side drops both: rows "50" with empty cols gives 24 by 80, not 50 by 80.
  if (!r || !c) return winsize{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  return winsize{.ws_row = *r, .ws_col = *c, .ws_xpixel = 0, .ws_ypixel = 0};
}

void WatchPtyWinch(int fd, int master) {
  if (fd < 0) return;
  WinchLines lines(master);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !lines.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

int RunPtyShell() {
  std::string line = envText(kEnvCmd);
  std::vector<std::string> argv;
  if (!line.empty()) {
    argv = {"/bin/sh", "-c", line};
  } else {
    std::string shell = envText("SHELL");
    argv = {shell.empty() ? "/bin/bash" : shell, "-i"};
  }
  winsize ws = InitialPtySize(envText(kEnvRows), envText(kEnvCols));
  int winch = -1;
  if (std::string w = envText(kEnvWinchFD); !w.empty()) {
    int v = -1;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    // Text that is not a whole non-negative number leaves -1, and the helper runs without a resize
    // pipe.
    if (ec == std::errc() && end == w.data() + w.size() && v >= 0) winch = v;
  }
  // Set up before the fork: only async-signal-safe calls follow in the child.
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must not change before the exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Set in the parent so that the child inherits it through execv and needs no setenv after the
  // fork.
  if (::setenv("TERM", "xterm-256color", 1) != 0) {
    std::string msg = std::string("pty: ") + std::strerror(errno) + "\n";
    (void)writeFull(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  // The program learns of a start failure through a close-on-exec pipe.
  int errp[2];
  // A successful exec closes the write end and the parent reads 0 bytes; a failed one sends its
  // errno. The child's standard error is the new terminal by then, so it cannot report there. The
  // parent must close its own write end before reading, or it would never see the end of the pipe.
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    std::string msg = std::string("pty: ") + std::strerror(errno) + "\n";
    (void)writeFull(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::string msg = std::string("pty: ") + std::strerror(errno) + "\n";
    (void)writeFull(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  if (pid == 0) {
    ::close(errp[0]);
    // Otherwise the inherited descriptor would pass through the exec into the program.
    if (winch >= 0) ::close(winch);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    int e = errno;
    (void)!::write(errp[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errp[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(errp[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(errp[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    std::string msg = "pty: fork/exec " + argv[0] + ": " + std::strerror(exec_errno) + "\n";
    (void)writeFull(STDERR_FILENO, msg.data(), msg.size());
    ::close(master);
    int st;
    (void)::waitpid(pid, &st, 0);
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // One loop over the three descriptors: input waits in `pending` while the
  // program does not read, so its output is never held up by its input.
  WinchLines lines(master);
  std::string pending;
  bool in_open = true, out_open = true;
  char buf[32768];
  while (out_open) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, winch_at = -1;
    // POLLOUT is asked for only while input waits: a terminal is usually writable, and poll would
    // otherwise keep returning at once.
    fds[n] = {.fd = master, .events = static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), .revents = 0};
    ++n;
    // Standard input is left unread until the last chunk has gone through, so at most one buffer
    // of 32768 bytes waits here and a fast sender is held back.
    if (in_open && pending.empty()) {
      in_at = static_cast<int>(n);
      fds[n++] = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    }
    if (winch >= 0) {
      winch_at = static_cast<int>(n);
      fds[n++] = {.fd = winch, .events = POLLIN, .revents = 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up is answered with a read as well, since output may still be buffered; the read's
    // result, not the hang-up, ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) {
        if (!writeFull(STDOUT_FILENO, buf, static_cast<size_t>(r))) out_open = false;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_open = false;  // EIO: every holder of the terminal has closed it
      }
    }
    if (!pending.empty() && (fds[0].revents & POLLOUT)) {
      ssize_t w = ::write(master, pending.data(), pending.size());
      if (w > 0) {
        pending.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The terminal takes no more input, so the rest is dropped and standard input is no longer
        // read, while output is still relayed.
        pending.clear();
        in_open = false;
      }
    }
    if (in_at >= 0 && (fds[in_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r > 0) {
        pending.assign(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // The end of standard input closes only the input side; the program's output is still
        // relayed.
        in_open = false;
      }
    }
    if (winch_at >= 0 && (fds[winch_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(winch, buf, sizeof buf);
      // End of the pipe, a lasting error or an overlong line closes it, and -1 keeps it out of
      // later polls. The terminal then keeps its last size.
      if ((r < 0 && errno != EINTR && errno != EAGAIN) || r == 0 ||
          (r > 0 && !lines.Feed(std::string_view(buf, static_cast<size_t>(r))))) {
        ::close(winch);
        winch = -1;
      }
    }
  }
  int st;
  // This only reaps the child: its status is discarded, and the helper returns 0 however the
  // program ended.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  if (winch >= 0) ::close(winch);
  return 0;
}

}  // namespace quorvance::terminal
