#include "enforcer/linux/preauth_share.h"

#include "enforcer/linux/records.h"

#include <algorithm>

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

PreauthShare::Room PreauthShare::Check(PreauthTree tree, std::span<const LsmPreauthKey> keys,
                                      std::vector<LsmPreauthKey>* evict) const {
  size_t need = 0;
  for (const auto& k : keys) need += Holds(k) ? 0 : 1;
  if (need == 0) return Room::kFits;
  const size_t held = Count(tree), total = Total() + need;
  if (held + need > limits_.per_tree) {
    // Past its share a tree takes free room only, short of the reserve:
    // heavy allowed work runs while no one else needs the room.
    if (total + limits_.reserve <= limits_.capacity) return Room::kFits;
    if (!evict) return Room::kTreeFull;
    // Contended: its own oldest entries (most likely used by now) make way.
    std::vector<LsmPreauthKey> out;
    oldest(tree, need, keys, &out);
    if (out.size() < need) return Room::kTreeFull;
    *evict = std::move(out);
    return Room::kFits;
  }
  // Within its share; past the reserve's edge only light trees are served
  // from free room.
  if (total <= limits_.capacity && (held < limits_.light || total + limits_.reserve <= limits_.capacity)) {
    return Room::kFits;
  }
  if (!evict) return Room::kMapFull;
  // The room taken beyond their shares by trees past them is given back,
  // the heaviest tree's oldest entries first.
  std::vector<PreauthTree> heavy(over_.begin(), over_.end());
  std::erase(heavy, tree);
  std::sort(heavy.begin(), heavy.end(), [&](PreauthTree a, PreauthTree b) { return Count(a) > Count(b); });
  std::vector<LsmPreauthKey> out;
  for (PreauthTree h : heavy) {
    if (out.size() >= need) break;
    oldest(h, std::min(need - out.size(), Count(h) - limits_.per_tree), keys, &out);
  }
  if (out.size() < need) return Room::kMapFull;
  *evict = std::move(out);
  return Room::kFits;
}

void PreauthShare::oldest(PreauthTree tree, size_t n, std::span<const LsmPreauthKey> keep,
                          std::vector<LsmPreauthKey>* out) const {
  auto it = keys_.find(tree);
  if (it == keys_.end()) return;
  for (const auto& k : it->second) {
    if (n == 0) return;
    if (std::any_of(keep.begin(), keep.end(), [&](const LsmPreauthKey& w) { return KeyEq{}(w, k); })) continue;
    out->push_back(k);
    n--;
  }
}

void PreauthShare::Add(const LsmPreauthKey& k, PreauthTree tree) {
  if (owner_.contains(k)) return;
  Keys& list = keys_[tree];
  list.push_back(k);
  owner_.emplace(k, Held{tree, std::prev(list.end())});
  if (list.size() > limits_.per_tree) over_.insert(tree);
}

void PreauthShare::Remove(const LsmPreauthKey& k) {
  auto it = owner_.find(k);
  if (it == owner_.end()) return;
  auto t = keys_.find(it->second.tree);
  if (t != keys_.end()) {
    t->second.erase(it->second.at);
    if (t->second.size() <= limits_.per_tree) over_.erase(t->first);
    if (t->second.empty()) keys_.erase(t);
  }
  owner_.erase(it);
}

size_t PreauthShare::Count(PreauthTree tree) const {
  auto it = keys_.find(tree);
  return it == keys_.end() ? 0 : it->second.size();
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
