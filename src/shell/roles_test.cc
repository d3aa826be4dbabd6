#include "shell/roles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

#include "base/fs.h"
#include "base/testing.h"

namespace quorvance::shell {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// Points XDG_RUNTIME_DIR at a temporary directory for one test.
class RuntimeDir {
 public:
  RuntimeDir() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  std::string Dir() const { return tmp_.Join("quorvance-shell"); }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  std::string Read(const std::string& name) const { return base::ReadFile(File(name)).value_or(""); }

 private:
  base::TempDir tmp_;
  std::optional<std::string> old_;
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A process of the test's own, not started as a role.
pid_t sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(ShellRoles, PidFileText) {
  struct Case {
    std::string text;
    pid_t want;
  } cases[] = {
      {"42", 42},
      {" 42\n", 42},
      {"12abc", 0},
      {"-5", 0},
      {"+5", 0},
      {"0", 0},
      {"", 0},
      {"4 2", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {std::string(30, '9'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePID(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(ShellRoles, ProcStatFields) {
  std::string tail = " 1 1 0 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 1000 100";
  struct Case {
    std::string text;
    std::optional<char> state;
    uint64_t start = 0;
  } cases[] = {
      {"123 (sleep) S" + tail, 'S', 987654},
      // A command name may hold blanks and parentheses of its own.
      {"123 (a) Z 1 (b) R" + tail, 'R', 987654},
      {"123 (zombie) Z" + tail, 'Z', 987654},
      {"123 (short) S 1 1 0", std::nullopt},
      {"no parentheses S" + tail, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.state.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->state, *c.state) << c.text;
      EXPECT_EQ(got->start_time, c.start) << c.text;
    }
  }
  auto self = ReadProcStat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->start_time, 0u);
}

TEST(ShellRoles, RuntimeDirectory) {
  {
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(ShellRuntimeDir(), "/tmp/quorvance-shell-" + std::to_string(::getuid()));
  }
  RuntimeDir rt;
  auto dir = EnsureShellRuntimeDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, rt.Dir());
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // What another user may have planted is refused, never used.
  base::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string err;
  } cases[] = {
      {"symlink", [&] { ASSERT_EQ(::symlink(elsewhere.path().c_str(), rt.Dir().c_str()), 0); }, "not a directory"},
      {"file", [&] { ASSERT_TRUE(base::WriteFileAtomic(rt.Dir(), "x")); }, "not a directory"},
      {"open mode", [&] { ASSERT_EQ(::mkdir(rt.Dir().c_str(), 0755), 0); ::chmod(rt.Dir().c_str(), 0755); },
       "mode 0755 lets others in"},
      {"other owner",
       [&] {
         ASSERT_EQ(::mkdir(rt.Dir().c_str(), 0700), 0);
         if (::getuid() == 0) {
           ASSERT_EQ(::chown(rt.Dir().c_str(), 4242, 4242), 0);
         }
       },
       "owned by uid 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rt.Dir());
    c.plant();
    if (c.name == "other owner" && ::getuid() != 0) continue;
    auto got = EnsureShellRuntimeDir();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("mkdir " + rt.Dir() + ": " + c.err), std::string::npos)
        << got.error().message();
    EXPECT_FALSE(StartShellRole("daemon", {"-c", "exit 0"}, std::nullopt, "/bin/sh"));
    EXPECT_FALSE(ShellRoleStatus("daemon").running);
  }
  std::filesystem::remove_all(rt.Dir());
}

TEST(ShellRoles, StartStatusStop) {
  RuntimeDir rt;
  auto started = StartShellRole("daemon", {"-c", "echo up; exec sleep 600"}, std::nullopt, "/bin/sh");
  ASSERT_TRUE(started) << started.error().message();
  RoleStatus s = ShellRoleStatus("daemon");
  ASSERT_TRUE(s.running);
  EXPECT_EQ(s.log, rt.File("daemon.log"));
  EXPECT_EQ(rt.Read("daemon.pid"), std::to_string(s.pid)) << "decimal, no line break";
  EXPECT_EQ(ReadShellRolePID("daemon"), s.pid);
  for (const char* f : {"daemon.pid", "daemon.start", "daemon.log"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(rt.File(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  ASSERT_TRUE(Eventually([&] { return rt.Read("daemon.log").find("up\n") != std::string::npos; }));
  EXPECT_TRUE(std::regex_match(
      rt.Read("daemon.log"),
      std::regex("\n--- daemon started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) ---\n"
                 "argv: /bin/sh -c echo up; exec sleep 600\nup\n")))
      << rt.Read("daemon.log");
  // A session of its own: the terminal's signals and hang-up do not reach it.
  EXPECT_EQ(::getsid(s.pid), s.pid);

  auto again = StartShellRole("daemon", {"-c", "exit 0"}, std::nullopt, "/bin/sh");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "daemon already running (pid " + std::to_string(s.pid) + ") — `/stop daemon` first");
  EXPECT_EQ(rt.Read("daemon.log").find("exit 0"), std::string::npos) << "the log is not touched";

  ASSERT_TRUE(StopShellRole("daemon"));
  EXPECT_FALSE(alive(s.pid));
  EXPECT_FALSE(base::FileExists(rt.File("daemon.pid")));
  EXPECT_FALSE(ShellRoleStatus("daemon").running);
  auto stopped = StopShellRole("daemon");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "daemon not running");

  // Each start appends: the earlier banner stays.
  ASSERT_TRUE(StartShellRole("daemon", {"-c", "exec sleep 600"}, std::nullopt, "/bin/sh"));
  EXPECT_NE(rt.Read("daemon.log").find("up\n\n--- daemon started "), std::string::npos);
  ASSERT_TRUE(StopShellRole("daemon"));
}

TEST(ShellRoles, AStubbornRoleIsKilledAfterTheGrace) {
  RuntimeDir rt;
  // An ignored SIGTERM stays ignored across the exec.
  ASSERT_TRUE(StartShellRole("fido", {"-c", "trap '' TERM; echo ready; exec sleep 600"}, std::nullopt, "/bin/sh"));
  pid_t pid = ShellRoleStatus("fido").pid;
  ASSERT_TRUE(Eventually([&] { return rt.Read("fido.log").find("ready\n") != std::string::npos; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopShellRole("fido"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(base::FileExists(rt.File("fido.pid")));
}

// The pid file is the role's only while the process's start time is the
// one kept at its start: a reused number, or files without the start time,
// never get another process signalled.
TEST(ShellRoles, ANumberThatIsNotTheRoleIsNeverSignalled) {
  RuntimeDir rt;
  ASSERT_TRUE(EnsureShellRuntimeDir());
  pid_t other = sleeper();
  ASSERT_GT(other, 0);
  auto other_start = ReadProcStat(other);
  ASSERT_TRUE(other_start);
  struct Case {
    std::string name, pid, start;
    bool removed;  // a file naming a pid is stale; one without a number is left
  } cases[] = {
      {"reused", std::to_string(other), std::to_string(other_start->start_time + 1), true},
      {"no start file", std::to_string(other), "", true},
      {"garbled start", std::to_string(other), "12abc", true},
      {"negative pid", "-" + std::to_string(other), std::to_string(other_start->start_time), false},
      {"30 digits", std::string(30, '9'), "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(rt.File("daemon.pid"), c.pid));
    ::unlink(rt.File("daemon.start").c_str());
    if (!c.start.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(rt.File("daemon.start"), c.start));
    }
    EXPECT_FALSE(ShellRoleStatus("daemon").running);
    auto st = StopShellRole("daemon");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "daemon not running");
    EXPECT_EQ(base::FileExists(rt.File("daemon.pid")), !c.removed);
    EXPECT_TRUE(alive(other));
  }
  // The right start time makes it the role.
  ASSERT_TRUE(base::WriteFileAtomic(rt.File("daemon.pid"), std::to_string(other)));
  ASSERT_TRUE(base::WriteFileAtomic(rt.File("daemon.start"), std::to_string(other_start->start_time)));
  EXPECT_TRUE(ShellRoleStatus("daemon").running);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_FALSE(ShellRoleStatus("daemon").running);
}

TEST(ShellRoles, RoleFilesAreNeverFollowedThroughLinks) {
  RuntimeDir rt;
  ASSERT_TRUE(EnsureShellRuntimeDir());
  base::TempDir elsewhere;
  const std::string target = elsewhere.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep"));
  ASSERT_EQ(::symlink(target.c_str(), rt.File("bridge.log").c_str()), 0);
  auto st = StartShellRole("bridge", {"-c", "exec sleep 600"}, std::nullopt, "/bin/sh");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open log " + rt.File("bridge.log") + ": open " + rt.File("bridge.log") +
                                      ": refusing a symbolic link");
  EXPECT_EQ(base::ReadFile(target).value_or(""), "keep");

  pid_t other = sleeper();
  ASSERT_TRUE(base::WriteFileAtomic(target, std::to_string(other)));
  ASSERT_EQ(::symlink(target.c_str(), rt.File("bridge.pid").c_str()), 0);
  EXPECT_EQ(ShellRoleStatus("bridge").pid, 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Bytes for standard input reach the child once, then end of input; a
// feed the child does not read does not hold the shell.
TEST(ShellRoles, StandardInputThenEnd) {
  RuntimeDir rt;
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::string script, want;
  } cases[] = {
      {"line", std::string("pin-1 \n"), "read l; if read m; then echo more; else echo \"eof:$l\"; fi", "eof:pin-1\n"},
      {"none", std::nullopt, "if read l; then echo line; else echo nothing; fi", "nothing\n"},
      {"unread", std::string(3 << 20, 'x'), "echo early", "early\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartShellRole("daemon", {"-c", c.script}, c.in, "/bin/sh"));
    pid_t pid = ReadShellRolePID("daemon");
    ASSERT_TRUE(Eventually([&] { return rt.Read("daemon.log").ends_with(c.want); })) << rt.Read("daemon.log");
    // The ended role is a zombie of this process until reaped: not running.
    ASSERT_TRUE(Eventually([&] { return !ShellRoleStatus("daemon").running; }));
    EXPECT_FALSE(alive(pid) && ReadProcStat(pid) && ReadProcStat(pid)->state != 'Z');
  }
}

TEST(ShellRoles, LastLinesOfALog) {
  base::TempDir dir;
  auto numbered = [](int from, int to, const std::string& end = "\n") {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + end;
    return s;
  };
  auto want = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back("line " + std::to_string(i));
    return v;
  };
  const std::string big(2 << 20, 'b');
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
  } cases[] = {
      {"ten", numbered(1, 10), want(1, 10)},
      {"five hundred", numbered(1, 500), want(451, 500)},
      {"no final break", numbered(1, 3) + "line 4", want(1, 4)},
      {"crlf", numbered(1, 3, "\r\n"), want(1, 3)},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
      {"empty", "", {}},
      // A line over 1 MiB ends the reading: the lines after it are shown.
      {"2 MiB line", numbered(1, 5) + big + "\n" + numbered(6, 8), want(6, 8)},
      {"2 MiB last line", numbered(1, 5) + big, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("log");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    EXPECT_EQ(LastLines(path, 50), c.want);
  }
  EXPECT_TRUE(LastLines(dir.Join("missing"), 50).empty());
  // Lines longer than one read block are put together whole.
  std::string wide(200000, 'w');
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("wide"), "a\n" + wide + "\nz\n"));
  EXPECT_EQ(LastLines(dir.Join("wide"), 50), (std::vector<std::string>{"a", wide, "z"}));
}

}  // namespace
}  // namespace quorvance::shell
