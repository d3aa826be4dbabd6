// The least a ptrace supervisor can cost per fork+exec on this host: the
// same ptrace options and the same stops at exec as `quorvance run`, with
// nothing done at any stop but resuming it. No broker, no registration, no
// exec gate. Built and run by bench/run_overhead.sh.
// Usage: ptrace_floor <command> [args...]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ptrace_floor <command> [args...]\n");
    return 2;
  }
  pid_t root = fork();
  if (root < 0) return 1;
  if (root == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    // Stops at execve and execveat only: the loop the bench runs makes no
    // other call that `run` stops at.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(126);
    }
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) return 1;
  constexpr long kOptions = 0x10001F | PTRACE_O_TRACESECCOMP;  // as `run`: SYSGOOD|FORK|VFORK|CLONE|EXEC|EXITKILL
  ptrace(PTRACE_SETOPTIONS, root, nullptr, reinterpret_cast<void*>(kOptions));
  ptrace(PTRACE_CONT, root, nullptr, nullptr);
  int rc = 0;
  while (true) {
    pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) break;
    if (!WIFSTOPPED(status)) {
      if (pid == root) rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    const int event = status >> 16;
    const int sig = WSTOPSIG(status);
    if (event == PTRACE_EVENT_SECCOMP) {
      ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);  // as `run`: its exit is watched
    } else if (event != 0 || sig == SIGSTOP || sig == (SIGTRAP | 0x80) || sig == SIGTRAP) {
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
  }
  return rc;
}
