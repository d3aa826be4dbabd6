/*
 * Checks on real temporary folders that prompts are written privately and that stale ones are
 * cleared selectively. The first test follows modes, refusals and foreign folders; the second sets
 * file times by hand, so that it can tell old from new without waiting.
 */
#include "localmodel/prompt_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/fs.h"

namespace quorvance::localmodel {
namespace {

using namespace std::chrono_literals;

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PromptFile, WrittenPrivateInAFolderOfItsOwn) {
  base::TempDir t;
  // Neither "state" nor "prompts" exists yet, so the write has to make both levels.
  const std::string dir = t.Join("state/prompts");
  auto path = WritePromptFile(dir, "abc-1", "pass: hunter2\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir + "/abc-1.md");
  EXPECT_EQ(base::ReadFile(*path).value_or(""), "pass: hunter2\n");
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // Never replaced: the same id again is refused.
  EXPECT_FALSE(WritePromptFile(dir, "abc-1", "other"));
  EXPECT_EQ(base::ReadFile(*path).value_or(""), "pass: hunter2\n");
  // A folder of ours made looser is made private again.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(WritePromptFile(dir, "abc-2", "x"));
  EXPECT_EQ(modeOf(dir), 0700u);

  // These are refused with an exact message. 65 characters is one past the longest id.
  struct Case {
    std::string dir, id, err;
  } refused[] = {
      {"relative/prompts", "a", "prompt folder relative/prompts is not an absolute path"},
      {dir, "../a", "invalid prompt id"},
      {dir, "", "invalid prompt id"},
      {dir, std::string(65, 'a'), "invalid prompt id"},
  };
  for (const auto& c : refused) {
    auto r = WritePromptFile(c.dir, c.id, "x");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A link in the folder's place, or a folder another user owns, takes no
  // prompt.
  ASSERT_EQ(::symlink(dir.c_str(), t.Join("link").c_str()), 0);
  EXPECT_FALSE(WritePromptFile(t.Join("link"), "b", "x"));
  // Giving a folder to another user takes root. Its mode is 0700, so the owner alone is the reason
  // for the refusal.
  if (::geteuid() == 0) {
    const std::string theirs = t.Join("theirs");
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto r = WritePromptFile(theirs, "b", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), theirs + ": not a private directory");
    EXPECT_FALSE(base::FileExists(theirs + "/b.md"));
  }
}

// At a daemon's start: the prompt files from before it go, whatever else
// is there stays, and a folder not ours alone is not touched.
TEST(PromptFile, StaleOnesClearedAtStart) {
  base::TempDir t;
  const std::string dir = t.Join("prompts");
  ASSERT_TRUE(WritePromptFile(dir, "old", "x"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/notes.txt", "x", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(t.Join("outside.md"), "x", 0600));
  // The link and the folder carry the ".md" ending but are not regular files, so both must
  // survive, as must the link's target.
  ASSERT_EQ(::symlink(t.Join("outside.md").c_str(), (dir + "/link.md").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(dir + "/sub.md", 0700));
  const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const char* f : {"/old.md", "/notes.txt", "/sub.md"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + f).c_str(), hour_ago, 0), 0);
  }
  // Without AT_SYMLINK_NOFOLLOW this would age outside.md and leave the link itself new.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/link.md").c_str(), hour_ago, AT_SYMLINK_NOFOLLOW), 0);
  // The cutoff lies between the files aged by 3600 seconds and the one written next, with a minute
  // to spare for coarse file times.
  const auto start = std::chrono::system_clock::now() - 60s;
  ASSERT_TRUE(WritePromptFile(dir, "new", "x"));

  // Not ours alone: left as it is.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Mode 0755 makes the folder not private, so nothing goes even though old.md is old enough.
  EXPECT_EQ(ClearStalePrompts(dir, start), 0u);
  EXPECT_TRUE(base::FileExists(dir + "/old.md"));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  EXPECT_EQ(ClearStalePrompts(dir, start), 1u);
  std::set<std::string> left;
  for (const char* f : {"old.md", "new.md", "notes.txt", "link.md", "sub.md"}) {
    struct stat st{};
    if (::lstat((dir + "/" + f).c_str(), &st) == 0) left.insert(f);
  }
  EXPECT_EQ(left, (std::set<std::string>{"new.md", "notes.txt", "link.md", "sub.md"}));
  EXPECT_TRUE(base::FileExists(t.Join("outside.md")));
  // A missing folder counts as nothing to clear.
  EXPECT_EQ(ClearStalePrompts(t.Join("missing"), start), 0u);
}

}  // namespace
}  // namespace quorvance::localmodel
