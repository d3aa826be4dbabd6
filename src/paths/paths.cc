/*
 * Works out where the daemon's state and the user's own files live, and copies older per-user
 * state into the host-state directory. HostState resolves the directory on first use and caches it
 * under g_mu; File, EnsureHostState and Migrate all go through it, so a later change of
 * environment has no effect on them until ResetForTest clears the cache. The per-user paths are
 * not cached: UserFile and LegacyDir build on UserConfigDir, which reads the environment on each
 * call.
 */
#include "paths/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/fs.h"

namespace quorvance::paths {
namespace {

constexpr const char* kSystemDir = "/var/lib/quorvance";

// The plain config.yaml stays behind: it belongs to the per-user era's
// unsealed policy and is not carried into the host layout.
constexpr std::string_view kLegacyFiles[] = {
    "config.yaml.sealed", "config.yaml.sealed.sig", "config.yaml.pub", "audit.log", "audit.log.pub",
    "quarantine.json",
};

std::mutex g_mu;
std::string g_dir;                     // guarded by g_mu; set once
std::string g_system_dir = kSystemDir;  // guarded by g_mu

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Asked of the kernel rather than tried with a file: a watched agent that
// runs a command of ours would otherwise write into the state directory
// (refused and reported as a write) merely by finding it.
bool writable(const std::string& dir) {
  // The check has a side effect: a missing directory is created, so a system directory that is
  // chosen exists afterwards.
  if (!base::MakeDirs(dir, 0750)) return false;
  // Adding an entry to a directory needs search permission as well as write. AT_EACCESS tests the
  // effective user, the one later opens are judged by; without it the real user would be tested.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

base::Status copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open", errno);
  // O_EXCL makes the call fail if dst has appeared since the caller looked, so nothing is
  // overwritten. The process umask can still remove bits from perm.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (out < 0) {
    // errno is saved first because close may change it.
    int e = errno;
    ::close(in);
    return base::ErrnoError("create", e);
  }
  char buf[65536];
  base::Status st;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::ErrnoError("read", errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. If it accepts 4096 of 65536, off becomes 4096 and the
    // next turn sends the remaining 61440.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = base::ErrnoError("write", errno);
        break;
      }
      off += w;
    }
    // The break after a write error leaves only the inner loop; this one ends the reading too.
    if (!st) break;
  }
  ::close(in);
  // A partial copy is removed, since Migrate skips any name that exists and would take the
  // fragment for a finished file.
  if (!st) {
    ::close(out);
    ::unlink(dst.c_str());
    return st;
  }
  if (::close(out) != 0) return base::ErrnoError("close", errno);
  return {};
}

}  // namespace

// Works on the text alone, as a stack of names, without looking at links on disk. For "a//b/../c"
// it pushes "a", skips the empty element, pushes "b", pops it at ".." and pushes "c", giving
// "a/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // A ".." removes the name before it. With no name left, a relative path keeps it ("../../x"
      // stays as it is) and a rooted one drops it ("/../x" becomes "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string UserHomeDir() {
  // A relative value would name a different file in every working directory.
  if (auto h = env("HOME"); h.starts_with("/")) return Clean(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes is then the starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB; after that,
    // as after any other error, the result is kNoHome.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] == '/') return Clean(found->pw_dir);
    return std::string(kNoHome);
  }
}

base::Result<std::string> UserConfigDir() {
  if (auto x = env("XDG_CONFIG_HOME"); x.starts_with("/")) return Clean(x);
  return base::JoinPath(UserHomeDir(), ".config");
}

std::string UserFile(std::string_view name) {
  // The result is dereferenced unchecked, which holds because UserConfigDir returns a value on
  // both of its paths. If it gains an error return, this must change.
  return base::JoinPath(base::JoinPath(*UserConfigDir(), "quorvance"), name);
}

std::string CredentialsPath() { return UserFile("credentials.json"); }

namespace detail {

std::string ResolveHostState(const std::string& system_dir) {
  // An explicit setting is returned as given: it is neither created nor tested for writing.
  // EnsureHostState does the creating.
  if (auto d = env("QUORVANCE_STATE_DIR"); !d.empty()) return d;
  if (writable(system_dir)) return system_dir;
  // Per-user fallbacks are readable by the user's other tools, hence 0755.
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) {
    // A relative value counts here, unlike in UserConfigDir. The outcome of MakeDirs is dropped,
    // so the returned directory may be missing.
    std::string d = base::JoinPath(x, "quorvance");
    (void)base::MakeDirs(d, 0755);
    return d;
  }
  // Only a home the environment names: the state directory of a process
  // without one is the working directory, as it always was.
  if (auto h = env("HOME"); !h.empty()) {
    std::string d = base::JoinPath(base::JoinPath(h, ".config"), "quorvance");
    (void)base::MakeDirs(d, 0755);
    return d;
  }
  return ".";
}

void ResetForTest(const std::string& system_dir) {
  std::lock_guard lock(g_mu);
  g_dir.clear();
  g_system_dir = system_dir;
}

}  // namespace detail

std::string HostState() {
  std::lock_guard lock(g_mu);
  // An empty g_dir means not yet resolved. The lock is held throughout, so threads that arrive
  // together get one answer.
  if (g_dir.empty()) g_dir = detail::ResolveHostState(g_system_dir);
  return g_dir;
}

std::string File(std::string_view name) { return Clean(base::JoinPath(HostState(), name)); }

base::Status EnsureHostState() {
  std::string dir = HostState();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Fail(dir + " exists but is not a directory");
    return {};
  }
  // Only a missing path leads to creation; other failures, such as a file in the middle of the
  // path, are reported.
  if (errno != ENOENT) return base::ErrnoError("stat " + dir, errno);
  return base::MakeDirs(dir, 0750);
}

base::Result<std::string> LegacyDir() {
  auto u = UserConfigDir();
  if (!u) return base::Fail(u.error());
  return base::JoinPath(*u, "quorvance");
}

MigrateResult Migrate(const std::string& legacy_dir) {
  MigrateResult r;
  if (auto s = EnsureHostState(); !s) {
    r.status = base::Wrap(s.error(), "ensure host state dir");
    return r;
  }
  std::string dir = HostState();
  if (legacy_dir == dir) return r;
  for (std::string_view name : kLegacyFiles) {
    std::string dst = Clean(base::JoinPath(dir, name));
    struct stat st;
    // Whatever already stands at the destination wins, which also lets a run that failed halfway
    // be repeated.
    if (::stat(dst.c_str(), &st) == 0) continue;
    std::string src = Clean(base::JoinPath(legacy_dir, name));
    if (::stat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      r.status = base::ErrnoError("stat legacy " + src, errno);
      return r;
    }
    // By now st describes the source, because the second stat overwrote the first, so the copy
    // gets the legacy file's permission bits.
    if (auto s = copyFile(src, dst, st.st_mode & 0777); !s) {
      r.status = base::Wrap(s.error(), "copy " + src + " \u2192 " + dst);
      return r;
    }
    r.copied.emplace_back(name);
  }
  return r;
}

}  // namespace quorvance::paths
