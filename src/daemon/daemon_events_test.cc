#include "daemon/daemon_events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing.h"
#include "broker/testing.h"

namespace quorvance::daemon {
namespace {

using namespace std::chrono_literals;
using enforcer::EventKind;

// Pids far above any live process: no session, no binary.
constexpr int64_t kPid = 3998001;

// Waits up to 30 s for pred.
template <class P>
bool waitFor(P pred) {
  return base::testing::Eventually(pred, 30s, 5ms);
}

// The daemon's broker behind a drain with few prompt slots; the approver
// holds every prompt until released.
struct Rig {
  std::shared_ptr<broker::testing::RecordingAudit> audit = std::make_shared<broker::testing::RecordingAudit>();
  std::shared_ptr<broker::testing::ScriptedApprover> approver =
      std::make_shared<broker::testing::ScriptedApprover>("hybrid", "allow-once");
  std::shared_ptr<enforcer::EventChannel> events = std::make_shared<enforcer::EventChannel>(64);
  std::shared_ptr<base::MemoryLogSink> logs = std::make_shared<base::MemoryLogSink>();
  broker::Server s;
  std::unique_ptr<EventDrain> drain;
  base::Context ctx;
  base::CancelFunc cancel;

  explicit Rig(size_t slots) {
    s.policy = policy::NewEngine({
        {"tmp-auto-allow", EventKind::kFileOpen, "/tmp/**", policy::Action::kAutoAllow, "low"},
        {"etc-deny", EventKind{}, "/etc/**", policy::Action::kDeny, "low"},
        {"ask", EventKind{}, "/ask/**", policy::Action::kRequireAuth, "low"},
    });
    s.enforcer = std::make_shared<enforcer::noop::Enforcer>();
    s.audit = audit;
    s.auth = {approver};
    s.prompt_timeout = 600s;
    s.default_ttl = 60s;
    s.log = base::Logger(logs, base::Level::kDebug);
    approver->hold = true;
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    drain = std::make_unique<EventDrain>(base::Logger(logs, base::Level::kDebug), events, BrokerDecide(s), slots);
    drain->Start(ctx);
  }
  ~Rig() {
    approver->Release();
    cancel();
    drain->Join();
  }
  void send(EventKind k, int64_t pid, const std::string& target) {
    auto e = std::make_shared<enforcer::Event>();
    e->kind = k;
    e->pid = pid;
    e->target = target;
    ASSERT_TRUE(events->TrySend(e));
  }
  // The reason audited for target once it is decided.
  std::optional<std::string> waitDecided(const std::string& target) {
    std::optional<std::string> got;
    waitFor([&] {
      for (const auto& e : audit->Entries()) {
        if (e.target == target) got = e.kind + " " + e.reason;
      }
      return got.has_value();
    });
    return got;
  }
};

TEST(EventDrain, InstantDecisionsNeverWaitBehindPrompts) {
  Rig rig(2);
  // Two prompts take both slots and stay open.
  rig.send(EventKind::kExec, kPid, "/ask/one");
  rig.send(EventKind::kExec, kPid + 1, "/ask/two");
  ASSERT_TRUE(rig.approver->WaitPrompts(2));
  EXPECT_EQ(rig.drain->PromptsInFlight(), 2u);

  struct Case {
    EventKind kind;
    int64_t pid;
    std::string target, want;
  } cases[] = {
      {EventKind::kFileOpen, kPid + 2, "/tmp/x", "approved.once policy.auto-allow:tmp-auto-allow"},
      {EventKind::kFileWrite, kPid + 3, "/etc/passwd", "denied policy.deny:etc-deny"},
      // A third prompt finds no slot: refused at once, audited, its waiter told.
      {EventKind::kExec, kPid + 4, "/ask/three", "denied.once approver-busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    rig.send(c.kind, c.pid, c.target);
    EXPECT_EQ(rig.waitDecided(c.target), c.want);
  }
  // The verdict is kept just after the refusal is audited: wait for it.
  auto v = rig.s.verdicts().WaitVerdict(rig.ctx, kPid + 4, std::chrono::minutes(2));
  ASSERT_EQ(v.outcome, broker::VerdictWaiters::WaitOutcome::kVerdict);
  EXPECT_EQ(v.msg.reason, "approver-busy");
  EXPECT_EQ(rig.approver->Requests().size(), 2u);  // the busy one never prompted

  // The held prompts finish with the approver's answer and free their slots.
  rig.approver->Release();
  EXPECT_EQ(rig.waitDecided("/ask/one"), "approved.once allow-once");
  EXPECT_EQ(rig.waitDecided("/ask/two"), "approved.once allow-once");
  EXPECT_TRUE(waitFor([&] { return rig.drain->PromptsInFlight() == 0; }));
  rig.send(EventKind::kExec, kPid + 5, "/ask/four");
  EXPECT_EQ(rig.waitDecided("/ask/four"), "approved.once allow-once");
}

TEST(EventDrain, BusyRefusalFreesTheRetryKey) {
  // A refused prompt releases its claim: the same event later prompts rather
  // than being taken for a retry of a prompt in flight.
  Rig rig(1);
  rig.send(EventKind::kExec, kPid, "/ask/held");
  ASSERT_TRUE(rig.approver->WaitPrompts(1));
  rig.send(EventKind::kExec, kPid + 1, "/ask/again");
  EXPECT_EQ(rig.waitDecided("/ask/again"), "denied.once approver-busy");
  rig.approver->Release();
  EXPECT_EQ(rig.waitDecided("/ask/held"), "approved.once allow-once");
  ASSERT_TRUE(waitFor([&] { return rig.drain->PromptsInFlight() == 0; }));
  size_t before = rig.audit->Entries().size();
  rig.send(EventKind::kExec, kPid + 1, "/ask/again");
  ASSERT_TRUE(rig.approver->WaitPrompts(2));
  ASSERT_TRUE(waitFor([&] { return rig.audit->Entries().size() > before; }));
  EXPECT_EQ(rig.audit->Entries().back().reason, "allow-once");
}

}  // namespace
}  // namespace quorvance::daemon
