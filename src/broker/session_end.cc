// Open prompts per session, the end of a session, and the record of who
// watched which pid.

#include <signal.h>

#include <condition_variable>

#include <fmt/format.h>

#include "base/strings.h"

#include "broker/server.h"

namespace quorvance::broker {

namespace {

template <class Key>
using PromptsBy = std::map<Key, std::map<uint64_t, Server::PromptCancel>>;

// Files cancel under key; the returned function takes it back.
template <class Key>
std::function<void()> addPrompt(std::mutex& mu, uint64_t& seq_counter, PromptsBy<Key>& by, const Key& key,
                                Server::PromptCancel cancel) {
  uint64_t seq;
  {
    std::lock_guard lock(mu);
    seq = ++seq_counter;
    by[key][seq] = std::move(cancel);
  }
  return [&mu, &by, key, seq] {
    std::lock_guard lock(mu);
    auto it = by.find(key);
    if (it == by.end()) return;
    it->second.erase(seq);
    if (it->second.empty()) by.erase(it);
  };
}

// Cancels every prompt filed under key, outside the lock: how many.
template <class Key>
size_t cancelPrompts(std::mutex& mu, PromptsBy<Key>& by, const Key& key, const base::Error& cause) {
  std::vector<Server::PromptCancel> fns;
  {
    std::lock_guard lock(mu);
    auto it = by.find(key);
    if (it == by.end()) return 0;
    for (const auto& [_, fn] : it->second) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(cause);
  return fns.size();
}

}  // namespace

std::function<void()> Server::registerSessionPrompt(const std::string& session_id, PromptCancel cancel) {
  if (session_id.empty()) return [] {};
  return addPrompt(session_prompts_mu_, session_prompt_seq_, session_prompts_, session_id, std::move(cancel));
}

size_t Server::cancelSessionPrompts(const std::string& session_id, const base::Error& cause) {
  if (session_id.empty()) return 0;
  return cancelPrompts(session_prompts_mu_, session_prompts_, session_id, cause);
}

std::function<void()> Server::registerProcessPrompt(int64_t pid, PromptCancel cancel) {
  return addPrompt(session_prompts_mu_, session_prompt_seq_, process_prompts_, pid, std::move(cancel));
}

size_t Server::withdrawProcessPrompts(int64_t pid) {
  return cancelPrompts(session_prompts_mu_, process_prompts_, pid, base::Error(base::kCanceled));
}

void Server::recordWatch(uint32_t pid, WatchRecord r) {
  std::lock_guard lock(watch_mu_);
  watched_[pid] = std::move(r);
}

void Server::forgetWatch(uint32_t pid) {
  watch_quota_.Remove(pid);
  std::lock_guard lock(watch_mu_);
  auto it = watched_.find(pid);
  if (it == watched_.end()) return;
  std::string id = it->second.session_id;
  if (!it->second.kept_log.empty()) {
    if (auto* q = enforcer ? enforcer->AsQuarantinePaths() : nullptr) (void)q->UnquarantinePath(it->second.kept_log);
    giveKeptLogRoom(it->second.kept_log_uid);
  }
  watched_.erase(it);
  // The owner of a session is kept only while the session lives.
  if (!id.empty() && !(sessions && sessions->RootPIDForSession(id).second)) session_owners_.erase(id);
}

void Server::liftKeptLog(const proc::ProcessRef& root, const std::string& path) {
  std::lock_guard lock(watch_mu_);
  auto it = watched_.find(static_cast<uint32_t>(root.pid));
  // Unwatched already (the log was lifted then), or another process now.
  if (it == watched_.end() || it->second.watched.start_time != root.start_time || it->second.kept_log != path) return;
  if (auto* q = enforcer ? enforcer->AsQuarantinePaths() : nullptr) (void)q->UnquarantinePath(path);
  it->second.kept_log.clear();
  giveKeptLogRoom(it->second.kept_log_uid);
}

std::optional<std::string> Server::takeKeptLogRoom(uid_t uid) {
  std::lock_guard lock(kept_logs_mu_);
  size_t& mine = kept_logs_[uid];
  if (mine >= kept_logs_per_uid) return fmt::format("uid {} keeps {} session logs already", uid, mine);
  if (kept_logs_total_ >= kept_logs_total) return fmt::format("{} session logs are kept already", kept_logs_total_);
  mine++;
  kept_logs_total_++;
  return std::nullopt;
}

void Server::giveKeptLogRoom(uid_t uid) {
  std::lock_guard lock(kept_logs_mu_);
  auto it = kept_logs_.find(uid);
  if (it == kept_logs_.end() || it->second == 0) return;
  if (--it->second == 0) kept_logs_.erase(it);
  kept_logs_total_--;
}

void Server::keepUntilRootEnds(const proc::ProcessRef& root, const std::string& path) {
  std::lock_guard lock(root_ends_mu_);
  if (!root_ends_) {
    root_ends_ = std::make_unique<RootEnds>(
        [this](const proc::ProcessRef& ended, const std::string& kept) { liftKeptLog(ended, kept); });
  }
  // A root that cannot be followed has ended already, or may end unseen.
  if (!root_ends_->Follow(root, path)) liftKeptLog(root, path);
}

std::optional<WatchRecord> Server::watchRecord(uint32_t pid) const {
  std::lock_guard lock(watch_mu_);
  auto it = watched_.find(pid);
  if (it == watched_.end()) return std::nullopt;
  return it->second;
}

std::optional<proc::ProcessRef> Server::sessionRegistrar(const std::string& session_id) const {
  if (session_id.empty() || !sessions || !sessions->RootPIDForSession(session_id).second) return std::nullopt;
  std::lock_guard lock(watch_mu_);
  auto it = session_owners_.find(session_id);
  if (it == session_owners_.end()) return std::nullopt;
  return it->second.registrar;
}

std::optional<std::string> Server::sessionJoinCheckLocked(const std::string& session_id, uid_t uid) const {
  if (uid == 0 || session_id.empty()) return std::nullopt;
  auto refuse = [&] { return fmt::format("session {} belongs to another user", base::Quote(session_id)); };
  if (sessions && sessions->RootPIDForSession(session_id).second) {
    auto it = session_owners_.find(session_id);
    // A live session with no recorded owner was not made through a watch:
    // it is the daemon's own.
    if (it == session_owners_.end() || it->second.uid != uid) return refuse();
    return std::nullopt;
  }
  // A session known only to the catalog belongs to whoever runs its root.
  if (catalog) {
    if (auto e = catalog->Get(session_id); e && e->root_pid != 0) {
      proc::ProcessRef root{e->root_pid, e->root_start_time};
      if (root.Alive()) {
        auto owner = proc::processUID(root.pid);
        if (!owner || *owner != uid) return refuse();
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Server::sessionJoinCheck(const std::string& session_id, uid_t uid) const {
  std::lock_guard lock(watch_mu_);
  return sessionJoinCheckLocked(session_id, uid);
}

std::optional<std::string> Server::joinSession(uint32_t root, uint64_t root_start_time, const std::string& session_id,
                                               const std::string& label, uid_t uid, proc::ProcessRef registrar) {
  if (!sessions || session_id.empty()) return std::nullopt;
  {
    std::lock_guard lock(watch_mu_);
    if (auto why = sessionJoinCheckLocked(session_id, uid)) return why;
    // The first registration of a session names its owner; later ones (the
    // same uid, or root) join it and leave the owner as it is.
    if (!sessions->RootPIDForSession(session_id).second || !session_owners_.contains(session_id)) {
      session_owners_[session_id] = SessionOwner{registrar, uid};
    }
    sessions->Register(root, session_id, label);
  }
  if (catalog) catalog->SetRoot(session_id, root, root_start_time);
  return std::nullopt;
}

bool Server::insideWatchedTree(int64_t pid, std::map<int64_t, bool>* known) {
  if (pid <= 0) return false;
  // The session lookup would walk the same ancestors as the watch records
  // do: both are checked on one walk, each parent read once.
  std::optional<bool> member = sessions ? sessions->CachedMember(static_cast<uint32_t>(pid)) : false;
  if (member == true) return true;
  const bool roots = member.has_value() == false;  // a session root on the way counts
  std::vector<int64_t> path;
  int64_t cur = pid;
  for (int i = 0; i < kMaxAncestorWalk && cur > 0; ++i) {
    // Only "outside" is kept, and only from whole walks that looked for
    // roots: the rest of the way up holds neither a root nor a watch.
    if (known && known->contains(cur)) break;
    path.push_back(cur);
    if (roots && sessions->IsRoot(static_cast<uint32_t>(cur))) {
      (void)sessions->Lookup(static_cast<uint32_t>(pid));  // what a lookup learns, it keeps
      return true;
    }
    if (auto r = watchRecord(static_cast<uint32_t>(cur)); r && r->watched.start_time == proc::processStartTime(cur)) {
      return true;
    }
    auto parent = proc::readPPID(cur);
    // A process gone on the way leaves its children to a new parent: what
    // was read about them holds for this answer only.
    if (!parent) return false;
    cur = *parent;
  }
  const bool whole = cur <= 0 || (known && known->contains(cur));
  if (known && whole && roots) {
    for (int64_t p : path) {
      // A process placed in a session by an earlier lookup answers by that.
      if (sessions && sessions->CachedMember(static_cast<uint32_t>(p)).has_value()) continue;
      (*known)[p] = false;
    }
  }
  return false;
}

bool Server::EndSession(const std::string& session_id) {
  if (session_id.empty()) return false;
  cancelSessionPrompts(session_id, base::Error(kErrSessionEnded));

  proc::ProcessRef root;
  if (sessions) {
    if (auto [pid, ok] = sessions->RootPIDForSession(session_id); ok) {
      root.pid = pid;
      if (auto r = watchRecord(pid)) root.start_time = r->watched.start_time;
    }
  }
  std::optional<CatalogEntry> entry;
  if (catalog) entry = catalog->Get(session_id);
  if (root.pid == 0 && entry && entry->root_pid != 0) {
    root = proc::ProcessRef{entry->root_pid, entry->root_start_time};
  }
  if (catalog) catalog->Remove(session_id);

  if (root.pid != 0) {
    // A pid from the catalog may name another process by now: signal only
    // while the recorded start time still matches.
    if (!root.Alive()) {
      log.Warn("session end: root process gone or replaced; not signalled",
               {{"session", session_id}, {"root_pid", root.pid}});
    } else if (::kill(static_cast<pid_t>(root.pid), SIGTERM) != 0) {
      log.Warn("session end: SIGTERM failed",
               {{"session", session_id}, {"root_pid", root.pid}, {"err", base::ErrnoText(errno)}});
    }
    if (sessions) sessions->Unregister(static_cast<uint32_t>(root.pid));

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread task([this, root, session_id, done](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, end_session_grace, [] { return false; });
      if (!stop.stop_requested() && root.Alive() && ::kill(static_cast<pid_t>(root.pid), SIGKILL) == 0) {
        log.Info("session end: escalated to SIGKILL", {{"session", session_id}, {"root_pid", root.pid}});
      }
      done->store(true);
    });
    std::lock_guard lock(end_tasks_mu_);
    std::erase_if(end_tasks_, [](const EndTask& t) { return t.done->load(); });
    end_tasks_.push_back(EndTask{std::move(done), std::move(task)});
  }
  {
    std::lock_guard lock(watch_mu_);
    if (!(sessions && sessions->RootPIDForSession(session_id).second)) session_owners_.erase(session_id);
  }
  log.Info("session end", {{"session", session_id}, {"root_pid", root.pid}, {"in_catalog", entry.has_value()}});
  return entry.has_value() || root.pid != 0;
}

void Server::holdEnded(uint32_t pid, uint64_t start) {
  std::lock_guard lock(hold_end_mu_);
  hold_ended_[pid] = {start, base::Clock::now()};
}

void Server::endExitedWatch(uint32_t pid, const std::string& session_id, const std::string& why) {
  // The kernel drops a watch when its process exits; one left over is
  // cleared while no process has the pid, never once another has it.
  if (enforcer && proc::processStartTime(pid) == 0) {
    if (auto st = enforcer->Unwatch(pid); !st) {
      log.Warn("unwatch of an exited root failed", {{"pid", pid}, base::ErrAttr(st.error())});
    }
  }
  forgetWatch(pid);
  // A process of a tree (no session of its own) leaves without a record:
  // its watch began and ends with its tree's.
  if (session_id.empty()) return;
  Session sess;
  bool found = false;
  if (sessions && sessions->IsRoot(pid)) std::tie(sess, found) = sessions->Lookup(pid);
  if (found) {
    cancelSessionPrompts(sess.id, base::Error(kErrSessionEnded));
    sessions->Unregister(pid);
  }
  if (audit) {
    audit::Entry e;
    e.kind = "watch.remove";
    e.reason = fmt::format("pid={}; {}", pid, why);
    e.session_id = found ? sess.id : session_id;
    e.session_label = sess.label;
    e.actor = actorForSession(e.session_id);
    // Lifting a dead pid's watch takes nothing from anyone: it goes ahead
    // even when the log cannot take the record (the log counts it).
    (void)audit->Append(std::move(e));
  }
  log.Info("session of an exited root ended", {{"pid", pid}, {"session", session_id}, {"why", why}});
}

std::vector<uint32_t> Server::reapSessions() {
  std::vector<std::pair<uint32_t, WatchRecord>> records;
  {
    std::lock_guard lock(watch_mu_);
    records.assign(watched_.begin(), watched_.end());
  }
  std::map<uint32_t, std::pair<uint64_t, base::Clock::time_point>> held;
  {
    std::lock_guard lock(hold_end_mu_);
    held.swap(hold_ended_);
  }
  const auto now = base::Clock::now();
  std::vector<uint32_t> ended;
  for (const auto& [pid, rec] : records) {
    auto h = held.find(pid);
    const bool hold_gone = h != held.end() && h->second.first == rec.watched.start_time;
    if (!rec.watched.Alive()) {
      endExitedWatch(pid, rec.session_id, "root exited");
      ended.push_back(pid);
      if (h != held.end()) held.erase(h);
      continue;
    }
    if (!hold_gone) continue;
    // The supervisor is gone and its agent still runs: it would run on
    // under a watch nobody holds, so it is ended like its supervisor would.
    if (now - h->second.second < hold_end_grace) continue;
    held.erase(h);
    log.Warn("watch hold ended without an unwatch; ending the session", {{"pid", pid}, {"session", rec.session_id}});
    if (!rec.session_id.empty() && EndSession(rec.session_id)) {
      ended.push_back(pid);
    } else if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      ended.push_back(pid);
    }
  }
  // Holds whose watch was lifted meanwhile need nothing; the rest wait on.
  {
    std::lock_guard lock(hold_end_mu_);
    for (auto& [pid, v] : held) {
      if (std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.first == pid; })) {
        hold_ended_.try_emplace(pid, v);
      }
    }
  }
  return ended;
}

void Server::startSessionReaper(base::Duration every) {
  std::call_once(session_reap_once_, [this, every] {
    session_reaper_ = std::jthread([this, every](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
        (void)reapSessions();
      }
    });
  });
}

}  // namespace quorvance::broker
