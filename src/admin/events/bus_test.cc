/*
 * Exercises the event bus end to end and the JSON that events are written as. The bus tests
 * subscribe, emit, then read the subscription's own queue, which outlives both its cancellation
 * and the bus, so each test can still inspect it afterwards. Emit, cancel and Close mostly run on
 * the test's own thread, which makes queue contents and counts exact without waiting; two tests
 * add a second thread for a blocked reader and for racing emits. The event tests compare
 * serialized output, byte for byte where the wire form matters and as parsed JSON where only the
 * fields do.
 */
#include "admin/events/bus.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"
#include <atomic>
#include <thread>

namespace quorvance::admin::events {
namespace {

using namespace std::chrono_literals;

// The null payload is enough for the bus tests, which look at the type or only at whether an event
// arrived.
Event simple(std::string type) { return Event{std::move(type), base::Now(), nullptr}; }

// The first event fills the slow queue of one, so the other 1000 of the 1001 are skipped for that
// subscriber. Warnings come at skip 1, 10, 100 and 1000, which keeps a stuck reader from flooding
// the log.
TEST(Bus, SlowSubscriberLosesEventsAndWarnsAtOneTenHundredThousand) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  EventBus bus(base::Logger(sink, base::Level::kDebug));
  auto slow = bus.Subscribe(1);
  // Room for 2000 is more than the 1001 events sent, so a loss here could only come from the slow
  // neighbour affecting other subscribers.
  auto fast = bus.Subscribe(2000);
  for (int i = 0; i < 1001; ++i) {
    Event e = simple(i == 0 ? "first" : "later");
    bus.Emit(e);
  }
  // What is kept is the oldest event: a full queue turns the new one away instead of pushing out
  // "first".
  auto got = slow.events->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "first");
  EXPECT_FALSE(slow.events->TryRecv());
  EXPECT_EQ(fast.events->Size(), 1001u);
  auto lines = sink->Lines();
  // Fatal on mismatch, because the loop below indexes four lines; the whole log text is printed to
  // show what came instead.
  ASSERT_EQ(lines.size(), 4u) << sink->Text();
  // The trailing space matters: without it "skips=1" would also match the lines for 10, 100 and
  // 1000.
  const char* counts[] = {"skips=1 ", "skips=10 ", "skips=100 ", "skips=1000 "};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find("msg=\"subscriber slow; dropped event\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("component=event-bus"), std::string::npos) << lines[i];
    // The slow queue was subscribed first and has id 0. With all four lines naming it, the fast
    // subscriber caused no warning.
    EXPECT_NE(lines[i].find("sub_id=0"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(counts[i]), std::string::npos) << lines[i];
    // The type logged is that of the event being dropped, not of "first", which sits in the queue.
    EXPECT_NE(lines[i].find("type=later"), std::string::npos) << lines[i];
  }
}

TEST(Bus, CapacityZeroOrNegativeMeansSixtyFour) {
  EventBus bus;
  // Both values fall back to the default of 64 rather than giving a queue that can hold nothing;
  // the positive 3 below is taken as it is.
  for (int cap : {0, -5}) EXPECT_EQ(bus.Subscribe(cap).events->Capacity(), 64u);
  EXPECT_EQ(bus.Subscribe(3).events->Capacity(), 3u);
}

TEST(Bus, CancelIsIdempotentAndHarmlessAfterClose) {
  EventBus bus;
  auto a = bus.Subscribe(4);
  auto b = bus.Subscribe(4);
  EXPECT_EQ(bus.SubscriberCount(), 2u);
  // The second call must neither fail nor lower the count again: it goes from 2 to 1 and stays
  // there, with b untouched.
  a.cancel();
  a.cancel();
  EXPECT_TRUE(a.events->Closed());
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  // Reaches only b, since a is already cancelled. Nobody reads it before Close, so it is the one
  // event left for the check at the end.
  bus.Emit(simple("x"));
  EXPECT_FALSE(a.events->TryRecv());
  bus.Close();
  EXPECT_TRUE(b.events->Closed());
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  // Close has already removed b, so its cancel finds nothing to remove, and a second Close is just
  // as harmless.
  b.cancel();
  b.cancel();
  bus.Close();
  // Queued events are still readable after the end, then the end shows.
  ASSERT_TRUE(b.events->TryRecv());
  // With the queue closed and drained, Recv returns empty instead of waiting; if the end were not
  // signalled, this call would hang the test.
  EXPECT_FALSE(b.events->Recv(base::Context::Background()));
}

TEST(Bus, CancelAfterTheBusIsGoneDoesNothing) {
  // Declared outside the inner block so that the subscription, with its queue and cancel function,
  // outlives the bus.
  Subscription s;
  {
    EventBus bus;
    s = bus.Subscribe(1);
  }
  // Destroying the bus ends its subscriptions just as Close does, so a reader is not left waiting
  // for a bus that no longer exists.
  EXPECT_TRUE(s.events->Closed());
  // The cancel function must cope with the bus being destroyed; using it through a plain pointer
  // would touch freed memory here.
  s.cancel();
}

TEST(Bus, SubscribeAfterCloseEndsAtOnceAndEmitIsIgnored) {
  EventBus bus;
  bus.Close();
  // A late subscriber still gets a usable queue, already closed, so callers need no special case
  // for a closed bus. It is not counted as a subscriber.
  auto s = bus.Subscribe(8);
  EXPECT_TRUE(s.events->Closed());
  bus.Emit(simple("x"));
  EXPECT_FALSE(s.events->Recv(base::Context::Background()));
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  s.cancel();
}

TEST(Bus, ReaderBlockedOnRecvSeesTheEndWhenTheBusCloses) {
  EventBus bus;
  auto s = bus.Subscribe(4);
  // Starts out filled, so that an empty value at the end proves Recv returned the end of the
  // stream and the reader really stored it.
  std::optional<Event> got = simple("sentinel");
  std::jthread reader([&] { got = s.events->Recv(base::Context::Background()); });
  // May run before or after the reader enters Recv. Either order must end the wait, so the test
  // needs no sleep to line up the threads.
  bus.Close();
  // Joining before got is read makes the reader's write visible and avoids a data race on it.
  reader.join();
  EXPECT_FALSE(got);
}

TEST(Event, WireForm) {
  using std::chrono::milliseconds;
  // A whole second, so the time is written without a fraction; adding 120 ms gives ".12", with the
  // trailing zero trimmed.
  base::Time whole = base::FromUnixNanos(1'781'442'000'000'000'000);  // 2026-06-14T13:00:00Z
  // The expected text is exact, so key order and escaping count as well as values. A null payload
  // pointer and a default-constructed payload both give "data":null. In audit events, empty
  // strings, a pid of 0 and empty meta are left out, while a pid of -3 is written.
  struct Case {
    std::string name;
    Event e;
    std::string want;
  } kCases[] = {
      {"no payload, whole second", Event{"x", whole, nullptr},
       R"({"type":"x","ts":"2026-06-14T13:00:00Z","data":null})"},
      {"120 ms", Event{"x", whole + milliseconds(120), std::make_shared<const Payload>()},
       R"({"type":"x","ts":"2026-06-14T13:00:00.12Z","data":null})"},
      {"pending added",
       Event{"pending_added", whole,
             std::make_shared<const Payload>(PendingAddedPayload{"p1", "k", "<t>", "d\"", "u", "c"})},
       R"({"type":"pending_added","ts":"2026-06-14T13:00:00Z","data":{"id":"p1","kind":"k","title":"\u003ct\u003e","detail":"d\"","url":"u","created_at":"c"}})"},
      {"audit added, empty optionals left out",
       Event{"audit_added", whole, std::make_shared<const Payload>(AuditAddedPayload{7, "a", "k", "", "", 0, "", {}})},
       R"({"type":"audit_added","ts":"2026-06-14T13:00:00Z","data":{"seq":7,"at":"a","kind":"k"}})"},
      {"audit added, all",
       Event{"audit_added", whole,
             std::make_shared<const Payload>(AuditAddedPayload{7, "a", "k", "s", "t", -3, "r", {{"m", "v"}}})},
       R"({"type":"audit_added","ts":"2026-06-14T13:00:00Z","data":{"seq":7,"at":"a","kind":"k","scope":"s","target":"t","pid":-3,"result":"r","meta":{"m":"v"}}})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.e.MarshalJSON(), c.want) << c.name;
}

TEST(Event, ConstructorsCarryTheirFields) {
  // The last four values, from "sess" on, belong to the prompt but not to the event; they are
  // filled in so that a leak into the JSON would show.
  PendingPrompt p{"id1", "kind", "title", "detail", "url", "2026-01-01T00:00:00Z", "sess", "label", true, {"x"}};
  auto added = nlohmann::json::parse(NewPendingAdded(p).MarshalJSON());
  EXPECT_EQ(added["type"], "pending_added");
  // Comparing the whole object, rather than field by field, also fails on any extra key, while
  // parsing makes key order irrelevant.
  EXPECT_EQ(added["data"], nlohmann::json::parse(
                               R"({"id":"id1","kind":"kind","title":"title","detail":"detail","url":"url","created_at":"2026-01-01T00:00:00Z"})"));
  auto resolved = nlohmann::json::parse(NewPendingResolved("id1", "resolved").MarshalJSON());
  EXPECT_EQ(resolved["type"], "pending_resolved");
  EXPECT_EQ(resolved["data"]["outcome"], "resolved");
  // The caller passes no time, so resolved_at is checked by parsing it and comparing it with the
  // current clock. Ten minutes leaves ample room for a slow run.
  auto at = base::ParseRFC3339(resolved["data"]["resolved_at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_LT(std::chrono::abs(*at - base::Now()), std::chrono::minutes(10));
  // The empty scope and result, pid 0 and empty meta must vanish from the data, leaving just seq,
  // at, kind and target.
  auto audit = nlohmann::json::parse(NewAuditAdded(3, "at", "agent.enable", "", "t", 0, "", {}).MarshalJSON());
  EXPECT_EQ(audit["type"], "audit_added");
  EXPECT_EQ(audit["data"], nlohmann::json::parse(R"({"seq":3,"at":"at","kind":"agent.enable","target":"t"})"));
}

// Has subscriptions come and go while another thread emits without pause, so Emit meets the
// subscriber list in the middle of changes. Beyond the final count, its worth is in a crash, a
// deadlock or a race detector's report.
TEST(Bus, ConcurrentEmitSubscribeCancel) {
  EventBus bus;
  std::atomic<bool> stop{false};
  // Captures bus and stop by reference, so both are declared first and outlive the thread.
  std::jthread emitter([&] {
    while (!stop) bus.Emit(simple("e"));
  });
  for (int i = 0; i < 200; ++i) {
    auto s = bus.Subscribe(2);
    // The result is ignored: whether an event arrived between subscribing and this read depends on
    // scheduling.
    s.events->TryRecv();
    s.cancel();
  }
  // Must come before the join, as the emitter loops until it sees the flag.
  stop = true;
  emitter.join();
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace quorvance::admin::events
