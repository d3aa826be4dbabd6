/*
 * Runs the roster holder, the push, slice and pull handlers and the converge loop against real
 * files in a temporary directory. Tests add signed records to the fixture's roster, encode it and
 * hand the bytes straight to a handler, with the caller's identity and a fixed time as plain
 * arguments. The later tests put a loopback dialer in place of the peer link, so that two stores
 * can exchange rosters within one process. Results are judged by the JSON reply, the audit entries
 * and the stored bytes together, since a refused request must leave the last two as they were.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include "base/jsonlib.h"
#include <optional>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/store/converge.h"
#include "org/store/ops.h"
#include "org/store/testing.h"
#include "org/store/store.h"
#include "org/testing.h"

namespace quorvance::org::store {
namespace {

using org::testing::kSec;
using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using org::testing::Transport;

// Handlers take the time as an argument, so requests stamped relative to this value land exactly
// inside or outside the slice window.
constexpr int64_t kNow = 1'700'000'000;

// Keeps audit entries in memory. While full is set, Append fails before it stores anything, so a
// refused entry leaves no trace in entries.
struct RecordingAudit : audit::Appender {
  std::vector<audit::Entry> entries;
  bool full = false;  // every append fails while set
  base::Status Append(audit::Entry e) override {
    if (full) return base::Fail("write audit log: No space left on device");
    entries.push_back(std::move(e));
    return base::Ok();
  }
  // Keeps the order of appending, so a test can compare a whole history such as enrolled, removed,
  // enrolled.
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
  // Declaration order matters here: path is built from dir, and store from path.
  std::string path = dir.Join("state/org-roster.cbor");
  RosterStore store{path};
  OrgFixture f;
  crypto::Ed25519KeyPair alice = KeyFromSeed(1);
  RecordingAudit audit;
  base::Logger logger{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  Caller admin{Transport(90), true};

  std::string gz(const Roster& r) { return *EncodeRosterGz(r); }
  // Builds a partial roster: the fixture's org record plus whatever fn adds. The org has to be
  // there because a roster of another org is refused with "org: roster org mismatch".
  Roster delta(std::function<void(Roster&)> fn) {
    Roster r;
    r.org = f.roster.org;
    fn(r);
    return r;
  }
  // The marker for a missing file differs from an empty file's content, so a before-and-after
  // comparison also notices a file being created or removed.
  std::string file() { return base::FileExists(path) ? *base::ReadFile(path) : std::string("<none>"); }
};

TEST_F(StoreTest, SnapshotIsCachedByFileIdentity) {
  auto empty = store.Snapshot();
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->org.id.empty());
  ASSERT_TRUE(store.Merge(f.roster));
  auto a = store.Snapshot(), b = store.Snapshot();
  ASSERT_TRUE(a && b);
  // Equal pointers, not just equal contents, show that the second call decoded nothing.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->org.id, "acme");
  // A file replaced behind the holder's back is read again.
  Roster other = f.roster;
  other.members->push_back(f.MakeMember("zed", KeyFromSeed(9), ""));
  // This holder has its own cache and mutex, so the first one can learn of the merge only from the
  // file's changed identity.
  RosterStore second(path);
  ASSERT_TRUE(second.Merge(other));
  auto c = store.Snapshot();
  ASSERT_TRUE(c);
  // a still owns the old roster, so its address cannot have been reused and a different pointer
  // means a fresh load.
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(ActiveMembers(**c).size(), 1u);
}

TEST_F(StoreTest, BadPushesChangeNothing) {
  ASSERT_TRUE(store.Merge(f.roster));
  std::string before = file();
  Roster foreign = f.roster;
  foreign.org.id = "globex";
  std::string deep(40, '\x81');
  // want is a prefix of the error, leaving the rest of the message free to vary. The gzip bomb is
  // a run of one letter, tiny once compressed, whose name alone unpacks to ten bytes more than
  // kMaxRosterBytes; the limit therefore has to apply to the decompressed size.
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
    // The caller is an admin peer, who would get the merged roster on success, so its absence here
    // comes from the error.
    EXPECT_FALSE(j.contains("roster")) << c.name;
    EXPECT_FALSE(res.changed) << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
  // An entry for a refused push would record a change that never took place.
  EXPECT_TRUE(audit.entries.empty());
}

// A push whose changes cannot be recorded changes nothing.
TEST_F(StoreTest, AnUnrecordedPushChangesNothing) {
  ASSERT_TRUE(store.Merge(f.roster));
  const std::string before = file();
  // Set after the first merge, though that one passes no before_save and so writes no entries; the
  // push is what meets the full log.
  audit.full = true;
  f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  auto res = HandleOrgPush(store, gz(f.roster), admin, &audit, logger, kNow);
  EXPECT_EQ(parse(res.reply).value("error", ""), kRosterAuditUnwritable) << res.reply;
  EXPECT_FALSE(res.changed);
  EXPECT_EQ(file(), before);
  // The cache must not hold the refused roster either. Merge() returns on the hook's error before
  // it reaches keep(), so the views still show no active member.
  auto views = store.Views();
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)->ActiveMembers().active.size(), 0u);
}

TEST_F(StoreTest, PushLifecycle) {
  f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  f.roster.machines->push_back(f.MakeMachine("web", Transport(20), f.admin));
  auto mallory = KeyFromSeed(66);
  Member forged = f.MakeMember("mallory", mallory, Transport(66));
  // Names mallory as her own signer and signs again with her key. The record is well formed but no
  // admin stands behind it, so the push may neither count nor audit it, while alice and web in the
  // same roster still go through.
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
  // The pushing peer's key, Transport(90), belongs to no member, so the entry has no actor to
  // name.
  EXPECT_EQ(audit.entries[0].actor, "");

  // Re-push: no change and no audit; plain CBOR is accepted too.
  size_t n = audit.entries.size();
  auto again = HandleOrgPush(store, Encode(f.roster), admin, &audit, logger, kNow);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(audit.entries.size(), n);

  // Tomb, reinstatement and a later tomb: removed, enrolled, removed.
  auto push = [&](Roster r) { return HandleOrgPush(store, gz(r), admin, &audit, logger, kNow).changed; };
  // The times rise through 200, 300 and 400 so that each record outdates the one before it.
  // MakeMember takes its time multiplied by kSec, MakeTomb as a plain count; mixing the two up
  // would upset that order.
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
  // A reader in another language checks the file, so an encoding mistake shared by this code's own
  // encoder and decoder would still show. It needs python3 at this path and QV_SOURCE_DIR from the
  // build.
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/src/org/testdata/cbor_check.py", path};
  opts.timeout = std::chrono::seconds(120);
  auto res = base::RunProcess(opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 0) << res->out << res->err;
}

TEST_F(StoreTest, PushReplyByCaller) {
  f.roster.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  f.roster.machines->push_back(f.MakeMachine("web", Transport(20), f.admin));
  // The trailing true makes lap the pending machine: its key is in the roster, yet it must not be
  // given the roster in reply.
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
    // The push repeats what the store already holds, so the cases differ in nothing but the
    // caller. The member count comes back to all four, the roster to two of them.
    auto j = parse(HandleOrgPush(store, gz(f.roster), c.caller, &audit, logger, kNow).reply);
    EXPECT_EQ(j.contains("roster"), c.roster) << c.name;
    EXPECT_EQ(j["members"], 1) << c.name;
    // RosterPushActor finds members by their transport key, so the admin peer and both machines
    // yield an empty actor.
    Roster merged = **store.Snapshot();
    EXPECT_EQ(RosterPushActor(c.caller.key, merged), c.actor) << c.name;
  }
}

TEST_F(StoreTest, OversizedRostersGoInParts) {
  // Random names do not compress: the roster outgrows one frame.
  auto bulky = [&](int i) {
    Member m = f.MakeMember("m" + std::to_string(i), KeyFromSeed(1000 + i), "");
    // The hex text is 400 characters but carries 200 random bytes, and gzip cannot go below that.
    // With a 32-byte key and a 64-byte signature for each member, 200 members come to about 59,200
    // bytes: more than the 47,104 of one part, and about 78,900 in base64, past kMaxReplyBytes.
    // The name changes after MakeMember has signed, hence the new signature.
    m.name = base::HexEncode(crypto::RandomBytes(200));
    (void)Sign(m, f.admin.private_key);
    return m;
  };
  for (int i = 0; i < 200; ++i) f.roster.members->push_back(bulky(i));
  // The push succeeded: its counts come back, the roster that would not fit
  // is left out.
  auto res = HandleOrgPush(store, gz(f.roster), admin, &audit, logger, kNow);
  EXPECT_TRUE(res.changed);
  auto pushed = parse(res.reply);
  EXPECT_FALSE(pushed.contains("error")) << pushed;
  EXPECT_FALSE(pushed.contains("roster"));
  EXPECT_EQ(pushed.value("members", -1), 200);
  EXPECT_LT(res.reply.size(), kMaxReplyBytes);
  // Seed 1000 is the key of bulky(0), so this request comes from a member of the roster. Its slice
  // fits in one frame although the whole roster does not.
  auto k = KeyFromSeed(1000);
  SliceRequest req;
  req.member = k.public_key;
  req.at = kNow;
  ASSERT_TRUE(req.Sign(k.private_key));
  EXPECT_EQ(parse(HandleOrgSlice(store, *req.Encode(), {Transport(5), false}, logger, kNow)).value("error", ""),
            "");

  // A puller that asks for no part (every peer before parts) hears what it
  // always heard; bad parts are refused.
  struct Case {
    const char* payload;
    std::string error;
  } cases[] = {
      {"{}", "roster too large"},       {"", "roster too large"},          {"{\"part\":-1}", "roster pull: bad part"},
      {"{\"part\":1.5}", "roster pull: bad part"}, {"{\"part\":\"0\"}", "roster pull: bad part"},
      {"{\"part\":99}", "roster pull: bad part"},  {"{\"PART\":0}", ""},
  };
  // Part 99 is below kMaxRosterParts, which works out as 16,777,216 / 47,104 + 1 = 357, so it is
  // refused for exceeding this roster's own part count. The upper-case PART gets a part back, so
  // the key is matched without regard to case.
  for (auto& c : cases) {
    std::string reply = HandleRosterPull(store, c.payload, admin, logger);
    EXPECT_LT(reply.size(), kMaxReplyBytes) << c.payload;
    EXPECT_EQ(parse(reply).value("error", ""), c.error) << c.payload;
  }

  auto pull = [&](std::string_view payload) -> base::Result<std::string> {
    return HandleRosterPull(store, payload, admin, logger);
  };
  // Decodes the reply and encodes it again without compression, the form the file is stored in, so
  // that it can be compared with file(). Failures become "error: ..." strings, which lets one
  // comparison serve both outcomes.
  auto wholeOf = [&](const base::Result<std::string>& reply) -> std::string {
    if (!reply) return "error: " + reply.error().message();
    auto j = parse(*reply);
    if (j.contains("error")) return "error: " + j.value("error", "");
    auto r = DecodeRoster(*base::Base64Decode(j.value("roster", "")));
    return r ? Encode(*r) : "undecodable";
  };
  size_t requests = 0;
  auto counted = [&](std::string_view payload) {
    ++requests;
    return pull(payload);
  };
  EXPECT_EQ(wholeOf(FetchRoster(counted)), file());
  // The roster is larger than one part, so a single request cannot have fetched it.
  EXPECT_GE(requests, 2u);

  // A roster that changes between parts is fetched again from the start;
  // one that keeps changing, or parts that do not add up, fail the pull.
  int grow = 1;
  // Merges one more member just before answering a request for a part other than 0, until grow
  // runs out. With grow at 1, the first such request changes the roster under the puller; after
  // the restart grow is 0 and the parts stay consistent. The && leaves grow alone on requests for
  // part 0, and the falling number gives each added member a new id, so each merge is a real
  // change.
  auto growing = [&](std::string_view payload) {
    if (payload.find("\"part\":0") == std::string_view::npos && grow-- > 0) {
      Roster more = delta([&](Roster& r) {
        r.admins = f.roster.admins;
        r.members = std::vector<Member>{bulky(500 + grow)};
      });
      EXPECT_TRUE(store.Merge(more));
    }
    return pull(payload);
  };
  std::string fetched = wholeOf(FetchRoster(growing));
  EXPECT_EQ(fetched, file());
  // The 200 members pushed at first, plus m500 added during the fetch.
  EXPECT_EQ(ActiveMembers(**store.Snapshot()).size(), 201u);
  // Far more changes than a puller should sit through, so FetchRoster has to give up by itself.
  grow = 1000;
  EXPECT_EQ(wholeOf(FetchRoster(growing)), "error: roster pull: the roster kept changing between parts");
  // Replaces the second part, numbered 1, with valid base64 of the wrong bytes. The reply still
  // parses and its numbers still fit, which leaves the digest over the joined parts to catch it.
  auto tampered = [&](std::string_view payload) -> base::Result<std::string> {
    auto j = parse(*pull(payload));
    if (j.value("part", 0) == 1) j["roster"] = base::Base64Encode(std::string(100, 'x'));
    return j.dump();
  };
  EXPECT_EQ(wholeOf(FetchRoster(tampered)), "error: roster pull: parts do not match their digest");
  // Claims to be part 7 whatever was asked for, so the first answer already fails to match its
  // request.
  auto lying = [&](std::string_view payload) -> base::Result<std::string> {
    auto j = parse(*pull(payload));
    j["part"] = 7;
    return j.dump();
  };
  EXPECT_EQ(wholeOf(FetchRoster(lying)), "error: decode roster-pull reply");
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
  // Names the key of seed 2, not alice's. In the "member by transport" case the slice is still
  // alice's, which shows that the key of the link decides there and not the key in the request.
  // From a link key that belongs to no member, the same bytes need a signature and are refused.
  SliceRequest unsigned_req;
  unsigned_req.member = KeyFromSeed(2).public_key;
  unsigned_req.at = kNow;
  // One byte short of the 32 that an Ed25519 public key has.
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
  // The stale and future cases lie 301 seconds from kNow, one past kSliceRequestWindowSec on
  // either side, so the window is tested in both directions.
  for (auto& c : cases) {
    auto j = parse(HandleOrgSlice(store, c.payload, c.caller, logger, kNow));
    EXPECT_EQ(j.value("error", ""), c.error) << c.name;
    if (!c.member.empty()) {
      auto slice = DecodeRoster(*base::Base64Decode(j.value("roster", "")));
      ASSERT_TRUE(slice) << c.name;
      // Checked before at(0) below, which needs a list with something in it.
      ASSERT_EQ(Items(slice->members).size(), 1u) << c.name;
      EXPECT_EQ(slice->members->at(0).id, c.member) << c.name;
    }
  }
}

// Stands in for the peer link: an address leads to a node's key and either
// its store, answered by the op the peer listener runs there (this side is
// never an admin peer), or a fixed answer. Unknown addresses refuse.
class LoopbackDialer : public RosterDialer {
 public:
  explicit LoopbackDialer(std::string key) : key_(std::move(key)) {}
  // Keeps a pointer to store, which must therefore outlive any pull made through this dialer.
  void Serve(const std::string& addr, std::string key, RosterStore& store) {
    std::lock_guard lock(mu_);
    nodes_[addr] = Node{std::move(key), &store, {}};
  }
  void Answer(const std::string& addr, std::string key, base::Result<std::string> reply) {
    std::lock_guard lock(mu_);
    nodes_[addr] = Node{std::move(key), nullptr, std::move(reply)};
  }
  std::string_view LocalKey() const override { return key_; }
  // Records the attempt before anything can fail, so Pulls() counts refused dials too. An unknown
  // address or a key other than the node's then ends the pull, as a failed connection or handshake
  // would. mu_ stays held through the whole exchange, so nothing called from here may come back
  // into the dialer.
  base::Result<std::string> PullRoster(const base::Context& ctx, std::string_view addr,
                                       std::string_view remote_key) override {
    std::lock_guard lock(mu_);
    pulls_.push_back({std::string(addr), ctx.Deadline()});
    auto it = nodes_.find(std::string(addr));
    if (it == nodes_.end()) return base::Fail("dial: connection refused");
    if (it->second.key != remote_key) return base::Fail("noise: remote static key mismatch");
    if (it->second.store) {
      // Goes through FetchRoster so that a large roster would travel in parts here too. The caller
      // is passed as no admin peer, so the serving store's own list of machines decides whether
      // key_ gets an answer.
      return FetchRoster([&](std::string_view payload) -> base::Result<std::string> {
        return HandleRosterPull(*it->second.store, payload, Caller{key_, false}, logger_);
      });
    }
    return it->second.reply;
  }
  struct Pull {
    std::string addr;
    std::optional<base::Clock::time_point> deadline;
  };
  // Returns a copy made under the lock, because a converge loop may be pulling on its own thread
  // meanwhile.
  std::vector<Pull> Pulls() {
    std::lock_guard lock(mu_);
    return pulls_;
  }

 private:
  struct Node {
    std::string key;
    RosterStore* store;  // null: answer with reply
    base::Result<std::string> reply;
  };
  const std::string key_;
  base::Logger logger_{std::make_shared<base::MemoryLogSink>(), base::Level::kDebug};
  std::mutex mu_;
  std::map<std::string, Node> nodes_;  // guarded by mu_
  std::vector<Pull> pulls_;            // guarded by mu_
};

using testing::CountingAnnouncer;

TEST_F(StoreTest, TwoDaemonsConverge) {
  const std::string key_a = Transport(30), key_b = Transport(31), addr_b = "192.0.2.2:7420";
  RosterStore store_b(dir.Join("b/org-roster.cbor"));
  auto dialer = std::make_shared<LoopbackDialer>(key_a);
  dialer->Serve(addr_b, key_b, store_b);
  Machine a = f.MakeMachine("a", key_a, f.admin);
  Machine b = f.MakeMachine("b", key_b, f.admin);
  // Set after MakeMachine has signed the record, so b is signed again below.
  b.addr = addr_b;
  b.relay_url = "https://relay-b";
  (void)Sign(b, f.admin.private_key);
  f.roster.machines->push_back(a);
  f.roster.machines->push_back(b);
  ASSERT_TRUE(store.Merge(f.roster));
  ASSERT_TRUE(store_b.Merge(f.roster));
  // A has one target, since b has an address and a relay. B has none: a carries no address, and b
  // is B itself.
  ASSERT_EQ(ConvergeTargets(**store.Snapshot(), key_a).size(), 1u);
  EXPECT_TRUE(ConvergeTargets(**store_b.Snapshot(), key_b).empty());

  // B learns of alice; A's round pulls it and announces the change once.
  ASSERT_TRUE(store_b.Merge(delta([&](Roster& r) { r.members = std::vector<Member>{f.MakeMember("alice", alice, Transport(1))}; })));
  CountingAnnouncer announcer;
  ConvergeLoop loop(store, &announcer, logger, dialer, {});
  EXPECT_TRUE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);
  EXPECT_EQ(Encode(**store.Snapshot()), Encode(**store_b.Snapshot()));
  // Both stores now hold the same roster, so a second round reports no change and announces
  // nothing.
  EXPECT_FALSE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);

  // A peer that is not an organisation machine is refused.
  LoopbackDialer stranger(Transport(40));
  stranger.Serve(addr_b, key_b, store_b);
  RosterStore store_c(dir.Join("c/org-roster.cbor"));
  auto refused = PullRosterFromNode(base::Context::Background(), store_c, addr_b, key_b, stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "roster pull: authenticated org daemons only");

  // The loop's own timer runs rounds until its context ends.
  ASSERT_TRUE(store_b.Merge(delta([&](Roster& r) { r.members = std::vector<Member>{f.MakeMember("bob", KeyFromSeed(2), Transport(2))}; })));
  ConvergeLoop timed(store, &announcer, logger, dialer, {std::chrono::milliseconds(1), std::chrono::hours(1)});
  timed.Start(base::Context::Background());
  // The announcer still counts the earlier round, so 2 means one new announcement, the one for
  // bob.
  EXPECT_TRUE(announcer.WaitFor(2));
  // Stopped before the count is read, so that a later round cannot add to it in between.
  timed.Stop();
  EXPECT_EQ(announcer.Count(), 2);
}

// A node that cannot be reached is logged and passed over: the round still
// pulls from the next one.
TEST_F(StoreTest, RoundGoesOnPastAFailedPull) {
  RosterStore store_b(dir.Join("b/org-roster.cbor"));
  auto dialer = std::make_shared<LoopbackDialer>(Transport(30));
  dialer->Serve("192.0.2.2:7420", Transport(31), store_b);
  // Adds a machine with an address and a relay, which makes it a converge target. It is signed
  // again because both fields change after MakeMachine.
  auto relay = [&](const char* label, std::string key, const char* addr) {
    Machine m = f.MakeMachine(label, std::move(key), f.admin);
    m.addr = addr;
    m.relay_url = std::string("https://relay-") + label;
    (void)Sign(m, f.admin.private_key);
    f.roster.machines->push_back(m);
  };
  f.roster.machines->push_back(f.MakeMachine("a", Transport(30), f.admin));
  relay("b", Transport(31), "192.0.2.2:7420");
  // The dialer was never told of this address, so dialing it is refused.
  relay("down", Transport(32), "192.0.2.3:7420");
  ASSERT_TRUE(store.Merge(f.roster));
  ASSERT_TRUE(store_b.Merge(f.roster));
  ASSERT_TRUE(store_b.Merge(delta([&](Roster& r) { r.members = std::vector<Member>{f.MakeMember("alice", alice, Transport(1))}; })));
  auto sink = std::make_shared<base::MemoryLogSink>();
  CountingAnnouncer announcer;
  ConvergeLoop loop(store, &announcer, base::Logger(sink, base::Level::kDebug), dialer, {});
  // True because b's roster brought alice in; the failed pull from the other node does not turn
  // the result into a failure.
  EXPECT_TRUE(loop.RunRound(base::Context::Background()));
  EXPECT_EQ(announcer.Count(), 1);
  // One attempt each for b and down. Machine a has no address and holds the loop's own key, so it
  // is not dialed.
  EXPECT_EQ(dialer->Pulls().size(), 2u);
  EXPECT_EQ(Encode(**store.Snapshot()), Encode(**store_b.Snapshot()));
  EXPECT_TRUE(sink->Contains("roster converge pull failed")) << sink->Text();
  EXPECT_TRUE(sink->Contains("dial: connection refused")) << sink->Text();
}

// What one pull makes of the node's answer: the store changes only on a
// roster that adds something, and every failure leaves the file as it was.
TEST_F(StoreTest, PullAnswers) {
  const std::string own = Transport(30), node = Transport(31), addr = "192.0.2.2:7420";
  Roster grown = f.roster;
  grown.members->push_back(f.MakeMember("alice", alice, Transport(1)));
  auto reply = [](std::string_view roster) {
    nlohmann::json j;
    j["roster"] = base::Base64Encode(roster);
    return j.dump();
  };
  // dialed is false where the address or key rules the node out beforehand: a key one byte short,
  // an empty address, or the puller's own key. Those pulls succeed with nothing changed and do not
  // return an error.
  struct Case {
    const char* name;
    std::string addr;
    std::string key;
    base::Result<std::string> answer;
    bool dialed;
    std::string error;  // empty: the pull succeeds
    bool changed;
  };
  const Case cases[] = {
      {"new members", addr, node, reply(gz(grown)), true, "", true},
      {"plain CBOR", addr, node, reply(Encode(grown)), true, "", true},
      {"the roster already held", addr, node, reply(gz(f.roster)), true, "", false},
      {"no roster", addr, node, std::string("{}"), true, "", false},
      {"node refuses", addr, node, std::string(R"({"error":"roster unavailable"})"), true, "roster unavailable", false},
      {"dial fails", addr, node, base::Result<std::string>(base::Fail("dial: connection refused")), true,
       "dial: connection refused", false},
      {"not JSON", addr, node, std::string("junk"), true, "decode roster-pull reply", false},
      {"not an object", addr, node, std::string("[1]"), true, "decode roster-pull reply", false},
      {"error not a string", addr, node, std::string(R"({"error":5})"), true, "decode roster-pull reply", false},
      {"roster not base64", addr, node, std::string(R"({"roster":"!!"})"), true, "decode roster-pull reply", false},
      {"roster of another org", addr, node, reply(gz([&] { Roster r = grown; r.org.id = "globex"; return r; }())),
       true, "org: roster org mismatch", false},
      {"short key", addr, node.substr(1), std::string("{}"), false, "", false},
      {"no address", "", node, std::string("{}"), false, "", false},
      {"own key", addr, own, std::string("{}"), false, "", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a roster merged by one cannot hide a missing change in the
    // next.
    RosterStore s(dir.Join("case" + std::to_string(i++) + "/org-roster.cbor"));
    ASSERT_TRUE(s.Merge(f.roster));
    std::string before = Encode(**s.Snapshot());
    LoopbackDialer dialer(own);
    // Registered under the same address and key that the pull will use, so a failure comes from
    // the answer and not from the dialer's own checks.
    dialer.Answer(c.addr, c.key, c.answer);
    auto start = base::Clock::now();
    auto got = PullRosterFromNode(base::Context::Background(), s, c.addr, c.key, dialer);
    auto pulls = dialer.Pulls();
    ASSERT_EQ(pulls.size(), c.dialed ? 1u : 0u);
    if (c.dialed) {
      // Each pull runs under a deadline of its own.
      ASSERT_TRUE(pulls[0].deadline);
      EXPECT_LE(*pulls[0].deadline, base::Clock::now() + std::chrono::seconds(20));
      // The deadline is set at some moment between start and now, so it must lie between start +
      // 20 s and now + 20 s. If start is 100 s and the pull sets it at 101 s, the deadline is 121
      // s; checking both ends keeps the test valid on a slow machine without allowing a different
      // timeout.
      EXPECT_GE(*pulls[0].deadline, start + std::chrono::seconds(20));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.changed);
    } else {
      ASSERT_FALSE(got);
      // Compares the start of the message, so a decode error may go on to give details.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
    // Holds for failures as well: there changed is false, so the stored roster must encode to the
    // same bytes as before the pull.
    EXPECT_EQ(Encode(**s.Snapshot()) != before, c.changed);
  }
}

}  // namespace
}  // namespace quorvance::org::store
