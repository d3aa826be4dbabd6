/*
 * Keeps prompts in files that only the current user can read. Writing makes the folder if needed,
 * opens it and checks the opened descriptor, then creates the file relative to that descriptor, so
 * a path swapped in between has no effect. Clearing goes through the same folder check before it
 * removes anything.
 */
#include "localmodel/prompt_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace quorvance::localmodel {
namespace {

// The id becomes a file name. Without "/" or "." it cannot lead out of the folder.
bool promptID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The folder opened without following a link; only a directory of this
// user's whose mode gives nobody else anything.
base::Result<int> openPrivateDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + dir, errno);
  base::UniqueFd own(fd);
  // Examines the descriptor, not the path, so what is checked is what the caller goes on to use.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(dir + ": not a private directory");
  }
  // Hands the descriptor to the caller; on the earlier returns own closes it.
  return own.release();
}

}  // namespace

base::Result<std::string> WritePromptFile(const std::string& dir, std::string_view id, std::string_view prompt) {
  if (dir.empty() || dir.front() != '/') return base::Fail("prompt folder " + dir + " is not an absolute path");
  if (!promptID(id)) return base::Fail("invalid prompt id");
  if (auto st = base::MakeDirs(dir, 0700, false, 0750); !st) return base::Fail(st.error());
  // One of ours made looser by hand is made private again; anyone else's
  // is refused below.
  if (struct stat st{}; ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                        (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), 0700);
  }
  auto dfd = openPrivateDir(dir);
  if (!dfd) return base::Fail(dfd.error());
  base::UniqueFd d(*dfd);
  const std::string name = std::string(id) + ".md";
  const std::string path = base::JoinPath(dir, name);
  // O_EXCL makes an existing name an error, so an id cannot be reused while its file remains.
  int fd = ::openat(d.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("create " + path, errno);
  base::UniqueFd own(fd);
  auto fail = [&](std::string_view step) {
    // Saved first, because unlinkat may change errno.
    int e = errno;
    (void)::unlinkat(d.get(), name.c_str(), 0);
    return base::ErrnoError(std::string(step) + " " + path, e);
  };
  // The umask can take bits away from the mode given to openat; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  // write may take only part of the text, so the loop goes on with what is left.
  for (std::string_view left = prompt; !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    left.remove_prefix(static_cast<size_t>(n));
  }
  return path;
}

size_t ClearStalePrompts(const std::string& dir, std::chrono::system_clock::time_point before) {
  auto dfd = openPrivateDir(dir);
  if (!dfd) return 0;
  // On success the stream owns the descriptor and closedir closes it.
  DIR* d = ::fdopendir(*dfd);
  if (!d) {
    ::close(*dfd);
    return 0;
  }
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // A bare ".md" has no id and is skipped.
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (changed >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace quorvance::localmodel
