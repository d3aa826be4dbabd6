#include "supervisor/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>

#include <atomic>

namespace quorvance::supervisor {
namespace {

std::atomic<pid_t> gRootPid{0};

void forwardSignal(int sig) {
  if (pid_t p = gRootPid.load(); p > 0) ::kill(p, sig);
}

}  // namespace

int WatchChildSignals(sigset_t* old) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  // A write to the terminal from a background group (the agent may take the
  // foreground and set tostop) would stop this process and with it the
  // supervision: blocked, the write goes out instead.
  sigset_t blocked = mask;
  sigaddset(&blocked, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &blocked, old);
  return ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

void ForwardSignalsTo(pid_t root) {
  gRootPid = root;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace quorvance::supervisor
