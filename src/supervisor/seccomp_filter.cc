#include "supervisor/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvance::supervisor {
namespace {

constexpr long kNrIoctl = 16, kNrClone = 56, kNrUnshare = 272, kNrClone3 = 435;
constexpr long kX32Bit = 0x40000000;

// Calls refused outright with EPERM:
// - kernel code in and out (module loading and unloading, kexec): unloading
//   has no kernel hook the daemon could decide, and a tree under `run` (root
//   agents included) has no business with any of them;
// - changing what a path names (the mount family, pivot_root, chroot) and
//   entering another process's namespaces (setns): beside the no-op
//   enforcer the exec gate reads a program's name, which a bind mount or a
//   new root would change under it, and the kernel object decides paths as
//   the host's mount namespace renders them.
constexpr long kRefused[] = {
    175,  // init_module
    313,  // finit_module
    176,  // delete_module
    246,  // kexec_load
    320,  // kexec_file_load
    165,  // mount
    166,  // umount2
    155,  // pivot_root
    161,  // chroot
    308,  // setns
    428,  // open_tree
    429,  // move_mount
    430,  // fsopen
    431,  // fsconfig
    432,  // fsmount
    433,  // fspick
    442,  // mount_setattr
};

// clone and unshare flags refused with EPERM: a new user namespace (where an
// unprivileged agent becomes root and may mount) and a new mount namespace;
// CLONE_UNTRACED (clone only) would start a child the tracer never sees.
constexpr uint32_t kNewNamespaces = 0x10000000 /*CLONE_NEWUSER*/ | 0x00020000 /*CLONE_NEWNS*/;
constexpr uint32_t kCloneUntraced = 0x00800000;

// ioctl requests that push bytes into a terminal's input queue (TIOCSTI) or
// reach the console driver (TIOCLINUX, which pastes selections among
// others): the operator's shell would read them once the run returns. The
// kernel reads the request as 32 bits.
constexpr uint32_t kTiocsti = 0x5412, kTioclinux = 0x541C;

// The bits of the open flags the kernel's file gate refuses a watched tree
// for (write, read-write, create, truncate, append). An open with none of
// them is never refused in a way a retry could mend.
constexpr uint32_t kOpenWriteMask = 0x643;

// A straight-line classic BPF program with named jump targets, resolved
// once it is whole.
class Program {
 public:
  void Stmt(uint16_t code, uint32_t k) { f_.push_back(BPF_STMT(code, k)); }
  void Load(uint32_t offset) { Stmt(BPF_LD | BPF_W | BPF_ABS, offset); }
  void Ret(uint32_t v) { Stmt(BPF_RET | BPF_K, v); }
  // Jumps to label when the accumulator equals k; falls through otherwise.
  void JumpIfEq(uint32_t k, int label) { jump(BPF_JEQ, k, label); }
  void JumpIfGe(uint32_t k, int label) { jump(BPF_JGE, k, label); }
  // Jumps to label when the accumulator has any bit of k.
  void JumpIfAny(uint32_t k, int label) { jump(BPF_JSET, k, label); }
  void Mark(int label) {
    if (static_cast<size_t>(label) >= at_.size()) at_.resize(label + 1, 0);
    at_[label] = f_.size();
  }
  std::vector<sock_filter> Done() {
    for (auto [i, label] : fix_) f_[i].jt = static_cast<uint8_t>(at_[label] - i - 1);
    return f_;
  }

 private:
  void jump(uint16_t op, uint32_t k, int label) {
    fix_.push_back({f_.size(), label});
    f_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
  }
  std::vector<sock_filter> f_;
  std::vector<size_t> at_;
  std::vector<std::pair<size_t, int>> fix_;
};

uint32_t argLo(int n) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * n); }

}  // namespace

// It stops the tree (for the tracer) only at the calls whose refusal may be
// retried: execve, execveat, openat2, and open/openat with a write bit in
// their flags. A read-only open runs without a stop. It also closes the ways
// out of tracing: clone with CLONE_UNTRACED fails with EPERM, clone3 (whose
// flags the filter cannot read) fails with ENOSYS so the C library falls back
// to clone, and the 32-bit and x32 system call tables, which the checks
// above do not see, fail with ENOSYS. The calls of kRefused, new user and
// mount namespaces, and terminal input pushed by ioctl fail with EPERM.
bool InstallRetryFilter() {
  enum { kNative, kTrace, kEperm, kEnosys, kOpen, kOpenat, kClone, kUnshare, kIoctl };
  Program p;
  p.Load(offsetof(seccomp_data, arch));
  p.JumpIfEq(AUDIT_ARCH_X86_64, kNative);
  p.Ret(SECCOMP_RET_ERRNO | ENOSYS);
  p.Mark(kNative);
  p.Load(offsetof(seccomp_data, nr));
  p.JumpIfGe(kX32Bit, kEnosys);
  for (long nr : kRefused) p.JumpIfEq(static_cast<uint32_t>(nr), kEperm);
  p.JumpIfEq(2, kOpen);
  p.JumpIfEq(257, kOpenat);
  for (long nr : kRetried) {
    if (nr != 2 && nr != 257) p.JumpIfEq(static_cast<uint32_t>(nr), kTrace);
  }
  p.JumpIfEq(kNrClone, kClone);
  p.JumpIfEq(kNrClone3, kEnosys);
  p.JumpIfEq(kNrUnshare, kUnshare);
  p.JumpIfEq(kNrIoctl, kIoctl);
  p.Ret(SECCOMP_RET_ALLOW);

  p.Mark(kOpen);  // open(path, flags)
  p.Load(argLo(1));
  p.JumpIfAny(kOpenWriteMask, kTrace);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kOpenat);  // openat(dir, path, flags)
  p.Load(argLo(2));
  p.JumpIfAny(kOpenWriteMask, kTrace);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kClone);  // clone(flags, ...)
  p.Load(argLo(0));
  p.JumpIfAny(kCloneUntraced | kNewNamespaces, kEperm);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kUnshare);  // unshare(flags)
  p.Load(argLo(0));
  p.JumpIfAny(kNewNamespaces, kEperm);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kIoctl);  // ioctl(fd, request, ...)
  p.Load(argLo(1));
  p.JumpIfEq(kTiocsti, kEperm);
  p.JumpIfEq(kTioclinux, kEperm);
  p.Ret(SECCOMP_RET_ALLOW);

  p.Mark(kTrace);
  p.Ret(SECCOMP_RET_TRACE);
  p.Mark(kEperm);
  p.Ret(SECCOMP_RET_ERRNO | EPERM);
  p.Mark(kEnosys);
  p.Ret(SECCOMP_RET_ERRNO | ENOSYS);
  std::vector<sock_filter> f = p.Done();
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

int RefusedAtEntry(int tid) {
  __ptrace_syscall_info info{};
  long n = ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info);
  if (n <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) return 0;
  if (info.arch != AUDIT_ARCH_X86_64) return ENOSYS;
  auto nr = static_cast<long>(info.entry.nr);
  if (nr & kX32Bit) return ENOSYS;
  if (nr == kNrClone3) return ENOSYS;
  for (long k : kRefused) {
    if (nr == k) return EPERM;
  }
  const auto lo = [&](int i) { return static_cast<uint32_t>(info.entry.args[i]); };
  if (nr == kNrClone && (lo(0) & (kCloneUntraced | kNewNamespaces)) != 0) return EPERM;
  if (nr == kNrUnshare && (lo(0) & kNewNamespaces) != 0) return EPERM;
  if (nr == kNrIoctl && (lo(1) == kTiocsti || lo(1) == kTioclinux)) return EPERM;
  return 0;
}

}  // namespace quorvance::supervisor
