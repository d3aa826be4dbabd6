// The wrapper log's file and path, and the thread-group lookup.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "supervisor/run_testing.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

TEST(Run, WrapperLogIsPrivateAndRefusesLinks) {
  base::TempDir dir;
  std::string path = dir.Join("run.log");
  auto fd = OpenWrapperLog(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  close(*fd);
  // An existing log is taken over private and empty.
  ASSERT_TRUE(base::WriteFileAtomic(path, "old", 0644).has_value());
  fd = OpenWrapperLog(path);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  close(*fd);
  // A link in its place is refused and its target left alone.
  std::string target = dir.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep", 0644).has_value());
  std::string link = dir.Join("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto bad = OpenWrapperLog(link);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(*base::ReadFile(target), "keep");
  // Through the command: the error, and no agent started.
  auto r = base::RunProcess(base::RunOptions{.argv = {kBinary, "run", "--log", link, "--", "true"}});
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("quorvance run: open log: "), std::string::npos) << r->err;
  EXPECT_EQ(*base::ReadFile(target), "keep");
}

TEST(Run, TidToTgidAndWrapperLogPath) {
  EXPECT_EQ(TidToTgid(getpid()), getpid());
  EXPECT_EQ(TidToTgid(999999999), 999999999);
  base::TempDir dir;
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  const std::string name = "run-" + std::to_string(getpid()) + ".log";
  // Under the state directory in use, whichever it is.
  ASSERT_TRUE(base::MakeDirs(dir.Join("state"), 0750));
  auto p = WrapperLogPath("", dir.Join("state"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, dir.Join("state/run/" + name));
  // The logs' folders are the user's alone, made so when found open.
  auto mode = [](const std::string& d) {
    struct stat st {};
    return stat(d.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
  };
  EXPECT_EQ(mode(dir.Join("state/run")), 0700u);
  ASSERT_EQ(chmod(dir.Join("state/run").c_str(), 0755), 0);
  ASSERT_TRUE(WrapperLogPath("", dir.Join("state")).has_value());
  EXPECT_EQ(mode(dir.Join("state/run")), 0700u);
  // One this process cannot write sends it to the user's own state folder.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), "x"));
  p = WrapperLogPath("", dir.Join("file"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, dir.path() + "/quorvance/" + name);
  EXPECT_EQ(mode(dir.path() + "/quorvance"), 0700u);
  // A link in the folder's place is not followed.
  base::TempDir other;
  setenv("XDG_STATE_HOME", other.path().c_str(), 1);
  ASSERT_EQ(symlink(dir.path().c_str(), other.Join("quorvance").c_str()), 0);
  EXPECT_FALSE(WrapperLogPath("", dir.Join("file")).has_value());
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(*WrapperLogPath("/x/y.log", "/var/lib/quorvance"), "/x/y.log");
}

}  // namespace
}  // namespace quorvance::supervisor
