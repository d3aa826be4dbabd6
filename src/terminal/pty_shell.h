#pragma once
// The terminal helper behind the hidden word `__pty-shell`: one shell line
// on a fresh pseudo-terminal, its bytes relayed over standard input and
// output, window sizes applied from an inherited pipe. Its environment
// contract is the QUORVANCE_SANDBOX_PTY_* variables below.

#include <sys/ioctl.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvance::terminal {

inline constexpr std::string_view kEnvCmd = "QUORVANCE_SANDBOX_PTY_CMD";
inline constexpr std::string_view kEnvRows = "QUORVANCE_SANDBOX_PTY_ROWS";
inline constexpr std::string_view kEnvCols = "QUORVANCE_SANDBOX_PTY_COLS";
inline constexpr std::string_view kEnvWinchFD = "QUORVANCE_SANDBOX_PTY_WINCH_FD";
inline constexpr std::string_view kEnvLocalPty = "QUORVANCE_SANDBOX_LOCAL_PTY";

// Sides of a window are 1..2000; anything else is refused.
inline constexpr int kMaxSide = 2000;
// A resize line longer than this ends the watch.
inline constexpr size_t kMaxWinchLine = 64 * 1024;

// "rows cols" with any white space around and between; nullopt unless both
// are whole decimal numbers from 1 to 2000.
std::optional<winsize> ParsePtyWinch(std::string_view line);

// The window the helper starts with from the two variables' texts: both
// valid, or 24 by 80.
winsize InitialPtySize(std::string_view rows, std::string_view cols);

// Applies the window-size lines read from fd to the terminal master until fd
// ends (or a line runs past kMaxWinchLine), then closes fd. fd < 0: returns.
void WatchPtyWinch(int fd, int master);

// The body of `__pty-shell`: returns the process's exit status (0 once the
// program ended, 1 when it could not be started on a terminal).
int RunPtyShell();

}  // namespace quorvance::terminal
