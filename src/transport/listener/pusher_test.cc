/*
 * Drives PromptPusher and PusherRegistry over recording links, so that each frame a console would
 * get can be read back. A prompt test starts IssuePrompt in a task, reads the prompt's id out of
 * the pushed frame, then ends the prompt by an answer, a close or a cancel; the task's future
 * gives the caller's side and the other links show what was broadcast. The registry tests check
 * which consoles are picked for a session and its owner. The last two cover how rows are cut into
 * frames and which consoles receive them.
 */
#include "transport/listener/pusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include "base/jsonlib.h"

#include "auth/noise_bridge.h"
#include "transport/listener/testing.h"

namespace quorvance::transport::listener {
namespace {

using testing::RecordingLink;
using Outcome = base::Result<auth::RemotePromptOutcome>;

// Keys are 32 bytes of a single letter, a different letter for each role, so that a test can tell
// from a picked key alone which console it belongs to.
const std::string kOwner(32, 'o');
const std::string kDevice(32, 'd');
const std::string kAdmin(32, 'a');

// The link is declared before the pusher that sends into it, so it is destroyed after it.
struct Console {
  RecordingLink link;
  std::shared_ptr<PromptPusher> pusher;
  uint64_t id = 0;
};

// Each pusher is given the address of reg, so the consoles are declared last and destroyed first.
// They sit behind unique_ptr because tests keep the references Add returns while later calls grow
// the vector.
struct Rig {
  std::shared_ptr<OwnerTable> owners = std::make_shared<OwnerTable>();
  PusherRegistry reg{owners};
  std::vector<std::unique_ptr<Console>> consoles;

  Console& Add(const std::string& key, bool admin) {
    auto c = std::make_unique<Console>();
    c->pusher = std::make_shared<PromptPusher>(c->link.push(), base::Logger(), &reg, key, admin);
    c->id = reg.Add(c->pusher);
    consoles.push_back(std::move(c));
    return *consoles.back();
  }
};

nlohmann::json payload(const mux::Frame& f) { return nlohmann::json::parse(f.payload); }

std::string resolution(const std::string& id, const std::string& policy) {
  return nlohmann::json{{"prompt_id", id}, {"policy", policy}, {"method", "key"}}.dump();
}

// Issues p on c in a task and returns its id once the push went out.
std::future<Outcome> issue(Console& c, const base::Context& ctx, auth::RemotePrompt p, std::string* id) {
  // The count taken beforehand is also the index of the new frame: with 0 frames on the link it
  // waits for 1 and reads Frames()[0]. Another frame reaching this link at the same time would
  // break that.
  size_t before = c.link.Frames().size();
  // IssuePrompt blocks until the prompt ends, so it needs a thread of its own; a deferred task
  // would not start before get() and the wait below would see no frame. The future's destructor
  // waits for the task as well, so a test must settle the prompt before it lets the future go.
  auto f = std::async(std::launch::async, [&c, ctx, p] { return c.pusher->IssuePrompt(ctx, p); });
  EXPECT_TRUE(c.link.WaitFor(before + 1));
  auto pushed = c.link.Frames()[before];
  EXPECT_EQ(pushed.op, mux::Op::kPromptPush);
  EXPECT_EQ(pushed.stream_id, 0u);
  *id = payload(pushed)["prompt_id"];
  return f;
}

TEST(Pusher, PushPayloadAndResolutionBroadcast) {
  Rig rig;
  Console& a = rig.Add(kAdmin, true);
  Console& b = rig.Add(kDevice, true);
  Console& member = rig.Add(kOwner, false);
  Console& prompted_member = rig.Add(std::string(32, 'p'), false);
  std::string id;
  std::string member_id;
  // This prompt stays open while the admin's prompt is issued and settled, so the frame count at
  // the end also shows that the admin's verdict did not reach this member.
  auto g = issue(prompted_member, base::Context::Background(), auth::RemotePrompt{.kind = "runtime"}, &member_id);
  auto f = issue(a, base::Context::Background(),
                 auth::RemotePrompt{.kind = "runtime", .title = "t", .detail = "d", .session_id = "s1"}, &id);
  // Compared as text and not as parsed JSON, which pins the order of the keys as well as their
  // values.
  EXPECT_EQ(a.link.Frames()[0].payload,
            R"({"prompt_id":")" + id + R"(","kind":"runtime","title":"t","detail":"d","session_id":"s1"})");
  EXPECT_EQ(id.size(), 16u);

  EXPECT_TRUE(a.pusher->RouteResolve(resolution(id, "allow-once")));
  EXPECT_FALSE(a.pusher->RouteResolve(resolution(id, "deny-once"))) << "a second answer finds nothing";
  auto out = f.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->policy, "allow-once");
  EXPECT_EQ(out->method, "key");
  // Every admin console hears the verdict, without the method; a member
  // that was not put the prompt hears nothing of it.
  for (Console* c : {&a, &b}) {
    // Read without waiting: the check counts on the verdict being on both links by the time
    // f.get() has returned.
    auto frames = c->link.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().op, mux::Op::kPromptResolve);
    EXPECT_EQ(frames.back().payload, R"({"prompt_id":")" + id + R"(","policy":"allow-once"})");
  }
  EXPECT_TRUE(member.link.Frames().empty());
  // A member hears how its own prompt was settled.
  EXPECT_TRUE(prompted_member.pusher->RouteResolve(resolution(member_id, "deny-once")));
  ASSERT_TRUE(g.get());
  auto frames = prompted_member.link.Frames();
  // Its own push and its own verdict. A third frame would mean that it had been told of the
  // admin's prompt.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.back().payload, R"({"prompt_id":")" + member_id + R"(","policy":"deny-once"})");
  EXPECT_TRUE(member.link.Frames().empty());
}

TEST(Pusher, OnlyThePromptedConsoleSettlesItsPrompt) {
  Rig rig;
  Console& prompted = rig.Add(kAdmin, true);
  Console& other = rig.Add(kDevice, true);
  std::string id;
  auto f = issue(prompted, base::Context::Background(), auth::RemotePrompt{.kind = "runtime"}, &id);
  // The other console is an admin too and names the right id, yet it is refused, because an answer
  // counts only on the console that was put the prompt.
  EXPECT_FALSE(other.pusher->RouteResolve(resolution(id, "allow-once")));
  // A wait of zero seconds just polls: timeout means that IssuePrompt is still blocked and the
  // refused answer did not reach it.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(prompted.pusher->RouteResolve(resolution(id, "deny-once")));
  EXPECT_EQ(f.get()->policy, "deny-once");
}

TEST(Pusher, BadResolutionsAreIgnored) {
  Rig rig;
  Console& c = rig.Add(kAdmin, true);
  std::string id;
  auto f = issue(c, base::Context::Background(), auth::RemotePrompt{.kind = "runtime"}, &id);
  // In turn: text that is no JSON, JSON that is no object, an empty id, an id of the wrong type,
  // an id nobody issued, and valid JSON nested 100 deep. Each must be turned down without an
  // exception and without ending the prompt.
  for (std::string bad : {std::string("not json"), std::string("[1]"), std::string(R"({"prompt_id":""})"),
                          std::string(R"({"prompt_id":7,"policy":"allow-once"})"), resolution("0000000000000000", "x"),
                          std::string(100, '[') + std::string(100, ']')}) {
    EXPECT_FALSE(c.pusher->RouteResolve(bad)) << bad;
  }
  // Closing ends the prompt with an empty policy. Had one of the bad answers been taken, its
  // policy or an error would show up here instead.
  c.pusher->Close();
  EXPECT_EQ(f.get()->policy, "");
}

TEST(Pusher, WaysAPromptEnds) {
  struct Case {
    const char* name;
    // Left null in the case where the caller gives up, since that end comes from cancelling the
    // context and not from the console.
    std::function<void(Rig&, Console&)> end;  // ends the waiting prompt
    // Whether IssuePrompt returns an outcome at all: a closed connection gives one with an empty
    // policy, a cancelled caller gets an error.
    bool ok;
    std::string broadcast;  // policy told to every admin console
  } cases[] = {
      {"connection closes: empty outcome", [](Rig&, Console& c) { c.pusher->Close(); }, true, ""},
      {"caller gives up: expired", nullptr, false, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Console& con = rig.Add(kAdmin, true);
    Console& watcher = rig.Add(kDevice, true);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::string id;
    auto f = issue(con, ctx, auth::RemotePrompt{.kind = "runtime"}, &id);
    if (c.end) {
      c.end(rig, con);
    } else {
      cancel();
    }
    auto out = f.get();
    EXPECT_EQ(out.has_value(), c.ok);
    if (out) {
      // An outcome with an empty policy is a success as a result, so it must not be read as an
      // approval.
      EXPECT_FALSE(out->Approved());
    }
    ASSERT_TRUE(watcher.link.WaitFor(1));
    EXPECT_EQ(watcher.link.Frames().back().payload,
              R"({"prompt_id":")" + id + R"(","policy":")" + c.broadcast + R"("})");
  }
}

// One prompt put to two consoles: the one that goes away does not end it on
// the other, which may still answer it.
TEST(Pusher, AConsoleThatGoesAwayDoesNotEndThePromptOnAnother) {
  Rig rig;
  Console& gone = rig.Add(kAdmin, true);
  Console& stays = rig.Add(kDevice, true);
  Console& watcher = rig.Add(std::string(32, 'w'), true);
  std::string id, same;
  // The id is chosen by the caller here, so that both consoles hold the same prompt. The tests
  // that leave it out get one from the pusher.
  auto f = issue(gone, base::Context::Background(), auth::RemotePrompt{.id = "00000000000000aa", .kind = "runtime"}, &id);
  auto g = issue(stays, base::Context::Background(), auth::RemotePrompt{.id = "00000000000000aa", .kind = "runtime"},
                 &same);
  ASSERT_EQ(id, same);
  gone.pusher->Close();
  auto out = f.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->policy, "");
  // A console that holds no prompt of that id hears it gone from there.
  ASSERT_TRUE(watcher.link.WaitFor(1));
  EXPECT_EQ(watcher.link.Frames().back().payload, R"({"prompt_id":")" + id + R"(","policy":""})");
  // This console is an admin and would normally hear the verdict, but it still holds a prompt of
  // this id, so telling it that the prompt is over would be wrong.
  for (const auto& fr : stays.link.Frames()) EXPECT_NE(fr.op, mux::Op::kPromptResolve) << fr.payload;
  EXPECT_TRUE(stays.pusher->RouteResolve(resolution(id, "allow-once")));
  auto answered = g.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->policy, "allow-once");
}

TEST(Pusher, RefusalsSendNothing) {
  Rig rig;
  Console& c = rig.Add(kAdmin, true);
  // The detail alone is as long as the largest payload, so the JSON around it takes the push over
  // the limit. The call fails at once, which is why it can run without a task.
  auth::RemotePrompt huge{.kind = "runtime", .detail = std::string(mux::kMaxPayloadBytes, 'x')};
  auto r = c.pusher->IssuePrompt(base::Context::Background(), huge);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().message().rfind("send prompt push: ", 0), 0u) << r.error().message();
  c.pusher->Close();
  auto closed = c.pusher->IssuePrompt(base::Context::Background(), auth::RemotePrompt{.kind = "runtime"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kErrPusherClosed));
  // Covers both refusals and the close as well: closing a pusher with no waiting prompt broadcasts
  // nothing.
  EXPECT_TRUE(c.link.Frames().empty());
}

TEST(Registry, AddRemoveAndIds) {
  Rig rig;
  // Zero is what a refused console gets, so it can't be the id of a real one, and removing it does
  // nothing.
  EXPECT_EQ(rig.reg.Add(nullptr), 0u);
  rig.reg.Remove(0);
  uint64_t first = rig.Add(kAdmin, true).id;
  rig.reg.Remove(first);
  EXPECT_GT(rig.Add(kAdmin, true).id, first) << "ids are never reused";
}

TEST(Registry, WhoIsPicked) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> consoles;  // key, admin
    std::string owner;                                   // "" : the session has no owner
    bool resolver;                                       // the owner has an approval device
    // Counts admin consoles alone: the last case has three consoles and expects 1.
    int connected;
    bool pick;
    // Stays the owner's own console even where an approval device takes the prompts; it is
    // all_for_session that follows the resolver.
    std::string for_session;               // key picked for the session, "" none
    std::vector<std::string> all_for_session;
    // The second value of the resolver's answer; false where no resolver is set.
    bool exclusive;
  } cases[] = {
      {"nothing connected", {}, "", false, 0, false, "", {}, false},
      {"a member console is never picked without an owner", {{kOwner, false}}, "", false, 0, false, "", {}, false},
      {"an admin console is", {{kOwner, false}, {kAdmin, true}}, "", false, 1, true, "", {}, false},
      {"the owner's member console gets its session", {{kOwner, false}}, kOwner, false, 0, false, kOwner, {kOwner},
       false},
      {"an approval device takes the owner's prompts",
       {{kOwner, false}, {kDevice, false}, {kAdmin, true}},
       kOwner,
       true,
       1,
       true,
       kOwner,
       {kDevice},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const auto& [key, admin] : c.consoles) rig.Add(key, admin);
    if (!c.owner.empty()) rig.owners->Record("s1", c.owner);
    if (c.resolver) {
      rig.reg.SetApprovalResolver([](std::string_view owner) {
        // Names two keys for the owner, of which "short" matches no connected console. The last
        // case expects just kDevice back, so keys without a console are skipped.
        return owner == kOwner ? std::pair<std::vector<std::string>, bool>{{kDevice, "short"}, true}
                               : std::pair<std::vector<std::string>, bool>{{std::string(owner)}, false};
      });
    }
    EXPECT_EQ(rig.reg.Connected(), c.connected);
    EXPECT_EQ(rig.reg.Pick() != nullptr, c.pick);
    auto key_of = [](const std::shared_ptr<auth::RemotePromptChannel>& ch) {
      // The downcast holds because the rig registers nothing but PromptPushers. A null channel
      // becomes "", which is how the table writes that none was picked.
      return ch ? std::static_pointer_cast<PromptPusher>(ch)->peerKey() : std::string();
    };
    EXPECT_EQ(key_of(rig.reg.PickForSession("s1")), c.for_session);
    std::vector<std::string> all;
    for (const auto& ch : rig.reg.PickAllForSession("s1")) all.push_back(key_of(ch));
    EXPECT_EQ(all, c.all_for_session);
    EXPECT_EQ(rig.reg.ApprovalExclusive("s1"), c.exclusive);
    // A session without a recorded owner gets no console, not even when an admin is connected.
    EXPECT_EQ(rig.reg.PickForSession("no-owner"), nullptr);
    EXPECT_TRUE(rig.reg.PickAllForSession("no-owner").empty());
    EXPECT_FALSE(rig.reg.ApprovalExclusive("no-owner"));
    // The approver offers itself only when an operator console is there.
    auth::NoiseBridgeApprover approver(std::shared_ptr<auth::RemotePromptIssuer>(&rig.reg, [](auto*) {}));
    EXPECT_EQ(approver.Available(), c.connected > 0);
  }
}

TEST(Registry, ResolveApprovalWithoutRosterRoutesToTheOwner) {
  org::store::RosterStore missing("/nonexistent/org-roster.cbor");
  // A null store and a store whose file does not exist must give the same answer. The cast gives
  // both list elements one type, without which the loop would not compile.
  for (org::store::RosterStore* r : {static_cast<org::store::RosterStore*>(nullptr), &missing}) {
    auto [keys, exclusive] = ResolveApproval(r, kOwner);
    EXPECT_EQ(keys, std::vector<std::string>{kOwner});
    EXPECT_FALSE(exclusive);
  }
}

// n rows of the given text size, each a JSON object naming its index.
std::vector<std::string> duzoRows(size_t n, size_t text) {
  std::vector<std::string> out;
  // With a text of 1024 a row is 1043 to 1045 bytes, depending on the digits of its index. 300
  // such rows take five frames below, and the 200 in the next test take four.
  for (size_t i = 0; i < n; ++i) out.push_back(nlohmann::json{{"pid", i}, {"name", std::string(text, 'x')}}.dump());
  return out;
}

TEST(DuzoPush, FramesSplitAtTheLimitKeepEveryRowInOrder) {
  const std::string fp(64, 'f');
  struct Case {
    std::string what;
    std::vector<std::string> rows;
    size_t payloads;
    size_t dropped;
  } cases[] = {
      {"one small frame", duzoRows(3, 10), 1, 0},
      {"300 rows of 1 KiB", duzoRows(300, 1024), 5, 0},
      {"a row too large alone", [] {
         auto r = duzoRows(4, 100);
         // Placed in the middle, at index 2 of what are then five rows, to show that the rows
         // after it are still sent: one dropped, four in a single frame.
         r.insert(r.begin() + 2, nlohmann::json{{"name", std::string(70000, 'y')}}.dump());
         return r;
       }(), 1, 1},
      {"a row exactly filling a frame", [&] {
         // {"fp":"<64>","program":"sysgraph","rows":[ ... ]}
         size_t room = mux::kMaxPayloadBytes - (std::string(R"({"fp":")") + fp + R"(","program":"sysgraph","rows":[]})").size();
         // The name's wrapping is 11 bytes, 9 before the text and 2 after, so the row is exactly
         // room bytes long. One fills a frame to the last byte, the second needs a frame of its
         // own and neither is dropped.
         std::string row = R"({"name":")" + std::string(room - 11, 'z') + R"("})";
         return std::vector<std::string>{row, row};
       }(), 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = DuzoPushFrames(fp, "sysgraph", c.rows);
    EXPECT_EQ(got.payloads.size(), c.payloads);
    EXPECT_EQ(got.dropped, c.dropped);
    std::vector<nlohmann::json> seen;
    for (const auto& p : got.payloads) {
      EXPECT_LE(p.size(), mux::kMaxPayloadBytes);
      auto j = nlohmann::json::parse(p);
      ASSERT_EQ(j.size(), 3u);
      EXPECT_EQ(j.begin().key(), "fp") << "keys in order";
      EXPECT_EQ(j["fp"], fp);
      EXPECT_EQ(j["program"], "sysgraph");
      // A dropped row must not leave an empty frame behind.
      ASSERT_FALSE(j["rows"].empty());
      for (auto& r : j["rows"]) seen.push_back(r);
    }
    std::vector<nlohmann::json> want;
    for (const auto& r : c.rows) {
      // Leaves the dropped row out of the expected list: it is 70011 bytes, its 70000 letters and
      // the 11 around them.
      if (r.size() < 70000) want.push_back(nlohmann::json::parse(r));
    }
    EXPECT_EQ(seen, want);
  }
}

TEST(DuzoPush, ReachesOnlyConsolesAllowedAtThisMoment) {
  Rig rig;
  Console& admin = rig.Add(kAdmin, true);
  Console& member = rig.Add(kOwner, false);
  // Never given a permission callback, and so expected to receive nothing.
  Console& unset = rig.Add(kDevice, false);
  std::atomic<bool> granted{false};
  admin.pusher->SetAllowDuzo([](std::string_view) { return true; });
  // The member's grant covers sysgraph's category only.
  member.pusher->SetAllowDuzo([&](std::string_view program) { return granted.load() && program == "sysgraph"; });
  // A console whose link is gone: its send fails and the others still get theirs.
  Console broken;
  broken.pusher = std::make_shared<PromptPusher>(
      [](mux::Op, std::string_view) -> base::Status { return base::Fail("link closed"); }, base::Logger(), &rig.reg,
      std::string(32, 'b'), true);
  broken.pusher->SetAllowDuzo([](std::string_view) { return true; });
  rig.reg.Add(broken.pusher);

  EXPECT_EQ(rig.reg.PushDuzo("fp", "dnssnoop", {}), 0u) << "no rows, no frame";
  // The zero is no count of frames sent: the admin gets this push, the broken console's send
  // fails, and the result is 0 all the same.
  EXPECT_EQ(rig.reg.PushDuzo("fp", "dnssnoop", duzoRows(2, 4)), 0u);
  // Changed between pushes without touching the pusher, so the member gets the next push only if
  // its callback is asked again each time.
  granted = true;
  EXPECT_EQ(rig.reg.PushDuzo("fp", "sysgraph", duzoRows(200, 1024)), 0u);
  EXPECT_EQ(rig.reg.PushDuzo("fp", "dialout", duzoRows(1, 4)), 0u);

  auto frames = [](Console& c) {
    std::vector<std::string> programs;
    for (const auto& f : c.link.Frames()) {
      EXPECT_EQ(f.op, mux::Op::kDuzoPush);
      EXPECT_EQ(f.stream_id, 0u);
      programs.push_back(payload(f)["program"]);
    }
    return programs;
  };
  // One entry for each frame, in the order of the pushes: the empty push adds none and the 200
  // rows add four. Nothing waits here, so the frames must have gone out before PushDuzo returned.
  EXPECT_EQ(frames(admin),
            (std::vector<std::string>{"dnssnoop", "sysgraph", "sysgraph", "sysgraph", "sysgraph", "dialout"}));
  EXPECT_EQ(frames(member), (std::vector<std::string>{"sysgraph", "sysgraph", "sysgraph", "sysgraph"}))
      << "the grant applies from the next push, and to its own programs only";
  EXPECT_TRUE(frames(unset).empty());
}

}  // namespace
}  // namespace quorvance::transport::listener
