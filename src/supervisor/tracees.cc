/*
 * Hands worker answers to the tracer thread and keeps that thread's records of its tracees. A
 * worker queues a completion under the lock and then raises an eventfd, which wakes the tracer's
 * poll to take the whole queue. The tracee records have no lock, so only the tracer thread may
 * touch them.
 */
#include "supervisor/tracees.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {

Completions::Completions() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Completions::Post(Completion c) {
  {
    std::lock_guard lock(mu_);
    done_.push_back(c);
  }
  uint64_t one = 1;
  (void)::write(fd_, &one, sizeof one);
}

std::deque<Completion> Completions::Take() {
  // Cleared before the queue is taken: a post landing in between leaves the descriptor readable,
  // costing at most an empty wake-up. The other order could strand an answer.
  uint64_t n;
  (void)::read(fd_, &n, sizeof n);
  std::deque<Completion> done;
  {
    std::lock_guard lock(mu_);
    done.swap(done_);
  }
  return done;
}

void Completions::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Tracees::Resume(int pid, int sig) {
  ::ptrace(filtered ? PTRACE_CONT : PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
}

void Tracees::PassOn(int tid) {
  auto& st = threads[tid];
  st.in_syscall = false;
  st.retry_count = 0;
  Resume(tid);
}

int64_t Tracees::ProcessOf(int tid) { return tid == root || ancestors.contains(tid) ? tid : TidToTgid(tid); }

void Tracees::Forget(int pid) {
  threads.erase(pid);
  held.erase(pid);
  ancestors.erase(pid);
  exec_approved.erase(pid);
}

std::string ReadLink(const std::string& path, int* err) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return "";
  }
  *err = 0;
  return std::string(buf, static_cast<size_t>(n));
}

int64_t TidToTgid(int64_t tid) {
  auto data = base::ReadFile("/proc/" + std::to_string(tid) + "/status");
  if (!data) return tid;
  for (const auto& line : base::Split(*data, "\n")) {
    if (!line.starts_with("Tgid:")) continue;
    // "Tgid:\t412" leaves "412", built up as 4, 41, 412; a non-digit gives tid back.
    std::string_view v = base::TrimSpace(std::string_view(line).substr(5));
    int64_t out = 0;
    if (v.empty()) return tid;
    for (char c : v) {
      if (c < '0' || c > '9') return tid;
      out = out * 10 + (c - '0');
    }
    return out;
  }
  return tid;
}

}  // namespace quorvance::supervisor
