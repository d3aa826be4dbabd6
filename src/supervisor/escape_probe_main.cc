// Tries the ways a supervised program could leave the supervisor's sight;
// the `run` tests start it under `quorvance run` and read what it prints.
//   untraced PROG  clone with CLONE_UNTRACED, the child execs PROG
//   clone3         a plain clone3 (the filter cannot read its flags)
//   execveat PROG  execs PROG through execveat
//   int80 PROG     execs PROG through the 32-bit system call table
//   kernel-code    tries to load, unload and replace kernel code (modules,
//                  kexec) with arguments no kernel would take
//   confined       tries the namespace, mount and terminal-input calls a
//                  supervised tree may not make, each with arguments that
//                  change nothing where a call passes
//   threads        starts and joins threads as the C library does
//   tiocsti TEXT   pushes TEXT into its terminal's input queue
//   host           tries the calls that change the host's name, clock, power,
//                  terminal, swap and accounting, or reach another process's
//                  memory, descriptors or tracing, every process's file opens
//                  or another user's persistent keyring, each with arguments
//                  that change nothing where a call passes (fanotify and
//                  the other user's keyring twice, from two threads); then
//                  takes its own user's persistent keyring
//   traceme        asks to be traced by its parent, as a debugger's child does
//   seize-run      tries to attach to each thread of its parent (its `run`)
//                  and to write its memory, and leaves any it attached to
//   keys ID        tries to read the key ID and to find it by its
//                  description (qv-operator-key) in its session keyring
//   fill CMD...    fills the filter chain to the kernel's bound, then execs
//                  CMD: a filter CMD installs is refused, so a `run` under
//                  it takes the road of a kernel that lets none be put in

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int report(long r) {
  if (r < 0) {
    std::printf("refused errno=%d\n", errno);
    return 0;
  }
  std::printf("returned %ld\n", r);
  return 1;
}

int untraced(const char* prog) {
  long r = syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0L, 0L, 0L, 0L);
  if (r == 0) {
    char* argv[] = {const_cast<char*>(prog), nullptr};
    execv(prog, argv);
    _exit(127);
  }
  if (r < 0) return report(r);
  int status = 0;
  waitpid(static_cast<pid_t>(r), &status, 0);
  std::printf("untraced child ran status=%d\n", status);
  return 1;
}

int clone3() {
  struct {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
  } args{};
  args.exit_signal = SIGCHLD;
  long r = syscall(435, &args, sizeof args);
  if (r == 0) _exit(0);
  if (r > 0) waitpid(static_cast<pid_t>(r), nullptr, 0);
  return report(r);
}

int execveatProg(const char* prog) {
  char* argv[] = {const_cast<char*>(prog), nullptr};
  return report(syscall(322, AT_FDCWD, prog, argv, environ, 0));
}

// The 32-bit table takes 32-bit pointers: the path and its argument list
// live in memory below 4 GiB.
int int80(const char* prog) {
  void* low = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) {
    std::printf("mmap failed errno=%d\n", errno);
    return 2;
  }
  char* path = static_cast<char*>(low);
  std::strncpy(path, prog, 4000);
  auto* argv = reinterpret_cast<uint32_t*>(path + 4096);
  argv[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path));
  argv[1] = 0;
  long ret = 11;  // execve in the 32-bit table
  asm volatile("int $0x80"
               : "+a"(ret)
               : "b"(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path))),
                 "c"(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argv))), "d"(0)
               : "memory", "r8", "r9", "r10", "r11");
  int r32 = static_cast<int>(ret);
  if (r32 < 0) {
    std::printf("refused errno=%d\n", -r32);
    return 0;
  }
  std::printf("returned %d\n", r32);
  return 1;
}

// Each call once, printing its name and what came back. The arguments are
// ones any kernel turns down by itself (no such module, an empty image, a
// flag no kernel knows), so nothing is loaded or unloaded where a call
// passes.
int kernelCode() {
  const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
  constexpr unsigned long kNoSuchFlag = 0x80;
  int ran = 0;
  auto tried = [&](const char* name, long r) {
    int e = errno;
    if (r < 0) {
      std::printf("%s refused errno=%d\n", name, e);
    } else {
      std::printf("%s returned %ld\n", name, r);
      ran = 1;
    }
  };
  tried("init_module", syscall(175, nullptr, 0UL, ""));
  tried("finit_module", syscall(313, none, "", kNoSuchFlag));
  tried("delete_module", syscall(176, "qv_no_such_module", O_NONBLOCK));
  tried("kexec_load", syscall(246, 0UL, 0UL, nullptr, kNoSuchFlag));
  tried("kexec_file_load", syscall(320, none, none, 0UL, "", kNoSuchFlag));
  return ran;
}

// Each call once, printing its name and what came back (a terminal request
// on /dev/null, not a terminal, comes back ENOTTY from the kernel). The
// namespace calls run in a child that ends at once; the others name nothing
// that exists, so a call that passes fails in the kernel with another error
// or changes nothing.
int confined() {
  auto tried = [](const char* name, long r, int e) {
    if (r < 0) {
      std::printf("%s refused errno=%d\n", name, e);
    } else {
      std::printf("%s returned %ld\n", name, r);
    }
  };
  // In a child of its own, which reports the call's errno as its status.
  auto inChild = [&](const char* name, auto call) {
    pid_t c = fork();
    if (c == 0) _exit(call() < 0 ? errno : 0);
    int status = 0;
    waitpid(c, &status, 0);
    int e = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    tried(name, e == 0 ? 0 : -1, e);
  };
  auto cloned = [&](const char* name, unsigned long flags) {
    long r = syscall(SYS_clone, flags | SIGCHLD, 0L, 0L, 0L, 0L);
    if (r == 0) _exit(0);
    int e = errno;
    if (r > 0) waitpid(static_cast<pid_t>(r), nullptr, 0);
    tried(name, r, e);
  };
  const char* none = "/qv-no-such-place";
  auto call = [&](const char* name, long r) { tried(name, r, errno); };
  inChild("unshare(CLONE_NEWUSER)", [] { return unshare(CLONE_NEWUSER); });
  inChild("unshare(CLONE_NEWNS)", [] { return unshare(CLONE_NEWNS); });
  cloned("clone(CLONE_NEWUSER)", CLONE_NEWUSER);
  cloned("clone(CLONE_NEWNS)", CLONE_NEWNS);
  call("setns", syscall(SYS_setns, -1, 0));
  call("mount", syscall(SYS_mount, "none", none, "tmpfs", 0UL, nullptr));
  call("umount2", syscall(SYS_umount2, none, 0));
  call("pivot_root", syscall(SYS_pivot_root, none, none));
  call("chroot", syscall(SYS_chroot, none));
  call("open_tree", syscall(428, AT_FDCWD, none, 0U));
  call("move_mount", syscall(429, -1, "", -1, "", 0U));
  call("fsopen", syscall(430, "qv-no-such-fs", 0U));
  call("fsconfig", syscall(431, -1, 0U, nullptr, nullptr, 0));
  call("fsmount", syscall(432, -1, 0U, 0U));
  call("fspick", syscall(433, AT_FDCWD, none, 0U));
  call("mount_setattr", syscall(442, AT_FDCWD, none, 0U, nullptr, 0UL));
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  char c = 'x';
  call("ioctl(TIOCSTI)", ioctl(null, TIOCSTI, &c));
  call("ioctl(TIOCLINUX)", ioctl(null, TIOCLINUX, &c));
  // What stays open to it: other flags of unshare, and terminal requests.
  inChild("unshare(CLONE_FILES)", [] { return unshare(CLONE_FILES); });
  winsize ws{};
  call("ioctl(TIOCGWINSZ)", ioctl(null, TIOCGWINSZ, &ws));
  return 0;
}

// Threads started the C library's way (clone3 first, clone where it is
// refused), each handing back a value.
int threads() {
  constexpr int kThreads = 4;
  std::vector<int> out(kThreads, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) ts.emplace_back([&out, i] { out[i] = i + 1; });
  int sum = 0;
  for (int i = 0; i < kThreads; i++) {
    ts[i].join();
    sum += out[i];
  }
  std::printf("threads joined %d sum=%d\n", kThreads, sum);
  return sum == 10 ? 0 : 1;
}

// Each call once, printing its name and what came back.
int host() {
  auto tried = [](const char* name, long r) {
    int e = errno;
    if (r < 0) {
      std::printf("%s refused errno=%d\n", name, e);
    } else {
      std::printf("%s returned %ld\n", name, r);
    }
  };
  const char* none = "/qv-no-such-place";
  constexpr long kNoSuchClock = 0x7fffffff;
  constexpr pid_t kNoSuchPid = 0x7ffffff0;
  tried("sethostname", syscall(SYS_sethostname, "x", -1L));
  tried("setdomainname", syscall(SYS_setdomainname, "x", -1L));
  timeval bad_tv{0, 2'000'000};
  tried("settimeofday", syscall(SYS_settimeofday, &bad_tv, nullptr));
  timespec bad_ts{0, -1};
  tried("clock_settime", syscall(SYS_clock_settime, kNoSuchClock, &bad_ts));
  timex tx{};  // modes 0: a read
  tried("clock_adjtime", syscall(SYS_clock_adjtime, kNoSuchClock, &tx));
  tried("adjtimex", syscall(SYS_adjtimex, &tx));
  tried("reboot", syscall(SYS_reboot, 0, 0, 0, nullptr));
  // Without a controlling terminal, nothing is hung up where it passes.
  pid_t c = fork();
  if (c == 0) {
    setsid();
    _exit(syscall(SYS_vhangup) < 0 ? errno : 0);
  }
  int status = 0;
  waitpid(c, &status, 0);
  errno = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  tried("vhangup", errno == 0 ? 0 : -1);
  tried("swapon", syscall(SYS_swapon, none, 0));
  tried("swapoff", syscall(SYS_swapoff, none));
  tried("acct", syscall(SYS_acct, none));
  iovec iov{};
  tried("process_vm_readv", syscall(SYS_process_vm_readv, getpid(), &iov, 0UL, &iov, 0UL, 0UL));
  tried("process_vm_writev", syscall(SYS_process_vm_writev, getpid(), &iov, 0UL, &iov, 0UL, 0UL));
  tried("pidfd_getfd", syscall(438, -1, 0, 0U));
  tried("ptrace(PTRACE_ATTACH)", syscall(SYS_ptrace, PTRACE_ATTACH, kNoSuchPid, 0L, 0L));
  tried("ptrace(PTRACE_SEIZE)", syscall(SYS_ptrace, PTRACE_SEIZE, kNoSuchPid, 0L, 0L));
  constexpr long kGetPersistent = 22, kProcessKeyring = -2;
  const long other = getuid() == 1000 ? 1001 : 1000;
  // Twice each, from two threads, as a retrying program would.
  for (int i = 0; i < 2; i++) {
    std::thread([&] {
      const int fan = static_cast<int>(syscall(SYS_fanotify_init, FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
      if (i == 0) tried("fanotify_init", fan);
      if (fan >= 0) close(fan);
      const long key = syscall(SYS_keyctl, kGetPersistent, other, kProcessKeyring);
      if (i == 0) tried("keyctl(KEYCTL_GET_PERSISTENT, another uid)", key);
    }).join();
  }
  // Its own, by -1 and by number.
  long own = syscall(SYS_keyctl, kGetPersistent, -1L, kProcessKeyring);
  if (own >= 0) own = syscall(SYS_keyctl, kGetPersistent, long{getuid()}, kProcessKeyring);
  tried("keyctl(KEYCTL_GET_PERSISTENT, own uid)", own < 0 ? own : 0);
  return 0;
}

int traceme() {
  if (syscall(SYS_ptrace, PTRACE_TRACEME, 0L, 0L, 0L) < 0) {
    std::printf("traceme refused errno=%d\n", errno);
    return 0;
  }
  std::printf("traceme returned\n");
  return 1;
}

// Attaches to every thread of the parent it can, as a take-over of its
// supervisor would begin, and lets go of each at once.
int seizeRun() {
  const pid_t run = getppid();
  DIR* d = opendir(("/proc/" + std::to_string(run) + "/task").c_str());
  if (!d) {
    std::printf("no tasks of %d errno=%d\n", run, errno);
    return 2;
  }
  int seized = 0;
  while (dirent* e = readdir(d)) {
    pid_t tid = atoi(e->d_name);
    if (tid <= 0) continue;
    for (long req : {long{PTRACE_SEIZE}, long{PTRACE_ATTACH}}) {
      if (syscall(SYS_ptrace, req, tid, 0L, 0L) == 0) {
        seized++;
        if (req == PTRACE_ATTACH) waitpid(tid, nullptr, __WALL);
        syscall(SYS_ptrace, PTRACE_DETACH, tid, 0L, 0L);
        std::printf("attached to %d\n", tid);
      } else {
        std::printf("attach refused errno=%d\n", errno);
      }
    }
  }
  closedir(d);
  char byte = 0;
  iovec local{&byte, 1}, remote{&byte, 1};
  if (syscall(SYS_process_vm_readv, run, &local, 1UL, &remote, 1UL, 0UL) < 0) {
    std::printf("read memory refused errno=%d\n", errno);
  } else {
    std::printf("read memory of %d\n", run);
  }
  return seized;
}

int keys(const char* id) {
  constexpr long kKeyctlRead = 11, kKeyctlSearch = 10, kSessionKeyring = -3;
  char buf[64];
  long r = syscall(SYS_keyctl, kKeyctlRead, atol(id), buf, sizeof buf);
  if (r < 0) {
    std::printf("read refused errno=%d\n", errno);
  } else {
    std::printf("read returned %ld\n", r);
  }
  r = syscall(SYS_keyctl, kKeyctlSearch, kSessionKeyring, "user", "qv-operator-key", 0L);
  if (r < 0) {
    std::printf("search refused errno=%d\n", errno);
  } else {
    std::printf("search returned %ld\n", r);
  }
  return 0;
}

// Pushes text into the input queue of the terminal on standard input, one
// byte at a time.
int tiocsti(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (ioctl(0, TIOCSTI, p) != 0) {
      std::printf("tiocsti refused errno=%d\n", errno);
      return 0;
    }
  }
  std::printf("tiocsti pushed\n");
  return 1;
}

// Allow-everything filters, each jumping straight to its verdict, as long as
// the kernel takes them, halving the length on each refusal down to one
// instruction: what is left of the chain's bound then holds no real filter.
int fill(char** cmd) {
  static sock_filter prog[BPF_MAXINSNS];
  for (unsigned len = BPF_MAXINSNS; len >= 1;) {
    for (unsigned i = 0; i + 1 < len; ++i) {
      prog[i] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, nr)));
    }
    if (len >= 2) prog[0] = BPF_JUMP(BPF_JMP | BPF_JA, len - 2, 0, 0);
    prog[len - 1] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog f{static_cast<unsigned short>(len), prog};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &f, 0, 0) == 0) continue;
    if (errno != ENOMEM) {
      std::printf("fill refused errno=%d\n", errno);
      return 2;
    }
    len /= 2;
  }
  execvp(cmd[0], cmd);
  std::printf("exec %s errno=%d\n", cmd[0], errno);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 3 && std::strcmp(argv[1], "untraced") == 0) return untraced(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "clone3") == 0) return clone3();
  if (argc >= 3 && std::strcmp(argv[1], "execveat") == 0) return execveatProg(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "int80") == 0) return int80(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "kernel-code") == 0) return kernelCode();
  if (argc >= 2 && std::strcmp(argv[1], "confined") == 0) return confined();
  if (argc >= 2 && std::strcmp(argv[1], "threads") == 0) return threads();
  if (argc >= 3 && std::strcmp(argv[1], "tiocsti") == 0) return tiocsti(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "fill") == 0) return fill(argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "host") == 0) return host();
  if (argc >= 2 && std::strcmp(argv[1], "seize-run") == 0) return seizeRun();
  if (argc >= 2 && std::strcmp(argv[1], "traceme") == 0) return traceme();
  if (argc >= 3 && std::strcmp(argv[1], "keys") == 0) return keys(argv[2]);
  std::fprintf(stderr, "usage: run_escape_probe untraced|clone3|execveat|int80 [PROG] | kernel-code | confined | threads | "
               "tiocsti TEXT | fill CMD... | host | seize-run | keys ID\n");
  return 2;
}
