#include "audit/sink/dispatcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "audit/sink/http_send.h"
#include "audit/sink/testing_server.h"
#include "base/json.h"

namespace quorvance::audit::sink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for cond with a generous deadline; never relies on timing to pass.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = 60s) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Entry entry(uint64_t seq) {
  Entry e;
  e.seq = seq;
  e.kind = "test";
  return e;
}

// Records what it receives; Close is noted.
class RecordingSink : public Sink {
 public:
  base::Status Close() override {
    closed = true;
    return {};
  }
  base::Status Emit(const base::Context&, const Record& r) override {
    std::lock_guard lock(mu);
    seqs.push_back(r.entry.seq);
    return {};
  }
  std::string Name() const override { return "recording"; }
  size_t count() {
    std::lock_guard lock(mu);
    return seqs.size();
  }

  std::mutex mu;
  std::vector<uint64_t> seqs;  // guarded by mu
  std::atomic<bool> closed{false};
};

// Never answers: each Emit waits until its attempt's context ends.
class StuckSink : public Sink {
 public:
  base::Status Close() override {
    closed = true;
    return {};
  }
  base::Status Emit(const base::Context& ctx, const Record&) override {
    calls++;
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  std::string Name() const override { return "stuck"; }
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
};

// Keeps a copy of every record; with a gate, Emit ignores its context and
// waits for the test to open it, so the records queued behind it stay held
// meanwhile.
class GatedSink : public Sink {
 public:
  GatedSink(std::string name, bool gated) : name_(std::move(name)), open_(!gated) {}
  base::Status Close() override {
    closed = true;
    return {};
  }
  base::Status Emit(const base::Context&, const Record& r) override {
    calls++;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    got.push_back(r);
    return {};
  }
  std::string Name() const override { return name_; }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got.size();
  }
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  std::vector<Record> got;  // guarded by mu_; read by the test once delivery ended

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;  // guarded by mu_
};

// A minimal webhook: posts the entry as JSON and fails on any non-2xx answer.
class WebhookSink : public Sink {
 public:
  explicit WebhookSink(int port) : port_(port) {}
  base::Status Close() override { return {}; }
  base::Status Emit(const base::Context&, const Record& r) override {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5s);
    cli.set_read_timeout(5s);
    base::JsonWriter w;
    w.BeginObject().Member("seq", r.entry.seq).Member("kind", r.entry.kind).EndObject();
    auto res = cli.Post("/hook", w.str(), "application/json");
    if (!res) return base::Fail("post: " + httplib::to_string(res.error()));
    if (res->status / 100 != 2) return base::Fail("webhook status " + std::to_string(res->status));
    return {};
  }
  std::string Name() const override { return "webhook"; }

 private:
  int port_;
};

using testing::Logs;

TEST(DispatcherTest, NoSinksGivesNone) { EXPECT_EQ(Dispatcher::New(base::Logger(), {}), nullptr); }

TEST(DispatcherTest, FullQueueDropsForThatSinkOnlyAndCloseIsBounded) {
  Logs logs;
  auto stuck = std::make_shared<StuckSink>();
  auto rec = std::make_shared<RecordingSink>();
  auto d = Dispatcher::New(logs.logger, {stuck, rec});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(logs.count("msg=\"audit sink dispatcher started\" sinks=2"), 1u);

  uint64_t seq = 0;
  // Commits n records, letting the healthy sink keep pace so that only the
  // stuck one can overflow.
  auto commit = [&](size_t n) {
    for (size_t i = 0; i < n; i++) {
      d->Commit(entry(++seq), "pub");
      if (seq % 1024 == 0) {
        ASSERT_TRUE(eventually([&] { return rec->count() == seq; }));
      }
    }
  };
  commit(1);
  ASSERT_TRUE(eventually([&] { return stuck->calls == 1; }));
  // The stuck worker holds one record; the queue takes kQueueCapacity more.
  commit(Dispatcher::kQueueCapacity);
  EXPECT_EQ(logs.count("audit sink queue full"), 0u);
  commit(1);
  EXPECT_EQ(logs.count("sink=stuck dropped_total=1 seq=" + std::to_string(seq)), 1u);
  commit(1998);
  EXPECT_EQ(logs.count("audit sink queue full"), 2u);
  EXPECT_EQ(logs.count("dropped_total=1000 "), 1u);
  commit(1);
  EXPECT_EQ(logs.count("dropped_total=2000 "), 1u);
  EXPECT_EQ(logs.count("sink=recording dropped_total"), 0u);

  // The healthy sink got every record, in order.
  ASSERT_TRUE(eventually([&] { return rec->count() == seq; }));
  {
    std::lock_guard lock(rec->mu);
    for (size_t i = 0; i < rec->seqs.size(); i++) ASSERT_EQ(rec->seqs[i], i + 1);
  }

  auto start = Clock::now();
  ASSERT_TRUE(d->Close());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(stuck->closed);
  EXPECT_TRUE(rec->closed);
  EXPECT_EQ(logs.count("audit sink closed before its queue drained"), 1u);
  ASSERT_TRUE(d->Close());  // a second close does nothing
}

TEST(DispatcherTest, CloseAbandonsAWorkerThatIgnoresCancellation) {
  Logs logs;
  auto deaf = std::make_shared<GatedSink>("deaf", true);
  auto rec = std::make_shared<RecordingSink>();
  auto d = Dispatcher::New(logs.logger, {deaf, rec});
  d->Commit(entry(1), "pub");
  d->Commit(entry(2), "pub");
  ASSERT_TRUE(eventually([&] { return deaf->calls == 1 && rec->count() == 2; }));

  auto closing = std::async(std::launch::async, [&] { return d->Close(); });
  bool returned = closing.wait_for(60s) == std::future_status::ready;
  if (!returned) deaf->open();  // lets a hung Close end so the test can report
  ASSERT_TRUE(returned) << "Close waited on a sink that ignores cancellation";
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(logs.count("msg=\"audit sink worker still inside Emit after cancellation — abandoning it\" sink=deaf"), 1u)
      << logs.sink->Text();
  EXPECT_TRUE(rec->closed);
  EXPECT_FALSE(deaf->closed);  // never closed under a running Emit

  // The dispatcher is gone before the abandoned worker wakes; the worker
  // drops what is queued and closes its own sink (ASan would see a touch of
  // freed state).
  d.reset();
  deaf->open();
  ASSERT_TRUE(eventually([&] { return deaf->closed.load(); }));
  EXPECT_EQ(deaf->calls, 1);
  ASSERT_TRUE(eventually([&] { return logs.count("sink=deaf dropped=1") == 1; })) << logs.sink->Text();
}

// Records are built in recycled storage: one still queued for a slow sink
// must reach it unchanged while a fast sink's copies are reused for later
// records, whether the slow sink took it or dropped it for a full queue.
TEST(DispatcherTest, RecycledRecordsReachEverySinkUnchanged) {
  auto expected = [](uint64_t seq) {
    Entry e;
    e.seq = seq;
    e.kind = seq % 3 ? "approved.once" : "denied";
    e.target = "/work/file-" + std::to_string(seq) + std::string(seq % 97, 'x');
    e.reason = std::string(seq % 41, 'r');  // lengths vary, so reused strings shrink and grow
    e.hash = std::to_string(seq * 7919);
    return e;
  };
  auto pub = [](uint64_t seq) { return "pub-" + std::to_string(seq % 5); };
  auto slow = std::make_shared<GatedSink>("slow", true);
  auto fast = std::make_shared<GatedSink>("fast", false);
  auto d = Dispatcher::New(base::Logger(), {slow, fast});
  const uint64_t n = Dispatcher::kQueueCapacity + 300;  // past the slow sink's queue: drops for it alone
  for (uint64_t seq = 1; seq <= n; seq++) {
    d->Commit(expected(seq), pub(seq));
    if (seq % 64 == 0) {
      ASSERT_TRUE(eventually([&] { return fast->count() == seq; }));
    }
  }
  slow->open();
  // Delivered before Close, whose drain is bounded in time.
  ASSERT_TRUE(eventually([&] { return slow->count() >= Dispatcher::kQueueCapacity; }));
  ASSERT_TRUE(d->Close());

  ASSERT_EQ(fast->got.size(), n);
  ASSERT_GE(slow->got.size(), Dispatcher::kQueueCapacity);
  ASSERT_LT(slow->got.size(), n);
  for (auto* sink : {slow.get(), fast.get()}) {
    uint64_t last = 0;
    for (const Record& r : sink->got) {
      Entry want = expected(r.entry.seq);
      ASSERT_GT(r.entry.seq, last) << sink->Name();
      last = r.entry.seq;
      EXPECT_EQ(r.entry.kind, want.kind) << "seq " << r.entry.seq;
      EXPECT_EQ(r.entry.target, want.target) << "seq " << r.entry.seq;
      EXPECT_EQ(r.entry.reason, want.reason) << "seq " << r.entry.seq;
      EXPECT_EQ(r.entry.hash, want.hash) << "seq " << r.entry.seq;
      EXPECT_EQ(r.pub_key, pub(r.entry.seq)) << "seq " << r.entry.seq;
    }
  }
}

TEST(DispatcherTest, CloseDeliversWhatIsQueued) {
  Logs logs;
  auto rec = std::make_shared<RecordingSink>();
  {
    auto d = Dispatcher::New(logs.logger, {rec});
    for (uint64_t i = 1; i <= 500; i++) d->Commit(entry(i), "pub");
    // Destroying the dispatcher closes it with the drain.
  }
  EXPECT_EQ(rec->count(), 500u);
  EXPECT_TRUE(rec->closed);
}

TEST(DispatcherTest, RetriesAgainstHttpReceiverWithBackoff) {
  // How many times the receiver refuses each seq before accepting it.
  struct Case {
    uint64_t seq;
    int refusals;
    size_t want_hits;
  };
  const Case cases[] = {
      {1, 2, 3},   // fails twice, delivered on the third attempt
      {2, 99, 4},  // always fails: exactly four attempts
      {3, 0, 1},
  };

  std::mutex mu;
  std::map<uint64_t, std::vector<Clock::time_point>> hits;  // guarded by mu
  httplib::Server svr;
  svr.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    auto pos = req.body.find("\"seq\":");
    uint64_t seq = std::stoull(req.body.substr(pos + 6));
    std::lock_guard lock(mu);
    auto& h = hits[seq];
    h.push_back(Clock::now());
    int refusals = 0;
    for (auto& c : cases) {
      if (c.seq == seq) refusals = c.refusals;
    }
    res.status = static_cast<int>(h.size()) <= refusals ? 500 : 200;
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread server([&] { svr.listen_after_bind(); });

  Logs logs;
  auto d = Dispatcher::New(logs.logger, {std::make_shared<WebhookSink>(port)});
  for (auto& c : cases) d->Commit(entry(c.seq), "pub");
  auto hitCount = [&](uint64_t seq) {
    std::lock_guard lock(mu);
    return hits[seq].size();
  };
  ASSERT_TRUE(eventually([&] { return hitCount(3) == 1; }));
  ASSERT_TRUE(d->Close());
  svr.stop();

  const std::chrono::milliseconds pauses[] = {200ms, 400ms, 800ms};
  for (auto& c : cases) {
    SCOPED_TRACE(c.seq);
    std::lock_guard lock(mu);
    auto& h = hits[c.seq];
    ASSERT_EQ(h.size(), c.want_hits);
    for (size_t i = 1; i < h.size(); i++) EXPECT_GE(h[i] - h[i - 1], pauses[i - 1]) << "pause " << i;
  }
  EXPECT_EQ(logs.count("audit sink emit retry"), 2u + 3u);
  EXPECT_EQ(logs.count("msg=\"audit sink emit failed — giving up on record\" sink=webhook seq=2 attempts=4 "
                       "err=\"webhook status 500\""),
            1u)
      << logs.sink->Text();
}

}  // namespace
}  // namespace quorvance::audit::sink

namespace quorvance::audit::sink {
namespace {

// Refuses with a held port a given number of times, then takes records.
class HeldThenFreeSink : public Sink {
 public:
  explicit HeldThenFreeSink(int held) : held_(held) {}
  base::Status Close() override { return {}; }
  base::Status Emit(const base::Context&, const Record& r) override {
    std::lock_guard lock(mu);
    if (calls++ < held_) {
      return base::Fail(base::Error("refusing the receiver at 127.0.0.1:9: its port is held by uid 65534", kErrHeldPort));
    }
    seqs.push_back(r.entry.seq);
    return {};
  }
  std::string Name() const override { return "held"; }
  std::vector<uint64_t> delivered() {
    std::lock_guard lock(mu);
    return seqs;
  }

  std::mutex mu;
  int calls = 0;               // guarded by mu
  std::vector<uint64_t> seqs;  // guarded by mu
 private:
  const int held_;
};

// A receiver whose port another holds is no failing receiver: the records
// wait, past the attempts a failure gets, and go out once the port is right.
TEST(DispatcherTest, RecordsWaitWhileTheReceiversPortIsHeldByAnother) {
  Logs logs;
  auto sink = std::make_shared<HeldThenFreeSink>(Dispatcher::kAttempts + 1);
  auto d = Dispatcher::New(logs.logger, {sink});
  d->Commit(entry(1), "pub");
  d->Commit(entry(2), "pub");
  ASSERT_TRUE(eventually([&] { return sink->delivered().size() == 2; })) << logs.count("giving up");
  EXPECT_EQ(sink->delivered(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(logs.count("giving up"), 0u);
  EXPECT_EQ(logs.count("audit sink receiver's port is held by another — keeping the records, retrying later"), 1u);
  EXPECT_EQ(logs.count("held by uid 65534"), 1u);
  ASSERT_TRUE(d->Close());
}

}  // namespace
}  // namespace quorvance::audit::sink
