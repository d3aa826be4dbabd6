#include "daemon/state_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"

namespace quorvance::daemon {
namespace {

// Whoever can open the lock file can hold it: it is the daemon's alone,
// whether it is new or left readable by an earlier version.
TEST(StateLock, FileIsTheDaemonsAlone) {
  struct Case {
    const char* name;
    bool existing;
  } cases[] = {{"new", false}, {"left readable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string path = dir.Join("serve.lock");
    if (c.existing) {
      ASSERT_TRUE(base::WriteFileAtomic(path, "1\n", 0644));
    }
    {
      auto lock = StateLock::Take(dir.path());
      ASSERT_TRUE(lock) << lock.error().message();
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      auto second = StateLock::Take(dir.path());
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "already running (pid " + std::to_string(::getpid()) + ")");
    }
    EXPECT_TRUE(StateLock::Take(dir.path()));
  }
}

}  // namespace
}  // namespace quorvance::daemon
