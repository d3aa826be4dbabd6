#include "daemon/audit_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "base/fs.h"
#include "crypto/crypto.h"

namespace quorvance::daemon {
namespace {

class AuditOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { log_path_ = dir_.Join("state/audit.log"); }

  // One daemon run: pick the key, open, append n entries, close.
  AuditSignKey run(std::string_view keychain, int n) {
    auto key = PickAuditSignKey(keychain, log_path_, logger_);
    auto log = OpenAuditSealed(logger_, key, log_path_);
    EXPECT_TRUE(log.has_value()) << log.error().message();
    if (!log) return key;
    for (int i = 0; i < n; i++) {
      audit::Entry e;
      e.kind = "run.entry";
      EXPECT_TRUE((*log)->Append(e));
    }
    EXPECT_TRUE((*log)->Close());
    return key;
  }
  void expectVerifies(uint64_t want) {
    auto v = audit::Verify(log_path_);
    EXPECT_TRUE(v.status) << v.status.error().message();
    EXPECT_EQ(v.last_good, want);
  }
  std::string keyFile() const { return log_path_ + ".key"; }

  base::TempDir dir_;
  std::string log_path_;
  std::shared_ptr<base::MemoryLogSink> logs_ = std::make_shared<base::MemoryLogSink>();
  base::Logger logger_{logs_, base::Level::kDebug};
};

TEST_F(AuditOpenTest, PicksKeychainKeyOrPersistentHostKey) {
  const std::string keychain = crypto::Ed25519Generate().private_key;
  struct Case {
    const char* name;
    std::string keychain;
    bool hardware_rooted;
  };
  const Case cases[] = {
      {"keychain key", keychain, true},
      {"no keychain", "", false},
      {"keychain key of the wrong size", keychain.substr(0, 32), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base::DirName(log_path_));
    auto first = PickAuditSignKey(c.keychain, log_path_, logger_);
    auto again = PickAuditSignKey(c.keychain, log_path_, logger_);
    EXPECT_EQ(first.hardware_rooted, c.hardware_rooted);
    ASSERT_EQ(first.key.size(), 64u);
    EXPECT_EQ(again.key, first.key);
    if (c.hardware_rooted) {
      EXPECT_EQ(first.key, keychain);
      EXPECT_FALSE(base::FileExists(keyFile()));
    } else {
      EXPECT_EQ(*base::ReadFile(keyFile()), first.key);
      struct stat st {};
      ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }

  ASSERT_TRUE(base::WriteFileAtomic(keyFile(), "short", 0600));
  auto bad = PickAuditSignKey("", log_path_, logger_);
  EXPECT_TRUE(bad.key.empty());
  EXPECT_TRUE(logs_->Contains("audit log disabled"));
  EXPECT_FALSE(OpenAuditSealed(logger_, bad, log_path_));
}

TEST_F(AuditOpenTest, UnsealedHostHistoryVerifiesAcrossRestarts) {
  auto k1 = run("", 2);
  auto k2 = run("", 3);
  EXPECT_EQ(k1.key, k2.key);
  expectVerifies(5);
  EXPECT_TRUE(base::FileExists(keyFile()));
  EXPECT_FALSE(logs_->Contains("hardware-rooted"));
  struct stat st {};
  ASSERT_EQ(::stat(base::DirName(log_path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AuditOpenTest, HardwareRootedKeyRetiresHostKey) {
  run("", 3);
  auto hw = crypto::Ed25519Generate().private_key;
  run(hw, 1);
  EXPECT_FALSE(base::FileExists(keyFile()));
  EXPECT_EQ(*base::ReadFile(log_path_ + ".pub"), hw.substr(32));
  expectVerifies(4);
  EXPECT_TRUE(logs_->Contains("migrating audit log: re-signing every existing entry under hardware-rooted key"));
  EXPECT_TRUE(logs_->Contains("legacy audit key removed; audit log is now hardware-rooted"));
}

// A key mismatch never leaves the daemon unaudited: the old chain moves
// aside with its own public key and a new chain starts under the current key.
TEST_F(AuditOpenTest, KeyMismatchMovesTheOldLogAsideAndStartsANewChain) {
  struct Case {
    const char* name;
    std::function<void()> before_restart;
    std::string first_keychain;
  };
  const std::string hw = crypto::Ed25519Generate().private_key;
  const Case cases[] = {
      {"host key lost", [&] { std::filesystem::remove(keyFile()); }, ""},
      {"host key replaced", [&] { ASSERT_TRUE(base::WriteFileAtomic(keyFile(), crypto::Ed25519Generate().private_key)); }, ""},
      {"log of a keychain key, host now unsealed", [] {}, hw},
  };
  size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base::DirName(log_path_));
    run(c.first_keychain, 2);
    const auto old_pub = *base::ReadFile(log_path_ + ".pub");
    c.before_restart();
    run("", 1);
    expectVerifies(2);  // the entry that says why a new chain began, then the run's

    std::vector<std::string> moved;
    for (auto& f : std::filesystem::directory_iterator(base::DirName(log_path_))) {
      std::string name = f.path().filename();
      if (std::regex_match(name, std::regex(R"(audit\.log\.[0-9]+)"))) moved.push_back(f.path());
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*base::ReadFile(moved[0] + ".pub"), old_pub);
    auto v = audit::Verify(moved[0]);
    EXPECT_TRUE(v.status) << v.status.error().message();
    EXPECT_EQ(v.last_good, 2u);
    size_t n = 0;
    for (const auto& l : logs_->Lines()) {
      n += l.find("level=ERROR msg=\"audit log cannot continue under this daemon's signing key; moved it aside and "
                  "started a new chain\" path=" + log_path_ + " moved_to=") != std::string::npos;
    }
    EXPECT_EQ(n, ++reported) << logs_->Text();
    EXPECT_TRUE(logs_->Contains("moved_to=" + moved[0] + " moved_pub=" + moved[0] + ".pub")) << logs_->Text();
  }
}

// Whatever made the old chain unusable, the new chain's first entry names
// where it went and why, so the break itself is audited.
TEST_F(AuditOpenTest, NewChainStartsWithAnEntrySayingWhy) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string reason;  // prefix of the first entry's reason
    std::string logged;
  };
  const Case cases[] = {
      {"a middle line cannot be read",
       [&] {
         auto text = *base::ReadFile(log_path_);
         text.insert(text.find('\n') + 1, "{\"seq\":2,garbage\n");
         ASSERT_TRUE(base::WriteFileAtomic(log_path_, text, 0600));
       },
       "scan existing audit log: entry after seq=1 cannot be read: ",
       "audit log is damaged; moved it aside and started a new chain"},
      {"host key replaced",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(keyFile(), crypto::Ed25519Generate().private_key)); },
       "audit log " + log_path_ + " is signed with a different key",
       "audit log cannot continue under this daemon's signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base::DirName(log_path_));
    run("", 2);
    const auto old_text = *base::ReadFile(log_path_);
    c.damage();
    const auto damaged_text = *base::ReadFile(log_path_);
    run("", 1);
    expectVerifies(2);

    auto r = audit::Read(log_path_, std::nullopt, std::nullopt, {}, 0);
    ASSERT_TRUE(r.status) << r.status.error().message();
    ASSERT_EQ(r.entries.size(), 2u);
    const auto& first = r.entries[0];
    EXPECT_EQ(first.kind, kNewChainKind);
    EXPECT_EQ(first.reason.rfind(c.reason, 0), 0u) << first.reason;
    EXPECT_EQ(*base::ReadFile(first.target), damaged_text);
    EXPECT_TRUE(base::FileExists(first.target + ".pub"));
    EXPECT_TRUE(logs_->Contains(c.logged)) << logs_->Text();
    EXPECT_TRUE(logs_->Contains("moved_to=" + first.target)) << logs_->Text();
  }
}

// A link at the log's place is refused before the log is read, migrated or
// moved, whatever the key.
TEST_F(AuditOpenTest, SymbolicLinkIsRefusedBeforeAnythingTouchesIt) {
  run("", 2);
  const std::string victim = dir_.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, *base::ReadFile(log_path_), 0600));
  const auto victim_text = *base::ReadFile(victim);
  std::filesystem::remove(log_path_);
  ASSERT_EQ(::symlink(victim.c_str(), log_path_.c_str()), 0);
  const std::string hw = crypto::Ed25519Generate().private_key;
  for (const auto& key : {AuditSignKey{*base::ReadFile(keyFile()), false}, AuditSignKey{hw, true},
                          AuditSignKey{crypto::Ed25519Generate().private_key, false}}) {
    auto log = OpenAuditSealed(logger_, key, log_path_);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "open " + log_path_ + ": refusing a symbolic link");
    EXPECT_EQ(*base::ReadFile(victim), victim_text);
    EXPECT_TRUE(std::filesystem::is_symlink(log_path_));
    EXPECT_TRUE(base::FileExists(keyFile()));
  }
}

TEST_F(AuditOpenTest, BadLegacyKeyOrFailedMigrationLeavesEverythingAlone) {
  run("", 2);
  const auto log_before = *base::ReadFile(log_path_);
  const auto hw = AuditSignKey{crypto::Ed25519Generate().private_key, true};

  struct Case {
    const char* name;
    std::string key_file;  // content put in "<log>.key"
    std::string message;   // prefix of the error
  };
  const Case cases[] = {
      {"32-byte key file", std::string(32, 'k'), "legacy audit key at " + log_path_ + ".key has wrong size"},
      {"key that did not sign the log", crypto::Ed25519Generate().private_key,
       "audit migrate: audit migrate: existing log fails verify under oldKey: seq=1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(keyFile(), c.key_file, 0600));
    auto log = OpenAuditSealed(logger_, hw, log_path_);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message().rfind(c.message, 0), 0u) << log.error().message();
    EXPECT_EQ(*base::ReadFile(keyFile()), c.key_file);
    EXPECT_EQ(*base::ReadFile(log_path_), log_before);
  }
  EXPECT_FALSE(logs_->Contains("legacy audit key removed"));
}

}  // namespace
}  // namespace quorvance::daemon
