/*
 * Checks the pairing, unpairing and peer listing screens by feeding keys and pastes to a model
 * inside a simulated terminal, then comparing the drawn text, the model's fields and the files
 * left on disk. A fixture gives a test its own temporary directory and builds a daemon side and a
 * bridge side whose paths lie under it, with callbacks that record what the daemon model asks for.
 * Models built one after another from it share those paths, so an identity or a pin made by one is
 * there for the next, and some case tables depend on their order. Expected text with tokens or
 * fingerprints is built at run time, because the keys are freshly generated. The last test uses no
 * fixture and checks how a launch configuration becomes a port, a broker and the addresses to
 * advertise.
 */
#include "shell/pair/screens.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "transport/identity/identity.h"
#include "transport/noise/noise.h"
#include "tui/sim.h"
#include "tui/style.h"

namespace quorvance::shell::pair {
namespace {

namespace peers = transport::peers;
using transport::pair::DecodeToken;
using transport::pair::PairingPayload;

// The result of Token() is dereferenced unchecked, so pass only a kind, label and key that can be
// encoded. No addresses are set; a test that needs them builds its own payload.
std::string tokenFor(std::string kind, std::string label, std::string key) {
  return *PairingPayload{.kind = std::move(kind), .label = std::move(label), .pubkey = std::move(key)}.Token();
}

// The search resumes after the inserted text, so a replacement that contains the pattern still
// ends: with "-" to "-\n" in "a-b", the match is at 1 and the next search starts at 3. The pattern
// must not be empty, since an empty one matches at every position and the loop would not finish.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A new identity is generated on each call and only its public half is returned, so a test that
// compares the key later has to keep the returned string.
std::string freshKey() { return transport::noise::GenerateIdentity()->public_key; }

// GoogleTest builds a new fixture object for each test, so the directory and the two records start
// empty there. They are not reset between the cases of a loop inside one test.
class PairScreens : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetColorEnabled(false); }

  DaemonSide daemonSide() {
    return DaemonSide{.identity_path = dir.Join("state/transport-identity"),
                      .peers_path = dir.Join("state/peers.yaml"),
                      .default_label = "host-a",
                      .launch = [] { return PairLaunch{.port = 7424, .broker = "127.0.0.1:9"}; },
                      .discover =
                          [this](int port) {
                            // Keeps the port asked for, so that a test can check both its value
                            // and that the search ran just once.
                            ports.push_back(port);
                            return std::vector<std::string>{"10.0.0.5:" + std::to_string(port)};
                          },
                      .open_window =
                          [this](const std::string& broker, const std::string& secret) {
                            windows.emplace_back(broker, secret);
                          }};
  }
  // Lives under its own "bridge" directory, so the bridge's identity and pins never mix with those
  // the daemon side keeps under "state".
  BridgeSide bridgeSide() {
    return BridgeSide{.identity_path = dir.Join("bridge/transport-identity"),
                      .peers_path = dir.Join("bridge/peers.yaml"),
                      .default_label = "host-a-bridge"};
  }
  // Opens the store again from its path, so the result shows what was saved and not what a model
  // holds in memory. A store that does not open gives an empty list, which turns into a failed
  // size check in the calling test.
  std::vector<peers::Peer> pinned(const std::string& path) {
    auto s = peers::Store::Open(path);
    return s ? (*s)->List() : std::vector<peers::Peer>{};
  }

  base::TempDir dir;
  std::vector<int> ports;
  std::vector<std::pair<std::string, std::string>> windows;
};

// Wrapping is checked first on a made-up token with a known layout, then on a real one that must
// decode after wrapping, and last inside the drawn screen at several widths.
TEST_F(PairScreens, WrapTokenKeepsSixPiecesALineAtEveryWidth) {
  std::string token = "quor1";
  // Adds "-aaaa" for 0 up to "-nnnn" for 13. With the prefix that makes 15 pieces, so the lines
  // hold 6, 6 and 3.
  for (int i = 0; i < 14; i++) token += "-" + std::string(4, static_cast<char>('a' + i));
  std::string want =
      "    quor1-aaaa-bbbb-cccc-dddd-eeee\n"
      "    ffff-gggg-hhhh-iiii-jjjj-kkkk\n"
      "    llll-mmmm-nnnn";
  EXPECT_EQ(WrapToken(token), want);
  // A real token copied off the screen across its breaks still decodes.
  std::string real = tokenFor("bridge", "b", freshKey());
  auto back = DecodeToken(WrapToken(real));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->label, "b");
  // The first wrapped line above takes 4 spaces and 30 characters, 34 columns in all, so a width
  // of 20 is too narrow for such a line. The view must still contain the token's lines unbroken,
  // because a second wrap by the screen would change the text a user copies.
  for (int width : {20, 80, 300}) {
    DaemonPairModel m(daemonSide());
    tui::Sim sim(m, width, 40);
    sim.Press("enter");
    std::string view = sim.Plain();
    EXPECT_NE(view.find(tui::StripAnsi(WrapToken(m.daemonTok))), std::string::npos) << width;
  }
}

// Walks the daemon side from the label to the shown token and on to the end, then ties the token
// to what else was produced: the identity on disk, the window's secret, the discovered address and
// the fingerprint.
TEST_F(PairScreens, DaemonSideShowsTheTokenOfItsKeyAndOpensTheWindowForItsSecret) {
  DaemonPairModel m(daemonSide());
  tui::Sim sim(m);
  EXPECT_EQ(sim.Plain(),
            "quorvance pair — daemon side\n\n"
            "  A label for this daemon (free text; what the bridge sees in `peers list`):\n"
            "  › host-a \n\n"
            "  ↵ accept · esc cancel");
  sim.Press("enter");
  ASSERT_FALSE(m.err) << m.err->message();
  EXPECT_EQ(m.step, kTokenShown);
  EXPECT_FALSE(sim.Quit());

  // A missing identity is created plain, and its key is in the token.
  auto id = transport::identity::Load(dir.Join("state/transport-identity"), nullptr);
  ASSERT_TRUE(id) << id.error().message();
  // A plain identity file is 64 bytes long. The tests for sealed identities use 120 bytes of
  // filler instead, which does not load as a plain one.
  EXPECT_EQ(base::ReadFile(dir.Join("state/transport-identity"))->size(), 64u);
  auto p = DecodeToken(m.daemonTok);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->kind, "daemon");
  EXPECT_EQ(p->label, "host-a");
  EXPECT_EQ(p->pubkey, id->public_key);
  EXPECT_EQ(p->addresses, std::vector<std::string>{"10.0.0.5:7424"});
  // The port goes from launch to discover, which must be called exactly once for a single Enter.
  EXPECT_EQ(ports, std::vector<int>{7424});
  // The window admits only the holder of the secret the printed token carries.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].first, "127.0.0.1:9");
  EXPECT_EQ(windows[0].second.size(), transport::pair::kSecretBytes);
  EXPECT_EQ(windows[0].second, p->secret);
  EXPECT_EQ(m.daemonFP, peers::ShortFingerprint(id->public_key));

  // The token and fingerprint differ on each run, so they are taken from the model. This compares
  // only the layout around them; their content was checked against the identity file above.
  std::string want_token_step = "quorvance pair — daemon side\n\n  Daemon pairing token:\n" +
                                tui::StripAnsi(WrapToken(m.daemonTok)) +
                                "\n\n  Fingerprint (read aloud to confirm): " + m.daemonFP +
                                "\n\n  On your bridge machine:\n    quorvance bridge pair\n  then paste this token when it asks (never as an "
                                "argument)\n\n"
                                "  c — copy token · p — paste bridge token now · esc — done (paste later)";
  EXPECT_EQ(sim.Plain(), want_token_step);
  // One clipboard entry after both keys shows that "x" is ignored and that a capital "C" copies
  // just as "c" does.
  sim.Press("x").Press("C");
  EXPECT_EQ(sim.Clipboard(), std::vector<std::string>{m.daemonTok});
  EXPECT_NE(sim.Plain().find("\n   copied to clipboard ✓ \n\n"), std::string::npos) << sim.Plain();
  // Enter at the token step also ends the screen, and the summary then says that the bridge's
  // token is still to be pasted.
  sim.Press("enter");
  EXPECT_TRUE(sim.Quit());
  EXPECT_EQ(m.summary, "  Token shown. Re-run /pair when you have the bridge token to ingest.");
}

// Varies the typed label and the state of the identity file, and checks either the token that
// comes out or the error that ends the screen.
TEST_F(PairScreens, DaemonSideLabelAndIdentityCases) {
  const std::string sealed_path = dir.Join("sealed/transport-identity");
  // This identity never goes into the sealed file, which holds only filler. Its public half is
  // written beside that file, so a token with this key proves that the key was read from there and
  // the sealed bytes were not opened.
  auto sealed_id = *transport::noise::GenerateIdentity();
  ASSERT_TRUE(base::MakeDirs(dir.Join("sealed"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(sealed_path, std::string(120, 's'), 0600));
  const std::string nopub_path = dir.Join("nopub/transport-identity");
  ASSERT_TRUE(base::MakeDirs(dir.Join("nopub"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(nopub_path, std::string(120, 's'), 0600));
  ASSERT_TRUE(transport::identity::WritePublic(sealed_path, sealed_id));
  struct Case {
    const char* name;
    std::string identity_path;
    std::vector<std::string> keys;  // after clearing the label
    std::string label;              // in the token; "" when the screen fails
    std::string key;                // in the token; "" for the created one
    std::string err;                // prefix
  } cases[] = {
      {"empty label is the host's", "", {}, "host-a", "", ""},
      {"blanks around are dropped", "", {"  lab c p  "}, "lab c p", "", ""},
      {"255 bytes fit", "", {std::string(255, 'l')}, std::string(255, 'l'), "", ""},
      {"256 bytes do not", "", {std::string(256, 'l')}, "", "", "encode token: "},
      {"sealed identity: its public half", sealed_path, {}, "host-a", sealed_id.public_key, ""},
      {"sealed identity without a public half", nopub_path, {}, "", "", "load/create identity: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's record lasts through the whole loop. Without this, a window opened by an
    // earlier case would make the check for no windows in a failing case wrong.
    windows.clear();
    DaemonSide side = daemonSide();
    // An empty path keeps the fixture's own, so the first case creates that identity and the later
    // cases with an empty path load the same one.
    if (!c.identity_path.empty()) side.identity_path = c.identity_path;
    DaemonPairModel m(side);
    tui::Sim sim(m);
    // The input starts out holding the default label "host-a". It is cleared so that a pasted
    // label replaces it, and so that the empty case really submits nothing.
    sim.Press("ctrl+u");
    for (const auto& k : c.keys) sim.Paste(k);
    sim.Press("enter");
    // A failure ends the screen at once and must leave no window open. For the label of 256 bytes
    // this means that the token has to be encoded before the window is opened.
    if (!c.err.empty()) {
      ASSERT_TRUE(m.err);
      EXPECT_TRUE(m.err->message().starts_with(c.err)) << m.err->message();
      EXPECT_TRUE(sim.Quit());
      EXPECT_TRUE(windows.empty());
      continue;
    }
    ASSERT_FALSE(m.err) << m.err->message();
    auto p = DecodeToken(m.daemonTok);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->label, c.label);
    // The key of an identity created by the screen is not known beforehand, so only the sealed
    // case can compare it.
    if (!c.key.empty()) {
      EXPECT_EQ(p->pubkey, c.key);
    }
  }
  // The sealed file is left as it was.
  EXPECT_EQ(base::ReadFile(sealed_path).value_or(""), std::string(120, 's'));
}

// Pastes a bridge's token, or something else, into the daemon screen and checks the error or the
// pin that follows.
TEST_F(PairScreens, DaemonSidePasteBack) {
  const std::string bridge_key = freshKey();
  // The label carries a real escape byte. The summary must show it as the visible text \x1b, so
  // that a label chosen on the other machine cannot change the terminal's colours.
  const std::string bridge_token = tokenFor("bridge", "lap\x1b[31m", bridge_key);
  // Order matters here. The two cases that succeed paste the same token, and the second reports
  // "already pinned" only because the first has saved it to the shared peers file.
  struct Case {
    const char* name;
    std::string paste;
    std::string err;      // exact, or prefix when it ends with ": "
    std::string summary;  // when no error
  } cases[] = {
      {"empty", "   ", "empty bridge token", ""},
      {"a daemon's token", tokenFor("daemon", "d", freshKey()), "expected a bridge token, got kind=\"daemon\"", ""},
      {"garbage", "quor1-zzzz", "decode bridge token: ", ""},
      {"a megabyte", std::string(1 << 20, 'a'), "decode bridge token: ", ""},
      {"a bridge's token across lines", replaceAll(bridge_token, "-", "-\n"), "",
       "  lap\\x1b[31m (" + peers::ShortFingerprint(bridge_key) + ") — pinned at " + dir.Join("state/peers.yaml") +
           "."},
      {"the same again", bridge_token, "",
       "  lap\\x1b[31m (" + peers::ShortFingerprint(bridge_key) + ") — already pinned (idempotent) at " +
           dir.Join("state/peers.yaml") + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonPairModel m(daemonSide());
    tui::Sim sim(m);
    sim.Press("enter").Press("p");
    ASSERT_EQ(m.step, kBridgeTokenPaste);
    EXPECT_EQ(sim.Plain(),
              "quorvance pair — daemon side\n\n  Paste the bridge's token here:\n  › quor1-…\n\n"
              "  ↵ pin bridge · esc cancel");
    sim.Paste(c.paste);
    // The megabyte case pastes 1,048,576 characters. The input cuts the text to its limit when it
    // arrives, not when Enter is pressed.
    EXPECT_LE(m.bridgeInput.Value().size(), kMaxTokenChars);
    sim.Press("enter");
    EXPECT_TRUE(sim.Quit());
    if (c.err.empty()) {
      ASSERT_FALSE(m.err) << m.err->message();
      EXPECT_EQ(tui::StripAnsi(m.summary), c.summary);
    } else {
      ASSERT_TRUE(m.err);
      if (c.err.ends_with(": ")) {
        EXPECT_TRUE(m.err->message().starts_with(c.err)) << m.err->message();
      } else {
        EXPECT_EQ(m.err->message(), c.err);
      }
    }
  }
  // After six cases there is one peer: the refused pastes saved nothing and the repeated token
  // added no second entry.
  auto now = pinned(dir.Join("state/peers.yaml"));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].kind, "bridge");
  EXPECT_EQ(now[0].pubkey, bridge_key);
}

// Checks that the same key acts as a command or as plain text depending on the step, and that
// leaving early prints nothing.
TEST_F(PairScreens, DaemonSideKeysByStep) {
  // "c" and "p" are typed text outside the token step; Esc ends any step
  // with nothing printed; a failed copy shows until the next good one.
  bool copy_works = false;
  DaemonSide side = daemonSide();
  // The flag is captured by reference, so setting it later changes the result of the next copy
  // without building a new model.
  side.copy = [&](const std::string&) -> base::Status {
    if (copy_works) return base::Ok();
    return base::Fail("no terminal clipboard");
  };
  DaemonPairModel m(side);
  tui::Sim sim(m, 80, 24);
  sim.Press("ctrl+u").Type("cp");
  EXPECT_EQ(m.labelInput.Value(), "cp");
  sim.Resize(40, 10);
  // The field is 6 columns narrower than the terminal: 40 gives 34. The paste field is resized as
  // well although it is not on screen yet, so it has the right width when its step comes.
  EXPECT_EQ(m.labelInput.width, 34);
  EXPECT_EQ(m.bridgeInput.width, 34);
  sim.Press("enter").Press("c");
  EXPECT_FALSE(m.copiedFlash);
  EXPECT_NE(sim.Plain().find("  clipboard error: no terminal clipboard\n\n"), std::string::npos) << sim.Plain();
  copy_works = true;
  sim.Press("c");
  EXPECT_TRUE(m.copiedFlash);
  EXPECT_EQ(sim.Plain().find("clipboard error"), std::string::npos);
  // Leaving the token step clears the copied notice. The same letter typed after this goes into
  // the paste field.
  sim.Press("p");
  EXPECT_FALSE(m.copiedFlash);
  sim.Type("cp");
  EXPECT_EQ(m.bridgeInput.Value(), "cp");
  sim.Press("esc");
  EXPECT_TRUE(sim.Quit());
  EXPECT_TRUE(m.summary.empty());
  EXPECT_FALSE(m.err);

  // With 0 presses Ctrl+C arrives at the label step, with 1 at the token step. Neither leaves a
  // summary, while Enter at the token step does.
  for (int presses : {0, 1}) {
    DaemonPairModel e(daemonSide());
    tui::Sim s(e);
    if (presses) s.Press("enter");
    s.Press("ctrl+c");
    EXPECT_TRUE(s.Quit());
    EXPECT_TRUE(e.summary.empty());
  }
}

// A token given on the command line goes through Prefill. A good daemon token skips the paste
// step, while a refused one stays in the input and its error waits until Enter is pressed.
TEST_F(PairScreens, BridgeSideFromTheShellLine) {
  const std::string daemon_key = freshKey();
  const std::string daemon_token = tokenFor("daemon", "box", daemon_key);
  // The damaged case cuts the last 3 characters off a good token. The split case joins the wrapped
  // lines with single spaces, as when a shell receives the token as several words.
  struct Case {
    const char* name;
    std::string given;
    int step;
    std::string err_on_enter;  // "" when Enter moves on
  } cases[] = {
      {"a daemon token", daemon_token, kBridgeLabelEntry, ""},
      // As copied off the daemon's screen, one word a line.
      {"split over words", replaceAll(std::string(base::TrimSpace(tui::StripAnsi(WrapToken(daemon_token)))), "\n    ", " "),
       kBridgeLabelEntry, ""},
      {"a bridge token", tokenFor("bridge", "b", freshKey()), kDaemonTokenPaste,
       "expected a daemon token, got kind=\"bridge\""},
      {"damaged", daemon_token.substr(0, daemon_token.size() - 3), kDaemonTokenPaste, "decode daemon token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgePairModel m(bridgeSide());
    // Called before the simulator starts, so the first screen drawn already belongs to the step
    // that the token leads to.
    m.Prefill(c.given);
    tui::Sim sim(m);
    EXPECT_EQ(m.step, c.step);
    EXPECT_FALSE(m.err) << "nothing reported before Enter";
    if (c.step == kBridgeLabelEntry) {
      EXPECT_EQ(sim.Plain(), "quorvance bridge pair — bridge side\n\n  About to pin daemon:\n    box   (" +
                                 peers::ShortFingerprint(daemon_key) +
                                 ")\n\n  Label for THIS bridge (free text):\n  › host-a-bridge \n\n"
                                 "  ↵ accept and pin · esc cancel");
      // Enter is not pressed for an accepted token, so these cases stop before anything is pinned.
      // The check for a missing peers file after the loop relies on this.
      continue;
    }
    EXPECT_EQ(m.daemonInput.Value(), c.given);
    sim.Press("enter");
    EXPECT_TRUE(sim.Quit());
    ASSERT_TRUE(m.err);
    EXPECT_TRUE(m.err->message().starts_with(c.err_on_enter)) << m.err->message();
  }
  EXPECT_FALSE(base::FileExists(dir.Join("bridge/peers.yaml"))) << "nothing written before the label step";
}

// Follows the bridge side through all three of its steps, then pairs with the same daemon a second
// time to show that repeating it is harmless.
TEST_F(PairScreens, BridgeSidePinsTheDaemonAndEmitsItsToken) {
  const std::string daemon_key = freshKey();
  // Built by hand because tokenFor leaves the addresses empty, and this test needs a token that
  // carries one.
  PairingPayload daemon{.kind = "daemon", .label = "box", .pubkey = daemon_key, .addresses = {"10.0.0.5:7424"}};
  BridgePairModel m(bridgeSide());
  tui::Sim sim(m);
  EXPECT_EQ(sim.Plain(),
            "quorvance bridge pair — bridge side\n\n  Paste the token from `quorvance pair` on the daemon host:\n"
            "  › quor1-… (from `quorvance pair`)\n\n  ↵ decode · esc cancel");
  // On the daemon side a blank paste ends the screen with an error. Here Enter on an empty input
  // keeps the screen open and waiting.
  sim.Press("enter");
  EXPECT_FALSE(sim.Quit()) << "Enter on an empty input does nothing";
  sim.Paste(std::string(1 << 20, 'q'));
  EXPECT_LE(m.daemonInput.Value().size(), kMaxTokenChars);
  // The oversized paste has left the input full of text, so it must be cleared before the real
  // token goes in.
  sim.Press("ctrl+u").Paste(*daemon.Token()).Press("enter");
  ASSERT_EQ(m.step, kBridgeLabelEntry);
  // The label is the letter "c" on purpose: at this step it is typed text, and only after the
  // token is shown does it copy.
  sim.Press("ctrl+u").Type("c").Press("enter");
  ASSERT_FALSE(m.err) << m.err->message();
  ASSERT_EQ(m.step, kBridgeTokenShown);

  auto id = transport::identity::Load(dir.Join("bridge/transport-identity"), nullptr);
  ASSERT_TRUE(id) << "created plain";
  auto mine = DecodeToken(m.bridgeTok);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->kind, "bridge");
  EXPECT_EQ(mine->label, "c");
  EXPECT_EQ(mine->pubkey, id->public_key);
  // The daemon's token advertises where it can be reached, while a bridge's token carries no
  // address.
  EXPECT_TRUE(mine->addresses.empty());
  EXPECT_FALSE(m.bridgeQR.empty());
  EXPECT_EQ(m.bridgeFP, peers::ShortFingerprint(id->public_key));
  auto now = pinned(dir.Join("bridge/peers.yaml"));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].kind, "daemon");
  EXPECT_EQ(now[0].pubkey, daemon_key);
  EXPECT_EQ(now[0].host_hint, "");
  std::string view = sim.Plain();
  // The view is compared from both ends, since the token, the QR picture and the fingerprint
  // depend on the generated key.
  EXPECT_TRUE(view.starts_with("quorvance bridge pair — bridge side\n\n  Pinned box.\n\n  Bridge pairing token:\n" +
                               tui::StripAnsi(WrapToken(m.bridgeTok)) + "\n\n" + m.bridgeQR))
      << view;
  EXPECT_TRUE(view.ends_with("  Fingerprint (read aloud to confirm): " + m.bridgeFP +
                             "\n\n  On the daemon host: paste this in the `/pair` prompt that's waiting.\n\n"
                             "  c — copy token · ↵ return to shell · esc cancel"))
      << view;
  sim.Press("c");
  EXPECT_EQ(sim.Clipboard(), std::vector<std::string>{m.bridgeTok});
  // By this step the daemon is already pinned, so Esc still leaves the summary. At the daemon's
  // paste step Esc leaves none.
  sim.Press("esc");
  EXPECT_TRUE(sim.Quit());
  EXPECT_EQ(tui::StripAnsi(m.summary), "  Daemon box (" + peers::ShortFingerprint(daemon_key) +
                                           ") pinned. Now paste the bridge token (above) back on the daemon host.");

  // Again for the same daemon, with the empty label: the host's, and the
  // daemon already pinned is no failure.
  BridgePairModel again(bridgeSide());
  again.Prefill(*daemon.Token());
  tui::Sim sim2(again);
  // The prefilled token has already led to the label step, so this clears the default label and
  // not the token.
  sim2.Press("ctrl+u").Press("enter");
  ASSERT_FALSE(again.err) << again.err->message();
  EXPECT_EQ(DecodeToken(again.bridgeTok)->label, "host-a-bridge");
  EXPECT_EQ(DecodeToken(again.bridgeTok)->pubkey, id->public_key);
  EXPECT_EQ(pinned(dir.Join("bridge/peers.yaml")).size(), 1u);
}

// With a credential in use, the key must come from an existing identity's public half, and a
// missing identity is an error. Without one, a missing identity is created plain, as the test
// before this shows, but a sealed one cannot be loaded.
TEST_F(PairScreens, BridgeSideIdentityCases) {
  const std::string daemon_token = tokenFor("daemon", "box", freshKey());
  auto sealed_id = *transport::noise::GenerateIdentity();
  struct Case {
    const char* name;
    bool credential;
    // Puts files at the identity path before the screen runs. A failed ASSERT inside a lambda
    // returns only from that lambda, so the case would go on after it.
    std::function<void(const std::string& path)> prepare;
    std::string err;  // substring; "" for success with the sealed key
  } cases[] = {
      {"credential, sealed identity with its public half", true,
       [&](const std::string& path) {
         ASSERT_TRUE(base::WriteFileAtomic(path, std::string(120, 's'), 0600));
         ASSERT_TRUE(transport::identity::WritePublic(path, sealed_id));
       },
       ""},
      {"credential, no identity yet", true, [](const std::string&) {},
       "load/create bridge identity: no sealed bridge identity at "},
      {"credential, identity without a public half", true,
       [](const std::string& path) { ASSERT_TRUE(base::WriteFileAtomic(path, std::string(120, 's'), 0600)); },
       "run /bridge serve once to create it sealed"},
      {"no credential, a sealed identity", false,
       [](const std::string& path) { ASSERT_TRUE(base::WriteFileAtomic(path, std::string(120, 's'), 0600)); },
       "load/create bridge identity: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeSide side = bridgeSide();
    // Each case gets a new directory, b0, b1 and so on, because a public half left by one case
    // would let the next succeed.
    std::string sub = dir.Join("b" + std::to_string(n++));
    ASSERT_TRUE(base::MakeDirs(sub, 0700));
    side.identity_path = sub + "/transport-identity";
    side.seal_credential = c.credential;
    c.prepare(*side.identity_path);
    BridgePairModel m(side);
    m.Prefill(daemon_token);
    tui::Sim sim(m);
    sim.Press("enter");
    if (c.err.empty()) {
      ASSERT_FALSE(m.err) << m.err->message();
      EXPECT_EQ(DecodeToken(m.bridgeTok)->pubkey, sealed_id.public_key);
      // Taking the key from the public half must leave the sealed file exactly as it was.
      EXPECT_EQ(base::ReadFile(*side.identity_path).value_or(""), std::string(120, 's'));
      continue;
    }
    ASSERT_TRUE(m.err);
    EXPECT_NE(m.err->message().find(c.err), std::string::npos) << m.err->message();
    EXPECT_TRUE(sim.Quit());
    if (c.credential) {
      EXPECT_FALSE(base::FileExists(*side.identity_path + ".pub")) << "no plaintext identity made";
    }
  }
  // A path that could not be worked out is carried as an error inside the side. It comes up only
  // at Enter, with its own message and without the "load/create bridge identity" prefix.
  BridgeSide lost = bridgeSide();
  lost.identity_path = base::Fail("no home directory");
  BridgePairModel m(lost);
  m.Prefill(daemon_token);
  tui::Sim sim(m);
  sim.Press("enter");
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->message(), "no home directory");
}

// Pins two bridges with a daemon between them, so a bridge's place in the store differs from its
// place in a list of bridges: "second" is at index 2 in one and 1 in the other. The added times
// rise by 100,000,000 seconds each, in the order of adding. The file need not exist beforehand.
std::string pinTwo(const std::string& path, const std::string& a, const std::string& b) {
  auto s = *peers::Store::Open(path);
  EXPECT_TRUE(s->Add(peers::Peer{.kind = "bridge", .label = "first", .pubkey = a,
                                 .added_at = base::FromUnixNanos(1'000'000'000'000'000'000)}));
  EXPECT_TRUE(s->Add(peers::Peer{.kind = "daemon", .label = "a daemon", .pubkey = freshKey(),
                                 .added_at = base::FromUnixNanos(1'100'000'000'000'000'000)}));
  EXPECT_TRUE(s->Add(peers::Peer{.kind = "bridge", .label = "second", .pubkey = b,
                                 .added_at = base::FromUnixNanos(1'200'000'000'000'000'000)}));
  return path;
}

// Reads the store again at each call and keeps its order. Unlike pinned, it dereferences the
// opened store unchecked, so the path must be readable.
std::vector<peers::Peer> ofKind(const std::string& path, std::string_view kind) {
  std::vector<peers::Peer> out;
  for (auto& p : (*peers::Store::Open(path))->List()) {
    if (p.kind == kind) out.push_back(p);
  }
  return out;
}

// Runs key sequences against the picker and compares the bridges left on disk. After that it
// checks the exact screens, a peer that disappears while the picker is open, and a list of one.
TEST_F(PairScreens, UnpairPicker) {
  const std::string a = freshKey(), b = freshKey();
  const std::string path = dir.Join("peers.yaml");
  pinTwo(path, a, b);
  const std::string fa = peers::ShortFingerprint(a), fb = peers::ShortFingerprint(b);
  struct Case {
    const char* name;
    // In the first case Enter asks about "first", n returns to the list, down moves to "second",
    // and the last two Enters pick and confirm it. In the last case x is ignored on both screens
    // and down is ignored while confirming, so n and Esc leave both bridges pinned.
    std::vector<std::string> keys;
    std::vector<std::string> left;  // labels of the bridges left
    std::string summary;
  } cases[] = {
      {"Enter, n, down, Enter, Enter removes the second", {"enter", "n", "down", "enter", "enter"}, {"first"},
       "  Unpaired second (" + fb + ")."},
      {"y confirms; up at the top stays", {"up", "k", "enter", "y"}, {"second"}, "  Unpaired first (" + fa + ")."},
      {"down past the end stays on the last", {"j", "down", "down", "enter", "Y"}, {"first"},
       "  Unpaired second (" + fb + ")."},
      {"Enter then Esc removes nothing", {"enter", "esc"}, {"first", "second"}, ""},
      {"Ctrl+C while choosing", {"down", "ctrl+c"}, {"first", "second"}, ""},
      {"other keys do nothing", {"x", "enter", "x", "down", "n", "esc"}, {"first", "second"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A removal is saved to disk, so each case needs a store of its own. The one at the outer path
    // is kept whole for the checks after the loop.
    base::TempDir own;
    std::string p = own.Join("peers.yaml");
    pinTwo(p, a, b);
    // The picker receives a list read beforehand along with the path, and it changes the store
    // only when a removal is confirmed. The list can therefore be out of date by then.
    UnpairModel m("unpair · daemon side", "bridge", p, ofKind(p, "bridge"));
    tui::Sim sim(m);
    for (const auto& k : c.keys) sim.Press(k);
    EXPECT_TRUE(sim.Quit());
    EXPECT_FALSE(m.err);
    EXPECT_EQ(tui::StripAnsi(m.summary), c.summary);
    std::vector<std::string> left;
    for (const auto& q : ofKind(p, "bridge")) left.push_back(q.label);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(ofKind(p, "daemon").size(), 1u) << "the other kind is never touched";
  }

  UnpairModel m("unpair · daemon side", "bridge", path, ofKind(path, "bridge"));
  tui::Sim sim(m);
  EXPECT_EQ(sim.Plain(),
            "quorvance unpair · daemon side\n\n"
            "  Pick a bridge to unpair (↑↓ to navigate, ↵ to remove):\n\n"
            " first   " + fa + "\n"
            "  second  " + fb + "\n"
            "\n  ↑↓ — navigate · ↵ — pick · esc — done");
  sim.Press("down").Press("enter");
  EXPECT_EQ(sim.Plain(),
            "quorvance unpair · daemon side\n\n"
            "  Remove pinned bridge:\n"
            "    second  (" + fb + ")\n\n"
            "  ↵ confirm · y also confirms · n / esc cancel");
  // Removed by another process while the picker was open: the store's own
  // error, and nothing else removed.
  ASSERT_TRUE((*peers::Store::Open(path))->RemoveByFingerprint(peers::Fingerprint(b)));
  sim.Press("enter");
  EXPECT_TRUE(sim.Quit());
  ASSERT_TRUE(m.err);
  // The removal asks for the full fingerprint, although the store's message calls it a prefix.
  // With the whole value, a peer that is gone cannot be confused with another one.
  EXPECT_EQ(m.err->message(), "peers: no peer with fingerprint prefix \"" + peers::Fingerprint(b) + "\"");
  EXPECT_EQ(ofKind(path, "bridge").size(), 1u);

  // One peer: the cursor stays on it.
  UnpairModel one("t", "bridge", path, ofKind(path, "bridge"));
  tui::Sim s1(one);
  s1.Press("down").Press("up").Press("down");
  // The cursor stops at both ends and does not wrap, so with one entry it stays at 0 whichever way
  // it is moved.
  EXPECT_EQ(one.cursor, 0u);
}

// Covers the outcomes that are printed without a picker, then a complete run with real file
// descriptors in place of the simulator.
TEST_F(PairScreens, RunGuidedUnpairBeforeAndAfterThePicker) {
  const std::string path = dir.Join("peers.yaml");
  {
    // Only a daemon is pinned at first, so a request for bridges finds a readable store with
    // nothing to remove. The unreadable store in the table is a directory given as the file's
    // path.
    auto s = *peers::Store::Open(path);
    ASSERT_TRUE(s->Add(peers::Peer{.kind = "daemon", .label = "d", .pubkey = freshKey()}));
  }
  struct Case {
    const char* name;
    std::function<std::string()> path;
    std::string out, err;
  } cases[] = {
      {"no path", [] { return std::string(); }, "", "  unpair: couldn't resolve peer store path\n"},
      {"no peer of the kind", [&] { return path; }, "  No bridge pinned. Nothing to unpair.\n", ""},
      {"unreadable store", [&] { return dir.path(); }, "",
       "  unpair: open " + dir.path() + ": peers: read " + dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    // No terminal options are passed, because these cases print their message and return before a
    // picker is needed.
    RunGuidedUnpair("unpair · daemon side", "bridge", c.path, "bridge", out, err);
    EXPECT_EQ(out.str(), c.out);
    // Only the beginning is compared, since the reason for a failed read follows the path.
    EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
  }

  // The picker run inline on its input: Enter, Enter removes the first and
  // prints the outcome after the screen.
  const std::string key = freshKey();
  ASSERT_TRUE((*peers::Store::Open(path))->Add(peers::Peer{.kind = "bridge", .label = "lap", .pubkey = key}));
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // Both Enter keys, sent as carriage returns, are in the pipe before the picker starts. Two bytes
  // fit its buffer, so the write does not block, and closing the write end makes a further read
  // see the end of input and not wait.
  ASSERT_EQ(write(in[1], "\r\r", 2), 2);
  close(in[1]);
  // The drawn screens go to /dev/null, so the out stream holds only the line printed after the
  // picker has ended.
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::ostringstream out, err;
  RunGuidedUnpair("unpair · daemon side", "bridge", [&] { return path; }, "bridge", out, err,
                  tui::Options{.in_fd = in[0], .out_fd = sink});
  close(in[0]);
  close(sink);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(tui::StripAnsi(out.str()), "  Unpaired lap (" + peers::ShortFingerprint(key) + ").\n");
  EXPECT_TRUE(ofKind(path, "bridge").empty());
}

// Compares the listing of both sides, of the daemon's side alone, and of a path that cannot be
// read.
TEST_F(PairScreens, PeersListing) {
  const std::string a = freshKey(), b = freshKey();
  const std::string daemon_path = dir.Join("state/peers.yaml");
  ASSERT_TRUE(base::MakeDirs(dir.Join("state"), 0700));
  pinTwo(daemon_path, b, a);  // b pinned first
  {
    auto s = *peers::Store::Open(daemon_path);
    // The label holds a terminal control sequence, and the listing must print its ESC and BEL
    // bytes as visible text. In C++ a \x escape takes in all the hex digits that follow, so the
    // letter after \x07 must not be one of a to f.
    ASSERT_TRUE(s->Add(peers::Peer{.kind = "bridge", .label = "ev\x1b]52;c;x\x07il", .pubkey = freshKey(),
                                   .added_at = base::FromUnixNanos(1'300'000'000'000'000'000)}));
  }
  const std::string bridge_path = dir.Join("home/.config/quorvance/bridge/peers.yaml");
  auto listed = ofKind(daemon_path, "bridge");
  // The store holds four peers at this point; the daemon added by pinTwo is left out by kind.
  ASSERT_EQ(listed.size(), 3u);
  // The time is formatted by the same helper as the listing, in local time, so the expected line
  // holds in whatever time zone the test runs.
  auto line = [](const peers::Peer& p, const std::string& label) {
    return "  " + p.ShortFingerprint() + "  bridge  " + label + "  added=" + peers::AddedLocalMinute(p) + "\n";
  };
  std::string daemon_section = "Daemon-side  ─  bridges paired with this daemon\n  " + daemon_path + "\n\n" +
                               line(listed[0], "first") + line(listed[1], "second") +
                               line(listed[2], "ev\\x1b]52;c;x\\x07il");
  std::ostringstream both;
  // The bridge's peers file was never created. That counts as an empty list and prints "none", not
  // a read error.
  RunShellPeers(daemon_path, bridge_path, both);
  EXPECT_EQ(both.str(), daemon_section + "\nBridge-side  ─  daemons this bridge has paired\n  " + bridge_path +
                            "\n\n  — none —\n");
  std::ostringstream alone;
  // When the bridge path itself is a failure, its whole section is left out, heading included, and
  // no error is printed.
  RunShellPeers(daemon_path, base::Fail("no home"), alone);
  EXPECT_EQ(alone.str(), daemon_section);

  std::ostringstream bad;
  RenderPeerSection("T", dir.path(), "bridge", bad);
  EXPECT_TRUE(bad.str().starts_with("T\n  " + dir.path() + "\n\n  (couldn't read: peers: read ")) << bad.str();
}

// Each case writes a configuration file or none, points the environment variable at it, and checks
// the loaded port and broker as well as the addresses a token would carry.
TEST(PairLaunch, FromTheLaunchConfiguration) {
  base::TempDir dir;
  struct Case {
    const char* name;
    // With nullopt no file is written, so the variable names a path that does not exist and the
    // defaults are expected.
    std::optional<std::string> file;
    int port;
    std::string broker;
    // What a token advertises: a listener bound to one address is reached
    // there alone; one on every address, at the addresses found.
    std::vector<std::string> advertised;
  } cases[] = {
      {"no file", std::nullopt, 7424, "127.0.0.1:7421", {"found:7424"}},
      {"no noise_listen", "enforcer: noop\n", 7424, "127.0.0.1:7421", {"found:7424"}},
      {"both set", "noise_listen: 0.0.0.0:9100\nbroker_addr: 127.0.0.1:9101\n", 9100, "127.0.0.1:9101",
       {"found:9100"}},
      {"a port that does not parse", "noise_listen: 0.0.0.0:http\n", 7424, "127.0.0.1:7421", {"found:7424"}},
      {"one address of a port that does not parse", "noise_listen: 192.0.2.2:http\n", 7424, "127.0.0.1:7421",
       {"found:7424"}},
      {"loopback only", "noise_listen: 127.0.0.1:9100\n", 9100, "127.0.0.1:7421", {"127.0.0.1:9100"}},
      {"one IPv6 address", "noise_listen: \"[fd00::5]:9100\"\n", 9100, "127.0.0.1:7421", {"[fd00::5]:9100"}},
      {"a host name", "noise_listen: box.example:9100\n", 9100, "127.0.0.1:7421", {"box.example:9100"}},
      {"every IPv6 address", "noise_listen: \"[::]:9100\"\n", 9100, "127.0.0.1:7421", {"found:9100"}},
      {"IPv6 any, long form", "noise_listen: \"[0:0::0]:9100\"\n", 9100, "127.0.0.1:7421", {"found:9100"}},
      {"no host", "noise_listen: \":9100\"\n", 9100, "127.0.0.1:7421", {"found:9100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so names must differ and must not contain a slash.
    std::string path = dir.Join(std::string(c.name) + ".yaml");
    if (c.file) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.file, 0600));
    }
    ::setenv("QUORVANCE_SERVE_CONFIG", path.c_str(), 1);
    PairLaunch l = LoadPairLaunch();
    EXPECT_EQ(l.port, c.port);
    EXPECT_EQ(l.broker, c.broker);
    EXPECT_EQ(PairAddresses(l, [](int port) { return std::vector<std::string>{"found:" + std::to_string(port)}; }),
              c.advertised);
  }
  ::unsetenv("QUORVANCE_SERVE_CONFIG");
}

}  // namespace
}  // namespace quorvance::shell::pair
