#pragma once
// The persistent record of agent sessions ("sessions.json" in the host-state
// directory): which sessions exist, who started them and in what state.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"

namespace quorvance::broker {

struct CatalogEntry {
  std::string id;
  std::string label;
  std::string provider;
  std::string owner;
  std::string agent_id;
  std::string source;
  uint32_t root_pid = 0;
  // Start time of the root process (clock ticks since boot); with root_pid it
  // names one process, so a pid reused after a restart is never signalled.
  uint64_t root_start_time = 0;
  std::string state;
  base::Time created_at{};
  base::Time last_active_at{};
};

// Reports "start", "paused" and "end" with the entry's id, label, provider,
// owner and agent id.
using CatalogHook = std::function<void(const std::string& event, const std::string& id, const std::string& label,
                                       const std::string& provider, const std::string& owner,
                                       const std::string& agent_id)>;

class SessionCatalog {
 public:
  // Loads path (empty: memory only). A file that cannot be read or decoded
  // is renamed aside to "<path>.corrupt-<unix time>" with a warning, and
  // the catalog starts empty.
  explicit SessionCatalog(std::string path, base::Logger log = base::Logger());

  // Installed before any other use.
  void SetHook(CatalogHook hook);
  void setClock(std::function<base::Time()> now);

  void Upsert(const std::string& id, const std::string& label, const std::string& provider, const std::string& owner);
  void UpsertForAgent(const std::string& id, const std::string& label, const std::string& provider,
                      const std::string& owner, const std::string& agent_id);
  void SetSource(const std::string& id, const std::string& source);
  // Records the root process with its start time (0 when it cannot be read).
  void SetRoot(const std::string& id, uint32_t root, uint64_t start_time);
  void SetState(const std::string& id, const std::string& state);
  void Remove(const std::string& id);
  std::optional<CatalogEntry> Get(const std::string& id) const;
  // Most recently active first.
  std::vector<CatalogEntry> List() const;

 private:
  void upsert(const std::string& id, const std::string& label, const std::string& provider, const std::string& owner,
              const std::string& agent_id);
  void load();
  void saveLocked();
  void fire(const char* event, const CatalogEntry& e) const;

  const std::string path_;
  const base::Logger log_;
  CatalogHook hook_;  // set before use
  std::function<base::Time()> now_;  // set before use
  mutable std::mutex mu_;
  std::map<std::string, CatalogEntry> by_id_;  // guarded by mu_
  std::set<std::string> ending_;  // guarded by mu_; ids whose "end" is being reported
  bool save_failed_ = false;       // guarded by mu_; the last save failed
};

}  // namespace quorvance::broker
