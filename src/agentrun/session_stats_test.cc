/*
 * Builds session files in a temporary home and compares what ReadSessionStatsIn makes of them with
 * expected values. A table covers the folding of lines, the choice among several files and the ids
 * that must match nothing; a separate test puts a pipe and a symbolic link where a session file
 * belongs. Passing the home explicitly keeps the tests independent of $HOME.
 */
#include "agentrun/session_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"

namespace quorvance::agentrun {
namespace {

// The rest argument is raw JSON members without a leading comma; an empty one leaves an object
// with just the type.
std::string line(const std::string& type, const std::string& rest) {
  return R"({"type":")" + type + "\"" + (rest.empty() ? "" : "," + rest) + "}\n";
}
std::string message(int64_t tokens, double cost) {
  return line("message", R"("message":{"role":"assistant","usage":{"totalTokens":)" + std::to_string(tokens) +
                             R"(,"cost":{"total":)" + std::to_string(cost) + "}}}");
}

TEST(ReadSessionStats, FromThePiSessionFiles) {
  // One MiB over the reader's 16 MiB line limit, so the message placed after it must not be
  // counted.
  const std::string big(17 << 20, 'x');
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> files;  // below sessions/, content
    std::string id;
    SessionStats want;
  } cases[] = {
      {"found: the latest model and level, the last token count, the summed cost",
       {{"--work--/2026-12-16T06-00-00_s1.jsonl",
         line("session", R"("id":"s1")") + line("model_change", R"("modelId":"gemini-2.5-pro")") +
             line("thinking_level_change", R"("thinkingLevel":"low")") + message(100, 0.1) + message(0, 0.2) +
             line("model_change", R"("modelId":"")") + line("model_change", R"("modelId":"gemini-2.5-flash")") +
             line("thinking_level_change", R"("thinkingLevel":"high")") + message(250, 0.3)}},
       "s1",
       {"gemini-2.5-flash", "high", 250, 0.6, true}},
      {"missing", {{"a/x_other.jsonl", message(5, 1)}}, "s1", {}},
      {"empty id", {{"a/x_.jsonl", message(5, 1)}}, "", {}},
      {"bad lines are skipped",
       {{"a/x_s2.jsonl", "not json\n[1,2]\n" + line("message", R"("message":"text")") +
                             line("message", R"("message":{"usage":{"totalTokens":"9"}})") + message(7, 0.5) +
                             R"({"type":"model_change","modelId":)" + "\n" + "\n" + message(3, 0.25)}},
       "s2",
       {"", "", 3, 0.75, true}},
      {"cost alone is not found", {{"a/x_s3.jsonl", message(0, 0.4)}}, "s3", {"", "", 0, 0.4, false}},
      {"the first path in byte order",
       {{"b/1_s4.jsonl", line("model_change", R"("modelId":"second")")},
        {"B/2_s4.jsonl", line("model_change", R"("modelId":"first")")}},
       "s4",
       {"first", "", 0, 0, true}},
      {"a line over 16 MiB ends the reading",
       {{"a/x_s5.jsonl", message(10, 1) + big + "\n" + message(20, 2)}},
       "s5",
       {"", "", 10, 1, true}},
      {"a pattern character in the id matches nothing", {{"a/x_s6.jsonl", message(10, 1)}}, "*", {}},
      {"nor does a path", {{"a/x_s7.jsonl", message(10, 1)}}, "../a/x_s7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh home, so a file from one case can't be matched by the id of another.
    base::TempDir home;
    for (const auto& [name, content] : c.files) {
      std::string p = home.Join(".pi/agent/sessions/" + name);
      ASSERT_TRUE(base::MakeDirs(base::DirName(p), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(p, content));
    }
    auto got = ReadSessionStatsIn(home.path(), c.id);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.thinking, c.want.thinking);
    EXPECT_EQ(got.total_tokens, c.want.total_tokens);
    // The costs are sums of doubles, and 0.1 + 0.2 + 0.3 is not exactly 0.6, so a tolerance is
    // needed.
    EXPECT_NEAR(got.cost, c.want.cost, 1e-9);
    EXPECT_EQ(got.found, c.want.found);
  }
}

// A pipe or a link put where a session file belongs is not read.
TEST(ReadSessionStats, OnlyRegularFiles) {
  base::TempDir home, elsewhere;
  std::string dir = home.Join(".pi/agent/sessions/a");
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir + "/x_p1.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(ReadSessionStatsIn(home.path(), "p1").found);
  // The link's target holds valid figures with 9 tokens, so found would be true if the link were
  // followed.
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere.Join("f"), message(9, 1)));
  ASSERT_EQ(::symlink(elsewhere.Join("f").c_str(), (dir + "/x_p2.jsonl").c_str()), 0);
  // The search still returns the link; it is the open in ReadSessionStatsIn that refuses it.
  EXPECT_EQ(FindPiSessionFileIn(home.path(), "p2"), dir + "/x_p2.jsonl");
  EXPECT_FALSE(ReadSessionStatsIn(home.path(), "p2").found);
}

}  // namespace
}  // namespace quorvance::agentrun
