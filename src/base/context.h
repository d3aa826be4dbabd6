#pragma once
// Context carries cancellation, a deadline and a cause down a call tree.
// Cancelling a context cancels every context derived from it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace quorvance::base {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

namespace internal {
struct ContextState;
}

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; an empty Error before.
  Error Err() const;
  // The cause given to cancel (defaults to Err()).
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done; returns true.
  bool Wait() const;
  // Blocks until done or the time passes; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context is done (at once, inline, if it already is).
  // The callback runs on the cancelling thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    // Unregisters; once it returns, the callback is not running and never will.
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  Context() : Context(Background()) {}

 private:
  friend struct ContextMaker;
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

// Cancels its context; safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend struct ContextMaker;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace quorvance::base
