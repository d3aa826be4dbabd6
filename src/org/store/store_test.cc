#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/store/converge.h"
#include "org/store/ops.h"
#include "org/store/store.h"
#include "org/testing.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"

namespace quorvance::org::store {
namespace {

using org::testing::kSec;
using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using org::testing::Transport;

constexpr int64_t kNow = 1'700'000'000;

struct RecordingAudit : audit::Appender {
  std::vector<audit::Entry> entries;
  base::Status Append(audit::Entry e) override {
    entries.push_back(std::move(e));
    return base::Ok();
  }
  std::vector<std::string> kinds(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& e : entries) {
      if (e.target == target) out.push_back(e.kind);
    }
    return out;
  }
};

nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s); }

struct StoreTest : ::testing::Test {
  base::TempDir dir;
  std::string path = dir.Join("state/org-roster.cbor");
  RosterStore store{path};
  OrgFixture f;
  crypto::Ed25519KeyPair alice = KeyFromSeed(1);
  RecordingAudit audit;
  base::Logger logger{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  Caller admin{Transport(90), true};

  std::string gz(const Roster& r) { return *EncodeRosterGz(r); }
  Roster delta(std::function<void(Roster&)> fn) {
    Roster r;
    r.org = f.roster.org;
    fn(r);
    return r;
  }
  std::string file() { return base::FileExists(path) ? *base::ReadFile(path) : std::string("<none>"); }
};

TEST_F(StoreTest, SnapshotIsCachedByFileIdentity) {
  auto empty = store.Snapshot();
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->org.id.empty());
  ASSERT_TRUE(store.Merge(f.roster));
  auto a = store.Snapshot(), b = store.Snapshot();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->org.id, "acme");
  // A file replaced behind the holder's back is read again.
  Roster other = f.roster;
  other.members->push_back(f.MakeMember("zed", KeyFromSeed(9), ""));
  RosterStore second(path);
  ASSERT_TRUE(second.Merge(other));
  auto c = store.Snapshot();
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(ActiveMembers(**c).size(), 1u);
}

TEST_F(StoreTest, BadPushesChangeNothing) {
  ASSERT_TRUE(store.Merge(f.roster));
  std::string before = file();
  Roster foreign = f.roster;
  foreign.org.id = "globex";
  std::string deep(40, '\x81');
  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  } cases[] = {
      {"random", "\x13\x37\xff\x00zz", "decode roster: "},
      {"truncated", Encode(f.roster).substr(0, 40), "decode roster: cbor: unexpected EOF"},
      {"wrong type", std::string("\xa1\x63org\x05", 6), "decode roster: cbor: cannot unmarshal"},
      {"nesting", std::string("\xa1\x62xx", 4) + deep + '\x00', "decode roster: cbor: exceeded max nested level"},
      {"bad utf8", std::string("\xa1\x63org\xa1\x62id\x62\xc3\x28", 12), "decode roster: cbor: invalid UTF-8"},
      {"gzip bomb", *EncodeRosterGz(delta([&](Roster& r) { r.org.name = std::string(kMaxRosterBytes + 10, 'x'); })),
       "decode roster: gzip: decompressed roster exceeds"},
      {"foreign org", gz(foreign), "org: roster org mismatch"},
  };
  for (auto& c : cases) {
    auto res = HandleOrgPush(store, c.payload, admin, &audit, logger, kNow);
    auto j = parse(res.reply);
    EXPECT_EQ(j.value("error", "").rfind(c.want, 0), 0u) << c.name << ": " << res.reply;
    EXPECT_EQ(j["members"], 0) << c.name;
    EXPECT_FALSE(j.contains("roster")) << c.name;
    EXPECT_FALSE(res.changed) << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
  EXPECT_TRUE(audit.entries.empty());
}

TEST_F(StoreTest, PushLifecycle) {
  f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  f.roster.machines->push_back(f.MakeMachine("web", Transport(20), f.admin));
  auto mallory = KeyFromSeed(66);
  Member forged = f.MakeMember("mallory", mallory, Transport(66));
  forged.updated_by = mallory.public_key;
  (void)Sign(forged, mallory.private_key);
  f.roster.members->push_back(forged);

  auto first = HandleOrgPush(store, gz(f.roster), admin, &audit, logger, kNow);
  auto j = parse(first.reply);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(j["members"], 1);
  ASSERT_TRUE(j.contains("roster"));
  EXPECT_EQ(audit.kinds("alice"), std::vector<std::string>{"member.enrolled"});
  EXPECT_EQ(audit.kinds("web"), std::vector<std::string>{"machine.added"});
  EXPECT_TRUE(audit.kinds("mallory").empty());
  EXPECT_EQ(audit.entries[0].actor, "");

  // Re-push: no change and no audit; plain CBOR is accepted too.
  size_t n = audit.entries.size();
  auto again = HandleOrgPush(store, Encode(f.roster), admin, &audit, logger, kNow);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(audit.entries.size(), n);

  // Tomb, reinstatement and a later tomb: removed, enrolled, removed.
  auto push = [&](Roster r) { return HandleOrgPush(store, gz(r), admin, &audit, logger, kNow).changed; };
  EXPECT_TRUE(push(delta([&](Roster& r) { r.tombs = std::vector<Tomb>{f.MakeTomb("member", "alice", 200, f.admin)}; })));
  EXPECT_TRUE(push(delta([&](Roster& r) { r.members = std::vector<Member>{f.MakeMember("alice", alice, Transport(1), 300 * kSec)}; })));
  EXPECT_TRUE(push(delta([&](Roster& r) { r.tombs = std::vector<Tomb>{f.MakeTomb("member", "alice", 400, f.admin)}; })));
  EXPECT_EQ(audit.kinds("alice"),
            (std::vector<std::string>{"member.enrolled", "member.removed", "member.enrolled", "member.removed"}));
  // A machine tomb keeps the record in the list: no machine.removed.
  EXPECT_TRUE(push(delta([&](Roster& r) { r.tombs = std::vector<Tomb>{f.MakeTomb("machine", "web", 400, f.admin)}; })));
  EXPECT_EQ(audit.kinds("web"), std::vector<std::string>{"machine.added"});

  // The stored file is canonical for cbor2 and its signatures check.
  base::RunOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/src/org/testdata/cbor_check.py", path};
  opts.timeout = std::chrono::seconds(120);
  auto res = base::RunProcess(opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 0) << res->out << res->err;
}

TEST_F(StoreTest, PushReplyByCaller) {
  f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  f.roster.machines->push_back(f.MakeMachine("web", Transport(20), f.admin));
  f.roster.machines->push_back(f.MakeMachine("lap", Transport(21), f.admin, 100 * kSec, true));
  ASSERT_TRUE(store.Merge(f.roster));
  struct Case {
    const char* name;
    Caller caller;
    bool roster;
    std::string actor;
  } cases[] = {
      {"admin peer", {Transport(90), true}, true, ""},
      {"org machine", {Transport(20), false}, true, ""},
      {"pending machine", {Transport(21), false}, false, ""},
      {"member", {Transport(1), false}, false, "alice"},
  };
  for (auto& c : cases) {
    auto j = parse(HandleOrgPush(store, gz(f.roster), c.caller, &audit, logger, kNow).reply);
    EXPECT_EQ(j.contains("roster"), c.roster) << c.name;
    EXPECT_EQ(j["members"], 1) << c.name;
    Roster merged = **store.Snapshot();
    EXPECT_EQ(RosterPushActor(c.caller.key, merged), c.actor) << c.name;
  }
}

TEST_F(StoreTest, OversizedRepliesSayTooLarge) {
  // Random names do not compress: the roster outgrows one frame.
  for (int i = 0; i < 200; ++i) {
    Member m = f.MakeMember("m" + std::to_string(i), KeyFromSeed(1000 + i), "");
    m.name = base::HexEncode(crypto::RandomBytes(200));
    (void)Sign(m, f.admin.private_key);
    f.roster.members->push_back(m);
  }
  auto res = HandleOrgPush(store, gz(f.roster), admin, &audit, logger, kNow);
  EXPECT_TRUE(res.changed);
  EXPECT_EQ(parse(res.reply).value("error", ""), "roster too large");
  auto k = KeyFromSeed(1000);
  SliceRequest req;
  req.member = k.public_key;
  req.at = kNow;
  ASSERT_TRUE(req.Sign(k.private_key));
  EXPECT_EQ(parse(HandleOrgSlice(store, *req.Encode(), {Transport(5), false}, logger, kNow)).value("error", ""),
            "");
  EXPECT_EQ(parse(HandleRosterPull(store, admin, logger)).value("error", ""), "roster too large");
}

TEST_F(StoreTest, Slices) {
  f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  ASSERT_TRUE(store.Merge(f.roster));
  auto sign = [&](const crypto::Ed25519KeyPair& k, int64_t at) {
    SliceRequest r;
    r.member = k.public_key;
    r.at = at;
    (void)r.Sign(k.private_key);
    return *r.Encode();
  };
  SliceRequest unsigned_req;
  unsigned_req.member = KeyFromSeed(2).public_key;
  unsigned_req.at = kNow;
  SliceRequest short_key;
  short_key.member = std::string(31, 'k');
  struct Case {
    const char* name;
    std::string payload;
    Caller caller;
    std::string error;
    std::string member;
  } cases[] = {
      {"signed", sign(alice, kNow), {Transport(7), false}, "", "alice"},
      {"member by transport", *unsigned_req.Encode(), {Transport(1), false}, "", "alice"},
      {"unsigned", *unsigned_req.Encode(), {Transport(7), false}, "org: bad signature", ""},
      {"short key", *short_key.Encode(), {Transport(7), false}, "org: malformed signer key", ""},
      {"stale", sign(alice, kNow - 301), {Transport(7), false}, "slice request expired", ""},
      {"future", sign(alice, kNow + 301), {Transport(7), false}, "slice request expired", ""},
      {"garbage", "\xff", {Transport(7), false}, "decode request: cbor: unexpected \"break\" code", ""},
  };
  for (auto& c : cases) {
    auto j = parse(HandleOrgSlice(store, c.payload, c.caller, logger, kNow));
    EXPECT_EQ(j.value("error", ""), c.error) << c.name;
    if (!c.member.empty()) {
      auto slice = DecodeRoster(*base::Base64Decode(j.value("roster", "")));
      ASSERT_TRUE(slice) << c.name;
      ASSERT_EQ(Items(slice->members).size(), 1u) << c.name;
      EXPECT_EQ(slice->members->at(0).id, c.member) << c.name;
    }
  }
}

// A stand-in for the peer listener: serves roster.pull on each accepted
// Noise link, with the caller's key as the listener would pass it.
class PullServer {
 public:
  PullServer(RosterStore& store, transport::noise::Identity id) : store_(store) {
    auto l = transport::dial::Listen("tcp", "127.0.0.1:0", id, [] { return transport::noise::AllowedKeys{}; });
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    loop_ = std::jthread([this] {
      while (true) {
        auto acc = listener_->Accept();
        if (!acc) {
          if (acc.error().Is(transport::noise::kErrClosed)) return;
          continue;
        }
        auto ready = std::make_shared<std::promise<transport::mux::Router*>>();
        auto fut = ready->get_future().share();
        Caller caller{acc->remote_static, false};
        auto router = transport::mux::NewRouter(
            std::make_unique<transport::mux::FramedConn>(std::move(acc->conn)), [this, fut, caller](transport::mux::Frame fr) {
              if (fr.op != transport::mux::Op::kRosterPull || fr.stream_id == 0) return;
              (void)fut.get()->Reply(fr.stream_id, fr.op, HandleRosterPull(store_, caller, logger_));
            });
        ready->set_value(router.get());
        std::lock_guard lock(mu_);
        routers_.push_back(std::move(router));
      }
    });
  }
  ~PullServer() {
    (void)listener_->Close();
    loop_.join();
    std::lock_guard lock(mu_);
    routers_.clear();
  }
  std::string Addr() const { return listener_->Addr(); }

 private:
  RosterStore& store_;
  base::Logger logger_{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  std::unique_ptr<transport::dial::Listener> listener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<transport::mux::Router>> routers_;  // guarded by mu_
  std::jthread loop_;
};

struct CountingAnnouncer : RosterAnnouncer {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;  // guarded by mu
  void BroadcastRosterChanged() override {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu);
    return n;
  }
  bool WaitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return n >= want; });
  }
};

TEST_F(StoreTest, TwoDaemonsConvergeOverNoise) {
  auto id_a = *transport::noise::GenerateIdentity();
  auto id_b = *transport::noise::GenerateIdentity();
  RosterStore store_b(dir.Join("b/org-roster.cbor"));
  PullServer server(store_b, id_b);
  Machine a = f.MakeMachine("a", id_a.public_key, f.admin);
  Machine b = f.MakeMachine("b", id_b.public_key, f.admin);
  b.addr = server.Addr();
  b.relay_url = "https://relay-b";
  (void)Sign(b, f.admin.private_key);
  f.roster.machines->push_back(a);
  f.roster.machines->push_back(b);
  ASSERT_TRUE(store.Merge(f.roster));
  ASSERT_TRUE(store_b.Merge(f.roster));
  ASSERT_EQ(ConvergeTargets(**store.Snapshot(), id_a.public_key).size(), 1u);
  EXPECT_TRUE(ConvergeTargets(**store_b.Snapshot(), id_b.public_key).empty());

  // B learns of alice; A's round pulls it and announces the change once.
  ASSERT_TRUE(store_b.Merge(delta([&](Roster& r) { r.members = std::vector<Member>{f.MakeMember("alice", alice, Transport(1))}; })));
  CountingAnnouncer announcer;
  ConvergeLoop loop(store, &announcer, logger, id_a, {});
  EXPECT_TRUE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);
  EXPECT_EQ(Encode(**store.Snapshot()), Encode(**store_b.Snapshot()));
  EXPECT_FALSE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);

  // A peer that is not an organisation machine is refused.
  auto stranger = *transport::noise::GenerateIdentity();
  RosterStore store_c(dir.Join("c/org-roster.cbor"));
  auto refused = PullRosterFromNode(base::Context::Background(), store_c, server.Addr(), id_b.public_key, stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "roster pull: authenticated org daemons only");

  // The loop's own timer runs rounds until its context ends.
  ASSERT_TRUE(store_b.Merge(delta([&](Roster& r) { r.members = std::vector<Member>{f.MakeMember("bob", KeyFromSeed(2), Transport(2))}; })));
  ConvergeLoop timed(store, &announcer, logger, id_a, {std::chrono::milliseconds(1), std::chrono::hours(1)});
  timed.Start(base::Context::Background());
  EXPECT_TRUE(announcer.WaitFor(2));
  timed.Stop();
  EXPECT_EQ(announcer.Count(), 2);
}

}  // namespace
}  // namespace quorvance::org::store
