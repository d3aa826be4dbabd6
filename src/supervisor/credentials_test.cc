#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

// The unit's credentials become the agent's variables; anything that is not
// a plain, bounded file with a variable's name stays out.
TEST(ExportUnitCredentials, OnlyPlainFilesWithVariableNames) {
  base::TempDir creds, elsewhere;
  ASSERT_TRUE(base::WriteFileAtomic(creds.Join("GEMINI_API_KEY"), "sk-one"));
  ASSERT_TRUE(base::WriteFileAtomic(creds.Join("QUORVANCE_AGENT_KEY"), "agent key\nline two"));
  ASSERT_TRUE(base::WriteFileAtomic(creds.Join("BAD-NAME"), "x"));
  ASSERT_TRUE(base::WriteFileAtomic(creds.Join("QV_CRED_BIG"), std::string((64 << 10) + 1, 'b')));
  ASSERT_TRUE(base::WriteFileAtomic(creds.Join("QV_CRED_NUL"), std::string("a\0b", 3)));
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere.Join("f"), "linked"));
  ASSERT_EQ(::symlink(elsewhere.Join("f").c_str(), creds.Join("QV_CRED_LINK").c_str()), 0);
  ASSERT_EQ(::mkfifo(creds.Join("QV_CRED_FIFO").c_str(), 0600), 0);
  for (const char* v : {"GEMINI_API_KEY", "QUORVANCE_AGENT_KEY", "QV_CRED_BIG", "QV_CRED_NUL", "QV_CRED_LINK",
                        "QV_CRED_FIFO"}) {
    ::unsetenv(v);
  }
  ::setenv("CREDENTIALS_DIRECTORY", creds.path().c_str(), 1);
  EXPECT_EQ(ExportUnitCredentials(), 2u);
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_STREQ(::getenv("GEMINI_API_KEY"), "sk-one");
  EXPECT_STREQ(::getenv("QUORVANCE_AGENT_KEY"), "agent key\nline two");
  for (const char* v : {"QV_CRED_BIG", "QV_CRED_NUL", "QV_CRED_LINK", "QV_CRED_FIFO"}) EXPECT_EQ(::getenv(v), nullptr) << v;
  ::unsetenv("GEMINI_API_KEY");
  ::unsetenv("QUORVANCE_AGENT_KEY");
  EXPECT_EQ(ExportUnitCredentials(), 0u);
}

}  // namespace
}  // namespace quorvance::supervisor
