/*
 * Runs the approver's Prompt against scripted devices and checks who is asked, which answer
 * settles the prompt and what policy or error the caller gets. A Fixture joins one approver to a
 * FakeIssuer, whose fields decide what the routing calls return, and to a log sink in memory. A
 * test sets those fields, calls Prompt, then reads the result, the prompts each FakeDevice
 * recorded and the logged text. The issuer is shared by pointer, so a field changed after the
 * approver was built still counts. Devices can answer on other threads, so recorded prompts sit
 * behind a mutex and the ended flags are atomic.
 */
#include "auth/noise_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/testing.h"

namespace quorvance::auth {
namespace {

using Outcome = base::Result<RemotePromptOutcome>;
using Behaviour = std::function<Outcome(const base::Context&, const RemotePrompt&)>;

// A device whose answer is a function chosen by the test. It records the prompt before it answers,
// so Seen also holds prompts whose answer failed or is still awaited.
class FakeDevice : public RemotePromptChannel {
 public:
  explicit FakeDevice(Behaviour b) : behaviour_(std::move(b)) {}
  Outcome IssuePrompt(const base::Context& ctx, const RemotePrompt& p) override {
    {
      // The lock covers the recording alone. The behaviour runs outside it because it may block
      // until the context ends, and Seen would then block with it.
      std::lock_guard lock(mu_);
      seen_.push_back(p);
    }
    return behaviour_(ctx, p);
  }
  // Returns a copy made under the lock, so the caller can read it while IssuePrompt runs on
  // another thread.
  std::vector<RemotePrompt> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Behaviour behaviour_;
  std::mutex mu_;
  std::vector<RemotePrompt> seen_;
};

// Sends back the prompt's own id with the given word. The word is captured by value because the
// behaviour outlives this call; an empty word plays a console that left without answering.
Behaviour answer(std::string word, std::string method = "") {
  return [word, method](const base::Context&, const RemotePrompt& p) -> Outcome {
    return RemotePromptOutcome{p.id, word, method};
  };
}
Behaviour fail(std::string msg) {
  return [msg](const base::Context&, const RemotePrompt&) -> Outcome { return base::Fail(msg); };
}
// Holds the prompt open until the approver ends it.
Behaviour untilCancelled(std::atomic<bool>* ended) {
  // The flag is set once Wait has returned, so true proves that the context handed to this device
  // has ended. A null pointer is for tests that don't look at it.
  return [ended](const base::Context& ctx, const RemotePrompt&) -> Outcome {
    ctx.Wait();
    if (ended) *ended = true;
    return base::Fail(ctx.Err());
  };
}

// Stands in for the routing: a null pointer or an empty list means that this route has no device.
// The session id is ignored, so tests steer by the fields alone.
struct FakeIssuer : RemotePromptIssuer {
  // One connection by default, since the approver turns prompts away when the count is 0.
  int connected = 1;
  bool exclusive = false;
  std::vector<std::shared_ptr<RemotePromptChannel>> all_for_session;
  std::shared_ptr<RemotePromptChannel> owner;
  std::shared_ptr<RemotePromptChannel> any;

  bool ApprovalExclusive(const std::string&) override { return exclusive; }
  int Connected() override { return connected; }
  std::shared_ptr<RemotePromptChannel> Pick() override { return any; }
  std::vector<std::shared_ptr<RemotePromptChannel>> PickAllForSession(const std::string&) override {
    return all_for_session;
  }
  std::shared_ptr<RemotePromptChannel> PickForSession(const std::string&) override { return owner; }
};

// The member order matters: issuer and sink must be built before approver, whose initialiser uses
// both.
struct Fixture {
  std::shared_ptr<FakeIssuer> issuer = std::make_shared<FakeIssuer>();
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  // At debug level the sink keeps the low-level lines too, so the routing checks don't depend on
  // the level those lines are logged at.
  NoiseBridgeApprover approver{issuer, base::Logger(sink, base::Level::kDebug)};
  PromptRequest req{.title = "quorvance: exec /opt/x", .detail = "pid 9", .session_id = "s1",
                    .session_label = "agent one", .accepted_methods = {"pin", "key"}};
};

// The routes are tried in order: the session's devices, then its owner, then any device. The first
// row offers all of them and still expects fanout=2, the two session devices. With exclusive set,
// an empty session list ends the search, so the owner and any devices in that row go unused.
TEST(NoiseBridgeApprover, Routing) {
  struct Case {
    const char* name;
    bool exclusive;
    bool with_all;
    bool with_owner;
    bool with_any;
    const char* want_err;  // empty: approved
    const char* want_log;
  } cases[] = {
      {"session devices", false, true, true, true, "", "routed_to_owner=true fanout=2 connected=1"},
      {"owner device", false, false, true, true, "", "routed_to_owner=true fanout=1"},
      {"any device", false, false, false, true, "", "routed_to_owner=false fanout=1"},
      {"exclusive, owner devices gone", true, false, true, true,
       "noise bridge approver: race — bridge dropped between Available and Pick", "fanout=0"},
      {"nothing left", false, false, false, false,
       "noise bridge approver: race — bridge dropped between Available and Pick", "fanout=0"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // All four devices give the same answer, so the result can't tell which was asked; the fanout
    // and routed_to_owner values in the log do.
    auto a1 = std::make_shared<FakeDevice>(answer("once"));
    auto a2 = std::make_shared<FakeDevice>(answer("once"));
    auto owner = std::make_shared<FakeDevice>(answer("once"));
    auto any = std::make_shared<FakeDevice>(answer("once"));
    f.issuer->exclusive = c.exclusive;
    if (c.with_all) f.issuer->all_for_session = {a1, a2};
    if (c.with_owner) f.issuer->owner = owner;
    if (c.with_any) f.issuer->any = any;
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    // Looks at the first character: an empty string starts with the terminating zero and so means
    // that approval is expected.
    if (*c.want_err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
      // In the exclusive row the issuer does have such a device to offer, so this shows that the
      // prompt did not spill over to it.
      EXPECT_TRUE(any->Seen().empty()) << c.name << ": another device was asked";
    } else {
      EXPECT_TRUE(got.has_value()) << c.name;
    }
    // Also checked for the failing rows: the routing line is logged even when the fan-out is 0.
    EXPECT_TRUE(f.sink->Contains("msg=\"noise bridge approver: routing prompt\" session_id=s1")) << c.name;
    EXPECT_TRUE(f.sink->Contains(c.want_log)) << c.name << "\n" << f.sink->Text();
    EXPECT_TRUE(f.approver.Pending().empty()) << c.name;
  }
}

TEST(NoiseBridgeApprover, NoIssuerOrNoDevice) {
  NoiseBridgeApprover none(nullptr);
  EXPECT_FALSE(none.Available());
  auto got = none.Prompt(base::Context::Background(), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "noise bridge approver: no connected bridge");

  Fixture f;
  f.issuer->connected = 0;
  // A device is on offer here, so the failure below comes from the count of 0 and not from the
  // routing.
  f.issuer->any = std::make_shared<FakeDevice>(answer("once"));
  EXPECT_FALSE(f.approver.Available());
  EXPECT_EQ(f.approver.Prompt(base::Context::Background(), f.req).error().message(),
            "noise bridge approver: no connected bridge");
  // The count is read anew at each call: the same approver becomes available without being
  // rebuilt.
  f.issuer->connected = 2;
  EXPECT_TRUE(f.approver.Available());
  EXPECT_EQ(f.approver.Kind(), "hardware-key");
  EXPECT_TRUE(Pending(nullptr).empty());
}

TEST(NoiseBridgeApprover, FirstAnswerWinsAndOthersAreCancelled) {
  {
    // A refusal that comes first settles it, though another device would approve.
    Fixture f;
    std::atomic<bool> ended{false};
    auto denier = std::make_shared<FakeDevice>(answer("deny"));
    auto slow = std::make_shared<FakeDevice>(untilCancelled(&ended));
    f.issuer->all_for_session = {denier, slow};
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->policy, "deny") << "the refusal goes on as the verdict it is";
    // Read straight after Prompt returns, with no waiting. It holds because Prompt comes back only
    // after the cancelled device has finished.
    EXPECT_TRUE(ended.load()) << "the other device's prompt stayed open";
  }
  {
    // A failed push is skipped; "approve" arrives as "once".
    Fixture f;
    std::atomic<bool> ended{false};
    auto broken = std::make_shared<FakeDevice>(fail("send prompt push: broken pipe"));
    auto approver = std::make_shared<FakeDevice>(answer("approve", "key"));
    auto slow = std::make_shared<FakeDevice>(untilCancelled(&ended));
    // slow stands before approver and the context has no deadline, so asking the devices one after
    // another would hang here. They have to be asked at the same time.
    f.issuer->all_for_session = {broken, slow, approver};
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->policy, "once");
    EXPECT_EQ(got->method, "key");
    EXPECT_EQ(got->authenticator_kind, "hardware-key");
    EXPECT_TRUE(got->credential_id.empty());
    ASSERT_EQ(approver->Seen().size(), 1u);
    // Seen returns a temporary, so the prompt is copied out; a reference to its element would
    // dangle.
    const RemotePrompt p = approver->Seen()[0];
    EXPECT_EQ(got->signature, "noise-bridge:" + p.id);
    // slow records the prompt before it waits, so a true flag also means that its Seen()[0] below
    // exists.
    EXPECT_TRUE(ended.load());
    // One id for every device the prompt went to.
    EXPECT_EQ(broken->Seen()[0].id, p.id);
    EXPECT_EQ(slow->Seen()[0].id, p.id);
  }
}

// A console whose link ends before it answers (an empty outcome) leaves the
// prompt with the consoles still open on it; with none left it fails.
TEST(NoiseBridgeApprover, AConsoleThatGoesAwayLeavesThePromptWithTheOthers) {
  {
    Fixture f;
    auto gone = std::make_shared<FakeDevice>(answer(""));
    // Answers once the approver has taken the other console's departure.
    auto stays = std::make_shared<FakeDevice>([&](const base::Context& ctx, const RemotePrompt& p) -> Outcome {
      // Waits for the log line that marks the other console's departure, which fixes the order of
      // the two answers. Watching ctx as well ends the wait early if the approver has given up on
      // the prompt.
      bool told = base::testing::Eventually([&] { return ctx.Done() || f.sink->Contains("a console went away"); });
      if (!told || ctx.Done()) return base::Fail(ctx.Err());
      return RemotePromptOutcome{p.id, "approve", "key"};
    });
    f.issuer->all_for_session = {gone, stays};
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->policy, "once");
  }
  {
    Fixture f;
    f.issuer->all_for_session = {std::make_shared<FakeDevice>(answer("")), std::make_shared<FakeDevice>(answer(""))};
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_FALSE(got.has_value());
    // Losing every console must stay distinct from a refusal, so that a caller does not take a
    // broken link for the operator's decision.
    EXPECT_FALSE(got.error().Is(kErrUserDenied));
    EXPECT_EQ(got.error().message(), "noise bridge approver: console disconnected before it answered");
  }
}

TEST(NoiseBridgeApprover, AllDevicesFailGivesADeviceError) {
  Fixture f;
  f.issuer->all_for_session = {std::make_shared<FakeDevice>(fail("send prompt push: broken pipe")),
                               std::make_shared<FakeDevice>(fail("prompt pusher closed"))};
  auto got = f.approver.Prompt(base::Context::Background(), f.req);
  ASSERT_FALSE(got.has_value());
  // Which device fails last is up to the scheduler; its error is the one kept.
  const std::string& msg = got.error().message();
  EXPECT_TRUE(msg == "noise bridge approver: send prompt push: broken pipe" ||
              msg == "noise bridge approver: prompt pusher closed")
      << msg;
  EXPECT_TRUE(f.approver.Pending().empty());
}

TEST(NoiseBridgeApprover, CallerDeadlineEndsTheFanOut) {
  Fixture f;
  f.issuer->all_for_session = {std::make_shared<FakeDevice>(untilCancelled(nullptr)),
                               std::make_shared<FakeDevice>(untilCancelled(nullptr))};
  // The devices never answer by themselves, so the 20 ms deadline is the one thing that can end
  // this prompt.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto got = f.approver.Prompt(ctx, f.req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "noise bridge approver: context deadline exceeded");
  // The prefix is added without losing the cause: the error still matches the deadline sentinel.
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded));
}

TEST(NoiseBridgeApprover, RefusingWordsDeny) {
  // A word no road knows is a plain refusal.
  for (const char* word : {"Approve", "maybe"}) {
    Fixture f;
    f.issuer->any = std::make_shared<FakeDevice>(answer(word));
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_FALSE(got.has_value()) << word;
    EXPECT_TRUE(got.error().Is(kErrUserDenied)) << word;
  }
  // The operator's refusals reach the roads as their verdict words.
  for (const char* word : {"deny", "deny-once", "block", "quarantine"}) {
    Fixture f;
    f.issuer->any = std::make_shared<FakeDevice>(answer(word));
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    // These refusals come back as a value and not as an error, so a caller must read the policy;
    // success of Prompt alone is no approval.
    ASSERT_TRUE(got.has_value()) << word;
    EXPECT_EQ(got->policy, word);
    EXPECT_NE(VerdictOf(got->policy, base::Logger()), "allow-once") << word;
  }
  {
    // A console gone before it answered refused nothing; it failed.
    Fixture f;
    f.issuer->any = std::make_shared<FakeDevice>(answer(""));
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Is(kErrUserDenied));
    EXPECT_EQ(got.error().message(), "noise bridge approver: console disconnected before it answered");
  }
  // These words pass through unchanged, the grants text included. "approve" is not listed because
  // it is rewritten to "once".
  for (const char* word : {"once", "allow-once", "trust", "always", "trust-dir", "grants:[{\"r\":\"x\",\"p\":\"once\"}]"}) {
    Fixture f;
    f.issuer->any = std::make_shared<FakeDevice>(answer(word));
    auto got = f.approver.Prompt(base::Context::Background(), f.req);
    ASSERT_TRUE(got.has_value()) << word;
    EXPECT_EQ(got->policy, word);
  }
}

TEST(NoiseBridgeApprover, PendingWhileOpenAndWhatDevicesSee) {
  Fixture f;
  // With no title the devices are shown "approval needed", while the pending entry keeps the empty
  // title.
  f.req.title.clear();
  std::vector<PendingInfo> during;
  auto dev = std::make_shared<FakeDevice>([&](const base::Context&, const RemotePrompt& p) -> Outcome {
    // Asks for the list from inside the device's answer, when the prompt is sure to be open. This
    // would deadlock if Prompt held pending_mu_ while it waits for devices.
    during = f.approver.Pending();
    return RemotePromptOutcome{p.id, "once", ""};
  });
  f.issuer->any = dev;
  ASSERT_TRUE(f.approver.Prompt(base::Context::Background(), f.req).has_value());
  ASSERT_EQ(during.size(), 1u);
  const RemotePrompt sent = dev->Seen().at(0);
  EXPECT_EQ(during[0].id, sent.id);
  EXPECT_EQ(during[0].kind, "hardware-key");
  EXPECT_EQ(during[0].title, "");
  EXPECT_EQ(during[0].session_label, "agent one");
  EXPECT_EQ(during[0].accepted_methods, (std::vector<std::string>{"pin", "key"}));
  EXPECT_EQ(sent.title, "approval needed");
  // The kind sent to a device is not the approver's own kind, which the pending entry carries as
  // "hardware-key".
  EXPECT_EQ(sent.kind, "runtime");
  EXPECT_EQ(sent.detail, "pid 9");
  EXPECT_EQ(sent.session_id, "s1");
  EXPECT_EQ(sent.accepted_methods, (std::vector<std::string>{"pin", "key"}));
  EXPECT_TRUE(f.approver.Pending().empty());
}

}  // namespace
}  // namespace quorvance::auth
