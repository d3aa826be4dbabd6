/*
 * Exercises the history rules and the command's exact messages against a real file in a temporary
 * directory. The fixture's Load reads that file afresh, and Cmd runs the command on an in-memory
 * history while catching both streams. Comparing the object with a second Load separates what
 * changed in memory from what reached the disk.
 */
#include "shell/history.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "shell/capture_testing.h"

namespace quorvance::shell {
namespace {

class History : public testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/shell-history.json"; }
  ShellHistory Load() const { return LoadShellHistory(Path()); }
  // Runs the history command on the file's history; returns stdout, stderr.
  std::pair<std::string, std::string> Cmd(ShellHistory& h, std::vector<std::string> words) {
    OutCapture out, err;
    RunShellHistory(h, words, out.f(), err.f());
    return {out.Text(), err.Text()};
  }
  base::TempDir dir_;
};

TEST_F(History, FreshMachineStatus) {
  ShellHistory h = Load();
  auto [out, err] = Cmd(h, {});
  EXPECT_EQ(out,
            "  history: off · 0 kept · cap 100\n"
            "  (no commands recorded yet)\n"
            "  turn it on with `/history on`.\n"
            "  `/history keep <n>` keeps the latest n · `/history drop <n>` removes the latest n.\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(base::FileExists(Path()));  // nothing saved by a status
}

TEST_F(History, RecordsOnlyWhatTheRulesAllow) {
  struct Case {
    std::string what;
    bool enabled;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  // A repeat is judged against the newest entry alone, so status, peers, status stays at three.
  // Surrounding blanks are trimmed before an entry is stored.
  const Case kCases[] = {
      {"off records nothing", false, {"status"}, {}},
      {"a repeat of the newest is kept once", true, {"status", "status"}, {"status"}},
      {"repeats further back count", true, {"status", "peers", "status"}, {"status", "peers", "status"}},
      {"the history command is never recorded", true, {"history on", "history keep 3", "history"}, {}},
      {"blank lines and surrounding blanks", true, {"   ", " logs daemon  "}, {"logs daemon"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path().c_str());
    // The file was just removed, so Load gives defaults and no case sees the lines of the one
    // before.
    ShellHistory h = Load();
    h.enabled = c.enabled;
    for (const auto& l : c.lines) h.Record(l);
    EXPECT_EQ(h.entries, c.want);
    if (c.enabled && !c.want.empty()) {
      EXPECT_EQ(Load().entries, c.want);  // saved on each record
    }
  }
}

TEST_F(History, LimitKeepsTheNewestAndTheFileShowsIt) {
  ShellHistory h = Load();
  // Turns recording on for the loop below, and checks that the subcommand is matched without
  // regard to case.
  Cmd(h, {"ON"});
  // The cap is still 0, so the limit is 100: the 101st line pushes out cmd 1, and cmd 2 becomes
  // the oldest.
  for (int i = 1; i <= 101; i++) h.Record("cmd " + std::to_string(i));
  ShellHistory back = Load();
  ASSERT_EQ(back.entries.size(), 100u);
  EXPECT_EQ(back.entries.front(), "cmd 2");
  EXPECT_EQ(back.entries.back(), "cmd 101");
  EXPECT_TRUE(back.enabled);
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  h.entries = {"a", "b"};
  h.Save();
  EXPECT_EQ(base::ReadFile(Path()).value(),
            "{\n  \"enabled\": true,\n  \"cap\": 0,\n  \"entries\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

TEST_F(History, KeepDropAndTheirMessages) {
  // Fills the history in memory without saving, so a file found after the command was written by
  // that command.
  auto withEntries = [&](int n) {
    ShellHistory h = Load();
    h.enabled = true;
    h.entries.clear();
    for (int i = 1; i <= n; i++) h.entries.push_back("c" + std::to_string(i));
    return h;
  };
  struct Case {
    int entries;
    std::vector<std::string> words;
    std::string out_head;  // first line of standard output
    std::string err;
    std::vector<std::string> left;
    int64_t cap;
  };
  // keep sets the cap even if nothing is dropped: 2 entries with keep 5 leave both and cap 5. drop
  // is held to the count, so 9 of 5 removes 5, and it leaves the cap alone. -1, 1e3 and a number
  // past 64 bits are refused, +2 is read as 2, and words after the number are ignored.
  const Case kCases[] = {
      {10, {"keep", "3"}, "  history: was 10 kept; now keeping the latest 3 — dropped the earliest 7.\n", "",
       {"c8", "c9", "c10"}, 3},
      {0, {"keep", "0"}, "  history: cap set to 0 (0 kept).\n", "", {}, 0},
      {2, {"keep", "0"}, "  history: was 2 kept; now keeping the latest 0 — dropped the earliest 2.\n", "", {}, 0},
      {2, {"keep", "5"}, "  history: cap set to 5 (2 kept).\n", "", {"c1", "c2"}, 5},
      {5, {"drop", "2"}, "  history: dropped the latest 2 (was 5, 3 remain).\n", "", {"c1", "c2", "c3"}, 0},
      {5, {"drop", "9"}, "  history: dropped the latest 5 (was 5, 0 remain).\n", "", {}, 0},
      {5, {"drop", "0"}, "  history: dropped the latest 0 (was 5, 5 remain).\n", "", {"c1", "c2", "c3", "c4", "c5"}, 0},
      {2, {"keep", "-1"}, "", "  history: \"-1\" is not a non-negative number.\n", {"c1", "c2"}, 0},
      {2, {"drop", "1e3"}, "", "  history: \"1e3\" is not a non-negative number.\n", {"c1", "c2"}, 0},
      {2, {"keep", "123456789012345678901234567890"}, "",
       "  history: \"123456789012345678901234567890\" is not a non-negative number.\n", {"c1", "c2"}, 0},
      {2, {"keep", "a\"b\x01"}, "", "  history: \"a\\\"b\\x01\" is not a non-negative number.\n", {"c1", "c2"}, 0},
      {2, {"Keep"}, "", "  history: this takes a number, e.g. `/history Keep 10`\n", {"c1", "c2"}, 0},
      {2, {"keep", "+2", "extra"}, "  history: cap set to 2 (2 kept).\n", "", {"c1", "c2"}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    ::unlink(Path().c_str());
    ShellHistory h = withEntries(c.entries);
    auto [out, err] = Cmd(h, c.words);
    EXPECT_EQ(out.substr(0, c.out_head.size()), c.out_head);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(h.entries, c.left);
    EXPECT_EQ(h.cap, c.cap);
    // Invalid numbers change nothing and save nothing.
    EXPECT_EQ(base::FileExists(Path()), c.err.empty());
  }

  ShellHistory h = withEntries(10);
  auto [out, err] = Cmd(h, {"keep", "3"});
  EXPECT_EQ(out,
            "  history: was 10 kept; now keeping the latest 3 — dropped the earliest 7.\n"
            "  last 3:\n    c8\n    c9\n    c10\n");
}

TEST_F(History, OnOffAndUsage) {
  ShellHistory h = Load();
  h.entries = {"x"};
  for (std::string on : {"on", "ON", "On"}) {
    // Reset, so each spelling has to turn recording on by itself.
    h.enabled = false;
    auto [out, err] = Cmd(h, {on});
    EXPECT_TRUE(h.enabled);
    EXPECT_EQ(out,
              "  history: on — commands you run are now saved across sessions.\n  last 1:\n    x\n"
              "  keep the last N with `/history keep <n>`, drop the latest N with `/history drop <n>`.\n");
  }
  auto [out, err] = Cmd(h, {"off"});
  EXPECT_FALSE(h.enabled);
  EXPECT_EQ(out, "  history: off — no new commands saved (1 kept, still browsable with ↑/↓).\n");
  EXPECT_EQ(h.entries.size(), 1u);
  // The earlier on had saved true, so reading false shows that off rewrote the file.
  EXPECT_FALSE(Load().enabled);

  // status is not a subcommand; the status is shown when no words are given. An unknown word sends
  // the usage to standard error and leaves standard output empty.
  auto [out2, err2] = Cmd(h, {"status"});
  EXPECT_EQ(out2, "");
  EXPECT_TRUE(err2.starts_with("quorvance history — opt-in command history for the interactive shell\n\nUSAGE"));
  EXPECT_TRUE(err2.ends_with("walk back through recorded commands.\n"));
}

TEST_F(History, BadFilesGiveDefaults) {
  struct Case {
    std::string what;
    std::string content;
    bool enabled;
    int64_t cap;
    std::vector<std::string> entries;
  };
  // A bad field costs that field alone: 2.5 is no integer, so cap stays 0, and the 3 among the
  // entries is passed over. The 30-digit cap parses as floating point and is ignored, yet enabled
  // from the same file still holds. Text that is not a JSON object, or that nests too deeply,
  // leaves the defaults.
  const Case kCases[] = {
      {"valid, keys in any case", R"({"Enabled": true, "CAP": 7, "entries": ["a", "b"], "other": 1})", true, 7,
       {"a", "b"}},
      {"null entries", R"({"enabled": true, "cap": 0, "entries": null})", true, 0, {}},
      {"not JSON", "{\"enabled\": true, ", false, 0, {}},
      {"not an object", "[1,2]", false, 0, {}},
      {"wrong types keep defaults", R"({"enabled": "yes", "cap": 2.5, "entries": ["a", 3, "b"]})", false, 0,
       {"a", "b"}},
      {"cap beyond 64 bits", R"({"enabled": true, "cap": 123456789012345678901234567890})", true, 0, {}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false, 0, {}},
      {"binary", std::string("\x00\xff\xfe{", 4), false, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::WriteFileAtomic(Path(), c.content));
    ShellHistory h = Load();
    EXPECT_EQ(h.enabled, c.enabled);
    EXPECT_EQ(h.cap, c.cap);
    EXPECT_EQ(h.entries, c.entries);
  }

  // Entries written by something else print without driving the terminal.
  ASSERT_TRUE(base::WriteFileAtomic(Path(), "{\"entries\": [\"a\\u001b]52;c;eA==\\u0007\\u0085b\"]}"));
  // The JSON parser has decoded the escapes, so the entry in memory holds real control characters.
  // U+0085 is the two bytes c2 85 there, and both are escaped when printed.
  ShellHistory odd = Load();
  auto [out, err] = Cmd(odd, {});
  EXPECT_NE(out.find("    a\\x1b]52;c;eA==\\x07\\xc2\\x85b\n"), std::string::npos) << out;

  // A file beyond the size bound is not read at all, however valid it starts.
  {
    std::ofstream f(Path(), std::ios::trunc);
    // The content is valid and would turn recording on, so the false below shows that it was not
    // used. A hundred chunks of 1 MiB are well past the 16 MiB bound.
    f << R"({"enabled": true, "cap": 3, "entries": [")";
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 100; i++) f << chunk;
    f << R"("]})";
  }
  ShellHistory big = Load();
  EXPECT_FALSE(big.enabled);
  EXPECT_TRUE(big.entries.empty());

  // A symbolic link or a FIFO in its place is not followed or waited on.
  ::unlink(Path().c_str());
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() + "/real.json", R"({"enabled": true})"));
  ASSERT_EQ(::symlink((dir_.path() + "/real.json").c_str(), Path().c_str()), 0);
  // The link's target turns recording on, so false shows that it was not read.
  EXPECT_FALSE(Load().enabled);
  ::unlink(Path().c_str());
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  // A blocking open for reading would hang here, as nothing opens the other end for writing; the
  // load has to return at once.
  EXPECT_FALSE(Load().enabled);
}

}  // namespace
}  // namespace quorvance::shell
