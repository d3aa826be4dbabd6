// The shell's background roles driven in a terminal (tmux) as an operator
// drives them: the daemon started, refused twice, outliving the terminal
// and stopped from a later shell; a helper that ignores SIGTERM; a pid file
// naming someone else's process; and, with a hardware key registered
// against the fake helper, the PIN and touch-wait screens in front of the
// daemon and the bridge.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "runner.h"
#include "sealbridge/testing.h"
#include "tmux_testing.h"
#include "transport/peers/peers.h"

namespace quorvance::it_shell_roles {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

const std::string kFooter = "esc — quit · ↑↓ — navigate · ↹ — complete · ⏎ — run";

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// One machine's shell: state, home, runtime directory, a bin directory
// ahead of the system's on PATH, and the daemon's ports.
struct ShellHost {
  base::TempDir dir;
  int broker = testing::FreePort(), noise = testing::FreePort();
  std::string state = dir.Join("state"), home = dir.Join("home"), run = dir.Join("run"), bin = dir.Join("bin");

  ShellHost() {
    EXPECT_TRUE(base::MakeDirs(state, 0750));
    EXPECT_TRUE(base::MakeDirs(home + "/.config/quorvance", 0700));
    EXPECT_TRUE(base::MakeDirs(run, 0700));
    EXPECT_TRUE(base::MakeDirs(bin, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("serve.yaml"),
                                      "enforcer: noop\nbroker_addr: 127.0.0.1:" + std::to_string(broker) +
                                          "\nnoise_listen: 127.0.0.1:" + std::to_string(noise) + "\n",
                                      0644));
  }
  // Roles outlive shells: whatever a failed test left running goes.
  ~ShellHost() {
    for (const char* role : {"fido", "daemon", "bridge"}) {
      pid_t pid = Pid(role);
      auto start = base::ReadFile(RoleFile(role, "start"));
      auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      if (pid > 0 && start && stat && stat->find(") ") != std::string::npos) {
        std::istringstream fields(stat->substr(stat->rfind(')') + 2));
        std::string f;
        for (int i = 3; i <= 22 && fields >> f; ++i) {
        }
        if (f == *start) ::kill(pid, SIGKILL);
      }
    }
  }
  std::map<std::string, std::string> Env() const {
    return {{"TERM", "tmux-256color"},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_RUNTIME_DIR", run},
            {"QUORVANCE_STATE_DIR", state},
            {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")},
            {"PATH", bin + ":/usr/bin:/bin"}};
  }
  std::string RoleFile(const std::string& role, const std::string& ext) const {
    return run + "/quorvance-shell/" + role + "." + ext;
  }
  pid_t Pid(const std::string& role) const {
    auto t = base::ReadFile(RoleFile(role, "pid"));
    return t && !t->empty() ? static_cast<pid_t>(std::stol(*t)) : 0;
  }
  std::string Log(const std::string& role) const { return base::ReadFile(RoleFile(role, "log")).value_or(""); }
  bool Healthy() const { return testing::Call(broker, testing::Request("GET", "/v0/health")).status == 200; }
};

// The shell in a 120x40 terminal, driven line by line.
class Term {
 public:
  explicit Term(const ShellHost& h) : tmux_(h.dir.path()) {
    started_ = tmux_.Start(h.Env(), {testing::kBinary, "shell"}, 120, 40);
  }
  bool Started() { return started_ && WaitPrompt(); }
  // The pane with its recent history, trailing blanks cut from each line.
  std::string Screen() {
    std::string out;
    std::istringstream lines(tmux_.Screen());
    for (std::string l; std::getline(lines, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out += l + "\n";
    }
    return out;
  }
  bool WaitFor(const std::string& text, size_t times = 1) {
    return Eventually([&] { return countOf(Screen(), text) >= times; }, 90s, 20ms);
  }
  // The prompt is drawn: its footer is the last line written.
  bool WaitPrompt() {
    return Eventually(
        [&] {
          std::string s = Screen();
          while (!s.empty() && s.back() == '\n') s.pop_back();
          return s.ends_with(kFooter);
        },
        90s, 20ms);
  }
  // Types a line at the prompt and waits for its echo.
  bool Line(const std::string& line) {
    const std::string echo = "› " + (line.starts_with("/") ? line : "/" + line) + "\n";
    size_t before = countOf(Screen(), echo);
    tmux_.Type(line);
    return WaitFor(echo, before + 1);
  }
  // A line, then the prompt again after its output.
  bool Command(const std::string& line) { return Line(line) && WaitPrompt(); }
  void Keys(const std::string& text) { tmux_.Send(text); }
  void Key(const std::string& name) { tmux_.Keys({name}); }

 private:
  testing::Tmux tmux_;
  bool started_ = false;
};

pid_t startedPid(const std::string& screen, const std::string& role) {
  std::smatch m;
  std::regex re("  " + role + " started  pid (\\d+)  log: ");
  std::string last;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), re); it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last.empty() ? 0 : static_cast<pid_t>(std::stol(last));
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ShellRoles, TheDaemonInTheBackground) {
  ShellHost h;
  // A helper that ignores SIGTERM, as the fido role runs it.
  ASSERT_TRUE(base::WriteFileAtomic(h.bin + "/quorvance-fido-bridge",
                                    "#!/bin/sh\ntrap '' TERM\necho helper up\nexec sleep 600\n", 0755));
  auto term = std::make_unique<Term>(h);
  ASSERT_TRUE(term->Started()) << term->Screen();

  ASSERT_TRUE(term->Command("/serve --no-seal --sleepable off")) << term->Screen();
  std::string screen = term->Screen();
  pid_t daemon = startedPid(screen, "daemon");
  ASSERT_GT(daemon, 0) << screen;
  EXPECT_NE(screen.find("  daemon started  pid " + std::to_string(daemon) + "  log: " + h.RoleFile("daemon", "log") +
                        "\n    /logs daemon — tail the output\n    /stop daemon — stop\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(base::ReadFile(h.RoleFile("daemon", "pid")).value_or(""), std::to_string(daemon));
  struct stat st{};
  ASSERT_EQ(::stat(h.RoleFile("daemon", "pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(Eventually([&] { return h.Log("daemon").find("msg=\"noise listener up\"") != std::string::npos; }, 90s))
      << h.Log("daemon");
  EXPECT_TRUE(std::regex_search(h.Log("daemon"), std::regex("^\n--- daemon started \\d{4}-\\d\\d-\\d\\dT[0-9:]{8}"
                                                            "(Z|[+-]\\d\\d:\\d\\d) ---\n")))
      << h.Log("daemon").substr(0, 200);
  EXPECT_NE(h.Log("daemon").find("argv: " + testing::kBinary + " serve --no-seal --sleepable off\n"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] { return h.Healthy(); }, 90s));

  ASSERT_TRUE(term->Command("/serve --no-seal --sleepable off"));
  EXPECT_TRUE(term->WaitFor("  daemon: daemon already running (pid " + std::to_string(daemon) +
                            ") — `/stop daemon` first\n"))
      << term->Screen();

  // Ctrl+C ends a subcommand that holds the terminal, not the shell.
  ASSERT_TRUE(term->Line("pair --window 60"));
  ASSERT_TRUE(term->WaitFor("auto-pair window OPEN")) << term->Screen();
  term->Key("C-c");
  ASSERT_TRUE(term->WaitPrompt()) << term->Screen();
  EXPECT_EQ(term->Screen().find("EXIT="), std::string::npos);
  EXPECT_FALSE(gone(daemon));

  // A helper that ignores SIGTERM is killed once the grace is over.
  ASSERT_TRUE(term->Command("/fido"));
  pid_t fido = startedPid(term->Screen(), "fido");
  ASSERT_GT(fido, 0) << term->Screen();
  ASSERT_TRUE(Eventually([&] { return h.Log("fido").find("helper up\n") != std::string::npos; })) << h.Log("fido");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(term->Command("/stop fido"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(term->WaitFor("  fido stopped\n")) << term->Screen();
  EXPECT_TRUE(Eventually([&] { return gone(fido); }));

  // A pid file naming a process that is not the role: nobody is signalled.
  pid_t other = testing::Spawn({"sleep", "600"}, {}, h.dir.Join("sleep.err"));
  ASSERT_TRUE(base::WriteFileAtomic(h.RoleFile("bridge", "pid"), std::to_string(other)));
  ASSERT_TRUE(base::WriteFileAtomic(h.RoleFile("bridge", "start"), "1"));
  ASSERT_TRUE(term->Command("/stop bridge"));
  EXPECT_TRUE(term->WaitFor("  bridge: bridge not running\n")) << term->Screen();
  EXPECT_FALSE(gone(other));
  EXPECT_FALSE(base::FileExists(h.RoleFile("bridge", "pid")));
  testing::Kill(other);

  // The terminal goes away (its server killed); the daemon stays, and a
  // later shell stops it.
  term.reset();
  term = std::make_unique<Term>(h);
  ASSERT_TRUE(term->Started()) << term->Screen();
  ASSERT_TRUE(term->Command("/status"));
  EXPECT_TRUE(term->WaitFor("Local processes\n  fido  (not running)\n  daemon  pid " + std::to_string(daemon) +
                            "  log: " + h.RoleFile("daemon", "log") + "\n  bridge  (not running)\n"))
      << term->Screen();
  EXPECT_TRUE(h.Healthy());
  ASSERT_TRUE(term->Command("/stop daemon"));
  EXPECT_TRUE(term->WaitFor("  daemon stopped\n")) << term->Screen();
  EXPECT_TRUE(Eventually([&] { return gone(daemon); }));
  EXPECT_FALSE(base::FileExists(h.RoleFile("daemon", "pid")));
}

// Every file under dir that holds text.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    auto data = base::ReadFile(e.path().string());
    if (data && data->find(text) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(ShellRoles, SealedStartsAskThePINAndWaitForTheTouch) {
  const std::string pin = sealbridge::testing::kLogPin;
  const std::string bullets = [&] {
    std::string b;
    for (size_t i = 0; i < pin.size(); ++i) b += "•";
    return b;
  }();
  ShellHost h;
  // The fake key behind the helper's socket, as `quorvance bridge` finds it.
  // Its own PIN sits in a directory the check for the PIN leaves out.
  base::TempDir keydir;
  ASSERT_TRUE(base::WriteFileAtomic(h.bin + "/quorvance-fido-bridge",
                                    "#!/bin/sh\nexec node " + sealbridge::testing::FakeBridgePath() +
                                        " --listen unix:$HOME/.config/quorvance/fido-bridge.sock --pin \"$(cat " +
                                        keydir.Join("pin") + ")\"\n",
                                    0755));
  ASSERT_TRUE(base::WriteFileAtomic(keydir.Join("pin"), pin));
  Term term(h);
  ASSERT_TRUE(term.Started()) << term.Screen();
  ASSERT_TRUE(term.Command("/fido"));
  ASSERT_TRUE(Eventually([&] { return base::FileExists(h.home + "/.config/quorvance/fido-bridge.sock"); }))
      << h.Log("fido");
  auto sealed = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "seal-init", "--rp-id", "quorvance-test.local", "--user", "op"},
      .env = h.Env(),
      .stdin_data = pin + "\n",
      .timeout = 60s});
  ASSERT_TRUE(sealed && sealed->exit_code == 0) << (sealed ? sealed->err : sealed.error().message());

  // The bridge's first start seals a fresh identity: phase one, then the
  // operator dismisses the wait (no daemon to reach yet).
  const int admin1 = testing::FreePort(), admin2 = testing::FreePort();
  ASSERT_TRUE(term.Line("/bridge serve --admin-listen 127.0.0.1:" + std::to_string(admin1) +
                        " --discover-timeout 1s"));
  ASSERT_TRUE(term.WaitFor("quorvance bridge serve — hardware key PIN required to unseal")) << term.Screen();
  EXPECT_TRUE(term.WaitFor("  The bridge keeps it in memory for up to 24 h to confirm approvals.\n"));
  term.Keys(pin);
  ASSERT_TRUE(term.WaitFor("› " + bullets)) << term.Screen();
  term.Key("Enter");
  ASSERT_TRUE(term.WaitFor("✓ tap accepted — connecting…")) << term.Screen() << h.Log("bridge");
  term.Key("Escape");
  ASSERT_TRUE(term.WaitPrompt());
  EXPECT_TRUE(term.WaitFor("dismissed; bridge may still be starting")) << term.Screen();
  EXPECT_NE(h.Log("bridge").find("msg=\"bridge identity SEALED under YubiKey hmac-secret\""), std::string::npos);
  ASSERT_TRUE(term.Command("/stop bridge"));
  const std::string bridge_id = h.home + "/.config/quorvance/bridge/transport-identity";
  auto bridge_key = base::ReadFile(bridge_id + ".pub");
  ASSERT_TRUE(bridge_key && bridge_key->size() == 32u);
  {
    auto s = transport::peers::Store::Open(h.state + "/peers.yaml");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "bridge", .label = "lap", .pubkey = *bridge_key}));
  }

  // The daemon: Esc at the PIN starts nothing.
  ASSERT_TRUE(term.Line("/serve --sleepable off"));
  ASSERT_TRUE(term.WaitFor("quorvance serve — hardware key PIN required to unseal")) << term.Screen();
  term.Keys("1234");
  ASSERT_TRUE(term.WaitFor("› ••••")) << term.Screen();
  term.Key("Escape");
  ASSERT_TRUE(term.WaitPrompt());
  EXPECT_TRUE(term.WaitFor("  serve cancelled — no PIN provided\n")) << term.Screen();
  EXPECT_FALSE(base::FileExists(h.RoleFile("daemon", "pid")));

  // Enter: the touch-wait screen ends once the peer listener is up.
  size_t accepted = countOf(term.Screen(), "✓ hardware key accepted");
  ASSERT_TRUE(term.Line("/serve --sleepable off"));
  ASSERT_TRUE(term.WaitFor("quorvance serve — hardware key PIN required to unseal", 2)) << term.Screen();
  term.Keys(pin);
  term.Key("Enter");
  ASSERT_TRUE(term.WaitFor("✓ hardware key accepted", accepted + 1)) << term.Screen() << h.Log("daemon");
  ASSERT_TRUE(term.WaitPrompt());
  EXPECT_TRUE(term.WaitFor("daemon ready (")) << term.Screen();
  EXPECT_TRUE(Eventually([&] { return h.Healthy(); }, 90s));
  auto daemon_key = base::ReadFile(h.state + "/transport-identity.pub");
  ASSERT_TRUE(daemon_key && daemon_key->size() == 32u);

  // The bridge again, now with the daemon pinned: both phases.
  {
    auto s = transport::peers::Store::Open(bridge_id.substr(0, bridge_id.rfind('/')) + "/peers.yaml");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "daemon", .label = "home", .pubkey = *daemon_key}));
  }
  ASSERT_TRUE(term.Line("/bridge serve --admin-listen 127.0.0.1:" + std::to_string(admin2) +
                        " home@127.0.0.1:" + std::to_string(h.noise)));
  ASSERT_TRUE(term.WaitFor("quorvance bridge serve — hardware key PIN required to unseal", 2)) << term.Screen();
  term.Keys(pin);
  term.Key("Enter");
  ASSERT_TRUE(term.WaitFor("✓ hardware key accepted", accepted + 2)) << term.Screen() << h.Log("bridge");
  ASSERT_TRUE(term.WaitPrompt());
  EXPECT_TRUE(term.WaitFor("bridge ready (")) << term.Screen();
  EXPECT_NE(h.Log("bridge").find("argv: " + testing::kBinary + " bridge serve --admin-listen 127.0.0.1:" +
                                 std::to_string(admin2) + " --connect=home@127.0.0.1:" + std::to_string(h.noise)),
            std::string::npos);

  // The PIN went to the roles' standard input only.
  EXPECT_EQ(term.Screen().find(pin), std::string::npos);
  EXPECT_EQ(filesHolding(h.dir.path(), pin), std::vector<std::string>{});
  for (const char* role : {"bridge", "daemon", "fido"}) {
    ASSERT_TRUE(term.Command(std::string("/stop ") + role));
    EXPECT_TRUE(term.WaitFor(std::string("  ") + role + " stopped\n")) << term.Screen();
  }
}

}  // namespace
}  // namespace quorvance::it_shell_roles
