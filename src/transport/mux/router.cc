/*
 * Runs both directions of a link: callers send through Request, Reply and Push, while one reader
 * thread receives and either settles a waiting request or calls the handler. The two sides meet in
 * streams_, where Request leaves a Waiter under its id and dispatch or shutdown takes it out.
 * stream_mu_ and a waiter's mu are held one after the other, never together.
 */
#include "transport/mux/router.h"

#include <chrono>

namespace quorvance::transport::mux {
namespace {
constexpr int kSpinMicros = 30;
}  // namespace

Router::Router(std::unique_ptr<FramedConn> fc, IncomingHandler handler)
    : fc_(std::move(fc)), on_incoming_(std::move(handler)), streams_(std::in_place) {
  // Ready before the thread starts, since a link that has already ended makes readLoop call
  // raise_done_ at once.
  std::tie(done_, raise_done_) = base::WithCancel(base::Context::Background());
  reader_ = std::jthread([this] { readLoop(); });
}

Router::~Router() {
  Close();
  if (!reader_.joinable()) return;
  // Destroyed from its own handler: the loop ends right after the handler
  // returns, with nothing left to touch.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

base::Result<Frame> Router::Request(const base::Context& ctx, Op op, std::string_view payload) {
  uint32_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (id == 0) return base::Fail(kErrStreamIdsExhausted);
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(stream_mu_);
    if (!streams_) return base::Fail(kErrRouterClosed);
    // Entered before the frame leaves, so a fast reply always finds it.
    streams_->emplace(id, w);
  }
  // Clears the entry on every way out, a failed send and a cancelled ctx included. After a reply,
  // dispatch has already erased it, and a second erase does nothing.
  struct Remove {
    Router* r;
    uint32_t id;
    ~Remove() {
      std::lock_guard lock(r->stream_mu_);
      if (r->streams_) r->streams_->erase(id);
    }
  } remove{this, id};

  if (auto s = fc_->Send(op, id, payload); !s) return base::Fail(s.error());

  // A reply on a fast link arrives within microseconds; waiting for it
  // briefly saves a thread wake-up, which dominates a small round trip.
  auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  while (!w->settled.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  auto reg = ctx.OnDone([w] {
    // Taking mu keeps the wake-up from falling between the predicate's look at ctx and the start
    // of the wait, where it would be lost.
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->frame.has_value() || w->closed || ctx.Done(); });
  if (w->frame) return std::move(*w->frame);
  if (w->closed) return base::Fail(kErrRouterClosed);
  return base::Fail(ctx.Err());
}

base::Status Router::Reply(uint32_t stream_id, Op op, std::string_view payload) {
  if (stream_id == 0) return base::Fail(kErrReplyStreamZero);
  return fc_->Send(op, stream_id, payload);
}

base::Status Router::Push(Op op, std::string_view payload) { return fc_->Send(op, 0, payload); }

base::Status Router::Close() {
  shutdown(std::nullopt);
  return close_err_;
}

void Router::readLoop() {
  for (;;) {
    auto f = fc_->Recv();
    if (!f) {
      shutdown(f.error());
      return;
    }
    dispatch(std::move(*f));
  }
}

void Router::dispatch(Frame f) {
  if (f.stream_id != 0) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(stream_mu_);
      if (streams_) {
        auto it = streams_->find(f.stream_id);
        if (it != streams_->end()) {
          // Taken out under the lock, so a second frame with this id finds no waiter and goes to
          // the handler.
          w = std::move(it->second);
          streams_->erase(it);
        }
      }
    }
    if (w) {
      std::lock_guard lock(w->mu);
      w->frame = std::move(f);
      w->settled.store(true, std::memory_order_release);
      w->cv.notify_all();
      return;
    }
  }
  if (on_incoming_) on_incoming_(std::move(f));
}

void Router::shutdown(std::optional<base::Error> cause) {
  // The first caller fixes the outcome. After a local Close the reader's Recv error leads here
  // again and is ignored. A concurrent caller waits until the first has finished, so close_err_ is
  // set by the time Close reads it.
  std::call_once(close_once_, [&] {
    raise_done_();
    auto closed = fc_->Close();
    if (!closed) {
      close_err_ = base::Fail(closed.error());
    } else if (cause) {
      close_err_ = base::Fail(*cause);
    }
    std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(stream_mu_);
      waiting = std::move(*streams_);
      streams_.reset();
    }
    for (auto& [id, w] : waiting) {
      std::lock_guard lock(w->mu);
      w->closed = true;
      w->settled.store(true, std::memory_order_release);
      w->cv.notify_all();
    }
  });
}

}  // namespace quorvance::transport::mux
