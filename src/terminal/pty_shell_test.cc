/*
 * Checks the terminal helpers against real kernel objects where it can. Size text is parsed in
 * table tests, then fed through a pipe to a watcher that resizes an actual pseudo-terminal. The
 * exemption tests fork a real line of processes, mark one pid at a time and ask whether a
 * descendant counts as exempt. Marks outlive the call that sets them, so each is cleared before
 * the next check, and every forked child is reaped before its test returns.
 */
#include "terminal/pty_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "terminal/exempt.h"

namespace quorvance::terminal {
namespace {

TEST(PtyWinch, ParseLines) {
  struct Case {
    std::string line;
    int rows, cols;  // 0: refused
  } cases[] = {
      {"30 100", 30, 100},
      {"  30 \t 100  ", 30, 100},
      {"1 1", 1, 1},
      {"2000 2000", 2000, 2000},
      {"30x100", 0, 0},
      {"30 100 5", 0, 0},
      {"0 100", 0, 0},
      {"30 2001", 0, 0},
      {"-5 100", 0, 0},
      {"+30 100", 0, 0},
      {"30 1e2", 0, 0},
      {"30", 0, 0},
      {"", 0, 0},
      {"99999999999999999999 1", 0, 0},
  };
  for (const auto& c : cases) {
    auto ws = ParsePtyWinch(c.line);
    if (c.rows == 0) {
      EXPECT_FALSE(ws) << c.line;
      continue;
    }
    // An assertion, not an expectation, because the next lines dereference the result.
    ASSERT_TRUE(ws) << c.line;
    EXPECT_EQ(ws->ws_row, c.rows) << c.line;
    EXPECT_EQ(ws->ws_col, c.cols) << c.line;
  }
}

// One bad side discards the good one too: "30" with an empty column count gives 24 by 80, not 30
// by 80. Surrounding blanks, which the line parser accepts, are refused here.
TEST(PtyWinch, InitialSizeFallsBackForBoth) {
  struct Case {
    const char *rows, *cols;
    int want_rows, want_cols;
  } cases[] = {
      {"30", "100", 30, 100}, {"0", "100", 24, 80},  {"2001", "100", 24, 80}, {"30", "", 24, 80},
      {"", "", 24, 80},       {"3O", "100", 24, 80}, {" 30", "100", 24, 80}, {"30", "-1", 24, 80},
  };
  for (const auto& c : cases) {
    auto ws = InitialPtySize(c.rows, c.cols);
    EXPECT_EQ(ws.ws_row, c.want_rows) << c.rows << "/" << c.cols;
    EXPECT_EQ(ws.ws_col, c.want_cols) << c.rows << "/" << c.cols;
  }
}

winsize sizeOf(int fd) {
  winsize ws{};
  EXPECT_EQ(::ioctl(fd, TIOCGWINSZ, &ws), 0);
  return ws;
}

// Lines through a real pipe onto a real terminal: accepted ones apply,
// refused ones are skipped, a carriage return before the newline is dropped,
// and a line past 64 KiB ends the watch (later lines are not applied).
TEST(PtyWinch, WatchAppliesAcceptedLines) {
  struct Case {
    std::string input;
    int rows, cols;
  } cases[] = {
      {"30 100\n", 30, 100},
      {"30 100\n40x50\n0 9\n1 2 3\n", 30, 100},
      {"30 100\r\n 41  120 \n", 41, 120},
      {"30 100\n" + std::string(kMaxWinchLine + 1, '7') + "\n50 60\n", 30, 100},
      {"30 100\n50 60", 30, 100},  // no newline: not a line yet
  };
  for (const auto& c : cases) {
    int master, slave;
    // The starting size differs from every expected one, so a watch that applied nothing fails
    // each case.
    winsize start{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &start), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // A separate process writes, since the overlong case is bigger than a default pipe holds and
    // would block a writer that is also the reader.
    pid_t w = ::fork();
    if (w == 0) {
      ::close(p[0]);
      size_t off = 0;
      while (off < c.input.size()) {
        ssize_t n = ::write(p[1], c.input.data() + off, c.input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(p[1]);
    // Runs on this thread until input ends, so the parent's write end has to be closed first or
    // the read would never see end of file.
    WatchPtyWinch(p[0], master);
    int st;
    ::waitpid(w, &st, 0);
    // Both ends of a pseudo-terminal share one size, so a change made through the master shows on
    // the slave.
    auto ws = sizeOf(slave);
    EXPECT_EQ(ws.ws_row, c.rows) << c.input.substr(0, 40);
    EXPECT_EQ(ws.ws_col, c.cols) << c.input.substr(0, 40);
    // The watch closed its descriptor.
    EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
    ::close(master);
    ::close(slave);
  }
}

// A process name may itself hold parentheses and digits. In the second case the last one closes
// after "c", leaving state R and then parent 1234; unusable text gives 0.
TEST(Exempt, StatParentAfterTheLastParenthesis) {
  struct Case {
    std::string stat;
    int64_t ppid;
  } cases[] = {
      {"42 (bash) S 7 42 42 0", 7},
      {"42 (a) b) 9 (c) R 1234 1 1", 1234},
      {"42 (x)", 0},
      {"42 (x) S", 0},
      {"42 (x) S z9", 0},
      {"no parenthesis S 5", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatPPID(c.stat), c.ppid) << c.stat;
}

// A chain of `depth` processes below the test; returns the pids from the
// first child down to the deepest. They live until `release` closes.
std::vector<pid_t> forkChain(int depth, int* release) {
  int pids[2], hold[2];
  EXPECT_EQ(::pipe(pids), 0);
  EXPECT_EQ(::pipe(hold), 0);
  pid_t first = ::fork();
  if (first == 0) {
    ::close(pids[0]);
    ::close(hold[1]);
    for (int level = 1;; ++level) {
      // Each process reports itself before forking, so pids arrive in order from parent to child.
      pid_t me = ::getpid();
      (void)!::write(pids[1], &me, sizeof me);
      if (level == depth) break;
      pid_t child = ::fork();
      if (child != 0) {
        // Blocks until the test closes the only remaining write end, then reaps its child, so the
        // chain unwinds from the deepest up.
        char b;
        (void)!::read(hold[0], &b, 1);
        int st;
        ::waitpid(child, &st, 0);
        ::_exit(0);
      }
    }
    char b;
    (void)!::read(hold[0], &b, 1);
    ::_exit(0);
  }
  ::close(pids[1]);
  ::close(hold[0]);
  std::vector<pid_t> out(static_cast<size_t>(depth));
  for (int i = 0; i < depth; ++i) {
    EXPECT_EQ(::read(pids[0], &out[static_cast<size_t>(i)], sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
  }
  ::close(pids[0]);
  *release = hold[1];
  return out;
}

TEST(Exempt, NearAncestorsOnly) {
  int release = -1;
  auto chain = forkChain(25, &release);
  pid_t deepest = chain.back();
  EXPECT_FALSE(IsAdminExempt(deepest));
  struct Case {
    size_t up;  // generations above the deepest
    // The lookup covers the pid itself and 23 ancestors: with 25 processes, 23 up is index 1 and
    // still counts, while 24 up is index 0 and does not.
    bool exempt;
  } cases[] = {{0, true}, {1, true}, {23, true}, {24, false}};
  for (const auto& c : cases) {
    pid_t marked = chain[chain.size() - 1 - c.up];
    MarkAdminExempt(marked);
    EXPECT_EQ(IsAdminExempt(deepest), c.exempt) << c.up;
    EXPECT_EQ(IsTerminalExempt(deepest), c.exempt) << c.up;
    EXPECT_FALSE(IsWrapperGoverned(deepest)) << "the sets are apart";
    ClearAdminExempt(marked);
    EXPECT_FALSE(IsAdminExempt(deepest));
  }
  MarkWrapperGoverned(chain.front());
  // Index 10 is ten generations below the marked process, well within reach.
  EXPECT_TRUE(IsWrapperGoverned(chain[10]));
  EXPECT_TRUE(IsTerminalExempt(chain[10]));
  EXPECT_FALSE(IsWrapperGoverned(::getpid())) << "ancestors count, descendants do not";
  ClearWrapperGoverned(chain.front());
  // Pid 1 is never looked at, nor are pids below 1 marked.
  MarkAdminExempt(1);
  MarkAdminExempt(0);
  MarkAdminExempt(-3);
  EXPECT_FALSE(IsAdminExempt(1));
  EXPECT_FALSE(IsAdminExempt(0));
  ClearAdminExempt(1);
  ::close(release);
  // Waiting for the first child is enough, as each process waits for its own.
  int st;
  ::waitpid(chain.front(), &st, 0);
}

}  // namespace
}  // namespace quorvance::terminal
