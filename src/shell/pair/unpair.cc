// The unpair picker and the pinned-peer listing of both stores.

#include <fmt/format.h>

#include "bridge/state.h"
#include "paths/paths.h"
#include "shell/pair/screens.h"
#include "tui/style.h"

namespace quorvance::shell::pair {

namespace peers = transport::peers;

// The peer list is a snapshot taken before the screen opens. cursor indexes this list, not the
// store file, which is why the removal goes by fingerprint rather than by position.
UnpairModel::UnpairModel(std::string title_, std::string kind_help, std::string store_path,
                         std::vector<peers::Peer> peers_)
    : title(std::move(title_)),
      kindHelp(std::move(kind_help)),
      storePath(std::move(store_path)),
      peers(std::move(peers_)) {}

// Removes the highlighted peer and ends the picker whatever the outcome. The result stays in err
// or summary for RunGuidedUnpair to print once tui::Run has returned.
tui::Cmd UnpairModel::CommitDelete() {
  // With an empty list, cursor 0 is already out of range, so the picker closes with neither an
  // error nor a summary.
  if (cursor >= peers.size()) return tui::Cmd::Quit();
  const peers::Peer& p = peers[cursor];
  // Opened afresh: another process may have changed the store since the
  // picker listed it, and the removal applies to the file as it is now.
  auto store = peers::Store::Open(storePath);
  if (!store) {
    err = store.error();
  } else if (auto st = (*store)->RemoveByFingerprint(p.Fingerprint()); !st) {
    err = st.error();
  } else {
    summary = fmt::format("  Unpaired {} ({}).", tui::AccentStyle()(peers::Printable(p.label)),
                          tui::MutedStyle()(p.ShortFingerprint()));
  }
  return tui::Cmd::Quit();
}

// Works in two states: browsing moves cursor, confirming waits for an answer. A removal therefore
// takes two presses, Enter to ask and then Enter or y to carry it out.
tui::Cmd UnpairModel::Update(const tui::Msg& msg) {
  const tui::Key* k = tui::AsKey(msg);
  if (k == nullptr) return {};
  const std::string& n = k->name;
  // Tested ahead of confirming, so Esc leaves the whole picker even from the confirmation, with
  // nothing removed. Answering n only goes back to the list.
  if (n == "esc" || n == "ctrl+c") return tui::Cmd::Quit();
  if (confirming) {
    if (n == "enter" || n == "y" || n == "Y") return CommitDelete();
    if (n == "n" || n == "N") confirming = false;
    return {};
  }
  // The lower bound is written as cursor + 1 < size because size() is unsigned: for an empty list
  // size() - 1 would wrap, while this form is simply false.
  if ((n == "up" || n == "k") && cursor > 0) {
    cursor--;
  } else if ((n == "down" || n == "j") && cursor + 1 < peers.size()) {
    cursor++;
  } else if (n == "enter") {
    confirming = true;
  }
  return {};
}

std::string UnpairModel::View() const {
  auto muted = tui::MutedStyle();
  auto accent = tui::AccentStyle();
  auto hint = tui::HintStyle();
  std::string s = tui::BrandStyle()("quorvance ") + accent(title) + "\n\n";
  if (confirming && cursor < peers.size()) {
    const peers::Peer& p = peers[cursor];
    s += "  " + muted(fmt::format("Remove pinned {}:", kindHelp)) + "\n";
    s += "    " + accent(peers::Printable(p.label)) + "  " + muted("(" + p.ShortFingerprint() + ")") + "\n\n";
    s += hint("  ↵ confirm · y also confirms · n / esc cancel");
    return s;
  }
  s += "  " + muted(fmt::format("Pick a {} to unpair (↑↓ to navigate, ↵ to remove):", kindHelp)) + "\n\n";
  for (size_t i = 0; i < peers.size(); i++) {
    const std::string label = peers::Printable(peers[i].label);
    if (i == cursor) {
      s += tui::BadgeStyle()(label) + "  " + muted(peers[i].ShortFingerprint()) + "\n";
    } else {
      s += "  " + accent(label) + "  " + muted(peers[i].ShortFingerprint()) + "\n";
    }
  }
  s += "\n" + hint("  ↑↓ — navigate · ↵ — pick · esc — done");
  return s;
}

// Resolves the path, lists the peers of one kind, runs the picker and reports its outcome. Each
// failure before the picker prints one line and returns, and no screen opens when there is nothing
// to choose from.
void RunGuidedUnpair(const std::string& title, const std::string& kind_help,
                     const std::function<std::string()>& store_path, const std::string& kind, std::ostream& out,
                     std::ostream& err, const tui::Options& opts) {
  // Calling an empty std::function would throw, so an unset callback is turned into the same empty
  // path as a failed lookup.
  std::string path = store_path ? store_path() : std::string();
  if (path.empty()) {
    err << "  unpair: couldn't resolve peer store path\n" << std::flush;
    return;
  }
  auto store = peers::Store::Open(path);
  if (!store) {
    err << fmt::format("  unpair: open {}: {}\n", path, store.error().message()) << std::flush;
    return;
  }
  std::vector<peers::Peer> kept;
  // The kind is filtered here because RemoveByFingerprint is not told it; the picker must offer
  // only peers that this side may remove.
  for (auto& p : (*store)->List()) {
    if (p.kind == kind) kept.push_back(std::move(p));
  }
  if (kept.empty()) {
    out << fmt::format("  No {} pinned. Nothing to unpair.\n", kind_help) << std::flush;
    return;
  }
  UnpairModel m(title, kind_help, path, std::move(kept));
  // A screen that could not run is reported first, then a failed removal, then success. Leaving
  // with Esc sets neither err nor summary, so it prints nothing.
  if (auto st = tui::Run(m, opts); !st) {
    err << "  unpair: " << st.error().message() << "\n" << std::flush;
  } else if (m.err) {
    err << "  unpair failed: " << m.err->message() << "\n" << std::flush;
  } else if (!m.summary.empty()) {
    out << m.summary << "\n" << std::flush;
  }
}

void RunGuidedDaemonUnpair(std::ostream& out, std::ostream& err) {
  RunGuidedUnpair(
      "unpair · daemon side", "bridge", [] { return paths::File("peers.yaml"); }, std::string(peers::kKindBridge),
      out, err);
}

void RunGuidedBridgeUnpair(std::ostream& out, std::ostream& err) {
  // A state path that cannot be determined becomes empty text, which RunGuidedUnpair reports as an
  // unresolved store path.
  RunGuidedUnpair(
      "bridge unpair · bridge side", "daemon",
      [] { return bridge::BridgeStateFile("peers.yaml").value_or(""); }, std::string(peers::kKindDaemon), out, err);
}

// A read failure is written into the section and ends only this section, so RunShellPeers can
// still go on to the other store.
void RenderPeerSection(const std::string& title, const std::string& store_path, const std::string& kind,
                       std::ostream& out) {
  auto muted = tui::MutedStyle();
  auto accent = tui::AccentStyle();
  out << accent(title) << "\n";
  out << "  " << tui::HintStyle()(store_path) << "\n";
  out << "\n";
  auto store = peers::Store::Open(store_path);
  if (!store) {
    out << "  " << muted("(couldn't read: " + store.error().message() + ")") << "\n";
    return;
  }
  // Set after the kind filter, so a store that holds only peers of the other kind still gets the
  // "none" line.
  bool any = false;
  for (const auto& p : (*store)->List()) {
    if (p.kind != kind) continue;
    any = true;
    out << fmt::format("  {}  {}  {}  {}\n", accent(p.ShortFingerprint()), muted(p.kind),
                       accent(peers::Printable(p.label)), muted("added=" + peers::AddedLocalMinute(p)));
  }
  if (!any) out << "  " << muted("— none —") << "\n";
}

// The bridge section is left out when bridge_path holds an error; the daemon section is drawn
// either way.
void RunShellPeers(const std::string& daemon_path, const base::Result<std::string>& bridge_path, std::ostream& out) {
  RenderPeerSection("Daemon-side  ─  bridges paired with this daemon", daemon_path, std::string(peers::kKindBridge),
                    out);
  if (bridge_path) {
    out << "\n";
    RenderPeerSection("Bridge-side  ─  daemons this bridge has paired", *bridge_path,
                      std::string(peers::kKindDaemon), out);
  }
  out << std::flush;
}

void RunShellPeers(std::ostream& out) {
  RunShellPeers(paths::File("peers.yaml"), bridge::BridgeStateFile("peers.yaml"), out);
}

// Only stores the callbacks. Paths and host sides are looked up when an action runs, not when it
// is registered.
void AddPairingActions(ShellActions& a) {
  a.pair = [] { RunGuidedDaemonPair(HostDaemonSide()); };
  a.bridge_pair = [](const std::string& token) { RunGuidedBridgePairWithToken(HostBridgeSide(), token); };
  a.unpair = [] { RunGuidedDaemonUnpair(); };
  a.bridge_unpair = [] { RunGuidedBridgeUnpair(); };
  a.peers = [] { RunShellPeers(); };
}

}  // namespace quorvance::shell::pair
