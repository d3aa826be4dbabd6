#pragma once
// The writer of a served peer link, apart so that a benchmark can put it on
// the path it measures.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "transport/listener/listener.h"
#include "transport/mux/frame.h"
#include "transport/mux/router.h"

namespace quorvance::transport::listener {

// The one writer of a served link: frames wait in a bounded queue and leave
// on a task of the link's own, so a console that stops reading holds up no
// one but itself. A queue past its bounds, or a write past the deadline
// (which the listener's housekeeper watches), ends the link.
class LinkSender {
 public:
  using Clock = std::chrono::steady_clock;
  // fail(reason, audited): called at most once, never under the lock.
  LinkSender(mux::FramedConn* fc, std::function<void(const std::string&, bool)> fail)
      : fc_(fc), fail_(std::move(fail)) {
    writer_ = std::jthread([this] { run(); });
  }
  ~LinkSender() { Stop(); }

  base::Status Send(mux::Op op, uint32_t stream_id, std::string_view payload) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return base::Fail(mux::kErrRouterClosed);
      if (q_.size() < kSendQueueFrames && bytes_ + payload.size() <= kSendQueueBytes) {
        q_.push_back(mux::Frame{.op = op, .stream_id = stream_id, .payload = std::string(payload)});
        bytes_ += payload.size();
        cv_.notify_one();
        return {};
      }
    }
    Fail(fmt::format("send queue full ({} frames, {} bytes waiting)", kSendQueueFrames, kSendQueueBytes), true);
    return base::Fail("peer link: send queue full");
  }

  // Waits while the queue is past half its bounds, then queues the frame:
  // bulk output paces itself to the link and leaves room for everything
  // else. Ends early when the link stops.
  base::Status SendPaced(mux::Op op, uint32_t stream_id, std::string_view payload) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return stopped_ || (q_.size() < kSendQueueFrames / 2 && bytes_ + payload.size() <= kSendQueueBytes / 2);
      });
      if (stopped_) return base::Fail(mux::kErrRouterClosed);
    }
    return Send(op, stream_id, payload);
  }

  // When the write in progress started; nullopt when none is.
  std::optional<Clock::time_point> WritingSince() const {
    int64_t t = writing_since_.load();
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }

  void Fail(const std::string& reason, bool audited) {
    if (failed_.exchange(true)) return;
    fail_(reason, audited);
  }

  // No frame leaves after this; joins the writer. The connection must be
  // closed first, so that a write in progress returns.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      q_.clear();
      bytes_ = 0;
    }
    cv_.notify_all();
    room_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

 private:
  void run() {
    std::vector<mux::Frame> batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !q_.empty(); });
        if (stopped_) return;
        // What waits leaves together, in one write, up to a bound that
        // keeps the write short and its buffer small.
        size_t taken = 0;
        while (!q_.empty() && (batch.empty() || taken + q_.front().payload.size() <= kBatchBytes)) {
          taken += q_.front().payload.size();
          batch.push_back(std::move(q_.front()));
          q_.pop_front();
        }
        bytes_ -= taken;
      }
      room_.notify_all();
      writing_since_.store(Clock::now().time_since_epoch().count());
      auto st = fc_->SendBatch(batch);
      writing_since_.store(0);
      if (!st) {
        // The link is going (or gone); its end is logged as any other.
        Fail("write failed: " + st.error().message(), false);
        return;
      }
    }
  }

  static constexpr size_t kBatchBytes = 256u << 10;

  mux::FramedConn* const fc_;
  const std::function<void(const std::string&, bool)> fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;  // SendPaced waiters
  std::deque<mux::Frame> q_;  // guarded by mu_
  size_t bytes_ = 0;          // payload bytes in q_; guarded by mu_
  bool stopped_ = false;      // guarded by mu_
  std::atomic<int64_t> writing_since_{0};  // steady-clock ticks; 0: not writing
  std::atomic<bool> failed_{false};
  std::jthread writer_;
};

}  // namespace quorvance::transport::listener
