// Telemetry from a real `quorvance serve` to an independent client: Python
// grpcio, with stubs generated from the project's schema, talks through a
// byte stream of a paired console's peer link, and follows the daemon's own
// signed audit log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "org/roster.h"
#include "org/testing.h"
#include "org_daemon.h"

namespace quorvance::it_telemetry {
namespace {

using org::testing::KeyFromSeed;
using org::testing::OrgFixture;
using testing::Ask;
using testing::Console;
using testing::OrgDaemon;
using transport::mux::Op;

TEST(Telemetry, AGrpcioClientFollowsTicksAndTheAuditLogOverThePeerLink) {
  OrgFixture f;
  Console admin;
  OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  // 45 enrolments: more than the replay's 40 entries.
  for (int i = 1; i <= 45; ++i) {
    f.roster.members->push_back(f.MakeMember("m" + std::to_string(i), KeyFromSeed(i), org::testing::Transport(i)));
  }
  auto j = Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_TRUE(j.is_object() && !j.contains("error")) << j << d.Log();
  ASSERT_EQ(d.CountAudit("member.enrolled"), 45u);

  base::TempDir work;
  std::string sock = work.Join("telemetry.sock");
  ASSERT_TRUE(admin.ExposeStream("telemetry", sock));
  pid_t py = testing::Spawn({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/integration/telemetry_client.py",
                             std::string(QV_SOURCE_DIR) + "/src/telemetry", sock, work.path(), "40"},
                            {}, work.Join("client.err"));
  ASSERT_GT(py, 0);
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(work.Join("replayed")); }))
      << base::ReadFile(work.Join("client.err")).value_or("") << d.Log();
  // One more entry, written by the daemon after the replay.
  f.roster.members->push_back(f.MakeMember("late", KeyFromSeed(99), org::testing::Transport(99)));
  j = Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_TRUE(j.is_object() && !j.contains("error")) << j;
  int status = testing::WaitExit(py);
  EXPECT_EQ(status, 0) << base::ReadFile(work.Join("client.err")).value_or("") << d.Log();
}

}  // namespace
}  // namespace quorvance::it_telemetry
