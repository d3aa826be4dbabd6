// The Stream handler through a real gRPC server and a C++ client on a
// socket pair, with sources written for the test.

#include "telemetry/server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing.h"
#include "base/time.h"
#include "telemetry/sources.h"
#include "telemetry/testing.h"

namespace quorvance::telemetry {
namespace {

using testing::IsNote;
namespace pb = ::telemetry;

// Sends nothing; ends with the subscription.
class IdleAdapter : public Adapter {
 public:
  std::string Name() const override { return "idle"; }
  base::Status Stream(const base::Context& ctx, const Params&, RecordQueue&) override {
    // Blocking here keeps the subscription in the call's table until it is cancelled. The empty
    // status returned afterwards counts as success, so the end note is a plain "source ended".
    ctx.Wait();
    return {};
  }
};

// Sends records n = 1, 2, ... as fast as they are taken, counting the sends
// that went through; the queue of its latest run is kept for the test.
class EndlessAdapter : public Adapter {
 public:
  std::string Name() const override { return "endless"; }
  base::Status Stream(const base::Context& ctx, const Params&, RecordQueue& out) override {
    // The queue is a local of the server's runSub, which joins the adapter thread before the queue
    // goes out of scope. The pointer is therefore good only while Stream runs, and it is cleared
    // before Stream returns.
    queue.store(&out);
    for (int64_t n = 1;; ++n) {
      Record r{.schema = "endless.v1"};
      (*r.data.mutable_fields())["n"].set_number_value(static_cast<double>(n));
      // Send blocks while the queue is full, which is how back-pressure reaches this loop. A send
      // that fails ends the loop before the count goes up, so sent equals the n of the last record
      // the queue took.
      if (!out.Send(ctx, std::move(r))) break;
      sent.fetch_add(1);
    }
    queue.store(nullptr);
    return {};
  }
  std::atomic<RecordQueue*> queue{nullptr};
  std::atomic<int64_t> sent{0};
};

// Sends one record, then, with "wait" set, waits for the subscription to
// end; then fails either way.
class FailingAdapter : public Adapter {
 public:
  std::string Name() const override { return "failing"; }
  base::Status Stream(const base::Context& ctx, const Params& p, RecordQueue& out) override {
    Record r{.schema = "failing.v1"};
    (*r.data.mutable_fields())["x"].set_bool_value(true);
    // A subscription cancelled before the record got in ends as a success, not as "boom".
    if (!out.Send(ctx, std::move(r))) return {};
    // Waiting puts the failure after the cancellation. runSub checks ctx.Done() as well as the
    // result, so the same error is then reported as an ordinary end.
    if (p.contains("wait")) ctx.Wait();
    return base::Fail("boom");
  }
};

// Records the server has to turn into notes, between good ones.
class OddDataAdapter : public Adapter {
 public:
  std::string Name() const override { return "odd"; }
  base::Status Stream(const base::Context& ctx, const Params&, RecordQueue& out) override {
    // The byte 0xff occurs nowhere in valid UTF-8, so the server's check of the data refuses this
    // record. It carries no time either, which leaves the stamping to the server.
    Record bad{.schema = "odd.v1"};
    (*bad.data.mutable_fields())["text"].set_string_value("not \xff UTF-8");
    // A time other than zero is passed on as it is; only zero makes emit read its clock.
    Record timed{.schema = "odd.v1", .ts_unix_nano = 123};
    (*timed.data.mutable_fields())["ok"].set_bool_value(true);
    Record deep{.schema = "odd.v1", .ts_unix_nano = 456};
    auto* cur = &deep.data;
    // Each pass puts a new struct into field "o" of the one before and steps into it, so the data
    // ends up 40 structs deep below the root. Every string in it is valid; the depth alone is what
    // gets it refused.
    for (int i = 0; i < 40; ++i) cur = (*cur->mutable_fields())["o"].mutable_struct_value();
    // The order matters to the test: bad, timed and deep become records 1, 2 and 3.
    for (auto* r : {&bad, &timed, &deep}) {
      if (!out.Send(ctx, std::move(*r))) return {};
    }
    return {};
  }
};

// Sends 600 records of about 60 KiB each, counting them, then ends: the
// events a call sends in one batch then far exceed gRPC's write buffer.
class BulkyAdapter : public Adapter {
 public:
  std::string Name() const override { return "bulky"; }
  base::Status Stream(const base::Context& ctx, const Params&, RecordQueue& out) override {
    // 600 records of 60000 bytes of padding come to about 36 MB, so the source cannot run to its
    // end on buffering alone while the client is not reading.
    for (int n = 1; n <= 600; ++n) {
      Record r{.schema = "bulky.v1"};
      (*r.data.mutable_fields())["n"].set_number_value(n);
      (*r.data.mutable_fields())["pad"].set_string_value(std::string(60000, 'p'));
      if (!out.Send(ctx, std::move(r))) return {};
      sent.fetch_add(1);
    }
    return {};
  }
  // Atomic because the adapter's thread counts while the test's thread polls.
  std::atomic<int> sent{0};
};

// Members are initialized in the order they are declared: reg's initializer uses endless and
// bulky, and direct needs the finished registry, so the order must stay. The two adapters are kept
// as members so that tests can read their counters.
struct Fixture {
  std::shared_ptr<EndlessAdapter> endless = std::make_shared<EndlessAdapter>();
  std::shared_ptr<BulkyAdapter> bulky = std::make_shared<BulkyAdapter>();
  std::shared_ptr<Registry> reg = [this] {
    auto r = std::make_shared<Registry>();
    r->Register(std::make_shared<TickAdapter>());
    r->Register(std::make_shared<IdleAdapter>());
    r->Register(endless);
    r->Register(std::make_shared<FailingAdapter>());
    r->Register(std::make_shared<OddDataAdapter>());
    r->Register(bulky);
    return r;
  }();
  testing::Direct direct{reg};
};

// Matches both the plain end note and the one with an error after the colon, so a read up to the
// end stops whichever way the source finished.
bool endedNote(const pb::Event& e) { return e.note().starts_with("source ended"); }

TEST(TelemetryServer, TickCountsItsRecordsAndEnds) {
  Fixture f;
  auto call = f.direct.Open();
  ASSERT_TRUE(call->Subscribe("t", "tick", {{"interval_ms", "50"}, {"count", "3"}}));
  auto ev = call->ReadUntil(endedNote);
  // The "subscribed" note, three records and the end note. An ASSERT, because the indexing below
  // needs all five.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].level(), pb::INFO);
  EXPECT_EQ(ev[0].note(), "subscribed");
  EXPECT_EQ(ev[0].seq(), 0u);
  for (int i = 1; i <= 3; ++i) {
    const auto& e = ev[i];
    EXPECT_EQ(e.level(), pb::DATA);
    EXPECT_EQ(e.sub_id(), "t");
    EXPECT_EQ(e.source(), "tick");
    EXPECT_EQ(e.schema(), "tick.v1");
    EXPECT_EQ(e.seq(), static_cast<uint64_t>(i));
    EXPECT_EQ(e.data().fields().at("n").number_value(), i);
    EXPECT_GT(e.ts_unix_nano(), 0);
    EXPECT_TRUE(e.note().empty());
  }
  EXPECT_EQ(ev[4].level(), pb::INFO);
  EXPECT_EQ(ev[4].note(), "source ended");
  // Only data events raise the number; a note repeats the current one. Hence 0 on "subscribed"
  // before any record, and 3 here after the third.
  EXPECT_EQ(ev[4].seq(), 3u);
  EXPECT_FALSE(ev[4].has_data());
}

TEST(TelemetryServer, RefusalsInOrderLeaveOtherSubscriptionsAlone) {
  Fixture f;
  auto call = f.direct.Open();
  // A command with neither subscribe nor unsubscribe set, which the handler passes over without a
  // note.
  pb::Command neither;
  struct Case {
    const char* name;
    pb::Command cmd;
    // The note expected; none for commands that are ignored.
    std::optional<std::tuple<pb::Level, std::string, std::string>> want;  // level, sub_id, note
  };
  auto sub = [](std::string id, std::string source, Params params = {}) {
    pb::Command c;
    c.mutable_subscribe()->set_sub_id(id);
    c.mutable_subscribe()->set_source(source);
    for (auto& [k, v] : params) (*c.mutable_subscribe()->mutable_params())[k] = v;
    return c;
  };
  pb::Command unknown_unsub;
  unknown_unsub.mutable_unsubscribe()->set_sub_id("never");
  // The cases share one call and build on each other: "a" must be accepted before its duplicate
  // can be refused. Where a command is wrong in two ways, the note shows which check comes first:
  // empty sub_id, then unknown source, then duplicate. The bytes EF BF BD are U+FFFD in UTF-8, the
  // replacement character that takes the place of the invalid byte.
  const Case cases[] = {
      {"empty sub_id first", sub("", "nope"), {{pb::ERROR, "", "subscribe: empty sub_id"}}},
      {"unknown source", sub("a", "nope"), {{pb::ERROR, "a", "unknown source: nope"}}},
      {"accepted", sub("a", "idle"), {{pb::INFO, "a", "subscribed"}}},
      {"duplicate", sub("a", "idle"), {{pb::ERROR, "a", "sub_id already in use: a"}}},
      {"unknown source before duplicate", sub("a", "nope"), {{pb::ERROR, "a", "unknown source: nope"}}},
      {"names match exactly", sub("b", "Idle"), {{pb::ERROR, "b", "unknown source: Idle"}}},
      {"neither member", neither, std::nullopt},
      {"unsubscribe of an unknown id", unknown_unsub, std::nullopt},
      {"invalid UTF-8 in source", sub("c", "id\xffle"), {{pb::ERROR, "c", "unknown source: id\xEF\xBF\xBDle"}}},
      {"invalid UTF-8 in sub_id", sub("d\xff", "idle"), {{pb::INFO, "d\xEF\xBF\xBD", "subscribed"}}},
      {"1 MiB of params", sub("e", "idle", {{"big", std::string(1 << 20, 'p')}}), {{pb::INFO, "e", "subscribed"}}},
  };
  // All commands go out before the first read. The handler takes them one at a time and queues
  // each note before it reads the next command, so the notes come back in the order of the cases.
  for (const auto& c : cases) ASSERT_TRUE(call->Write(c.cmd)) << c.name;
  // A last refusal marks the end: nothing was sent for the ignored ones.
  ASSERT_TRUE(call->Subscribe("z", "nope"));
  for (const auto& c : cases) {
    // Nothing is read for an ignored command. Had the server answered one, that event would be
    // taken for the next case's note and fail the comparison there.
    if (!c.want) continue;
    SCOPED_TRACE(c.name);
    auto e = call->Read();
    ASSERT_TRUE(e);
    auto [level, id, note] = *c.want;
    EXPECT_EQ(e->level(), level);
    EXPECT_EQ(e->sub_id(), id);
    EXPECT_EQ(e->note(), note);
    EXPECT_EQ(e->seq(), 0u);
    EXPECT_TRUE(e->schema().empty());
    EXPECT_FALSE(e->has_data());
  }
  auto last = call->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->note(), "unknown source: nope");
  EXPECT_EQ(last->sub_id(), "z");
  EXPECT_EQ(last->source(), "nope");
  // "a" is still open: ending it gives its end note.
  ASSERT_TRUE(call->Unsubscribe("a"));
  auto end = call->Read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->sub_id(), "a");
  EXPECT_EQ(end->note(), "source ended");
}

TEST(TelemetryServer, OneCallHoldsAtMostItsSubscriptionLimit) {
  Fixture f;
  auto call = f.direct.Open();
  // Idle sources do not end by themselves, so the table stays full until something is
  // unsubscribed.
  for (size_t i = 0; i < kMaxSubscriptions; ++i) ASSERT_TRUE(call->Subscribe("s" + std::to_string(i), "idle"));
  for (size_t i = 0; i < kMaxSubscriptions; ++i) {
    auto e = call->Read();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->note(), "subscribed");
  }
  ASSERT_TRUE(call->Subscribe("one-more", "idle"));
  auto e = call->Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level(), pb::ERROR);
  EXPECT_EQ(e->sub_id(), "one-more");
  EXPECT_EQ(e->note(), "subscribe: too many subscriptions");
  // Room again once one has ended (its slot is freed just after its end
  // note goes out).
  ASSERT_TRUE(call->Unsubscribe("s0"));
  auto end = call->Read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->sub_id(), "s0");
  // The end note is emitted before the entry is erased from the table, so a subscribe sent right
  // after it may still be refused; hence the retries. Each attempt reads its own answer, so no
  // refusals are left over to confuse the last read. A broken call also stops the polling, and the
  // checks below then fail.
  EXPECT_TRUE(base::testing::Eventually([&] {
    if (!call->Subscribe("one-more", "idle")) return true;
    auto e = call->Read();
    return !e || e->note() == "subscribed";
  }));
  EXPECT_TRUE(call->Unsubscribe("one-more"));
  auto last = call->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sub_id(), "one-more");
  EXPECT_EQ(last->note(), "source ended");
}

TEST(TelemetryServer, TwoSubscriptionsToOneSourceNumberTheirOwnRecords) {
  Fixture f;
  auto call = f.direct.Open();
  ASSERT_TRUE(call->Subscribe("x", "tick", {{"interval_ms", "20"}, {"count", "3"}}));
  ASSERT_TRUE(call->Subscribe("y", "tick", {{"interval_ms", "30"}, {"count", "3"}}));
  std::map<std::string, std::vector<uint64_t>> seqs;
  int ended = 0;
  while (ended < 2) {
    auto e = call->Read();
    ASSERT_TRUE(e);
    if (e->level() == pb::DATA) {
      seqs[e->sub_id()].push_back(e->seq());
      // The source counts n and the server counts seq, independently of each other. They agree
      // only if no record of this subscription was lost, repeated or numbered together with the
      // other's.
      EXPECT_EQ(e->data().fields().at("n").number_value(), static_cast<double>(e->seq()));
    }
    if (endedNote(*e)) ++ended;
  }
  EXPECT_EQ(seqs["x"], (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(seqs["y"], (std::vector<uint64_t>{1, 2, 3}));
}

// A client that stops reading holds the source at the queue bounds; what
// was queued when it unsubscribes still arrives, in order, before the end
// note, and nothing is lost.
TEST(TelemetryServer, BackPressureHoldsTheSourceAndUnsubscribeKeepsQueuedRecords) {
  Fixture f;
  auto call = f.direct.Open();
  ASSERT_TRUE(call->Subscribe("e", "endless"));
  // The source comes to a stop on a full record queue, every stage after it
  // full (without back-pressure its count would grow without end).
  ASSERT_TRUE(base::testing::Eventually([&, last = int64_t{-1}]() mutable {
    auto* q = f.endless->queue.load();
    int64_t sent = f.endless->sent.load();
    bool still = sent == last;
    last = sent;
    return q && q->Size() == kRecordQueue && still && sent >= static_cast<int64_t>(kRecordQueue + kEventQueue);
  }));
  // Cancelling makes the source's blocked Send fail, uncounted. The server then closes the record
  // queue and drains it under a background context, so the cancellation does not cut off records
  // already queued.
  ASSERT_TRUE(call->Unsubscribe("e"));
  auto ev = call->ReadUntil(endedNote);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().note(), "subscribed");
  uint64_t n = 0;
  // Skips the first and the last event, which are notes; all between must be records numbered from
  // 1 without a gap.
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    ASSERT_EQ(ev[i].level(), pb::DATA);
    ASSERT_EQ(ev[i].seq(), ++n);
    ASSERT_EQ(ev[i].data().fields().at("n").number_value(), static_cast<double>(n));
  }
  EXPECT_EQ(ev.back().note(), "source ended");
  EXPECT_EQ(ev.back().level(), pb::INFO);
  EXPECT_EQ(ev.back().seq(), n);
  // The adapter's thread is joined before the end note is emitted, so the count is final by now.
  // Equality means that each record accepted from the source reached the client.
  EXPECT_EQ(static_cast<int64_t>(n), f.endless->sent.load());
  EXPECT_GE(n, kRecordQueue + kEventQueue);
}

// Every stage full before the client reads: the call's waiting events then
// leave in batches of megabytes, which must flow whole and in order.
TEST(TelemetryServer, LargeRecordsFlowWholeWhenEveryQueueIsFull) {
  Fixture f;
  auto call = f.direct.Open();
  ASSERT_TRUE(call->Subscribe("b", "bulky"));
  ASSERT_TRUE(base::testing::Eventually([&, last = -1]() mutable {
    int sent = f.bulky->sent.load();
    bool still = sent == last;
    last = sent;
    return still && sent >= static_cast<int>(kRecordQueue + kEventQueue);
  }));
  auto ev = call->ReadUntil(endedNote);
  // "subscribed", 600 records and the end note.
  ASSERT_EQ(ev.size(), 602u);
  EXPECT_EQ(ev.front().note(), "subscribed");
  for (size_t i = 1; i <= 600; ++i) {
    ASSERT_EQ(ev[i].seq(), i);
    ASSERT_EQ(ev[i].data().fields().at("n").number_value(), static_cast<double>(i));
    ASSERT_EQ(ev[i].data().fields().at("pad").string_value().size(), 60000u);
  }
  EXPECT_EQ(ev.back().note(), "source ended");
}

TEST(TelemetryServer, SourceFailureIsAnErrorOnlyWhileSubscribed) {
  struct Case {
    bool unsubscribe_first;
    pb::Level level;
    const char* note;
  };
  // The same failure seen both ways: still subscribed it is an ERROR with the message, after an
  // unsubscribe a plain INFO.
  for (const auto& c : {Case{false, pb::ERROR, "source ended: boom"}, Case{true, pb::INFO, "source ended"}}) {
    SCOPED_TRACE(c.note);
    Fixture f;
    auto call = f.direct.Open();
    Params p;
    if (c.unsubscribe_first) p["wait"] = "1";
    ASSERT_TRUE(call->Subscribe("f", "failing", p));
    // Reading up to the record, the second event after "subscribed", makes sure it was sent before
    // the unsubscribe. Otherwise the cancellation could come first and the end note would carry 0
    // instead of 1.
    auto first = call->ReadUntil([](const pb::Event& e) { return e.level() == pb::DATA; });
    ASSERT_EQ(first.size(), 2u);
    if (c.unsubscribe_first) {
      ASSERT_TRUE(call->Unsubscribe("f"));
    }
    auto end = call->Read();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->level(), c.level);
    EXPECT_EQ(end->note(), c.note);
    EXPECT_EQ(end->seq(), 1u);
  }
}

TEST(TelemetryServer, UnrepresentableRecordsBecomeWarningsAndKeepTheirNumbers) {
  Fixture f;
  auto call = f.direct.Open();
  // Read before the subscribe and again after the end note, the clock brackets any time the server
  // put on a record in between.
  int64_t before = base::UnixNanos(base::Now());
  ASSERT_TRUE(call->Subscribe("o", "odd"));
  auto ev = call->ReadUntil(endedNote);
  int64_t after = base::UnixNanos(base::Now());
  ASSERT_EQ(ev.size(), 5u);
  const auto& bad = ev[1];
  EXPECT_EQ(bad.level(), pb::WARN);
  EXPECT_TRUE(bad.note().starts_with("record data not representable: ")) << bad.note();
  // emit raises the number for a data event before it checks the data, so a record turned into a
  // warning still uses up its number and the next good one is 2.
  EXPECT_EQ(bad.seq(), 1u);
  EXPECT_EQ(bad.schema(), "odd.v1");
  EXPECT_FALSE(bad.has_data());
  EXPECT_GE(bad.ts_unix_nano(), before);  // no time of its own: stamped
  EXPECT_LE(bad.ts_unix_nano(), after);
  EXPECT_EQ(ev[2].level(), pb::DATA);
  EXPECT_EQ(ev[2].seq(), 2u);
  EXPECT_EQ(ev[2].ts_unix_nano(), 123);
  EXPECT_EQ(ev[3].level(), pb::WARN);
  EXPECT_EQ(ev[3].seq(), 3u);
  EXPECT_EQ(ev[3].ts_unix_nano(), 456);
  EXPECT_EQ(ev[4].note(), "source ended");
  EXPECT_EQ(ev[4].seq(), 3u);
}

TEST(TelemetryServer, HalfCloseEndsEverySubscriptionThenTheCallWithEOF) {
  Fixture f;
  auto call = f.direct.Open();
  ASSERT_TRUE(call->Subscribe("a", "idle"));
  // No count is given, so that the subscription is still running when the client half-closes.
  ASSERT_TRUE(call->Subscribe("b", "tick", {{"interval_ms", "10"}}));
  // These two reads take the "subscribed" notes of "a" and "b". Each is queued before its source
  // is started, so no tick record can come ahead of them, and every note that follows is an end
  // note.
  ASSERT_TRUE(call->Read());
  ASSERT_TRUE(call->Read());
  ASSERT_TRUE(call->HalfClose());
  // A set, since the two subscriptions end on separate tasks and either note may come first.
  std::set<std::string> ended;
  while (auto e = call->Read()) {
    if (e->level() == pb::DATA) continue;
    EXPECT_EQ(e->note(), "source ended");
    ended.insert(e->sub_id());
  }
  EXPECT_EQ(ended, (std::set<std::string>{"a", "b"}));
  auto st = call->Finish();
  // The handler returns only after the subscriptions have ended and the queued events are written.
  // A plain half-close keeps the status it started with, UNKNOWN with "EOF", rather than OK.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "EOF");
}

TEST(TelemetryRegistry, NamesAreSortedAndADuplicateStopsTheProcess) {
  Registry r;
  r.Register(std::make_shared<TickAdapter>());
  // Registered after "tick" though it sorts before it, so the order checked below cannot be that
  // of registration. No source is run here, so the path is not put to use.
  r.Register(std::make_shared<AuditTailAdapter>("/nonexistent"));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"audit.tail", "tick"}));
  EXPECT_NE(r.Lookup("tick"), nullptr);
  EXPECT_EQ(r.Lookup("Tick"), nullptr);
  // The death test runs the statement in a child process, so the abort does not take the test
  // program with it.
  EXPECT_DEATH(r.Register(std::make_shared<TickAdapter>()), "telemetry: adapter \"tick\" registered twice");
}

}  // namespace
}  // namespace quorvance::telemetry
