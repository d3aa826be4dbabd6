#include "supervisor/exec_path.h"

#include <elf.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/magic.h>

#include "base/fs.h"
#include "supervisor/supervisor.h"
#include "supervisor/tracees.h"

namespace quorvance::supervisor {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// What the kernel reads of a script to find its interpreter.
constexpr size_t kScriptHead = 256;

base::Error fail(std::string_view step, int err) { return base::Error(std::string(step) + ": " + base::ErrnoText(err)); }

std::optional<FileId> idOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return IdOf(st);
}

bool onProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Puts a name's components in front of those still to walk.
void pushFront(std::deque<std::string>& rest, std::string_view name) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > start) parts.emplace_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::optional<std::string> readLinkAt(int dirfd, const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The name looked up by the kernel from start in one call, where that
// lookup is the walk of OpenAsTracee: it stays on start's own file system
// (so it never enters /proc, where "self" would be this process, nor
// follows a descriptor's link) and never goes above start, which for an
// absolute name is the process's root (".." stops there, as in the walk).
// The file, or the errno of a name missing on that file system (the walk
// would miss it too), or nothing: the walk then decides.
std::optional<base::Result<OwnedFd>> lookupInMount(int start, std::string_view name, bool absolute) {
  if (onProc(start)) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | (absolute ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
  const std::string n(name);
  int fd = static_cast<int>(::syscall(SYS_openat2, start, n.c_str(), &how, sizeof how));
  if (fd >= 0) return OwnedFd(fd);
  if (errno == ENOENT || errno == ENOTDIR) return base::Fail(fail("resolve " + n, errno));
  return std::nullopt;
}

base::Result<TraceeFile> describe(OwnedFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(fail("stat", errno));
  TraceeFile out;
  out.id = IdOf(st);
  out.ctime = st.st_ctim;
  out.regular = S_ISREG(st.st_mode);
  int err = 0;
  out.path = ReadLink("/proc/self/fd/" + std::to_string(fd.get()), &err);
  if (err != 0) return base::Fail(fail("name the file", err));
  out.fd = std::move(fd);
  return out;
}

}  // namespace

std::optional<FileId> FileIdOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

// Whether no user but root can change the file, or the folder's entry.
bool rootAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

base::Result<TraceeFile> OpenAsTracee(int pid, std::string_view name, int dirfd, bool* root_fixed) {
  bool fixed = true;
  if (pid <= 0) return base::Fail("no process");
  if (name.size() >= PATH_MAX) return base::Fail(fail("resolve", ENAMETOOLONG));
  const std::string proc = "/proc/" + std::to_string(pid);
  OwnedFd root(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return base::Fail(fail("open the process's root", errno));
  const bool absolute = !name.empty() && name[0] == '/';
  OwnedFd cur;
  // Most names stay on the root's file system: one lookup by the kernel.
  // Whether root alone fixes the name is told only by the walk, folder by
  // folder.
  const bool fast = root_fixed == nullptr;
  if (absolute) {
    if (auto found = fast ? lookupInMount(root.get(), name, true) : std::nullopt) {
      if (!*found) return base::Fail(found->error());
      return describe(std::move(**found));
    }
    cur = OwnedFd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  } else if (dirfd == AT_FDCWD) {
    cur = OwnedFd(::open((proc + "/cwd").c_str(), O_PATH | O_CLOEXEC));
  } else {
    cur = OwnedFd(::open((proc + "/fd/" + std::to_string(dirfd)).c_str(), O_PATH | O_CLOEXEC));
  }
  if (cur.get() < 0) return base::Fail(fail("open the lookup's start", errno));
  if (fast && !absolute && !name.empty()) {
    if (auto found = lookupInMount(cur.get(), name, false)) {
      if (!*found) return base::Fail(found->error());
      return describe(std::move(**found));
    }
  }
  auto root_id = idOfFd(root.get());
  if (!root_id) return base::Fail(fail("stat the process's root", errno));
  std::deque<std::string> rest;
  pushFront(rest, name);
  int links = 0;
  while (!rest.empty()) {
    std::string c = std::move(rest.front());
    rest.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (idOfFd(cur.get()) == root_id) continue;  // never above the process's root
      OwnedFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) return base::Fail(fail("resolve ..", errno));
      cur = std::move(up);
      continue;
    }
    OwnedFd next(::openat(cur.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return base::Fail(fail("resolve " + c, errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return base::Fail(fail("stat " + c, errno));
    if (root_fixed && fixed) {
      struct stat dir {};
      fixed = ::fstat(cur.get(), &dir) == 0 && dir.st_uid == 0 &&
              (rootAlone(dir) || ((dir.st_mode & S_ISVTX) != 0 && st.st_uid == 0));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return base::Fail(fail("resolve " + c, ELOOP));
      const bool proc_link = onProc(cur.get());
      if (proc_link) fixed = false;
      if (proc_link && (c == "self" || c == "thread-self")) {
        // The process's own, not the supervisor's.
        std::string tgid = std::to_string(TidToTgid(pid));
        pushFront(rest, c == "self" ? tgid : tgid + "/task/" + std::to_string(pid));
        continue;
      }
      auto target = readLinkAt(cur.get(), c);
      if (proc_link && (!target || (!target->starts_with("self") && !target->starts_with("thread-self")))) {
        // A descriptor, working directory, root or program link: the kernel
        // hands over the file itself, whoever opens it.
        OwnedFd file(::openat(cur.get(), c.c_str(), O_PATH | O_CLOEXEC));
        if (file.get() < 0) return base::Fail(fail("resolve " + c, errno));
        cur = std::move(file);
        continue;
      }
      if (!target) return base::Fail(fail("read link " + c, errno));
      if (!target->empty() && (*target)[0] == '/') {
        OwnedFd top(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        if (top.get() < 0) return base::Fail(fail("resolve " + c, errno));
        cur = std::move(top);
      }
      pushFront(rest, *target);
      continue;
    }
    cur = std::move(next);
  }
  if (root_fixed) {
    struct stat st {};
    *root_fixed = fixed && ::fstat(cur.get(), &st) == 0 && rootAlone(st);
  }
  return describe(std::move(cur));
}

base::Result<TraceeFile> OpenProgramOf(int pid) {
  OwnedFd fd(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(fail("open the program", errno));
  return describe(std::move(fd));
}

std::string TraceeTargetPath(int pid, const std::string& name, int dirfd) {
  if (auto f = OpenAsTracee(pid, name, dirfd)) return f->path;
  std::string_view n = name;
  while (n.size() > 1 && n.back() == '/') n.remove_suffix(1);
  size_t slash = n.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(n.substr(0, slash == 0 ? 1 : slash));
  std::string base(slash == std::string_view::npos ? n : n.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") return name;
  auto d = OpenAsTracee(pid, dir, dirfd);
  if (!d) return name;
  return d->path == "/" ? "/" + base : d->path + "/" + base;
}

// Reads the string page by page, so one near the end of a mapping (AT_EXECFN
// sits at the top of the stack) is not lost to the page past it.
std::optional<std::string> ReadTraceeString(int pid, uint64_t addr) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::string out;
  while (out.size() < PATH_MAX) {
    char buf[4096];
    size_t want = std::min<uint64_t>(sizeof buf, page - (addr % page));
    iovec local{buf, want}, remote{reinterpret_cast<void*>(addr), want};
    ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return std::nullopt;
    if (const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n))) {
      out.append(buf, static_cast<const char*>(nul) - buf);
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    addr += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

base::Result<std::optional<TraceeFile>> ProgramInterpreterOf(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  auto auxv = base::ReadFile(proc + "/auxv");
  if (!auxv) return base::Fail("cannot read its auxiliary vector");
  uint64_t base = 0;
  for (size_t i = 0; i + sizeof(Elf64_auxv_t) <= auxv->size(); i += sizeof(Elf64_auxv_t)) {
    Elf64_auxv_t e;
    std::memcpy(&e, auxv->data() + i, sizeof e);
    if (e.a_type == AT_NULL) break;
    if (e.a_type == AT_BASE) base = e.a_un.a_val;
  }
  if (base == 0) return std::nullopt;  // no interpreter: a static program
  auto maps = base::ReadFile(proc + "/maps");
  if (!maps) return base::Fail("cannot read its mappings");
  // "start-end perms offset major:minor inode path"
  for (std::string_view rest = *maps; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    unsigned long long start = 0, end = 0, off = 0, ino = 0;
    unsigned maj = 0, min = 0;
    int path_at = -1;
    std::string l(line);
    if (std::sscanf(l.c_str(), "%llx-%llx %*4s %llx %x:%x %llu %n", &start, &end, &off, &maj, &min, &ino, &path_at) <
            6 ||
        start != base) {
      continue;
    }
    if (path_at < 0 || ino == 0) return base::Fail("its interpreter is mapped from no file");
    std::string path = l.substr(static_cast<size_t>(path_at));
    auto f = OpenAsTracee(pid, path);
    if (!f) return base::Fail("cannot open its interpreter " + path + ": " + f.error().message());
    if (f->id != FileId{static_cast<uint64_t>(makedev(maj, min)), ino}) {
      return base::Fail("its interpreter " + path + " is no longer the file it loaded");
    }
    return std::optional<TraceeFile>(std::move(*f));
  }
  return base::Fail("its interpreter is not mapped");
}

std::optional<std::string> ExecNameOf(int pid) {
  auto auxv = base::ReadFile("/proc/" + std::to_string(pid) + "/auxv");
  if (!auxv) return std::nullopt;
  for (size_t i = 0; i + sizeof(Elf64_auxv_t) <= auxv->size(); i += sizeof(Elf64_auxv_t)) {
    Elf64_auxv_t e;
    std::memcpy(&e, auxv->data() + i, sizeof e);
    if (e.a_type == AT_NULL) break;
    if (e.a_type == AT_EXECFN) return ReadTraceeString(pid, e.a_un.a_val);
  }
  return std::nullopt;
}

std::optional<std::string> ScriptInterpreter(const TraceeFile& f) {
  if (!f.regular) return std::nullopt;
  OwnedFd fd(::open(("/proc/self/fd/" + std::to_string(f.fd.get())).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  char buf[kScriptHead];
  ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string_view head(buf + 2, static_cast<size_t>(n) - 2);
  if (size_t nl = head.find('\n'); nl != std::string_view::npos) head = head.substr(0, nl);
  size_t start = head.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  head.remove_prefix(start);
  size_t end = head.find_first_of(std::string_view(" \t\0", 3));
  std::string interp(head.substr(0, end));
  if (interp.empty()) return std::nullopt;
  return interp;
}

}  // namespace quorvance::supervisor
