#include "supervisor/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quorvance::supervisor {
namespace {

constexpr long kNrClone = 56, kNrClone3 = 435;
// Kernel code in and out: module loading and unloading, kexec. Unloading has
// no kernel hook the daemon could decide, and a tree under `run` (root
// agents included) has no business with any of them.
constexpr long kNrInitModule = 175, kNrDeleteModule = 176, kNrKexecLoad = 246, kNrKexecFileLoad = 320,
               kNrFinitModule = 313;
constexpr long kKernelCode[] = {kNrInitModule, kNrFinitModule, kNrDeleteModule, kNrKexecLoad, kNrKexecFileLoad};
constexpr unsigned long kCloneUntraced = 0x00800000;
constexpr long kX32Bit = 0x40000000;
// The bits of the open flags the kernel's file gate refuses a watched tree
// for (write, read-write, create, truncate, append). An open with none of
// them is never refused in a way a retry could mend.
constexpr uint32_t kOpenWriteMask = 0x643;

}  // namespace

// It stops the tree (for the tracer) only at the calls whose refusal may be
// retried: execve, execveat, openat2, and open/openat with a write bit in
// their flags. A read-only open runs without a stop. It also closes the ways
// out of tracing: clone with CLONE_UNTRACED fails with EPERM, clone3 (whose
// flags the filter cannot read) fails with ENOSYS so the C library falls back
// to clone, and the 32-bit and x32 system call tables, which the checks
// above do not see, fail with ENOSYS. Loading, unloading and replacing
// kernel code fail with EPERM.
bool InstallRetryFilter() {
  auto arg_lo = [](int n) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * n); };
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW, kTrace = SECCOMP_RET_TRACE;
  constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM, kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
  sock_filter f[] = {
      /* 0*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2*/ BPF_STMT(BPF_RET | BPF_K, kEnosys),
      /* 3*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 4*/ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      /* 5*/ BPF_STMT(BPF_RET | BPF_K, kEnosys),
      /* 6*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrInitModule, 5, 0),    // -> 12
      /* 7*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrFinitModule, 4, 0),   // -> 12
      /* 8*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrDeleteModule, 3, 0),  // -> 12
      /* 9*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrKexecLoad, 2, 0),     // -> 12
      /*10*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrKexecFileLoad, 1, 0), // -> 12
      /*11*/ BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),                        // -> 13
      /*12*/ BPF_STMT(BPF_RET | BPF_K, kEperm),
      /*13*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 8, 0),           // open -> 22
      /*14*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 257, 9, 0),         // openat -> 24
      /*15*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 59, 12, 0),         // execve -> 28
      /*16*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 322, 11, 0),        // execveat -> 28
      /*17*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 437, 10, 0),        // openat2 -> 28
      /*18*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrClone, 7, 0),    // clone -> 26
      /*19*/ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrClone3, 1, 0),   // clone3 -> 21
      /*20*/ BPF_STMT(BPF_RET | BPF_K, kAllow),
      /*21*/ BPF_STMT(BPF_RET | BPF_K, kEnosys),
      /*22*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(1)),          // open(path, flags)
      /*23*/ BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      /*24*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(2)),          // openat(dir, path, flags)
      /*25*/ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kOpenWriteMask, 2, 3),
      /*26*/ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_lo(0)),          // clone(flags, ...)
      /*27*/ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kCloneUntraced, 2, 3),
      /*28*/ BPF_STMT(BPF_RET | BPF_K, kTrace),
      /*29*/ BPF_STMT(BPF_RET | BPF_K, kAllow),
      /*30*/ BPF_STMT(BPF_RET | BPF_K, kEperm),
      /*31*/ BPF_STMT(BPF_RET | BPF_K, kAllow),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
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
  for (long k : kKernelCode) {
    if (nr == k) return EPERM;
  }
  if (nr == kNrClone && (info.entry.args[0] & kCloneUntraced) != 0) return EPERM;
  return 0;
}

}  // namespace quorvance::supervisor
