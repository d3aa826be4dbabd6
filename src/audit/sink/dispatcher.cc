#include "audit/sink/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/channel.h"

namespace quorvance::audit::sink {

using namespace std::chrono_literals;

namespace {
constexpr auto kFirstPause = 200ms;
constexpr auto kPauseCap = 5s;
constexpr auto kAttemptTimeout = 10s;
constexpr auto kDrainBound = 3s;
}  // namespace

struct Dispatcher::Worker {
  Worker(std::shared_ptr<Sink> s, base::Logger l) : sink(std::move(s)), log(std::move(l)) {}

  std::shared_ptr<Sink> sink;
  base::Logger log;
  base::Channel<std::shared_ptr<const Record>> ch{kQueueCapacity};
  std::atomic<uint64_t> dropped{0};

  std::mutex done_mu;  // guards done
  std::condition_variable done_cv;
  bool done = false;

  std::jthread thread;
};

std::unique_ptr<Dispatcher> Dispatcher::New(const base::Logger& logger, std::vector<std::shared_ptr<Sink>> sinks) {
  if (sinks.empty()) return nullptr;
  size_t n = sinks.size();
  std::unique_ptr<Dispatcher> d(new Dispatcher(logger, std::move(sinks)));
  d->log_.Info("audit sink dispatcher started", {{"sinks", n}});
  return d;
}

Dispatcher::Dispatcher(const base::Logger& logger, std::vector<std::shared_ptr<Sink>> sinks) : log_(logger) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
  for (auto& s : sinks) {
    std::string name = s->Name();
    workers_.push_back(std::make_unique<Worker>(std::move(s), log_.With("sink", name)));
  }
  for (auto& w : workers_) {
    Worker* wp = w.get();
    w->thread = std::jthread([this, wp] { run(*wp); });
  }
}

Dispatcher::~Dispatcher() { (void)Close(); }

void Dispatcher::Commit(const Entry& entry, const std::string& pub_key) {
  auto rec = std::make_shared<const Record>(Record{entry, pub_key});
  for (auto& w : workers_) {
    if (w->ch.TrySend(rec)) continue;
    uint64_t total = w->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total == 1 || total % 1000 == 0) {
      w->log.Warn("audit sink queue full — dropping record", {{"dropped_total", total}, {"seq", entry.seq}});
    }
  }
}

void Dispatcher::run(Worker& w) {
  while (!stop_ctx_.Done()) {
    auto rec = w.ch.Recv(stop_ctx_);
    if (!rec) break;
    deliver(w, **rec);
  }
  // Only reached early when the drain bound passed: what is still queued is
  // lost for this sink, and says so.
  uint64_t abandoned = 0;
  while (w.ch.TryRecv()) abandoned++;
  if (abandoned > 0) {
    w.log.Warn("audit sink closed before its queue drained — dropping records", {{"dropped", abandoned}});
  }
  {
    std::lock_guard lock(w.done_mu);
    w.done = true;
  }
  w.done_cv.notify_all();
}

void Dispatcher::deliver(Worker& w, const Record& rec) {
  base::Duration pause = kFirstPause;
  for (int attempt = 1;; attempt++) {
    auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kAttemptTimeout);
    auto st = w.sink->Emit(ctx, rec);
    cancel();
    if (st) return;
    if (attempt >= kAttempts || stop_ctx_.Done()) {
      w.log.Warn("audit sink emit failed — giving up on record",
                 {{"seq", rec.entry.seq}, {"attempts", attempt}, base::ErrAttr(st.error())});
      return;
    }
    w.log.Debug("audit sink emit retry", {{"seq", rec.entry.seq}, {"attempt", attempt}, base::ErrAttr(st.error())});
    if (stop_ctx_.WaitFor(pause)) {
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
  for (auto& w : workers_) w->ch.Close();
  auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  for (auto& w : workers_) {
    std::unique_lock lock(w->done_mu);
    w->done_cv.wait_until(lock, deadline, [&] { return w->done; });
  }
  stop_();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  {
    std::vector<std::jthread> closers;
    for (auto& w : workers_) closers.emplace_back([s = w->sink] { (void)s->Close(); });
  }
  return {};
}

}  // namespace quorvance::audit::sink
