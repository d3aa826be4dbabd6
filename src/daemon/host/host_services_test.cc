// The SSH block and the host doctor against a test root and recording fakes:
// PATH holds only the fakes of tests/fakes/host plus links to sh and sleep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "daemon/host/host_doctor.h"
#include "daemon/host/host_ops.h"
#include "daemon/host/ssh_block.h"

namespace quorvance::daemon::host {
namespace {

// One recorded call: program name and exact arguments.
struct Call {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// A temporary machine: "root" stands for the file system and "bin" is the whole PATH. The fakes
// are steered through environment variables of the test process, so two of these must not be alive
// at once.
class FakeHost {
 public:
  // Without sh on the PATH the detached fallback of HostOps::Start cannot run, which is how a test
  // makes scheduling fail altogether.
  explicit FakeHost(std::vector<std::string> fakes = {"systemd-run", "systemctl", "update-grub", "grub2-mkconfig",
                                                       "reboot", "rm", "sshd"},
                    bool with_sh = true) {
    (void)base::MakeDirs(bin(), 0755);
    std::string src = std::string(QV_SOURCE_DIR) + "/tests/fakes/host/";
    // A fake that is not listed is simply not found, so the list also decides which branch the
    // code takes, such as update-grub or grub2-mkconfig.
    for (const auto& f : fakes) (void)::symlink((src + f).c_str(), (bin() + "/" + f).c_str());
    if (with_sh) (void)::symlink("/bin/sh", (bin() + "/sh").c_str());
    (void)::symlink("/bin/sleep", (bin() + "/sleep").c_str());
    ::setenv("QV_FAKE_LOG", log().c_str(), 1);
    ::unsetenv("QV_FAKE_FAIL");
    ::unsetenv("QV_FAKE_RUN_NOW");
  }
  // The variables are process-wide and would otherwise reach the next test. The constructor clears
  // the two switches as well, so a test has to set them after it makes its FakeHost.
  ~FakeHost() {
    ::unsetenv("QV_FAKE_LOG");
    ::unsetenv("QV_FAKE_FAIL");
    ::unsetenv("QV_FAKE_RUN_NOW");
  }
  std::string bin() const { return dir_.Join("bin"); }
  std::string root() const { return dir_.Join("root"); }
  std::string log() const { return dir_.Join("calls.log"); }
  HostOps ops() const { return HostOps{root(), bin()}; }
  // Puts a file at an absolute path of the fake machine and makes its parent directories first.
  void File(std::string_view abs, std::string_view content) {
    std::string p = root() + std::string(abs);
    (void)base::MakeDirs(base::DirName(p), 0755);
    (void)base::WriteFileAtomic(p, content, 0644);
  }
  void Dir(std::string_view abs) { (void)base::MakeDirs(root() + std::string(abs), 0755); }
  // Reads the log back into calls. Each record is a line with the name and the argument count,
  // then one "length:bytes" line for each argument, so arguments holding spaces or newlines come
  // back exactly.
  std::vector<Call> Calls() const {
    std::vector<Call> out;
    auto text = base::ReadFile(log());
    // No log means that no fake has run, which is a valid result and not an error.
    if (!text) return out;
    std::string_view s = *text;
    while (!s.empty()) {
      // For "systemctl 2\n6:reload\n3:ssh\n" the space is at 9 and the newline at 11, so the name
      // is the first 9 characters and the count is the "2" between them.
      auto sp = s.find(' '), nl = s.find('\n');
      Call c{std::string(s.substr(0, sp)), {}};
      int argc = std::stoi(std::string(s.substr(sp + 1, nl - sp - 1)));
      s.remove_prefix(nl + 1);
      for (int i = 0; i < argc; i++) {
        auto colon = s.find(':');
        size_t len = std::stoul(std::string(s.substr(0, colon)));
        c.args.emplace_back(s.substr(colon + 1, len));
        // Removes the length digits, the colon, the bytes and the closing newline: for
        // "6:reload\n" that is 1 + 1 + 6 + 1 = 9 characters.
        s.remove_prefix(colon + 1 + len + 1);
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  void Clear() { (void)::unlink(log().c_str()); }

 private:
  base::TempDir dir_;
};

// Shortens each call to its name and first argument, so "systemctl reload ssh" is listed as
// "systemctl reload". Tests that care about the other arguments compare whole calls.
std::vector<std::string> names(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name + (c.args.empty() ? "" : " " + c.args[0]));
  return out;
}

// Pins the length and the last line of the drop-in, so an edit that changes its size has to be
// made here as well.
TEST(SSHBlock, DropInBytes) {
  const auto& d = SSHBlockDropIn();
  EXPECT_EQ(d.size(), 290u);
  EXPECT_TRUE(d.ends_with("PermitTTY no\n"));
}

TEST(SSHBlock, Reconcile) {
  // dir and present describe the machine beforehand and blocked is the wanted state. The two want_
  // fields and the calls tell what must be left behind and which programs may have run on the way.
  struct Case {
    std::string name;
    bool dir, present, blocked;
    std::string fail;  // QV_FAKE_FAIL
    bool want_file, want_err;
    std::vector<std::string> calls;
  } cases[] = {
      {"no drop-in directory, block", false, false, true, "", false, false, {}},
      {"no drop-in directory, allow", false, false, false, "", false, false, {}},
      {"block", true, false, true, "", true, false, {"sshd -t", "systemctl reload"}},
      {"block, ssh unit missing", true, false, true, "systemctl reload ssh", true, false,
       {"sshd -t", "systemctl reload", "systemctl reload"}},
      {"block already present", true, true, true, "", true, false, {}},
      {"rejected config", true, false, true, "sshd -t", false, true, {"sshd -t"}},
      {"allow", true, true, false, "", false, false, {"systemctl reload"}},
      {"allow, already gone", true, false, false, "", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fh;
    // Without the drop-in directory both directions are expected to succeed, write nothing and
    // call nothing.
    if (c.dir) fh.Dir(kSSHDropInDir);
    if (c.present) fh.File(kSSHDropIn, SSHBlockDropIn());
    if (!c.fail.empty()) ::setenv("QV_FAKE_FAIL", c.fail.c_str(), 1);
    auto sink = std::make_shared<base::MemoryLogSink>();
    base::Logger log(sink, base::Level::kDebug);
    auto st = ApplySSHBlock(fh.ops(), c.blocked, &log);
    EXPECT_EQ(!st, c.want_err) << (st ? "" : st.error().message());
    // The message has to carry both the exit status and what sshd printed, since that output is
    // what tells an operator which setting was refused. The expected file state of this row also
    // shows that the rejected drop-in is gone again.
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("sshd config rejected the block (reverted): exit status 1: "))
          << st.error().message();
      EXPECT_NE(st.error().message().find("fake sshd: refusing -t"), std::string::npos);
    }
    struct stat sb{};
    bool exists = ::stat((fh.root() + std::string(kSSHDropIn)).c_str(), &sb) == 0;
    EXPECT_EQ(exists, c.want_file);
    // Mode and bytes are compared only for a file that this run wrote; one that was there before
    // came from the fixture.
    if (exists && !c.present) {
      EXPECT_EQ(sb.st_mode & 0777, 0644u);
      EXPECT_EQ(base::ReadFile(fh.root() + std::string(kSSHDropIn)).value_or(""), SSHBlockDropIn());
    }
    // The list also proves what did not run: a rejected configuration stops after "sshd -t", and a
    // state that already holds causes no reload. Where reloading ssh fails, a second reload is
    // expected.
    EXPECT_EQ(names(fh.Calls()), c.calls);
  }
}

// Applying the same state again must be free of effects: the second call adds neither a check nor
// a reload to the log.
TEST(SSHBlock, BlockTwiceWritesAndReloadsOnce) {
  FakeHost fh;
  fh.Dir(kSSHDropInDir);
  ASSERT_TRUE(ApplySSHBlock(fh.ops(), true, nullptr));
  ASSERT_TRUE(ApplySSHBlock(fh.ops(), true, nullptr));
  EXPECT_EQ(names(fh.Calls()), (std::vector<std::string>{"sshd -t", "systemctl reload"}));
}

// Sends each text through a real shell and expects it back unchanged, which shows that the quoted
// form is one word with nothing expanded. The $HOME, backtick and newline cases would each come
// out differently without quotes.
TEST(HostOps, ShellQuoteRoundTrip) {
  const std::string cases[] = {"plain", "with space", "it's", "'", "$HOME;rm -rf /", "a\nb", "`x`", "\"q\"", ""};
  for (const auto& s : cases) {
    auto r = base::RunProcess({.argv = {"/bin/sh", "-c", "printf %s " + ShellQuote(s)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, s);
  }
}

// A program that cannot be found has to fail in the caller, not silently in the detached process.
TEST(HostOps, StartReportsMissingProgram) {
  // No fakes and no sh; the link to sleep is made in every case, so the second call still has
  // something to start.
  FakeHost fh({}, false);
  EXPECT_FALSE(fh.ops().Start({"sh", "-c", "true"}));
  EXPECT_TRUE(fh.ops().Start({"sleep", "0"}));
}

// A fixture machine whose probes give the wanted facts.
struct Machine {
  // The first flag puts bpf in the active LSM list, the second leaves the GRUB drop-in in place,
  // the third picks kernel 6.12.3 over 6.1.0, and the last lists the module in /proc/modules.
  bool lsm_bpf, grub_dropin, new_kernel, ko;
};

void buildMachine(FakeHost& fh, const Machine& m) {
  fh.File("/sys/kernel/security/lsm", m.lsm_bpf ? "lockdown,capability,bpf" : "lockdown,capability,yama");
  fh.File("/proc/sys/kernel/osrelease", m.new_kernel ? "6.12.3-test\n" : "6.1.0-test\n");
  fh.File("/proc/version", "Linux version test\n");
  // BTF and FUSE are present on each of these machines, so the kernel release alone decides
  // whether the sleepable path is ready.
  fh.File("/sys/kernel/btf/vmlinux", "btf");
  fh.File("/proc/filesystems", "nodev\tfuse\n");
  fh.File("/dev/fuse", "");
  // Without the module the file still exists and lists another one, so the test covers a search
  // that finds nothing and not a missing file.
  fh.File("/proc/modules", m.ko ? "quorvance 16384 0 - Live 0x0\n" : "fuse 1 0 - Live 0x0\n");
  // The content does not matter here, as the report only asks whether the drop-in exists.
  if (m.grub_dropin) fh.File(kGrubBpfDropIn, "x");
}

// Walks the combinations of host facts and running enforcer, and compares the tier, the verdict
// and the status of the three checks. Tier and verdict are listed apart because they may disagree:
// "noop chosen" expects "strong" together with "fix".
TEST(HostDoctor, ReportTiers) {
  // enforcer: what the daemon runs ("" when nothing is wired).
  struct Case {
    std::string name;
    Machine m;
    bool degraded;
    std::string enforcer, tier, verdict, c1, c2, c2_action, c3;
  } cases[] = {
      {"no bpf", {false, false, true, true}, false, "noop", "unprotected", "fix", "FAIL", "FAIL", "enable-bpf-lsm", "OK"},
      {"no bpf, drop-in waiting", {false, true, false, false}, false, "noop", "unprotected", "fix", "FAIL", "WARN",
       "reboot", "WARN"},
      {"old kernel", {true, false, false, false}, false, "linux", "standard", "ready", "OK", "OK", "", "WARN"},
      {"sleepable with module", {true, false, true, true}, false, "linux", "strong", "ready", "OK", "OK", "", "OK"},
      {"sleepable without module", {true, false, true, false}, false, "linux", "standard", "ready", "OK", "OK", "",
       "WARN"},
      // Beside a daemon on the no-op enforcer, chosen or fallen back to, the
      // host's capability is no verdict.
      {"noop chosen", {true, false, true, true}, false, "noop", "strong", "fix", "FAIL", "OK", "", "OK"},
      {"noop fallen back", {true, false, true, true}, true, "noop", "strong", "fix", "FAIL", "OK", "", "OK"},
      {"noop on an old kernel", {true, false, false, false}, false, "noop", "standard", "fix", "FAIL", "OK", "",
       "WARN"},
      {"enforcer unknown", {true, false, false, false}, false, "", "standard", "fix", "FAIL", "OK", "", "WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fh;
    buildMachine(fh, c.m);
    bool degraded = c.degraded;
    HostDoctor::Deps deps{.ops = fh.ops(), .degraded = [degraded] { return degraded; }};
    // Left unset for an empty name, which covers a daemon that wired no callback; the report must
    // treat this like the noop enforcer.
    if (!c.enforcer.empty()) deps.enforcer = [e = c.enforcer] { return e; };
    HostDoctor d(std::move(deps));
    std::string raw = d.Doctor(base::Context::Background()).value();
    auto j = nlohmann::json::parse(raw);
    // Members in the report's fixed order.
    size_t at = 0;
    for (const char* k : {"\"os\":\"linux\"", "\"arch\":\"amd64\"", "\"tier\"", "\"tier_reason\"", "\"verdict\"",
                          "\"summary\"", "\"host\"", "\"checks\""}) {
      // Each search begins where the last one matched, so a member that comes too early in the
      // text is not found and the order is proved along with the presence. It runs on the raw text
      // because the parsed object does not keep the order.
      auto p = raw.find(k, at);
      ASSERT_NE(p, std::string::npos) << k << " in " << raw;
      at = p;
    }
    std::string detail = j["checks"][0]["detail"], summary = j["summary"];
    // With any enforcer but linux the first check must explain itself, and a fallback must say
    // DEGRADED rather than the plain text. The search for "Enforcing" is case-sensitive, so "Not
    // enforcing" passes.
    if (c.enforcer != "linux") {
      EXPECT_TRUE(detail.starts_with(c.degraded ? "DEGRADED: " : "not enforcing: ")) << detail;
      EXPECT_EQ(summary.find("Enforcing"), std::string::npos) << summary;
    }
    EXPECT_EQ(j["tier"], c.tier);
    EXPECT_EQ(j["verdict"], c.verdict);
    ASSERT_EQ(j["checks"].size(), 3u);
    EXPECT_EQ(j["checks"][0]["status"], c.c1);
    EXPECT_EQ(j["checks"][1]["status"], c.c2);
    // The report omits an empty fix_action, hence the default. The line after it checks that the
    // readable fix and the action come and go together.
    EXPECT_EQ(j["checks"][1].value("fix_action", ""), c.c2_action);
    EXPECT_EQ(j["checks"][1].contains("fix"), !c.c2_action.empty());
    EXPECT_EQ(j["checks"][2]["status"], c.c3);
    // The first check offers no fix even when it fails; its remedy, a changed configuration and a
    // restart, is told in the detail text.
    EXPECT_FALSE(j["checks"][0].contains("fix"));
    EXPECT_EQ(j["host"]["bpf_lsm_active"], c.m.lsm_bpf);
    EXPECT_EQ(j["host"]["sleepable"], c.m.new_kernel);
    // The count comes from the machine running the test and not from the fake root, so only a
    // lower bound can be expected.
    EXPECT_GE(j["host"]["cpus"].get<int>(), 1);
  }
}

// Checks how the lsm= list is derived: an active list is kept in its order and gets bpf at the end
// if it is missing. Names are compared whole, so "bpfx" does not count as bpf, and a trailing
// newline is not carried into the drop-in.
TEST(HostDoctor, EnableBpfLsmDropIn) {
  struct Case {
    std::string lsm;  // empty: unreadable
    std::string want_list;
  } cases[] = {
      {"lockdown,capability,yama", "lockdown,capability,yama,bpf"},
      {"lockdown,capability,bpf,landlock\n", "lockdown,capability,bpf,landlock"},
      {"", "lockdown,capability,landlock,yama,apparmor,bpf"},
      {"selinux,bpfx", "selinux,bpfx,bpf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lsm);
    FakeHost fh;
    // An empty entry leaves the file out altogether, and the fix must then fall back to a built-in
    // list that ends in bpf.
    if (!c.lsm.empty()) fh.File("/sys/kernel/security/lsm", c.lsm);
    HostDoctor d({.ops = fh.ops()});
    ASSERT_TRUE(d.Fix(base::Context::Background(), R"({"action":"enable-bpf-lsm"})"));
    std::string path = fh.root() + std::string(kGrubBpfDropIn);
    // The variable name must appear unexpanded in the file, since it is GRUB's tooling that fills
    // it in.
    EXPECT_EQ(base::ReadFile(path).value_or(""),
              "GRUB_CMDLINE_LINUX_DEFAULT=\"$GRUB_CMDLINE_LINUX_DEFAULT lsm=" + c.want_list + "\"\n");
    struct stat sb{};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // The exact mode is checked because the umask of the process must not narrow it.
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
}

// Covers each action and each way the parameters can be refused, comparing the programs run with
// their full arguments. Here fakes lists what is installed, fail names the fake that refuses, and
// err is the start of the expected message.
TEST(HostDoctor, FixCommands) {
  struct Case {
    std::string name, params;
    std::vector<std::string> fakes;
    std::string fail;
    std::string err;  // empty: success
    std::vector<Call> calls;
  } cases[] = {
      {"reboot", R"({"action":"reboot"})", {"systemd-run", "systemctl"}, "", "",
       {{"systemd-run", {"--on-active=3s", "systemctl", "reboot"}}}},
      {"enable bpf-lsm with update-grub", R"({"action":"enable-bpf-lsm"})", {"systemd-run", "update-grub"}, "", "",
       {{"update-grub", {}}, {"systemd-run", {"--on-active=3s", "systemctl", "reboot"}}}},
      {"grub tool fails: no reboot", R"({"action":"enable-bpf-lsm"})", {"systemd-run", "update-grub"},
       "update-grub", "enable-bpf-lsm: update-grub: fake update-grub: refusing: exit status 1",
       {{"update-grub", {}}}},
      {"reboot that cannot be scheduled", R"({"action":"reboot"})", {"systemd-run"}, "systemd-run",
       "reboot: schedule: ", {{"systemd-run", {"--on-active=3s", "systemctl", "reboot"}}}},
      {"malformed", R"({"action":)", {"systemd-run"}, "", "fix: decode params: ", {}},
      {"not an object", R"(["reboot"])", {"systemd-run"}, "", "fix: decode params: ", {}},
      {"action not text", R"({"action":1})", {"systemd-run"}, "", "fix: decode params: ", {}},
      {"no action", R"({})", {"systemd-run"}, "", "fix: no action", {}},
      {"unknown action", R"({"action":"Reboot"})", {"systemd-run"}, "", "fix: unknown action \"Reboot\"", {}},
      {"duzo default program", R"({"action":"provision-duzo-object"})", {}, "", "provisioned dnssnoop", {}},
      {"duzo named program", R"({"action":"provision-duzo-object","program":"morvix"})", {}, "",
       "provisioned morvix", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "cannot be scheduled" case has no sh on PATH, so the fallback
    // cannot start either.
    FakeHost fh(c.fakes, c.name != "reboot that cannot be scheduled");
    // Gives the enable-bpf-lsm rows a list to extend; the other rows do not depend on it.
    fh.File("/sys/kernel/security/lsm", "lockdown");
    if (!c.fail.empty()) ::setenv("QV_FAKE_FAIL", c.fail.c_str(), 1);
    // The real provisioning makes an OS user: it is tested in a namespace
    // of its own; here only the program the fix asks for is seen.
    auto provision = [](const base::Context&, const std::string& program) -> base::Status {
      // Returning a failure with the name in it lets the ordinary error comparison show which
      // program was asked for, including the default when none is given.
      return base::Fail("provisioned " + program);
    };
    HostDoctor d({.ops = fh.ops(), .provision_duzo = provision});
    auto st = d.Fix(base::Context::Background(), c.params);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
    // When update-grub fails, the log must end there: a reboot into a configuration that was not
    // regenerated must not be scheduled.
    EXPECT_EQ(fh.Calls(), c.calls);
    // Messages that begin with "fix: " come from refused parameters, and such a request must not
    // have written the drop-in.
    if (c.err.starts_with("fix: ")) {
      EXPECT_FALSE(base::FileExists(fh.root() + std::string(kGrubBpfDropIn)));
    }
  }
}

// The teardown runs its script at once (QV_FAKE_RUN_NOW) through the real
// sh with fake rm and systemctl: every removal is recorded, none happens.
TEST(HostDoctor, TeardownModes) {
  // script_calls holds what the script itself runs, in order. The "full" row repeats the steps of
  // "stop-unpair" and goes on from there.
  struct Case {
    std::string mode;
    std::vector<Call> script_calls;
  };
  // Stands for the temporary root, whose path is not known until the FakeHost inside the loop
  // exists.
  const std::string r = "<root>";
  Case cases[] = {
      {"stop-unpair",
       {{"systemctl", {"disable", "--now", "quorvance.service"}},
        {"rm", {"-f", "--", r + "/var/lib/quorvance/transport-identity"}},
        {"rm", {"-f", "--", r + "/var/lib/quorvance/org-roster.cbor"}},
        {"rm", {"-f", "--", r + "/var/lib/quorvance/peers.yaml"}}}},
      {"full",
       {{"systemctl", {"disable", "--now", "quorvance.service"}},
        {"rm", {"-f", "--", r + "/var/lib/quorvance/transport-identity"}},
        {"rm", {"-f", "--", r + "/var/lib/quorvance/org-roster.cbor"}},
        {"rm", {"-f", "--", r + "/var/lib/quorvance/peers.yaml"}},
        {"rm", {"-f", "--", "/opt/q bin/quorvance", r + "/usr/local/bin/quorvance"}},
        {"rm", {"-f", "--", r + "/etc/systemd/system/quorvance.service", r + "/lib/systemd/system/quorvance.service"}},
        {"rm", {"-rf", "--", r + "/var/lib/quorvance", r + "/run/quorvance"}},
        {"rm", {"-f", "--", r + "/etc/default/grub.d/99-bpf-lsm.cfg"}},
        {"systemctl", {"daemon-reload"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeHost fh;
    for (auto& call : c.script_calls) {
      for (auto& a : call.args) {
        // The daemon's own executable is listed without the marker and stays as it is, because the
        // script does not put the root before it.
        if (a.starts_with(r)) a = fh.root() + a.substr(r.size());
      }
    }
    fh.Dir(kSSHDropInDir);
    // The host starts with SSH blocked, so that lifting the block has a file to remove and a
    // reload to log.
    fh.File(kSSHDropIn, SSHBlockDropIn());
    ::setenv("QV_FAKE_RUN_NOW", "1", 1);
    int unlocked = 0;
    // The executable path contains a space on purpose: it must arrive at rm as one argument,
    // beside the installed path.
    HostDoctor d({.ops = fh.ops(), .unlock = [&] { unlocked++; }, .self_exe = "/opt/q bin/quorvance"});
    ASSERT_TRUE(d.Teardown(base::Context::Background(), R"({"mode":")" + c.mode + R"("})"));
    // Stop protection has to be lifted exactly once, or the scheduled script could not stop the
    // service.
    EXPECT_EQ(unlocked, 1);
    EXPECT_FALSE(base::FileExists(fh.root() + std::string(kSSHDropIn)));
    auto calls = fh.Calls();
    // The block comes off first (reload), then the scheduled script.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "systemctl");
    EXPECT_EQ(calls[1].name, "systemd-run");
    EXPECT_EQ(calls[1].args[0], "--on-active=3s");
    EXPECT_EQ(calls[1].args[1], "/bin/sh");
    // With the first two calls taken off, what remains must be the script's calls and nothing
    // more.
    std::vector<Call> rest(calls.begin() + 2, calls.end());
    EXPECT_EQ(rest, c.script_calls);
  }
}

// Hostile executable paths reach rm as exactly one argument, once.
TEST(HostDoctor, TeardownQuotesTheExecutablePath) {
  // Each path holds something a shell would act on: a space, a quote, a substitution, a separator,
  // a newline. The last one already contains the sequence that ShellQuote puts in for a quote.
  const std::string paths[] = {"/opt/with space/q", "/opt/it's/q", "/opt/$(touch x)/q", "/opt/a;reboot;/q",
                               "/opt/new\nline/q", "/opt/`id`/\"q\"", "/opt/'\\''/q"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    FakeHost fh;
    ::setenv("QV_FAKE_RUN_NOW", "1", 1);
    HostDoctor d({.ops = fh.ops(), .self_exe = p});
    ASSERT_TRUE(d.Teardown(base::Context::Background(), R"({"mode":"full"})"));
    // An exact match counts as a removal, so a path split into pieces gives 0. The reboot counter
    // belongs to "/opt/a;reboot;/q", where an unquoted path would run the fake reboot.
    int removals = 0, reboots = 0;
    for (const auto& call : fh.Calls()) {
      if (call.name == "reboot") reboots++;
      if (call.name != "rm") continue;
      for (const auto& a : call.args) {
        if (a == p) removals++;
      }
    }
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(reboots, 0);
  }
}

// A request that is refused must leave the host as it was: no unlock, no program run and the SSH
// block still there. Modes are matched by case, and {} reads as an empty mode.
TEST(HostDoctor, TeardownErrorsTouchNothing) {
  struct Case {
    std::string params, err;
  } cases[] = {
      {R"({"mode":"FULL"})", "uninstall: unknown mode \"FULL\" (want stop-unpair|full)"},
      {R"({"mode":"nuke"})", "uninstall: unknown mode \"nuke\" (want stop-unpair|full)"},
      {R"({})", "uninstall: unknown mode \"\" (want stop-unpair|full)"},
      {R"(not json)", "uninstall: decode params: "},
      {R"({"mode":["full"]})", "uninstall: decode params: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    FakeHost fh;
    fh.Dir(kSSHDropInDir);
    fh.File(kSSHDropIn, SSHBlockDropIn());
    int unlocked = 0;
    HostDoctor d({.ops = fh.ops(), .unlock = [&] { unlocked++; }});
    auto st = d.Teardown(base::Context::Background(), c.params);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    // Proves that the mode is checked before the protection is lifted, and not only before the
    // script is scheduled.
    EXPECT_EQ(unlocked, 0);
    EXPECT_TRUE(fh.Calls().empty());
    EXPECT_TRUE(base::FileExists(fh.root() + std::string(kSSHDropIn)));
  }
}

// Neither systemd-run nor sh: nothing is scheduled, so the SSH block and
// stop protection go back as they were and the error comes back.
TEST(HostDoctor, UnscheduledTeardownRestores) {
  // systemd-run is present but told to refuse, and without sh the fallback cannot start either.
  // The fakes for sshd and systemctl are needed because putting the block back checks and reloads
  // the SSH configuration.
  FakeHost fh({"systemd-run", "systemctl", "sshd"}, false);
  fh.Dir(kSSHDropInDir);
  fh.File(kSSHDropIn, SSHBlockDropIn());
  ::setenv("QV_FAKE_FAIL", "systemd-run", 1);
  // Follows the two callbacks as a real lock would, so that the final value shows whether relock
  // ran after unlock.
  bool protected_now = true;
  HostDoctor d({.ops = fh.ops(),
                .unlock = [&] { protected_now = false; },
                .relock = [&] { protected_now = true; }});
  auto st = d.Teardown(base::Context::Background(), R"({"mode":"stop-unpair"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("uninstall: schedule teardown: ")) << st.error().message();
  EXPECT_TRUE(protected_now);
  // The whole content is compared, since the file was deleted and written anew rather than left
  // alone.
  EXPECT_EQ(base::ReadFile(fh.root() + std::string(kSSHDropIn)).value_or(""), SSHBlockDropIn());
}

}  // namespace
}  // namespace quorvance::daemon::host
