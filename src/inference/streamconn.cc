/*
 * Sorts the streams accepted on one link by kind: inference streams run as tasks of a bounded
 * group, others are handed one at a time to a listener or closed. One thread per StreamConn runs
 * acceptLoop, whose Offer meets the stream server's Accept over a single slot guarded by mu_.
 * Close joins that thread and the tasks, which is why they may point into the StreamConn.
 */
#include "inference/streamconn.h"

namespace quorvance::inference {

using transport::mux::Stream;
using transport::mux::StreamHub;

base::Result<std::shared_ptr<Stream>> StreamConnListener::Accept(const base::Context& ctx) {
  // Taking mu_ here keeps a cancellation from falling between the ctx.Done() check and the wait,
  // where its wakeup would be lost.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // The slot is checked before done_, so a stream already offered can still be taken after
    // Close, and its Offer then returns true.
    if (offered_) {
      auto s = std::move(offered_);
      offered_.reset();
      cv_.notify_all();
      return s;
    }
    if (done_) return base::Fail(transport::mux::kErrStreamEOF);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    cv_.wait(lock);
  }
}

void StreamConnListener::Close() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool StreamConnListener::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool StreamConnListener::Offer(std::shared_ptr<Stream> s) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !offered_ || done_; });
  if (done_) return false;
  offered_ = std::move(s);
  // Compared by address, since another Offer may refill the slot before this one wakes. The caller
  // keeps its own reference meanwhile, so the address cannot be reused.
  Stream* mine = offered_.get();
  cv_.notify_all();
  cv_.wait(lock, [&] { return offered_.get() != mine || done_; });
  if (offered_.get() == mine) {
    offered_.reset();  // not taken before the end
    return false;
  }
  return true;
}

StreamConn::StreamConn(std::shared_ptr<StreamHub> hub, ServeOptions o, std::shared_ptr<StreamConnListener> telemetry,
                       bool admin)
    : hub_(std::move(hub)), o_(std::move(o)), tel_(std::move(telemetry)), admin_(admin) {}

std::unique_ptr<StreamConn> StreamConn::NewAdmin(std::shared_ptr<StreamHub> hub, ServeOptions o,
                                                 std::shared_ptr<StreamConnListener> telemetry) {
  std::unique_ptr<StreamConn> c(new StreamConn(std::move(hub), std::move(o), std::move(telemetry), true));
  c->loop_ = std::jthread([p = c.get()] { p->acceptLoop(); });
  return c;
}

std::unique_ptr<StreamConn> StreamConn::NewInferenceServe(std::shared_ptr<StreamHub> hub, ServeOptions o) {
  std::unique_ptr<StreamConn> c(new StreamConn(std::move(hub), std::move(o), nullptr, false));
  c->loop_ = std::jthread([p = c.get()] { p->acceptLoop(); });
  return c;
}

StreamConn::~StreamConn() { Close(); }

void StreamConn::acceptLoop() {
  const char* what = admin_ ? "admin hub: accepted stream" : "inference-serve hub: accepted stream";
  for (;;) {
    auto s = hub_->Accept(base::Context::Background());
    if (!s) break;  // the hub was closed
    std::shared_ptr<Stream> st = *s;
    o_.log.Debug(what, {{"kind", st->Kind()}});
    if (st->Kind() == kStreamKind) {
      if (!served_.Spawn([st, o = &o_] { ServeInferenceStream(st, *o); })) (void)st->Close();
      continue;
    }
    // Another kind: telemetry's on an admin link, nobody's otherwise.
    if (!tel_ || !tel_->Offer(st)) (void)st->Close();
  }
  if (tel_) tel_->Close();
}

void StreamConn::Close() {
  // The listener is closed first, because acceptLoop may be blocked in Offer and could not be
  // joined. The loop is joined before the tasks so that no task is spawned afterwards. Must not be
  // called from the loop or a served task, which would wait for itself.
  std::call_once(close_once_, [this] {
    if (tel_) tel_->Close();
    hub_->Close();
    if (loop_.joinable()) loop_.join();
    served_.Join();
  });
}

base::Result<std::shared_ptr<Stream>> StreamConn::DialInference(const base::Context& ctx) {
  // ctx counts only up to this point; the hub's dial does not get it.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  return hub_->Dial(kStreamKind);
}

base::Result<std::shared_ptr<Stream>> DialInference(StreamConn* c, const base::Context& ctx) {
  if (!c) return base::Fail(kErrNoBridge);
  return c->DialInference(ctx);
}

}  // namespace quorvance::inference
