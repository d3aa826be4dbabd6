#include "broker/quarantine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing.h"
#include "base/write_fault_testing.h"
#include "broker/testing.h"
#include "enforcer/noop/noop.h"
#include "policy/engine.h"
#include "seal/envelope.h"
#include "seal/keychain.h"

namespace quorvance::broker {
namespace {

using testing::RecordingAudit;

class RecordingKernel : public KernelMap {
 public:
  base::Status AddQuarantineBinary(const std::string& p) override { return record("add " + p); }
  base::Status RemoveQuarantineBinary(const std::string& p) override { return record("remove " + p); }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool fail = false;

 private:
  base::Status record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
    if (fail) return base::Fail("map full");
    return base::Ok();
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

std::shared_ptr<seal::Sealer> testSealer() {
  auto kc = seal::Derive(std::string(32, 'k'));
  return std::make_shared<seal::EnvelopeSealer>(kc->ConfigKEK);
}

struct Rig {
  base::TempDir dir;
  std::string path = dir.Join("state/quarantine.json");
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<RecordingKernel> kernel = std::make_shared<RecordingKernel>();
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  std::vector<std::pair<pid_t, int>> kills;
  std::string shells = dir.Join("shells");

  Rig() { (void)base::WriteFileAtomic(shells, "# shells\n/bin/sh\n" + dir.Join("myshell") + "\n"); }

  base::Result<std::shared_ptr<Quarantine>> open(std::shared_ptr<seal::Sealer> sealer = nullptr) {
    QuarantineHooks h;
    h.sigkill = [this](pid_t p, int s) {
      kills.emplace_back(p, s);
      return 0;
    };
    h.shells_file = shells;
    return Quarantine::New(path, audit, base::Logger(sink, base::Level::kDebug), kernel, std::move(sealer), h);
  }
  // A program of our own (not a system one) that the list may hold.
  std::string program(const std::string& name) {
    std::string p = dir.Join(name);
    (void)base::WriteFileAtomic(p, "#!/bin/true\n", 0755);
    return p;
  }
};

TEST(Quarantine, LoadForms) {
  auto sealer = testSealer();
  auto sealed = [&](std::string_view label, std::string_view doc) { return *sealer->Seal(doc, label); };
  const std::string entry = R"({"binary":"/opt/a","binary_hash":"h-a","pid":7,"quarantined_at":"2026-01-02T03:04:05Z"})";
  struct Case {
    std::string name;
    std::string content;  // "<absent>": no file
    bool with_sealer;
    std::string want_error;  // "" for success
    std::vector<std::string> want_binaries;
  };
  const Case kCases[] = {
      {"missing file", "<absent>", false, "", {}},
      {"blanks only", " \n\t\r\n", false, "load quarantine: quarantine.json is empty", {}},
      {"newer version", R"({"version":2,"entries":[]})", false,
       "load quarantine: quarantine file version 2 newer than this binary supports (1) — upgrade quorvance", {}},
      {"sealed without sealer", sealed(kQuarantineLabel, R"({"version":1})"), false,
       "load quarantine: quarantine.json is sealed but no passkey unsealed at startup; rerun without --no-seal or "
       "tap a passkey",
       {}},
      {"wrong label", sealed("quorvance/peer-identity.v1xx", R"({"version":1})"), true,
       "load quarantine: quarantine envelope has wrong associated_data \"quorvance/peer-identity.v1xx\" (want "
       "\"quorvance/quarantine.json/v1\") — possible replay of a different sealed file",
       {}},
      {"truncated envelope", sealed(kQuarantineLabel, R"({"version":1})").substr(0, 60), true,
       "load quarantine: decrypt quarantine envelope: ", {}},
      {"neither", "version: 1\n", false,
       "load quarantine: quarantine.json is neither a sealed envelope nor plaintext JSON", {}},
      {"undecodable", "{\"version\":1,", false, "load quarantine: decode \"", {}},
      {"entries not a list", R"({"entries":{}})", false, "load quarantine: decode \"", {}},
      {"legacy plaintext", "\n  {\"version\":1,\"entries\":[" + entry + "]}", false, "", {"/opt/a"}},
      {"sealed", sealed(kQuarantineLabel, "{\"version\":1,\"entries\":[" + entry + "]}"), true, "", {"/opt/a"}},
      {"incomplete and duplicate entries",
       R"({"entries":[{"binary":"/opt/x","binary_hash":""},{"binary_hash":"h-y"},)"
       R"({"binary":"/opt/old","binary_hash":"h-d"},{"binary":"/opt/new","binary_hash":"h-d"}]})",
       false, "", {"/opt/new"}},
      {"system program in an older file", R"({"entries":[{"binary":"/usr/bin/bash","binary_hash":"h-b"}]})", false,
       "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.content != "<absent>") {
      ASSERT_TRUE(base::MakeDirs(base::DirName(rig.path), 0700));
      ASSERT_TRUE(base::WriteFileAtomic(rig.path, c.content));
    }
    auto q = rig.open(c.with_sealer ? sealer : nullptr);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(q);
      EXPECT_TRUE(q.error().message().starts_with(c.want_error)) << q.error().message();
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    std::vector<std::string> got;
    for (const auto& e : (*q)->List()) got.push_back(e.binary);
    EXPECT_EQ(got, c.want_binaries);
    std::vector<std::string> want_kernel;
    for (const auto& b : c.want_binaries) want_kernel.push_back("add " + b);
    EXPECT_EQ(rig.kernel->Calls(), want_kernel);
    EXPECT_EQ(rig.sink->Contains("legacy plaintext format"), c.content.starts_with("{") || c.content.starts_with("\n"));
  }
}

TEST(Quarantine, RefusesLargeFileWithoutReadingIt) {
  Rig rig;
  ASSERT_TRUE(base::MakeDirs(base::DirName(rig.path), 0700));
  int fd = open(rig.path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);  // sparse: 100 MB of zeros
  close(fd);
  auto q = rig.open();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "load quarantine: quarantine.json is larger than 8388608 bytes");
}

TEST(Quarantine, AddRefusals) {
  Rig rig;
  std::string self = defaultResolveBinary(getpid());
  ASSERT_FALSE(self.empty());
  std::string self_link = rig.dir.Join("self-link");
  ASSERT_EQ(symlink(self.c_str(), self_link.c_str()), 0);
  std::string bash_link = rig.dir.Join("bash-link");
  ASSERT_EQ(symlink("/usr/bin/bash", bash_link.c_str()), 0);
  std::string myshell = rig.program("myshell");
  struct Case {
    std::string name;
    uint32_t pid;
    std::string binary;
    std::string want;
  };
  const Case kCases[] = {
      {"own pid", static_cast<uint32_t>(getpid()), "/opt/x", "refusing to quarantine the broker's own PID or binary"},
      {"own program", 0, self, "refusing to quarantine the broker's own PID or binary"},
      {"link to own program", 0, self_link, "refusing to quarantine the broker's own PID or binary"},
      {"empty path", 5, "", "quarantine requires a non-empty binary path"},
      {"/usr/bin", 5, "/usr/bin/true", "refusing to quarantine a system program: /usr/bin/true"},
      {"/bin", 5, "/bin/true", "refusing to quarantine a system program: /bin/true"},
      {"/sbin", 5, "/sbin/ldconfig", "refusing to quarantine a system program: /sbin/ldconfig"},
      {"/usr/libexec", 5, "/usr/libexec/x", "refusing to quarantine a system program: /usr/libexec/x"},
      {"/lib64", 5, "/lib64/ld-linux-x86-64.so.2",
       "refusing to quarantine a system program: /lib64/ld-linux-x86-64.so.2"},
      {"/usr/lib32", 5, "/usr/lib32/x", "refusing to quarantine a system program: /usr/lib32/x"},
      {"link into /usr/bin", 5, bash_link, "refusing to quarantine a system program: " + bash_link},
      {"dots into /usr/bin", 5, rig.dir.path() + "/../../usr/bin/true",
       "refusing to quarantine a system program: " + rig.dir.path() + "/../../usr/bin/true"},
      {"listed shell", 5, myshell, "refusing to quarantine a system program: " + myshell},
  };
  auto q = rig.open();
  ASSERT_TRUE(q);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = (*q)->Add(c.pid, c.binary);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ((*q)->Count(), 0u);
  EXPECT_FALSE(base::FileExists(rig.path));
  EXPECT_TRUE(rig.kills.empty());
  EXPECT_TRUE(rig.kernel->Calls().empty());
  EXPECT_TRUE(rig.audit->Entries().empty());
}

// A quarantine is on record before it acts: with the audit log unwritable
// nothing is saved, no process killed and the kernel's list left alone.
TEST(Quarantine, AddThatCannotBeRecordedIsNotMade) {
  Rig rig;
  auto q = rig.open();
  ASSERT_TRUE(q);
  rig.audit->full = true;
  auto st = (*q)->Add(4242, rig.program("agent"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "audit log cannot be written; refusing to quarantine unrecorded: write audit log: No space left on device");
  EXPECT_EQ((*q)->Count(), 0u);
  EXPECT_FALSE(base::FileExists(rig.path));
  EXPECT_TRUE(rig.kills.empty());
  EXPECT_TRUE(rig.kernel->Calls().empty());
}

TEST(Quarantine, AddPersistsAuditsKillsAndUpgradesLegacyFile) {
  Rig rig;
  ASSERT_TRUE(base::MakeDirs(base::DirName(rig.path), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      rig.path, R"({"version":1,"entries":[{"binary":"/opt/old","binary_hash":")" + hashBinary("/opt/old") + "\"}]}"));
  auto sealer = testSealer();
  auto q = rig.open(sealer);
  ASSERT_TRUE(q);
  std::string agent = rig.program("agent");
  ASSERT_TRUE((*q)->Add(4242, agent));
  ASSERT_TRUE((*q)->Add(0, rig.program("tool")));  // no process: nothing killed
  EXPECT_TRUE((*q)->IsQuarantined(1, agent));
  EXPECT_FALSE((*q)->IsQuarantined(1, ""));
  EXPECT_EQ(rig.kills, (std::vector<std::pair<pid_t, int>>{{4242, SIGKILL}}));
  auto entries = rig.audit->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "quarantine");
  EXPECT_EQ(entries[0].scope, "operator");
  EXPECT_EQ(entries[0].reason, "passkey-quarantine");
  EXPECT_EQ(entries[0].target, agent);
  EXPECT_EQ(entries[0].pid, 4242u);
  EXPECT_EQ(entries[0].binary_hash, hashBinary(agent));
  EXPECT_EQ(rig.kernel->Calls().back(), "add " + rig.dir.Join("tool"));

  auto data = base::ReadFile(rig.path);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->starts_with("QVE1"));
  struct stat st{};
  ASSERT_EQ(stat(rig.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto opened = sealer->Open(*data);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.starts_with("{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"binary\": "))
      << opened->plaintext;

  // Reopened, the sealed file gives the same list.
  Rig* r = &rig;
  auto again = r->open(sealer);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Count(), 3u);
}

TEST(Quarantine, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  Rig rig;
  auto q = rig.open();
  ASSERT_TRUE(q);
  std::string agent = rig.program("agent");
  ASSERT_TRUE((*q)->Add(11, agent));
  auto file_before = base::ReadFile(rig.path);
  ASSERT_TRUE(file_before);
  std::string other = rig.program("other");
  // Every save fails while file writes do.
  base::testing::FileWritesFail fail;
  size_t kernel_calls = rig.kernel->Calls().size();

  auto st = (*q)->Add(22, agent);  // replacing the entry
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("persist quarantine: write tmp: ")) << st.error().message();
  st = (*q)->Add(33, other);  // a new entry
  ASSERT_FALSE(st);
  EXPECT_FALSE((*q)->Remove(agent));
  EXPECT_TRUE(rig.sink->Contains("persist quarantine after remove failed (rolled back)"));

  auto list = (*q)->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].binary, agent);
  EXPECT_EQ(list[0].pid, 11u);
  EXPECT_EQ(*base::ReadFile(rig.path), *file_before);
  EXPECT_EQ(rig.kernel->Calls().size(), kernel_calls);
  EXPECT_EQ(rig.kills.size(), 1u);
}

TEST(Quarantine, RemoveAndKernelFailures) {
  Rig rig;
  auto q = rig.open();
  ASSERT_TRUE(q);
  std::string agent = rig.program("agent");
  ASSERT_TRUE((*q)->Add(0, agent));
  EXPECT_FALSE((*q)->Remove(rig.dir.Join("unknown")));
  EXPECT_FALSE((*q)->Remove(""));
  rig.kernel->fail = true;
  EXPECT_TRUE((*q)->Remove(agent));
  EXPECT_EQ(rig.kernel->Calls().back(), "remove " + agent);
  EXPECT_TRUE(rig.sink->Contains("kernel quarantine map remove failed"));
  EXPECT_EQ(base::ReadFile(rig.path)->find(agent), std::string::npos);
  // A kernel that refuses at start leaves the list in force.
  ASSERT_TRUE((*q)->Add(0, agent));
  EXPECT_TRUE(rig.sink->Contains("kernel quarantine map add failed (userspace deny still active)"));
  auto again = rig.open();
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->IsQuarantined(0, agent));
  EXPECT_TRUE(rig.sink->Contains("kernel quarantine re-populate failed"));
}

TEST(Quarantine, HookQuarantinesTheProgramOfThePid) {
  Rig rig;
  auto q = rig.open();
  ASSERT_TRUE(q);
  auto hook = QuarantineHook(*q);
  // No such process.
  auto st = hook(999999999, "/tmp/target");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "could not resolve binary for pid 999999999 (persistent quarantine requires a binary path)");
  // A process running a system program is refused, and not killed.
  base::testing::Sleeper sleeper;  // a fork of this test program: the daemon's own binary
  st = hook(sleeper.pid, "/tmp/target");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing to quarantine the broker's own PID or binary");
  EXPECT_TRUE(rig.kills.empty());
}

// An approver's "quarantine" for a process running a system program is
// refused: the program stays usable for the host, the process lives, and
// the decision records why.
TEST(Quarantine, DecisionOnASystemProgramAuditsTheRefusal) {
  Rig rig;
  auto q = rig.open();
  ASSERT_TRUE(q);
  pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/sleep", "sleep", "600", nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(base::testing::Eventually([&] { return defaultResolveBinary(child) == "/usr/bin/sleep"; }));
  Server s;
  s.policy = policy::NewEngine({});
  s.enforcer = std::make_shared<enforcer::noop::Enforcer>();
  auto audit = std::make_shared<RecordingAudit>();
  s.audit = audit;
  s.log = base::Logger(rig.sink, base::Level::kDebug);
  s.prompt_timeout = std::chrono::seconds(60);
  s.default_ttl = std::chrono::seconds(60);
  s.auth = {std::make_shared<testing::ScriptedApprover>("hybrid", "quarantine")};
  s.quarantine = *q;
  s.on_quarantine = QuarantineHook(*q);
  auto ev = std::make_shared<enforcer::Event>();
  ev->kind = enforcer::EventKind::kFileWrite;
  ev->pid = child;
  ev->target = "/work/file";
  s.HandleKernelEvent(base::Context::Background(), ev);

  auto entries = audit->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().kind, "quarantine.add");
  EXPECT_EQ(entries.back().reason,
            "quarantine.add (action failed: refusing to quarantine a system program: /usr/bin/sleep)");
  EXPECT_EQ((*q)->Count(), 0u);
  EXPECT_FALSE(base::FileExists(rig.path));
  EXPECT_TRUE(rig.kernel->Calls().empty());
  EXPECT_EQ(kill(child, 0), 0) << "the process was killed";
  base::testing::Kill(child);
}

}  // namespace
}  // namespace quorvance::broker
