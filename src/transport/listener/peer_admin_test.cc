/*
 * Exercises PeerAdmin directly, through its two follow-up steps, and through the handlers it
 * registers in an OpTable, called with hand-built requests whose link records or holds up the
 * frames sent. Those handlers leave work to tasks, so the tests wait for frames or for a state
 * before they check. The fixture saves a signed roster to a temporary file, and make builds each
 * PeerAdmin on that file with the fixture's bus, log and audit entries.
 */
#include "transport/listener/peer_admin.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "admin/core/testing.h"
#include "base/testing.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/testing.h"
#include "transport/listener/testing.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;
using org::testing::KeyFromSeed;
using org::testing::Transport;

const std::string kOwn = Transport(50);

// Entries appended, kept in memory.
struct Entries : audit::Appender {
  std::mutex mu;
  std::vector<audit::Entry> got;  // guarded by mu
  base::Status Append(audit::Entry e) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(e));
    return base::Ok();
  }
  std::vector<audit::Entry> All() {
    std::lock_guard lock(mu);
    return got;
  }
};

class PeerAdminTest : public ::testing::Test {
 protected:
  admin::core::testing::Rig rig;
  base::TempDir dir;
  std::string roster_path = dir.Join("org-roster.cbor");
  org::testing::OrgFixture f;
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  std::shared_ptr<admin::events::EventBus> bus = std::make_shared<admin::events::EventBus>();
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log{sink, base::Level::kDebug};

  void SetUp() override {
    f.roster.machines->push_back(f.MakeMachine("box1", kOwn, f.admin));
    org::Member ana = f.MakeMember("m-ana", KeyFromSeed(1), Transport(1));
    // Set before the signature is made, so that the signature covers it. Bob gets no such name,
    // and the sentence expected for him falls back to his id.
    ana.name = "Ana";
    (void)org::Sign(ana, f.admin.private_key);
    f.roster.members->push_back(ana);
    f.roster.members->push_back(f.MakeMember("m-bob", KeyFromSeed(2), Transport(2)));
    for (auto [id, name] : {std::pair{"t1", "ops"}, std::pair{"t2", "ml"}}) {
      org::Team t;
      t.id = id;
      t.name = name;
      t.members = std::vector<std::string>{"m-ana"};
      t.updated_at = 100 * org::testing::kSec;
      t.updated_by = f.admin.public_key;
      (void)org::Sign(t, f.admin.private_key);
      f.roster.teams->push_back(t);
    }
    save();
  }
  void save() { ASSERT_TRUE(org::SaveRoster(roster_path, f.roster)); }
  // Each call opens its own store on roster_path, so a change to f.roster has to be saved first.
  // The service built from rig.svc still works on the rig's state, which is why rig.Doc() and
  // rig.Entries() show its effects.
  std::unique_ptr<PeerAdmin> make(std::chrono::milliseconds mutation_limit = {}) {
    auto roster = std::make_shared<org::store::RosterStore>(roster_path);
    return std::make_unique<PeerAdmin>(
        base::Context::Background(),
        PeerAdminDeps{.service = std::make_shared<admin::core::Service>(rig.svc),
                      .bus = bus,
                      .roster = roster,
                      .audit = entries,
                      .owners = nullptr,
                      .member_of = [roster](std::string_view k) -> std::string {
                        // A roster that cannot be read and a key that no member holds both give
                        // "", which stands for no member.
                        auto v = roster->Views();
                        if (!v) return "";
                        auto m = org::MemberByTransport(**v, k);
                        return m ? m->id : std::string();
                      },
                      .mutation_limit = mutation_limit,
                      .log = log});
  }
};

TEST_F(PeerAdminTest, AgentEnableIsRecordedWithItsEnabler) {
  // The cases settle which replies count as success: "{}" and even text that is not JSON are
  // recorded, an object with an error is not. A machine the roster does not list drops the "on"
  // part of the sentence.
  const std::string provision = R"({"method":"Agent.Provision","params":{"kind":"pi"}})";
  struct Case {
    const char* name;
    std::string own;
    std::string request, reply, peer;
    std::string sentence, actor, machine;  // sentence "": nothing recorded
  } cases[] = {
      {"member in two teams", kOwn, provision, R"({"data":{}})", Transport(1), "Ana (team ops, ml) enabled pi on box1",
       "m-ana", "box1"},
      {"member without name or team", kOwn, provision, "{}", Transport(2), "m-bob enabled pi on box1", "m-bob", "box1"},
      {"admin console", kOwn, provision, "not json", Transport(9), "an admin enabled pi on box1", "", "box1"},
      {"machine not in the roster", Transport(51), provision, "{}", Transport(9), "an admin enabled pi", "", ""},
      {"failed provisioning", kOwn, provision, R"({"error":"no","code":"x"})", Transport(1), "", "", ""},
      {"another method", kOwn, R"({"method":"Agent.Run"})", "{}", Transport(1), "", "", ""},
  };
  for (auto& c : cases) {
    // Subscribed before the call, because the event would otherwise pass unseen. Entries pile up
    // over the loop, so each case compares with its own starting count.
    auto sub = bus->Subscribe(8);
    size_t before = entries->All().size();
    make()->RecordAgentEnable(c.request, c.reply, c.peer, c.own);
    auto all = entries->All();
    // The step runs on this thread, so its event must be queued by now. Cancelling ahead of the
    // checks ends the subscription even when one of them leaves early.
    auto event = sub.events->TryRecv();
    sub.cancel();
    if (c.sentence.empty()) {
      EXPECT_EQ(all.size(), before) << c.name;
      EXPECT_FALSE(event) << c.name;
      continue;
    }
    ASSERT_EQ(all.size(), before + 1) << c.name;
    EXPECT_EQ(all.back().kind, "agent.enabled");
    EXPECT_EQ(all.back().scope, "agent");
    EXPECT_EQ(all.back().target, "pi");
    EXPECT_EQ(all.back().reason, c.sentence) << c.name;
    EXPECT_EQ(all.back().actor, audit::FormatActor(c.actor, "")) << c.name;
    ASSERT_TRUE(event) << c.name;
    auto j = nlohmann::json::parse(event->MarshalJSON());
    EXPECT_EQ(j["type"], "audit_added");
    EXPECT_EQ(j["data"]["kind"], "agent.enabled");
    EXPECT_EQ(j["data"]["result"], "enabled");
    // An unlisted machine must show up as an empty string: a member left out would read as null,
    // which does not equal "".
    EXPECT_EQ(j["data"]["meta"]["machine"], c.machine) << c.name;
  }
}

TEST_F(PeerAdminTest, RosterBaselineGoesToTheFleetPolicy) {
  auto rule = [&](std::string value, std::string verdict, std::string scope) {
    org::PolicyRule r;
    r.org = f.roster.org.id;
    r.value = std::move(value);
    r.verdict = std::move(verdict);
    r.scope = std::move(scope);
    r.issued_at = 20;
    r.issued_by = f.admin.public_key;
    (void)org::Sign(r, f.admin.private_key);
    return r;
  };
  // Three paths, three results: /opt/a is allowed and becomes trusted, /opt/both is allowed and
  // denied and the denial wins, /opt/other belongs to another machine and is ignored. The lists
  // are compared whole, so a path in the wrong one fails.
  f.roster.rules = {rule("/opt/a", "allow", "machine:box1"), rule("/opt/both", "allow", "machine:box1"),
                    rule("/opt/both", "deny", "machine:box1"), rule("/opt/other", "allow", "machine:elsewhere")};
  save();
  // A daemon the roster does not list changes nothing.
  make()->ApplyRosterBaseline(base::Context::Background(), Transport(51));
  EXPECT_TRUE(rig.Doc().FleetTrust.empty());
  make()->ApplyRosterBaseline(base::Context::Background(), kOwn);
  EXPECT_EQ(rig.Doc().FleetTrust, std::vector<std::string>{"/opt/a"});
  EXPECT_EQ(rig.Doc().FleetQuarantine, std::vector<std::string>{"/opt/both"});
  EXPECT_NE(sink->Text().find("roster baseline applied to enforcement"), std::string::npos);
}

TEST_F(PeerAdminTest, EventPumpsDeliverEachEventPerSubscription) {
  auto pa = make();
  OpTable t;
  pa->Register(t);
  testing::RecordingLink rec;
  Link link = rec.link();
  auto [conn, end_conn] = base::WithCancel(base::Context::Background());
  link.done = conn;
  Request r{.peer = {.key = Transport(9), .admin = true}, .frame = {Op::kEventSubscribe, 3, ""}, .link = link,
            .pusher = nullptr, .log = log, .own_key = kOwn};
  (*t.Find(Op::kEventSubscribe))(r);
  r.frame.stream_id = 0;  // a subscription sent as a push starts a pump too
  (*t.Find(Op::kEventSubscribe))(r);
  // Checked without a wait: the handler must have subscribed before it returns, or the event
  // emitted next could miss a pump.
  ASSERT_EQ(bus->SubscriberCount(), 2u);
  bus->Emit(admin::events::NewPendingResolved("p1", "approved"));
  // The request on stream 3 is answered and the one on stream 0 is not, while both pumps push the
  // single event: 1 + 2 = 3 frames.
  ASSERT_TRUE(rec.WaitFor(3));
  auto frames = rec.Frames();
  ASSERT_EQ(frames.size(), 3u);  // one answer, two pushes
  EXPECT_EQ(frames[0].op, Op::kEventSubscribe);
  EXPECT_EQ(frames[0].payload, "{}");
  for (int i : {1, 2}) {
    EXPECT_EQ(frames[i].op, Op::kEventPush);
    EXPECT_EQ(frames[i].stream_id, 0u);
    EXPECT_EQ(nlohmann::json::parse(frames[i].payload)["type"], "pending_resolved");
  }
  // The end of the link ends its pumps and their subscriptions.
  end_conn();
  EXPECT_TRUE(base::testing::Eventually([&] { return bus->SubscriberCount() == 0; }));
}

TEST_F(PeerAdminTest, AConsoleThatReadsNothingLosesEventsAndNeverSlowsTheBus) {
  auto pa = make();
  OpTable t;
  pa->Register(t);
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  int pushed = 0;  // guarded by mu
  Link link{.reply = [](uint32_t, Op, std::string_view) { return base::Ok(); },
            .push =
                [&](Op, std::string_view) {
                  // Waiting on cv gives mu up, which lets the test read blocked and set release
                  // while the push is still inside. Once release is true, later pushes pass
                  // straight through.
                  std::unique_lock lock(mu);
                  ++pushed;
                  blocked = true;
                  cv.notify_all();
                  cv.wait(lock, [&] { return release; });
                  return base::Ok();
                }};
  (*t.Find(Op::kEventSubscribe))(Request{.peer = {.key = Transport(9), .admin = true},
                                         .frame = {Op::kEventSubscribe, 1, ""},
                                         .link = link,
                                         .log = log});
  bus->Emit(admin::events::NewPendingResolved("first", "approved"));
  {
    // The flood must not start until the first event has left the queue. From then on the queue
    // can hold 64 of the 200 events and 136 are lost, so the pushes come to 1 + 64 = 65.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return blocked; }));
  }
  // The pump is stuck in its send: the bus goes on, its queue keeps 64.
  for (int i = 0; i < 200; ++i) bus->Emit(admin::events::NewPendingResolved("more", "approved"));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(base::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return pushed == 1 + kEventQueue;
  }));
  // Stop waits for the pump, whose push refers to mu, cv and the counters; they are declared after
  // pa and would be gone before its destructor ended the task.
  pa->Stop();
  std::lock_guard lock(mu);
  // Looked at again once no pump is left: the poll above could have met 65 on the way to a higher
  // count.
  EXPECT_EQ(pushed, 1 + kEventQueue);
}

TEST_F(PeerAdminTest, MutationsNameTheMemberAsActor) {
  auto pa = make();
  OpTable t;
  pa->Register(t);
  testing::RecordingLink rec;
  // The pusher sends into the same recorder as the link, so prompt and reply land in one ordered
  // list. Its registry is null, so no notice of the settled prompt adds a frame.
  Request r{.peer = {.key = Transport(1), .admin = true},
            .frame = {Op::kAdminMutate, 5, R"({"method":"Trust.Add","params":{"path":"/opt/tool"}})"},
            .link = rec.link(),
            .pusher = std::make_shared<PromptPusher>(rec.push(), log, nullptr, Transport(1), true),
            .log = log,
            .own_key = kOwn};
  (*t.Find(Op::kAdminMutate))(r);
  // The confirmation goes to this console; it is answered here.
  ASSERT_TRUE(rec.WaitFor(1));
  // The answer has to take the prompt's id from the pushed frame. Getting here with the
  // confirmation still open shows that the handler did not wait for it.
  auto prompt = nlohmann::json::parse(rec.Frames()[0].payload);
  EXPECT_EQ(rec.Frames()[0].op, Op::kPromptPush);
  ASSERT_TRUE(r.pusher->RouteResolve(nlohmann::json{{"prompt_id", prompt["prompt_id"]}, {"policy", "approve"}}.dump()));
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Frames()[1].stream_id, 5u);
  EXPECT_EQ(rec.Frames()[1].payload.find("error"), std::string::npos) << rec.Frames()[1].payload;
  pa->Stop();
  auto audit = rig.Entries();
  ASSERT_FALSE(audit.empty());
  // The console is pinned as admin, yet its key belongs to Ana, so the actor is her member id.
  EXPECT_EQ(audit.back().actor, "m-ana");
  // Sent as a push, a mutation never runs.
  r.frame.stream_id = 0;
  (*t.Find(Op::kAdminMutate))(r);
  EXPECT_NE(sink->Text().find("OpAdminMutate arrived as push (stream id 0) — dropping"), std::string::npos);
}

// A confirmation nobody answers ends the change as "no answer within" the
// bound, with nothing applied, and the refusal is in the audit log.
TEST_F(PeerAdminTest, AnUnansweredConfirmationIsRefusedAndAudited) {
  testing::RecordingLink rec;  // outlives the tasks that send on it
  auto pa = make(std::chrono::seconds(1));
  OpTable t;
  pa->Register(t);
  Request r{.peer = {.key = Transport(1), .admin = true},
            .frame = {Op::kAdminMutate, 7, R"({"method":"Trust.Add","params":{"path":"/opt/tool"}})"},
            .link = rec.link(),
            .pusher = std::make_shared<PromptPusher>(rec.push(), log, nullptr, Transport(1), true),
            .log = log,
            .own_key = kOwn};
  (*t.Find(Op::kAdminMutate))(r);
  // The prompt comes first, then the refusal. Nobody calls RouteResolve, so the one-second bound
  // given to make ends the wait, and the reply still goes out on the request's stream 7.
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Frames()[0].op, Op::kPromptPush);
  EXPECT_EQ(rec.Frames()[1].stream_id, 7u);
  auto reply = nlohmann::json::parse(rec.Frames()[1].payload);
  EXPECT_EQ(reply.value("error", ""), "prompt: no answer within 1 s") << reply.dump();
  pa->Stop();
  EXPECT_TRUE(rig.Doc().Trust.empty());
  auto audit = rig.Entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].kind, "admin.denied");
  EXPECT_EQ(audit[0].reason, "no answer within 1 s: add trust path");
  EXPECT_EQ(audit[0].target, "/opt/tool");
  EXPECT_EQ(audit[0].actor, "m-ana");
}

}  // namespace
}  // namespace quorvance::transport::listener
