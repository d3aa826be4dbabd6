#include "supervisor/exec_path.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/fs.h"
#include "paths/paths.h"
#include "supervisor/tracees.h"

namespace quorvance::supervisor {
namespace {

// Reads the string at addr page by page, so one near the end of a mapping
// (AT_EXECFN sits at the top of the stack) is not lost to the page past it.
std::string readString(int pid, uint64_t addr) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::string out;
  while (out.size() < PATH_MAX) {
    char buf[4096];
    size_t want = std::min<uint64_t>(sizeof buf, page - (addr % page));
    iovec local{buf, want}, remote{reinterpret_cast<void*>(addr), want};
    ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return {};
    if (const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n))) {
      out.append(buf, static_cast<const char*>(nul) - buf);
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    addr += static_cast<uint64_t>(n);
  }
  return {};
}

// An absolute name as the tracee sees it: below its own root, and
// "/proc/self" and "/dev/fd" naming its own, not the supervisor's.
std::string procView(int pid, const std::string& p) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const char* self : {"/proc/self/", "/proc/thread-self/"}) {
    if (p.starts_with(self)) return proc + "/" + p.substr(std::strlen(self));
  }
  if (p.starts_with("/dev/fd/")) return proc + "/fd/" + p.substr(std::strlen("/dev/fd/"));
  return proc + "/root" + p;
}

NamedPath named(int pid, const std::string& p, int dirfd, const std::string& known = "") {
  // An empty name with a descriptor (execveat's AT_EMPTY_PATH) is the
  // descriptor's file.
  if (p.empty() && dirfd < 0) return {};
  if (!known.empty() && p == known) return NamedPath{p, p};
  std::string base;
  if (p.empty() || p[0] != '/') {
    base = dirfd == AT_FDCWD ? "/proc/" + std::to_string(pid) + "/cwd"
                             : "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(dirfd);
  }
  std::string view = base.empty() ? procView(pid, p) : p.empty() ? base : base + "/" + p;
  NamedPath out;
  if (char* r = ::realpath(view.c_str(), nullptr)) {
    out.resolved = r;
    ::free(r);
  }
  if (base.empty()) {
    out.given = paths::Clean(p);
  } else {
    int err = 0;
    std::string dir = ReadLink(base, &err);
    out.given = err == 0 && !dir.empty() && dir[0] == '/' ? paths::Clean(p.empty() ? dir : dir + "/" + p) : out.resolved;
  }
  return out;
}

}  // namespace

NamedPath ExecNamedPath(int pid, const std::string& exe) {
  auto auxv = base::ReadFile("/proc/" + std::to_string(pid) + "/auxv");
  if (!auxv) return {};
  for (size_t i = 0; i + sizeof(Elf64_auxv_t) <= auxv->size(); i += sizeof(Elf64_auxv_t)) {
    Elf64_auxv_t e;
    std::memcpy(&e, auxv->data() + i, sizeof e);
    if (e.a_type == AT_NULL) break;
    if (e.a_type == AT_EXECFN) return named(pid, readString(pid, e.a_un.a_val), AT_FDCWD, exe);
  }
  return {};
}

NamedPath TraceePath(int pid, uint64_t addr, int dirfd) { return named(pid, readString(pid, addr), dirfd); }

}  // namespace quorvance::supervisor
