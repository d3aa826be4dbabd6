#include "auth/devconfirm/devconfirm.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/testing.h"

namespace quorvance::auth::devconfirm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQuestion = "\n--- quorvance approval ---\nquorvance: exec /opt/tool\npid 42 wants to run it\nApprove? [y/N]: ";

// A real pseudo-terminal: the confirmer sits on the slave side as it would on
// the daemon's terminal; the test types on the master side.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    struct termios t {};
    tcgetattr(slave, &t);
    // Line mode as a terminal has it, without echo and output translation,
    // so what the master reads is exactly what the confirmer wrote.
    t.c_lflag |= ICANON;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void Type(std::string_view s) const { ASSERT_EQ(write(master, s.data(), s.size()), ssize_t(s.size())); }
  // Reads until `n` bytes have arrived or 20 s pass.
  std::string Read(size_t n) const {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

// Reads from the master until `want` has arrived; what was read up to and
// including it (all that was read when it did not arrive within 20 s).
std::string readUntil(const Pty& pty, std::string_view want) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {pty.master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(pty.master, &c, 1) != 1) break;
    out.push_back(c);
  }
  return out;
}

PromptRequest request() { return {.title = "quorvance: exec /opt/tool", .detail = "pid 42 wants to run it"}; }

TEST(DevConfirm, AnswersThroughATerminal) {
  struct Case {
    const char* typed;
    bool approved;
  } cases[] = {
      {"y\n", true},   {"yes\n", true}, {"  YES  \n", true}, {"Y\n", true},      {"\tYeS\n", true},
      {"\n", false},   {"n\n", false},  {"no\n", false},     {"yess\n", false},  {"y e s\n", false},
      {"ok\n", false},
  };
  Pty pty;
  ASSERT_GE(pty.master, 0);
  // Settling is not what this checks: a short one keeps the many cases quick.
  Authenticator dc(pty.slave, pty.slave, 100ms);
  EXPECT_TRUE(dc.Available());
  EXPECT_EQ(dc.Kind(), "devconfirm");
  for (const auto& c : cases) {
    auto fut = std::async(std::launch::async, [&] { return dc.Prompt(base::Context::Background(), request()); });
    EXPECT_EQ(pty.Read(kQuestion.size()), kQuestion) << c.typed;
    pty.Type(c.typed);
    auto got = fut.get();
    if (c.approved) {
      ASSERT_TRUE(got.has_value()) << c.typed << ": " << got.error().message();
      EXPECT_EQ(got->authenticator_kind, "devconfirm");
      EXPECT_EQ(got->credential_id, "dev");
      EXPECT_TRUE(got->policy.empty());
      EXPECT_TRUE(got->signature.empty());
      // Nobody tells the approval's decision: the answer is its end.
      got->outcome.reset();
    }
    // The answer's end is said in a line of its own, a refusal too.
    const std::string_view end = c.approved ? "  → approved once\n" : "  → REFUSED\n";
    EXPECT_EQ(pty.Read(end.size()), end) << c.typed;
    if (!c.approved) {
      ASSERT_FALSE(got.has_value()) << c.typed;
      EXPECT_TRUE(got.error().Is(kErrUserDenied)) << c.typed;
      EXPECT_EQ(got.error().message(), "user denied");
    }
  }
}

TEST(DevConfirm, EndOfInputRefuses) {
  {
    Pty pty;
    Authenticator dc(pty.slave, pty.slave);
    auto fut = std::async(std::launch::async, [&] { return dc.Prompt(base::Context::Background(), request()); });
    pty.Read(kQuestion.size());
    pty.Type("\x04");  // end-of-file at the start of a line
    auto got = fut.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrEOF));
    // The question says it ended.
    constexpr std::string_view kEnded = "  → refused: the daemon's input has ended (nothing can answer here)\n";
    EXPECT_EQ(pty.Read(kEnded.size()), kEnded);
  }
  {
    // A daemon started as a service reads from a closed stream: it fails at once.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    Authenticator dc(fds[0], devnull);
    auto got = dc.Prompt(base::Context::Background(), request());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "EOF");
    close(fds[0]);
    close(devnull);
  }
}

TEST(DevConfirm, AnEndedPromptLeavesTheNextAnswerAlone) {
  Pty pty;
  Authenticator dc(pty.slave, pty.slave);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return dc.Prompt(c, request()); });
  ASSERT_EQ(pty.Read(kQuestion.size()), kQuestion);
  cancel();
  auto got = fut.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kCanceled));
  constexpr std::string_view kWithdrawn = "  → withdrawn\n";
  EXPECT_EQ(pty.Read(kWithdrawn.size()), kWithdrawn);

  // The answer typed now belongs to the next prompt, not to the ended one.
  auto next = std::async(std::launch::async, [&] { return dc.Prompt(base::Context::Background(), request()); });
  ASSERT_EQ(pty.Read(kQuestion.size()), kQuestion);
  pty.Type("y\n");
  EXPECT_TRUE(next.get().has_value());
}

// A "y" typed after a prompt ended approves nothing: the next prompt counts
// only what is typed once its own question is on screen. The daemon's input
// is a pipe in the tests and a terminal for an operator; both are covered.
TEST(DevConfirm, AStaleAnswerApprovesNothing) {
  struct Io {
    int type_fd, in_fd, out_fd, read_fd;  // the test types on type_fd and reads read_fd
  };
  Pty pty;
  ASSERT_GE(pty.master, 0);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  struct Case {
    const char* name;
    Io io;
  } cases[] = {
      {"pipe", {in[1], in[0], out[1], out[0]}},
      {"terminal", {pty.master, pty.slave, pty.slave, pty.master}},
  };
  auto read = [](int fd, size_t n) {
    std::string got;
    while (got.size() < n) {
      struct pollfd p {fd, POLLIN, 0};
      if (poll(&p, 1, 20'000) <= 0) break;
      char buf[256];
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticator dc(c.io.in_fd, c.io.out_fd);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto first = std::async(std::launch::async, [&, ctx = ctx] { return dc.Prompt(ctx, request()); });
    ASSERT_EQ(read(c.io.read_fd, kQuestion.size()), kQuestion);
    cancel();
    EXPECT_FALSE(first.get().has_value());
    constexpr std::string_view kWithdrawn = "  → withdrawn\n";
    ASSERT_EQ(read(c.io.read_fd, kWithdrawn.size()), kWithdrawn);

    // Typed with no prompt on screen; the bytes are waiting before the next
    // prompt starts.
    ASSERT_EQ(write(c.io.type_fd, "y\n", 2), 2);
    struct pollfd p {c.io.in_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20'000), 1);

    auto next = std::async(std::launch::async, [&] { return dc.Prompt(base::Context::Background(), request()); });
    ASSERT_EQ(read(c.io.read_fd, kQuestion.size()), kQuestion);
    ASSERT_EQ(write(c.io.type_fd, "n\n", 2), 2);
    auto got = next.get();
    EXPECT_FALSE(got.has_value()) << "the stale answer approved the next prompt";
    if (!got) {
      EXPECT_TRUE(got.error().Is(kErrUserDenied)) << got.error().message();
    }
  }
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// Two prompts open at once: the question asked last is on screen and takes
// the answer; the one below asks again once it ends. One that ends below
// the screen says so under its title, and the question on screen is asked
// again beneath it.
TEST(DevConfirm, TheQuestionOnScreenTakesTheAnswer) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto read = [&](size_t n) {
    std::string got;
    while (got.size() < n) {
      struct pollfd p {out[0], POLLIN, 0};
      if (poll(&p, 1, 20'000) <= 0) break;
      char buf[256];
      ssize_t r = ::read(out[0], buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  };
  auto type = [&](std::string_view t) { ASSERT_EQ(write(in[1], t.data(), t.size()), ssize_t(t.size())); };
  auto question = [](std::string_view title) {
    return fmt::format("\n--- quorvance approval ---\n{}\npid 42 wants to run it\nApprove? [y/N]: ", title);
  };
  Authenticator dc(in[0], out[1]);
  auto ask = [&](const base::Context& ctx, std::string title) {
    return std::async(std::launch::async, [&dc, ctx, title] {
      return dc.Prompt(ctx, {.title = title, .detail = "pid 42 wants to run it"});
    });
  };

  auto [actx, end_a] = base::WithCancel(base::Context::Background());
  auto a = ask(actx, "exec /opt/a");
  ASSERT_EQ(read(question("exec /opt/a").size()), question("exec /opt/a"));
  auto b = ask(base::Context::Background(), "exec /opt/b");
  ASSERT_EQ(read(question("exec /opt/b").size()), question("exec /opt/b"));
  type("n\n");
  auto got_b = b.get();
  ASSERT_FALSE(got_b.has_value());
  EXPECT_TRUE(got_b.error().Is(kErrUserDenied));
  const std::string refused = "  → REFUSED\n";
  EXPECT_EQ(read(refused.size()), refused);
  // a is on screen again.
  ASSERT_EQ(read(question("exec /opt/a").size()), question("exec /opt/a"));

  auto c = ask(base::Context::Background(), "exec /opt/c");
  ASSERT_EQ(read(question("exec /opt/c").size()), question("exec /opt/c"));
  end_a(base::Error("quorvance: session ended"));
  EXPECT_FALSE(a.get().has_value());
  const std::string a_ended =
      "\n--- quorvance approval ended ---\nexec /opt/a\npid 42 wants to run it\n  → session ended\n";
  EXPECT_EQ(read(a_ended.size()), a_ended);
  ASSERT_EQ(read(question("exec /opt/c").size()), question("exec /opt/c"));
  type("y\n");
  EXPECT_TRUE(c.get().has_value());
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// "y" is an answer, not yet an approval: the end line says the decision
// the approval came to once it is told (the broker may still refuse it), and
// the question keeps the screen until then. Told while another question is
// on screen, the end names its prompt, and that question is asked again.
TEST(DevConfirm, TheEndLineIsTheDecisionTheApprovalCameTo) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Authenticator dc(pty.slave, pty.slave, 100ms);
  auto question = [](std::string_view title) {
    return fmt::format("\n--- quorvance approval ---\n{}\npid 42 wants to run it\nApprove? [y/N]: ", title);
  };
  auto ask = [&](std::string title) {
    return std::async(std::launch::async, [&dc, title] {
      return dc.Prompt(base::Context::Background(), {.title = title, .detail = "pid 42 wants to run it"});
    });
  };
  constexpr std::string_view kUnrecorded =
      "REFUSED: audit log cannot be written; refusing to approve unrecorded";
  {
    auto a = ask("exec /opt/a");
    ASSERT_EQ(readUntil(pty, "Approve? [y/N]: "), question("exec /opt/a"));
    pty.Type("y\n");
    auto got = a.get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->outcome);
    TellOutcome(*got, kUnrecorded);
    TellOutcome(*got, "approved once");  // only the first counts
    EXPECT_EQ(readUntil(pty, "\n"), "  → " + std::string(kUnrecorded) + "\n");
  }
  {
    auto a = ask("exec /opt/a");
    ASSERT_EQ(readUntil(pty, "Approve? [y/N]: "), question("exec /opt/a"));
    pty.Type("y\n");
    auto got = a.get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Asked while a's decision is made: its question is drawn below.
    auto b = ask("exec /opt/b");
    ASSERT_EQ(readUntil(pty, "Approve? [y/N]: "), question("exec /opt/b"));
    TellOutcome(*got, "REFUSED: preauth-failed");
    EXPECT_EQ(readUntil(pty, "Approve? [y/N]: "),
              "\n--- quorvance approval ended ---\nexec /opt/a\npid 42 wants to run it\n  → REFUSED: preauth-failed\n" +
                  question("exec /opt/b"));
    pty.Type("n\n");
    EXPECT_FALSE(b.get().has_value());
    EXPECT_EQ(readUntil(pty, "\n"), "  → REFUSED\n");
  }
}

// The terminal names how an unanswered prompt really ended.
TEST(DevConfirm, AnUnansweredPromptSaysHowItEnded) {
  struct Case {
    const char* name;
    std::optional<base::Error> cause;  // withdrawn for it; else its 2 s bound runs out
    std::string_view line;
  } cases[] = {
      {"bound", std::nullopt, "  → no answer within 2 s\n"},
      {"session", base::Error("quorvance: session ended"), "  → session ended\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Authenticator dc(pty.slave, pty.slave);
    auto [outer, cancel] = base::WithCancel(base::Context::Background());
    auto fut = std::async(std::launch::async, [&, outer = outer] {
      auto [ctx, done] = c.cause ? std::pair{outer, base::CancelFunc{}} : base::WithTimeout(outer, 2s);
      return dc.Prompt(ctx, request());
    });
    ASSERT_EQ(pty.Read(kQuestion.size()), kQuestion);
    if (c.cause) cancel(*c.cause);
    EXPECT_FALSE(fut.get().has_value());
    EXPECT_EQ(pty.Read(c.line.size()), c.line);
  }
}

// The operator has read the question on screen and types its answer just as
// an agent's question replaces it: the keystroke lands in the new question's
// settling time and answers nothing; the new question says when it takes
// answers.
TEST(DevConfirm, AnAnswerTypedAsAQuestionReplacesAnotherApprovesNothing) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;  // from the replacing question's text on screen
    std::string_view typed;
    std::string_view after_cue;  // typed once it takes answers
  } cases[] = {
      {"y at once", 0ms, "y\n", "n\n"},
      {"y 50 ms later", 50ms, "y\n", "n\n"},
      {"y 50 ms later, Enter once it takes answers", 50ms, "y", "\n"},
  };
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Authenticator dc(pty.slave, pty.slave);
  auto body = [](std::string_view title) {
    return fmt::format("\n--- quorvance approval ---\n{}\npid 42 wants to run it\n", title);
  };
  constexpr std::string_view kAsk = "Approve? [y/N]: ";
  // A bound on every prompt here, so a test that fails midway still ends.
  auto [all, end_all] = base::WithTimeout(base::Context::Background(), 120s);
  auto [actx, end_a] = base::WithCancel(all);
  auto a = std::async(std::launch::async, [&, actx = actx] {
    return dc.Prompt(actx, {.title = "exec /opt/a", .detail = "pid 42 wants to run it"});
  });
  ASSERT_EQ(readUntil(pty, kAsk), body("exec /opt/a") + std::string(kAsk));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::async(std::launch::async, [&, all = all] {
      return dc.Prompt(all, {.title = "exec /opt/b", .detail = "pid 42 wants to run it"});
    });
    ASSERT_EQ(readUntil(pty, "wants to run it\n"), body("exec /opt/b"));
    std::this_thread::sleep_for(c.after);
    pty.Type(c.typed);
    ASSERT_EQ(readUntil(pty, kAsk), kAsk);
    pty.Type(c.after_cue);
    auto got = b.get();
    ASSERT_FALSE(got.has_value()) << "the answer meant for the question before approved this one";
    EXPECT_TRUE(got.error().Is(kErrUserDenied)) << got.error().message();
    // The question below is drawn again, and settles again.
    EXPECT_EQ(readUntil(pty, kAsk), "  → REFUSED\n" + body("exec /opt/a") + std::string(kAsk));
  }
  end_a();
  EXPECT_FALSE(a.get().has_value());
}

// What an agent names (a program, a file, a target it posts) reaches the
// terminal with every byte that would steer it escaped, and a very long one
// is cut where it says so.
TEST(DevConfirm, ForeignTextReachesTheTerminalEscaped) {
  const std::string forged =
      "qv-once-x\x1b[2K\r\x1b[1A\x1b[2K\rexec /usr/local/bin/mytool (pid 4242)\r\nApprove? [y/N]: \x1b[8m";
  const std::string long_target = "/tmp/" + std::string(5000, 'a') + "/tool";
  struct Case {
    const char* name;
    PromptRequest req;
    std::string want;  // the question as written
  } cases[] = {
      {"a forged line",
       {.title = "quorvance: exec " + forged,
        .detail = "exec /tmp/x\x1b[8m\r (pid 7)\nintent-plane: \u202etxt.exe\xc2\x9b" "31m\xff"},
       "\n--- quorvance approval ---\nquorvance: exec qv-once-x\\x1b[2K\\x0d\\x1b[1A\\x1b[2K\\x0dexec "
       "/usr/local/bin/mytool (pid 4242)\\x0d\\x0aApprove? [y/N]: \\x1b[8m\nexec /tmp/x\\x1b[8m\\x0d (pid 7)\n"
       "intent-plane: \\u202etxt.exe\\u009b31m\\xff\nApprove? [y/N]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Authenticator dc(pty.slave, pty.slave, 100ms);
    auto fut = std::async(std::launch::async, [&] { return dc.Prompt(base::Context::Background(), c.req); });
    EXPECT_EQ(readUntil(pty, "\nApprove? [y/N]: "), c.want);
    pty.Type("n\n");
    EXPECT_FALSE(fut.get().has_value());
  }
  // A target longer than a line is cut in its middle, and says so; both its
  // ends show.
  Pty pty;
  Authenticator dc(pty.slave, pty.slave, 100ms);
  auto fut = std::async(std::launch::async, [&] {
    return dc.Prompt(base::Context::Background(), {.title = "quorvance: exec", .detail = "exec " + long_target});
  });
  std::string shown = readUntil(pty, "Approve? [y/N]: ");
  pty.Type("n\n");
  EXPECT_FALSE(fut.get().has_value());
  auto lines = base::Split(shown, "\n");
  ASSERT_GE(lines.size(), 4u) << shown;
  const std::string& line = lines[3];
  EXPECT_LE(line.size(), 2000u);
  EXPECT_TRUE(line.starts_with("exec /tmp/aaaa"));
  EXPECT_TRUE(line.ends_with("aaaa/tool"));
  EXPECT_NE(line.find(" bytes cut]…"), std::string::npos);
}

// `quorvance serve &`: the shell has the terminal, and what is typed there
// is the shell's. The daemon asks nothing there: it says why under the
// question at once, and it neither stops nor takes the shell's input.
TEST(DevConfirm, ADaemonInTheBackgroundOfItsTerminalRefusesAndNeverStops) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  struct termios t {};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  t.c_lflag |= TOSTOP;  // a write from the background would stop the writer too
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // The shell: a session on the terminal, in its foreground.
    if (setsid() < 0 || ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(10);
    const pid_t daemon = fork();
    if (daemon == 0) {
      setpgid(0, 0);  // a job of its own, in the background
      Authenticator dc(pty.slave, pty.slave);
      auto got = dc.Prompt(base::Context::Background(), request());
      _exit(!got && got.error().Is(kErrCannotAsk) ? 0 : 11);
    }
    setpgid(daemon, daemon);
    int st = 0;
    if (waitpid(daemon, &st, WUNTRACED) != daemon) _exit(12);
    if (WIFSTOPPED(st)) {
      kill(daemon, SIGKILL);
      waitpid(daemon, &st, 0);
      _exit(13);  // the daemon stopped
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 14);
  }
  pty.Type("y\n");  // what the shell's user types meanwhile
  const std::string shown = readUntil(pty, "(bring it to the foreground with `fg` to answer here)\n");
  int st = -1;
  const bool ended = base::testing::Eventually([&] { return waitpid(shell, &st, WNOHANG) == shell; }, 20s);
  if (!ended) {
    kill(shell, SIGKILL);
    waitpid(shell, &st, 0);
  }
  ASSERT_TRUE(ended) << shown;
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "11: not refused, 13: the daemon stopped\n" << shown;
  EXPECT_NE(shown.find("  → refused: the daemon runs in the background of its terminal and does not read it"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Approve? [y/N]"), std::string::npos) << shown;
}

// Ctrl-S at the daemon's terminal: its output takes nothing. A prompt that
// ends then, or is asked then and ends, returns at once: the decision
// waiting on it goes on.
TEST(DevConfirm, AStoppedTerminalHoldsUpNoDecision) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Authenticator dc(pty.slave, pty.slave, 100ms);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto on_screen = std::async(std::launch::async, [&, ctx = ctx] { return dc.Prompt(ctx, request()); });
  ASSERT_EQ(pty.Read(kQuestion.size()), kQuestion);
  ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto asked_stopped = std::async(std::launch::async, [&, ctx2 = ctx2] { return dc.Prompt(ctx2, request()); });
  cancel2();
  cancel();
  const bool ended = on_screen.wait_for(10s) == std::future_status::ready &&
                     asked_stopped.wait_for(10s) == std::future_status::ready;
  (void)tcflow(pty.slave, TCOON);  // lets a writer that waited go
  EXPECT_TRUE(ended) << "a prompt waited on the stopped terminal";
  EXPECT_FALSE(on_screen.get().has_value());
  EXPECT_FALSE(asked_stopped.get().has_value());
}

}  // namespace
}  // namespace quorvance::auth::devconfirm
