// `status`, `doctor` and `admin` through the real binary.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "org_daemon.h"
#include "runner.h"

namespace quorvance::it_host_commands {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

// Runs the real binary as a child process and checks its exit status, standard output and standard
// error. Each command test makes its own throwaway state directory and home, plants the files a
// command looks for, then runs it with piped output or on a terminal, so that colour can be
// compared between the two. Planted files stay for the rest of a test, so the order of steps
// matters: a check that something is absent comes before the write that adds it. The
// Machine.Doctor test differs: it starts a daemon and asks it over an admin connection.
struct Env {
  base::TempDir state, home;
  std::map<std::string, std::string> vars() const {
    return {{"QUORVANCE_STATE_DIR", state.path()}, {"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  }
};

// Entries of extra replace those of Env with the same name, so {"PATH", dir} takes the place of
// "/usr/bin:/bin" and leaves the rest. A run that could not be made fails the expectation and
// yields an empty result, so the test goes on to its own checks. The error is read only when the
// expectation fails.
base::RunResult run(const Env& env, std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
  args.insert(args.begin(), kBinary);
  auto vars = env.vars();
  for (auto& [k, v] : extra) vars[k] = v;
  auto r = base::RunProcess(base::RunOptions{.argv = args, .env = vars, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(base::RunResult{});
}

// Runs the binary with a terminal as its standard output.
struct PtyRun {
  std::string out;
  // Stays -1 when the child could not be started or did not exit by itself, so it never equals a
  // real exit status.
  int status = -1;
};
// Output is drained before the child is waited for: a terminal holds only a limited amount, and a
// child blocked on a full one would never exit.
PtyRun runOnPty(const Env& env, std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
  auto vars = env.vars();
  for (auto& [k, v] : extra) vars[k] = v;
  args.insert(args.begin(), kBinary);
  int master;
  pid_t pid = testing::SpawnOnPty(args, vars, &master);
  PtyRun r;
  if (pid < 0) return r;
  char buf[4096];
  while (true) {
    // A child that hangs silent is caught by the bounded wait below.
    pollfd p{master, POLLIN, 0};
    // The minute limits each silence, not the whole run; a timeout (0) and an error (negative)
    // both end the reading.
    if (::poll(&p, 1, 60'000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    r.out.append(buf, static_cast<size_t>(n));
  }
  // The child is reaped before the master side is closed, since closing it first could hang up the
  // terminal under a child still running and change its status.
  int st = testing::WaitExit(pid);
  ::close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool hasEscape(const std::string& s) { return s.find('\033') != std::string::npos; }

// Each entry gets its own 32-byte key, filled with 'a', 'b', 'c' and so on, so n entries are n
// different peers although they share one label. With n = 3 the keys are 32 times 'a', 'b' and
// 'c', each in base64.
std::string peers(std::string_view kind, int n) {
  std::string s = "version: 1\npeers:\n";
  for (int i = 0; i < n; ++i)
    s += std::string("  - kind: ") + std::string(kind) + "\n    label: p\n    pubkey: " +
         base::Base64Encode(std::string(32, static_cast<char>('a' + i))) + "\n    added_at: 2026-01-02T03:04:05Z\n";
  return s;
}

TEST(StatusCommand, ColourAndPairingLines) {
  Env env;
  ASSERT_TRUE(base::WriteFileAtomic(env.state.Join("transport-identity"), std::string(64, 'k')));
  // One peer on the daemon's side and three on the bridge's: the different counts show which file
  // each line was read from, and cover both the singular and the plural wording.
  ASSERT_TRUE(base::WriteFileAtomic(env.state.Join("peers.yaml"), peers("bridge", 1)));
  ASSERT_TRUE(base::WriteFileAtomic(env.state.Join("config.yaml.sealed"), "sealed"));
  const std::string bridge = env.home.Join(".config/quorvance/bridge");
  ASSERT_TRUE(base::MakeDirs(bridge, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(bridge + "/transport-identity", std::string(64, 'k')));
  ASSERT_TRUE(base::WriteFileAtomic(bridge + "/peers.yaml", peers("daemon", 3)));

  // A sealed configuration is no passkey; the store `register` writes is.
  auto unregistered = run(env, {"status"});
  // Has to run before credentials.json is written below, while the sealed configuration is already
  // there.
  EXPECT_NE(unregistered.out.find("  passkey:         not registered (run `quorvance register`)\n"),
            std::string::npos)
      << unregistered.out;
  ASSERT_TRUE(base::MakeDirs(env.home.Join(".config/quorvance"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(env.home.Join(".config/quorvance/credentials.json"),
                                    R"([{"id":"AAEC","publicKey":"pQECAyYgASFYIA==","attestationType":"none"}])"));

  auto piped = run(env, {"status"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_FALSE(hasEscape(piped.out));
  EXPECT_TRUE(piped.out.starts_with("quorvance v3.13.1\n  enforcer:        ")) << piped.out;
  EXPECT_NE(piped.out.find("  passkey:         registered\n"), std::string::npos) << piped.out;
  // Matching the end of the output also requires the two pairing lines to come last, after a blank
  // line.
  EXPECT_TRUE(piped.out.ends_with("\n\n  noise (daemon):  paired with 1 bridge\n"
                                  "  noise (bridge):  paired with 3 daemons\n"))
      << piped.out;

  auto plain = runOnPty(env, {"status", "--no-color"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(hasEscape(plain.out)) << plain.out;
  // An empty output would have no escapes either; finding this word shows that the report was
  // printed.
  EXPECT_NE(plain.out.find("posture:"), std::string::npos) << plain.out;

  auto coloured = runOnPty(env, {"status"});
  EXPECT_EQ(coloured.status, 0);
  EXPECT_NE(coloured.out.find("\033[1mquorvance v3.13.1\033[0m"), std::string::npos) << coloured.out;

  auto bad = run(env, {"status", "--colour"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -colour"), std::string::npos) << bad.err;
}

// What the host can do is not known here, so the expected status is worked out from the marks in
// the report itself.
TEST(DoctorCommand, ExitStatusMatchesTheReport) {
  Env env;
  for (std::vector<std::string> args : {std::vector<std::string>{"doctor"}, {"doctor", "--sandbox"}}) {
    auto r = run(env, args);
    const std::string title = args.size() == 1 ? "host daemon preflight" : "sandbox capability audit";
    EXPECT_TRUE(r.out.starts_with("quorvance doctor — " + title + "\n")) << r.out;
    EXPECT_FALSE(hasEscape(r.out));
    // The worst mark decides: a report with both ⚠ and ✗ lines expects 2, one with only ⚠ and ✓
    // expects 1. The leading newline ties the mark to the start of a line.
    int want = r.out.find("\n✗ ") != std::string::npos   ? 2
               : r.out.find("\n⚠ ") != std::string::npos ? 1
                                                           : 0;
    EXPECT_EQ(r.exit_code, want) << r.out;
    // The summary says what the status says.
    const char* summary = want == 2 ? " checks failed" : want == 1 ? " checks passed, " : "All ";
    // The search starts at the last blank line, so the same words higher up in the report do not
    // count as the summary.
    EXPECT_NE(r.out.find(summary, r.out.rfind("\n\n")), std::string::npos) << r.out;
    // Counts the three verdict marks wherever they occur. The sleepable path has "·" instead and
    // so stays out of the 5 host and 10 sandbox checks.
    size_t checks = 0;
    for (std::string_view m : {"✓ ", "⚠ ", "✗ "})
      for (size_t at = r.out.find(m); at != std::string::npos; at = r.out.find(m, at + 1)) ++checks;
    EXPECT_EQ(checks, args.size() == 1 ? 5u : 10u) << r.out;
  }
  // The sleepable path is reported, never counted: no verdict uses it. A
  // host without the BPF LSM does not have it.
  auto host = run(env, {"doctor"});
  EXPECT_NE(host.out.find("\n· sleepable LSM wait path\n"), std::string::npos) << host.out;
  EXPECT_EQ(host.out.find("sleepable LSM ready"), std::string::npos) << host.out;
  // A list that cannot be read counts as empty, and so as a host without the BPF LSM.
  if (base::ReadFile("/sys/kernel/security/lsm").value_or("").find("bpf") == std::string::npos) {
    EXPECT_NE(host.out.find("\n· sleepable LSM wait path\n    not available: "), std::string::npos) << host.out;
  }

  auto bad = run(env, {"doctor", "--fixx"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("-fixx"), std::string::npos) << bad.err;
}

TEST(DoctorCommand, ColourOnATerminalUnlessNoColor) {
  Env env;
  auto coloured = runOnPty(env, {"doctor"});
  // Either colour will do, because the host decides which checks pass.
  EXPECT_TRUE(coloured.out.find("\033[32m✓\033[0m") != std::string::npos ||
              coloured.out.find("\033[31m✗\033[0m") != std::string::npos)
      << coloured.out;
  // The variable's presence is what counts: set to an empty value it turns colour off just as "1"
  // does.
  for (std::string value : {"1", ""}) {
    auto plain = runOnPty(env, {"doctor"}, {{"NO_COLOR", value}});
    EXPECT_FALSE(hasEscape(plain.out)) << "NO_COLOR=" << value << "\n" << plain.out;
    EXPECT_EQ(plain.status, coloured.status);
  }
}

// A running daemon as `admin` sees one: it holds the host-state
// directory's lock.
struct HeldStateLock {
  // LOCK_NB makes a lock held elsewhere fail the test at once instead of blocking it. An flock
  // belongs to this one open of the file, so another process that opens the file itself runs into
  // it.
  explicit HeldStateLock(const Env& env)
      : fd(::open(env.state.Join("serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the descriptor releases the lock; O_CLOEXEC keeps programs started meanwhile from
  // holding it open.
  ~HeldStateLock() { ::close(fd); }
  int fd;
};

// With the daemon stopped, a token file it left behind is no link to give.
TEST(AdminCommand, SaysTheDaemonIsNotRunning) {
  Env env;
  // The token is planted but no lock is held, so the refusal below comes from the missing daemon
  // and not from a missing token.
  ASSERT_TRUE(base::WriteFileAtomic(env.state.Join("admin-token"), std::string(64, 'a') + "\n", 0600));
  auto r = run(env, {"admin", "--no-open", "--auth-addr", "127.0.0.1:9000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quorvance admin: the daemon is not running: the admin page is served by `quorvance serve` while it "
            "runs; start it, then run `quorvance admin` again\n");
}

TEST(AdminCommand, PrintsAndOpensTheAddress) {
  Env env;
  // Held to the end of the test, as every run below needs a daemon that looks alive. No token file
  // exists yet, so the first runs print only the plain address.
  HeldStateLock daemon(env);
  auto noOpen = run(env, {"admin", "--no-open", "--auth-addr", "127.0.0.1:9000"});
  EXPECT_EQ(noOpen.exit_code, 0);
  EXPECT_EQ(noOpen.out, "admin UI: http://127.0.0.1:9000/admin\n");

  base::TempDir emptyPath;
  // An empty directory as the whole PATH makes the lookup of xdg-open fail. The status is still 0,
  // because the address was printed for the user to copy.
  auto noBrowser = run(env, {"admin"}, {{"PATH", emptyPath.path()}});
  EXPECT_EQ(noBrowser.exit_code, 0);
  EXPECT_EQ(noBrowser.out,
            "admin UI: http://localhost:7425/admin\n"
            "(couldn't launch browser: exec: \"xdg-open\": executable file not found in $PATH — copy the URL "
            "above)\n");

  // A stand-in browser records the address it was given.
  base::TempDir bin;
  const std::string seen = bin.Join("seen");
  ASSERT_TRUE(base::WriteFileAtomic(bin.Join("xdg-open"), "#!/bin/sh\necho \"$1\" > " + seen + "\n", 0755));
  auto opened = run(env, {"admin", "-auth-addr=localhost:7500"}, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  EXPECT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.out, "admin UI: http://localhost:7500/admin\n");
  // The browser is not waited for; give it a bounded time to write.
  std::string got;
  // The shell creates the file before echo fills it, so an empty read means "not yet" just as a
  // missing file does.
  for (int i = 0; i < 1000 && got.empty(); ++i) {  // up to 20 s
    if (auto r = base::ReadFile(seen); r) got = *r;
    if (got.empty()) ::usleep(20 * 1000);
  }
  EXPECT_EQ(got, "http://localhost:7500/admin\n");

  // An opener that finds no browser: its own complaints stay out, and the
  // command says what to do instead.
  base::TempDir failing;
  ASSERT_TRUE(base::WriteFileAtomic(failing.Join("xdg-open"),
                                    "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n",
                                    0755));
  const std::string failed_line = "(couldn't launch browser: xdg-open exited with status 3 — copy the URL above)\n";
  auto failed = run(env, {"admin", "-auth-addr=localhost:7500"}, {{"PATH", failing.path() + ":/usr/bin:/bin"}});
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.out, "admin UI: http://localhost:7500/admin\n" + failed_line);
  EXPECT_EQ(failed.err, "");

  // With the daemon's token, the browser gets a page only this user reads,
  // never the token on its command line; the page is gone again soon after,
  // whether a browser read it, none came for it or none could be started.
  const std::string token(64, 'a');
  const std::string link = "http://localhost:7500/admin?token=" + token;
  ASSERT_TRUE(base::WriteFileAtomic(env.state.Join("admin-token"), token + "\n", 0600));
  // This browser notes the modes of the page and its folder and reads it.
  ASSERT_TRUE(base::WriteFileAtomic(bin.Join("xdg-open"),
                                    "#!/bin/sh\nstat -c %a \"$1\" \"${1%/*}\" > " + seen +
                                        ".modes\ncat \"$1\" > " + seen + ".page\necho \"$1\" > " + seen + "\n",
                                    0755));
  // This opener notes the address but never reads the page, so the page's removal cannot depend on
  // a reader.
  base::TempDir none;
  ASSERT_TRUE(base::WriteFileAtomic(none.Join("xdg-open"), "#!/bin/sh\necho \"$1\" > " + seen + "\n", 0755));
  const std::string not_found =
      "(couldn't launch browser: exec: \"xdg-open\": executable file not found in $PATH — copy the URL above)\n";
  struct Case {
    const char* name;
    std::string path;  // PATH
    bool opened, reads;
    std::string failure = "";  // the line said when no browser opened
  } cases[] = {
      {"a browser reads it", bin.path() + ":/usr/bin:/bin", true, true},
      {"nothing reads it", none.path() + ":/usr/bin:/bin", true, false},
      {"no browser", emptyPath.path(), false, false, not_found},
      {"the opener fails", failing.path() + ":/usr/bin:/bin", false, false, failed_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share these files; a record left by the one before would end the wait below at
    // once and be checked in place of the new one.
    for (const char* f : {"", ".modes", ".page"}) ::unlink((seen + f).c_str());
    // A folder of its own for each case, so whatever is found in it at the end was left by this
    // run.
    base::TempDir tmp;
    auto tokened = run(env, {"admin", "-auth-addr=localhost:7500"},
                       {{"PATH", c.path}, {"TMPDIR", tmp.path()}});
    EXPECT_EQ(tokened.exit_code, 0);
    std::string out = "admin UI: http://localhost:7500/admin\nadmin UI with token: " + link + "\n";
    out += c.failure;
    EXPECT_EQ(tokened.out, out);
    EXPECT_EQ(tokened.err, "");
    if (c.opened) {
      ASSERT_TRUE(testing::Eventually([&] { return !base::ReadFile(seen).value_or("").empty(); }, 20s)) << c.name;
      std::string got = *base::ReadFile(seen);
      EXPECT_EQ(got.find(token), std::string::npos) << got;
      std::string page(base::TrimSpace(got));
      EXPECT_TRUE(page.starts_with(tmp.path() + "/quorvance-admin-") && page.ends_with("/admin.html")) << page;
    }
    if (c.reads) {
      EXPECT_EQ(base::ReadFile(seen + ".modes").value_or(""), "600\n700\n");
      EXPECT_NE(base::ReadFile(seen + ".page").value_or("").find("content=\"0;url=" + link + "\""), std::string::npos);
    }
    // Nothing of the page is left in the temporary folder.
    EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::is_empty(tmp.path()); }, 30s, 100ms))
        << "left in " << tmp.path();
  }
}

// Beside a daemon on the no-op enforcer the doctor reports no enforcement,
// whatever the host could do.
TEST(MachineDoctor, FailsEnforcementBesideANoopDaemon) {
  testing::Console admin;
  // The callback uses the console by reference, so admin is declared before the daemon and
  // outlives it.
  testing::OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  auto j = testing::Ask(admin, transport::mux::Op::kAdminGet, R"({"method":"Machine.Doctor"})");
  ASSERT_TRUE(j.is_object() && j.contains("data")) << j << d.Log();
  const auto& report = j["data"];
  ASSERT_TRUE(report["checks"].is_array()) << report;
  EXPECT_EQ(report["checks"][0]["id"], "enforcement");
  EXPECT_EQ(report["checks"][0]["status"], "FAIL") << report;
  EXPECT_TRUE(report["checks"][0].value("detail", "").starts_with("not enforcing: ")) << report;
  EXPECT_NE(report["verdict"], "ready") << report;
  EXPECT_EQ(report.value("summary", "").find("Enforcing"), std::string::npos) << report;
}

TEST(HistoryCommand, UsageErrorsExitTwo) {
  Env env;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err_start;
  } cases[] = {
      {{"history"}, 0, ""},
      {{"history", "ON"}, 0, ""},
      {{"history", "keep", "3"}, 0, ""},
      {{"history", "status"}, 2, "quorvance history — opt-in command history for the interactive shell\n"},
      {{"history", "keep", "x"}, 2, "  history: "},
      {{"history", "drop"}, 2, "  history: this takes a number"},
      {{"history", "keep", "-1"}, 2, "  history: "},
  };
  // All cases run in one Env, in order, so settings made by "ON" and "keep 3" are in place when
  // the usage errors follow.
  for (const auto& c : cases) {
    auto r = run(env, c.args);
    // Labels a failure with the words after "history": "keep 3" for the third case, nothing for
    // the bare command.
    std::string name = c.args.size() > 1 ? c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") : "";
    EXPECT_EQ(r.exit_code, c.exit) << name << ": " << r.err;
    if (c.exit == 0) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << name << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace quorvance::it_host_commands
