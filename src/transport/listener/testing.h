#pragma once
// A stand-in for one connection in the tests: records every frame sent on
// it and lets a test wait for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "transport/listener/dispatch.h"
#include "transport/mux/frame.h"

namespace quorvance::transport::listener::testing {

class RecordingLink {
 public:
  // Sends obey the frame limit, like the real connection.
  Link link() {
    return Link{.reply = [this](uint32_t sid, mux::Op op, std::string_view p) { return record(op, sid, p); },
                .push = push()};
  }
  PushFn push() {
    return [this](mux::Op op, std::string_view p) { return record(op, 0, p); };
  }
  std::vector<mux::Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until at least n frames were sent; false after 60 s.
  bool WaitFor(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= n; });
  }

 private:
  base::Status record(mux::Op op, uint32_t sid, std::string_view p) {
    if (auto m = mux::Marshal(op, sid, p); !m) return base::Fail(m.error());
    {
      std::lock_guard lock(mu_);
      frames_.push_back(mux::Frame{op, sid, std::string(p)});
    }
    cv_.notify_all();
    return base::Ok();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<mux::Frame> frames_;  // guarded by mu_
};

}  // namespace quorvance::transport::listener::testing
