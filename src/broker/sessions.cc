/*
 * Ties a pid to the live agent session whose process tree it belongs to, and keeps closed sessions
 * a while for listings. Lookup asks the kernel mark first, then the cache of earlier answers, then
 * walks up the parents to the nearest registered root. Register and Unregister change the live,
 * closed and cached maps together under the exclusive side of mu_, so that the three agree. The
 * clock and the mark reader are set without a lock, so they must be in place before other threads
 * use the store.
 */
#include "broker/sessions.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "proc/lineage.h"

namespace quorvance::broker {

std::string Session::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject()
      .Member("id", id)
      .Member("label", label)
      .Member("root_pid", root_pid)
      .Member("started_at", base::FormatRFC3339Nano(started_at))
      .Member("closed_at", base::FormatRFC3339Nano(closed_at))
      .Member("state", state);
  if (!provider.empty()) w.Member("provider", provider);
  if (!model.empty()) w.Member("model", model);
  if (!thinking.empty()) w.Member("thinking", thinking);
  if (context_tokens != 0) w.Member("context_tokens", context_tokens);
  if (cost != 0) w.Key("cost").Raw(fmt::format("{}", cost));
  if (!agent_id.empty()) w.Member("agent_id", agent_id);
  w.EndObject();
  return w.Take();
}

SessionStore::SessionStore(PPIDReader read_ppid)
    : read_ppid_(read_ppid ? std::move(read_ppid) : PPIDReader(proc::readPPID)), now_(base::Now) {}

void SessionStore::setClock(std::function<base::Time()> now) { now_ = std::move(now); }

void SessionStore::SetMarkReader(MarkReader read_mark) { read_mark_ = std::move(read_mark); }

// If two roots carry the same id, the lowest root pid wins, by map order; RootPIDForSession
// answers the same way.
std::optional<uint32_t> SessionStore::rootOfLocked(const std::string& id) const {
  for (const auto& [root, s] : by_root_) {
    if (s.id == id) return root;
  }
  return std::nullopt;
}

base::Time SessionStore::now() const { return now_(); }

void SessionStore::Register(uint32_t root, const std::string& id, const std::string& label) {
  if (root == 0 || id.empty()) return;
  Session s;
  s.id = id;
  s.label = label;
  s.root_pid = root;
  s.started_at = now();
  s.state = "live";
  uint64_t started = proc::processStartTime(root);
  std::unique_lock lock(mu_);
  // A root registered again gets the new session in place of the old one, which is not moved to
  // closed_. Cached descendants name the root, not the session, so they follow to the new one.
  by_root_[root] = std::move(s);
  pid_to_root_[root] = {root, started};
  closed_.erase(root);
}

void SessionStore::Unregister(uint32_t root) {
  if (root == 0) return;
  base::Time t = now();
  std::unique_lock lock(mu_);
  if (auto it = by_root_.find(root); it != by_root_.end()) {
    Session s = std::move(it->second);
    by_root_.erase(it);
    s.closed_at = t;
    s.state = "closed";
    closed_[root] = std::move(s);
  }
  // Descendants go along with the root: a leftover entry would make Lookup answer "none" at once,
  // where a fresh walk may still reach an outer session's root.
  std::erase_if(pid_to_root_, [root](const auto& kv) { return kv.second.first == root; });
}

// The pid itself is the first of the 64 examined, so a root 63 parents up is found and one 64 up
// is not. read_ppid_ runs with mu_ held and must not call back into the store.
std::pair<uint32_t, bool> SessionStore::walkToRoot(uint32_t pid) const {
  uint32_t cur = pid;
  for (int i = 0; i < kMaxAncestorWalk; ++i) {
    if (by_root_.contains(cur)) return {cur, true};
    auto parent = read_ppid_(cur);
    if (!parent || *parent == 0) return {0, false};
    cur = *parent;
  }
  return {0, false};
}

std::pair<Session, bool> SessionStore::Lookup(uint32_t pid) {
  if (pid == 0) return {{}, false};
  uint32_t root;
  uint64_t started = proc::processStartTime(pid);
  if (read_mark_) {
    if (std::string id = read_mark_(pid); !id.empty()) {
      std::shared_lock lock(mu_);
      if (auto r = rootOfLocked(id)) return {by_root_.at(*r), true};
      // A mark of a session that ended: no walk makes the process another's.
      return {{}, false};
    }
  }
  {
    std::shared_lock lock(mu_);
    auto it = pid_to_root_.find(pid);
    if (it != pid_to_root_.end() && it->second.second == started) {
      auto s = by_root_.find(it->second.first);
      if (s == by_root_.end()) return {{}, false};
      return {s->second, true};
    }
    auto [r, found] = walkToRoot(pid);
    if (!found) {
      // Nothing cached and nothing found leaves no entry to drop, so the exclusive lock is spared.
      if (it == pid_to_root_.end()) return {{}, false};
      root = 0;  // a stale entry to drop below
    } else {
      root = r;
    }
  }
  // std::shared_mutex cannot be upgraded from shared to exclusive. The first lock is gone by now,
  // so the iterators taken under it must not be used here.
  std::unique_lock lock(mu_);
  if (root == 0) {
    pid_to_root_.erase(pid);
    return {{}, false};
  }
  auto s = by_root_.find(root);
  // The root may have been unregistered between the two locks.
  if (s == by_root_.end()) return {{}, false};
  pid_to_root_[pid] = {root, started};
  return {s->second, true};
}

std::optional<bool> SessionStore::CachedMember(uint32_t pid) const {
  if (pid == 0) return false;
  std::pair<uint32_t, uint64_t> entry;
  {
    std::shared_lock lock(mu_);
    auto it = pid_to_root_.find(pid);
    if (it == pid_to_root_.end()) return std::nullopt;
    // Copied out so that the start time is read with mu_ free.
    entry = it->second;
  }
  if (proc::processStartTime(pid) != entry.second) return std::nullopt;
  std::shared_lock lock(mu_);
  return by_root_.contains(entry.first);
}

bool SessionStore::IsRoot(uint32_t pid) const {
  std::shared_lock lock(mu_);
  return by_root_.contains(pid);
}

std::pair<uint32_t, bool> SessionStore::RootPIDForSession(const std::string& id) const {
  if (id.empty()) return {0, false};
  std::shared_lock lock(mu_);
  for (const auto& [root, s] : by_root_) {
    if (s.id == id) return {root, true};
  }
  return {0, false};
}

namespace {
void newestFirst(std::vector<Session>& v) {
  // Equal start times keep their input order: by root pid, live sessions before closed ones.
  std::stable_sort(v.begin(), v.end(), [](const Session& a, const Session& b) { return a.started_at > b.started_at; });
}
}  // namespace

std::vector<Session> SessionStore::List() const {
  std::vector<Session> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, s] : by_root_) out.push_back(s);
  }
  newestFirst(out);
  return out;
}

void SessionStore::pruneClosedLocked() {
  base::Time cutoff = now() - kClosedSessionKeep;
  // A session closed exactly kClosedSessionKeep ago still stays; one closed earlier goes.
  std::erase_if(closed_, [cutoff](const auto& kv) { return kv.second.closed_at < cutoff; });
}

std::vector<Session> SessionStore::ListIncludingRecent() {
  std::vector<Session> out;
  {
    std::unique_lock lock(mu_);
    pruneClosedLocked();
    for (const auto& [_, s] : by_root_) out.push_back(s);
    for (const auto& [_, s] : closed_) out.push_back(s);
  }
  newestFirst(out);
  return out;
}

}  // namespace quorvance::broker
