// The daemon side of guided pairing.

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "net/listen.h"
#include "paths/paths.h"
#include "shell/pair/screens.h"
#include "tui/style.h"

namespace quorvance::shell::pair {

namespace peers = transport::peers;

// Thirteen pieces become lines of 6, 6 and 1; std::min stops the last line at the end. Styling
// goes on line by line, so neither the indent nor the line break falls inside it.
std::string WrapToken(std::string_view token) {
  auto pieces = base::Split(token, "-");
  std::vector<std::string> lines;
  for (size_t i = 0; i < pieces.size(); i += 6) {
    size_t end = std::min(pieces.size(), i + 6);
    std::vector<std::string> line(pieces.begin() + static_cast<long>(i), pieces.begin() + static_cast<long>(end));
    lines.push_back("    " + tui::TokenStyle()(base::Join(line, "-")));
  }
  return base::Join(lines, "\n");
}

// Decoding alone is not enough, since a daemon's and a bridge's token both decode. The kind found
// is quoted in the message because it is text from the token.
base::Result<transport::pair::PairingPayload> DecodeTokenOfKind(std::string_view text, std::string_view kind) {
  auto p = transport::pair::DecodeToken(text);
  if (!p) return base::Wrap(p.error(), fmt::format("decode {} token", kind));
  if (p->kind != kind) return base::Fail(fmt::format("expected a {} token, got kind={}", kind, base::Quote(p->kind)));
  return p;
}

// On return at most one of flash and err is set, and a retry replaces the earlier outcome. With a
// copy function the work is done here and an empty command returned; without one flash is set at
// once and the returned command does the copying, so a failure on that route does not reach err.
tui::Cmd CopyTokenTo(const std::function<base::Status(const std::string&)>& copy, const std::string& tok,
                     bool& flash, std::string& err) {
  if (copy) {
    if (auto st = copy(tok); !st) {
      err = st.error().message();
      flash = false;
      return {};
    }
  }
  flash = true;
  err.clear();
  return copy ? tui::Cmd{} : tui::Cmd::Clipboard(tok);
}

namespace {

void setUpTokenInput(tui::TextInput& in, std::string placeholder, int width) {
  in.prompt = tui::PromptMarkerStyle()("› ");
  in.placeholder = std::move(placeholder);
  in.width = width;
  in.char_limit = kMaxTokenChars;
}

// Whether a key is the one-character key named c, either case.
bool daemonPairKeyIs(const tui::Key& k, char c) {
  // c has to be a lower-case ASCII letter for the arithmetic to hold: 'c' is 99, and 99 - 97 + 65
  // is 67, 'C'. The size test keeps out longer names.
  return k.IsRunes() && k.name.size() == 1 && (k.name[0] == c || k.name[0] == c - 'a' + 'A');
}

}  // namespace

// launch and discover are stored as calls, so configuration and interfaces are read when the label
// is accepted, not when the screen is built. The window's result is dropped, so the token is shown
// even if no daemon answered. copy stays unset, which sends the clipboard text through the
// terminal.
DaemonSide HostDaemonSide() {
  return DaemonSide{
      .identity_path = paths::File("transport-identity"),
      .peers_path = paths::File("peers.yaml"),
      .default_label = net::DefaultDaemonLabel(),
      .launch = LoadPairLaunch,
      .discover = [](int port) { return DiscoverPairAddresses(port); },
      .open_window = [](const std::string& broker,
                        const std::string& secret) { (void)OpenTOFUWindow(broker, kPairWindowSeconds, secret); },
  };
}

DaemonPairModel::DaemonPairModel(DaemonSide side) : side_(std::move(side)) {
  labelInput.prompt = tui::PromptMarkerStyle()("› ");
  labelInput.placeholder = side_.default_label;
  labelInput.width = 50;
  labelInput.char_limit = kMaxLabelChars;
  labelInput.SetValue(side_.default_label);
  labelInput.CursorEnd();
  labelInput.Focus();
  setUpTokenInput(bridgeInput, "quor1-…", 70);
}

tui::Cmd DaemonPairModel::Start() { return labelInput.Blink(); }

// The window is asked for last, once the token has been encoded, so a label the encoder refuses
// opens no window. It gets the same secret that went into the token; a second RandomBytes call
// here would ask for a window the token cannot match.
base::Status DaemonPairModel::ComputeDaemonToken() {
  auto key = LoadDaemonKey(side_.identity_path);
  if (!key) return base::Wrap(key.error(), "load/create identity");
  // Without a launch function the port stays 7424 and the broker is the local default.
  PairLaunch launch = side_.launch ? side_.launch() : PairLaunch{.broker = kDefaultBrokerAddr};
  std::vector<std::string> addrs = PairAddresses(launch, side_.discover);
  // The window pins only the console that proves this token's secret.
  transport::pair::PairingPayload payload{.kind = "daemon",
                                          .label = label,
                                          .pubkey = key->pubkey,
                                          .addresses = std::move(addrs),
                                          .secret = crypto::RandomBytes(transport::pair::kSecretBytes)};
  auto token = payload.Token();
  if (!token) return base::Wrap(token.error(), "encode token");
  daemonTok = *token;
  daemonFP = payload.ShortFingerprint();
  if (side_.open_window) side_.open_window(launch.broker.empty() ? kDefaultBrokerAddr : launch.broker, payload.secret);
  return base::Ok();
}

// Decodes and checks the kind before the store is opened, so a bad token changes nothing on disk.
// Unlike the bridge screen, which ignores Enter on an empty field, an empty field here is an error
// and closes the screen.
base::Status DaemonPairModel::PersistBridge() {
  std::string text(base::TrimSpace(bridgeInput.Value()));
  if (text.empty()) return base::Fail("empty bridge token");
  auto p = DecodeTokenOfKind(text, peers::kKindBridge);
  if (!p) return std::unexpected(p.error());
  auto store = peers::Store::Open(side_.peers_path);
  if (!store) return base::Wrap(store.error(), "open peer store");
  bool before = false;
  if (auto st = (*store)->Add(peers::Peer{.kind = std::string(peers::kKindBridge), .label = p->label,
                                          .pubkey = p->pubkey});
      !st) {
    if (!st.error().Is(peers::kErrAlreadyPinned)) return base::Wrap(st.error(), "pin bridge");
    // A repeated pairing counts as success and differs only in the summary's wording.
    before = true;
  }
  summary = fmt::format("  {} — {} at {}.",
                        tui::AccentStyle()(peers::Printable(p->label) + " (" + p->ShortFingerprint() + ")"),
                        before ? "already pinned (idempotent)" : "pinned", tui::MutedStyle()(side_.peers_path));
  return base::Ok();
}

tui::Cmd DaemonPairModel::copyToken() { return CopyTokenTo(side_.copy, daemonTok, copiedFlash, copyErr); }

tui::Cmd DaemonPairModel::Update(const tui::Msg& msg) {
  if (const auto* ws = std::get_if<tui::WindowSize>(&msg)) {
    // Both widths are set, though only the visible input gets the message, so bridgeInput already
    // fits when its step comes. 80 columns give 74, and a terminal of 6 or fewer gives 1.
    labelInput.width = bridgeInput.width = std::max(1, ws->width - 6);
    if (step == kLabelEntry) return labelInput.Update(msg);
    if (step == kBridgeTokenPaste) return bridgeInput.Update(msg);
    return {};
  }
  const tui::Key* k = tui::AsKey(msg);
  if (k == nullptr) {
    if (step == kLabelEntry) return labelInput.Update(msg);
    if (step == kBridgeTokenPaste) return bridgeInput.Update(msg);
    return {};
  }
  if (k->name == "esc" || k->name == "ctrl+c") {
    // Nothing is pinned and nothing printed.
    summary.clear();
    err.reset();
    return tui::Cmd::Quit();
  }
  if (k->name == "enter") {
    switch (step) {
      case kLabelEntry: {
        label = std::string(base::TrimSpace(labelInput.Value()));
        if (label.empty()) label = side_.default_label;
        // On failure the step stays put and the screen closes with err set; the step moves on only
        // when token and fingerprint are there to show.
        if (auto st = ComputeDaemonToken(); !st) {
          err = st.error();
          return tui::Cmd::Quit();
        }
        labelInput.Blur();
        step = kTokenShown;
        return {};
      }
      case kTokenShown:
        summary = "  " + tui::MutedStyle()("Token shown. Re-run /pair when you have the bridge token to ingest.");
        return tui::Cmd::Quit();
      default:
        // Success and failure both close the screen: either PersistBridge has filled summary or
        // err is set, and the run function prints the one that applies.
        if (auto st = PersistBridge(); !st) err = st.error();
        return tui::Cmd::Quit();
    }
  }
  if (step == kTokenShown) {
    if (daemonPairKeyIs(*k, 'c') && !daemonTok.empty()) return copyToken();
    if (daemonPairKeyIs(*k, 'p')) {
      copiedFlash = false;
      bridgeInput.Focus();
      step = kBridgeTokenPaste;
      return bridgeInput.Blink();
    }
    return {};
  }
  // kTokenShown has returned above, so the step is one of the two with an input, where c and p are
  // plain text.
  return step == kLabelEntry ? labelInput.Update(msg) : bridgeInput.Update(msg);
}

std::string DaemonPairModel::View() const {
  std::string s = tui::BrandStyle()("quorvance ") + tui::AccentStyle()("pair") + " " +
                  tui::MutedStyle()("— daemon side") + "\n\n";
  auto muted = tui::MutedStyle();
  auto hint = tui::HintStyle();
  switch (step) {
    case kLabelEntry:
      s += muted("  A label for this daemon (free text; what the bridge sees in `peers list`):") + "\n";
      s += "  " + labelInput.View() + "\n\n";
      s += hint("  ↵ accept · esc cancel");
      break;
    case kTokenShown:
      s += muted("  Daemon pairing token:") + "\n";
      s += WrapToken(daemonTok) + "\n\n";
      s += "  " + muted("Fingerprint (read aloud to confirm): ") + tui::AccentStyle()(daemonFP) + "\n\n";
      s += muted("  On your bridge machine:") + "\n";
      // Pasted at its prompt: a command line is readable by every user there.
      s += "    " + tui::AccentStyle()("quorvance bridge pair") + "\n";
      s += muted("  then paste this token when it asks (never as an argument)") + "\n\n";
      if (copiedFlash) s += "  " + tui::BadgeStyle()("copied to clipboard ✓") + "\n\n";
      if (!copyErr.empty()) s += "  " + hint("clipboard error: " + copyErr) + "\n\n";
      s += hint("  c — copy token · p — paste bridge token now · esc — done (paste later)");
      break;
    default:
      s += muted("  Paste the bridge's token here:") + "\n";
      s += "  " + bridgeInput.View() + "\n\n";
      s += hint("  ↵ pin bridge · esc cancel");
      break;
  }
  return s;
}

void RunGuidedDaemonPair(DaemonSide side, std::ostream& out, std::ostream& err, const tui::Options& opts) {
  DaemonPairModel m(std::move(side));
  // A failure of the screen itself is reported before the pairing's own error, and the summary
  // only without either. After esc both err and summary are empty, so nothing is printed.
  if (auto st = tui::Run(m, opts); !st) {
    err << "  guided pair: " << st.error().message() << "\n" << std::flush;
  } else if (m.err) {
    err << "  pair failed: " << m.err->message() << "\n" << std::flush;
  } else if (!m.summary.empty()) {
    out << m.summary << "\n" << std::flush;
  }
}

}  // namespace quorvance::shell::pair
