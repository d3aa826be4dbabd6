/*
 * Checks the record parser, the one-shot search and a long-lived LogWatch against real files in a
 * temporary directory. The one-shot tests rewrite the whole log for each case and poll it with a
 * new watch, so no state passes between cases. The last test keeps one watch and grows or replaces
 * its file between polls, which exercises the cursor, the partial line and the reset.
 */
#include "shell/touch_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"

namespace quorvance::shell {
namespace {

// These outlive the watches built on them, which hold only their addresses.
const std::regex kListenerUp("noise listener up");
const std::regex kConnected("bridge connected");

// msg is inserted as it stands, so a message with spaces must bring its own quotes, and more must
// begin with a space.
std::string rec(const std::string& msg, const std::string& more = "") {
  return "time=2026-12-16T09:00:00.000Z level=INFO msg=" + msg + more + "\n";
}
// The leading newline puts the banner at the start of a line even after text that lacks one. The
// argv line behind it is no key=value record and gets ignored.
const std::string kBanner = "\n--- daemon started 2026-12-16T09:00:00Z ---\nargv: /usr/bin/quorvance serve\n";

TEST(TouchLog, RecordMessage) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"(time=x level=INFO msg="noise listener up" component=peer addr=127.0.0.1:7)", "noise listener up"},
      {"time=x level=INFO msg=ready", "ready"},
      {R"(time=x level=WARN msg="a \"q\" \\ b\x41\n" k=v)", "a \"q\" \\ bA\n"},
      // The words elsewhere in the record are not its message.
      {R"(time=x level=WARN msg="connect failed" label="bridge connected" err="msg=\"bridge connected\"")",
       "connect failed"},
      {R"(time=x level=INFO label="msg=x" msg=y)", "y"},
      {R"(time=x level=INFO msg="unterminated)", std::nullopt},
      {R"(time=x level=INFO msg="glued"k=v)", std::nullopt},
      {"argv: /usr/bin/quorvance serve", std::nullopt},
      {"--- daemon started 2026 ---", std::nullopt},
      {"time=x level=INFO", std::nullopt},
      {"", std::nullopt},
      {R"(msg="bad \x4" k=v)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordMessage(c.line), c.want) << c.line;
}

TEST(TouchLog, OnlyRecordsSinceTheLatestStartCount) {
  base::TempDir dir;
  const std::string path = dir.Join("daemon.log");
  // 2 MiB exceeds both the 64 KiB kept of a line and the 1 MiB cap on a search block, so the
  // banner is found only after several passes and the long line is cut.
  const std::string big(2 << 20, 'z');
  // want is the answer for role "daemon" and "noise listener up". The banner text inside a line
  // relies on the check for a preceding newline, and the record still being written lacks the
  // newline that would hand it to line().
  struct Case {
    std::string name, log;
    bool want;
  } cases[] = {
      {"after the banner", kBanner + rec("\"noise listener up\""), true},
      {"before the latest banner", kBanner + rec("\"noise listener up\"") + kBanner + rec("starting"), false},
      {"no banner: the whole log", rec("starting") + rec("\"noise listener up\"", " addr=x"), true},
      {"another role's banner", kBanner + rec("\"noise listener up\"") +
                                    "\n--- bridge started 2026-12-16T09:00:00Z ---\n",
       true},
      {"banner text inside a line", kBanner + rec("\"noise listener up\"") + "x --- daemon started y ---\n", true},
      {"in another key only", kBanner + rec("\"connect failed\"", " label=\"noise listener up\""), false},
      {"raw output", kBanner + "noise listener up\n", false},
      {"a 2 MiB line before it", kBanner + big + "\n" + rec("\"noise listener up\""), true},
      {"a 2 MiB record carrying it", kBanner + rec("\"noise listener up\"", " pad=" + big), true},
      {"still being written", kBanner + "time=x level=INFO msg=\"noise listener up\"", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path, c.log));
    EXPECT_EQ(LogHasMatchAfterStart(path, "daemon", kListenerUp), c.want);
  }
  // When open fails, Poll returns with the flags still false, so a missing log reads as no match.
  EXPECT_FALSE(LogHasMatchAfterStart(dir.Join("missing.log"), "daemon", kListenerUp));
}

// The banner is found from the end of the file wherever the read blocks
// cut it.
TEST(TouchLog, BannerAcrossReadBlocks) {
  base::TempDir dir;
  const std::string path = dir.Join("daemon.log");
  const std::string early = rec("\"noise listener up\"");
  for (size_t pad : {4000, 4090, 4096, 4100, 8180, 12280, 20000, 70000}) {
    // tail sets the banner's distance from the end. With 5000 it lies outside the first 4 KiB
    // block, so the next, 8 KiB block has to find it.
    for (size_t tail : {0, 30, 5000}) {
      SCOPED_TRACE(std::to_string(pad) + "/" + std::to_string(tail));
      std::string log = early + std::string(pad, 'p') + kBanner + std::string(tail, 't') + "\n";
      ASSERT_TRUE(base::WriteFileAtomic(path, log));
      EXPECT_FALSE(LogHasMatchAfterStart(path, "daemon", kListenerUp));
      // The same record now also follows the banner. This shows that the false result above came
      // from its position, not from a failure to read the file.
      ASSERT_TRUE(base::WriteFileAtomic(path, log + early));
      EXPECT_TRUE(LogHasMatchAfterStart(path, "daemon", kListenerUp));
    }
  }
}

TEST(TouchLog, AWatchReadsWhatIsAdded) {
  base::TempDir dir;
  const std::string path = dir.Join("bridge.log");
  const std::regex phase1("bridge identity (SEALED|loaded PLAINTEXT)");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next Poll.
  auto append = [&](const std::string& s) { std::ofstream(path, std::ios::app) << s; };
  const std::string banner = "\n--- bridge started 2026-12-16T09:00:00Z ---\n";
  append(rec("\"bridge connected\"") + banner);
  // Seen(0) stands for kConnected and Seen(1) for phase1, in the order given here.
  LogWatch w(path, "bridge", {&kConnected, &phase1});
  w.Poll();
  EXPECT_FALSE(w.Seen(0)) << "before the banner";
  EXPECT_FALSE(w.Seen(1));
  // No newline ends this text, so the poll moves its cursor past it and keeps it in partial_; the
  // next append completes the record.
  append("time=x level=WARN msg=\"bridge identity loaded PLAINTEXT — register");
  w.Poll();
  EXPECT_FALSE(w.Seen(1)) << "half a line";
  append(" a key\" path=/x\n");
  w.Poll();
  EXPECT_TRUE(w.Seen(1));
  EXPECT_FALSE(w.Seen(0));
  append(rec("\"connect failed\"", " label=\"bridge connected\""));
  w.Poll();
  EXPECT_FALSE(w.Seen(0));
  append(rec("\"bridge connected\"", " daemon=d1"));
  w.Poll();
  EXPECT_TRUE(w.Seen(0));
  // A later start forgets what came before it.
  append(banner);
  w.Poll();
  EXPECT_FALSE(w.Seen(0));
  EXPECT_FALSE(w.Seen(1));
  // A file written anew is read from its start, also when it is longer.
  ASSERT_TRUE(base::WriteFileAtomic(path, rec("\"bridge connected\"")));
  w.Poll();
  EXPECT_TRUE(w.Seen(0));
  // The new file is longer than the old one, so the size check cannot notice the change and the
  // reset depends on a different inode or device.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(4096, '#') + "\n" + rec("\"bridge identity SEALED under x\"")));
  w.Poll();
  EXPECT_FALSE(w.Seen(0));
  EXPECT_TRUE(w.Seen(1));
}

}  // namespace
}  // namespace quorvance::shell
