/*
 * Feeds single frames to a Dispatcher and checks what it sends back and what it logs. The two
 * table tests go through run, which builds a new link, log sink and dispatcher for each case, so
 * nothing carries over from one case to the next. The later tests build the dispatcher themselves,
 * to add an op table, a roster saved to a temporary directory, a stream hub or an admission
 * callback. Each test reads the recorded frames right after Handle returns, so answers must be
 * made within that call.
 */
#include "transport/listener/dispatch.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "org/codec.h"
#include "org/testing.h"
#include "transport/listener/testing.h"

namespace quorvance::transport::listener {
namespace {

using mux::Op;

// One frame expected back. A stream_id of 0 marks a push: the refused pty.open arrives on stream
// 5, but its pty.close is expected on 0.
struct Sent {
  Op op;
  uint32_t stream_id;
  std::string payload;
};

// One frame in and everything it may cause. An empty sent means that the dispatcher must stay
// silent towards the peer, which is checked as strictly as a reply.
struct Case {
  const char* name;
  bool admin;
  Op op;
  uint32_t stream_id;
  std::string payload;
  std::vector<Sent> sent;  // every frame sent back, replies and pushes
  std::string log;         // "" : nothing logged; else this text in the one line
};

// Spells the reply out by hand instead of calling NotBuiltReply, so a change to the wording sent
// to peers fails here. For "org.push" it gives {"error":"org.push not built
// yet","code":"not_implemented"}.
std::string notBuilt(const char* name) {
  return std::string(R"({"error":")") + name + R"( not built yet","code":"not_implemented"})";
}

// Plays one case against an empty roster, so a non-admin peer is neither a member nor a machine
// and holds no grants.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  testing::RecordingLink link;
  auto sink = std::make_shared<base::MemoryLogSink>();
  // Logs at debug level, so that a case expecting no log text also fails on a stray debug line.
  base::Logger log(sink, base::Level::kDebug);
  // A missing roster file reads as an empty roster.
  org::store::RosterStore roster("/nonexistent/org-roster.cbor");
  // The pusher gets the same key and admin flag as the dispatcher's peer below, since both
  // describe one connection.
  auto pusher = std::make_shared<PromptPusher>(link.push(), log, nullptr, std::string(32, 'p'), c.admin);
  // Given neither an op table nor a ConnEnv: ops that pass the gate meet the dispatcher's own
  // answers, stream frames have no hub to go to, and no admission callback is asked.
  Dispatcher d(link.link(), Dispatcher::Peer{.key = std::string(32, 'p'), .admin = c.admin}, pusher, &roster, log);
  d.Handle(mux::Frame{c.op, c.stream_id, c.payload});
  auto frames = link.Frames();
  // Must be an ASSERT: the loop below indexes c.sent by the number of frames received, and would
  // read past its end if more came than expected.
  ASSERT_EQ(frames.size(), c.sent.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].op, c.sent[i].op);
    EXPECT_EQ(frames[i].stream_id, c.sent[i].stream_id);
    EXPECT_EQ(frames[i].payload, c.sent[i].payload);
  }
  auto lines = sink->Lines();
  if (c.log.empty()) {
    EXPECT_TRUE(lines.empty()) << sink->Text();
  } else {
    // Exactly one line, so a refusal logged twice fails too. Being an ASSERT, it also guards the
    // access to lines[0] below.
    ASSERT_EQ(lines.size(), 1u) << sink->Text();
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
}

TEST(Gate, NonAdminPeers) {
  // Ends inside the opened msg quote, so a case that joins it to a message checks the level and
  // the start of the message together.
  const std::string warn = "level=WARN msg=\"";
  // Refusals take three shapes here: a fixed reply on the request's stream, a pty.close push for a
  // pty.open that names its terminal, and silence for stream ops and for frames sent as a push.
  // Each of them still logs one line. Pending.List is the exception among the admin.get cases: it
  // gets an empty list and logs nothing.
  const Case cases[] = {
      {"health is echoed", false, Op::kHealth, 5, "ping", {{Op::kHealth, 5, "ping"}}, ""},
      {"prompt.resolve is let through", false, Op::kPromptResolve, 5, "{}", {{Op::kPromptResolve, 5, "{}"}}, ""},
      {"org.push is let through", false, Op::kOrgPush, 5, "{}", {{Op::kOrgPush, 5, notBuilt("org.push")}}, ""},
      {"org.slice as a push", false, Op::kOrgSlice, 0, "{}", {}, "OpOrgSlice arrived as push (stream id 0) — dropping"},
      {"Pending.List: an empty list, quietly", false, Op::kAdminGet, 5, R"({"method":"Pending.List"})",
       {{Op::kAdminGet, 5, R"({"data":[]})"}}, ""},
      {"other admin.get", false, Op::kAdminGet, 5, R"({"method":"Trust.List"})",
       {{Op::kAdminGet, 5, std::string(kGrantsRefusal)}},
       warn + "member peer attempted an unpermitted op — refused\" op=admin.get"},
      {"undecodable admin.get", false, Op::kAdminGet, 5, "{", {{Op::kAdminGet, 5, std::string(kGrantsRefusal)}},
       "unpermitted op"},
      {"admin.mutate as a push", false, Op::kAdminMutate, 0, "{}", {}, "unpermitted op — refused\" op=admin.mutate"},
      {"pty.data", false, Op::kPtyData, 5, "", {{Op::kPtyData, 5, std::string(kGrantsRefusal)}}, "op=pty.data"},
      {"pty.resize", false, Op::kPtyResize, 5, "", {{Op::kPtyResize, 5, std::string(kGrantsRefusal)}}, "op=pty.resize"},
      {"pty.close", false, Op::kPtyClose, 5, "", {{Op::kPtyClose, 5, std::string(kGrantsRefusal)}}, "op=pty.close"},
      {"pty.filepush", false, Op::kPtyFilePush, 5, "", {{Op::kPtyFilePush, 5, std::string(kGrantsRefusal)}},
       "op=pty.filepush"},
      {"pty.open with a stream id: a close push, no reply", false, Op::kPtyOpen, 5, R"({"stream_id":"t1"})",
       {{Op::kPtyClose, 0, R"({"stream_id":"t1","reason":"not permitted by your grants"})"}},
       "member peer attempted an unpermitted pty.open — refused"},
      {"pty.open without one: nothing", false, Op::kPtyOpen, 5, "{}", {}, "unpermitted pty.open"},
      {"broker.release", false, Op::kBrokerRelease, 5, "", {{Op::kBrokerRelease, 5, std::string(kBrokerRefusal)}},
       "non-machine peer attempted broker release — refused"},
      {"broker.release-agent", false, Op::kBrokerReleaseAgent, 5, "",
       {{Op::kBrokerReleaseAgent, 5, std::string(kBrokerRefusal)}}, "non-machine peer attempted broker release"},
      {"broker.release-memory", false, Op::kBrokerReleaseMemory, 5, "",
       {{Op::kBrokerReleaseMemory, 5, std::string(kBrokerRefusal)}}, "non-machine peer attempted broker release"},
      {"roster.pull", false, Op::kRosterPull, 5, "", {{Op::kRosterPull, 5, std::string(kPullRefusal)}},
       "non-machine peer attempted a roster pull — refused"},
      {"stream.open: no reply", false, Op::kStreamOpen, 5, "", {}, "non-machine peer attempted a stream op — refused"},
      {"stream.data: no reply", false, Op::kStreamData, 5, "", {}, "a stream op"},
      {"stream.close: no reply", false, Op::kStreamClose, 5, "", {}, "a stream op"},
      {"artifact.pull", false, Op::kArtifactPull, 5, "", {{Op::kArtifactPull, 5, std::string(kArtifactRefusal)}},
       "non-machine peer attempted an artifact pull — refused"},
      {"broker.seal-agent", false, Op::kBrokerSealAgent, 5, "", {{Op::kBrokerSealAgent, 5, std::string(kSealRefusal)}},
       "non-member peer attempted an agent-key seal — refused"},
      {"vault.probe", false, Op::kVaultProbe, 5, "", {{Op::kVaultProbe, 5, std::string(kOrgSyncRefusal)}},
       "member peer attempted a non-org op — refused\" op=vault.probe"},
      {"prompt.push sent to the daemon", false, Op::kPromptPush, 5, "",
       {{Op::kPromptPush, 5, std::string(kOrgSyncRefusal)}}, "op=prompt.push"},
      {"roster.changed as a push", false, Op::kRosterChanged, 0, "", {}, "non-org op — refused\" op=op:0x56"},
      {"event.subscribe", false, Op::kEventSubscribe, 5, "", {{Op::kEventSubscribe, 5, std::string(kOrgSyncRefusal)}},
       "op=event.subscribe"},
  };
  for (const auto& c : cases) run(c);
}

// The same frames from an admin console, which the gate does not hold back, so the answers come
// from the dispatch step itself.
TEST(Dispatch, AdminPeers) {
  // Unexpected ops are logged and get no reply even when they carry a stream id, as roster.changed
  // on stream 3 shows. Pushes differ by op: vault.probe on stream 0 is dropped without a log line,
  // while admin.get, admin.mutate and org.push log that they arrived as a push. The cast to 0x99
  // stands for a code with no name, which the log prints as a number.
  const Case cases[] = {
      {"health as a push does nothing", true, Op::kHealth, 0, "ping", {}, ""},
      {"prompt.push is unexpected", true, Op::kPromptPush, 0, "{}", {},
       "msg=\"unexpected op\" op=prompt.push stream_id=0 payload_len=2"},
      {"roster.changed is unexpected", true, Op::kRosterChanged, 3, "", {}, "unexpected op\" op=op:0x56 stream_id=3"},
      {"an unassigned code is unexpected", true, static_cast<Op>(0x99), 1, "", {}, "op=op:0x99"},
      {"pty.file-result is unexpected", true, Op::kPtyFileResult, 1, "", {}, "unexpected op"},
      {"a handler not built: answered", true, Op::kVaultProbe, 7, "", {{Op::kVaultProbe, 7, notBuilt("vault.probe")}},
       ""},
      {"a handler not built, as a push: silence", true, Op::kVaultProbe, 0, "", {}, ""},
      {"admin.get", true, Op::kAdminGet, 4, R"({"method":"Pending.List"})",
       {{Op::kAdminGet, 4, notBuilt("admin.get")}}, ""},
      {"admin.get as a push", true, Op::kAdminGet, 0, "{}", {},
       "OpAdminGet arrived as push (stream id 0) — dropping\" payload_len=2"},
      {"admin.mutate as a push", true, Op::kAdminMutate, 0, "{}", {}, "OpAdminMutate arrived as push"},
      {"org.push as a push", true, Op::kOrgPush, 0, "{}", {}, "OpOrgPush arrived as push (stream id 0) — dropping"},
      {"pty.open", true, Op::kPtyOpen, 2, "{}", {{Op::kPtyOpen, 2, notBuilt("pty.open")}}, ""},
      {"event.subscribe without a bus", true, Op::kEventSubscribe, 3, "",
       {{Op::kEventSubscribe, 3, std::string(kNoBusReply)}}, "event subscribe but no event bus wired"},
      {"event.subscribe as a push", true, Op::kEventSubscribe, 0, "", {}, "no event bus wired"},
      {"stream frames without byte streams are dropped", true, Op::kStreamData, 3, "x", {}, ""},
      {"prompt.resolve for nothing pending is still answered", true, Op::kPromptResolve, 9,
       R"({"prompt_id":"0011223344556677","policy":"allow-once"})", {{Op::kPromptResolve, 9, "{}"}}, ""},
      {"prompt.resolve as a push is not answered", true, Op::kPromptResolve, 0, "junk", {}, ""},
  };
  for (const auto& c : cases) run(c);
}

// A component's handler takes its op over from the not-built answer, sees
// the peer, and is never reached past a gate refusal.
TEST(OpTable, RegisteredHandlersAnswerOnlyPastTheGate) {
  // Filled before the first dispatcher is built, because the table is shared and read-only from
  // then on.
  auto ops = std::make_shared<OpTable>();
  // The handler writes here by reference without a lock, which holds because it runs inside Handle
  // on the test's own thread.
  std::vector<std::string> seen;
  // Records the payload with the kind of peer, so that the final check can tell which connection
  // each call came from.
  ops->Set(Op::kRosterPull, [&](const Request& r) {
    seen.push_back(r.frame.payload + (r.peer.admin ? "/admin" : "/peer"));
    r.Reply(R"({"ok":true})");
  });
  org::store::RosterStore roster("/nonexistent/org-roster.cbor");
  base::Logger log(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug);
  for (bool admin : {true, false}) {
    testing::RecordingLink link;
    // The pusher may be null here, as roster.pull does not involve prompts. The key is in no
    // roster, so the non-admin round cannot count as an organisation machine.
    Dispatcher d(link.link(), Dispatcher::Peer{.key = std::string(32, 'p'), .admin = admin}, nullptr, &roster, log,
                 ops);
    // The same op as a request and as a push. For the admin both reach the handler, but only the
    // one on stream 5 yields a frame, since Reply sends nothing for stream id 0.
    d.Handle(mux::Frame{Op::kRosterPull, 5, "pull"});
    d.Handle(mux::Frame{Op::kRosterPull, 0, "as-push"});
    auto frames = link.Frames();
    if (admin) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload, R"({"ok":true})");
    } else {
      // Not an organisation machine: the gate's refusal, the handler untouched.
      ASSERT_EQ(frames.size(), 1u);
      // The one frame answers "pull"; the push is refused as well, but without a reply.
      EXPECT_EQ(frames[0].payload, kPullRefusal);
    }
  }
  // Two calls, both from the admin round and in arrival order. An entry ending in "/peer" would
  // mean that a refused frame had reached the handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"pull/admin", "as-push/admin"}));
}

// The gate on a roster: members by their grants and the sessions they own,
// machines only when an administrator signed them in, and a peer the
// roster stops admitting cut off at its next frame.
TEST(Gate, RosterDecides) {
  using org::testing::KeyFromSeed;
  using org::testing::Transport;
  // The daemon's own key is registered below as box1, which is what makes the grant on
  // machine:box1 apply to this daemon.
  const std::string own = Transport(50), member = Transport(1), machine = Transport(20), pending = Transport(21);
  org::testing::OrgFixture f;
  f.roster.machines->push_back(f.MakeMachine("box1", own, f.admin));
  f.roster.machines->push_back(f.MakeMachine("web", machine, f.admin));
  f.roster.machines->push_back(f.MakeMachine("lap", pending, f.admin, 100 * org::testing::kSec, true));
  f.roster.members->push_back(f.MakeMember("alice", KeyFromSeed(1), member));
  // Covers this machine and the pi kind with the anthropic provider, the pair that the pty.open
  // case asks for.
  f.roster.grants->push_back(f.MakeGrant({KeyFromSeed(1).public_key}, {"machine:box1", "pi:anthropic"}));
  base::TempDir dir;
  ASSERT_TRUE(org::SaveRoster(dir.Join("org-roster.cbor"), f.roster));
  org::store::RosterStore roster(dir.Join("org-roster.cbor"));
  auto owners = std::make_shared<OwnerTable>();
  // Ownership is recorded by transport key: "mine" belongs to alice's connection, "theirs" to a
  // key that is not in the roster at this point.
  owners->Record("mine", member);
  owners->Record("theirs", Transport(2));

  // All four handlers give the same answer, so the reply alone shows whether a frame got past the
  // gate.
  auto ops = std::make_shared<OpTable>();
  for (Op op : {Op::kAdminGet, Op::kAdminMutate, Op::kPtyOpen, Op::kBrokerRelease}) {
    ops->Set(op, [](const Request& r) { r.Reply("handled"); });
  }
  // The Session.End refusals are all alike: a session of another owner, an unknown one and a
  // missing id get the same reply, so a member cannot learn from it which sessions exist.
  struct Case {
    const char* name;
    std::string key;
    Op op;
    std::string payload;
    std::string reply;  // "": no reply
  } cases[] = {
      {"member reads", member, Op::kAdminGet, R"({"method":"Sessions.List"})", "handled"},
      {"member runs an agent", member, Op::kAdminMutate, R"({"method":"Agent.Run","params":{}})", "handled"},
      {"member ends its session", member, Op::kAdminMutate, R"({"method":"Session.End","params":{"session_id":"mine"}})",
       "handled"},
      {"member ends another's session", member, Op::kAdminMutate,
       R"({"method":"Session.End","params":{"session_id":"theirs"}})", std::string(kGrantsRefusal)},
      {"member ends an unknown session", member, Op::kAdminMutate,
       R"({"method":"Session.End","params":{"session_id":"none"}})", std::string(kGrantsRefusal)},
      {"member ends a session without naming it", member, Op::kAdminMutate, R"({"method":"Session.End"})",
       std::string(kGrantsRefusal)},
      {"member opens a terminal", member, Op::kPtyOpen, R"({"stream_id":"s","kind":"pi","provider":"anthropic"})",
       "handled"},
      {"member mutates policy", member, Op::kAdminMutate, R"({"method":"Trust.Add","params":{"path":"/x"}})",
       std::string(kGrantsRefusal)},
      {"machine releases", machine, Op::kBrokerRelease, "{}", "handled"},
      {"pending machine releases", pending, Op::kBrokerRelease, "{}", std::string(kBrokerRefusal)},
  };
  base::Logger log(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug);
  for (auto& c : cases) {
    testing::RecordingLink link;
    // No admission callback is set, which counts as admitted. The pending machine therefore gets
    // as far as the machine check and receives the broker refusal instead of being disconnected.
    Dispatcher d(link.link(), Dispatcher::Peer{.key = c.key, .admin = false}, nullptr, &roster, log, ops,
                 ConnEnv{.own_key = own, .owners = owners});
    d.Handle(mux::Frame{c.op, 5, c.payload});
    auto frames = link.Frames();
    ASSERT_EQ(frames.size(), c.reply.empty() ? 0u : 1u) << c.name;
    if (!c.reply.empty()) EXPECT_EQ(frames[0].payload, c.reply) << c.name;
  }

  // Stream frames reach the connection's hub only past the gate.
  for (auto [key, want] : {std::pair{machine, 1u}, std::pair{pending, 0u}}) {
    testing::RecordingLink link;
    // Made as the listener makes it for an organisation machine, with the same "infs" argument and
    // the link's push as its way out.
    auto hub = mux::StreamHub::New(link.push(), "infs");
    Dispatcher d(link.link(), Dispatcher::Peer{.key = key, .admin = false}, nullptr, &roster, log, ops,
                 ConnEnv{.own_key = own, .hub = hub});
    // Sent with stream id 0, as the stream is named in the payload and not by the frame.
    d.Handle(mux::Frame{Op::kStreamOpen, 0, R"({"stream_id":"x-1"})"});
    // The hub holds one open stream after the signed-in machine's frame and none after the pending
    // machine's.
    EXPECT_EQ(hub->Open(), want);
  }

  // Admission is asked again when the roster changes; a refusal ends the link.
  bool admitted = true;
  int asked = 0, closed = 0;
  testing::RecordingLink rec;
  Link link = rec.link();
  // Must be set before the dispatcher is built, since the dispatcher takes the Link by value and
  // would miss a later change.
  link.close = [&] { ++closed; };
  // The clock stands still at 1000, so the once-a-second limit never runs out and only a new
  // roster version can cause a second question.
  Dispatcher d(link, Dispatcher::Peer{.key = member, .admin = false}, nullptr, &roster, log, ops,
               ConnEnv{.own_key = own,
                       .admitted =
                           [&](std::string_view) {
                             ++asked;
                             return admitted;
                           },
                       .now = [] { return int64_t{1000}; }});
  // The first frame asks for admission and the second reuses that decision; both are echoed.
  d.Handle(mux::Frame{Op::kHealth, 1, "a"});
  d.Handle(mux::Frame{Op::kHealth, 2, "b"});
  EXPECT_EQ(asked, 1) << "one decision per roster version and second";
  // Has no effect by itself, because the earlier decision stays in use until the roster file
  // changes.
  admitted = false;
  // Adding bob leaves alice's entry as it was. Saving it only gives the roster a new version; the
  // refusal itself comes from the callback.
  f.roster.members->push_back(f.MakeMember("bob", KeyFromSeed(2), Transport(2)));
  ASSERT_TRUE(org::SaveRoster(dir.Join("org-roster.cbor"), f.roster));
  d.Handle(mux::Frame{Op::kHealth, 3, "c"});
  EXPECT_EQ(asked, 2);
  // The link is closed once, and the two recorded frames are the echoes of "a" and "b".
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(rec.Frames().size(), 2u) << "the refused frame is not answered";
}

}  // namespace
}  // namespace quorvance::transport::listener
