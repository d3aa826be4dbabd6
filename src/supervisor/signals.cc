#include "supervisor/signals.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace quorvance::supervisor {
namespace {

std::atomic<pid_t> gRootPid{0};
std::atomic<int> gInterruptFd{-1};
std::atomic<int> gLastSignal{0};
std::atomic<uint64_t> gSignalCount{0};

void forwardSignal(int sig) {
  const int saved = errno;
  if (pid_t p = gRootPid.load(); p > 0) ::kill(p, sig);
  gLastSignal.store(sig);
  gSignalCount.fetch_add(1);
  if (int fd = gInterruptFd.load(); fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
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
  if (gInterruptFd.load() < 0) gInterruptFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gRootPid = root;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int InterruptFd() { return gInterruptFd.load(); }

uint64_t InterruptCount() { return gSignalCount.load(); }

int TakeInterrupt() {
  if (int fd = gInterruptFd.load(); fd >= 0) {
    uint64_t n;
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
  }
  return gLastSignal.exchange(0);
}

}  // namespace quorvance::supervisor
