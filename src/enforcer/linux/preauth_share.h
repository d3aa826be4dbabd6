#pragma once
// The pre-authorisation map's room, shared between watched trees. The
// kernel map is one bounded table for every tree: without a share one tree
// making thousands of allowed acts would fill it, and every other tree's
// approved retries would then be refused. This book mirrors the map's keys
// (user space is its only writer), so that each tree's count stays exact
// across rewrites of a key and the sweeps of expired entries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "enforcer/linux/records.h"

namespace quorvance::enforcer::linux {

// Who a pre-authorisation is counted to: its process's session when the
// caller names it, else the process's watch root (session trees and root
// trees never share a number).
using PreauthTree = uint64_t;
PreauthTree SessionTree(uint32_t tag);
PreauthTree RootTree(uint32_t root);

// The watch root of pid from its watch-map values (the strict map's first,
// as the hooks read them): 1 marks a process that is its own root, a larger
// value (below its flag bits) the root it inherited, which it counts to even
// when it was made a root of its own; a pid in neither map is its own root.
uint32_t WatchRootOf(uint32_t pid, std::optional<uint32_t> strict, std::optional<uint32_t> lite);

struct PreauthLimits {
  size_t capacity = 4096;  // the kernel map's entries
  // What a tree keeps while the map is contended: past it, a tree takes
  // only room no other needs, and its oldest entries give way (its own to
  // itself, to a tree within its share as well) once the map has none.
  size_t per_tree = 512;
  // Kept for light trees (holding fewer than `light`), so that a tree with a
  // few approvals finds room while heavy ones fill theirs.
  size_t reserve = 512;
  size_t light = 32;
};

class PreauthShare {
 public:
  enum class Room { kFits, kTreeFull, kMapFull };

  explicit PreauthShare(PreauthLimits limits = {});

  // Whether tree may write keys: a key already held is a rewrite and takes
  // no room; each other needs one. With evict, room may be made by giving
  // up held entries: those to delete first are put there (oldest of a tree
  // past its share); without, only free room counts.
  Room Check(PreauthTree tree, std::span<const LsmPreauthKey> keys,
             std::vector<LsmPreauthKey>* evict = nullptr) const;
  bool Holds(const LsmPreauthKey& k) const { return owner_.contains(k); }
  // Records a key just written for tree. A key already held stays counted to
  // the tree that first wrote it.
  void Add(const LsmPreauthKey& k, PreauthTree tree);
  // Forgets a key deleted from the map.
  void Remove(const LsmPreauthKey& k);

  size_t Count(PreauthTree tree) const;
  size_t Total() const { return owner_.size(); }
  const PreauthLimits& Limits() const { return limits_; }

  // Whether a refusal for tree is to be reported at now: once per tree per
  // interval.
  bool Report(PreauthTree tree, std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::duration interval);

 private:
  struct KeyHash {
    size_t operator()(const LsmPreauthKey& k) const noexcept;
  };
  struct KeyEq {
    bool operator()(const LsmPreauthKey& a, const LsmPreauthKey& b) const noexcept {
      return a.pid == b.pid && a.kind == b.kind && a.target_hash == b.target_hash;
    }
  };
  using Keys = std::list<LsmPreauthKey>;  // a tree's keys, oldest first
  struct Held {
    PreauthTree tree;
    Keys::iterator at;
  };

  // Up to n of tree's oldest keys that are not among keep, appended to out.
  void oldest(PreauthTree tree, size_t n, std::span<const LsmPreauthKey> keep,
              std::vector<LsmPreauthKey>* out) const;

  PreauthLimits limits_;
  std::unordered_map<LsmPreauthKey, Held, KeyHash, KeyEq> owner_;
  std::unordered_map<PreauthTree, Keys> keys_;  // trees holding at least one key
  std::set<PreauthTree> over_;                  // trees holding more than their share
  std::unordered_map<PreauthTree, std::chrono::steady_clock::time_point> reported_;
};

}  // namespace quorvance::enforcer::linux
