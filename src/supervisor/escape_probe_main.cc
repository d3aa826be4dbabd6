// Tries the ways a supervised program could leave the supervisor's sight;
// the `run` tests start it under `quorvance run` and read what it prints.
//   untraced PROG  clone with CLONE_UNTRACED, the child execs PROG
//   clone3         a plain clone3 (the filter cannot read its flags)
//   execveat PROG  execs PROG through execveat
//   int80 PROG     execs PROG through the 32-bit system call table
//   kernel-code    tries to load, unload and replace kernel code (modules,
//                  kexec) with arguments no kernel would take
//   fill CMD...    fills the filter chain to the kernel's bound, then execs
//                  CMD: a filter CMD installs is refused, so a `run` under
//                  it takes the road of a kernel that lets none be put in

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
  if (argc >= 3 && std::strcmp(argv[1], "fill") == 0) return fill(argv + 2);
  std::fprintf(stderr, "usage: run_escape_probe untraced|clone3|execveat|int80 [PROG] | kernel-code | fill CMD...\n");
  return 2;
}
