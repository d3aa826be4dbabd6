#include "enforcer/linux/preauth_share.h"

#include "enforcer/linux/records.h"

namespace quorvance::enforcer::linux {

PreauthTree SessionTree(uint32_t tag) { return (uint64_t{1} << 32) | tag; }
PreauthTree RootTree(uint32_t root) { return root; }

uint32_t WatchRootOf(uint32_t pid, std::optional<uint32_t> strict, std::optional<uint32_t> lite) {
  std::optional<uint32_t> v = strict ? strict : lite;
  // The fork program's entries carry flag bits above the root; one the
  // daemon was asked to watch on its own still counts to the tree that forked
  // it, so that registering processes makes no new shares.
  uint32_t root = v ? *v & kWatchRootMask : 0;
  return root > 1 ? root : pid;
}

PreauthShare::PreauthShare(PreauthLimits limits) : limits_(limits) {}

size_t PreauthShare::KeyHash::operator()(const LsmPreauthKey& k) const noexcept {
  uint64_t x = (uint64_t{k.pid} << 32 | k.kind) * 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(x ^ k.target_hash ^ (k.target_hash >> 29));
}

PreauthShare::Room PreauthShare::Check(PreauthTree tree, std::span<const LsmPreauthKey> keys) const {
  size_t need = 0;
  for (const auto& k : keys) need += Holds(k) ? 0 : 1;
  if (need == 0) return Room::kFits;
  const size_t held = Count(tree);
  if (held + need > limits_.per_tree) return Room::kTreeFull;
  const size_t total = Total() + need;
  if (total > limits_.capacity) return Room::kMapFull;
  // Past the reserve's edge only light trees are served.
  if (held >= limits_.light && total + limits_.reserve > limits_.capacity) return Room::kMapFull;
  return Room::kFits;
}

void PreauthShare::Add(const LsmPreauthKey& k, PreauthTree tree) {
  if (owner_.emplace(k, tree).second) count_[tree]++;
}

void PreauthShare::Remove(const LsmPreauthKey& k) {
  auto it = owner_.find(k);
  if (it == owner_.end()) return;
  auto c = count_.find(it->second);
  if (c != count_.end() && --c->second == 0) count_.erase(c);
  owner_.erase(it);
}

size_t PreauthShare::Count(PreauthTree tree) const {
  auto it = count_.find(tree);
  return it == count_.end() ? 0 : it->second;
}

bool PreauthShare::Report(PreauthTree tree, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration interval) {
  // Bounded like the map: trees reported longer ago than the interval are
  // forgotten once many are remembered.
  if (reported_.size() >= limits_.capacity) {
    std::erase_if(reported_, [&](const auto& r) { return now - r.second >= interval; });
    if (reported_.size() >= limits_.capacity) return false;
  }
  auto [it, fresh] = reported_.try_emplace(tree, now);
  if (fresh) return true;
  if (now - it->second < interval) return false;
  it->second = now;
  return true;
}

}  // namespace quorvance::enforcer::linux
