#pragma once
// The daemon's roster holder: one file ("org-roster.cbor" in the host-state
// directory), one lock around each snapshot and each merge-and-save, and a
// snapshot cache keyed by the file's identity so that handshakes and gate
// decisions neither decode the file nor check its signatures each time.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "org/records.h"
#include "org/views.h"

namespace quorvance::org::store {

inline constexpr std::string_view kRosterFile = "org-roster.cbor";

class RosterStore {
 public:
  explicit RosterStore(std::string path) : path_(std::move(path)) {}
  RosterStore(const RosterStore&) = delete;
  RosterStore& operator=(const RosterStore&) = delete;

  // The stored roster; a missing file is an empty roster. The value is
  // shared and never changes; a later merge makes a new one.
  base::Result<std::shared_ptr<const Roster>> Snapshot();
  // The verified views of the stored roster, kept with the cached snapshot:
  // queries on them check signatures once per file version. Shared and
  // safe to query from any thread.
  base::Result<std::shared_ptr<const RosterViews>> Views();
  // Called with the stored roster and the merged one before the file is
  // written; an error stops the merge and is returned.
  using BeforeSave = std::function<base::Status(const Roster& previous, const Roster& merged)>;
  // Merges incoming into the file (load, reconcile, save). On error the
  // file is unchanged.
  base::Result<Roster> Merge(const Roster& incoming, const BeforeSave& before_save = nullptr);
  const std::string& Path() const { return path_; }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  base::Result<std::optional<Identity>> stat() const;
  // Brings the cache up to the file; mu_ held. Returns the views of the
  // stored roster (uncached when the file vanished during the read).
  base::Result<std::shared_ptr<const RosterViews>> refresh();
  void keep(std::shared_ptr<const Roster> r, std::optional<Identity> ident);

  const std::string path_;
  std::mutex mu_;                          // held for each snapshot and each merge
  std::optional<Identity> cached_ident_;   // guarded by mu_; nullopt: file was missing
  std::shared_ptr<const Roster> cached_;   // guarded by mu_
  std::shared_ptr<const RosterViews> cached_views_;  // guarded by mu_; views of cached_
};

}  // namespace quorvance::org::store
