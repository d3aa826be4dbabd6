// `audit verify` through the real binary.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "audit/log.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "runner.h"
#include "crypto/crypto.h"

namespace quorvance::it_audit_verify {
namespace {

using testing::kBinary;
using testing::Runner;

// Builds small signed audit logs and runs the real binary's `audit verify` over them, checking
// exit code, stdout and stderr. writeLog fills a log through audit::Log with a key made for that
// one call, so an entry edited afterwards is never signed again. The test reads such a file back,
// damages its second entry and expects the failure to point at it; then come paths that cannot be
// read and wrong command lines.
void writeLog(const std::string& path, int entries) {
  auto key = crypto::Ed25519Generate();
  auto log = audit::Log::Open(path, key.private_key);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  for (int i = 0; i < entries; ++i) {
    audit::Entry e;
    e.kind = "approved.once";
    e.agent_id = "agent-" + std::to_string(i);
    ASSERT_TRUE((*log)->Append(e).has_value());
  }
  ASSERT_TRUE((*log)->Close().has_value());
}

TEST(AuditCommand, VerifyGoodAndTamperedLogs) {
  Runner run;
  // Written as audit.log in the state directory because `audit verify` without --log reads that
  // path.
  writeLog(run.state.Join("audit.log"), 3);
  auto good = run({"audit", "verify"});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out, "audit verify OK: 3 entries, hash chain intact, all signatures valid\n");

  // The same log elsewhere, with the second entry's agent changed.
  base::TempDir other;
  const std::string tampered = other.Join("audit.log");
  writeLog(tampered, 3);
  auto text = base::ReadFile(tampered);
  ASSERT_TRUE(text.has_value());
  // Agents are numbered from 0, so agent-1 belongs to the second entry, which verify calls seq=1.
  // Offset 6 is the digit after "agent-": the entry now says agent-7, with its length and its JSON
  // syntax unharmed.
  size_t at = text->find("agent-1");
  ASSERT_NE(at, std::string::npos);
  (*text)[at + 6] = '7';
  ASSERT_TRUE(base::WriteFileAtomic(tampered, *text, 0600));
  auto bad = run({"audit", "verify", "--log", tampered});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("audit verify FAILED at seq=1: ")) << bad.err;

  // A member repeated before the real one decodes to the signed entry, but
  // the bytes a reader sees are not the bytes that were signed.
  base::TempDir forged_dir;
  const std::string forged = forged_dir.Join("audit.log");
  writeLog(forged, 3);
  auto ftext = *base::ReadFile(forged);
  size_t second = ftext.find('\n') + 1;
  ftext.insert(ftext.find("\"agent_id\"", second), "\"agent_id\":\"FORGED\",");
  ASSERT_TRUE(base::WriteFileAtomic(forged, ftext, 0600));
  auto noncanon = run({"audit", "verify", "--log", forged});
  EXPECT_EQ(noncanon.exit_code, 1);
  EXPECT_EQ(noncanon.err, "audit verify FAILED at seq=1: line 2 is not in canonical form\n");

  // A log that cannot be read is named with the cause, not reported as a
  // chain that failed.
  base::TempDir odd;
  ASSERT_TRUE(base::MakeDirs(odd.Join("dir.log"), 0700));
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so the
  // command has to refuse it without waiting.
  ASSERT_EQ(::mkfifo(odd.Join("fifo.log").c_str(), 0600), 0);
  struct Unreadable {
    std::string path, err;
  } unreadable[] = {
      {odd.Join("missing.log"), "audit verify: open " + odd.Join("missing.log") + ": No such file or directory\n"},
      {odd.Join("dir.log"), "audit verify: open " + odd.Join("dir.log") + ": Is a directory\n"},
      {odd.Join("fifo.log"), "audit verify: open " + odd.Join("fifo.log") + ": not a regular file\n"},
  };
  for (const auto& c : unreadable) {
    auto r = run({"audit", "verify", "--log", c.path});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A new Runner has no log in its state directory: a missing default log is an error, not an
  // empty log that passes.
  Runner fresh;
  auto none = fresh({"audit", "verify"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "audit verify: open " + fresh.state.Join("audit.log") + ": No such file or directory\n");

  const std::string kUsage =
      "usage: quorvance audit verify [--log <path>]\n\nverify checks the audit log's hash chain and every entry's "
      "signature.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"audit"}, kUsage},
      {{"audit", "check"}, "unknown audit subcommand: check\n" + kUsage},
  };
  // Command line mistakes exit with 2, while a verification that fails or cannot start exits with
  // 1.
  for (const auto& c : usage) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace quorvance::it_audit_verify
