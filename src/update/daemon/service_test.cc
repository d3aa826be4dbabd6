/*
 * Drives the update service from end to end through its op table, with one simulated console and
 * real files in a temporary directory. Rig sends a request on a fresh stream, the service writes
 * its prompts and replies to a recording link, and the helpers pick them out again by op and
 * stream. Replies made on a task are polled for, while those made in the handler are there as soon
 * as send returns. Restart and dialling are stubbed, so no process restarts and a pull ends at its
 * dial.
 */
#include "update/daemon/service.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "transport/listener/testing.h"

namespace quorvance::update::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using transport::listener::Request;
using transport::mux::Frame;
using transport::mux::Op;

// Counts audit entries. The lock is needed because Append can come from a service task while the
// test thread calls Count.
class Entries : public audit::Appender {
 public:
  base::Status Append(audit::Entry e) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(e));
    return base::Ok();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::vector<audit::Entry> got_;
};

// The service with one console connection: its frames are recorded, and
// the test answers its prompts.
struct Rig {
  // Declared first and so destroyed last, after the service that works on files inside it.
  base::TempDir dir;
  std::shared_ptr<Entries> audit = std::make_shared<Entries>();
  std::shared_ptr<base::MemoryLogSink> logs = std::make_shared<base::MemoryLogSink>();
  transport::listener::testing::RecordingLink link;
  std::shared_ptr<transport::listener::PromptPusher> pusher;
  std::unique_ptr<Service> svc;
  transport::listener::OpTable ops;
  std::string exe;
  const std::string console_key = std::string(32, 'c');
  // Starts at 1 because the handlers that change the executable ignore stream 0 without a reply,
  // and frames() takes 0 to mean any stream.
  uint32_t next_stream = 1;

  Rig() {
    exe = dir.Join("quorvance");
    EXPECT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\necho old\n", 0755));
    base::Logger log(logs, base::Level::kDebug);
    pusher = std::make_shared<transport::listener::PromptPusher>(link.push(), log, nullptr, console_key, true);
    svc = std::make_unique<Service>(
        base::Context::Background(),
        ServiceOptions{.version = "v3.13.1",
                       .staging_dir = dir.Join("update"),
                       .exe_path = exe,
                       .roster_path = dir.Join("org-roster.cbor"),
                       .audit = audit,
                       .restart = [] { return base::Ok(); },
                       .dial = [](const base::Context&, std::string_view) {
                         // This text is looked for in the log by PeerFetchRequests, so the two
                         // have to change together.
                         return base::Result<std::unique_ptr<transport::noise::Conn>>(
                             base::Fail("no route to org machine (no Passway relay and no direct address)"));
                       },
                       .log = log});
    svc->RegisterOps(ops);
  }
  // Stop joins the tasks while the pusher, link and log sink they use still exist. Destroying svc
  // afterwards calls Stop a second time.
  ~Rig() {
    pusher->Close();
    svc->Stop();
  }
  // Sends a request; returns its stream id.
  uint32_t send(Op op, const std::string& payload) {
    // The handler runs on the test's own thread, so an answer it gives directly is already
    // recorded on return.
    uint32_t sid = next_stream++;
    (*ops.Find(op))(Request{.peer = {.key = console_key, .admin = true},
                            .frame = Frame{op, sid, payload},
                            .link = link.link(),
                            .pusher = pusher,
                            .log = base::Logger(logs, base::Level::kDebug)});
    return sid;
  }
  // Copies the matching frames in recorded order; leaving sid at 0 matches every stream, which is
  // how prompts are found.
  std::vector<Frame> frames(Op op, uint32_t sid = 0) {
    std::vector<Frame> out;
    for (auto& f : link.Frames()) {
      if (f.op == op && (sid == 0 || f.stream_id == sid)) out.push_back(f);
    }
    return out;
  }
  // Polls, since the answer may come from a task, and takes the first matching frame. If none
  // arrives in time the result is empty, which the tests catch with ASSERT_TRUE.
  std::optional<json> reply(uint32_t sid, Op op) {
    std::optional<json> got;
    base::testing::Eventually([&] {
      auto f = frames(op, sid);
      if (!f.empty()) got = json::parse(f.front().payload);
      return got.has_value();
    });
    return got;
  }
  // Waits for the n-th prompt and answers it with policy.
  std::optional<json> answer(size_t n, const std::string& policy) {
    // n counts from 1 over all prompts this Rig has seen, answered ones included. For a second
    // prompt n is 2: two frames must be recorded, and f[1] is answered. Passing 1 again would pick
    // the old prompt.
    std::optional<json> p;
    base::testing::Eventually([&] {
      auto f = frames(Op::kPromptPush);
      if (f.size() >= n) p = json::parse(f[n - 1].payload);
      return p.has_value();
    });
    if (p) pusher->tryResolve((*p)["prompt_id"], policy, "");
    return p;
  }
  // The whole body travels as one chunk that is also the last, so a single frame completes the
  // push. no_restart is why an approved install is expected to end at "swapped".
  std::string pushFinal(const std::string& body) {
    return json{{"update_id", "u1"},
                {"chunk", base::Base64Encode(body)},
                {"eof", true},
                {"sha256", crypto::Sha256Hex(body)},
                {"no_restart", true}}
        .dump();
  }
};

TEST(Service, MachineInfoAndBadFrames) {
  Rig rig;
  auto info = rig.reply(rig.send(Op::kMachineInfo, ""), Op::kMachineInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["arch"], "amd64");
  EXPECT_EQ((*info)["version"], "v3.13.1");
  EXPECT_EQ((*info)["binSha"], SelfBinSha());
  auto bad = rig.reply(rig.send(Op::kDaemonUpdate, "{nope"), Op::kDaemonUpdate);
  ASSERT_TRUE(bad);
  // Parsing and dumping again sorts the keys, so "error" comes first here, unlike in the raw
  // payloads compared in PeerFetchRequests.
  EXPECT_EQ(bad->dump(), R"({"error":"bad update frame","ok":false,"stage":"error","update_id":""})");
}

TEST(Service, PushedBinaryInstallsOnlyOnceConfirmed) {
  struct Case {
    std::string policy;
    std::string stage, error;
    bool installed;
  } cases[] = {{"approve", "swapped", "", true}, {"deny", "error", "operator declined approval", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // A new Rig for each case puts the old executable back and lets prompts count from 1 again.
    Rig rig;
    const std::string body = "#!/bin/sh\necho new\n";
    uint32_t sid = rig.send(Op::kDaemonUpdate, rig.pushFinal(body));
    auto p = rig.answer(1, c.policy);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["kind"], "admin");
    EXPECT_EQ((*p)["title"], "install pushed daemon binary");
    // The body has 19 bytes, 10 for the first line and 9 for the second with their newlines, so
    // the detail ends in "size 19".
    EXPECT_EQ((*p)["detail"], "sha256 " + crypto::Sha256Hex(body) + " size " + std::to_string(body.size()));
    auto r = rig.reply(sid, Op::kDaemonUpdate);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["stage"], c.stage);
    EXPECT_EQ(r->value("error", ""), c.error);
    EXPECT_EQ(*base::ReadFile(rig.exe), c.installed ? body : "#!/bin/sh\necho old\n");
    // A declined push leaves no audit entry, and an approved one leaves exactly one.
    EXPECT_EQ(rig.audit->Count(), c.installed ? 1u : 0u);
  }
}

TEST(Service, RollbackIsConfirmed) {
  Rig rig;
  auto none = rig.reply(rig.send(Op::kDaemonRollback, ""), Op::kDaemonRollback);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["error"], "no backup binary to roll back to");
  // The missing backup is noticed before confirm is reached, so the operator sees no prompt.
  EXPECT_TRUE(rig.frames(Op::kPromptPush).empty());

  ASSERT_TRUE(base::WriteFileAtomic(rig.exe + ".bak", "#!/bin/sh\necho backup\n", 0755));
  struct Case {
    std::string policy, stage;
    std::string installed;
  } cases[] = {{"deny", "error", "#!/bin/sh\necho old\n"}, {"approve", "restarting", "#!/bin/sh\necho backup\n"}};
  size_t n = 0;
  for (const auto& c : cases) {
    uint32_t sid = rig.send(Op::kDaemonRollback, "");
    auto p = rig.answer(++n, c.policy);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["title"], "roll back daemon binary");
    auto r = rig.reply(sid, Op::kDaemonRollback);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["stage"], c.stage) << r->dump();
    EXPECT_EQ(*base::ReadFile(rig.exe), c.installed);
  }
}

TEST(Service, PeerFetchRequests) {
  Rig rig;
  const std::string key = base::Base64Encode(std::string(32, 'k'));
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {"[", R"({"update_id":"","stage":"error","ok":false,"error":"bad request"})"},
      {json{{"sha256", crypto::Sha256Hex("x")}, {"fromKey", base::Base64Encode(std::string(31, 'k'))}}.dump(),
       R"({"update_id":"","stage":"error","ok":false,"error":"sha256 and a 32-byte fromKey are required"})"},
      {json{{"sha256", "abc"}, {"fromKey", key}}.dump(),
       R"({"update_id":"","stage":"error","ok":false,"error":"sha256 and a 32-byte fromKey are required"})"},
      {json{{"sha256", SelfBinSha()}, {"fromKey", key}}.dump(), R"({"update_id":"","stage":"done","ok":true})"},
  };
  for (const auto& c : cases) {
    uint32_t sid = rig.send(Op::kPeerFetch, c.payload);
    // Read without polling on purpose: these replies must come from the handler, not from a task.
    auto f = rig.frames(Op::kPeerFetch, sid);
    ASSERT_EQ(f.size(), 1u) << "answered on the read loop: " << c.payload;
    // Compared as raw text, so the order of the members matters too.
    EXPECT_EQ(f[0].payload, c.want);
  }
  EXPECT_TRUE(rig.frames(Op::kPromptPush).empty());

  struct Confirmed {
    std::string policy, want;
  } confirmed[] = {
      {"deny", R"({"update_id":"","stage":"error","ok":false,"error":"operator declined approval"})"},
      {"approve", R"({"update_id":"","stage":"started","ok":true})"},
  };
  size_t n = 0;
  for (const auto& c : confirmed) {
    // The digest of "x" is well formed but is not that of the running binary, so the request gets
    // as far as the prompt.
    uint32_t sid = rig.send(Op::kPeerFetch, json{{"sha256", crypto::Sha256Hex("x")}, {"fromKey", key}}.dump());
    auto p = rig.answer(++n, c.policy);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["title"], "fetch daemon binary from peer");
    auto r = rig.reply(sid, Op::kPeerFetch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(-1), json::parse(c.want).dump(-1));
  }
  // The approved fetch has already been answered with "started", so its failed dial can be seen in
  // the log alone, and some time later.
  EXPECT_TRUE(base::testing::Eventually([&] { return rig.logs->Contains("peer fetch failed"); })) << rig.logs->Text();
  EXPECT_TRUE(rig.logs->Contains("dial peer: no route to org machine")) << rig.logs->Text();
}

}  // namespace
}  // namespace quorvance::update::daemon
