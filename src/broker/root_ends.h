#pragma once
// Follows processes to their end, each through a process descriptor, on
// one thread of its own: what must last only as long as a process (a
// session's wrapper log kept from watched processes) ends with it, however
// its supervisor went.

#include <poll.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc/lineage.h"

namespace quorvance::broker {

class RootEnds {
 public:
  // ended(process, what) is called on the follower's thread once process
  // has ended.
  using Ended = std::function<void(const proc::ProcessRef& process, const std::string& what)>;
  explicit RootEnds(Ended ended);
  ~RootEnds();
  RootEnds(const RootEnds&) = delete;
  RootEnds& operator=(const RootEnds&) = delete;

  // Follows process until it ends, then calls ended with what. False when
  // it cannot be followed: it has ended, or no descriptor could be opened.
  bool Follow(const proc::ProcessRef& process, std::string what);

 private:
  struct Followed {
    int pidfd;
    proc::ProcessRef process;
    std::string what;
  };
  void run(std::stop_token stop);

  const Ended ended_;
  const int wake_;  // eventfd: a new process to follow, or the end
  std::mutex mu_;
  std::vector<Followed> followed_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace quorvance::broker
