// `status` and `doctor` bodies run against fixture machines.

#include <gtest/gtest.h>
#include <pwd.h>

#include <functional>
#include <sstream>

#include "base/encoding.h"
#include "base/fs.h"
#include "cmd/quorvance/cmd_host.h"
#include "posture/testing.h"

namespace quorvance::cmd {
namespace {

using posture::testing::FixtureRoot;

// A host on which every host-daemon check passes.
void capableHost(FixtureRoot& f) {
  // These files satisfy the checks on the kernel release, the LSM list, BTF and the bpf mount; the
  // privileges check reads the host's euid instead. Tests call this first and then write single
  // files again, relying on a later File for the same path to replace the earlier content.
  f.File("/proc/sys/kernel/osrelease", "6.12.4\n")
      .File("/sys/kernel/security/lsm", "lockdown,capability,bpf\n")
      .File("/sys/kernel/btf/vmlinux", std::string(2048, 'b'))
      .File("/proc/mounts", "bpf /sys/fs/bpf bpf rw 0 0\n")
      .CharDevice("/dev/fuse");
}

struct DoctorRun {
  int status;
  std::string out;
};

// Runs DoctorBody with colour off, so that the text can be compared as it stands, and without a
// broker probe, so that no broker row is added to the counts. The input is what the operator would
// type at the fix prompts.
DoctorRun doctor(const posture::Host& h, const Args& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  int st = DoctorBody(h, args, in, out, false);
  return {st, out.str()};
}

// Each case takes a host, alters at most a few files, and checks the exit status together with the
// closing summary. The two must agree: a failure gives 2 whatever else is there, a warning alone
// gives 1.
TEST(Doctor, ExitStatusFollowsTheWorstResult) {
  struct Case {
    std::string label;
    std::function<void(FixtureRoot&)> setup;
    Args args;
    int status;
    std::string summary;
  } cases[] = {
      {"all pass", capableHost, {}, 0, "All 5 checks passed.\n"},
      {"all pass with --fix", capableHost, {"--fix"}, 0, "All 5 checks passed.\n"},
      // The sleepable path is not used: a kernel without it fails nothing.
      {"kernel below the sleepable floor",
       [](FixtureRoot& f) {
         capableHost(f);
         // 6.1.0 still satisfies the 5.7 that the version check asks for. The row on the sleepable
         // path is not counted, so the summary stays at 5 of 5.
         f.File("/proc/sys/kernel/osrelease", "6.1.0\n");
       },
       {}, 0, "All 5 checks passed.\n"},
      {"bpffs not mounted",
       [](FixtureRoot& f) {
         capableHost(f);
         // The mount table is readable but lists no bpf filesystem, so exactly one check fails.
         f.File("/proc/mounts", "proc /proc proc rw 0 0\n");
       },
       {}, 2, "1 of 5 checks failed.\n"},
      {"a failure and a warning",
       [](FixtureRoot& f) {
         capableHost(f);
         // A release that cannot be parsed is a warning and not a failure. Together with the
         // missing mount it shows that 2 wins over 1, while the summary still names both.
         f.File("/proc/sys/kernel/osrelease", "custom\n");
         f.File("/proc/mounts", "proc /proc proc rw 0 0\n");
       },
       {}, 2, "1 of 5 checks failed, 1 warning.\n"},
      {"sandbox audit without kernel config warns",
       [](FixtureRoot& f) { capableHost(f); }, {"--sandbox"}, 1, "4 of 10 checks passed, 6 warnings.\n"},
  };
  for (const auto& c : cases) {
    // Every case gets a new root, so files written by one setup cannot leak into the next.
    FixtureRoot f;
    c.setup(f);
    auto r = doctor(f.host(), c.args, "");
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out;
    // Only the end is compared, because the check rows come before the summary and differ between
    // cases.
    EXPECT_TRUE(r.out.ends_with(c.summary)) << c.label << "\n" << r.out;
    // This holds for the --fix case as well: with nothing failed there is nothing to fix, so
    // DoctorBody prints no fix heading and never reads the empty input.
    EXPECT_EQ(r.out.find("--- attempting fixes ---"), std::string::npos) << c.label;
  }
}

// Pins the full text of the host report, including marks, indents and blank lines, so that a
// change of layout shows up here. The sandbox report is checked only for its heading, its first
// row and its number of rows.
TEST(Doctor, HostListLayout) {
  FixtureRoot f;
  capableHost(f);
  // An empty mount table fails the bpffs check, and the euid of 1000 set below fails the
  // privileges check. That makes the 2 of 5 in the expected summary.
  f.File("/proc/mounts", "");
  posture::Host h = f.host();
  h.euid = [] { return uid_t{1000}; };
  auto r = doctor(h, {}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "quorvance doctor — host daemon preflight\n"
            "✓ kernel version\n    6.12.4 (>= 5.7 required)\n\n"
            "✓ bpf in active LSM list\n    got: lockdown,capability,bpf\n\n"
            "✓ kernel BTF info\n    /sys/kernel/btf/vmlinux (2.0 KiB)\n\n"
            "✗ /sys/fs/bpf mounted\n    not mounted\n    reason: /sys/fs/bpf is not a bpf filesystem mount\n"
            "    fix:    sudo mount -t bpf bpffs /sys/fs/bpf\n\n"
            "✗ privileges\n    euid=1000\n    reason: quorvance serve --enforcer linux needs root to load BPF programs\n"
            "    fix:    re-run with sudo\n\n"
            "· sleepable LSM wait path\n    available: kernel 6.12 (6.12.4) supports sleepable LSM + FUSE; not used: "
            "verdicts stay synchronous (EPERM) in this build\n\n"
            "2 of 5 checks failed.\n");

  // The flag is given with a single dash here and with two in the table above; both forms select
  // the sandbox list.
  auto sandbox = doctor(h, {"-sandbox"}, "");
  EXPECT_TRUE(sandbox.out.starts_with("quorvance doctor — sandbox capability audit\n✓ kernel version\n"));
  int marks = 0;
  // A row is counted by its mark at the start of a line, and the newline that ends the title lets
  // the first row match too. The search resumes one byte after each hit. The total of 10 agrees
  // with the sandbox case above, where 4 passed and 6 warned.
  for (std::string_view mark : {"\n✓ ", "\n⚠ ", "\n✗ "})
    for (size_t at = sandbox.out.find(mark); at != std::string::npos; at = sandbox.out.find(mark, at + 1)) ++marks;
  EXPECT_EQ(marks, 10);
}

// Walks the --fix branch of DoctorBody with scripted answers, one line per prompt. All cases start
// with an unreadable release and no bpf mount. Where the LSM list lacks bpf there is a second
// failure to repair, hence two answers instead of one.
TEST(Doctor, FixFlow) {
  struct Case {
    std::string label;
    std::string lsm, input;
    int status;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"declined: no re-run, status of the first run",
       "lockdown,capability,selinux", "n\nn\n",
       2,
       {"\n--- attempting fixes ---\n\nFailed: bpf in active LSM list\n", "  skipped\n"},
       {"Re-running", "Some fixes require a reboot"}},
      {"mount fixed, warning remains",
       "lockdown,capability,bpf", "y\n",
       1,
       {"\nApplied 1 fix(es). Re-running checks...\n\n", "4 of 5 checks passed, 1 warning.\n"},
       {"Some fixes require a reboot"}},
      {"boot list fixed: reboot needed, still failing until then",
       "lockdown,capability,selinux", "y\ny\n",
       2,
       {"\nApplied 2 fix(es). Re-running checks...\n\n",
        "1 of 5 checks failed, 1 warning.\n\nSome fixes require a reboot to take effect.\n"},
       {}},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    capableHost(f);
    // A release the version check cannot read: the warning that remains.
    f.File("/proc/sys/kernel/osrelease", "custom\n")
        .File("/sys/kernel/security/lsm", c.lsm + "\n")
        .File("/proc/mounts", "");
    posture::Host h = f.host();
    std::vector<std::vector<std::string>> calls;
    // Takes the place of the host's command runner. It reports success for every command but
    // changes a fixture file only for mount, so the active LSM list stays as it was and its check
    // fails again on the re-run. This is why the last case ends with 2 although both fixes were
    // applied.
    h.run = [&](const std::vector<std::string>& argv) -> base::Status {
      calls.push_back(argv);
      // The fake mount makes the mount visible, as the real one would.
      if (argv[0] == "mount") (void)base::WriteFileAtomic(f.Path("/proc/mounts"), "bpf /sys/fs/bpf bpf rw 0 0\n");
      return {};
    };
    auto r = doctor(h, {"--fix"}, c.input);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.out;
    for (const auto& s : c.present) EXPECT_NE(r.out.find(s), std::string::npos) << c.label << ": " << s << "\n" << r.out;
    // The absent strings show which steps were left out. After two refusals outcome.applied is 0,
    // so the checks are not run again and the status comes from the first results.
    for (const auto& s : c.absent) EXPECT_EQ(r.out.find(s), std::string::npos) << c.label << ": " << s;
  }
}

// Writes one entry per pair, with a key of 32 bytes that all hold the given fill value, so
// different fills give different keys. An empty list leaves the peers key without entries, which
// still reads as a file with 0 peers of the wanted kind.
std::string peersFile(const std::vector<std::pair<std::string, char>>& peers, int version = 1) {
  std::string s = "version: " + std::to_string(version) + "\npeers:\n";
  for (const auto& [kind, fill] : peers)
    s += "  - kind: " + kind + "\n    label: l\n    pubkey: " + base::Base64Encode(std::string(32, fill)) +
         "\n    added_at: 2026-01-02T03:04:05.5Z\n";
  return s;
}

// A passkey store as `register` leaves it, holding one passkey.
const std::string kOnePasskey = R"([{"id":"AAEC","publicKey":"pQECAyYgASFYIA==","attestationType":"none"}])";

// Covers the pairing rows of both sides. Each side counts only peers of the opposite kind: a
// daemon file with one bridge and one daemon gives "1 bridge". A usable file without such peers
// gives "0 bridges" or "0 daemons", whereas a file that is rejected, for its version, a 31-byte
// key or broken YAML, gives "0 peer(s)". An absent optional writes no file, while an empty string
// writes an empty one.
TEST(Status, PairingLinesAndPasskey) {
  struct Case {
    std::string label;
    bool identity, passkey_stored;
    std::optional<std::string> peers;
    bool bridge_lookup_ok, bridge_identity;
    std::optional<std::string> bridge_peers;
    std::string daemon_line, bridge_line, passkey;
  } cases[] = {
      {"nothing configured", false, false, std::nullopt, true, false, std::nullopt,
       "not configured (run `quorvance pair`)", "not configured (run `quorvance bridge pair`)",
       "not registered (run `quorvance register`)"},
      {"identity without peers file", true, true, std::nullopt, true, false, std::nullopt, "paired with 0 bridges",
       "not configured (run `quorvance bridge pair`)", "registered"},
      {"one bridge", true, false, peersFile({{"bridge", 1}, {"daemon", 2}}), true, true,
       peersFile({{"daemon", 3}, {"daemon", 4}}), "paired with 1 bridge", "paired with 2 daemons",
       "not registered (run `quorvance register`)"},
      {"three bridges", true, false, peersFile({{"bridge", 1}, {"bridge", 2}, {"bridge", 3}}), true, true,
       peersFile({{"daemon", 5}}), "paired with 3 bridges", "paired with 1 daemon",
       "not registered (run `quorvance register`)"},
      {"unsupported version", true, false, peersFile({{"bridge", 1}}, 2), true, true, std::string(""),
       "paired with 0 peer(s)", "paired with 0 daemons", "not registered (run `quorvance register`)"},
      {"short key", true, false, "peers:\n  - kind: bridge\n    pubkey: " + base::Base64Encode(std::string(31, 'k')),
       true, true, std::string("peers: [oops"), "paired with 0 peer(s)", "paired with 0 peer(s)",
       "not registered (run `quorvance register`)"},
      {"bridge state dir unknown", true, false, peersFile({}), false, true, peersFile({{"daemon", 1}}),
       "paired with 0 bridges", "not configured (run `quorvance bridge pair`)",
       "not registered (run `quorvance register`)"},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    base::TempDir state, bridge;
    StatusFiles files{
        .credentials = state.Join("credentials.json"),
        .daemon_identity = state.Join("transport-identity"),
        .daemon_peers = state.Join("peers.yaml"),
        .bridge_identity = bridge.Join("transport-identity"),
        .bridge_peers = bridge.Join("peers.yaml"),
    };
    if (c.identity) (void)base::WriteFileAtomic(files.daemon_identity, std::string(64, 'i'));
    if (c.passkey_stored) (void)base::WriteFileAtomic(files.credentials, kOnePasskey);
    if (c.peers) (void)base::WriteFileAtomic(files.daemon_peers, *c.peers);
    if (c.bridge_identity) (void)base::WriteFileAtomic(*files.bridge_identity, std::string(64, 'i'));
    if (c.bridge_peers) (void)base::WriteFileAtomic(*files.bridge_peers, *c.bridge_peers);
    // The errors go in only after the writes above, which dereference both results and need them
    // to hold paths. The identity and peers files therefore exist on disk in this case, and the
    // bridge row still reads as not configured.
    if (!c.bridge_lookup_ok) {
      files.bridge_identity = base::Fail("$HOME is empty");
      files.bridge_peers = base::Fail("$HOME is empty");
    }
    std::ostringstream out;
    // Missing or rejected state files change the text of the rows and not the exit status, which
    // is 0 in every case.
    EXPECT_EQ(StatusBody(f.host(), {}, files, out, false, base::Now()), 0);
    const std::string s = out.str();
    // The match starts at the blank line and spans both rows, which fixes their order. The newline
    // after each value matters too: without it "paired with 1 bridge" would also be found in a
    // wrongly plural "paired with 1 bridges".
    EXPECT_NE(s.find("\n\n  noise (daemon):  " + c.daemon_line + "\n  noise (bridge):  " + c.bridge_line + "\n"),
              std::string::npos)
        << c.label << "\n" << s;
    EXPECT_NE(s.find("  passkey:         " + c.passkey + "\n"), std::string::npos) << c.label << "\n" << s;
  }
}

// The passkey line follows the stores of the credentials, not whether the
// configuration is sealed.
TEST(Status, PasskeyFromTheCredentialStores) {
  const std::string kNot = "not registered (run `quorvance register`)";
  struct Case {
    std::string label;
    std::optional<std::string> credentials;
    bool seal_credential;
    std::string passkey;
  } cases[] = {
      {"nothing", std::nullopt, false, kNot},
      {"one passkey", kOnePasskey, false, "registered"},
      {"empty store", std::string("[]"), false, kNot},
      {"unreadable store", std::string("{oops"), false, kNot},
      {"hardware key seals the configuration", std::nullopt, true, "registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureRoot f;
    base::TempDir home;
    StatusFiles files{.credentials = home.Join("credentials.json"),
                      .seal_credential = home.Join("seal-cred.json"),
                      .bridge_identity = base::Fail("x"),
                      .bridge_peers = base::Fail("x")};
    // A failed write must stop the test here. The empty and the unreadable store expect the same
    // text as no store at all, so they would pass without having tested anything.
    if (c.credentials) {
      ASSERT_TRUE(base::WriteFileAtomic(files.credentials, *c.credentials));
    }
    // The content is an empty JSON object and no credentials store is written, yet the row reads
    // as registered: for this row it is enough that the seal credential file is there.
    if (c.seal_credential) {
      ASSERT_TRUE(base::WriteFileAtomic(files.seal_credential, "{}"));
    }
    std::ostringstream out;
    EXPECT_EQ(StatusBody(f.host(), {}, files, out, false, base::Now()), 0);
    EXPECT_NE(out.str().find("  passkey:         " + c.passkey + "\n"), std::string::npos) << out.str();
  }
}

// Run by another user than the daemon's, status says whose passkey store it
// read and that the daemon's is out of its sight; run by the daemon's own
// user it says what it always did.
TEST(Status, PasskeyOfAnotherUserThanTheDaemons) {
  // The running user is named as root or by number, while the daemon's user below is named by
  // account name when the system has one. The expected texts depend on this difference.
  const std::string me = ::geteuid() == 0 ? "root" : "uid " + std::to_string(::geteuid());
  // The other user has to differ from whoever runs the test, so root gets 65534 and anyone else
  // gets 0.
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  // getpwuid returns null when the uid has no account entry, which can happen for 65534; the
  // expected text then falls back to the number.
  struct passwd* pw = ::getpwuid(other);
  const std::string them = pw ? pw->pw_name : "uid " + std::to_string(other);
  struct Case {
    const char* label;
    std::optional<uid_t> daemon;
    bool stored;
    std::string passkey;  // the row's value, the store's path as {}
  } cases[] = {
      {"own daemon", ::geteuid(), false, "not registered (run `quorvance register`)"},
      {"no daemon", std::nullopt, true, "registered"},
      {"another's daemon", other, false,
       "none in " + me + "'s store ({}); the daemon runs as " + them + " and reads " + them + "'s store, which " +
           me + " cannot see"},
      {"another's daemon, a passkey of one's own", other, true,
       "registered in " + me + "'s store ({}); the daemon runs as " + them + " and reads " + them +
           "'s store, which " + me + " cannot see"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FixtureRoot f;
    base::TempDir home;
    StatusFiles files{.credentials = home.Join("credentials.json"),
                      .bridge_identity = base::Fail("x"),
                      .bridge_peers = base::Fail("x"),
                      .daemon_uid = c.daemon};
    if (c.stored) ASSERT_TRUE(base::WriteFileAtomic(files.credentials, kOnePasskey));
    std::string want = c.passkey;
    // The store's path is known only once the case has its temporary folder, so the table holds {}
    // in its place. The rows for an own daemon and for no daemon have no {} and are compared
    // unchanged.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, files.credentials);
    std::ostringstream out;
    EXPECT_EQ(StatusBody(f.host(), {}, files, out, false, base::Now()), 0);
    EXPECT_NE(out.str().find("  passkey:         " + want + "\n"), std::string::npos) << out.str();
  }
}

// Escapes appear only when the output is a terminal and the flag is absent. The flag is tried in
// both its one-dash and two-dash forms.
TEST(Status, ColourOnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    Args args;
    bool escapes;
  } cases[] = {
      {true, {}, true},
      {true, {"--no-color"}, false},
      {false, {}, false},
      {false, {"-no-color"}, false},
  };
  for (const auto& c : cases) {
    FixtureRoot f;
    capableHost(f);
    StatusFiles files{.bridge_identity = base::Fail("x"), .bridge_peers = base::Fail("x")};
    std::ostringstream out;
    StatusBody(f.host(), c.args, files, out, c.terminal, base::Now());
    // Every terminal colour sequence begins with the escape byte, so finding or missing that one
    // byte is enough.
    EXPECT_EQ(out.str().find('\033') != std::string::npos, c.escapes) << c.terminal << " " << c.args.size();
    // No daemon_running callback is passed, which StatusBody takes as a daemon that does not run.
    // The capable host supplies the "available" half of the text.
    EXPECT_NE(out.str().find("linux LSM-BPF (available, daemon not running)"), std::string::npos);
  }
}

TEST(Status, BridgeStateFileUnderHome) {
  const char* old = std::getenv("HOME");
  // The value is copied before setenv, which may invalidate the string that getenv returned.
  // Afterwards the old pointer is only tested for null and never read through.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/op", 1);
  auto p = BridgeStateFile("peers.yaml");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/home/op/.config/quorvance/bridge/peers.yaml");
  // A HOME that was not set before is removed again instead of being left empty, since later tests
  // in this process share the environment.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace quorvance::cmd
