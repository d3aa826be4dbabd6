#pragma once
// Running a model on the terminal.
//
//   MyModel m;
//   auto st = tui::Run(m);          // blocks until the model quits
//   if (!st) ...                    // the terminal failed or input ended
//   // the final model state is in m
//
// Run puts the input terminal in raw mode for the run only (the terminal is
// cooked again between runs, so children can use it), enables bracketed
// paste, hides the cursor, sends a WindowSize first and on every resize,
// fires the timers that commands ask for, and draws View() inline after each
// batch of input (never once per character). On every way out — return,
// exit(), or a signal that ends the program (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT) — the terminal's mode, cursor and paste setting are restored.

#include <any>
#include <deque>
#include <memory>
#include <mutex>

#include <termios.h>
#include <unistd.h>

#include "base/error.h"
#include "tui/model.h"

namespace quorvance::tui {

// Raised by Run when its input reaches end of file (the terminal went away).
inline constexpr base::Sentinel kInputClosed{"input closed"};

// Messages sent into a running program from other threads; each arrives as
// a Custom message. Pass one through Options::inbox. Send is thread-safe and
// never blocks.
class Inbox {
 public:
  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  void Send(std::any value);

  // For the program loop.
  int ReadFd() const { return fds_[0]; }
  std::deque<std::any> Drain();

 private:
  int fds_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<std::any> queue_;  // guarded by mu_
};

struct Options {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  std::shared_ptr<Inbox> inbox;
};

base::Status Run(Model& model, const Options& opts = {});

// Raw mode on a terminal for as long as the object lives (also restored by
// the signal and exit paths described above). A no-op on a non-terminal.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // `out_fd` receives the mode-restoring escapes (`leave`) when the mode
  // ends by a signal or exit().
  base::Status Enter(int in_fd, int out_fd, std::string leave = "");
  void Restore();
  bool Active() const { return active_; }

 private:
  bool active_ = false;
  int fd_ = -1;
  termios saved_{};
};

// The terminal's size on fd, if it is a terminal.
bool TerminalSize(int fd, int* width, int* height);

}  // namespace quorvance::tui
