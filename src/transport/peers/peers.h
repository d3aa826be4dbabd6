#pragma once
// The pinned-peer store: the static public keys of the parties this one
// trusts, kept in "peers.yaml".

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvance::transport::peers {

inline constexpr std::string_view kKindBridge = "bridge";
inline constexpr std::string_view kKindDaemon = "daemon";

inline constexpr base::Sentinel kErrAlreadyPinned{"peers: pubkey already pinned"};

// Lower-case hex SHA-256 of a key, and its first 16 characters.
std::string Fingerprint(std::string_view pubkey);
std::string ShortFingerprint(std::string_view pubkey);

struct Peer {
  std::string kind;
  std::string label;
  std::string pubkey;  // 32 bytes
  base::Time added_at{};
  std::string host_hint;

  std::string Fingerprint() const { return peers::Fingerprint(pubkey); }
  std::string ShortFingerprint() const { return peers::ShortFingerprint(pubkey); }
};

// The line a peers listing prints for p: "  <short fingerprint>\t<kind>\t
// <label>\tadded=<local minute>\n", control bytes of kind and label written
// as \xNN, since a label comes from whoever made the token.
std::string ListLine(const Peer& p);
// When p was pinned, in local time to the minute: "2026-12-16 09:30".
std::string AddedLocalMinute(const Peer& p);
// s with control bytes written as \xNN, for showing a label on a terminal.
std::string Printable(std::string_view s);

// Every writer of the file (the daemon, `pair`, `pair revoke`) changes it
// under an exclusive lock on "<path>.lock", applying its change to the file
// as it is on disk, so no writer puts back what another removed.
class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  base::Status Add(Peer p);
  base::Status RemoveByFingerprint(std::string_view prefix);
  // Reads the file again (a missing file holds no peers). On an error the
  // peers held so far are kept. True when the set of peers changed.
  base::Result<bool> Reload();
  // Reload, but only when the file's stat stamp (inode, size, change and
  // modification times) differs from the one last read or written here: one
  // stat per call, so a long-running reader can ask before every key check.
  base::Result<bool> ReloadIfChanged();
  // All peers, oldest first.
  std::vector<Peer> List() const;
  std::optional<Peer> FindByPubkey(std::string_view pubkey) const;
  // Keys of every peer of exactly this kind, in file order; empty, never absent.
  std::vector<std::string> AllowedPubkeys(std::string_view kind) const;

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Status saveLocked(const std::vector<Peer>& peers) const;
  // Runs change on the file's current peers under the file lock and mu_;
  // a change that succeeds is written and becomes the held set.
  base::Status update(const std::function<base::Status(std::vector<Peer>&)>& change);
  base::Result<bool> reloadLocked();

  const std::string path_;
  mutable std::mutex mu_;   // guards peers_, held across file writes
  std::vector<Peer> peers_;  // file order, which is pinning order
  std::string stamp_;        // of the file peers_ was read from or written to; guarded by mu_
};

}  // namespace quorvance::transport::peers
