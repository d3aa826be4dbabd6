/*
 * Checks the run layer in two ways: listing and line splitting on fixed strings, and spawning and
 * clean-up against a fake duzo that logs the calls it gets. The host tests first set up the user
 * and work directory through runHost, write the text a run is to print with fixture, then spawn
 * and read through a LineReader. What duzo was asked to do is read back from the log by callsOf,
 * which grows through a test, so counts and indexes in it depend on the order of the steps.
 */
#include "duzodata/runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "duzo/bundle.h"
#include "duzodata/host_testing.h"
#include "duzodata/programs.h"
#include "duzodata/provision.h"

namespace quorvance::duzodata {
namespace {

using namespace std::chrono_literals;
using testing::FakeCalls;
using testing::InsideOwnHost;
using testing::PrivateHost;
using testing::Sh;
using testing::StatOf;

// A script counts only as exactly "./name.consumer.js" and with nothing after it, so 43, 44, 46
// and 50 drop out. A directory program also matches by a path below its directory, as 48 does, but
// not by a mere similar name, as in 49. The identifier of twenty nines is all digits yet exceeds
// 64 bits, and is left out too.
TEST(StaleDuzoIDs, OnlyThisProgramsNumericIDs) {
  const std::string ps =
      "PID NAME ./dnssnoop.consumer.js\n"
      "42 run ./dnssnoop.consumer.js\n"
      "43   run\t/elsewhere/./dnssnoop.consumer.js\n"
      "44 run /tmp/x/./dnssnoop.consumer.js\n"
      "45 run ./sysgraph.consumer.js\n"
      "./dnssnoop.consumer.js\n"
      "-9 run ./dnssnoop.consumer.js\n"
      "+7 run ./dnssnoop.consumer.js\n"
      "1e3 run ./dnssnoop.consumer.js\n"
      "46 run ./dnssnoop.consumer.js extra\n"
      "47 run /var/lib/quorvance-duzo/duzo/morvix-src -- --json --match=pi\r\n"
      "48 run x /var/lib/quorvance-duzo/duzo/morvix-src/sub\n"
      "49 run /var/lib/quorvance-duzo/duzo/morvix\n"
      "50 run sysgraph.consumer.js\n"
      "51 run ./sysgraph.consumer.js\n"
      "99999999999999999999 run ./sysgraph.consumer.js\n";
  // dialout is a known program without a listed run, foo is no program at all; both give an empty
  // list, not an error.
  struct Case {
    const char* program;
    std::vector<std::string> want;
  } cases[] = {
      {"dnssnoop", {"42"}},
      {"morvix", {"47", "48"}},
      {"sysgraph", {"45", "51"}},
      {"dialout", {}},
      {"foo", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StaleDuzoIDs(ps, c.program), c.want) << c.program;
  // A run started elsewhere with the same script name is the program's.
  EXPECT_EQ(StaleDuzoIDs("7 run /home/x/./sysgraph.consumer.js\n8 run ./sysgraph.consumer.js\n", "sysgraph"),
            (std::vector<std::string>{"8"}));
  // The word between identifier and script is not needed; an identifier with no command after it
  // matches nothing.
  EXPECT_EQ(StaleDuzoIDs("7 ./sysgraph.consumer.js", "sysgraph"), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(StaleDuzoIDs("42", "sysgraph").empty());
}

// A stream giving fixed chunks, then the end.
class ChunkStream final : public RunStream {
 public:
  explicit ChunkStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Hands out at most one chunk per call, so a case decides where the reads break. A chunk larger
  // than n stays in front with its rest. Chunks must not be empty: an empty one would return 0,
  // which a reader takes for the end.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  base::Status Close() override { return {}; }

 private:
  std::deque<std::string> chunks_;
};

// The bound counts the line without its "\n": 1048576 bytes pass, 1048577 fail, whether the "\n"
// comes in a later chunk or is already there. The first case also joins a line cut across two
// chunks and returns a last line that has no "\n".
TEST(LineReader, SplitsLinesAndRefusesOverlongOnes) {
  struct Case {
    const char* why;
    std::deque<std::string> chunks;
    std::vector<std::string> want;
    bool overlong;
  } cases[] = {
      {"terminal line ends", {"{\"a\":1}\r\n{\"b\"", ":2}\r\n", "last"}, {"{\"a\":1}", "{\"b\":2}", "last"}, false},
      {"empty lines kept", {"\n\nx\n"}, {"", "", "x"}, false},
      {"nothing", {}, {}, false},
      {"a line of exactly the bound", {std::string(kMaxRunLine, 'x') + "\nok\n"},
       {std::string(kMaxRunLine, 'x'), "ok"}, false},
      {"a line over the bound", {"first\n", std::string(kMaxRunLine + 1, 'x'), "\nnever\n"}, {"first"}, true},
      {"a line over the bound in one chunk", {"first\n" + std::string(kMaxRunLine + 1, 'x') + "\nnever\n"}, {"first"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Declared before the reader, which keeps a reference to it.
    ChunkStream s(c.chunks);
    LineReader r(s);
    std::vector<std::string> got;
    bool overlong = false;
    for (;;) {
      auto line = r.Next();
      // The outer result tells a failure, the inner optional the end of the output; only the
      // failure sets overlong.
      if (!line) {
        overlong = true;
        EXPECT_EQ(line.error().message(), "run output line over 1 MiB");
        break;
      }
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(overlong, c.overlong);
  }
}

// The host of the run tests: the user and work directory provisioned, the
// fake's fixture for a target and a daemon variable that must not leak.
void runHost(const base::TempDir& dir) {
  PrivateHost(dir);
  // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on.
  ASSERT_TRUE(ProvisionDuzoObjectFor(base::Context::Background(), "sysgraph"));
  ::setenv("QV_LEAK", "daemon-secret", 1);
}

// The target is the last part of the path that is run: the script's name, or the directory's name
// for morvix. Write it before the spawn that is to print it.
void fixture(const std::string& target, const std::string& text) {
  ASSERT_TRUE(base::WriteFileAtomic(std::string(testing::kFakeDir) + "/duzo-fixtures/" + target, text, 0644));
}

// Returns a copy of the matching calls so far, in log order; ask again after a further step.
std::vector<testing::FakeCall> callsOf(const std::string& verb) {
  std::vector<testing::FakeCall> out;
  for (auto& c : FakeCalls()) {
    if (!c.args.empty() && c.args[0] == verb) out.push_back(c);
  }
  return out;
}

// sysgraph runs as duzo from the work directory with a bare environment,
// its script rewritten before the run; its output is read line by line;
// the clean-up kills only sysgraph's runs, and ending it ends the read.
TEST(SpawnDuzoData, SysgraphRunsAsDuzoAndReconcileEndsOnlyItsRuns) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  runHost(dir);
  const std::string line = R"({"pid":10,"uid":0,"comm":"bash","ppid":1,"state":"S","cmdline":""})";
  fixture("sysgraph.consumer.js", line + "\n");
  const std::string script = std::string(duzo::kWorkDir) + "/sysgraph.consumer.js";
  // An identical script already there, with other bits: written anyway.
  ASSERT_TRUE(base::WriteFileAtomic(script, FindProgram("sysgraph")->consumer_js, 0600));
  // Runs listed from before: one of sysgraph's, one of dnssnoop's.
  ASSERT_TRUE(base::WriteFileAtomic(std::string(testing::kFakeDir) + "/duzo-runs/42", "- ./sysgraph.consumer.js\n", 0644));
  // The file's name is the run identifier that `duzo ps` shows and `duzo kill` takes.
  ASSERT_TRUE(base::WriteFileAtomic(std::string(testing::kFakeDir) + "/duzo-runs/43", "- ./dnssnoop.consumer.js\n", 0644));

  auto run = SpawnDuzoData(base::Context::Background(), "sysgraph");
  ASSERT_TRUE(run) << run.error().message();
  // The old file already held the same bytes, so only the change from 0600 to 0644 proves that it
  // was written again.
  EXPECT_EQ(StatOf(script).mode, 0644u);
  EXPECT_EQ(base::ReadFile(script).value_or(""), FindProgram("sysgraph")->consumer_js);
  LineReader lines(**run);
  auto first = lines.Next();
  ASSERT_TRUE(first && *first) << (first ? "end of output" : first.error().message());
  EXPECT_EQ(**first, line);
  auto row = ParseSysgraphRow(**first, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "bash");

  auto runs = callsOf("run");
  ASSERT_EQ(runs.size(), 1u);
  // The relative path resolves only from the work directory, and it is the very form StaleDuzoIDs
  // looks for.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"run", "-q", "-y", "./sysgraph.consumer.js"}));
  EXPECT_EQ(runs[0].cwd, duzo::kWorkDir);
  EXPECT_EQ(runs[0].user, "duzo");
  std::string env = base::Join(runs[0].env, "\n");
  EXPECT_NE(env.find("HOME=/home/duzo"), std::string::npos) << env;
  EXPECT_NE(env.find("BPFTOOL=bpftool"), std::string::npos) << env;
  // runHost set the variable in this process, so a run that inherited the environment would show
  // it.
  EXPECT_EQ(env.find("QV_LEAK"), std::string::npos) << env;

  // The live run is listed beside 42 and 43; reconciling dnssnoop leaves
  // sysgraph's alone, reconciling sysgraph ends 42 and the live run.
  std::string ps = Sh("runuser -u duzo -- duzo ps");
  EXPECT_NE(ps.find("42 run ./sysgraph.consumer.js"), std::string::npos) << ps;
  ReconcileDuzoPrograms(base::Context::Background(), "dnssnoop");
  auto kills = callsOf("kill");
  ASSERT_EQ(kills.size(), 1u) << base::ReadFile(std::string(testing::kFakeDir) + "/duzo.log").value_or("");
  EXPECT_EQ(kills[0].args, (std::vector<std::string>{"kill", "43"}));
  // Index 0 is the listing the test made itself just above; index 1 is the one made by the
  // clean-up.
  EXPECT_EQ(callsOf("ps")[1].user, "duzo");
  EXPECT_EQ(base::Join(callsOf("ps")[1].env, "\n").find("QV_LEAK"), std::string::npos);

  ReconcileDuzoPrograms(base::Context::Background(), "sysgraph");
  kills = callsOf("kill");
  // The log still holds the kill of 43, so two are new. Their order is left open, and the live
  // run's identifier is not known beforehand.
  ASSERT_EQ(kills.size(), 3u);
  EXPECT_TRUE(kills[1].args[1] == "42" || kills[2].args[1] == "42");
  // A killed run reads as a plain end of output, not as an error, and Close still succeeds
  // afterwards.
  auto end = lines.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE((*run)->Close());
  EXPECT_EQ(Sh("ls -A " + std::string(testing::kFakeDir) + "/duzo-runs"), "");
}

// morvix runs its directory with its arguments; cancelling the context
// ends a run; a line over 1 MiB is an error and closing ends the run that
// still waits; a planted link refuses the script; unknown names fail.
TEST(SpawnDuzoData, DirectoryRunsCancelOverlongLinesAndRefusals) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  runHost(dir);
  // Without its source directory morvix cannot start; the same call succeeds once the directory
  // exists.
  auto morvix_missing = SpawnDuzoData(base::Context::Background(), "morvix");
  EXPECT_FALSE(morvix_missing);
  Sh("runuser -u duzo -- mkdir /var/lib/quorvance-duzo/duzo/morvix-src");
  fixture("morvix-src", "{\"kind\":0,\"pid\":5,\"comm\":\"pi\",\"filename\":\"/bin/ls\"}\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = SpawnDuzoData(ctx, "morvix");
  ASSERT_TRUE(run) << run.error().message();
  LineReader lines(**run);
  auto first = lines.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(ParseVarnletRow(**first, 1));
  auto runs = callsOf("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"run", "-q", "-y", "/var/lib/quorvance-duzo/duzo/morvix-src", "--",
                                                    "--json", "--match=pi"}));
  // A directory program runs inside its own directory, not in the work directory as sysgraph does.
  EXPECT_EQ(runs[0].cwd, "/var/lib/quorvance-duzo/duzo/morvix-src");
  cancel();
  auto end = lines.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE((*run)->Close());
  // A context already ended starts nothing.
  EXPECT_FALSE(SpawnDuzoData(ctx, "morvix"));

  // 1048586 bytes before the "\n", ten more than kMaxRunLine.
  fixture("dialout.consumer.js", std::string((1 << 20) + 10, 'x') + "\n");
  auto big = SpawnDuzoData(base::Context::Background(), "dialout");
  ASSERT_TRUE(big);
  LineReader big_lines(**big);
  auto over = big_lines.Next();
  ASSERT_FALSE(over);
  EXPECT_TRUE((*big)->Close());  // the run, still waiting, is ended

  ASSERT_TRUE(base::WriteFileAtomic("/root/target", "root's\n", 0600));
  Sh("ln -s /root/target /var/lib/quorvance-duzo/duzo/dnssnoop.consumer.js");
  auto planted = SpawnDuzoData(base::Context::Background(), "dnssnoop");
  ASSERT_FALSE(planted);
  // The prefix shows that the spawn failed while writing the script. Unchanged text and mode of
  // the target show that neither the write nor the mode change went through the link.
  EXPECT_TRUE(planted.error().message().starts_with("write consumer: ")) << planted.error().message();
  EXPECT_EQ(base::ReadFile("/root/target").value_or(""), "root's\n");
  EXPECT_EQ(StatOf("/root/target").mode, 0600u);

  auto unknown = SpawnDuzoData(base::Context::Background(), "foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(not a duzo data program: "foo")");
}

}  // namespace
}  // namespace quorvance::duzodata
