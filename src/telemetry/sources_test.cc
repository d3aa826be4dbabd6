// The sources, each run on its own record queue as a subscription runs it.

#include "telemetry/sources.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include "base/jsonlib.h"

#include "audit/log.h"
#include "base/fs.h"
#include "base/testing.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "fmt/format.h"

namespace quorvance::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One run of an adapter: its records as they come, and its result.
class SourceRun {
 public:
  // The thread starts in the body, after every member has been built, because the lambda uses
  // ctx_, q_ and result_ at once. Closing the queue after Stream returns lets Next come back with
  // nothing instead of waiting out its minute.
  SourceRun(std::shared_ptr<Adapter> a, Params p = {}) : a_(std::move(a)), ctx_(base::WithCancel(base::Context::Background())) {
    th_ = std::jthread([this, p] {
      result_ = a_->Stream(ctx_.first, p, q_);
      q_.Close();
    });
  }
  // Cancels before the join; a follower would otherwise run on and the join would not return.
  ~SourceRun() { Stop(); }
  // The next record, waiting up to a minute; nothing once the run has ended.
  std::optional<Record> Next() { return q_.RecvFor(base::Context::Background(), 60s); }
  // Cancels the run and returns its result.
  base::Status Stop() {
    // The joinable() test allows a second Stop, or a Stop after Result. result_ is read only after
    // the join, so it needs no lock.
    ctx_.second();
    if (th_.joinable()) th_.join();
    return result_;
  }
  // The result of a run that ends by itself.
  base::Status Result() {
    // Joins without cancelling, so it suits only adapters that return on their own; with a
    // follower it would block.
    if (th_.joinable()) th_.join();
    return result_;
  }
  RecordQueue& queue() { return q_; }

 private:
  std::shared_ptr<Adapter> a_;
  RecordQueue q_{kRecordQueue};
  std::pair<base::Context, base::CancelFunc> ctx_;
  base::Status result_;
  // Declared last so that it is destroyed first, while the queue and the result it uses still
  // exist.
  std::jthread th_;
};

// The member has to be present: protobuf's Map::at ends the process on a missing key. A member of
// another kind reads as 0 here and as an empty string in text().
double num(const Record& r, const char* k) { return r.data.fields().at(k).number_value(); }
std::string text(const Record& r, const char* k) { return r.data.fields().at(k).string_value(); }

TEST(TelemetryTick, ParametersOutsideTheirRangeFallBackToTheDefaults) {
  struct Case {
    std::string interval, count;
    int records;  // then the run is stopped, or ends by itself when count held
    bool ends_itself;
  };
  // A bad interval leaves the 200 ms default and a bad count means no limit. Four records followed
  // by a cancel show that a count of 0 or -1 does not end the run early.
  const Case cases[] = {
      {"5", "2", 2, true},
      {"0", "2", 2, true},
      {"-5", "2", 2, true},
      {"word", "2", 2, true},
      {"9223372036854775807", "1", 1, true},   // its nanoseconds do not fit: the default
      {"9223372036854775808", "1", 1, true},   // 2^63: not a 64-bit integer
      {"5", "0", 4, false},
      {"5", "-1", 4, false},
      {"5", "many", 4, false},
      {"5", "9223372036854775808", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval + " / " + c.count);
    SourceRun run(std::make_shared<TickAdapter>(), {{"interval_ms", c.interval}, {"count", c.count}});
    for (int i = 1; i <= c.records; ++i) {
      auto r = run.Next();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->schema, "tick.v1");
      EXPECT_EQ(num(*r, "n"), i);
      EXPECT_GT(r->ts_unix_nano, 0);
    }
    if (c.ends_itself) {
      EXPECT_FALSE(run.Next());  // ended after count
      EXPECT_TRUE(run.Result());
    } else {
      // A cancelled run ends with success, not with an error.
      EXPECT_TRUE(run.Stop());
    }
  }
}

// Whether this process holds path open at its end (where "from" "end"
// starts reading).
// The audit log's writer holds it too, but for appending (flags with
// O_APPEND), which the reader's does not carry.
bool openAtEnd(const std::string& path) {
  auto size = std::filesystem::file_size(path);
  // The links in /proc/self/fd hold resolved paths, so the path is resolved before comparing.
  auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and the read; the error then stays in ec and
    // the empty path matches nothing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key, flags;
    uint64_t pos = 0;
    // fdinfo begins with a "pos:" and a "flags:" line, so the four reads take label, offset, label
    // and flags. The flags are printed in octal, hence the base 8 below.
    if (!(info >> key >> pos >> key >> flags) || pos != size) continue;
    if ((std::stoul(flags, nullptr, 8) & O_APPEND) == 0) return true;
  }
  return false;
}

// A real signed audit log of n entries.
class AuditTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("audit.log");
    auto l = audit::Log::Open(path_, crypto::Ed25519Generate().private_key);
    ASSERT_TRUE(l) << l.error().message();
    log_ = std::move(*l);
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void append(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(log_->Append(audit::Entry{.kind = "exec", .agent_id = "agent", .target = fmt::format("/bin/t{}", i)}));
    }
  }
  // Opens and closes the file on each call, so the bytes are in it when raw() returns. No newline
  // is added, which lets a test write part of a line.
  void raw(std::string_view bytes) {
    std::ofstream f(path_, std::ios::app | std::ios::binary);
    f << bytes;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream f(path_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::shared_ptr<AuditTailAdapter> adapter() { return std::make_shared<AuditTailAdapter>(path_); }

  // Declared before log_, so the log is closed before the directory object is destroyed.
  base::TempDir dir_;
  std::string path_;
  std::unique_ptr<audit::Log> log_;
};

TEST_F(AuditTailTest, ReplaysTheLast40EntriesThenFollowsNewOnes) {
  append(100);
  struct Case {
    Params params;
    int replayed;  // the last this many entries come first; -1: all
  };
  const Case cases[] = {
      {{}, 40},
      {{{"from", "other"}}, 40},
      {{{"from", "start"}}, -1},
      {{{"from", "end"}}, 0},
  };
  int count = 100;  // each case appends one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replayed);
    SourceRun run(adapter(), c.params);
    // With count at 100 and 40 replayed, the first expected entry is 100 - 40 + 1 = 61. For "end"
    // it is count + 1, so the loop below does not run.
    int first = c.replayed < 0 ? 1 : count - c.replayed + 1;
    for (int seq = first; seq <= count; ++seq) {
      auto r = run.Next();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->schema, "audit.entry.v1");
      ASSERT_EQ(num(*r, "seq"), seq);
      auto at = base::ParseRFC3339(text(*r, "at"));
      ASSERT_TRUE(at);
      EXPECT_EQ(r->ts_unix_nano, base::UnixNanos(*at));
      // Every member of the line, as it was written.
      auto line = json::parse(lines()[seq - 1]);
      EXPECT_EQ(r->data.fields_size(), static_cast<int>(line.size()));
      EXPECT_EQ(text(*r, "hash"), line["hash"]);
      EXPECT_EQ(text(*r, "sig"), line["sig"]);
    }
    // An entry appended before the source has moved to the end would lie behind its starting point
    // and not arrive.
    if (c.replayed == 0) {
      // Nothing of the old lines: wait until the source has moved to the end.
      ASSERT_TRUE(base::testing::Eventually([&] { return openAtEnd(path_); }));
    }
    // The source may not be following yet, but the entry cannot be missed: after a replay it
    // continues at the offset the replay fixed, not at wherever the file ends by then.
    append(1);
    ++count;
    auto r = run.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(num(*r, "seq"), count);
    EXPECT_TRUE(run.Stop());
    // The thread has been joined, so nothing more can come: no entry was sent by both the replay
    // and the follower.
    EXPECT_EQ(run.queue().Size(), 0u);
  }
}

TEST_F(AuditTailTest, LinesThatAreNotObjectsAreSkippedAndCountTowardTheReplay) {
  append(50);
  raw("not json\n[1,2]\n{}\n   \n");  // three bad lines among the last 40; blank ones do not count
  append(2);
  SourceRun run(adapter());
  std::vector<double> seqs;
  // The last 40 non-blank lines are the two new entries, the three bad lines and 35 older entries,
  // 16 to 50. That makes 37 records, numbered 16 to 52.
  for (int i = 0; i < 37; ++i) {
    auto r = run.Next();
    ASSERT_TRUE(r);
    seqs.push_back(num(*r, "seq"));
  }
  EXPECT_EQ(seqs.front(), 16);
  EXPECT_EQ(seqs.back(), 52);
  EXPECT_EQ(run.queue().Size(), 0u);
  EXPECT_TRUE(run.Stop());
}

TEST_F(AuditTailTest, OddLinesAreSkippedOrSentOnceWhole) {
  // The enclosing object is the first level, so 99 arrays inside it reach kMaxAuditDepth exactly
  // and 100 go one past it.
  std::string deep_ok = std::string(99, '[') + std::string(99, ']');
  std::string too_deep = std::string(100, '[') + std::string(100, ']');
  // With the rest of its object around it, this line is longer than one 64 KiB read, so the
  // follower has to join it from several.
  std::string big(64 << 10, 'b');
  SourceRun run(adapter());  // an empty log: nothing to replay
  raw(R"({"at":"2026-12-14T13:00:00.5Z","kind":"first"})" "\n");
  // Once this record is in, the replay has already taken its lines, so what is written below goes
  // through the follower.
  auto first = run.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ts_unix_nano, base::UnixNanos(*base::ParseRFC3339("2026-12-14T13:00:00.5Z")));
  raw("[\"array\"]\n{}\n\"text\"\n{\"a\":1} trailing\n{\"a\":\n");
  raw("{\"deep\":" + too_deep + "}\n");
  raw("{\"kind\":\"deep\",\"d\":" + deep_ok + "}\n");
  raw("{\"kind\":\"big\",\"b\":\"" + big + "\"}\n");
  raw("{\"kind\":\"bytes\",\"t\":\"\xff\"}\n");
  raw("{\"kind\":\"no time\",\"at\":\"yesterday\",\"n\":1.5e3,\"u\":\"\\u00fc\\ud83d\\udc4b\"}\n");
  // The newline comes last and on its own. However the polls fall between these writes, the record
  // may come only after it.
  raw("{\"kind\":\"in ");
  raw("pieces\"}");
  raw("\n");
  std::vector<std::string> kinds;
  Record no_time, bytes_rec, deep;
  // Five of the lines are acceptable. The order check below shows that the skipped ones neither
  // end the run nor hold back their successors.
  for (int i = 0; i < 5; ++i) {
    auto r = run.Next();
    ASSERT_TRUE(r);
    kinds.push_back(text(*r, "kind"));
    if (kinds.back() == "no time") no_time = *r;
    if (kinds.back() == "bytes") bytes_rec = *r;
    if (kinds.back() == "deep") deep = *r;
    if (kinds.back() == "big") {
      EXPECT_EQ(text(*r, "b"), big);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"deep", "big", "bytes", "no time", "in pieces"}));
  EXPECT_EQ(no_time.ts_unix_nano, 0);  // the server stamps it
  EXPECT_EQ(num(no_time, "n"), 1500);
  // The escaped surrogate pair comes out as one four-byte UTF-8 character.
  EXPECT_EQ(text(no_time, "u"), "\xc3\xbc\xf0\x9f\x91\x8b");
  EXPECT_EQ(text(bytes_rec, "t"), "\xff");  // kept as written; the server reports it
  // Nested arrays stay lists in the record instead of being flattened to text.
  EXPECT_EQ(deep.data.fields().at("d").list_value().values(0).kind_case(), google::protobuf::Value::kListValue);
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(run.queue().Size(), 0u);
}

TEST_F(AuditTailTest, ReplayReadsBackwardsAcrossChunksAndLeavesAnUnfinishedLineToTheFollower) {
  // Lines longer than the replay's chunk, so lines span chunk borders.
  std::string pad(70 << 10, 'x');
  // With 45 lines and 40 replayed, entries 6 to 45 are expected.
  for (int i = 1; i <= 45; ++i) raw(fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\n", i, pad));
  // With no newline yet, the replay's offset is the start of this line, and the follower reads it
  // from there as a whole.
  raw("{\"n\":46,");
  SourceRun run(adapter());
  for (int n = 6; n <= 45; ++n) {
    auto r = run.Next();
    ASSERT_TRUE(r);
    ASSERT_EQ(num(*r, "n"), n);
    EXPECT_EQ(text(*r, "pad").size(), pad.size());
  }
  raw("\"pad\":\"\"}\n");
  auto r = run.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(num(*r, "n"), 46);
  EXPECT_TRUE(run.Stop());
}

// Bytes this process has read so far.
uint64_t bytesRead() {
  // rchar counts the bytes read by the whole process, including reads of this file, so only the
  // difference between two readings is of use.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

TEST_F(AuditTailTest, ReplayReadsOnlyTheEndOfAHugeLog) {
  // 8 GB of hole before the last entries: reading the whole log would read
  // every byte of it.
  ASSERT_EQ(::truncate(path_.c_str(), 8LL << 30), 0);
  // Ends the hole's line, so that entry 1 starts on a line of its own.
  raw("\n");
  // These 41 entries take 360 bytes, so the first chunk from the end holds them all. The replay
  // has its 40 at entry 2 and stops before the hole's line.
  for (int i = 1; i <= 41; ++i) raw(fmt::format("{{\"n\":{}}}\n", i));
  uint64_t before = bytesRead();
  SourceRun run(adapter());
  for (int n = 2; n <= 41; ++n) {
    auto r = run.Next();
    ASSERT_TRUE(r);
    ASSERT_EQ(num(*r, "n"), n);
  }
  EXPECT_TRUE(run.Stop());
  // 4 MiB leaves room for the chunk and the reads of /proc, yet is 2048 times less than the hole.
  EXPECT_LT(bytesRead() - before, 4u << 20);
}

TEST(TelemetryAuditTail, AMissingLogEndsTheSourceWithItsError) {
  base::TempDir dir;
  SourceRun run(std::make_shared<AuditTailAdapter>(dir.Join("none.log")));
  // Result and not Stop, because the run has to end without being cancelled.
  auto st = run.Result();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("none.log"), std::string::npos);
}

// Keeps its lines for good and numbers them per program from 1, so only the cursors handed in hold
// a line back. The lock is needed because the test adds lines while the run's thread polls.
class FakeTrace : public BpfTraceSource {
 public:
  void Add(const std::string& program, int n) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      auto& v = lines_[program];
      int64_t seq = static_cast<int64_t>(v.size()) + 1;
      v.push_back(BpfLine{program, seq, 1700000000 + seq, fmt::format("line {}", seq), "ringbuf"});
    }
  }
  std::pair<std::vector<BpfLine>, std::map<std::string, int64_t>> BpfTracePoll(
      const std::map<std::string, int64_t>& cursors) override {
    std::lock_guard lock(mu_);
    std::pair<std::vector<BpfLine>, std::map<std::string, int64_t>> out;
    for (const auto& [p, v] : lines_) {
      auto it = cursors.find(p);
      int64_t from = it == cursors.end() ? 0 : it->second;
      for (const auto& l : v) {
        if (l.seq > from) out.first.push_back(l);
      }
      out.second[p] = v.empty() ? 0 : v.back().seq;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<BpfLine>> lines_;  // guarded by mu_
};

TEST(TelemetryBpfTrace, SendsTheHeldLinesOnceThenOnlyNewerOnes) {
  auto src = std::make_shared<FakeTrace>();
  src->Add("opensnoop", 12);
  SourceRun run(std::make_shared<BpfTraceAdapter>(src));
  for (int seq = 1; seq <= 12; ++seq) {
    auto r = run.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->schema, "bpf.trace.v1");
    EXPECT_EQ(num(*r, "seq"), seq);
    EXPECT_EQ(text(*r, "program"), "opensnoop");
    EXPECT_EQ(text(*r, "text"), fmt::format("line {}", seq));
    EXPECT_EQ(text(*r, "source"), "ringbuf");
    EXPECT_EQ(r->ts_unix_nano, (1700000000 + seq) * 1000000000LL);
  }
  src->Add("opensnoop", 2);
  for (int seq = 13; seq <= 14; ++seq) {
    auto r = run.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(num(*r, "seq"), seq);
  }
  // The fake still holds all 14 lines, so an empty queue shows that the cursors were handed back.
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(run.queue().Size(), 0u);

  // Without a trace source nothing is sent and the run ends with its subscription.
  SourceRun none(std::make_shared<BpfTraceAdapter>(nullptr));
  EXPECT_TRUE(none.Stop());
  EXPECT_EQ(none.queue().Size(), 0u);
}

// A data source whose answers the test sets: without a text DataFor fails, and with refuse set
// SetWatch does. The run's thread uses the same members, so a test locks mu_ itself to look at
// them once a run has started.
class FakeDuzo : public DuzoDataSource {
 public:
  base::Result<std::string> Data() override { return base::Fail("unused"); }
  base::Result<std::string> DataFor(const std::string& program) override {
    std::lock_guard lock(mu_);
    // Noted before the answer is chosen, so that a failed request shows up too.
    asked.push_back(program);
    if (text.empty()) return base::Fail("not yet");
    return text;
  }
  base::Status SetWatch(const std::string& program, bool on) override {
    std::lock_guard lock(mu_);
    if (!refuse.empty()) return base::Fail(refuse);
    watches.emplace_back(program, on);
    return {};
  }
  void Set(std::string t) {
    std::lock_guard lock(mu_);
    text = std::move(t);
  }
  std::mutex mu_;
  std::string text;                                  // guarded by mu_
  std::string refuse;                                // guarded by mu_
  std::vector<std::string> asked;                    // guarded by mu_
  std::vector<std::pair<std::string, bool>> watches;  // guarded by mu_
};

// A null extra is left out of the row altogether, not written as null.
json row(int ts, const char* name, int pid, const char* peer, const char* comm, double lat, json extra = nullptr) {
  json r = {{"ts", ts}, {"name", name}, {"pid", pid}, {"peer", peer}, {"comm", comm}, {"latMs", lat}};
  if (!extra.is_null()) r["extra"] = extra;
  return r;
}

TEST(TelemetryDuzo, ProgramRowsAreSentOncePerKeyWithTheirExtraMembers) {
  auto yd = std::make_shared<FakeDuzo>();
  yd->Set("{\"rows\": [");  // does not decode: the poll is skipped
  json rows = json::array({row(100, "a.example", 7, "10.0.0.1:443", "curl", 1.5, {{"port", "443"}, {"comm", "wget"}}),
                           row(100, "a.example", 7, "10.0.0.1:443", "other", 9),  // same key: skipped
                           row(101, "b.example", 8, "10.0.0.2:80", "curl", 2)});
  auto adapter = std::make_shared<DuzoProgramAdapter>(yd, "sysgraph");
  EXPECT_EQ(adapter->Name(), "duzo.sysgraph");
  SourceRun run(adapter);
  // The request is noted under the same lock that hands out the text, so once asked is filled the
  // broken text has been served and the good one may replace it.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard lock(yd->mu_);
    return !yd->asked.empty();
  }));
  yd->Set(json{{"enabled", true}, {"program", "sysgraph"}, {"rows", rows}}.dump());
  auto a = run.Next();
  auto b = run.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->schema, "duzo.sysgraph.v1");
  EXPECT_EQ(a->ts_unix_nano, 100 * 1000000000LL);
  EXPECT_EQ(text(*a, "name"), "a.example");
  EXPECT_EQ(text(*a, "peer"), "10.0.0.1:443");
  EXPECT_EQ(text(*a, "comm"), "wget");  // the extra member replaces the fixed one
  EXPECT_EQ(text(*a, "port"), "443");
  EXPECT_EQ(num(*a, "pid"), 7);
  EXPECT_EQ(num(*a, "lat_ms"), 1.5);
  EXPECT_EQ(text(*b, "name"), "b.example");
  // The same rows on the next polls are not sent again; a new one is.
  rows.push_back(row(102, "c.example", 9, "10.0.0.3:53", "dig", 3));
  yd->Set(json{{"rows", rows}}.dump());
  auto c = run.Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(*c, "name"), "c.example");
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(run.queue().Size(), 0u);
  std::lock_guard lock(yd->mu_);
  // Switched on once, never off.
  EXPECT_EQ(yd->watches, (std::vector<std::pair<std::string, bool>>{{"sysgraph", true}}));
}

TEST(TelemetryDuzo, DnssnoopRowsCarryTheirOwnNames) {
  auto yd = std::make_shared<FakeDuzo>();
  yd->Set(json{{"rows", {row(5, "example.org", 42, "1.1.1.1", "resolv", 0.25, {{"port", "53"}})}}}.dump());
  auto adapter = std::make_shared<DuzoDnssnoopAdapter>(yd);
  EXPECT_EQ(adapter->Name(), "duzo.dnssnoop");
  SourceRun run(adapter);
  auto r = run.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->schema, "duzo.dnssnoop.v1");
  // These are domain, dns_server, comm, pid and lat_ms. The row's port would make six, but extra
  // members are not sent for dnssnoop.
  EXPECT_EQ(r->data.fields_size(), 5);
  EXPECT_EQ(text(*r, "domain"), "example.org");
  EXPECT_EQ(text(*r, "dns_server"), "1.1.1.1");
  EXPECT_EQ(text(*r, "comm"), "resolv");
  EXPECT_EQ(num(*r, "pid"), 42);
  EXPECT_EQ(num(*r, "lat_ms"), 0.25);
  EXPECT_TRUE(run.Stop());
  std::lock_guard lock(yd->mu_);
  EXPECT_EQ(yd->watches, (std::vector<std::pair<std::string, bool>>{{"dnssnoop", true}}));
}

TEST(TelemetryDuzo, WiringAndWatchFailuresEndTheSource) {
  auto refusing = std::make_shared<FakeDuzo>();
  refusing->refuse = "state not writable";
  struct Case {
    std::shared_ptr<Adapter> a;
    const char* error;
  };
  // The second and third rows pin the order of the checks: a null source is reported before an
  // empty program, and an empty program before the watch is tried, although refusing would turn it
  // down.
  const Case cases[] = {
      {std::make_shared<DuzoDnssnoopAdapter>(nullptr), "duzo data source not wired on this daemon"},
      {std::make_shared<DuzoProgramAdapter>(nullptr, ""), "duzo data source not wired on this daemon"},
      {std::make_shared<DuzoProgramAdapter>(refusing, ""), "duzo program adapter with no program"},
      {std::make_shared<DuzoProgramAdapter>(refusing, "morvix"), "enable morvix watch: state not writable"},
      {std::make_shared<DuzoDnssnoopAdapter>(refusing), "enable dnssnoop watch: state not writable"},
  };
  for (const auto& c : cases) {
    SourceRun run(c.a);
    // Each of these errors comes before the first poll, so the run ends without a cancel.
    auto st = run.Result();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quorvance::telemetry
