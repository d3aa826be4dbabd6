/*
 * Prepares the OS account, login profile and work directory for duzo, then copies bundles of files
 * into fresh run directories that can later be removed. StageDuzoBundle is the main path: it
 * ensures the user, then the work directory, opens "runs" below it and passes that descriptor to
 * stageBundleAt, which StageBundleInto also reaches with a directory of the caller's choice. The
 * user has to exist before the work directory is prepared, because the directory is chowned to it.
 * From an opened directory on, work goes through descriptors and openat-style calls instead of
 * full paths, since duzo owns the work directory and can swap names there at any time.
 */
#include "duzo/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "fmt/format.h"

namespace quorvance::duzo {
namespace {

// A login-shell profile; it acts only for the user duzo.
constexpr std::string_view kSeedProfile = R"SH(# duzo-seed.sh, installed by quorvance for the duzo user. Two purposes:
# give `duzo run` a pseudo-terminal when it runs in a real terminal, so
# interactive programs draw, and repair a program build whose eBPF object
# was not produced by seeding the host kernel's vmlinux.h and retrying.
if [ "$(id -un 2>/dev/null)" = "duzo" ]; then
duzo() {
  if [ "$1" != "run" ]; then
    command duzo "$@"
    return $?
  fi
  shift
  __duzo_tty=
  if [ -t 1 ]; then
    __duzo_tty=-t
    for __duzo_a in "$@"; do
      case "$__duzo_a" in -t|--tty|-T|--no-tty) __duzo_tty= ;; esac
    done
  fi
  command duzo run $__duzo_tty "$@"
  __duzo_rc=$?
  __duzo_prog=${1##*/}
  __duzo_dir=
  if [ -n "$__duzo_prog" ]; then
    for __duzo_mk in "$HOME"/.cache/duzo/src/*/Makefile; do
      [ -f "$__duzo_mk" ] || continue
      if awk -v t="$__duzo_prog" '
        { i = index($0, "="); if (i == 0) next
          k = substr($0, 1, i - 1); v = substr($0, i + 1)
          gsub(/^[ \t]+|[ \t]+$/, "", k); gsub(/^[ \t]+|[ \t]+$/, "", v)
          if (k == "TARGET" && v == t) f = 1 }
        END { exit !f }' "$__duzo_mk"; then
        __duzo_dir=${__duzo_mk%/Makefile}
        break
      fi
    done
  fi
  if [ -n "$__duzo_dir" ] && [ -z "$(find "$__duzo_dir" -maxdepth 2 -name '*.bpf.o' 2>/dev/null | head -n 1)" ]; then
    if mkdir -p "$__duzo_dir/include" &&
      bpftool btf dump file /sys/kernel/btf/vmlinux format c >"$__duzo_dir/include/vmlinux.h"; then
      echo "duzo: seeded host vmlinux.h into $__duzo_dir - retrying build" >&2
      command duzo run $__duzo_tty "$@"
      return $?
    fi
  fi
  return $__duzo_rc
}
fi
)SH";

// Tells three outcomes apart: no result at all gives the error's text, a non-negative exit_code
// gives "exit status 1" and the like, and a negative one means the signal field holds the cause.
std::string failText(const base::Result<base::RunResult>& r) {
  if (!r) return r.error().message();
  if (r->exit_code >= 0) return fmt::format("exit status {}", r->exit_code);
  return fmt::format("signal {}", r->signal);
}

void chownRetry(int dirfd, const char* name, Credential c) {
  while (::fchownat(dirfd, name, c.uid, c.gid, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
  }
}

// Removes a directory tree without following a symbolic link anywhere: the
// staged directory belongs to duzo once handed over, and its content may
// have been replaced by links meant to lead the removal elsewhere.
// Nesting deeper than any bundle needs is left in place rather than risk
// the caller's stack.
constexpr int kMaxRemoveDepth = 64;

// Works depth first: the entries go, then the directory itself. A level that is not opened, such
// as depth 65, keeps its content, so its rmdir and those of its parents fail and that branch
// stays.
void removeTreeAt(int parent, const char* name, int depth = 0) {
  int fd = depth > kMaxRemoveDepth ? -1 : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the DIR takes over fd and closedir closes it; only when fdopendir fails does fd
    // still need its own close.
    if (DIR* d = ::fdopendir(fd)) {
      // The names are collected before anything is removed, because deleting entries while readdir
      // walks the same directory may change what it returns.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const auto& n : names) {
        // Unlinking comes first, so a symbolic link is removed itself and never entered. Linux
        // answers EISDIR for a directory and POSIX allows EPERM; just these two lead to the
        // recursion.
        if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
          removeTreeAt(::dirfd(d), n.c_str(), depth + 1);
        }
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// A fresh "bundle-" name: 12 random letters and digits.
std::string bundleDirName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[12];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so each round fills what is left.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string name = "bundle-";
  // The array's final NUL is left out, which gives 62 characters: byte 200 becomes 200 % 62 = 14,
  // the letter "o".
  for (unsigned char c : raw) name.push_back(kChars[c % (sizeof kChars - 1)]);
  return name;
}

base::Status writeBundleFile(int dirfd, const BundleFile& f);

// Stages into the runs directory open as runs_fd (its path is runs_path).
base::Result<StagedBundle> stageBundleAt(int runs_fd, const std::string& runs_path,
                                         const std::vector<BundleFile>& files, std::optional<Credential> owner) {
  std::string name;
  // mkdirat both tests and claims the name in one step. A name already taken is retried with a new
  // one, up to 17 tries in all (attempt 0 to 16); any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    name = bundleDirName();
    if (::mkdirat(runs_fd, name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 16) {
      return base::Wrap(base::ErrnoError("mkdir " + base::JoinPath(runs_path, name), errno).error(), "mkdir run dir");
    }
  }
  // The clean-up removes below its own descriptor of the runs directory, so
  // a link put in place of "runs" later cannot lead it elsewhere.
  auto runs = std::make_shared<base::UniqueFd>(::fcntl(runs_fd, F_DUPFD_CLOEXEC, 0));
  // The lambda holds the name and a share of the duplicated descriptor, so it still works after
  // the caller has closed runs_fd. The duplicate stays open until the last copy of the clean-up is
  // gone.
  auto remove = [runs, name] { removeTreeAt(runs->get(), name.c_str()); };
  std::string dir = base::JoinPath(runs_path, name);
  int dfd = ::openat(runs_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    // errno is kept first because the removal makes system calls that can overwrite it.
    int e = errno;
    remove();
    return base::Wrap(base::ErrnoError("open " + dir, e).error(), "mkdir run dir");
  }
  base::UniqueFd own(dfd);
  for (const auto& f : files) {
    // Names are checked one by one as the files are written, so a bad second name is found when
    // the first file already exists; remove() takes that one away too.
    if (!SafeBundleName(f.name)) {
      remove();
      return base::Fail(fmt::format("unsafe bundle file name: {}", base::Quote(f.name)));
    }
    if (auto st = writeBundleFile(dfd, f); !st) {
      remove();
      return base::Wrap(st.error(), fmt::format("write {}", f.name));
    }
    if (owner) chownRetry(dfd, f.name.c_str(), *owner);
  }
  // The directory is handed over last. Until then it stays mode 0700 under the staging process's
  // user, so another owner cannot enter it and swap a file between its write and chownRetry, which
  // goes by name.
  if (owner) {
    while (::fchown(dfd, owner->uid, owner->gid) != 0 && errno == EINTR) {
    }
  }
  return StagedBundle{dir, remove};
}

// For example, mode 0750 passes when uid owns the directory and fails when root owns it and uid is
// another user.
bool dirTraversableBy(const struct stat& st, uid_t uid) {
  return (st.st_mode & S_IXOTH) || (st.st_uid == uid && (st.st_mode & S_IXUSR));
}

base::Status writeBundleFile(int dirfd, const BundleFile& f) {
  // O_EXCL makes a name that occurs twice in one bundle fail with "File exists" instead of
  // overwriting the first file.
  int fd = ::openat(dirfd, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", errno);
  base::UniqueFd own(fd);
  // The mode given to openat is cut by the umask (077 would leave 0600), so it is set again on the
  // open file.
  if (::fchmod(fd, 0644) != 0) return base::ErrnoError("chmod", errno);
  std::string_view left = f.content;
  // write may take only part of the data: if it accepts 4 of 10 bytes, the next round sends the
  // other 6. Empty content skips the loop and leaves an empty file.
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view SeedProfileText() { return kSeedProfile; }

base::Status EnsureDuzoSeedProfile() {
  // A file that is missing or cannot be read counts as different and is written; a matching one
  // keeps its inode and modification time.
  if (auto cur = base::ReadFile(kSeedProfilePath); cur && *cur == kSeedProfile) return {};
  // Written whole: a login shell starting meanwhile reads the old text or
  // the new one, never half of it.
  return base::WriteFileAtomic(kSeedProfilePath, kSeedProfile, 0644);
}

std::string DuzoUserHome(const std::string& user) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 for an unknown user too and then leaves found null, so both are tested.
  // pw_dir points into buf and is copied into the returned string before buf goes away.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return "/home/" + user;
}

std::optional<Credential> RunAsCredential(const std::string& user) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A failed lookup and an unknown user both give none, so EnsureDuzoUser runs useradd in either
  // case.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Credential{found->pw_uid, found->pw_gid};
}

base::Status EnsureDuzoUser() {
  if (RunAsCredential(kUser)) return {};
  auto r = base::RunProcess(base::RunOptions{.argv = {"useradd", "-r", "-m", kUser}, .merge_output = true});
  if (!r || !r->ok()) {
    return base::Fail(fmt::format("create duzo user: {}: {}", base::TrimSpace(r ? r->out : ""), failText(r)));
  }
  return {};
}

// Checks path itself first, then each parent. A missing path or one that is not a directory gives
// false. The walk also ends where DirName returns its own argument, so a relative path cannot loop
// forever.
bool PathTraversableBy(const std::string& path, uid_t uid) {
  for (std::string p = path;; p = base::DirName(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !dirTraversableBy(st, uid)) return false;
    if (p == "/" || p.empty() || base::DirName(p) == p) return true;
  }
}

base::Status EnsureDuzoWorkDir() {
  if (auto st = base::MakeDirs(kWorkDir, 0750); !st) return base::Wrap(st.error(), "mkdir work dir");
  auto cred = RunAsCredential(kUser);
  // Only an ancestor duzo cannot enter gains others-execute; set-id, sticky
  // and every other bit stay as they were.
  for (std::string a = base::DirName(kWorkDir); a != "/" && !a.empty(); a = base::DirName(a)) {
    struct stat st;
    if (::stat(a.c_str(), &st) != 0) continue;
    // Without a known user only the others-execute bit counts. A root-owned /var/lib with mode
    // 05750 becomes 05751, while a parent with mode 0700 owned by duzo is left alone.
    if (cred ? dirTraversableBy(st, cred->uid) : (st.st_mode & S_IXOTH) != 0) continue;
    (void)::chmod(a.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
  if (!cred) return base::Fail("resolve duzo user to chown work dir");
  // Ownership is changed through a descriptor opened with O_NOFOLLOW, so a link in place of the
  // work directory fails here instead of having its target chowned.
  auto fd = OpenDuzoWorkDir();
  if (!fd) return base::Wrap(fd.error(), "chown work dir");
  base::UniqueFd own(*fd);
  if (::fchown(*fd, cred->uid, cred->gid) != 0) {
    return base::Wrap(base::ErrnoError(fmt::format("chown {}", kWorkDir), errno).error(), "chown work dir");
  }
  return {};
}

// O_NOFOLLOW covers only the last component of the path; links among the ancestors are still
// followed.
base::Result<int> OpenDuzoWorkDir() {
  int fd = ::open(kWorkDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", kWorkDir), errno);
  return fd;
}

base::Result<int> OpenDirBelow(int dirfd, std::string_view rel) {
  // Starting from a duplicate lets the loop close each level as it descends without touching the
  // caller's dirfd. It also means that an empty rel or "." still returns a descriptor the caller
  // owns.
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return base::ErrnoError("dup", errno);
  for (const auto& part : base::Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    // O_NOFOLLOW does not stop "..", which is a real directory entry, so it is refused by name.
    if (part == "..") {
      ::close(cur);
      return base::Fail(fmt::format("open {}: path leaves the directory", rel));
    }
    int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    int e = errno;
    ::close(cur);
    if (next < 0) return base::ErrnoError(fmt::format("open {}", rel), e);
    cur = next;
  }
  return cur;
}

base::Status WriteFileAt(int dirfd, const std::string& name, std::string_view content, mode_t mode,
                         std::optional<Credential> owner) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the writer.
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open " + name, errno);
  base::UniqueFd own(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat " + name, errno);
  // The open descriptor is examined, not the name, so the file checked is the file written. A link
  // count above 1 means that the same content is reachable under another name, perhaps outside
  // this directory.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return base::Fail(fmt::format("write {}: not a plain file", name));
  // Clears O_NONBLOCK, needed only for the open; F_SETFL leaves the access mode as it is.
  if (::fcntl(fd, F_SETFL, 0) != 0) return base::ErrnoError("fcntl " + name, errno);
  // Truncation waits until the checks have passed. With O_TRUNC in the open call, a hard-linked
  // file would be emptied before it could be refused.
  if (::ftruncate(fd, 0) != 0) return base::ErrnoError("truncate " + name, errno);
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + name, errno);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // openat applies mode only to a file it creates, and through the umask; this also brings a
  // rewritten 0600 file to the requested mode.
  if (::fchmod(fd, mode) != 0) return base::ErrnoError("chmod " + name, errno);
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) return base::ErrnoError("chown " + name, errno);
  return {};
}

void RemoveTreeAt(int parent, const std::string& name) { removeTreeAt(parent, name.c_str()); }

bool SafeBundleName(std::string_view name) {
  if (name.empty() || name.size() >= 256 || name == "." || name == "..") return false;
  // The search for ".." refuses it anywhere in the name, so "x..y" fails while ".a" and "a.b.c"
  // pass.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

base::Result<StagedBundle> StageBundleInto(const std::string& runs_dir, const std::vector<BundleFile>& files,
                                           std::optional<Credential> owner) {
  if (files.empty()) return base::Fail("empty bundle");
  // Mode 0751 lets the bundle's owner pass through to its own directory without being able to list
  // the others.
  if (auto st = base::MakeDirs(runs_dir, 0751); !st) return base::Wrap(st.error(), "mkdir runs dir");
  int rfd = ::open(runs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return base::Wrap(base::ErrnoError("open " + runs_dir, errno).error(), "mkdir runs dir");
  base::UniqueFd own(rfd);
  return stageBundleAt(rfd, runs_dir, files, owner);
}

base::Result<StagedBundle> StageDuzoBundle(const std::vector<BundleFile>& files) {
  // Tested before the user and directories are made, so an empty bundle changes nothing on the
  // host.
  if (files.empty()) return base::Fail("empty bundle");
  if (auto st = EnsureDuzoUser(); !st) return base::Fail(st.error());
  if (auto st = EnsureDuzoWorkDir(); !st) return base::Fail(st.error());
  auto wfd = OpenDuzoWorkDir();
  if (!wfd) return base::Wrap(wfd.error(), "mkdir runs dir");
  base::UniqueFd work(*wfd);
  // "runs" lies in the duzo-owned directory: made and entered relative to
  // it, a link planted in its place is refused.
  if (::mkdirat(*wfd, "runs", 0751) != 0 && errno != EEXIST) {
    return base::Wrap(base::ErrnoError("mkdir runs", errno).error(), "mkdir runs dir");
  }
  // A link named "runs" makes mkdirat report EEXIST, which is accepted above; this open is the
  // step that refuses it.
  auto rfd = OpenDirBelow(*wfd, "runs");
  if (!rfd) return base::Wrap(rfd.error(), "mkdir runs dir");
  base::UniqueFd runs(*rfd);
  return stageBundleAt(*rfd, base::JoinPath(kWorkDir, "runs"), files, RunAsCredential(kUser));
}

}  // namespace quorvance::duzo
