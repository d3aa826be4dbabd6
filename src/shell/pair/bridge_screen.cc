// The bridge side of guided pairing. Unlike `bridge pair` it neither dials
// the daemon nor changes the bridge's launch configuration: its token goes
// back to the daemon's waiting screen by hand.

#include <fmt/format.h>

#include "base/strings.h"
#include "bridge/state.h"
#include "seal/sealcred.h"
#include "shell/pair/screens.h"
#include "tui/style.h"

namespace quorvance::shell::pair {

namespace peers = transport::peers;

namespace {

bool bridgePairKeyIsC(const tui::Key& k) { return k.IsRunes() && (k.name == "c" || k.name == "C"); }

}  // namespace

// The two paths are stored as results and not checked here. When the state directory cannot be
// found, the screen still opens and the error comes out of PersistAndEmitToken, the first place
// that needs a path.
BridgeSide HostBridgeSide() {
  return BridgeSide{.identity_path = bridge::BridgeStateFile("transport-identity"),
                    .peers_path = bridge::BridgeStateFile("peers.yaml"),
                    .seal_credential = seal::SealCredExists(seal::SealCredPath()),
                    .default_label = bridge::DefaultBridgeLabel()};
}

// The parameter is moved from in the initializer, so the body reads side_ only. The default label
// is both value and placeholder: Enter accepts it at once, and if the user clears the field,
// Update falls back to the same text.
BridgePairModel::BridgePairModel(BridgeSide side) : side_(std::move(side)) {
  daemonInput.prompt = tui::PromptMarkerStyle()("› ");
  daemonInput.placeholder = "quor1-… (from `quorvance pair`)";
  daemonInput.width = 70;
  daemonInput.char_limit = kMaxTokenChars;
  daemonInput.Focus();
  labelInput.prompt = tui::PromptMarkerStyle()("› ");
  labelInput.placeholder = side_.default_label;
  labelInput.width = 50;
  labelInput.char_limit = kMaxLabelChars;
  labelInput.SetValue(side_.default_label);
  labelInput.CursorEnd();
}

// Has to run before tui::Run, because Start picks the input to blink by step. The decoding reads
// the input's value rather than the argument, so the payload matches what the field holds.
void BridgePairModel::Prefill(std::string_view token) {
  if (token.empty()) return;
  daemonInput.SetValue(token);
  daemonInput.CursorEnd();
  // A wrong or damaged token is reported only when Enter is pressed.
  auto p = transport::pair::DecodeToken(daemonInput.Value());
  // A bridge's own token decodes too, so the kind is tested as well; either way the text stays in
  // the field at the paste step.
  if (!p || p->kind != peers::kKindDaemon) return;
  daemonPayload = std::move(*p);
  daemonInput.Blur();
  labelInput.Focus();
  step = kBridgeLabelEntry;
}

tui::Cmd BridgePairModel::Start() { return step == kDaemonTokenPaste ? daemonInput.Blink() : labelInput.Blink(); }

// Works in the order key, store, pin, token, so a missing path, key or store stops it before
// anything is pinned. A run that fails while encoding the token has already pinned the daemon; the
// next run passes the pin step as a duplicate.
base::Status BridgePairModel::PersistAndEmitToken() {
  if (!side_.identity_path) return base::Fail(side_.identity_path.error());
  auto key = LoadBridgeKey(*side_.identity_path, side_.seal_credential);
  if (!key) return base::Wrap(key.error(), "load/create bridge identity");
  if (!side_.peers_path) return base::Fail(side_.peers_path.error());
  auto store = peers::Store::Open(*side_.peers_path);
  if (!store) return base::Wrap(store.error(), "open bridge peer store");
  // The token's addresses are not kept: `bridge serve` learns where to dial
  // from its launch configuration.
  if (auto st = (*store)->Add(peers::Peer{.kind = std::string(peers::kKindDaemon), .label = daemonPayload.label,
                                          .pubkey = daemonPayload.pubkey});
      !st && !st.error().Is(peers::kErrAlreadyPinned)) {
    // kErrAlreadyPinned does not come here: pairing again with a known daemon goes on and makes
    // the token anew.
    return base::Wrap(st.error(), "pin daemon");
  }
  // Addresses and secret stay unset: this token tells the daemon only which bridge to pin.
  transport::pair::PairingPayload mine{.kind = std::string(peers::kKindBridge), .label = bridgeLabel,
                                       .pubkey = key->pubkey};
  auto token = mine.Token();
  if (!token) return base::Wrap(token.error(), "encode bridge token");
  bridgeTok = *token;
  bridgeQR = transport::pair::TerminalQR(bridgeTok);
  bridgeFP = mine.ShortFingerprint();
  // The label was written on the other side, so it goes through Printable before it reaches the
  // terminal.
  summary = fmt::format(
      "  Daemon {} pinned. Now paste the bridge token (above) back on the daemon host.",
      tui::AccentStyle()(peers::Printable(daemonPayload.label) + " (" + daemonPayload.ShortFingerprint() + ")"));
  return base::Ok();
}

tui::Cmd BridgePairModel::Update(const tui::Msg& msg) {
  if (const auto* ws = std::get_if<tui::WindowSize>(&msg)) {
    // Six columns are kept back and the width does not drop below 1: 80 columns give 74, 4 give 1.
    // There is no return, so the active input also receives the message below.
    daemonInput.width = labelInput.width = std::max(1, ws->width - 6);
  }
  const tui::Key* k = tui::AsKey(msg);
  if (k == nullptr) {
    if (step == kDaemonTokenPaste) return daemonInput.Update(msg);
    if (step == kBridgeLabelEntry) return labelInput.Update(msg);
    return {};
  }
  // Neither err nor summary is touched. Before the pin both are empty and nothing is printed; on
  // the token step the summary is already set, so leaving with esc still reports the pinned
  // daemon.
  if (k->name == "esc" || k->name == "ctrl+c") return tui::Cmd::Quit();
  if (k->name == "enter") {
    switch (step) {
      case kDaemonTokenPaste: {
        std::string text(base::TrimSpace(daemonInput.Value()));
        if (text.empty()) return {};
        auto p = DecodeTokenOfKind(text, peers::kKindDaemon);
        if (!p) {
          // A token that does not decode ends the screen instead of asking again; the run function
          // prints err afterwards.
          err = p.error();
          return tui::Cmd::Quit();
        }
        daemonPayload = std::move(*p);
        daemonInput.Blur();
        labelInput.Focus();
        step = kBridgeLabelEntry;
        return labelInput.Blink();
      }
      case kBridgeLabelEntry: {
        bridgeLabel = std::string(base::TrimSpace(labelInput.Value()));
        if (bridgeLabel.empty()) bridgeLabel = side_.default_label;
        if (auto st = PersistAndEmitToken(); !st) {
          err = st.error();
          return tui::Cmd::Quit();
        }
        labelInput.Blur();
        step = kBridgeTokenShown;
        return {};
      }
      default:
        return tui::Cmd::Quit();
    }
  }
  // The step is tested first, since in the two input steps c is ordinary text that belongs in the
  // field.
  if (step == kBridgeTokenShown) {
    if (!bridgePairKeyIsC(*k) || bridgeTok.empty()) return {};
    return CopyTokenTo(side_.copy, bridgeTok, copiedFlash, copyErr);
  }
  return step == kDaemonTokenPaste ? daemonInput.Update(msg) : labelInput.Update(msg);
}

std::string BridgePairModel::View() const {
  auto muted = tui::MutedStyle();
  auto hint = tui::HintStyle();
  auto accent = tui::AccentStyle();
  std::string s = tui::BrandStyle()("quorvance ") + accent("bridge pair") + " " + muted("— bridge side") + "\n\n";
  const std::string daemon_label = peers::Printable(daemonPayload.label);
  switch (step) {
    case kDaemonTokenPaste:
      s += muted("  Paste the token from `quorvance pair` on the daemon host:") + "\n";
      s += "  " + daemonInput.View() + "\n\n";
      s += hint("  ↵ decode · esc cancel");
      break;
    case kBridgeLabelEntry:
      s += muted("  About to pin daemon:") + "\n";
      s += "    " + accent(daemon_label) + "   " + muted("(" + daemonPayload.ShortFingerprint() + ")") + "\n\n";
      s += muted("  Label for THIS bridge (free text):") + "\n";
      s += "  " + labelInput.View() + "\n\n";
      s += hint("  ↵ accept and pin · esc cancel");
      break;
    default:
      s += muted(fmt::format("  Pinned {}.\n\n", daemon_label));
      s += muted("  Bridge pairing token:") + "\n";
      s += WrapToken(bridgeTok) + "\n\n";
      if (!bridgeQR.empty()) s += bridgeQR;
      s += "  " + muted("Fingerprint (read aloud to confirm): ") + accent(bridgeFP) + "\n\n";
      s += muted("  On the daemon host: paste this in the `/pair` prompt that's waiting.") + "\n\n";
      // CopyTokenTo leaves at most one of these two set, so a frame shows either the badge or the
      // error.
      if (copiedFlash) s += "  " + tui::BadgeStyle()("copied to clipboard ✓") + "\n\n";
      if (!copyErr.empty()) s += "  " + hint("clipboard error: " + copyErr) + "\n\n";
      s += hint("  c — copy token · ↵ return to shell · esc cancel");
      break;
  }
  return s;
}

void RunGuidedBridgePairWithToken(BridgeSide side, std::string_view token, std::ostream& out, std::ostream& err,
                                  const tui::Options& opts) {
  BridgePairModel m(std::move(side));
  m.Prefill(token);
  // A failure of the screen itself comes first, then the pairing's own error, then the summary. A
  // screen cancelled before the pin has none of them and prints nothing.
  if (auto st = tui::Run(m, opts); !st) {
    err << "  guided bridge pair: " << st.error().message() << "\n" << std::flush;
  } else if (m.err) {
    err << "  bridge pair failed: " << m.err->message() << "\n" << std::flush;
  } else if (!m.summary.empty()) {
    out << m.summary << "\n" << std::flush;
  }
}

}  // namespace quorvance::shell::pair
