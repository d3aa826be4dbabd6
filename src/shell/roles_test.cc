/*
 * Exercises the background roles end to end, with real child processes, real role files and the
 * real /proc. The first tests take the parts one at a time: parsing pid and stat text, vetting the
 * runtime directory, starting and stopping, links, standard input and reading a log's tail. The
 * RoleCommands fixture then drives the shell's commands against a small script and compares the
 * printed text, the recorded screen calls and the logs. Tests are kept apart by RuntimeDir, which
 * redirects an environment variable of the whole process, so one must be alive before a test
 * starts or looks up a role. Child output arrives on its own time, so most checks on it poll with
 * Eventually.
 */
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
#include "tui/style.h"

namespace quorvance::shell {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// Points XDG_RUNTIME_DIR at a temporary directory for one test.
class RuntimeDir {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv need not
  // stay valid once the environment changes.
  RuntimeDir() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  // An empty optional means the variable was not set at all, which is restored as unset and not as
  // an empty string. The body runs before tmp_ is destroyed, so the variable stops naming the
  // directory first.
  ~RuntimeDir() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // Only names the directory and does not create it. A test that writes role files by hand calls
  // EnsureShellRuntimeDir first.
  std::string Dir() const { return tmp_.Join("quorvance-shell"); }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  // A missing file reads as "", the same as an empty one, so Eventually can poll a log before the
  // child has written to it.
  std::string Read(const std::string& name) const { return base::ReadFile(File(name)).value_or(""); }

 private:
  base::TempDir tmp_;
  std::optional<std::string> old_;
};

// Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie still passes,
// so for a child of this process a false result also means that it has been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A process of the test's own, not started as a role.
pid_t sleeper() {
  // The caller owns the child and has to kill it and wait for it. If the exec fails, the child
  // leaves through _exit, so it does not run the test program's exit handlers or flush its copied
  // stdio buffers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Zero and negative numbers must never come out as a pid, since kill reads them as process groups:
// -5 would address group 5. The last cases sit on the 32-bit limit: 2147483647 is accepted, one
// more gives 0.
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
  // The text after the state letter, so its first number is field 4. The start time is the 19th
  // number here, which makes it field 22.
  std::string tail = " 1 1 0 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 1000 100";
  // An empty state means the text must be refused. In the case with a command name of "a) Z 1 (b",
  // taking the first closing parenthesis would give state Z; only the last one leads to R. The
  // short case ends at field 6, well before the start time.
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
    // This has to stop the test on a mismatch, because the lines below dereference c.state on the
    // strength of got alone.
    ASSERT_EQ(got.has_value(), c.state.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->state, *c.state) << c.text;
      EXPECT_EQ(got->start_time, c.start) << c.text;
    }
  }
  // The same parser on a line the kernel wrote, in case the made-up lines above differ from the
  // real format.
  auto self = ReadProcStat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->start_time, 0u);
}

TEST(ShellRoles, RuntimeDirectory) {
  {
    ::unsetenv("XDG_RUNTIME_DIR");
    // Needs the variable unset, so it comes before rt, whose constructor sets it.
    EXPECT_EQ(ShellRuntimeDir(), "/tmp/quorvance-shell-" + std::to_string(::getuid()));
  }
  RuntimeDir rt;
  auto dir = EnsureShellRuntimeDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, rt.Dir());
  // lstat reports on a link itself, not on its target. The mask 07777 drops the file type and
  // keeps the set-id and sticky bits, so exactly 0700 is required.
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // What another user may have planted is refused, never used.
  base::TempDir elsewhere;
  // Each plant puts one bad thing at the directory's path, and err is the reason expected after
  // "mkdir <dir>: ". An ASSERT inside a plant only leaves that lambda, not the test.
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
         // Mode 0700 is right here, so the owner is the only thing left to refuse. Giving a
         // directory away takes root.
         ASSERT_EQ(::mkdir(rt.Dir().c_str(), 0700), 0);
         if (::getuid() == 0) {
           ASSERT_EQ(::chown(rt.Dir().c_str(), 4242, 4242), 0);
         }
       },
       "owned by uid 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's plant, or the next mkdir or symlink would fail because the name
    // exists. A planted link is removed itself; its target is not touched.
    std::filesystem::remove_all(rt.Dir());
    c.plant();
    // Without root the directory still belongs to this user and would rightly be accepted, so
    // there is nothing to check.
    if (c.name == "other owner" && ::getuid() != 0) continue;
    auto got = EnsureShellRuntimeDir();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("mkdir " + rt.Dir() + ": " + c.err), std::string::npos)
        << got.error().message();
    // The refusal has to reach the callers too: nothing is started, and status reports not running
    // instead of reading files from such a directory.
    EXPECT_FALSE(StartShellRole("daemon", {"-c", "exit 0"}, std::nullopt, "/bin/sh"));
    EXPECT_FALSE(ShellRoleStatus("daemon").running);
  }
  std::filesystem::remove_all(rt.Dir());
}

TEST(ShellRoles, StartStatusStop) {
  RuntimeDir rt;
  // The exec makes sleep take over the shell's process, keeping the pid and start time. The later
  // SIGTERM therefore hits sleep directly and leaves no grandchild behind.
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
  // The start returns without waiting for the child's output. The pattern below must match the
  // whole log, so "up" has to be there first.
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
  // A start that got as far as the log would have written its arguments in the argv line, so "exit
  // 0" would show up there.
  EXPECT_EQ(rt.Read("daemon.log").find("exit 0"), std::string::npos) << "the log is not touched";

  ASSERT_TRUE(StopShellRole("daemon"));
  // The role is a child of this process, so this holds only once it has been reaped as well as
  // ended.
  EXPECT_FALSE(alive(s.pid));
  EXPECT_FALSE(base::FileExists(rt.File("daemon.pid")));
  EXPECT_FALSE(ShellRoleStatus("daemon").running);
  auto stopped = StopShellRole("daemon");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "daemon not running");

  // Each start appends: the earlier banner stays.
  ASSERT_TRUE(StartShellRole("daemon", {"-c", "exec sleep 600"}, std::nullopt, "/bin/sh"));
  // The banner begins with a line break of its own, so the first run's "up\n" is followed by an
  // empty line and then the second banner.
  EXPECT_NE(rt.Read("daemon.log").find("up\n\n--- daemon started "), std::string::npos);
  ASSERT_TRUE(StopShellRole("daemon"));
}

TEST(ShellRoles, AStubbornRoleIsKilledAfterTheGrace) {
  RuntimeDir rt;
  // An ignored SIGTERM stays ignored across the exec.
  ASSERT_TRUE(StartShellRole("fido", {"-c", "trap '' TERM; echo ready; exec sleep 600"}, std::nullopt, "/bin/sh"));
  pid_t pid = ShellRoleStatus("fido").pid;
  // The trap must be in place before the stop. A SIGTERM that came earlier would end the shell at
  // once and the grace period would never be used.
  ASSERT_TRUE(Eventually([&] { return rt.Read("fido.log").find("ready\n") != std::string::npos; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopShellRole("fido"));
  // Only a lower bound is checked, so a slow machine cannot fail it; the steady clock ignores
  // changes of the system time.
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
  // A failed fork gives -1, and kill with -1 addresses every process the caller may signal, so the
  // test must not go on with it.
  ASSERT_GT(other, 0);
  auto other_start = ReadProcStat(other);
  ASSERT_TRUE(other_start);
  // An empty start stands for no start file. In the reused case the pid is alive but the kept time
  // is one tick off, which is enough to disown it. The negative pid comes with the correct start
  // time, so the pid text alone must rule it out.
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
    // The unlink above removes the start file of the case before; otherwise "no start file" would
    // be tested with the time left by "reused".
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
  // The sleeper was never started through StartShellRole, so this shows that the two files and
  // /proc alone decide. It also shows the cases above failed for their file contents and not for
  // the process chosen.
  EXPECT_TRUE(ShellRoleStatus("daemon").running);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // Both files are still in place, but after waitpid the pid has no /proc entry left to compare
  // with.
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
  // Neither the banner nor any output went through the link.
  EXPECT_EQ(base::ReadFile(target).value_or(""), "keep");

  pid_t other = sleeper();
  ASSERT_TRUE(base::WriteFileAtomic(target, std::to_string(other)));
  ASSERT_EQ(::symlink(target.c_str(), rt.File("bridge.pid").c_str()), 0);
  // The link leads to the pid of a live process, so a 0 means that the file behind it was not
  // used.
  EXPECT_EQ(ShellRoleStatus("bridge").pid, 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Bytes for standard input reach the child once, then end of input; a
// feed the child does not read does not hold the shell.
TEST(ShellRoles, StandardInputThenEnd) {
  RuntimeDir rt;
  // In the line case, read strips the trailing blank, giving "pin-1", and the second read must
  // meet the end of input to print "eof:". The unread case sends 3 MiB, far more than a pipe holds
  // by default, to a child that never reads, so a start that waited for the whole write would
  // hang.
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::string script, want;
  } cases[] = {
      {"line", std::string("pin-1 \n"), "read l; if read m; then echo more; else echo \"eof:$l\"; fi", "eof:pin-1\n"},
      {"none", std::nullopt, "if read l; then echo line; else echo nothing; fi", "nothing\n"},
      {"unread", std::string(3 << 20, 'x'), "echo early", "early\n"},
  };
  // The cases share one role and one log. Each waits until its role is no longer running, or the
  // next start would be refused, and looks only at the log's end because earlier output stays
  // above it.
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
  // Twice the 1 MiB limit for a line. With it as the last line there is nothing after it, so the
  // result is empty.
  const std::string big(2 << 20, 'b');
  // Each case asks for 50 lines, so 500 lines leave 451 to 500. In "\n\nx\n" the two leading
  // breaks give two empty lines, while the final break only ends "x" and adds no fourth.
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
  // 200000 bytes stay under the 1 MiB limit, so the line must come back whole and the reading must
  // go on to "a" before it.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("wide"), "a\n" + wide + "\nz\n"));
  EXPECT_EQ(LastLines(dir.Join("wide"), 50), (std::vector<std::string>{"a", wide, "z"}));
}

}  // namespace
}  // namespace quorvance::shell

namespace quorvance::shell {
namespace {

// The role commands against a stand-in executable that reports its
// arguments and how much standard input it got, then stays up.
class RoleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected output is compared as plain text, so no colour sequences may be mixed in.
    tui::SetColorEnabled(false);
    // The script prints only the length of the line it reads, never the line. That way the tests
    // can search the logs for a PIN and know that a hit would come from the shell's side.
    ASSERT_TRUE(base::WriteFileAtomic(exe_,
                                      "#!/bin/sh\necho \"args:$*\"\n"
                                      "if read -r line; then echo \"stdin:${#line} bytes\"; else echo stdin:none; fi\n"
                                      "exec sleep 600\n",
                                      0755));
    env_.exe = exe_;
    env_.out = std::tmpfile();
    env_.err = std::tmpfile();
    // The hooks capture the fixture and read sealed_ and pin_ when called, so a test can change
    // either between two commands.
    env_.seal_registered = [this] { return sealed_; };
    env_.ask_pin = [this](std::string_view role) {
      calls_.push_back("pin " + std::string(role));
      return pin_;
    };
    env_.wait_daemon = [this](const std::string& role, const std::string& log) {
      calls_.push_back("wait1 " + role + " " + log);
    };
    env_.wait_bridge = [this](const std::string& role, const std::string& log) {
      calls_.push_back("wait2 " + role + " " + log);
    };
    // Records the delay without sleeping, which keeps the tests fast and puts the pause in order
    // with the other calls.
    env_.pause = [this](std::chrono::milliseconds d) { calls_.push_back("pause " + std::to_string(d.count())); };
  }
  void TearDown() override {
    // Errors are dropped because most tests leave some role unstarted. This must happen while rt_
    // is alive, since the roles are found through the directory it points to.
    for (auto role : kRoleOrder) (void)StopShellRole(role);
    std::fclose(env_.out);
    std::fclose(env_.err);
  }
  // Returns what was written since the last call and empties the file, so each check sees only its
  // own command's output. The second rewind comes before the truncation because a later write at
  // the old position would leave a gap of zero bytes in front.
  static std::string drain(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::rewind(f);
    (void)::ftruncate(::fileno(f), 0);
    return s;
  }
  std::string Out() { return drain(env_.out); }
  std::string Err() { return drain(env_.err); }
  std::string Log(const std::string& role) { return rt_.Read(role + ".log"); }
  // Takes the pid from the role's current status, so it gives the expected text only while the
  // role is still running.
  std::string Started(const std::string& role) {
    RoleStatus s = ShellRoleStatus(role);
    return "  " + role + " started  pid " + std::to_string(s.pid) + "  log: " + s.log + "\n    /logs " + role +
           " — tail the output\n    /stop " + role + " — stop\n";
  }

  RuntimeDir rt_;
  base::TempDir dir_;
  // Its initializer uses dir_, which must therefore stay declared above it.
  std::string exe_ = dir_.Join("quorvance");
  RoleCommandEnv env_;
  bool sealed_ = false;
  std::string pin_;
  std::vector<std::string> calls_;
};

TEST_F(RoleCommands, ServeWithoutAKey) {
  RunShellServe({"--no-seal", "--sleepable", "off"}, env_);
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(Out(), Started("daemon"));
  EXPECT_TRUE(calls_.empty()) << "no helper, no PIN, no touch-wait";
  ASSERT_TRUE(Eventually([&] { return Log("daemon").find("stdin:none") != std::string::npos; })) << Log("daemon");
  // The text runs across the line break: the argv line the shell wrote is followed directly by the
  // script's first output, with the same arguments after the added "serve".
  EXPECT_NE(Log("daemon").find("argv: " + exe_ + " serve --no-seal --sleepable off\nargs:serve --no-seal"),
            std::string::npos);
  EXPECT_FALSE(ShellRoleStatus("fido").running);

  pid_t pid = ShellRoleStatus("daemon").pid;
  RunShellServe({}, env_);
  EXPECT_EQ(Err(), "  daemon: daemon already running (pid " + std::to_string(pid) + ") — `/stop daemon` first\n");
  EXPECT_EQ(Out(), "");

  // The bridge's screen runs with or without a key.
  RunShellBridgeServe({"bridge", "serve", "--connect=d@127.0.0.1:1"}, env_);
  EXPECT_EQ(Out(), Started("bridge"));
  EXPECT_EQ(calls_, std::vector<std::string>{"wait2 bridge " + rt_.File("bridge.log")});
  // The list already holds "bridge" and "serve", so it is passed on as it is, with no command word
  // added in front.
  EXPECT_NE(Log("bridge").find("argv: " + exe_ + " bridge serve --connect=d@127.0.0.1:1\n"), std::string::npos);
}

TEST_F(RoleCommands, ServeWithAKey) {
  sealed_ = true;
  // Nine characters, matching "stdin:9 bytes" below. The script's read succeeds only on a line
  // with its break, so that text also shows that the PIN was sent with one.
  pin_ = "pin-Qz7xW";
  RunShellServe({}, env_);
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(Out(), "  starting fido bridge first (needed to unseal daemon identity)…\n" + Started("daemon"));
  // The order matters: the helper gets its 400 ms head start, then the PIN is asked for, and the
  // touch-wait screen comes last, once the daemon has its input.
  EXPECT_EQ(calls_, (std::vector<std::string>{"pause 400", "pin daemon", "wait1 daemon " + rt_.File("daemon.log")}));
  EXPECT_TRUE(ShellRoleStatus("fido").running);
  EXPECT_NE(Log("fido").find("args:bridge\n"), std::string::npos) << Log("fido");
  ASSERT_TRUE(Eventually([&] { return Log("daemon").find("stdin:9 bytes") != std::string::npos; }))
      << Log("daemon");

  // The helper already up: the PIN at once; the refusal comes after it.
  calls_.clear();
  RunShellServe({}, env_);
  EXPECT_EQ(calls_, std::vector<std::string>{"pin daemon"});
  EXPECT_EQ(Out(), "");
  EXPECT_NE(Err().find("daemon already running"), std::string::npos);

  // A cancelled PIN starts nothing; the helper stays.
  calls_.clear();
  pin_ = "";
  RunShellBridgeServe({"bridge", "serve"}, env_);
  EXPECT_EQ(Out(), "  bridge serve cancelled — no PIN provided\n");
  // No pause, as the helper is already up, and no touch-wait screen, as there is no bridge to wait
  // for.
  EXPECT_EQ(calls_, std::vector<std::string>{"pin bridge"});
  EXPECT_FALSE(base::FileExists(rt_.File("bridge.pid")));
  EXPECT_TRUE(ShellRoleStatus("fido").running);
  // The log records every argument in its argv line, so a PIN passed as an argument instead of on
  // standard input would be found here.
  for (const char* role : {"daemon", "fido"}) {
    EXPECT_EQ(Log(role).find("pin-Qz7xW"), std::string::npos) << role;
  }
}

TEST_F(RoleCommands, AHelperThatCannotStartEndsTheServe) {
  sealed_ = true;
  pin_ = "1234";
  env_.exe = dir_.Join("missing");
  RunShellServe({}, env_);
  EXPECT_EQ(Out(), "  starting fido bridge first (needed to unseal daemon identity)…\n");
  // The failed exec comes back as an error of the start itself, so the command can report it at
  // once and not leave it to the log.
  EXPECT_EQ(Err(), "  fido: start: No such file or directory\n");
  // Not even the pause was reached: the user is not asked for a PIN that could not be used.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(base::FileExists(rt_.File("daemon.pid")));
}

TEST_F(RoleCommands, StopLogsAndStatus) {
  struct Case {
    std::function<void()> run;
    std::string out, err;
  } cases[] = {
      {[&] { RunShellStopRole({}, env_); }, "", "  stop: missing role (daemon | bridge | fido)\n"},
      {[&] { RunShellStopRole({"Daemon"}, env_); }, "", "  stop: unknown role \"Daemon\" (want daemon | bridge | fido)\n"},
      {[&] { RunShellTailLogs({}, env_); }, "", "  logs: missing role (daemon | bridge | fido)\n"},
      {[&] { RunShellTailLogs({"DAEMON"}, env_); }, "", "  logs: unknown role \"DAEMON\" (want daemon | bridge | fido)\n"},
      {[&] { RunShellTailLogs({"bridge"}, env_); }, "",
       "  bridge: no log yet (stat " + rt_.File("bridge.log") + ": No such file or directory)\n"},
      {[&] { RunShellStopRole({"daemon"}, env_); }, "", "  daemon: daemon not running\n"},
  };
  // Out and Err empty their files on each call, so a case cannot pass on text left by the one
  // before. The role names are matched exactly, which is why "Daemon" and "DAEMON" are unknown.
  for (const auto& c : cases) {
    c.run();
    EXPECT_EQ(Out(), c.out);
    EXPECT_EQ(Err(), c.err);
  }

  RunShellStartRole("fido", {"bridge"}, env_);
  EXPECT_EQ(Out(), Started("fido"));
  RoleStatus fido = ShellRoleStatus("fido");
  EXPECT_EQ(RenderShellStatusBlock(), "Local processes\n  fido  pid " + std::to_string(fido.pid) + "  log: " +
                                          fido.log + "\n  daemon  (not running)\n  bridge  (not running)\n");
  // Words after the role are ignored and do not cause an error.
  RunShellStopRole({"fido", "ignored"}, env_);
  EXPECT_EQ(Out(), "  fido stopped\n");
  EXPECT_EQ(Err(), "");

  // The last 50 lines, with control bytes written out.
  std::string log;
  for (int i = 1; i <= 500; ++i) log += "line " + std::to_string(i) + "\n";
  log += "\x1b]52;c;aGk=\x07 title\n";
  // Written straight to the log's path with no daemon started: showing a log needs only the file,
  // not a running role.
  ASSERT_TRUE(base::WriteFileAtomic(rt_.File("daemon.log"), log));
  RunShellTailLogs({"daemon"}, env_);
  std::string want = "  log: daemon  " + rt_.File("daemon.log") + "\n";
  for (int i = 452; i <= 500; ++i) want += "  line " + std::to_string(i) + "\n";
  // The control bytes must come out as the visible text \x1b and \x07, so that a role's output
  // cannot steer the terminal it is shown on.
  want += "  \\x1b]52;c;aGk=\\x07 title\n    tail -f " + rt_.File("daemon.log") + " — follow live\n";
  EXPECT_EQ(Out(), want);
}

}  // namespace
}  // namespace quorvance::shell
