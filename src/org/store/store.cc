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

base::Result<std::shared_ptr<const Roster>> RosterStore::Snapshot() {
  std::lock_guard lock(mu_);
  auto ident = stat();
  if (!ident) return std::unexpected(ident.error());
  if (cached_ && *ident == cached_ident_) return cached_;
  if (!*ident) {
    cached_ = std::make_shared<const Roster>();
    cached_ident_.reset();
    return cached_;
  }
  auto loaded = LoadRoster(path_);
  if (!loaded) {
    if (loaded.error().Is(base::kNotExist)) return std::make_shared<const Roster>();
    return std::unexpected(loaded.error());
  }
  // The file is replaced whole by rename, so a change between the stat and
  // the read shows as a new identity on the next call.
  cached_ = std::make_shared<const Roster>(std::move(*loaded));
  cached_ident_ = *ident;
  return cached_;
}

base::Result<Roster> RosterStore::Merge(const Roster& incoming) {
  std::lock_guard lock(mu_);
  auto merged = MergeSave(path_, incoming);
  if (!merged) return merged;
  auto ident = stat();
  if (ident && *ident) {
    cached_ = std::make_shared<const Roster>(*merged);
    cached_ident_ = *ident;
  } else {
    cached_.reset();
  }
  return merged;
}

}  // namespace quorvance::org::store
