#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quorvance::base {
namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;    // guarded by mu
  Error cause;  // guarded by mu
  std::optional<Clock::time_point> deadline;  // set before sharing
  uint64_t next_id = 1;                        // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Serialises callback runs against Registration::Reset.
  std::mutex run_mu;
  std::atomic<std::thread::id> running_on{};  // thread running callbacks, if any
  Context::Registration parent_reg;  // detaches from the parent on destruction
  bool never = false;                // Background: nothing to wait for

  void cancel(const Error& e, const Error& c) {
    if (done.load()) return;
    // run_mu is held from before the callbacks are taken until they have run,
    // so a Registration::Reset that finds its callback gone can wait for it.
    std::lock_guard run(run_mu);
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (done.load()) return;
      err = e;
      cause = c;
      cbs.swap(callbacks);
      done.store(true);
    }
    cv.notify_all();
    running_on = std::this_thread::get_id();
    for (auto& [id, fn] : cbs) fn();
    running_on = std::thread::id{};
  }
};

}  // namespace internal

using internal::ContextState;

namespace {

// One process-wide thread fires deadlines. It owns no context: it holds weak
// references and exits with the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      if (q_.size() >= 2 * kept_) purgeLocked();
      // The thread already sleeps until the earliest deadline; a later one
      // needs no wake-up, which keeps a context per call cheap.
      earliest = q_.empty() || when < q_.top().when;
      q_.push(Item{when, std::move(s)});
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    if (earliest) cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<ContextState> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void run(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto item = q_.top();
      q_.pop();
      lock.unlock();
      if (auto s = item.s.lock()) s->cancel(Error(kDeadlineExceeded), Error(kDeadlineExceeded));
      lock.lock();
    }
  }
  // Contexts dropped before their deadline would otherwise stay queued (and
  // keep their memory) until it passes; each doubling of the queue drops
  // them, so the work is constant per context.
  void purgeLocked() {
    std::vector<Item> live;
    live.reserve(q_.size());
    while (!q_.empty()) {
      if (!q_.top().s.expired()) live.push_back(q_.top());
      q_.pop();
    }
    q_ = decltype(q_)(std::greater<>(), std::move(live));
    kept_ = std::max<size_t>(q_.size(), kMinKept);
  }
  static constexpr size_t kMinKept = 1024;

  std::mutex mu_;  // guards q_, kept_, stopping_, thread_ start
  size_t kept_ = kMinKept;  // queue size after the last purge (at least kMinKept)
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace

struct ContextMaker {
  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<ContextState>();
    if (parent.s_->deadline && (!deadline || *parent.s_->deadline < *deadline)) {
      deadline = parent.s_->deadline;
    }
    s->deadline = deadline;
    if (!parent.s_->never) {
      std::weak_ptr<ContextState> weak = s;
      auto p = parent.s_;
      s->parent_reg = parent.OnDone([weak, p] {
        if (auto c = weak.lock()) {
          Error e, cause;
          {
            std::lock_guard lock(p->mu);
            e = p->err;
            cause = p->cause;
          }
          c->cancel(e, cause);
        }
      });
    }
    if (deadline) {
      if (Clock::now() >= *deadline) {
        s->cancel(Error(kDeadlineExceeded), Error(kDeadlineExceeded));
      } else {
        DeadlineTimer::Get().Add(*deadline, s);
      }
    }
    return {Context(s), CancelFunc(s)};
  }
  static Context Background() {
    static auto* bg = [] {
      auto s = std::make_shared<ContextState>();
      s->never = true;
      return new std::shared_ptr<ContextState>(s);
    }();
    return Context(*bg);
  }
};

Context Context::Background() { return ContextMaker::Background(); }

bool Context::Done() const { return s_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done.load(); });
  return true;
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return s_->done.load(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (s_->never) return r;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done.load()) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      r.state_ = s_;
      r.id_ = id;
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!state_) return;
  bool removed;
  {
    std::lock_guard lock(state_->mu);
    removed = state_->callbacks.erase(id_) > 0;
  }
  // Already taken by a cancel: wait until callbacks finished, unless we are
  // being reset from inside one of them.
  if (!removed && state_->running_on != std::this_thread::get_id()) {
    std::lock_guard run(state_->run_mu);
  }
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(Error(kCanceled), Error(kCanceled));
}

void CancelFunc::operator()(const Error& cause) const {
  if (s_) s_->cancel(Error(kCanceled), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextMaker::Make(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextMaker::Make(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return ContextMaker::Make(parent, Clock::now() + timeout);
}

}  // namespace quorvance::base
