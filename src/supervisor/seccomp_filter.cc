#include "supervisor/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvance::supervisor {
namespace {

constexpr long kNrIoctl = 16, kNrClone = 56, kNrPtrace = 101, kNrKeyctl = 250, kNrUnshare = 272, kNrFanotifyInit = 300,
               kNrClone3 = 435;
constexpr long kX32Bit = 0x40000000;

constexpr const char* kMountWhat = "mount, unmount or change mounts";
constexpr const char* kRootWhat = "change their root directory";
constexpr const char* kNamespaceWhat = "make new user or mount namespaces";
constexpr const char* kFanotifyWhat = "watch or hold other processes' file opens (fanotify)";
// Why strace and gdb fail inside a run, and where to read more: a process
// has one tracer, and `run` is it.
constexpr const char* kTraceWhat =
    "trace processes: run traces their whole tree itself, so strace and gdb fail inside it "
    "(README: \"Tracing tools\")";

// Calls refused outright with EPERM:
// - kernel code in and out (module loading and unloading, kexec): unloading
//   has no kernel hook the daemon could decide, and a tree under `run` (root
//   agents included) has no business with any of them;
// - the host's own state, which no agent's task needs to change: its name,
//   its clock (adjtimex and clock_adjtime too: their read-only form cannot
//   be told from a change by a filter, which does not read memory), its
//   power, the terminal's hangup, swap and process accounting;
// - reaching into another process's memory or descriptors: on the no-op
//   road `run` itself is the process the tree would reach.
constexpr long kRefused[] = {
    175,  // init_module
    313,  // finit_module
    176,  // delete_module
    246,  // kexec_load
    320,  // kexec_file_load
    170,  // sethostname
    171,  // setdomainname
    164,  // settimeofday
    227,  // clock_settime
    305,  // clock_adjtime
    159,  // adjtimex
    169,  // reboot
    153,  // vhangup
    167,  // swapon
    168,  // swapoff
    163,  // acct
    310,  // process_vm_readv
    311,  // process_vm_writev
    438,  // pidfd_getfd
};

// Calls refused with EPERM through the tracer, which says so once per call:
// changing what a path names (the mount family, pivot_root, chroot) and
// entering another process's namespaces (setns). Beside the no-op enforcer
// the exec gate reads a program's name, which a bind mount or a new root
// would change under it, and the kernel object decides paths as the host's
// mount namespace renders them. Also watching every process's file opens
// (fanotify_init): its permission marks would hold or refuse the operator's
// own reads, and its events name each opener's pid and path, `run`'s own
// included. Some are refused only with the arguments named below (clone,
// unshare, ptrace, keyctl). The kernel object refuses a root agent fanotify
// and another user's keyring too, with an event; refused here first, the
// kernel never sees them, so they go to the daemon's audit log from here,
// under the kernel's names for them.
constexpr Announced kAnnounced[] = {
    {165, "mount", kMountWhat},          {166, "umount2", kMountWhat},
    {428, "open_tree", kMountWhat},      {429, "move_mount", kMountWhat},
    {430, "fsopen", kMountWhat},         {431, "fsconfig", kMountWhat},
    {432, "fsmount", kMountWhat},        {433, "fspick", kMountWhat},
    {442, "mount_setattr", kMountWhat},  {155, "pivot_root", kRootWhat},
    {161, "chroot", kRootWhat},          {308, "setns", "enter other namespaces"},
    {kNrUnshare, "unshare", kNamespaceWhat}, {kNrClone, "clone", kNamespaceWhat},
    {kNrPtrace, "ptrace", kTraceWhat},
    {kNrFanotifyInit, "fanotify_init", kFanotifyWhat, "capability:CAP_SYS_ADMIN:fanotify_init"},
    {kNrKeyctl, "keyctl", "reach another user's persistent keyring", "capability:CAP_SETUID:keyctl"},
};

// The announced calls refused only for some of their arguments.
bool judgedByArguments(long nr) { return nr == kNrClone || nr == kNrUnshare || nr == kNrPtrace || nr == kNrKeyctl; }

// ptrace requests refused with EPERM and named: attaching to a process
// (the tree is traced by `run` already, so only a process outside it, its
// `run` above all, could be attached to) and asking to be traced, which the
// kernel refuses a traced process anyway: the line says why.
constexpr uint32_t kPtraceTraceme = 0, kPtraceAttach = 16, kPtraceSeize = 0x4206;

// keyctl(KEYCTL_GET_PERSISTENT, uid, keyring) links a user's persistent
// keyring, which outlives its sessions, into the caller's: a root agent
// keeps CAP_SETUID and would reach any user's. Refused and named unless
// uid is the caller's own: -1, or the uid the tree was started as. The
// kernel reads both words as 32 bits.
constexpr uint32_t kKeyctlGetPersistent = 22, kOwnUid = 0xffffffff;

// clone and unshare flags refused with EPERM: a new user namespace (where an
// unprivileged agent becomes root and may mount) and a new mount namespace,
// named as kAnnounced are; CLONE_UNTRACED (clone only) would start a child
// the tracer never sees.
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
// retried: execve, execveat, openat2, mkdir, mkdirat, and open/openat with
// a write bit in their flags. A read-only open runs without a stop. It also closes the ways
// out of tracing: clone with CLONE_UNTRACED fails with EPERM, clone3 (whose
// flags the filter cannot read) fails with ENOSYS so the C library falls back
// to clone, and the 32-bit and x32 system call tables, which the checks
// above do not see, fail with ENOSYS. The calls of kRefused and terminal
// input pushed by ioctl fail with EPERM; those of kAnnounced (clone and
// unshare only with new user or mount namespaces, ptrace only to attach or
// be traced, keyctl only for another user's persistent keyring) stop for
// the tracer, which refuses them and says so. None of those is a call the
// tree makes often.
bool InstallRetryFilter() {
  enum { kNative, kTrace, kAnnounce, kEperm, kEnosys, kOpen, kOpenat, kClone, kUnshare, kIoctl, kPtrace, kKeyctl,
         kPersistent, kOwnKeyring };
  Program p;
  p.Load(offsetof(seccomp_data, arch));
  p.JumpIfEq(AUDIT_ARCH_X86_64, kNative);
  p.Ret(SECCOMP_RET_ERRNO | ENOSYS);
  p.Mark(kNative);
  p.Load(offsetof(seccomp_data, nr));
  p.JumpIfGe(kX32Bit, kEnosys);
  for (long nr : kRefused) p.JumpIfEq(static_cast<uint32_t>(nr), kEperm);
  for (const auto& a : kAnnounced) {
    if (!judgedByArguments(a.nr)) p.JumpIfEq(static_cast<uint32_t>(a.nr), kAnnounce);
  }
  p.JumpIfEq(2, kOpen);
  p.JumpIfEq(257, kOpenat);
  for (long nr : kRetried) {
    if (nr != 2 && nr != 257) p.JumpIfEq(static_cast<uint32_t>(nr), kTrace);
  }
  p.JumpIfEq(kNrClone, kClone);
  p.JumpIfEq(kNrClone3, kEnosys);
  p.JumpIfEq(kNrUnshare, kUnshare);
  p.JumpIfEq(kNrIoctl, kIoctl);
  p.JumpIfEq(kNrPtrace, kPtrace);
  p.JumpIfEq(kNrKeyctl, kKeyctl);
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
  p.JumpIfAny(kCloneUntraced, kEperm);
  p.JumpIfAny(kNewNamespaces, kAnnounce);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kUnshare);  // unshare(flags)
  p.Load(argLo(0));
  p.JumpIfAny(kNewNamespaces, kAnnounce);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kIoctl);  // ioctl(fd, request, ...)
  p.Load(argLo(1));
  p.JumpIfEq(kTiocsti, kEperm);
  p.JumpIfEq(kTioclinux, kEperm);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kPtrace);  // ptrace(request, pid, ...)
  p.Load(argLo(0));
  p.JumpIfEq(kPtraceTraceme, kAnnounce);
  p.JumpIfEq(kPtraceAttach, kAnnounce);
  p.JumpIfEq(kPtraceSeize, kAnnounce);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kKeyctl);  // keyctl(operation, uid, keyring)
  p.Load(argLo(0));
  p.JumpIfEq(kKeyctlGetPersistent, kPersistent);
  p.Ret(SECCOMP_RET_ALLOW);
  p.Mark(kPersistent);
  p.Load(argLo(1));
  p.JumpIfEq(kOwnUid, kOwnKeyring);
  p.JumpIfEq(static_cast<uint32_t>(::getuid()), kOwnKeyring);
  p.JumpIfEq(static_cast<uint32_t>(::geteuid()), kOwnKeyring);
  p.Ret(SECCOMP_RET_TRACE | kAnnounceData);
  p.Mark(kOwnKeyring);
  p.Ret(SECCOMP_RET_ALLOW);

  p.Mark(kTrace);
  p.Ret(SECCOMP_RET_TRACE);
  p.Mark(kAnnounce);
  p.Ret(SECCOMP_RET_TRACE | kAnnounceData);
  p.Mark(kEperm);
  p.Ret(SECCOMP_RET_ERRNO | EPERM);
  p.Mark(kEnosys);
  p.Ret(SECCOMP_RET_ERRNO | ENOSYS);
  std::vector<sock_filter> f = p.Done();
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

const Announced* AnnouncedCall(long nr) {
  for (const auto& a : kAnnounced) {
    if (a.nr == nr) return &a;
  }
  return nullptr;
}

int RefusedAtEntry(int tid, const Announced** announced) {
  *announced = nullptr;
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
  if (nr == kNrClone && (lo(0) & kCloneUntraced) != 0) return EPERM;
  bool refused = true;  // for an announced call not judged by its arguments
  switch (nr) {
    case kNrClone:
    case kNrUnshare: refused = (lo(0) & kNewNamespaces) != 0; break;
    case kNrPtrace: refused = lo(0) == kPtraceTraceme || lo(0) == kPtraceAttach || lo(0) == kPtraceSeize; break;
    case kNrKeyctl:
      // The filter's own uid is the tracer's: the tree was started as it.
      refused = lo(0) == kKeyctlGetPersistent && lo(1) != kOwnUid && lo(1) != static_cast<uint32_t>(::getuid()) &&
                lo(1) != static_cast<uint32_t>(::geteuid());
      break;
    default: break;
  }
  if (const Announced* a = AnnouncedCall(nr); a && refused) {
    *announced = a;
    return EPERM;
  }
  if (nr == kNrIoctl && (lo(1) == kTiocsti || lo(1) == kTioclinux)) return EPERM;
  return 0;
}

}  // namespace quorvance::supervisor
