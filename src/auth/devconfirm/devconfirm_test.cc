#include "auth/devconfirm/devconfirm.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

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
  Authenticator dc(pty.slave, pty.slave);
  EXPECT_TRUE(dc.Available());
  EXPECT_EQ(dc.Kind(), "devconfirm");
  for (const auto& c : cases) {
    auto fut = std::async(std::launch::async, [&] { return dc.Prompt(base::Context::Background(), request()); });
    EXPECT_EQ(pty.Read(kQuestion.size()), kQuestion) << c.typed;
    pty.Type(c.typed);
    auto got = fut.get();
    // The answer's end is said in a line of its own, a refusal too.
    const std::string_view end = c.approved ? "  → approved once\n" : "  → REFUSED\n";
    EXPECT_EQ(pty.Read(end.size()), end) << c.typed;
    if (c.approved) {
      ASSERT_TRUE(got.has_value()) << c.typed << ": " << got.error().message();
      EXPECT_EQ(got->authenticator_kind, "devconfirm");
      EXPECT_EQ(got->credential_id, "dev");
      EXPECT_TRUE(got->policy.empty());
      EXPECT_TRUE(got->signature.empty());
    } else {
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
  const std::string a_ended = "\n--- quorvance approval ended ---\nexec /opt/a\n  → session ended\n";
  EXPECT_EQ(read(a_ended.size()), a_ended);
  ASSERT_EQ(read(question("exec /opt/c").size()), question("exec /opt/c"));
  type("y\n");
  EXPECT_TRUE(c.get().has_value());
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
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

}  // namespace
}  // namespace quorvance::auth::devconfirm
