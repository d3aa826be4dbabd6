#include "audit/sink/dispatcher.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audit/sink/http_send.h"

namespace quorvance::audit::sink {

using namespace std::chrono_literals;

namespace {
constexpr auto kFirstPause = 200ms;
constexpr auto kPauseCap = 5s;
constexpr auto kAttemptTimeout = 10s;
constexpr auto kDrainBound = 3s;
// A receiver whose port someone else holds gets nothing; its records wait in
// the queue (bounded as ever) and the port is tried again at most this far
// apart until the rightful receiver is back.
constexpr auto kHeldPauseCap = 30s;
// After the drain bound the attempts are cancelled; a sink that honours its
// context returns within this, one that does not is abandoned.
constexpr auto kCancelGrace = 1s;
// How long a worker that just delivered waits for more before it sleeps and
// needs waking: the most it adds to a record's way out.
constexpr auto kLinger = 1ms;
// Export is background work: under CPU pressure the threads that append
// (and the decisions waiting on them) go first, and a worker woken by its
// receiver's reply does not preempt them. Nothing is lost by it but speed:
// a worker that falls behind fills its bounded queue, whose drops are
// counted as for any slow sink.
constexpr int kWorkerNice = 10;
// Free record slots kept for reuse, as many as one full queue holds (a few
// megabytes at most), so a burst that fills the queues again finds them;
// past that the rest are freed.
constexpr size_t kPoolKeep = Dispatcher::kQueueCapacity;

void yieldToAppenders() {
  sched_param none{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
  // Linux takes a thread id here and sets that thread's nice value alone.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
}
}  // namespace

// One record shared by the workers it was queued to, returned to the pool by
// the last of them.
struct Dispatcher::Slot {
  Record rec;
  std::atomic<size_t> refs{0};
};

// Records are recycled rather than allocated per append: the appender copies
// its entry into a slot whose strings keep their capacity from earlier
// records. A steady stream so allocates nothing on the append path, and no
// memory an appender allocated is freed on a worker's thread, which would
// make the allocator hand pages back and fault them in again, a cost every
// thread of the process pays (page faults and unmaps serialise on the
// address space).
class Dispatcher::Pool {
 public:
  ~Pool() {
    for (Slot* s : free_) delete s;
  }
  Slot* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Slot* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    return new Slot();
  }
  // Drops one reference; the last one puts the slot back.
  void Release(Slot* s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kPoolKeep) {
        free_.push_back(s);
        return;
      }
    }
    delete s;
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<Slot*> free_;
};

// Everything a worker's thread touches lives here, shared with the thread,
// so an abandoned worker never reaches into a destroyed dispatcher.
//
// The queue is handed over in batches: the worker takes everything queued
// under one lock, and an appender wakes it only when it is asleep, so a
// worker that keeps up costs an append one short lock and no wake-up most of
// the time.
struct Dispatcher::Worker {
  Worker(std::shared_ptr<Sink> s, base::Logger l, base::Context stop, std::shared_ptr<Pool> p)
      : sink(std::move(s)), log(std::move(l)), stop_ctx(std::move(stop)), pool(std::move(p)) {}

  std::shared_ptr<Sink> sink;
  base::Logger log;
  const base::Context stop_ctx;  // the dispatcher's: cancelled after the drain bound
  const std::shared_ptr<Pool> pool;
  std::atomic<uint64_t> dropped{0};

  std::mutex mu;  // guards queue, closed, asleep
  std::condition_variable cv;
  std::vector<Slot*> queue;  // each holds a reference on its slot
  bool closed = false;  // no more records are accepted
  bool asleep = false;  // the worker waits on cv for a record
  // Records accepted whose delivery has not begun: those queued and those
  // taken in the worker's batch but not reached yet. The bound applies to
  // this count, so taking a batch never makes room for more.
  std::atomic<size_t> pending{0};

  std::mutex done_mu;  // guards done and abandoned
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // Close gave up on it; it closes its sink itself

  std::thread thread;  // joined by Close, or detached when abandoned
};

std::unique_ptr<Dispatcher> Dispatcher::New(const base::Logger& logger, std::vector<std::shared_ptr<Sink>> sinks) {
  if (sinks.empty()) return nullptr;
  size_t n = sinks.size();
  std::unique_ptr<Dispatcher> d(new Dispatcher(logger, std::move(sinks)));
  d->log_.Info("audit sink dispatcher started", {{"sinks", n}});
  return d;
}

Dispatcher::Dispatcher(const base::Logger& logger, std::vector<std::shared_ptr<Sink>> sinks)
    : log_(logger), pool_(std::make_shared<Pool>()) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
  for (auto& s : sinks) {
    std::string name = s->Name();
    workers_.push_back(std::make_shared<Worker>(std::move(s), log_.With("sink", name), stop_ctx_, pool_));
  }
  for (auto& w : workers_) w->thread = std::thread([w] { run(w); });
}

Dispatcher::~Dispatcher() { (void)Close(); }

void Dispatcher::Commit(const Entry& entry, const std::string& pub_key) {
  Slot* slot = pool_->Take();
  // Copied, not moved: the strings land in the slot's own capacity, and the
  // entry's memory is freed by the thread that allocated it.
  slot->rec.entry = entry;
  slot->rec.pub_key = pub_key;
  // One reference per worker, and this call's own until the end.
  slot->refs.store(workers_.size() + 1, std::memory_order_relaxed);
  for (auto& w : workers_) {
    bool queued = false, wake = false;
    {
      std::lock_guard lock(w->mu);
      if (!w->closed && w->pending.load(std::memory_order_relaxed) < kQueueCapacity) {
        w->queue.push_back(slot);
        w->pending.fetch_add(1, std::memory_order_relaxed);
        queued = true;
        wake = w->asleep;
        w->asleep = false;  // one wake-up is enough until it sleeps again
      }
    }
    if (wake) w->cv.notify_one();
    if (queued) continue;
    pool_->Release(slot);
    uint64_t total = w->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total == 1 || total % 1000 == 0) {
      w->log.Warn("audit sink queue full — dropping record", {{"dropped_total", total}, {"seq", entry.seq}});
    }
  }
  pool_->Release(slot);
}

void Dispatcher::run(const std::shared_ptr<Worker>& wp) {
  Worker& w = *wp;
  yieldToAppenders();
  std::vector<Slot*> batch;
  size_t next = 0;  // batch[next] is the next record to deliver
  while (!w.stop_ctx.Done()) {
    if (next == batch.size()) {
      bool delivered = !batch.empty();
      batch.clear();
      next = 0;
      std::unique_lock lock(w.mu);
      // Under a steady stream the worker keeps pace and would sleep after
      // every record, so every append would pay a wake-up. Lingering a moment
      // first lets records gather without anyone waking it.
      if (delivered) w.cv.wait_for(lock, kLinger, [&] { return !w.queue.empty() || w.closed; });
      while (w.queue.empty() && !w.closed) {
        w.asleep = true;
        w.cv.wait(lock);
      }
      w.asleep = false;
      if (w.queue.empty()) break;  // closed and drained
      batch.swap(w.queue);
      continue;  // the drain bound may have passed while it slept
    }
    Slot* slot = batch[next++];
    w.pending.fetch_sub(1, std::memory_order_relaxed);
    deliver(w, slot->rec);
    w.pool->Release(slot);
  }
  // Only reached early when the drain bound passed: what is still queued is
  // lost for this sink, and says so.
  uint64_t abandoned = batch.size() - next;
  for (; next < batch.size(); next++) w.pool->Release(batch[next]);
  {
    std::lock_guard lock(w.mu);
    abandoned += w.queue.size();
    for (Slot* slot : w.queue) w.pool->Release(slot);
    w.queue.clear();
  }
  if (abandoned > 0) {
    w.log.Warn("audit sink closed before its queue drained — dropping records", {{"dropped", abandoned}});
  }
  bool close_sink;
  {
    std::lock_guard lock(w.done_mu);
    w.done = true;
    close_sink = w.abandoned;
  }
  w.done_cv.notify_all();
  if (close_sink) (void)w.sink->Close();
}

void Dispatcher::deliver(Worker& w, const Record& rec) {
  // A sink that only buffers returns at once: a deadline of its own per
  // record would cost a context and a timer entry for nothing.
  const bool buffers = w.sink->Buffers();
  base::Duration pause = kFirstPause;
  base::Duration held_pause = kFirstPause;
  bool held_said = false;
  for (int attempt = 1;; attempt++) {
    base::Status st;
    if (buffers) {
      st = w.sink->Emit(w.stop_ctx, rec);
    } else {
      auto [ctx, cancel] = base::WithTimeout(w.stop_ctx, kAttemptTimeout);
      st = w.sink->Emit(ctx, rec);
      cancel();
    }
    if (st) {
      if (held_said) w.log.Info("audit sink receiver is back — sending again", {{"seq", rec.entry.seq}});
      return;
    }
    if (st.error().Is(kErrHeldPort) && !w.stop_ctx.Done()) {
      // Not a failure of the receiver: the record is kept, not counted
      // against its attempts, and nothing is sent until the port is right.
      if (!held_said || held_pause >= kHeldPauseCap) {
        w.log.Warn("audit sink receiver's port is held by another — keeping the records, retrying later",
                   {{"seq", rec.entry.seq}, base::ErrAttr(st.error())});
        held_said = true;
      }
      attempt--;
      if (w.stop_ctx.WaitFor(held_pause)) {
        w.log.Warn("audit sink emit failed — giving up on record",
                   {{"seq", rec.entry.seq}, {"attempts", attempt}, base::ErrAttr(st.error())});
        return;
      }
      if (held_pause < kHeldPauseCap) held_pause = std::min<base::Duration>(held_pause * 2, kHeldPauseCap);
      continue;
    }
    if (attempt >= kAttempts || w.stop_ctx.Done()) {
      w.log.Warn("audit sink emit failed — giving up on record",
                 {{"seq", rec.entry.seq}, {"attempts", attempt}, base::ErrAttr(st.error())});
      return;
    }
    w.log.Debug("audit sink emit retry", {{"seq", rec.entry.seq}, {"attempt", attempt}, base::ErrAttr(st.error())});
    if (w.stop_ctx.WaitFor(pause)) {
      w.log.Warn("audit sink emit failed — giving up on record",
                 {{"seq", rec.entry.seq}, {"attempts", attempt}, base::ErrAttr(st.error())});
      return;
    }
    if (pause < kPauseCap) pause *= 2;
  }
}

base::Status Dispatcher::Close() {
  if (closed_) return {};
  closed_ = true;
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->closed = true;
    }
    w->cv.notify_all();
  }
  auto waitDone = [](Worker& w, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(w.done_mu);
    return w.done_cv.wait_until(lock, until, [&] { return w.done; });
  };
  auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  for (auto& w : workers_) waitDone(*w, deadline);
  stop_();
  deadline = std::chrono::steady_clock::now() + kCancelGrace;
  std::vector<std::shared_ptr<Sink>> to_close;
  for (auto& w : workers_) {
    bool finished = waitDone(*w, deadline);
    if (!finished) {
      std::lock_guard lock(w->done_mu);
      finished = w->done;
      w->abandoned = !finished;
    }
    if (finished) {
      w->thread.join();
      to_close.push_back(w->sink);
      continue;
    }
    // The sink ignores cancellation. Shutdown must not wait on it: the
    // thread keeps its own references and closes the sink when Emit returns.
    w->log.Warn("audit sink worker still inside Emit after cancellation — abandoning it");
    w->thread.detach();
  }
  {
    std::vector<std::jthread> closers;
    for (auto& s : to_close) closers.emplace_back([s] { (void)s->Close(); });
  }
  return {};
}

}  // namespace quorvance::audit::sink
