/*
 * Exercises Service against scripted program output instead of real runs. A test builds a Rig,
 * queues output for a program in its FakeDuzo, passes the Rig's Options to a Service and turns a
 * watch on. Results come back through Data, DataFor, the flag file and the fake's counters.
 * Watches work in the background, so tests poll with Eventually before they check exact values. A
 * script must be queued before the run meant to take it starts, and the Rig must be declared
 * before the Service, because the options hold functions that point into the fake.
 */
#include "duzodata/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include "base/jsonlib.h"
#include <thread>

#include "base/fs.h"
#include "base/syncfile.h"
#include "base/testing.h"

namespace quorvance::duzodata {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using nlohmann::json;

// Kept in alphabetical order, which the tests rely on: it is compared with the program table as it
// stands, and replies and the flag file are expected to list names in this order.
const std::vector<std::string> kNames = {"dialout", "dnssnoop", "morvix", "sysgraph"};

// A line "row:<text>" makes the row {"t":"<text>"}; nothing else does.
std::optional<std::string> parseRowLine(std::string_view line, int64_t now) {
  if (!line.starts_with("row:")) return std::nullopt;
  // nlohmann::json sorts its keys, so "row:s1" at 1700000000 gives {"t":"s1","ts":1700000000}, the
  // text the exact comparisons below expect. The text is kept whole, so a CR left on the line
  // would show up in "t".
  return json{{"t", std::string(line.substr(4))}, {"ts", now}}.dump();
}

// What the stand-in duzo does and what it saw, per program.
class FakeDuzo {
 public:
  // Chunks need not match lines: one may stop in the middle of a line and the next go on from
  // there. With hold left true the run prints its chunks once and stays alive, so no further run
  // follows it by itself.
  struct Run {
    std::vector<std::string> chunks;
    bool hold = true;  // after its output, waits for the end of its context
  };

  // The output of program's next run not yet scripted; runs past the
  // script print nothing and hold.
  void Script(const std::string& program, Run r) {
    // Runs are started from the service's side while a test may still be adding scripts, so the
    // queue is changed only under the lock.
    std::lock_guard lock(mu_);
    scripts_[program].push_back(std::move(r));
  }
  int Spawns(const std::string& p) { return get(spawns_, p); }
  int Closes(const std::string& p) { return get(closes_, p); }
  int Reconciles(const std::string& p) { return get(reconciles_, p); }
  // Up by one at each spawn and down by one at each Close, so 0 means that no run is open; the
  // other counters only grow.
  int Live(const std::string& p) { return get(live_, p); }
  // Runs ended by their context rather than by their own end.
  int Killed(const std::string& p) { return get(killed_, p); }

  // The returned function holds a bare pointer to this fake, which must outlive whatever was given
  // it.
  SpawnFunc spawn() {
    return [this](const base::Context& ctx, std::string_view program) -> base::Result<std::unique_ptr<RunStream>> {
      std::string p(program);
      // Counting the run and taking its script happen under one lock, so a test that sees the new
      // count knows the script is already taken.
      std::lock_guard lock(mu_);
      ++spawns_[p];
      ++live_[p];
      Run r;
      // A program without a script gets an empty queue here and r stays a default Run: no output,
      // and hold is true.
      if (auto& q = scripts_[p]; !q.empty()) {
        r = std::move(q.front());
        q.pop_front();
      }
      return std::make_unique<Stream>(this, ctx, p, std::move(r));
    };
  }
  ReconcileFn reconcile() {
    return [this](const std::string& p) {
      std::lock_guard lock(mu_);
      ++reconciles_[p];
    };
  }

 private:
  // One run's output. The read position is not locked and so belongs to a single reading thread;
  // the counters that Close changes belong to the fake and need its lock.
  class Stream : public RunStream {
   public:
    Stream(FakeDuzo* d, base::Context ctx, std::string p, Run r)
        : d_(d), ctx_(std::move(ctx)), p_(std::move(p)), r_(std::move(r)) {}
    base::Result<size_t> Read(char* buf, size_t size) override {
      // Checked before any output is handed over: once the context has ended, chunks not yet read
      // are lost and the read fails, as it does for a run that was holding.
      if (ctx_.Done()) return base::Fail("input/output error");
      if (i_ < r_.chunks.size()) {
        const std::string& c = r_.chunks[i_];
        // A chunk larger than the buffer is spread over several reads. With a 4096-byte buffer, a
        // chunk of 600000 bytes takes 147 reads, the last one giving 1984 bytes.
        size_t n = std::min(size, c.size() - off_);
        std::memcpy(buf, c.data() + off_, n);
        off_ += n;
        // Moves on as soon as a chunk is used up, so off_ stays inside the current chunk. An empty
        // chunk would return 0, which is also the value for the end of the output.
        if (off_ == c.size()) ++i_, off_ = 0;
        return n;
      }
      if (r_.hold) {
        ctx_.Wait();
        return base::Fail("input/output error");
      }
      // Reached only with hold false: a read of zero bytes is the run's own end, with no error.
      return size_t{0};
    }
    base::Status Close() override {
      std::lock_guard lock(d_->mu_);
      ++d_->closes_[p_];
      --d_->live_[p_];
      // Decided at the time of Close, not of the last read: a run that reached its own end still
      // counts as killed if its context has ended by then.
      if (ctx_.Done()) ++d_->killed_[p_];
      return {};
    }

   private:
    FakeDuzo* const d_;
    const base::Context ctx_;
    const std::string p_;
    const Run r_;
    size_t i_ = 0, off_ = 0;
  };

  int get(const std::map<std::string, int>& m, const std::string& p) {
    std::lock_guard lock(mu_);
    // Looks up without inserting, so a program the fake never met reads as 0. The maps are passed
    // by reference and their contents read only once the lock is held.
    auto it = m.find(p);
    return it == m.end() ? 0 : it->second;
  }

  // Guards the scripts and all the counters, which the test and the service's watches use at the
  // same time.
  std::mutex mu_;
  std::map<std::string, std::deque<Run>> scripts_;
  std::map<std::string, int> spawns_, closes_, reconciles_, live_, killed_;
};

// Everything one service needs, fresh for each use. flag is built from dir and must stay declared
// after it, since members are initialised in order of declaration.
struct Rig {
  base::TempDir dir;
  FakeDuzo duzo;
  std::string flag = dir.Join("duzo-watch");

  Options options() {
    // A 1ms rerun lets the run after an ended one start almost at once, and the fixed clock gives
    // every row the same "ts". No validity check or provisioning is set; tests that need them add
    // them to the result.
    Options o{.flag_path = flag, .spawn = duzo.spawn(), .reconcile = duzo.reconcile(), .rerun = 1ms,
              .now = [] { return int64_t{1700000000}; }};
    for (const auto& n : kNames) o.programs.push_back({n, parseRowLine});
    return o;
  }
  // The marker keeps a missing file apart from an empty one, which would read as "".
  std::string Flag() { return base::ReadFile(flag).value_or("<missing>"); }
};

// A failed reply is recorded as a test failure and becomes a JSON null.
json parsed(const base::Result<std::string>& r) {
  EXPECT_TRUE(r);
  return r ? json::parse(*r) : json();
}

// "rows":null gives an empty list, the same as no rows, so polling may start before the first row
// arrives.
std::vector<std::string> texts(const json& rows) {
  std::vector<std::string> out;
  if (rows.is_array()) {
    for (const auto& r : rows) out.push_back(r["t"]);
  }
  return out;
}

// The end is left out: numbered(1, 301) is the 300 texts "1" to "300".
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::string rowLines(const std::vector<std::string>& t) {
  std::string out;
  for (const auto& x : t) out += "row:" + x + "\n";
  return out;
}

TEST(DuzoData, TableProgramsEncodeTheirRows) {
  auto table = TablePrograms();
  std::vector<std::string> names;
  for (const auto& p : table) names.push_back(p.name);
  EXPECT_EQ(names, kNames);
  const auto& sysgraph = table.back();
  // The expected row shows the conversions: the time passed in becomes "ts", the command line
  // loses its outer blanks and becomes "name", and the numbers ppid and uid turn into strings
  // under "extra".
  auto row = sysgraph.parse(R"({"pid":7,"comm":"bash","ppid":1,"uid":0,"state":"S","cmdline":" bash -l "})", 42);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, R"({"ts":42,"comm":"bash","pid":7,"name":"bash -l","peer":"","latMs":0,)"
                  R"("extra":{"ppid":"1","state":"S","uid":"0"}})");
  EXPECT_FALSE(sysgraph.parse("not json", 42));
}

TEST(DuzoData, FlagFileGivesTheStartingSet) {
  struct Case {
    std::string what;
    std::optional<std::string> file;
    std::vector<std::string> watched;
  } cases[] = {
      {"blanks, unknown names and spaces", "dnssnoop\n\nfoo\n  sysgraph \t\n", {"dnssnoop", "sysgraph"}},
      {"CRLF line ends", "sysgraph\r\ndialout\r\n", {"dialout", "sysgraph"}},
      {"names in another case are unknown", "Sysgraph\nDNSSNOOP\n", {}},
      {"no line end at the end", "morvix", {"morvix"}},
      {"blank lines only", "\n \n\r\n", {}},
      {"missing file", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.file) {
      ASSERT_TRUE(base::WriteFileAtomic(rig.flag, *c.file, 0644));
    }
    Service svc(rig.options());
    // Read right after construction and without polling: the starting set must be in place by the
    // time the first reply is made. The CRLF case lists sysgraph first and still expects dialout
    // first, so the order is not the file's.
    auto d = parsed(svc.Data());
    // A reply with nothing watched has no "programs" key, so the default stands in for the empty
    // set.
    EXPECT_EQ(d.value("programs", std::vector<std::string>{}), c.watched);
    EXPECT_EQ(d["enabled"], !c.watched.empty());
    for (const auto& n : c.watched) {
      EXPECT_TRUE(Eventually([&] { return rig.duzo.Spawns(n) >= 1; })) << n << " runs";
    }
    EXPECT_EQ(rig.Flag(), c.file.value_or("<missing>")) << "the file is rewritten only by a change";
  }
}

TEST(DuzoData, SetWatchChangesTheSetAndTheFlagFile) {
  Rig rig;
  Service svc(rig.options());

  // Unknown names change nothing, not even the file.
  for (std::string bad : {"foo", "DNSSNOOP", ""}) {
    auto s = svc.SetWatch(bad, true);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "not a duzo data program: \"" + bad + "\"");
  }
  EXPECT_EQ(rig.Flag(), "<missing>");

  // Blanks and line ends around the name are trimmed before it is looked up, and the file gets the
  // trimmed name.
  ASSERT_TRUE(svc.SetWatch(" dnssnoop\n", true));
  EXPECT_EQ(rig.Flag(), "dnssnoop\n");
  // With the file gone, only a new write by the second, otherwise needless call can bring it back.
  ASSERT_TRUE(base::RemoveIfExists(rig.flag));
  ASSERT_TRUE(svc.SetWatch("dnssnoop", true)) << "twice is one watch";
  EXPECT_EQ(rig.Flag(), "dnssnoop\n") << "written both times";
  ASSERT_TRUE(svc.SetWatch("dialout", true));
  EXPECT_EQ(rig.Flag(), "dialout\ndnssnoop\n");
  struct stat st {};
  ASSERT_EQ(::stat(rig.flag.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_TRUE(Eventually([&] { return rig.duzo.Spawns("dnssnoop") >= 1 && rig.duzo.Live("dnssnoop") == 1; }));
  // The scriptless run holds and never ends by itself, so a second spawn could only come from a
  // second loop started by the repeated watch.
  EXPECT_EQ(rig.duzo.Spawns("dnssnoop"), 1) << "one loop: its run still holds";

  ASSERT_TRUE(base::RemoveIfExists(rig.flag));
  ASSERT_TRUE(svc.SetWatch("foo", false)) << "off for an unwatched name";
  EXPECT_EQ(rig.Flag(), "dialout\ndnssnoop\n") << "rewritten with the current set";

  // Its run must be under way before the watch ends, or there is no run to kill.
  ASSERT_TRUE(Eventually([&] { return rig.duzo.Live("dialout") == 1; }));
  // Ending the watch ends its run's context, and the fake sees that at Close. This happens in the
  // background, so the counters are polled, while the file is already checked on return.
  ASSERT_TRUE(svc.SetWatch("dialout", false));
  EXPECT_EQ(rig.Flag(), "dnssnoop\n");
  EXPECT_TRUE(Eventually([&] { return rig.duzo.Killed("dialout") == 1 && rig.duzo.Reconciles("dialout") >= 2; }))
      << "its run killed, and the runs duzo still lists ended once more";

  // An empty name is refused when turning on, but when turning off it means every watch. An empty
  // set is stored as no file at all, not as an empty one.
  ASSERT_TRUE(svc.SetWatch("", false));
  EXPECT_EQ(rig.Flag(), "<missing>");
  EXPECT_EQ(parsed(svc.Data())["enabled"], false);
  EXPECT_TRUE(svc.SetWatch("  ", false)) << "no file to remove is no error";
  EXPECT_TRUE(Eventually([&] { return rig.duzo.Live("dnssnoop") == 0; }));
}

TEST(DuzoData, RowsKeepTheNewest300) {
  Rig rig;
  // One run prints 301 rows, a line of another shape, a CRLF line and a
  // last line without its line feed, then ends.
  rig.duzo.Script("dnssnoop", {.chunks = {rowLines(numbered(0, 150)), "noise\nrow:", "150\n" + rowLines(numbered(151, 299)),
                                          "row:299\r\nrow:300"},
                               .hold = false});
  Service svc(rig.options());
  auto empty = parsed(svc.Data());
  // dump() sorts the keys, so this compares only the content; the next check compares the raw
  // reply, where the order of the keys counts.
  EXPECT_EQ(empty.dump(), R"({"degraded":false,"enabled":false,"program":"","rows":null})");
  EXPECT_EQ(*svc.Data(), R"({"enabled":false,"program":"","degraded":false,"rows":null})") << "keys in order";

  ASSERT_TRUE(svc.SetWatch("dnssnoop", true));
  ASSERT_TRUE(Eventually([&] { return texts(parsed(svc.DataFor("dnssnoop"))["rows"]).size() == 300; }));
  auto d = parsed(svc.DataFor("dnssnoop"));
  // The second chunk ends in "row:" and the third begins with "150", so row 150 exists only if the
  // pieces are joined. Rows 0 to 300 are 301, one more than is kept, so "0" goes.
  EXPECT_EQ(texts(d["rows"]), numbered(1, 301)) << "the oldest dropped, oldest first, CR gone";
  EXPECT_EQ(d["rows"][0]["ts"], 1700000000);
  EXPECT_EQ(d["enabled"], true);
  EXPECT_EQ(d["degraded"], false);
  EXPECT_FALSE(d.contains("reason"));

  auto all = parsed(svc.Data());
  EXPECT_EQ(all["program"], "dnssnoop");
  EXPECT_EQ(all["programs"], json::array({"dnssnoop"}));
  EXPECT_EQ(texts(all["rows"]), numbered(1, 301));

  // The name as passed, looked up as it is.
  EXPECT_EQ(*svc.DataFor(" dnssnoop"), R"({"enabled":false,"program":" dnssnoop","degraded":false,"rows":null})");
  EXPECT_EQ(*svc.DataFor("foo"), R"({"enabled":false,"program":"foo","degraded":false,"rows":null})");

  // A later watch starts with an empty ring.
  ASSERT_TRUE(svc.SetWatch("dnssnoop", false));
  // Queued only after the watch is off: the first run has ended by itself, so a rerun of the old
  // watch could have taken this script if it had been queued earlier.
  rig.duzo.Script("dnssnoop", {.chunks = {"row:new\n"}});
  ASSERT_TRUE(svc.SetWatch("dnssnoop", true));
  ASSERT_TRUE(Eventually([&] { return !texts(parsed(svc.DataFor("dnssnoop"))["rows"]).empty(); }));
  // An exact match, so any of the 300 rows of the earlier watch would make it fail.
  EXPECT_EQ(texts(parsed(svc.DataFor("dnssnoop"))["rows"]), std::vector<std::string>{"new"});
}

TEST(DuzoData, AReaderSeesOnlyTheProgramsShownIt) {
  Rig rig;
  rig.duzo.Script("dnssnoop", {.chunks = {"row:n1\n"}});
  rig.duzo.Script("sysgraph", {.chunks = {"row:s1\n"}});
  auto o = rig.options();
  // Fails one program for good, so that one service has both a degraded watch without rows and two
  // healthy ones with rows.
  o.valid = [](const std::string& p) {
    return p == "dialout" ? std::pair<bool, std::string>(false, "dialout is not provisioned")
                          : std::pair<bool, std::string>(true, "");
  };
  Service svc(o);
  for (const char* p : {"dialout", "dnssnoop", "sysgraph"}) ASSERT_TRUE(svc.SetWatch(p, true));
  // Waits for the whole picture, both rows and the degraded state, as the three watches get there
  // in no fixed order.
  ASSERT_TRUE(Eventually([&] {
    auto d = parsed(svc.Data());
    return texts(d["rows"]) == std::vector<std::string>{"n1", "s1"} && d["degraded"] == true;
  }));

  struct Case {
    std::string name;
    std::function<bool(std::string_view)> shown;
    std::string want;
  };
  // Whole replies are compared, so a key that leaks from a hidden program fails the case too.
  // "program" is the first name shown, and "degraded" and "reason" count only the names shown. The
  // last case takes its text from an unfiltered Data() while the list is built.
  const std::vector<Case> cases = {
      {"one category", [](std::string_view p) { return p == "sysgraph"; },
       R"({"enabled":true,"program":"sysgraph","programs":["sysgraph"],"degraded":false,)"
       R"("rows":[{"t":"s1","ts":1700000000}]})"},
      {"another's state stays out", [](std::string_view p) { return p == "dnssnoop" || p == "sysgraph"; },
       R"({"enabled":true,"program":"dnssnoop","programs":["dnssnoop","sysgraph"],"degraded":false,)"
       R"("rows":[{"t":"n1","ts":1700000000},{"t":"s1","ts":1700000000}]})"},
      {"its own state shows", [](std::string_view p) { return p == "dialout"; },
       R"({"enabled":true,"program":"dialout","programs":["dialout"],"degraded":true,)"
       R"("reason":"dialout is not provisioned","rows":null})"},
      {"none", [](std::string_view) { return false; },
       R"({"enabled":false,"program":"","degraded":false,"rows":null})"},
      {"all", [](std::string_view) { return true; }, *svc.Data()},
  };
  // The 0 sets no size limit: with it, the case that shows everything must equal the plain Data().
  for (const auto& c : cases) EXPECT_EQ(*svc.Data(0, c.shown), c.want) << c.name;
}

TEST(DuzoData, ALineOverTheLimitEndsTheRun) {
  Rig rig;
  // The long line arrives in pieces and never ends; the run must be ended,
  // not awaited, and the next run follows.
  std::string big(kMaxRunLine + 1, 'x');
  // The long line gets its line end only in the last chunk, together with "row:b". A reader that
  // skipped the line and went on would record "b", which the count below rules out.
  rig.duzo.Script("sysgraph", {.chunks = {"row:a\n", big.substr(0, 600000), big.substr(600000), "\nrow:b\n"}});
  Service svc(rig.options());
  ASSERT_TRUE(svc.SetWatch("sysgraph", true));
  // A second spawn proves that the first run was given up: it holds after its output and would
  // never have ended by itself.
  ASSERT_TRUE(Eventually([&] { return rig.duzo.Spawns("sysgraph") >= 2; }));
  EXPECT_GE(rig.duzo.Killed("sysgraph"), 1);
  EXPECT_GE(rig.duzo.Closes("sysgraph"), 1);
  auto rows = texts(parsed(svc.DataFor("sysgraph"))["rows"]);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "b"), 0) << "nothing after the long line is read";
  // "a" came from the first run and is still there after the second has started: the ring belongs
  // to the watch, not to one run.
  EXPECT_GE(std::count(rows.begin(), rows.end(), "a"), 1);

  // A line of exactly the limit is still a line.
  Rig ok;
  // "row:" is 4 bytes, so with kMaxRunLine - 4 letters the line is exactly kMaxRunLine long, its
  // line feed not counted.
  ok.duzo.Script("sysgraph", {.chunks = {"row:" + std::string(kMaxRunLine - 4, 'y') + "\nrow:after\n"}});
  Service svc2(ok.options());
  ASSERT_TRUE(svc2.SetWatch("sysgraph", true));
  EXPECT_TRUE(Eventually([&] {
    auto r = texts(parsed(svc2.DataFor("sysgraph"))["rows"]);
    return std::find(r.begin(), r.end(), "after") != r.end();
  }));
}

TEST(DuzoData, InvalidObjectDegradesAndProvisionsOneAtATime) {
  Rig rig;
  std::atomic<bool> valid{false};
  // running is the number of builds under way and most the highest number seen, so an overlap
  // still shows after it is over.
  std::atomic<int> provisions{0}, running{0}, most{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto o = rig.options();
  o.recheck = 1ms;  // checks again and again while one build runs
  std::atomic<int> checks{0};
  o.valid = [&](const std::string& p) {
    ++checks;
    return std::pair<bool, std::string>(valid.load(), p + " is not provisioned");
  };
  o.provision = [&](const base::Context& ctx, const std::string&) -> base::Status {
    ++provisions;
    most = std::max(most.load(), ++running);
    // Holds the build open until the test releases it. The end of the context does not notify cv,
    // hence the short timed waits; without the context check, a test that stops early would leave
    // the build waiting for good.
    std::unique_lock lock(mu);
    while (!release && !ctx.Done()) cv.wait_for(lock, 5ms);
    --running;
    return base::Fail("build failed");
  };
  // Declared after everything its callbacks capture by reference, so it is destroyed while those
  // still exist.
  Service svc(o);
  ASSERT_TRUE(svc.SetWatch("sysgraph", true));
  const std::string building = "provisioning sysgraph - building its eBPF object for the running kernel";
  ASSERT_TRUE(Eventually([&] { return parsed(svc.DataFor("sysgraph")).value("reason", "") == building; }));
  auto d = parsed(svc.Data());
  EXPECT_EQ(d["degraded"], true);
  EXPECT_EQ(d["reason"], building);
  EXPECT_EQ(rig.duzo.Spawns("sysgraph"), 0) << "nothing runs while the object is invalid";
  // Many checks later, still the one build.
  ASSERT_TRUE(Eventually([&] { return checks >= 20; }));
  EXPECT_EQ(provisions, 1);
  EXPECT_EQ(rig.duzo.Reconciles("sysgraph"), 0);

  // The failed build is dropped; the next check starts another.
  {
    std::lock_guard lock(mu);
    // Stays true, so each later build fails at once instead of blocking.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return provisions >= 2; }));
  EXPECT_EQ(most, 1) << "never two builds at once";

  // From now on a check passes whatever the builds return; their failures no longer matter.
  valid = true;
  ASSERT_TRUE(Eventually([&] { return rig.duzo.Spawns("sysgraph") >= 1; }));
  d = parsed(svc.DataFor("sysgraph"));
  EXPECT_EQ(d["degraded"], false);
  EXPECT_FALSE(d.contains("reason"));
}

// A build that succeeds is checked at once: the watch serves then, not a
// recheck later.
TEST(DuzoData, ASucceededProvisioningIsCheckedAtOnce) {
  Rig rig;
  std::atomic<bool> valid{false};
  auto o = rig.options();
  // With an hour between checks, a run can start within the polling time only if the end of the
  // build itself brings on the next check.
  o.recheck = std::chrono::hours(1);
  o.valid = [&](const std::string& p) {
    return std::pair<bool, std::string>(valid.load(), p + " is not provisioned");
  };
  o.provision = [&](const base::Context&, const std::string&) -> base::Status {
    // Stands for a build that worked: the object is valid before success is returned, so the check
    // that follows must pass.
    valid = true;
    return {};
  };
  Service svc(o);
  ASSERT_TRUE(svc.SetWatch("sysgraph", true));
  ASSERT_TRUE(Eventually([&] { return rig.duzo.Spawns("sysgraph") >= 1; }));
  EXPECT_EQ(parsed(svc.DataFor("sysgraph"))["degraded"], false);
}

// A build that fails (one without its source settings fails at once) is
// the watch's reason as soon as it ends, and stays so while later attempts
// run: the watch never reads as building what cannot be built.
TEST(DuzoData, AFailedBuildIsTheReason) {
  const std::string failed = "provisioning dialout failed: build dialout.bpf.o: : no pinned source: X";
  // The hour-long recheck shows that the reason appears when the build ends, without another
  // check. The 1ms recheck with 3 attempts shows that it survives repeated builds.
  struct Case {
    base::Duration recheck;
    int attempts;
  } cases[] = {{std::chrono::hours(1), 1}, {1ms, 3}};
  for (const auto& c : cases) {
    Rig rig;
    auto o = rig.options();
    o.recheck = c.recheck;
    std::atomic<int> provisions{0};
    o.valid = [](const std::string& p) { return std::pair<bool, std::string>(false, p + " is not provisioned"); };
    o.provision = [&](const base::Context&, const std::string&) -> base::Status {
      ++provisions;
      return base::Fail("build dialout.bpf.o: : no pinned source: X");
    };
    Service svc(o);
    ASSERT_TRUE(svc.SetWatch("dialout", true));
    ASSERT_TRUE(Eventually([&] { return provisions >= c.attempts; }));
    // Attempts are counted when they begin and the reason changes when they end, so the count
    // alone does not mean that the text is there.
    ASSERT_TRUE(Eventually([&] { return parsed(svc.DataFor("dialout")).value("reason", "") == failed; }))
        << parsed(svc.DataFor("dialout")).dump();
    if (c.attempts > 1) {
      ASSERT_TRUE(Eventually([&] { return provisions >= c.attempts + 2; }));
      // Read once and not polled: a reason that went back to the building text during a later
      // attempt could be caught here.
      EXPECT_EQ(parsed(svc.DataFor("dialout"))["reason"], failed);
    }
    EXPECT_EQ(parsed(svc.DataFor("dialout"))["degraded"], true);
    EXPECT_EQ(rig.duzo.Spawns("dialout"), 0);
  }
}

TEST(DuzoData, RechecksAfterTheIntervalAndShowsTheMessageWithoutProvisioning) {
  Rig rig;
  std::atomic<int> checks{0};
  // Invalid until the test has seen the message and a recheck: a fixed
  // number of failing checks would let a busy test miss the message.
  std::atomic<bool> fixed{false};
  auto o = rig.options();
  o.recheck = 50ms;
  // No provision function is set in this test, so the message of the check must come through word
  // for word, without the provisioning text around it.
  o.valid = [&](const std::string&) {
    ++checks;
    return std::pair<bool, std::string>(fixed.load(), "the duzo OS user is missing");
  };
  Service svc(o);
  ASSERT_TRUE(svc.SetWatch("dialout", true));
  ASSERT_TRUE(Eventually([&] { return parsed(svc.DataFor("dialout")).value("reason", "") != ""; }));
  EXPECT_EQ(parsed(svc.DataFor("dialout"))["reason"], "the duzo OS user is missing");
  ASSERT_TRUE(Eventually([&] { return checks >= 3; })) << "checked again after each wait";
  EXPECT_EQ(rig.duzo.Spawns("dialout"), 0);
  // Changed only after the message and three checks were seen, so the run that follows must come
  // from a later check.
  fixed = true;
  ASSERT_TRUE(Eventually([&] { return rig.duzo.Spawns("dialout") >= 1; })) << "run once a check passes";
}

TEST(DuzoData, RepliesWithinALimitKeepTheNewestRows) {
  Rig rig;
  std::string pad(200, 'p');
  std::vector<std::string> a, b;
  for (int i = 0; i < 300; ++i) a.push_back("a" + std::to_string(i) + pad);
  for (int i = 0; i < 20; ++i) b.push_back("b" + std::to_string(i) + pad);
  rig.duzo.Script("sysgraph", {.chunks = {rowLines(a)}});
  rig.duzo.Script("dialout", {.chunks = {rowLines(b)}});
  Service svc(rig.options());
  ASSERT_TRUE(svc.SetWatch("sysgraph", true));
  ASSERT_TRUE(svc.SetWatch("dialout", true));
  // 300 rows of sysgraph and 20 of dialout must all be recorded before limits are tried, or a
  // short reply could just mean missing rows.
  ASSERT_TRUE(Eventually([&] { return texts(parsed(svc.Data())["rows"]).size() == 320; }));

  // A late row such as a299 is 228 bytes of JSON, 229 with its comma, so at most 87 fit: well
  // above the 50 and far below the 300 checked next.
  constexpr size_t kLimit = 20000;
  auto one = svc.DataFor("sysgraph", kLimit);
  ASSERT_TRUE(one);
  EXPECT_LE(one->size(), kLimit);
  auto kept = texts(json::parse(*one)["rows"]);
  ASSERT_GT(kept.size(), 50u);
  EXPECT_LT(kept.size(), 300u);
  EXPECT_EQ(kept.back(), a.back());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), a.end() - static_cast<long>(kept.size()))) << "the newest, in order";
  EXPECT_EQ(texts(parsed(svc.DataFor("sysgraph"))["rows"]).size(), 300u) << "without a limit, every row";

  // dialout's 20 rows take about 4550 bytes, less than a quarter of the limit, so they are
  // expected whole and only sysgraph loses its oldest rows.
  auto all = svc.Data(kLimit);
  ASSERT_TRUE(all);
  EXPECT_LE(all->size(), kLimit);
  auto both = texts(json::parse(*all)["rows"]);
  EXPECT_EQ(both.front(), b.front()) << "dialout's rows all stay, before sysgraph's";
  EXPECT_EQ(std::count_if(both.begin(), both.end(), [](auto& t) { return t[0] == 'b'; }), 20);
  EXPECT_EQ(both.back(), a.back());

  // Ten bytes are too few for any row; the reply must still parse and must not turn into an error.
  auto tiny = svc.DataFor("sysgraph", 10);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(json::parse(*tiny)["rows"], nullptr) << "no room: no row, still JSON";
}

TEST(DuzoData, ConcurrentChangesLeaveTheFinalSetInTheFile) {
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    Service svc(rig.options());
    std::vector<std::jthread> ts;
    for (const auto& n : kNames) ts.emplace_back([&svc, n] { EXPECT_TRUE(svc.SetWatch(n, true)); });
    // Destroying the jthreads joins them, so all four calls have returned before the file is read.
    ts.clear();
    // The calls may finish in any order. If a file written from an older set could land last, a
    // name would be missing; the 20 rounds give such an order more chances to occur.
    ASSERT_EQ(rig.Flag(), "dialout\ndnssnoop\nmorvix\nsysgraph\n") << "round " << round;
    EXPECT_FALSE(base::FileExists(rig.flag + ".tmp"));
  }
}

TEST(DuzoData, PublisherGetsEveryRowPerProgram) {
  Rig rig;
  rig.duzo.Script("dnssnoop", {.chunks = {rowLines(numbered(0, 40))}});
  rig.duzo.Script("sysgraph", {.chunks = {rowLines({"s"})}});
  Service svc(rig.options());
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> got;
  int calls = 0;
  // Set before the first watch, so that no row can be recorded ahead of it and missed. Rows come
  // in batches of one program each, and the batches are joined here in the order they arrive.
  svc.SetPublisher(
      [&](const std::string& p, const std::vector<std::string>& rows) {
        std::lock_guard lock(mu);
        ++calls;
        for (const auto& r : rows) got[p].push_back(json::parse(r)["t"]);
      },
      5ms);
  ASSERT_TRUE(svc.SetWatch("dnssnoop", true));
  ASSERT_TRUE(svc.SetWatch("sysgraph", true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got["dnssnoop"].size() == 40 && got["sysgraph"].size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got["dnssnoop"], numbered(0, 40)) << "in order, each once";
  EXPECT_EQ(got["sysgraph"], std::vector<std::string>{"s"});
}

TEST(DuzoData, APublisherSeesOnlyRowsRecordedAfterIt) {
  Rig rig;
  rig.duzo.Script("dnssnoop", {.chunks = {rowLines(numbered(0, 5))}});
  Service svc(rig.options());
  svc.SetPublisher(nullptr);  // ignored: no buffer fills
  ASSERT_TRUE(svc.SetWatch("dnssnoop", true));
  // All five rows must be recorded before the publisher is set, or some would rightly reach it and
  // spoil the exact match at the end.
  ASSERT_TRUE(Eventually([&] { return texts(parsed(svc.DataFor("dnssnoop"))["rows"]).size() >= 5; }));
  std::mutex mu;
  std::vector<std::string> got;
  svc.SetPublisher(
      [&](const std::string&, const std::vector<std::string>& rows) {
        std::lock_guard lock(mu);
        for (const auto& r : rows) got.push_back(json::parse(r)["t"]);
      },
      1ms);
  // The first run holds, so the watch would never start another by itself. Off and on again gives
  // a new run, which takes the script queued in between.
  ASSERT_TRUE(svc.SetWatch("dnssnoop", false));
  rig.duzo.Script("dnssnoop", {.chunks = {rowLines({"later"})}});
  ASSERT_TRUE(svc.SetWatch("dnssnoop", true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<std::string>{"later"});
}

}  // namespace
}  // namespace quorvance::duzodata
