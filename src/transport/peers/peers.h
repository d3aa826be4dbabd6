#pragma once
// The pinned-peer store: the static public keys of the parties this one
// trusts, kept in "peers.yaml".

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

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  base::Status Add(Peer p);
  base::Status RemoveByFingerprint(std::string_view prefix);
  // All peers, oldest first.
  std::vector<Peer> List() const;
  std::optional<Peer> FindByPubkey(std::string_view pubkey) const;
  // Keys of every peer of exactly this kind, in file order; empty, never absent.
  std::vector<std::string> AllowedPubkeys(std::string_view kind) const;

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Status saveLocked(const std::vector<Peer>& peers) const;

  const std::string path_;
  mutable std::mutex mu_;   // guards peers_, held across file writes
  std::vector<Peer> peers_;  // file order, which is pinning order
};

}  // namespace quorvance::transport::peers
