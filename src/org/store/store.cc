/*
 * Keeps the last decoded roster and its verified views for as long as the file's device, inode,
 * size and mtime stay the same. Snapshot() and Views() take mu_ and go through refresh(), which
 * stats the file first and decodes it only when that identity has changed. Merge() holds the same
 * lock from load to save, then caches its own result so that the next read need not decode it.
 */
#include "org/store/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "org/codec.h"
#include "org/roster.h"

namespace quorvance::org::store {

base::Result<std::optional<RosterStore::Identity>> RosterStore::stat() const {
  struct ::stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Identity>();
    return base::ErrnoError("stat " + path_, errno);
  }
  return std::optional<Identity>(Identity{st.st_dev, st.st_ino, st.st_size,
                                          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec});
}

void RosterStore::keep(std::shared_ptr<const Roster> r, std::optional<Identity> ident) {
  cached_views_ = std::make_shared<const RosterViews>(r);
  cached_ = std::move(r);
  cached_ident_ = ident;
}

base::Result<std::shared_ptr<const RosterViews>> RosterStore::refresh() {
  auto ident = stat();
  if (!ident) return std::unexpected(ident.error());
  // Both sides are optionals, so a file still missing matches the nullopt kept for it. cached_ is
  // tested as well because cached_ident_ is also nullopt before the first load.
  if (cached_ && *ident == cached_ident_) return cached_views_;
  if (!*ident) {
    keep(std::make_shared<const Roster>(), std::nullopt);
    return cached_views_;
  }
  auto loaded = LoadRoster(path_);
  if (!loaded) {
    // Not kept: ident describes the file that has just gone, not this empty roster.
    if (loaded.error().Is(base::kNotExist)) return std::make_shared<const RosterViews>(std::make_shared<const Roster>());
    return std::unexpected(loaded.error());
  }
  // The file is replaced whole by rename, so a change between the stat and
  // the read shows as a new identity on the next call.
  keep(std::make_shared<const Roster>(std::move(*loaded)), *ident);
  return cached_views_;
}

base::Result<std::shared_ptr<const Roster>> RosterStore::Snapshot() {
  std::lock_guard lock(mu_);
  auto views = refresh();
  if (!views) return std::unexpected(views.error());
  // The views share ownership of their roster.
  return std::shared_ptr<const Roster>(*views, &(*views)->roster());
}

base::Result<std::shared_ptr<const RosterViews>> RosterStore::Views() {
  std::lock_guard lock(mu_);
  return refresh();
}

base::Result<Roster> RosterStore::Merge(const Roster& incoming, const BeforeSave& before_save) {
  std::lock_guard lock(mu_);
  base::Result<Roster> merged;
  if (!before_save) {
    merged = MergeSave(path_, incoming);
  } else {
    Roster local;
    if (auto loaded = LoadRoster(path_)) {
      local = std::move(*loaded);
    } else if (loaded.error().Is(base::kNotExist)) {
      local.org = incoming.org;
    } else {
      return base::Fail(loaded.error());
    }
    merged = Reconcile(local, incoming);
    if (!merged) return merged;
    // Runs between reconcile and save, so an error here leaves both file and cache untouched.
    if (auto st = before_save(local, *merged); !st) return base::Fail(st.error());
    if (auto st = SaveRoster(path_, *merged); !st) return base::Fail(st.error());
  }
  if (!merged) return merged;
  auto ident = stat();
  if (ident && *ident) {
    keep(std::make_shared<const Roster>(*merged), *ident);
  } else {
    // With cached_ null, the next refresh() reloads whatever the old cached_ident_ says.
    cached_.reset();
    cached_views_.reset();
  }
  return merged;
}

}  // namespace quorvance::org::store
