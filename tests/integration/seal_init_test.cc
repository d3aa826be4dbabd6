// `quorvance seal-init` against the fake hardware-key helper.

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/jsonlib.h"

#include "runner.h"
#include "sealbridge/testing.h"

namespace quorvance::testing {
namespace {

using sealbridge::testing::FakeBridge;

// The fixture for one test: a fresh Runner plus the paths the command is expected to use under it.
// The run member must stay first, because members are initialised in declaration order and the
// three paths are built from it.
struct SealRig {
  Runner run;
  std::string sock = run.home.Join("b.sock");
  std::string cred = run.home.Join(".config/quorvance/seal-cred.json");
  std::string config = run.state.Join("config.yaml");

  // Runs seal-init to completion with the PIN line piped to standard input. An empty bridge
  // selects the rig's own socket, so only tests that need another address pass one.
  base::RunResult seal(std::vector<std::string> extra_args, const std::string& stdin_data = "1234\n",
                       std::string bridge = "") const {
    std::vector<std::string> args = {kBinary, "seal-init", "--bridge", bridge.empty() ? "unix:" + sock : bridge,
                                     "--rp-id", "quorvance-test.local", "--user", "op"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto r = base::RunProcess(base::RunOptions{
        .argv = args, .env = run.env(), .stdin_data = stdin_data, .timeout = std::chrono::seconds(60)});
    // The message operand is evaluated only when the expectation fails, so error() is not called
    // on a successful result. The failure is not fatal: the caller goes on with a default
    // RunResult.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(base::RunResult{});
  }
  // A failed read yields a marker instead of aborting, so comparisons fail with readable text. The
  // marker is 9 characters long and cannot satisfy the 64-byte or 32-byte size checks below.
  std::string read(const std::string& p) const {
    auto r = base::ReadFile(p);
    return r ? *r : std::string("<missing>");
  }
};

// Returns the permission bits alone, without the file type. A failed stat gives 0, which matches
// none of the modes expected here, so a missing file fails the check.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(SealInit, SealsConfigAndRecordsCredential) {
  SealRig rig;
  // The helper gets a distinctive PIN so that the search for it in the output at the end means
  // something.
  FakeBridge fake(rig.run.home, "unix:" + rig.sock, {"--pin", sealbridge::testing::kLogPin});
  ASSERT_TRUE(fake.ok());
  // Written as 0644 on purpose: the 0600 check on the set-aside copy then shows that the mode was
  // narrowed, not merely carried over.
  ASSERT_TRUE(base::WriteFileAtomic(rig.config, "trust:\n  - /usr/bin/git\n", 0644));

  auto r = rig.seal({}, std::string(sealbridge::testing::kLogPin) + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("bridge reachable (version fake-1.0)\ndetected 1 FIDO2 device(s):\n"
                       "  - Fake Key 5 (/dev/hidraw0)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n>>> TOUCH your YubiKey to register the seal credential\nregistered.\n"), std::string::npos);
  // If the record was not written, read() returns its marker, which is not JSON, and parse throws,
  // failing the test here.
  auto j = nlohmann::json::parse(rig.read(rig.cred));
  std::string id = j["credential_id"];
  EXPECT_NE(r.err.find("\nseal-init complete.\n\n  credential ID  : " + id + "\n  RP ID          : "
                       "quorvance-test.local\n  user           : op\n  cred record    : " +
                       rig.cred + "\n  sealed config  : " + rig.config +
                       ".sealed\n\nNext: start the daemon."),
            std::string::npos)
      << r.err;
  // Together with the four fields read by name, the count pins the exact contents: a new field in
  // the record has to be added here too.
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j["rp_id"], "quorvance-test.local");
  EXPECT_EQ(j["user_name"], "op");
  EXPECT_FALSE(std::string(j["created_at"]).empty());
  EXPECT_EQ(modeOf(rig.cred), 0600u);

  // The operator's plain file is set aside, owner-only, and the output
  // says where and why.
  EXPECT_FALSE(base::FileExists(rig.config));
  const std::string lead = "plain config.yaml set aside as ";
  size_t at = r.err.find(lead);
  ASSERT_NE(at, std::string::npos) << r.err;
  // Takes the path between the lead text and the next colon. For "set aside as
  // /s/config.yaml.unsealed-1: a sealed" the result is "/s/config.yaml.unsealed-1". This relies on
  // the path itself holding no colon.
  std::string aside = r.err.substr(at + lead.size(), r.err.find(':', at + lead.size()) - at - lead.size());
  EXPECT_TRUE(aside.starts_with(rig.config + ".unsealed-")) << aside;
  EXPECT_EQ(rig.read(aside), "trust:\n  - /usr/bin/git\n");
  EXPECT_EQ(modeOf(aside), 0600u);
  // Searching from at requires the explanation to follow the set-aside notice, not just to appear
  // somewhere in the output.
  EXPECT_NE(r.err.find("a sealed configuration is changed on the admin page or from a paired console", at),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(rig.read(rig.config + ".sealed").starts_with("QVE1"));
  EXPECT_EQ(rig.read(rig.config + ".sealed.sig").size(), 64u);
  EXPECT_EQ(modeOf(rig.config + ".sealed.sig"), 0600u);
  EXPECT_EQ(rig.read(rig.config + ".pub").size(), 32u);
  EXPECT_EQ(modeOf(rig.config + ".pub"), 0644u);
  // The whole log is compared, so a repeated, extra or reordered helper operation fails as well as
  // a missing one.
  EXPECT_EQ(fake.Ops(), "conn op=ping\nconn op=list\nconn op=register\nconn op=hmac-secret\n");
  EXPECT_EQ(r.err.find(sealbridge::testing::kLogPin), std::string::npos) << "PIN printed";

  // A second run without --force never reaches the helper.
  auto again = rig.seal({});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_TRUE(again.err.starts_with(rig.cred + " already exists. Pass --force to overwrite")) << again.err;
  EXPECT_EQ(fake.Ops(), "conn op=ping\nconn op=list\nconn op=register\nconn op=hmac-secret\n");
}

// Failures before sealing leave the configuration and an earlier credential
// record as they were.
TEST(SealInit, FailuresLeaveStateUntouched) {
  struct Case {
    std::string name;
    std::vector<std::string> fake_flags;  // empty with no_helper: nothing listens
    bool no_helper = false;
    std::string stdin_data = "1234\n";
    std::string bridge;  // overrides the socket address
    std::string want;    // standard error begins with it
    int want_exit = 1;
  };
  // Rows are positional, so they depend on the order of the fields in Case. The expected exit code
  // comes last and defaults to 1; only the usage error spells out 2.
  const Case kCases[] = {
      {"unreachable", {}, true, "1234\n", "", "bridge not reachable at unix:"},
      {"hanging helper cut at the ping limit", {"--hang-op", "ping"}, false, "1234\n", "",
       "bridge not reachable at unix:"},
      {"remote tcp refused", {}, true, "1234\n", "tcp:192.0.2.1:7000",
       "bridge address tcp:192.0.2.1:7000 is not a loopback address"},
      {"no device", {"--devices", "[]"}, false, "1234\n", "",
       "bridge reachable (version fake-1.0)\nno FIDO2 device connected"},
      {"list refused", {"--fail-op", "list", "--fail-text", "hid busy"}, false, "1234\n", "",
       "bridge reachable (version fake-1.0)\nlist devices: hid busy"},
      {"register refused", {"--fail-op", "register", "--fail-text", "user presence timeout"}, false, "1234\n", "",
       "bridge reachable"},
      {"wrong PIN", {}, false, "9999\n", "", "bridge reachable"},
      {"two words piped", {}, false, "12 34\n", "", "bridge reachable"},
      {"hmac-secret garbage", {"--garbage-op", "hmac-secret", "--garbage", "short"}, false, "1234\n", "",
       "bridge reachable"},
      {"unknown flag", {}, true, "", "", "flag provided but not defined: -frobnicate", 2},
  };
  // For failures after the helper has answered, the opening text is the same, so the ending tells
  // which step failed. Keys must equal the case names: a renamed case finds no entry here and
  // silently loses this check.
  const std::map<std::string, std::string> kTail = {
      {"register refused", "register: user presence timeout\n"},
      {"wrong PIN", "register: pin_invalid: wrong PIN\n"},
      {"two words piped", "read PIN from stdin: expected one word on the line\n"},
      {"hmac-secret garbage", "hmac-secret: bridge returned 31 bytes, want 32\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SealRig rig;
    ASSERT_TRUE(base::WriteFileAtomic(rig.config, "trust: [/usr/bin/git]\n", 0644));
    // The record's directory does not exist in a fresh home and has to be made before the old
    // record can be written.
    ASSERT_TRUE(base::MakeDirs(base::DirName(rig.cred), 0700));
    const std::string old_cred = R"({"credential_id":"AAEC","rp_id":"old","user_name":"op","created_at":"x"})";
    ASSERT_TRUE(base::WriteFileAtomic(rig.cred, old_cred));
    // A pointer, because some cases run without a helper. Declared after rig, it is destroyed
    // first, while the directory holding its socket still exists.
    std::unique_ptr<FakeBridge> fake;
    if (!c.no_helper) {
      fake = std::make_unique<FakeBridge>(rig.run.home, "unix:" + rig.sock, c.fake_flags);
      ASSERT_TRUE(fake->ok());
    }
    // An earlier record is in place, so without --force the run would stop with exit code 2 before
    // reaching the failure under test.
    std::vector<std::string> extra = {"--force"};
    if (c.name == "unknown flag") extra.push_back("--frobnicate");
    auto r = rig.seal(extra, c.stdin_data, c.bridge);
    EXPECT_EQ(r.exit_code, c.want_exit) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.want)) << r.err;
    if (auto t = kTail.find(c.name); t != kTail.end()) {
      EXPECT_TRUE(r.err.ends_with(t->second)) << r.err;
    }
    if (c.name == "unknown flag") {
      EXPECT_NE(r.err.find("Usage of quorvance seal-init:"), std::string::npos) << r.err;
    }
    EXPECT_EQ(rig.read(rig.config), "trust: [/usr/bin/git]\n");
    EXPECT_FALSE(base::FileExists(rig.config + ".sealed"));
    EXPECT_EQ(rig.read(rig.cred), old_cred);
  }
}

TEST(SealInit, RefusesHelperOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  SealRig rig;
  // Search permission for others lets uid 65534 pass through the home to the socket directory
  // without being able to list it.
  ASSERT_EQ(chmod(rig.run.home.path().c_str(), 0711), 0);
  std::string sockdir = rig.run.home.Join("sock");
  ASSERT_EQ(mkdir(sockdir.c_str(), 0700), 0);
  // The helper's user must own this 0700 directory to create its socket there.
  ASSERT_EQ(chown(sockdir.c_str(), 65534, 65534), 0);
  // The helper's log needs a directory that uid 65534 can write to, which the 0711 home is not.
  base::TempDir logs;
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  FakeBridge fake(logs, "unix:" + sockdir + "/b.sock", {"--uid", "65534"});
  ASSERT_TRUE(fake.ok());
  // Ownership goes back to root only once the helper is up; earlier, uid 65534 could not have
  // created the socket.
  ASSERT_EQ(chown(sockdir.c_str(), 0, 0), 0);
  auto r = rig.seal({}, "1234\n", "unix:" + sockdir + "/b.sock");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("bridge not reachable at unix:" + sockdir + "/b.sock: refusing bridge at unix://"))
      << r.err;
  EXPECT_NE(r.err.find("runs as uid 65534"), std::string::npos) << r.err;
  // An empty log shows that the refusal came before the helper recorded any operation.
  EXPECT_EQ(fake.Log(), "");
  EXPECT_FALSE(base::FileExists(rig.cred));
}

// The credential record is saved before the configuration is sealed, and the
// earlier record comes back when sealing fails.
TEST(SealInit, CredentialRecordFollowsTheSealedBundle) {
  SealRig rig;
  FakeBridge fake(rig.run.home, "unix:" + rig.sock);
  ASSERT_TRUE(fake.ok());
  // Saving the record fails: nothing is sealed.
  ASSERT_TRUE(base::WriteFileAtomic(rig.config, "trust: []\n", 0644));
  // A directory sitting at the temporary file's name makes the save fail. Unlike a permission
  // change, this also works when the test runs as root.
  ASSERT_TRUE(base::MakeDirs(rig.cred + ".tmp", 0700));
  auto r = rig.seal({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("save seal-cred.json: write temp: "), std::string::npos) << r.err;
  EXPECT_EQ(rig.read(rig.config), "trust: []\n");
  EXPECT_FALSE(base::FileExists(rig.config + ".sealed"));
  // Clears the obstacle for the next run. rmdir also fails on a directory that is not empty.
  ASSERT_EQ(rmdir((rig.cred + ".tmp").c_str()), 0);

  // Success without --force also shows that the failed save left no record behind, since an
  // existing one would give exit code 2.
  ASSERT_EQ(rig.seal({}).exit_code, 0);
  const std::string first = rig.read(rig.cred);
  // A new credential cannot open the bundle sealed under the first: the
  // first record stays, so the configuration can still be unsealed.
  auto forced = rig.seal({"--force"});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_NE(forced.err.find("attach keychain (seal current config): sealed load: "), std::string::npos) << forced.err;
  EXPECT_EQ(rig.read(rig.cred), first);
  // The forced run ends with the first record in both places: at its own path and in the .prev
  // copy.
  EXPECT_EQ(rig.read(rig.cred + ".prev"), first);
}

// A PIN typed on a terminal is read without echo.
TEST(SealInit, ReadsPINFromTerminalWithoutEcho) {
  SealRig rig;
  const std::string pin = sealbridge::testing::kLogPin;
  FakeBridge fake(rig.run.home, "unix:" + rig.sock, {"--pin", pin});
  ASSERT_TRUE(fake.ok());
  std::vector<std::string> args = {kBinary, "seal-init", "--bridge", "unix:" + rig.sock, "--rp-id", "r.local"};
  auto vars = rig.run.env();
  int master;
  // The master end carries both what the program prints and whatever the terminal echoes, so one
  // buffer is enough to look for the PIN.
  pid_t pid = testing::SpawnOnPty(args, vars, &master);
  ASSERT_GT(pid, 0);
  std::string out;
  bool typed = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 60 seconds bound each wait for output, not the whole run. A silent program ends the loop
    // and then fails the checks below.
    if (::poll(&p, 1, 60'000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
    // The search covers all output so far because the prompt may arrive split over several reads.
    // The flag keeps the PIN from being sent again, as the prompt stays in the buffer.
    if (!typed && out.find("YubiKey FIDO2 PIN: ") != std::string::npos) {
      typed = true;
      const std::string line = pin + "\n";
      // Sent only after the prompt: sooner, the terminal could echo it before the program has
      // turned echo off.
      ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
  int st = testing::WaitExit(pid);
  ::close(master);
  EXPECT_TRUE(typed) << out;
  // The exit status is meaningful only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("seal-init complete."), std::string::npos) << out;
  EXPECT_EQ(out.find(pin), std::string::npos) << "PIN echoed: " << out;
}

}  // namespace
}  // namespace quorvance::testing
