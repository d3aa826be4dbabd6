/*
 * One thread sleeps in poll on an eventfd plus one process descriptor per followed process. Follow
 * adds an entry under mu_ and writes the eventfd, so that the thread rebuilds its poll set with
 * it. An entry whose descriptor reports an event is taken out of followed_, closed and handed to
 * the callback. The destructor uses the same eventfd to get the thread out of poll.
 */
#include "broker/root_ends.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvance::broker {

RootEnds::RootEnds(Ended ended)
    : ended_(std::move(ended)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RootEnds::~RootEnds() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  // Joined before the descriptors are closed, as the thread may still be polling them.
  thread_.join();
  for (const auto& f : followed_) ::close(f.pidfd);
  if (wake_ >= 0) ::close(wake_);
}

bool RootEnds::Follow(const proc::ProcessRef& process, std::string what) {
  if (wake_ < 0) return false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0));
  if (fd < 0) return false;
  // Opened, the descriptor names that process or none: its start time
  // tells which.
  if (!process.Alive()) {
    ::close(fd);
    return false;
  }
  {
    std::lock_guard lock(mu_);
    followed_.push_back(Followed{fd, process, std::move(what)});
  }
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  return true;
}

void RootEnds::run(std::stop_token stop) {
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      for (const auto& f : followed_) fds.push_back(pollfd{f.pidfd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)::read(wake_, &n, sizeof n);
    }
    std::vector<Followed> done;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        // Looked up by descriptor, not index: each erase shifts followed_, and Follow may have
        // appended since the poll set was built.
        auto it = std::find_if(followed_.begin(), followed_.end(),
                               [&](const Followed& f) { return f.pidfd == fds[i].fd; });
        if (it == followed_.end()) continue;
        done.push_back(std::move(*it));
        followed_.erase(it);
      }
    }
    // Runs without mu_, so the callback may itself call Follow.
    for (auto& f : done) {
      ::close(f.pidfd);
      if (!stop.stop_requested()) ended_(f.process, f.what);
    }
  }
}

}  // namespace quorvance::broker
