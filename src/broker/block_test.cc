/*
 * Checks the block list's lookups, kill rules, audit entries and log lines without signalling a
 * real process. The signal hook just notes its call and returns an errno that the test picks, and
 * the broker's pid is a made-up 777. A new Fixture for each case keeps the maps and records apart.
 */
#include "broker/block.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

namespace quorvance::broker {
namespace {

// Overrides only Append, so the entries that Block makes through the base class's Block method end
// up here as well. Entries returns a copy taken under the lock.
class RecordingAppender : public audit::Appender {
 public:
  base::Status Append(audit::Entry e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    return base::Ok();
  }
  std::vector<audit::Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<audit::Entry> entries_;
};

// Given as broker_pid, so the refusal can be tested without using the test process's own pid.
constexpr pid_t kBrokerPID = 777;

struct Fixture {
  std::shared_ptr<RecordingAppender> audit = std::make_shared<RecordingAppender>();
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  std::vector<std::pair<pid_t, int>> kills;
  // What the signal hook returns, 0 for success. It is read at the time of the call, so a test may
  // set it after building the Fixture.
  int kill_errno = 0;
  // Declared last because it is built from audit and sink. Its hook captures this, so a Fixture
  // has to stay where it was built.
  Block block{audit, base::Logger(sink, base::Level::kDebug),
              BlockHooks{.sigkill =
                             [this](pid_t pid, int sig) {
                               kills.emplace_back(pid, sig);
                               return kill_errno;
                             },
                         .broker_pid = kBrokerPID}};
};

// Either match alone is enough: pid 1234 is blocked with a different program, and pid 99 is
// blocked when it runs the listed one.
TEST(Block, AddBlocksPidAndProgram) {
  Fixture f;
  ASSERT_TRUE(f.block.Add(1234, "/opt/agent/bin/tool").has_value());
  struct Case {
    uint32_t pid;
    const char* binary;
    bool want;
  } cases[] = {
      {1234, "", true},
      {99, "/opt/agent/bin/tool", true},
      {99, "/opt/agent/bin/other", false},
      {99, "", false},
      {1234, "/opt/agent/bin/other", true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.block.IsBlocked(c.pid, c.binary), c.want) << c.pid << " " << c.binary;

  ASSERT_EQ(f.kills.size(), 1u);
  EXPECT_EQ(f.kills[0], (std::pair<pid_t, int>{1234, SIGKILL}));
  const std::string hash = hashBinary("/opt/agent/bin/tool");
  EXPECT_EQ(hash.size(), 64u);
  auto entries = f.audit->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "block");
  EXPECT_EQ(entries[0].scope, "operator");
  EXPECT_EQ(entries[0].target, "/opt/agent/bin/tool");
  EXPECT_EQ(entries[0].reason, "passkey-block");
  EXPECT_EQ(entries[0].pid, 1234u);
  EXPECT_EQ(entries[0].binary_hash, hash);
  EXPECT_TRUE(f.sink->Contains("msg=\"agent blocked\" pid=1234 binary=/opt/agent/bin/tool binary_hash=" +
                               hash.substr(0, 12)))
      << f.sink->Text();

  // Lifting the program's block leaves the pid blocked.
  EXPECT_TRUE(f.block.Remove("/opt/agent/bin/tool"));
  EXPECT_FALSE(f.block.IsBlocked(99, "/opt/agent/bin/tool"));
  EXPECT_TRUE(f.block.IsBlocked(1234, ""));
  EXPECT_FALSE(f.block.Remove("/opt/agent/bin/tool"));
  EXPECT_TRUE(f.sink->Contains("msg=\"agent un-blocked\" binary=/opt/agent/bin/tool"));
}

TEST(Block, RefusesTheBrokerItself) {
  Fixture f;
  auto st = f.block.Add(kBrokerPID, "/usr/bin/quorvance");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "refusing to block the broker's own PID");
  EXPECT_TRUE(f.kills.empty());
  EXPECT_TRUE(f.audit->Entries().empty());
  // Add refused before it touched the maps, so neither the pid nor the path is blocked.
  EXPECT_FALSE(f.block.IsBlocked(kBrokerPID, "/usr/bin/quorvance"));
}

// In each row Add succeeds and the pid is listed; only the signal and the warning differ. The
// value 0x80000001 would become the negative pid_t -2147483647, so like 0 it must not reach the
// hook.
TEST(Block, KillOutcomes) {
  struct Case {
    const char* name;
    uint32_t pid;
    int kill_errno;
    bool killed;
    const char* warning;  // empty: none
  } cases[] = {
      {"exited process: recorded, no warning", 4321, ESRCH, true, ""},
      {"kill refused: still blocked", 4321, EPERM, true, "SIGKILL failed (block map still updated)"},
      // kill(0) and kill(-n) signal whole process groups, the daemon's own among them.
      {"pid 0", 0, 0, false, "SIGKILL skipped"},
      {"pid above INT_MAX", 0x80000001u, 0, false, "SIGKILL skipped"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.kill_errno = c.kill_errno;
    ASSERT_TRUE(f.block.Add(c.pid, "").has_value()) << c.name;
    EXPECT_TRUE(f.block.IsPID(c.pid)) << c.name;
    EXPECT_EQ(f.kills.size(), c.killed ? 1u : 0u) << c.name;
    if (*c.warning) {
      EXPECT_TRUE(f.sink->Contains(c.warning)) << c.name << "\n" << f.sink->Text();
    } else {
      EXPECT_FALSE(f.sink->Contains("level=WARN")) << c.name << "\n" << f.sink->Text();
    }
    // An empty path blocks only the pid.
    EXPECT_TRUE(f.block.List().empty()) << c.name;
    // Without a path no hash is made, and the field stays empty.
    EXPECT_EQ(f.audit->Entries().at(0).binary_hash, "") << c.name;
  }
}

// The second "/a/tool" must not overwrite the first, so its entry keeps pid 11 from Add, while
// "/m/tool" has pid 0.
TEST(Block, ListAddBinaryAndForget) {
  Fixture f;
  ASSERT_TRUE(f.block.Add(10, "/z/tool").has_value());
  ASSERT_TRUE(f.block.Add(11, "/a/tool").has_value());
  f.block.AddBinary("/m/tool");
  f.block.AddBinary("/a/tool");  // already blocked: kept as it is
  f.block.AddBinary("");
  auto list = f.block.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].binary, "/a/tool");
  EXPECT_EQ(list[0].pid, 11u);
  EXPECT_EQ(list[1].binary, "/m/tool");
  EXPECT_EQ(list[1].pid, 0u);
  EXPECT_EQ(list[2].binary, "/z/tool");
  EXPECT_EQ(f.kills.size(), 2u);  // a program block kills nothing

  auto entries = f.audit->Entries();
  // Four entries for three programs: two from Add and two from AddBinary, since the repeated
  // "/a/tool" is recorded again and the empty path is not.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].reason, "pre-emptive admin-ui block");
  EXPECT_EQ(entries[2].pid, 0u);
  EXPECT_EQ(entries[2].target, "/m/tool");

  EXPECT_EQ(f.block.PIDCount(), 2u);
  f.block.ForgetPID(10);
  EXPECT_FALSE(f.block.IsPID(10));
  EXPECT_EQ(f.block.PIDCount(), 1u);
}

// Add has to work with a null audit log. With resolve_binary unset, ResolveBinary reads /proc for
// the test process itself, and pid -1 has no entry there, which gives "".
TEST(Block, WithoutAuditLogAndDefaultResolver) {
  Block b(nullptr, base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kInfo),
          BlockHooks{.sigkill = [](pid_t, int) { return 0; }, .broker_pid = 1});
  EXPECT_TRUE(b.Add(5, "/x").has_value());
  EXPECT_TRUE(b.IsBinary("/x"));
  EXPECT_FALSE(b.IsBinary(""));
  EXPECT_FALSE(b.ResolveBinary(getpid()).empty());
  EXPECT_EQ(defaultResolveBinary(-1), "");
  // A link and its target are different keys.
  EXPECT_NE(hashBinary("/usr/bin/python3"), hashBinary("/usr/bin/python3.11"));
}

}  // namespace
}  // namespace quorvance::broker
