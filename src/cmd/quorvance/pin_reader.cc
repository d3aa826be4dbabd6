/*
 * Reads a PIN from standard input and derives the relying party id from the host name. ReadPIN
 * chooses between a terminal, where echo is switched off around the read, and piped input, where
 * the line must hold exactly one word; both use readLine. RPIDForHost does the name cleaning apart
 * from the system call, so it can be tested with fixed names.
 */
#include "cmd/quorvance/pin_reader.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/strings.h"
#include "cmd/quorvance/cli.h"

namespace quorvance::cmd {
namespace {

// Longest PIN line read; FIDO2 PINs are at most 63 bytes.
constexpr size_t kMaxPINLine = 256;

// One line from fd, without its line feed; false at EOF before any byte.
base::Result<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    // Reads one byte at a time so that nothing after the line feed is consumed from the
    // descriptor.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", errno);
    }
    if (n == 0) {
      // Input that ends without a line feed still counts as a line, as with printf '1234' in a
      // pipe.
      if (line.empty()) return base::Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    // Tested before the append, so 256 bytes are accepted and a 257th fails.
    if (line.size() >= kMaxPINLine) return base::Fail("line too long");
    line.push_back(c);
  }
}

}  // namespace

base::Result<std::string> ReadPIN(const std::string& prompt) {
  if (::isatty(STDIN_FILENO)) {
    // Echo goes off, and what was typed before is dropped, before the prompt
    // shows: a PIN typed as soon as the prompt appears is neither echoed nor
    // discarded.
    termios old{};
    if (::tcgetattr(STDIN_FILENO, &old) != 0) return base::Wrap(base::ErrnoError("tcgetattr", errno).error(), "read PIN");
    termios quiet = old;
    // Clears just ECHO; the other modes are kept, and `old` stays untouched for the restore.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      return base::Wrap(base::ErrnoError("tcsetattr", errno).error(), "read PIN");
    }
    std::string p = prompt + ": ";
    std::fwrite(p.data(), 1, p.size(), stderr);
    std::fflush(stderr);
    auto line = readLine(STDIN_FILENO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    std::fwrite("\n", 1, 1, stderr);
    if (!line) return base::Wrap(line.error(), "read PIN");
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return line;
  }
  auto line = readLine(STDIN_FILENO);
  if (!line) return base::Wrap(line.error(), "read PIN from stdin");
  auto words = base::Split(base::TrimSpace(*line), " ");
  // Splitting on single spaces leaves empty pieces between repeated ones. " 1234 " passes as one
  // word; "12 34" and a blank line are refused.
  words.erase(std::remove_if(words.begin(), words.end(), [](const std::string& w) { return w.empty(); }),
              words.end());
  std::fill(line->begin(), line->end(), '\0');
  if (words.size() != 1) return base::Fail("read PIN from stdin: expected one word on the line");
  return words[0];
}

std::string MustReadPIN(const std::string& prompt) {
  auto pin = ReadPIN(prompt);
  if (!pin) Die("{}", pin.error().message());
  return *pin;
}

std::string RPIDForHost(std::string host) {
  if (host.empty()) return "quorvance.local";
  // The suffix is cut before filtering and added back at the end, so "mac.local" gives
  // "quorvance-mac.local".
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  std::string kept;
  for (unsigned char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      kept.push_back(static_cast<char>(c));
    }
  }
  if (kept.empty()) return "quorvance.local";
  return "quorvance-" + kept + ".local";
}

std::string DefaultRPID() {
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if a long
  // name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "quorvance.local";
  return RPIDForHost(buf);
}

}  // namespace quorvance::cmd
