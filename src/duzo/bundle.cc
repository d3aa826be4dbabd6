#include "duzo/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void removeTreeAt(int parent, const char* name, int depth = 0) {
  int fd = depth > kMaxRemoveDepth ? -1 : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const auto& n : names) {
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

void removeTree(const std::string& path) {
  removeTreeAt(AT_FDCWD, path.c_str());
}

base::Status writeBundleFile(int dirfd, const BundleFile& f) {
  int fd = ::openat(dirfd, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", errno);
  base::UniqueFd own(fd);
  if (::fchmod(fd, 0644) != 0) return base::ErrnoError("chmod", errno);
  std::string_view left = f.content;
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
  if (auto cur = base::ReadFile(kSeedProfilePath); cur && *cur == kSeedProfile) return {};
  // Written whole: a login shell starting meanwhile reads the old text or
  // the new one, never half of it.
  return base::WriteFileAtomic(kSeedProfilePath, kSeedProfile, 0644);
}

std::string DuzoUserHome(const std::string& user) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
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
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Credential{found->pw_uid, found->pw_gid};
}

base::Status EnsureDuzoUser() {
  if (!RunAsCredential(kUser)) {
    auto r = base::RunProcess(base::RunOptions{.argv = {"useradd", "-r", "-m", kUser}, .merge_output = true});
    if (!r || !r->ok()) {
      return base::Fail(fmt::format("create duzo user: {}: {}", base::TrimSpace(r ? r->out : ""), failText(r)));
    }
  }
  // The dnssnoop build runs docker as duzo.
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  if (::getgrnam_r("docker", &gr, buf.data(), buf.size(), &found) == 0 && found) {
    (void)base::RunProcess(base::RunOptions{.argv = {"usermod", "-aG", "docker", kUser}, .merge_output = true});
  }
  return {};
}

base::Status EnsureDuzoWorkDir() {
  if (auto st = base::MakeDirs(kWorkDir, 0750); !st) return base::Wrap(st.error(), "mkdir work dir");
  for (std::string a = base::DirName(kWorkDir); a != "/" && !a.empty(); a = base::DirName(a)) {
    struct stat st;
    if (::stat(a.c_str(), &st) != 0 || (st.st_mode & S_IXOTH)) continue;
    (void)::chmod(a.c_str(), (st.st_mode & 0777) | S_IXOTH);
  }
  auto cred = RunAsCredential(kUser);
  if (!cred) return base::Fail("resolve duzo user to chown work dir");
  if (::lchown(kWorkDir, cred->uid, cred->gid) != 0) {
    return base::Wrap(base::ErrnoError(fmt::format("chown {}", kWorkDir), errno).error(), "chown work dir");
  }
  return {};
}

bool SafeBundleName(std::string_view name) {
  if (name.empty() || name.size() >= 256 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

base::Result<StagedBundle> StageBundleInto(const std::string& runs_dir, const std::vector<BundleFile>& files,
                                           std::optional<Credential> owner) {
  if (files.empty()) return base::Fail("empty bundle");
  if (auto st = base::MakeDirs(runs_dir, 0751); !st) return base::Wrap(st.error(), "mkdir runs dir");
  std::string tmpl = base::JoinPath(runs_dir, "bundle-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Wrap(base::ErrnoError("mkdtemp", errno).error(), "mkdir run dir");
  std::string dir = tmpl;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    int e = errno;
    removeTree(dir);
    return base::Wrap(base::ErrnoError("open " + dir, e).error(), "mkdir run dir");
  }
  base::UniqueFd own(dfd);
  for (const auto& f : files) {
    if (!SafeBundleName(f.name)) {
      removeTree(dir);
      return base::Fail(fmt::format("unsafe bundle file name: {}", base::Quote(f.name)));
    }
    if (auto st = writeBundleFile(dfd, f); !st) {
      removeTree(dir);
      return base::Wrap(st.error(), fmt::format("write {}", f.name));
    }
    if (owner) chownRetry(dfd, f.name.c_str(), *owner);
  }
  if (owner) {
    while (::fchown(dfd, owner->uid, owner->gid) != 0 && errno == EINTR) {
    }
  }
  return StagedBundle{dir, [dir] { removeTree(dir); }};
}

base::Result<StagedBundle> StageDuzoBundle(const std::vector<BundleFile>& files) {
  if (files.empty()) return base::Fail("empty bundle");
  if (auto st = EnsureDuzoUser(); !st) return base::Fail(st.error());
  if (auto st = EnsureDuzoWorkDir(); !st) return base::Fail(st.error());
  return StageBundleInto(base::JoinPath(kWorkDir, "runs"), files, RunAsCredential(kUser));
}

}  // namespace quorvance::duzo
