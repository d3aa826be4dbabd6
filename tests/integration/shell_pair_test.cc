// The shell's guided pairing as an operator uses it against a running
// daemon, in a terminal (tmux at 120×40): the daemon's token with its
// window open, the copy, the bridge's token pasted back and admitted, the
// listing, the unpairing the daemon then enforces, and the bridge side.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "console.h"
#include "runner.h"
#include "tmux_testing.h"
#include "transport/pair/pair.h"
#include "transport/peers/peers.h"

namespace quorvance::it_shell_pair {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Runs a command line once the shell's prompt is drawn (its key hints show
// only while it waits for a line).
bool runLine(testing::Tmux& term, const std::string& line) {
  if (!term.WaitFor("esc — quit · ")) return false;
  term.Type(line);
  return true;
}

// The lines of a token drawn under head, joined back together.
std::vector<std::string> tokenLines(const std::string& screen, const std::string& head) {
  // The renderer may leave blanks behind a line it shortened.
  size_t at = screen.rfind(head);
  std::vector<std::string> lines;
  if (at == std::string::npos || (at = screen.find('\n', at)) == std::string::npos) return lines;
  for (const auto& line : base::Split(screen.substr(at + 1), "\n")) {
    std::string_view t = line;
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty()) break;
    lines.emplace_back(t);
  }
  return lines;
}
std::string joined(const std::vector<std::string>& lines) {
  std::vector<std::string> parts;
  for (const auto& l : lines) parts.emplace_back(base::TrimSpace(l));
  return base::Join(parts, "-");
}

TEST(ShellPair, GuidedPairingUnpairingAndTheBridgeSideAgainstARunningDaemon) {
  base::TempDir dir;
  const std::string state = dir.Join("state"), home = dir.Join("home");
  ASSERT_TRUE(base::MakeDirs(state, 0750));
  const int broker = testing::FreePort();
  const std::string noise = "127.0.0.1:" + std::to_string(testing::FreePort());
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("serve.yaml"),
                                    "enforcer: noop\nbroker_addr: 127.0.0.1:" + std::to_string(broker) +
                                        "\nnoise_listen: " + noise + "\n",
                                    0644));
  const std::map<std::string, std::string> env{{"QUORVANCE_STATE_DIR", state},
                                               {"HOME", home},
                                               {"XDG_CONFIG_HOME", home + "/.config"},
                                               {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")},
                                               {"TERM", "xterm-256color"},
                                               {"PATH", "/usr/bin:/bin"}};
  pid_t daemon = testing::Spawn({testing::kBinary, "serve", "--sleepable", "off"}, env, dir.Join("serve.err"));
  auto log = [&] { return base::ReadFile(dir.Join("serve.err")).value_or(""); };
  ASSERT_TRUE(Eventually([&] { return log().find("noise listener up") != std::string::npos; }, 60s, 20ms)) << log();
  const std::string daemon_key = testing::DaemonKey(state);
  ASSERT_EQ(daemon_key.size(), 32u) << log();

  testing::Tmux term(dir.path());
  ASSERT_TRUE(term.Start(env, {testing::kBinary, "shell"}, 120, 40));
  ASSERT_TRUE(term.ClipboardOn());

  // The daemon side: label, then the token with the window open.
  ASSERT_TRUE(runLine(term, "/pair")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("A label for this daemon")) << term.Screen();
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitFor("c — copy token · p — paste bridge token now")) << term.Screen();
  std::string screen = term.Screen();
  auto lines = tokenLines(screen, "  Daemon pairing token:");
  ASSERT_GE(lines.size(), 2u) << screen;
  const std::regex first("    quor1(-[a-z2-7]{4}){5}"), full("    [a-z2-7]{4}(-[a-z2-7]{4}){5}"),
      last("    [a-z2-7]{1,4}(-[a-z2-7]{1,4}){0,5}");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  for (size_t i = 1; i + 1 < lines.size(); i++) EXPECT_TRUE(std::regex_match(lines[i], full)) << lines[i];
  EXPECT_TRUE(std::regex_match(lines.back(), last)) << lines.back();
  const std::string token = joined(lines);
  auto payload = transport::pair::DecodeToken(token);
  ASSERT_TRUE(payload) << token;
  EXPECT_EQ(payload->pubkey, daemon_key);

  term.Keys({"c"});
  ASSERT_TRUE(term.WaitFor("copied to clipboard ✓")) << term.Screen();
  ASSERT_TRUE(Eventually([&] { return term.Buffer() == token; }, 60s, 20ms)) << term.Buffer();

  // The window is open for the printed token: a console proving its secret
  // pins itself.
  testing::Console windowed, pasted;
  ASSERT_TRUE(windowed.Pair(noise, daemon_key, payload->secret)) << log();

  // The bridge's token pasted back is pinned, and the running daemon admits
  // it at once (its window has closed).
  auto bridge_token =
      transport::pair::PairingPayload{.kind = "bridge", .label = "laptop", .pubkey = pasted.key()}.Token();
  ASSERT_TRUE(bridge_token);
  term.Keys({"p"});
  ASSERT_TRUE(term.WaitFor("Paste the bridge's token here:")) << term.Screen();
  term.Paste(*bridge_token);
  term.Keys({"Enter"});
  const std::string pasted_fp = transport::peers::ShortFingerprint(pasted.key());
  ASSERT_TRUE(term.WaitFor("laptop (" + pasted_fp + ") — pinned at " + state + "/peers.yaml.")) << term.Screen();
  ASSERT_TRUE(pasted.Dial(noise, daemon_key)) << log();

  // Both listed, oldest first.
  ASSERT_TRUE(runLine(term, "/peers")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("Bridge-side  ─  daemons this bridge has paired")) << term.Screen();
  screen = term.Screen();
  size_t w = screen.find("  " + transport::peers::ShortFingerprint(windowed.key()) + "  bridge  auto-paired@");
  size_t p = screen.find("  " + pasted_fp + "  bridge  laptop  added=");
  EXPECT_NE(w, std::string::npos) << screen;
  EXPECT_NE(p, std::string::npos) << screen;
  EXPECT_LT(w, p);

  // Unpair the second; the daemon closes its link and refuses it.
  ASSERT_TRUE(runLine(term, "/unpair")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("Pick a bridge to unpair")) << term.Screen();
  term.Keys({"Enter", "n", "Down", "Enter"});
  ASSERT_TRUE(term.WaitFor("Remove pinned bridge:")) << term.Screen();
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Unpaired laptop (" + pasted_fp + ").")) << term.Screen();
  EXPECT_TRUE(pasted.router().Done().WaitFor(60s)) << log();
  EXPECT_FALSE(pasted.Dial(noise, daemon_key)) << "refused after the unpairing";
  EXPECT_TRUE(windowed.Dial(noise, daemon_key)) << "the first stays pinned";

  // The bridge side, with the daemon's token on the shell line.
  ASSERT_TRUE(runLine(term, "/bridge pair " + token)) << term.Screen();
  ASSERT_TRUE(term.WaitFor("About to pin daemon:")) << term.Screen();
  ASSERT_TRUE(term.WaitFor("Label for THIS bridge (free text):")) << term.Screen();
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitFor("c — copy token · ↵ return to shell · esc cancel")) << term.Screen();
  screen = term.Screen();
  auto mine = transport::pair::DecodeToken(joined(tokenLines(screen, "  Bridge pairing token:")));
  ASSERT_TRUE(mine) << screen;
  EXPECT_EQ(mine->kind, "bridge");
  EXPECT_NE(screen.find("█"), std::string::npos) << "a QR code: " << screen;
  EXPECT_NE(screen.find("Fingerprint (read aloud to confirm): " + mine->ShortFingerprint()), std::string::npos);
  term.Keys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Now paste the bridge token (above) back on the daemon host.")) << term.Screen();
  auto bridge_store = transport::peers::Store::Open(home + "/.config/quorvance/bridge/peers.yaml");
  ASSERT_TRUE(bridge_store);
  ASSERT_EQ((*bridge_store)->List().size(), 1u);
  EXPECT_EQ((*bridge_store)->List()[0].pubkey, daemon_key);

  testing::Terminate(daemon);
}

}  // namespace
}  // namespace quorvance::it_shell_pair
