// `quorvance pair` as an operator runs it: the printed token, the pairing
// window of a real daemon watched in a terminal (tmux), the paste-back, the
// list and revoke forms; and the daemon's LAN announcement seen by a private
// mDNS responder in a network namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "console.h"
#include "crypto/crypto.h"
#include "runner.h"
#include "sealbridge/testing.h"
#include "tmux_testing.h"
#include "transport/discover/discover.h"
#include "transport/discover/testing.h"
#include "transport/pair/pair.h"
#include "transport/peers/peers.h"

namespace quorvance::it_pair {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// One machine: state, home and serve.yaml; the daemon's broker and peer
// ports are its own.
struct Host {
  base::TempDir dir;
  int broker = testing::FreePort();
  std::string noise_listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  std::string state = dir.Join("state"), home = dir.Join("home");

  Host() { (void)base::MakeDirs(state, 0750); }
  void WriteConfig() const {
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                "enforcer: noop\nbroker_addr: 127.0.0.1:" + std::to_string(broker) +
                                    "\nnoise_listen: " + noise_listen + "\n",
                                0644);
  }
  std::map<std::string, std::string> env() const {
    WriteConfig();
    return {{"QUORVANCE_STATE_DIR", state},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")},
            {"PATH", "/usr/bin:/bin"}};
  }
  // The command with stdin_text on standard input.
  base::RunResult Run(std::vector<std::string> args, const std::string& stdin_text = "") const {
    args.insert(args.begin(), testing::kBinary);
    auto r = base::RunProcess(
        base::RunOptions{.argv = args, .env = env(), .stdin_data = stdin_text, .timeout = 60s});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(base::RunResult{});
  }
  std::vector<transport::peers::Peer> Pinned() const {
    auto s = transport::peers::Store::Open(state + "/peers.yaml");
    return s ? (*s)->List() : std::vector<transport::peers::Peer>{};
  }
};

// `quorvance serve` of a host; prefix runs before the binary (nsenter).
class Daemon {
 public:
  Daemon(const Host& h, std::vector<std::string> more = {}, std::map<std::string, std::string> extra_env = {},
         std::vector<std::string> prefix = {}, const std::string& stdin_text = "")
      : h_(h) {
    std::vector<std::string> argv = prefix;
    argv.push_back(testing::kBinary);
    for (const char* a : {"serve", "--sleepable", "off"}) argv.push_back(a);
    argv.insert(argv.end(), more.begin(), more.end());
    auto env = h.env();
    for (auto& [k, v] : extra_env) env[k] = v;
    std::string in = h.dir.Join("serve.in");
    (void)base::WriteFileAtomic(in, stdin_text);
    pid_ = testing::Spawn(argv, env, h.dir.Join("serve.err"), {.stdin_file = stdin_text.empty() ? "/dev/null" : in});
  }
  ~Daemon() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    testing::Terminate(pid_);
    pid_ = -1;
  }
  std::string Log() const { return base::ReadFile(h_.dir.Join("serve.err")).value_or(""); }
  bool WaitLog(const std::string& text) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, 60s, 20ms);
  }
  bool Healthy() const {
    return Eventually(
        [&] { return testing::Call(h_.broker, testing::Request("GET", "/v0/health")).status == 200; }, 60s, 20ms);
  }

 private:
  const Host& h_;
  pid_t pid_ = -1;
};

// The token printed under "Daemon pairing token:", joined back together.
std::string printedToken(const std::string& out) {
  size_t at = out.find("Daemon pairing token:\n\n");
  if (at == std::string::npos) return "";
  std::vector<std::string> pieces;
  for (const auto& line : base::Split(out.substr(at + 23), "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) break;
    pieces.emplace_back(t);
  }
  return base::Join(pieces, "-");
}

std::string newKey() { return transport::noise::GenerateIdentity()->public_key; }

std::string bridgeToken(const transport::noise::Identity& id, const std::string& label) {
  auto t = transport::pair::PairingPayload{.kind = "bridge", .label = label, .pubkey = id.public_key}.Token();
  EXPECT_TRUE(t) << t.error().message();
  return t.value_or("");
}

TEST(Pair, TokenOnlyPrintsTheDaemonTokenWithoutContactingIt) {
  Host h;
  // A broker address that records any connection.
  int port = 0;
  int fd = testing::ListenLoopback(&port, SOCK_NONBLOCK);
  ASSERT_GE(fd, 0);
  h.broker = port;
  auto r = h.Run({"pair", "--token-only", "--label", "box"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(accept(fd, nullptr, nullptr), 0) << "no daemon contact";
  close(fd);

  std::string token = printedToken(r.out);
  EXPECT_TRUE(std::regex_match(token, std::regex("^quor1-[a-z2-7]{4}(-[a-z2-7]{1,4})*$"))) << r.out;
  auto p = transport::pair::DecodeToken(token);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->kind, "daemon");
  EXPECT_EQ(p->label, "box");
  EXPECT_EQ(p->pubkey, testing::DaemonKey(h.state));
  std::string fp = crypto::Sha256Hex(p->pubkey).substr(0, 16);
  EXPECT_NE(r.out.find("Daemon fingerprint (read aloud to confirm): " + fp + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Generated a new daemon transport identity.\n  identity:    " + h.state +
                       "/transport-identity\n"),
            std::string::npos);
  // The listener is bound to one address: the token names that one alone.
  EXPECT_EQ(p->addresses, std::vector<std::string>{h.noise_listen});
  EXPECT_NE(r.out.find("Reachable addresses advertised in this token:\n  • " + h.noise_listen + "\n"),
            std::string::npos)
      << r.out;
  // The bridge command takes the token at its prompt, never as an argument.
  EXPECT_NE(r.out.find("On the machine where your bridge runs, run:\n    quorvance bridge pair\nand paste the token above when it asks (or "
                       "pass it on standard input). Never give it as an argument:\nother users can read a command "
                       "line.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("bridge pair quor1-"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Bridge token >"), std::string::npos);

  // A second run finds the identity made by the first.
  auto again = h.Run({"pair", "--token-only", "--label", "box"});
  EXPECT_EQ(printedToken(again.out), token);
  EXPECT_EQ(again.out.find("Generated a new"), std::string::npos);

  // A listener on every address: the machine's own addresses and its
  // .local name, never the wildcard itself.
  const std::string port_text = h.noise_listen.substr(h.noise_listen.rfind(':') + 1);
  h.noise_listen = "0.0.0.0:" + port_text;
  auto any = h.Run({"pair", "--token-only", "--label", "box"});
  auto q = transport::pair::DecodeToken(printedToken(any.out));
  ASSERT_TRUE(q) << any.out;
  ASSERT_FALSE(q->addresses.empty());
  EXPECT_TRUE(q->addresses.back().ends_with(".local:" + port_text)) << any.out;
  for (const auto& a : q->addresses) EXPECT_FALSE(a.starts_with("0.0.0.0:")) << a;
}

TEST(Pair, BadInputPinsNothing) {
  Host h;  // no daemon runs: the window cannot open and the paste-back follows
  transport::noise::Identity lap = *transport::noise::GenerateIdentity();
  std::string good = bridgeToken(lap, "lap");
  // One letter changed inside the key: still base32, the tag catches it.
  std::string typo = good;
  size_t mid = typo.size() / 2;
  if (typo[mid] == '-') mid++;
  typo[mid] = typo[mid] == 'a' ? 'b' : 'a';
  auto daemon_token = transport::pair::PairingPayload{.kind = "daemon", .label = "d", .pubkey = lap.public_key}.Token();
  ASSERT_TRUE(daemon_token);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    int exit;
    std::string err;  // prefix of standard error's last line
  } kCases[] = {
      {"unknown flag", {"pair", "--bogus"}, "", 2, "flag provided but not defined: -bogus"},
      {"bad window", {"pair", "--window", "soon"}, "", 2, "invalid value \"soon\" for flag -window: "},
      {"long label", {"pair", "--label", std::string(256, 'x')}, "", 1,
       "quorvance pair: encode token: pair: label exceeds 255 bytes"},
      {"no input", {"pair"}, "", 1, "quorvance pair: no input received"},
      {"empty line", {"pair", "--manual"}, "  \t \n", 1, "quorvance pair: empty bridge token"},
      {"over 8192 bytes", {"pair", "--manual"}, std::string(9000, 'a') + "\n", 1, "quorvance pair: read stdin: "},
      {"mistyped", {"pair", "--manual"}, typo + "\n", 1,
       "quorvance pair: decode bridge token: pair: tag check failed (likely a typo or wrong token)"},
      {"not a token", {"pair", "--manual"}, "hello\n", 1,
       "quorvance pair: decode bridge token: pair: token missing quor1- prefix"},
      {"daemon kind", {"pair", "--manual"}, *daemon_token + "\n", 1,
       "quorvance pair: expected a bridge token, got kind=\"daemon\""},
  };
  for (const auto& c : kCases) {
    auto r = h.Run(c.args, c.in);
    EXPECT_EQ(r.exit_code, c.exit) << c.name << "\n" << r.err;
    auto lines = base::Split(std::string(base::TrimSpace(r.err)), "\n");
    bool found = false;
    for (const auto& l : lines) found = found || l.starts_with(c.err);
    EXPECT_TRUE(found) << c.name << ": " << r.err;
    EXPECT_TRUE(h.Pinned().empty()) << c.name;
    if (c.name == "long label") {
      EXPECT_FALSE(base::FileExists(h.state + "/transport-identity")) << "nothing is created";
    }
    if (c.name == "no input") {
      // The daemon is down: from the token to the prompt, saying why.
      EXPECT_EQ(r.out.find("Waiting up to"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nThe pairing window did not open: the daemon is not running: nothing listens at "
                           "127.0.0.1:" + std::to_string(h.broker) + ".\nThe bridge cannot pair by dialling in; "
                           "paste its token below instead"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("Then paste the bridge's token here and press enter.\nBridge token > "),
                std::string::npos)
          << r.out;
    }
  }

  // A good token, wrapped as printed, pins; the same again is a no-op.
  // Separators as a copy out of a terminal may leave them.
  std::string wrapped = good;
  for (size_t at = wrapped.find('-', 6); at != std::string::npos; at = wrapped.find('-', at + 1)) wrapped[at] = ' ';
  auto r = h.Run({"pair", "--manual"}, "  " + wrapped + "  \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string fp = transport::peers::ShortFingerprint(lap.public_key);
  EXPECT_NE(r.out.find("Paired. Bridge \"lap\" (fingerprint " + fp + ") is now pinned at " + h.state +
                       "/peers.yaml.\n"),
            std::string::npos)
      << r.out;
  r = h.Run({"pair", "--manual"}, good);  // the last line needs no line break
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Bridge \"lap\" (fingerprint " + fp + ") was already pinned at " + h.state +
                       "/peers.yaml — re-pairing is a no-op.\n"),
            std::string::npos)
      << r.out;
  auto pinned = h.Pinned();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].kind, "bridge");
  EXPECT_EQ(pinned[0].label, "lap");
}

TEST(Pair, ListAndRevoke) {
  Host h;
  auto r = h.Run({"pair", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No bridges pinned (daemon side; reading " + h.state +
                       "/peers.yaml).\nRun `quorvance pair` to pair one.\n");

  // The console's own store on this machine holds two daemons.
  std::string bridge_store = h.home + "/.config/quorvance/bridge/peers.yaml";
  {
    auto s = transport::peers::Store::Open(bridge_store);
    ASSERT_TRUE(s);
    for (const char* l : {"d1", "d2"}) {
      ASSERT_TRUE((*s)->Add({.kind = "daemon", .label = l, .pubkey = newKey()}));
    }
  }
  r = h.Run({"pair", "list"});
  EXPECT_NE(r.out.find("\n  Bridge-side store at " + bridge_store +
                       " has 2 pinned daemon(s).\n  Run `quorvance bridge peers list` to see them.\n"),
            std::string::npos)
      << r.out;

  // Three bridges, two sharing their first fingerprint character.
  std::vector<transport::noise::Identity> ids;
  while (ids.size() < 2) {
    auto id = *transport::noise::GenerateIdentity();
    if (ids.empty() || transport::peers::Fingerprint(id.public_key)[0] ==
                           transport::peers::Fingerprint(ids[0].public_key)[0]) {
      ids.push_back(id);
    }
  }
  {
    auto s = transport::peers::Store::Open(h.state + "/peers.yaml");
    ASSERT_TRUE(s);
    for (size_t i = 0; i < ids.size(); i++) {
      ASSERT_TRUE((*s)->Add({.kind = "bridge", .label = "b" + std::to_string(i), .pubkey = ids[i].public_key}));
    }
    ASSERT_TRUE((*s)->Add({.kind = "bridge", .label = "evil\x1b[2Jlabel", .pubkey = newKey()}));
  }
  r = h.Run({"pair", "list"});
  ASSERT_EQ(r.exit_code, 0);
  std::string fp0 = transport::peers::ShortFingerprint(ids[0].public_key);
  EXPECT_TRUE(r.out.starts_with("Pinned peers (" + h.state + "/peers.yaml):\n\n  " + fp0 + "\tbridge\tb0\tadded="))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\tadded=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n"))) << r.out;
  EXPECT_NE(r.out.find("\tevil\\x1b[2Jlabel\t"), std::string::npos) << "control bytes are shown, not sent";
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  std::string before = *base::ReadFile(h.state + "/peers.yaml");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } kCases[] = {
      {{"pair", "revoke"}, 2,
       "quorvance pair revoke: missing fingerprint argument\nusage: quorvance pair revoke <fingerprint-or-prefix>\n"},
      {{"pair", "revoke", ""}, 1, "quorvance pair revoke: peers: empty fingerprint prefix\n"},
      {{"pair", "revoke", fp0.substr(0, 1)}, 1,
       "quorvance pair revoke: peers: fingerprint prefix \"" + fp0.substr(0, 1) +
           "\" matches multiple peers — be more specific\n"},
      {{"pair", "revoke", "zz"}, 1, "quorvance pair revoke: peers: no peer with fingerprint prefix \"zz\"\n"},
  };
  for (const auto& c : kCases) {
    auto got = h.Run(c.args);
    EXPECT_EQ(got.exit_code, c.exit) << c.err;
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(*base::ReadFile(h.state + "/peers.yaml"), before) << "store unchanged: " << c.err;
  }
  r = h.Run({"pair", "revoke", fp0});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed pinned peer matching \"" + fp0 + "\".\n");
  EXPECT_EQ(h.Pinned().size(), 2u);

  r = h.Run({"pair", "help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("quorvance pair — one-time pairing with a bridge\n\nUSAGE:\n")) << r.out;
  r = h.Run({"pair", "-help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("quorvance pair — one-time pairing"), std::string::npos) << r.out;
  r = h.Run({"pair", "--label", "x", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("default 120 = 2 min"), std::string::npos) << r.out;
}

using testing::Tmux;

TEST(Pair, InATerminalAConsoleDialsInThroughTheWindow) {
  Host h;
  Daemon d(h);
  ASSERT_TRUE(d.WaitLog("noise listener up")) << d.Log();
  ASSERT_TRUE(d.Healthy()) << d.Log();
  std::string key = testing::DaemonKey(h.state);
  ASSERT_EQ(key.size(), 32u);

  // From a shell whose launch file is not the daemon's: the daemon's record
  // says where it listens.
  auto env = h.env();
  env["QUORVANCE_SERVE_CONFIG"] = h.dir.Join("other.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(h.dir.Join("other.yaml"),
                                    "broker_addr: 127.0.0.1:" + std::to_string(testing::FreePort()) +
                                        "\nnoise_listen: 192.0.2.2:7424\n",
                                    0644));
  Tmux term(h.dir.path());
  ASSERT_TRUE(term.Start(env, {testing::kBinary, "pair", "--window", "30"}));
  ASSERT_TRUE(term.WaitFor("for the bridge to dial in (auto-pair window OPEN)…")) << term.Screen();
  EXPECT_TRUE(std::regex_search(term.Screen(), std::regex("Waiting up to (29|30)s for the bridge"))) << term.Screen();
  EXPECT_NE(term.Screen().find("Reachable addresses advertised in this token:\n  • " + h.noise_listen + "\n"),
            std::string::npos)
      << term.Screen();
  ASSERT_TRUE(d.WaitLog("waiting for a console to pair")) << d.Log();

  // The console proves the token the terminal shows.
  std::string secret = testing::TokenSecret(printedToken(term.Screen()));
  ASSERT_EQ(secret.size(), 16u) << term.Screen();
  testing::Console console;
  ASSERT_TRUE(console.Pair(h.noise_listen, key, secret));
  std::string fp = transport::peers::ShortFingerprint(console.key());
  ASSERT_TRUE(term.WaitFor("Run `quorvance pair list` to see it. No paste-back needed.")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("EXIT=")) << term.Screen();
  std::string screen = term.Screen();
  EXPECT_NE(screen.find("  bridge fingerprint: " + fp + "\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  bridge label:       auto-paired@127.0.0.1:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Paired. Bridge auto-pinned from the noise handshake."), std::string::npos);
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;

  auto list = h.Run({"pair", "list"});
  EXPECT_NE(list.out.find("  " + fp + "\tbridge\tauto-paired@127.0.0.1:"), std::string::npos) << list.out;
  auto revoke = h.Run({"pair", "revoke", fp.substr(0, 6)});
  EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_TRUE(h.Pinned().empty());
}

TEST(Pair, TheWaitFollowsTheWindowTheDaemonAnswered) {
  Host h;
  Daemon d(h);
  ASSERT_TRUE(d.WaitLog("noise listener up")) << d.Log();
  ASSERT_TRUE(d.Healthy()) << d.Log();
  std::string key = testing::DaemonKey(h.state);

  // A window of one second: the expiry is reported once it has really
  // ended, and then no console gets in through it.
  {
    Tmux term(h.dir.path());
    ASSERT_TRUE(term.Start(h.env(), {testing::kBinary, "pair", "--window", "1"}));
    ASSERT_TRUE(term.WaitFor("Bridge token > ")) << term.Screen();
    std::string screen = term.Screen();
    EXPECT_NE(screen.find("TOFU window expired without a successful bridge dial.\n"
                          "Falling back to manual paste-back. If you'd rather start over:\n"
                          "    quorvance pair --window=120\n"),
              std::string::npos)
        << screen;
    testing::Console late;
    EXPECT_FALSE(late.Dial(h.noise_listen, key)) << "the window had ended";
    EXPECT_TRUE(h.Pinned().empty());
  }

  // An open window is never shortened: asking for one second while ten
  // minutes remain waits for the ten minutes, and says so.
  auto opened = testing::Call(h.broker, testing::Request("POST", "/v0/pair-window",
                                                                           "{\"duration_seconds\":600,\"secret\":\"" +
                                                                               base::Base64Encode(std::string(16, 's')) +
                                                                               "\"}"));
  ASSERT_EQ(opened.status, 200) << opened.body;
  Tmux term(h.dir.path());
  ASSERT_TRUE(term.Start(h.env(), {testing::kBinary, "pair", "--window", "1"}));
  ASSERT_TRUE(term.WaitFor("for the bridge to dial in (auto-pair window OPEN)…")) << term.Screen();
  EXPECT_TRUE(std::regex_search(term.Screen(), std::regex("Waiting up to (59\\d|600)s for the bridge")))
      << term.Screen();
  testing::Console console;
  ASSERT_TRUE(console.Pair(h.noise_listen, key, testing::TokenSecret(printedToken(term.Screen()))));
  ASSERT_TRUE(term.WaitFor("EXIT=")) << term.Screen() << d.Log();
  EXPECT_NE(term.Screen().find("Paired. Bridge auto-pinned from the noise handshake."), std::string::npos)
      << term.Screen();
}

TEST(Pair, WindowLengths) {
  Host h;
  Daemon d(h);
  ASSERT_TRUE(d.WaitLog("noise listener up")) << d.Log();
  ASSERT_TRUE(d.Healthy()) << d.Log();
  struct Case {
    std::vector<std::string> flags;
    std::string shown;  // pattern
  } kCases[] = {
      {{}, "(119|120)"},  // two minutes unless asked otherwise
      {{"--window", "0"}, "(359\\d|3600)"},  // the daemon's clamp: its hour
      {{"--window=-5"}, "(359\\d|3600)"},
  };
  for (const auto& c : kCases) {
    Tmux term(h.dir.path());
    std::vector<std::string> argv = {testing::kBinary, "pair"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ASSERT_TRUE(term.Start(h.env(), argv));
    ASSERT_TRUE(term.WaitFor("(auto-pair window OPEN)")) << term.Screen();
    EXPECT_TRUE(std::regex_search(term.Screen(), std::regex("Waiting up to " + c.shown + "s for the bridge")))
        << term.Screen();
    // A console pairs: the window closes and the wait ends for the next case.
    testing::Console console;
    ASSERT_TRUE(console.Pair(h.noise_listen, testing::DaemonKey(h.state),
                             testing::TokenSecret(printedToken(term.Screen()))));
    ASSERT_TRUE(term.WaitFor("EXIT=0")) << term.Screen() << d.Log();
  }
}

TEST(Pair, ARacingPeerWithoutTheTokenSecretIsNeverPinned) {
  Host h;
  Daemon d(h);
  ASSERT_TRUE(d.WaitLog("noise listener up")) << d.Log();
  ASSERT_TRUE(d.Healthy()) << d.Log();
  std::string key = testing::DaemonKey(h.state);

  Tmux term(h.dir.path());
  ASSERT_TRUE(term.Start(h.env(), {testing::kBinary, "pair", "--window", "120"}));
  ASSERT_TRUE(term.WaitFor("(auto-pair window OPEN)")) << term.Screen();
  ASSERT_TRUE(d.WaitLog("waiting for a console to pair")) << d.Log();

  // Peers that know the daemon's key (it is public) dial in a loop for as
  // long as the window is open: with a proof made from a guessed secret, or
  // with an ordinary first request.
  std::atomic<bool> stop{false};
  std::atomic<int> pinned_racers{0};
  std::atomic<int> tries[2] = {0, 0};  // with a guessed proof, with an ordinary request
  std::vector<std::jthread> racers;
  for (int r = 0; r < 2; ++r) {
    // Also stopped by their own end, should an assertion end the test first.
    racers.emplace_back([&, r](std::stop_token st) {
      for (int i = 0; !stop.load() && !st.stop_requested(); ++i) {
        testing::Console racer;
        bool with_proof = (i + r) % 2 == 0;
        bool in = with_proof ? racer.Pair(h.noise_listen, key, crypto::RandomBytes(16))
                             : racer.Dial(h.noise_listen, key);
        if (in) ++pinned_racers;
        ++tries[with_proof ? 0 : 1];
      }
    });
  }
  auto refused = [&](const std::string& text, size_t n) {
    return Eventually([&] {
      std::string log = d.Log();
      size_t k = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++k;
      return k >= n;
    }, 60s, 20ms);
  };
  // Each kind of refusal is logged once, then as a count once a minute.
  ASSERT_TRUE(refused("pairing proof refused; connection closed", 1)) << d.Log();
  ASSERT_TRUE(refused("connection not pinned and not authorised; closed", 1)) << d.Log();
  ASSERT_TRUE(Eventually([&] { return tries[0].load() >= 10 && tries[1].load() >= 10; }));
  EXPECT_EQ(pinned_racers.load(), 0);
  EXPECT_FALSE(base::FileExists(h.state + "/peers.yaml")) << "nothing written for a refused peer";

  // The operator's console, holding the printed token, pairs while they race.
  testing::Console real;
  ASSERT_TRUE(real.Pair(h.noise_listen, key, testing::TokenSecret(printedToken(term.Screen())))) << d.Log();
  ASSERT_TRUE(term.WaitFor("EXIT=")) << term.Screen();
  stop = true;
  racers.clear();
  std::string screen = term.Screen();
  EXPECT_NE(screen.find("  bridge fingerprint: " + transport::peers::ShortFingerprint(real.key()) + "\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(pinned_racers.load(), 0);
  auto pinned = h.Pinned();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].pubkey, real.key());
}

TEST(Pair, InATerminalTheDaemonDownGoesToThePasteBack) {
  Host h;  // nothing listens on the broker address
  Tmux term(h.dir.path());
  ASSERT_TRUE(term.Start(h.env(), {testing::kBinary, "pair"}));
  ASSERT_TRUE(term.WaitFor("Bridge token > ")) << term.Screen();
  std::string screen = term.Screen();
  EXPECT_EQ(screen.find("Waiting up to"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("TOFU window expired"), std::string::npos) << screen;
  // The token as printed: 6 pieces a line, and the daemon's key in it.
  EXPECT_TRUE(std::regex_search(screen, std::regex("\n    quor1(-[a-z2-7]{4}){5}\n"))) << screen;

  auto lap = *transport::noise::GenerateIdentity();
  term.Type(bridgeToken(lap, "lap"));
  ASSERT_TRUE(term.WaitFor("EXIT=")) << term.Screen();
  screen = term.Screen();
  EXPECT_NE(screen.find("Paired. Bridge \"lap\" (fingerprint " + transport::peers::ShortFingerprint(lap.public_key) +
                        ") is now pinned at"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos);
  ASSERT_EQ(h.Pinned().size(), 1u);
}

TEST(Pair, SealedIdentityTakesThePublicKeyTheDaemonHolds) {
  Host h;
  ASSERT_TRUE(base::MakeDirs(h.home + "/.config/quorvance", 0700));
  sealbridge::testing::FakeBridge bridge(h.dir, "unix:" + h.dir.Join("bridge.sock"));
  ASSERT_TRUE(bridge.ok());
  ASSERT_TRUE(base::WriteFileAtomic(h.home + "/.config/quorvance/seal-cred.json",
                                    R"({"credential_id":"Y3JlZGVudGlhbC1pZC0wMDAx","rp_id":"quorvance-test.local",)"
                                    R"("user_name":"op","created_at":"2026-12-14T10:00:00Z"})"));
  testing::Console console;
  testing::Pin(h.state, console, "lap");
  Daemon d(h, {"--bridge", bridge.addr()}, {}, {}, "1234\n");
  ASSERT_TRUE(d.WaitLog("noise listener up")) << d.Log();
  auto sealed = base::ReadFile(h.state + "/transport-identity");
  ASSERT_TRUE(sealed);
  ASSERT_NE(sealed->size(), 64u) << "the identity is sealed\n" << d.Log();

  auto r = h.Run({"pair", "--token-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Generated a new"), std::string::npos);
  auto p = transport::pair::DecodeToken(printedToken(r.out));
  ASSERT_TRUE(p) << r.out;
  // The key in the token is the one the daemon proves in the handshake.
  EXPECT_TRUE(console.Dial(h.noise_listen, p->pubkey)) << d.Log();
  EXPECT_EQ(*base::ReadFile(h.state + "/transport-identity"), *sealed) << "nothing rewritten";
}

TEST(Pair, TheDaemonAnnouncesItselfOnTheLocalNetwork) {
  transport::discover::testing::AvahiRig rig;
  if (!rig.ok()) GTEST_SKIP() << rig.why();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", rig.Bus().c_str(), 1);
  Host h;
  // The daemon runs in the responder's network namespace, on its address.
  h.noise_listen = std::string(transport::discover::testing::kRigAddress) + ":7424";
  auto d = std::make_unique<Daemon>(h, std::vector<std::string>{},
                                    std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", rig.Bus()}},
                                    std::vector<std::string>{"nsenter", "-t", std::to_string(rig.Pid()), "-n"});
  ASSERT_TRUE(d->WaitLog("mdns advertising")) << d->Log();
  std::string fp = transport::peers::ShortFingerprint(testing::DaemonKey(h.state));
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_NE(d->Log().find("instance=" + std::string(host)), std::string::npos) << d->Log();
  EXPECT_NE(d->Log().find("fp=" + fp), std::string::npos) << d->Log();

  auto seen = [&] {
    auto r = rig.Run({"avahi-browse", "-rpt", "_quorvance._tcp"});
    return r.out.find(";IPv4;" + std::string(host) + ";_quorvance._tcp;local;qvrig.local;10.77.0.1;7424;\"fp=" + fp +
                      "\"") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(seen)) << rig.Log();

  std::vector<transport::discover::Found> found;
  ASSERT_TRUE(Eventually([&] {
    auto r = transport::discover::Browse(base::Context::Background(), 2s);
    if (r) found = *r;
    return !found.empty();
  }));
  ASSERT_EQ(found.front().label, host);
  EXPECT_EQ(found.front().fingerprint_short, fp);
  EXPECT_EQ(found.front().addr, "10.77.0.1:7424");

  d->Stop();
  EXPECT_TRUE(Eventually([&] { return !seen(); })) << "withdrawn when the daemon stops";
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvance::it_pair
