/*
 * Holds sessions by id in memory and writes the whole set to a JSON file after each change. The
 * constructor loads that file, drops ended sessions and turns live ones into paused. Changes are
 * made and saved under one mutex, and the hook then gets a copy of the entry with the mutex
 * released. SetHook and setClock take no lock, so call them before other threads use the catalog.
 */
#include "broker/catalog.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/fs.h"

namespace quorvance::broker {

namespace {

using Json = nlohmann::ordered_json;

// A missing or null field reads as empty. A value that is not a string throws, and load then
// treats the whole file as damaged.
std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// A missing or empty time gives the default value; one that cannot be parsed throws with the name
// of its field.
base::Time timeOf(const nlohmann::json& o, const char* key) {
  std::string t = str(o, key);
  if (t.empty()) return {};
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) throw std::runtime_error(fmt::format("{}: {}", key, parsed.error().message()));
  return *parsed;
}

}  // namespace

SessionCatalog::SessionCatalog(std::string path, base::Logger log)
    : path_(std::move(path)), log_(std::move(log)), now_(base::Now) {
  load();
}

void SessionCatalog::SetHook(CatalogHook hook) { hook_ = std::move(hook); }
void SessionCatalog::setClock(std::function<base::Time()> now) { now_ = std::move(now); }

// Fills a local map and takes it over only when the whole file was read, so one damaged entry
// leaves the catalog empty instead of half loaded. The text in why doubles as the failure flag. No
// lock is taken, as only the constructor calls this.
void SessionCatalog::load() {
  if (path_.empty() || !base::FileExists(path_)) return;
  std::string why;
  std::map<std::string, CatalogEntry> loaded;
  auto data = base::ReadFile(path_);
  if (!data) {
    why = data.error().message();
  } else {
    try {
      auto doc = nlohmann::json::parse(*data);
      if (!doc.is_array()) throw std::runtime_error("not a JSON array");
      for (const auto& o : doc) {
        if (o.is_null()) continue;
        if (!o.is_object()) throw std::runtime_error("entry is not a JSON object");
        CatalogEntry e;
        e.id = str(o, "id");
        // An entry without an id is skipped like a null one and does not make the file count as
        // damaged.
        if (e.id.empty()) continue;
        e.label = str(o, "label");
        e.provider = str(o, "provider");
        e.owner = str(o, "owner");
        e.agent_id = str(o, "agent_id");
        e.source = str(o, "source");
        if (auto it = o.find("root_pid"); it != o.end() && !it->is_null()) e.root_pid = it->get<uint32_t>();
        if (auto it = o.find("root_start_time"); it != o.end() && !it->is_null()) {
          e.root_start_time = it->get<uint64_t>();
        }
        e.state = str(o, "state");
        e.created_at = timeOf(o, "created_at");
        e.last_active_at = timeOf(o, "last_active_at");
        if (e.state == "ended") continue;
        if (e.state == "live") e.state = "paused";  // nothing runs across a restart
        // When an id occurs twice, the later entry replaces the earlier one.
        loaded[e.id] = std::move(e);
      }
    } catch (const std::exception& ex) {
      why = ex.what();
    }
  }
  if (why.empty()) {
    by_id_ = std::move(loaded);
    return;
  }
  // Keep the damaged file for the operator instead of overwriting it with
  // the next save.
  std::string aside = fmt::format("{}.corrupt-{}", path_, base::UnixSeconds(base::Now()));
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    log_.Warn("session catalog unreadable; starting empty (could not move it aside)",
              {{"path", path_}, {"err", why}, {"rename_err", base::ErrnoText(errno)}});
    return;
  }
  log_.Warn("session catalog unreadable; moved aside, starting empty",
            {{"path", path_}, {"moved_to", aside}, {"err", why}});
}

// The caller holds mu_, so the saves follow the order of the changes and save_failed_ is guarded
// too. With an empty path the catalog lives in memory only.
void SessionCatalog::saveLocked() {
  if (path_.empty()) return;
  Json arr = Json::array();
  for (const auto& [_, e] : by_id_) {
    Json o;
    o["id"] = e.id;
    o["label"] = e.label;
    o["provider"] = e.provider;
    // Empty texts are left out from here on; str reads a missing field back as empty.
    if (!e.owner.empty()) o["owner"] = e.owner;
    if (!e.agent_id.empty()) o["agent_id"] = e.agent_id;
    if (!e.source.empty()) o["source"] = e.source;
    if (e.root_pid != 0) o["root_pid"] = e.root_pid;
    if (e.root_start_time != 0) o["root_start_time"] = e.root_start_time;
    o["state"] = e.state;
    o["created_at"] = base::FormatRFC3339Nano(e.created_at);
    o["last_active_at"] = base::FormatRFC3339Nano(e.last_active_at);
    arr.push_back(std::move(o));
  }
  std::string text;
  base::Status st;
  try {
    // Invalid UTF-8 is replaced in the output. With the library's strict default dump would throw,
    // and one bad label would stop the whole catalog from being saved.
    text = arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    st = base::Fail(std::string("encode: ") + ex.what());
  }
  text += "\n";
  // Each step runs only while st is still good, so the first failure is the one reported. The
  // modes give access to the owner alone.
  if (st) st = base::MakeDirs(base::DirName(path_), 0700);
  if (st) st = base::WriteFileAtomic(path_, text, 0600);
  // Each save writes the whole catalog, so the next change tries again
  // with everything; a run of failures is reported once.
  if (!st) {
    if (!save_failed_) {
      log_.Error("session catalog not saved; retrying with the next change",
                 {{"path", path_}, base::ErrAttr(st.error())});
    }
    save_failed_ = true;
  } else if (save_failed_) {
    log_.Info("session catalog saved again", {{"path", path_}});
    save_failed_ = false;
  }
}

void SessionCatalog::fire(const char* event, const CatalogEntry& e) const {
  if (hook_) hook_(event, e.id, e.label, e.provider, e.owner, e.agent_id);
}

// Creates or refreshes an entry. An empty argument keeps the stored value, so a later call without
// a label does not erase the first one. The state becomes "live" whatever it was, but "start" is
// fired only for a new id; bringing back a paused session fires nothing.
void SessionCatalog::upsert(const std::string& id, const std::string& label, const std::string& provider,
                            const std::string& owner, const std::string& agent_id) {
  if (id.empty()) return;
  CatalogEntry copy;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    base::Time t = now_();
    auto it = by_id_.find(id);
    if (it == by_id_.end()) {
      CatalogEntry e;
      e.id = id;
      e.created_at = t;
      it = by_id_.emplace(id, std::move(e)).first;
      created = true;
    }
    CatalogEntry& e = it->second;
    if (!label.empty()) e.label = label;
    if (!provider.empty()) e.provider = provider;
    if (!owner.empty()) e.owner = owner;
    if (!agent_id.empty()) e.agent_id = agent_id;
    e.state = "live";
    e.last_active_at = t;
    saveLocked();
    copy = e;
  }
  // Fired after the lock is released, so a hook that calls back into the catalog does not find mu_
  // held by this call.
  if (created) fire("start", copy);
}

void SessionCatalog::Upsert(const std::string& id, const std::string& label, const std::string& provider,
                            const std::string& owner) {
  // The empty agent_id leaves one that was stored earlier in place.
  upsert(id, label, provider, owner, "");
}

void SessionCatalog::UpsertForAgent(const std::string& id, const std::string& label, const std::string& provider,
                                    const std::string& owner, const std::string& agent_id) {
  upsert(id, label, provider, owner, agent_id);
}

// Leaves state and last_active_at alone, so the session keeps its place in List. An unknown id is
// ignored, not created.
void SessionCatalog::SetSource(const std::string& id, const std::string& source) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  it->second.source = source;
  saveLocked();
}

// Stores the start time next to the pid because the system can reuse a pid. A root of 0 means no
// process and is ignored; any other makes the session live and active now.
void SessionCatalog::SetRoot(const std::string& id, uint32_t root, uint64_t start_time) {
  if (id.empty() || root == 0) return;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  it->second.root_pid = root;
  it->second.root_start_time = start_time;
  it->second.state = "live";
  it->second.last_active_at = now_();
  saveLocked();
}

// Takes the state as given. An "ended" session stays listed until the next start, when load drops
// it. Only "paused" reaches the hook, and it is fired even if the session was paused before.
void SessionCatalog::SetState(const std::string& id, const std::string& state) {
  if (id.empty()) return;
  CatalogEntry copy;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    it->second.state = state;
    it->second.last_active_at = now_();
    saveLocked();
    copy = it->second;
  }
  if (state == "paused") fire("paused", copy);
}

// Works in two locked steps with the hook between them, during which Get and List still show the
// session. ending_ holds the ids on their way out: a second Remove of the same id in that time
// returns at once, so "end" is not fired twice.
void SessionCatalog::Remove(const std::string& id) {
  if (id.empty()) return;
  CatalogEntry copy;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end() || !ending_.insert(id).second) return;
    copy = it->second;
  }
  // The end is on record before the session leaves the catalog.
  fire("end", copy);
  std::lock_guard lock(mu_);
  // Without this, a later session with the same id could not be removed.
  ending_.erase(id);
  if (by_id_.erase(id) > 0) saveLocked();
}

std::optional<CatalogEntry> SessionCatalog::Get(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<CatalogEntry> SessionCatalog::List() const {
  std::vector<CatalogEntry> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, e] : by_id_) out.push_back(e);
  }
  // Most recently active first. The sort is stable, so sessions with equal times stay in the map's
  // order, by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.last_active_at > b.last_active_at; });
  return out;
}

}  // namespace quorvance::broker
