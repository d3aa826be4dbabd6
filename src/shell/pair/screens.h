#pragma once
// The shell's guided pairing screens and the pinned-peer listing:
//   - the daemon side: a label, the daemon's token while its pairing window
//     is open, and optionally the bridge's token pasted back and pinned;
//   - the bridge side: the daemon's token, a label, the daemon pinned and the
//     bridge's token (text and QR code) to paste back on the daemon host;
//   - a picker that removes one pinned peer, and the listing of both stores.
// Each screen is a tui::Model; the Run functions run it inline and print
// its outcome once it has closed.

#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/actions.h"
#include "shell/pair/addrs.h"
#include "transport/pair/pair.h"
#include "transport/peers/peers.h"
#include "tui/model.h"
#include "tui/program.h"
#include "tui/textinput.h"

namespace quorvance::shell::pair {

// Longest token text the token inputs keep: a real token is a few hundred
// characters, and a pasted megabyte must not reach the decoder whole.
inline constexpr size_t kMaxTokenChars = 8192;
// Longest label the label inputs keep; longer than a token may carry, so
// an oversized label is refused by the encoder with its own message.
inline constexpr size_t kMaxLabelChars = 1024;
inline constexpr int kPairWindowSeconds = 120;

// The token laid out for display: its "-"-separated pieces six to a line,
// each line in the token style behind four blanks. The same at every
// terminal width; the decoder skips the line breaks.
std::string WrapToken(std::string_view token);

// A pasted token decoded and checked to be of kind ("daemon" or "bridge").
base::Result<transport::pair::PairingPayload> DecodeTokenOfKind(std::string_view text, std::string_view kind);

// Puts tok on the clipboard through copy (unset: the terminal's, OSC 52),
// noting the outcome in flash and err for the screen's next frame.
tui::Cmd CopyTokenTo(const std::function<base::Status(const std::string&)>& copy, const std::string& tok,
                     bool& flash, std::string& err);

// ---- daemon side ----

enum DaemonPairStep : int { kLabelEntry = 0, kTokenShown = 1, kBridgeTokenPaste = 2 };

// What the daemon side reaches outside the screen; tests replace parts.
struct DaemonSide {
  std::string identity_path;  // "transport-identity" in the host-state directory
  std::string peers_path;     // "peers.yaml" there
  std::string default_label;
  std::function<PairLaunch()> launch;
  std::function<std::vector<std::string>(int port)> discover;
  // Asks the running daemon to open its pairing window for the token's
  // secret; the outcome does not matter to the screen.
  std::function<void(const std::string& broker, const std::string& secret)> open_window;
  // Puts text on the clipboard; unset: the terminal's (OSC 52).
  std::function<base::Status(const std::string&)> copy;
};
// The real host's.
DaemonSide HostDaemonSide();

class DaemonPairModel final : public tui::Model {
 public:
  explicit DaemonPairModel(DaemonSide side);

  tui::Cmd Start() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  // Leaving step 0: the daemon's key, the token with a fresh one-time
  // secret, and the pairing window asked for with that secret.
  base::Status ComputeDaemonToken();
  // Leaving step 2: the pasted bridge token pinned in the daemon's store.
  base::Status PersistBridge();

  int step = kLabelEntry;
  tui::TextInput labelInput;
  tui::TextInput bridgeInput;
  std::string label;
  std::string daemonTok;
  std::string daemonFP;
  bool copiedFlash = false;
  std::string copyErr;
  std::string summary;
  std::optional<base::Error> err;

 private:
  tui::Cmd copyToken();
  DaemonSide side_;
};

// Runs the daemon side and prints its outcome ("  pair failed: …" on err,
// else the summary on out).
void RunGuidedDaemonPair(DaemonSide side, std::ostream& out = std::cout, std::ostream& err = std::cerr,
                         const tui::Options& opts = {});

// ---- bridge side ----

enum BridgePairStep : int { kDaemonTokenPaste = 0, kBridgeLabelEntry = 1, kBridgeTokenShown = 2 };

struct BridgeSide {
  // Paths in the bridge's state directory; an error when it cannot be found.
  base::Result<std::string> identity_path = base::Fail("unset");
  base::Result<std::string> peers_path = base::Fail("unset");
  bool seal_credential = false;  // a hardware key is registered for sealing
  std::string default_label;
  std::function<base::Status(const std::string&)> copy;  // as DaemonSide::copy
};
BridgeSide HostBridgeSide();

class BridgePairModel final : public tui::Model {
 public:
  explicit BridgePairModel(BridgeSide side);

  // A token given on the shell line: in the input, and when it is a
  // daemon's token the screen starts at the label step.
  void Prefill(std::string_view token);

  tui::Cmd Start() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  // Leaving step 1: the daemon pinned in the bridge's store and the
  // bridge's token made.
  base::Status PersistAndEmitToken();

  int step = kDaemonTokenPaste;
  tui::TextInput daemonInput;
  tui::TextInput labelInput;
  transport::pair::PairingPayload daemonPayload;
  std::string bridgeLabel;
  std::string bridgeTok;
  std::string bridgeQR;
  std::string bridgeFP;
  bool copiedFlash = false;
  std::string copyErr;
  std::string summary;
  std::optional<base::Error> err;

 private:
  BridgeSide side_;
};

void RunGuidedBridgePairWithToken(BridgeSide side, std::string_view token, std::ostream& out = std::cout,
                                  std::ostream& err = std::cerr, const tui::Options& opts = {});

// ---- unpairing and listing ----

class UnpairModel final : public tui::Model {
 public:
  UnpairModel(std::string title, std::string kind_help, std::string store_path,
              std::vector<transport::peers::Peer> peers);

  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  // Removes the selected peer from the store as it is on disk now.
  tui::Cmd CommitDelete();

  std::string title;
  std::string kindHelp;
  std::string storePath;
  std::vector<transport::peers::Peer> peers;
  size_t cursor = 0;
  bool confirming = false;
  std::string summary;
  std::optional<base::Error> err;
};

void RunGuidedUnpair(const std::string& title, const std::string& kind_help,
                     const std::function<std::string()>& store_path, const std::string& kind,
                     std::ostream& out = std::cout, std::ostream& err = std::cerr, const tui::Options& opts = {});
// Bridges pinned by the local daemon.
void RunGuidedDaemonUnpair(std::ostream& out = std::cout, std::ostream& err = std::cerr);
// Daemons pinned by this machine's bridge.
void RunGuidedBridgeUnpair(std::ostream& out = std::cout, std::ostream& err = std::cerr);

// One store's peers of one kind, oldest first.
void RenderPeerSection(const std::string& title, const std::string& store_path, const std::string& kind,
                       std::ostream& out);
// Both stores; the bridge's only when its path can be found (bridge_path
// holds the error otherwise).
void RunShellPeers(const std::string& daemon_path, const base::Result<std::string>& bridge_path,
                   std::ostream& out = std::cout);
void RunShellPeers(std::ostream& out = std::cout);

// Fills the shell's pairing hooks: pair, bridge_pair, unpair,
// bridge_unpair and peers.
void AddPairingActions(ShellActions& a);

}  // namespace quorvance::shell::pair
