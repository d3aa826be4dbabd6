/*
 * Checks the host operations by running real programs wherever that can be contained. Command
 * running and memory parsing need no isolation. The firewall and removal tests go through
 * insideNamespaces, which re-runs this test program in namespaces of its own, and they change the
 * system only after mounting private copies or a tmpfs over the directories concerned. Package
 * managers and systemctl are links to one recording program put on PATH, and recorded reads its
 * log back so a test can compare whole command lines in order.
 */
#include "hostdeploy/hostdeploy.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/mount_testing.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace quorvance::hostdeploy {
namespace {

using namespace std::chrono_literals;

// Linked under the name of the program it takes the place of; the expected records begin with that
// link name.
const std::string kRecorder = std::string(QV_SOURCE_DIR) + "/tests/fakes/host/recorder";

// Output on both streams lands in one text in the order written, as "out\nerr" shows, and leading
// blanks are dropped before it joins the cause. In the time-limit case exec makes the sleep
// replace the shell, so the 600 s program is what the 300 ms limit has to end, and the line
// printed before that is still reported.
TEST(RunCmd, FailuresCarryTheirCauseAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    base::Duration limit;
    std::string want;  // "" success; else the error's beginning
  } cases[] = {
      {{"sh", "-c", "echo ok"}, 60s, ""},
      {{"sh", "-c", "echo '  permission denied ' >&2; exit 1"}, 60s, "exit status 1: permission denied"},
      {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 60s, "exit status 7: out\nerr"},
      {{"sh", "-c", "echo started; exec sleep 600"}, 300ms, "signal: killed: started"},
      {{"qv-no-such-program"}, 60s, "exec: \"qv-no-such-program\": executable file not found in $PATH"},
      {{}, 60s, "run: empty argument list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    auto st = RunCmd(base::Context::Background(), c.limit, c.argv);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Ends the test on an unexpected success, because there would be no error to read in the
      // next step.
      ASSERT_FALSE(st);
      // Compares only as many characters as the case gives, so a case may leave the tail of the
      // message open.
      EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want);
    }
  }
}

TEST(RunCmd, KeepsTheLastOutputAndEndsWithItsContext) {
  // 200 KiB of filler, then the line that says what went wrong.
  auto st = RunCmd(base::Context::Background(), 60s,
                   {"sh", "-c", "head -c 204800 /dev/zero | tr '\\0' a; echo; echo 'the real cause'; exit 3"});
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_EQ(msg.substr(0, 15), "exit status 3: ");
  EXPECT_TRUE(msg.ends_with("the real cause"));
  // The upper bound is the 15 characters of the cause plus 65536 bytes of output. The lower bound
  // of 65472 shows that the filler was kept nearly up to the limit, with a little room for trimmed
  // white space.
  EXPECT_LE(msg.size(), std::string("exit status 3: ").size() + kMaxCmdOutput);
  EXPECT_GT(msg.size(), kMaxCmdOutput - 64);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is over before the call. The message then names the context instead of a signal,
  // and the separator stays although there is no output after it.
  auto ended = RunCmd(ctx, 0s, {"sleep", "600"});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled: ");
}

// The division by 1024 rounds down: 8388608 kB gives 8192, and 1048575 kB, one short of 1 GiB,
// gives 1023. With two such lines the first counts, wherever it stands.
TEST(TotalMem, MemTotalLine) {
  struct Case {
    std::string text;
    int64_t mb;
  } cases[] = {
      {"MemTotal:        8388608 kB\nMemFree:  1 kB\n", 8192},
      {"MemTotal:        1048575 kB\n", 1023},
      {"MemFree:  100 kB\nMemTotal: 2048 kB\nMemTotal: 4096 kB\n", 2},
      {"MemFree:  100 kB\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemTotal:\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MemTotalMB(c.text), c.mb);
  }
  // Reads the real /proc/meminfo, so this needs a Linux host.
  EXPECT_GT(TotalMemMB(), 0);
}

// Host-changing operations run in a copy of this test program inside
// namespaces of their own (unshare), so the host's firewall, packages and
// /var/lib are never touched. True inside; outside, runs the copy, checks
// it passed and returns false.
bool insideNamespaces(const std::vector<std::string>& unshare_flags) {
  return base::testing::RerunInOwnMounts("QV_HOSTDEPLOY_INSIDE", unshare_flags);
}

// A failing command marks the test as failed but does not stop it; the caller gets whatever was
// printed, or an empty string when the program could not be run.
std::string run(std::vector<std::string> argv) {
  auto r = base::RunProcess(base::RunOptions{.argv = std::move(argv), .timeout = 60s, .merge_output = true});
  EXPECT_TRUE(r && r->ok()) << (r ? r->out : r.error().message());
  return r ? r->out : "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Real ufw and iptables in a network namespace of their own, ufw's
// configuration a private copy.
TEST(Firewall, OpensOnceAndClosesBothKinds) {
  // The outer process gets false once the copy has run, so returning here is a normal end and not
  // a skip.
  if (!insideNamespaces({"-m", "-n"})) return;
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  if (base::LookPath("ufw").empty() || base::LookPath("iptables").empty()) GTEST_SKIP() << "ufw or iptables missing";
  base::TempDir dir;
  for (const char* d : {"/etc/ufw", "/lib/ufw"}) {
    // Both directories have the base name "ufw", so the second letter of the path picks a suffix
    // to keep the copies apart: ufw-etc and ufw-lib.
    std::string copy = dir.Join(base::BaseName(d) + std::string(d[1] == 'e' ? "-etc" : "-lib"));
    // The copy has to be made before the mount, which hides the original directory behind it. From
    // then on ufw's edits land in the temporary directory.
    run({"cp", "-a", d, copy});
    ASSERT_EQ(::mount(copy.c_str(), d, nullptr, MS_BIND, nullptr), 0) << d;
  }
  // Gives the test the same inactive start whatever the host's own setting was.
  run({"sed", "-i", "s/^ENABLED=.*/ENABLED=no/", "/etc/ufw/ufw.conf"});
  auto ctx = base::Context::Background();
  base::Logger log;
  const std::string rule8443 = "-A INPUT -p tcp -m tcp --dport 8443 -j ACCEPT";
  ASSERT_NE(run({"ufw", "status"}).find("Status: inactive"), std::string::npos);

  // ufw inactive: one iptables rule, not added twice.
  OpenFirewallPort(ctx, 8443, log);
  OpenFirewallPort(ctx, 8443, log);
  EXPECT_EQ(count(run({"iptables", "-S", "INPUT"}), rule8443), 1u);

  // ufw active: a ufw rule only.
  run({"ufw", "--force", "enable"});
  OpenFirewallPort(ctx, 9443, log);
  EXPECT_NE(run({"ufw", "status"}).find("9443/tcp"), std::string::npos);
  EXPECT_EQ(count(run({"iptables", "-S", "INPUT"}), "--dport 9443"), 0u);

  // Closing removes the ufw rule and the iptables rule made while ufw was
  // inactive.
  CloseFirewallPort(ctx, 9443, log);
  CloseFirewallPort(ctx, 8443, log);
  EXPECT_EQ(run({"ufw", "status"}).find("9443/tcp"), std::string::npos);
  EXPECT_EQ(count(run({"iptables", "-S", "INPUT"}), rule8443), 0u);

  // Without either program nothing happens and nothing fails.
  ::setenv("PATH", dir.path().c_str(), 1);
  // PATH now names a directory holding just the two configuration copies, so neither program can
  // be found; returning normally is the whole check.
  OpenFirewallPort(ctx, 7443, log);
  CloseFirewallPort(ctx, 7443, log);
}

// The recorder's records ("<name> <argc>" then "<len>:<arg>" lines) as
// "<name> <args>" lines.
std::vector<std::string> recorded(const std::string& path) {
  std::vector<std::string> out;
  // A log that was never written reads as empty and gives no records.
  std::string text = base::ReadFile(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string head = text.substr(at, nl - at);
    at = nl + 1;
    // The count follows the last space of the head. For example "apt-get 2", "10:autoremove" and
    // "2:-y" become "apt-get autoremove -y".
    size_t sp = head.rfind(' ');
    std::string line = head.substr(0, sp);
    int argc = std::stoi(head.substr(sp + 1));
    for (int i = 0; i < argc; i++) {
      size_t colon = text.find(':', at);
      size_t len = std::stoul(text.substr(at, colon - at));
      line += " " + text.substr(colon + 1, len);
      // Steps over the colon, the argument and its newline. Going by length lets an argument
      // contain colons or newlines itself.
      at = colon + 1 + len + 1;
    }
    out.push_back(line);
  }
  return out;
}

// Recording systemctl and package managers, a tmpfs over /var/lib.
TEST(UninstallDocker, StopsRemovesPackagesAndState) {
  if (!insideNamespaces({"-m"})) return;
  // UninstallDocker really deletes below /var/lib, so the tmpfs must cover it first; if the mount
  // fails the test ends here.
  ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
  const std::vector<std::string> stops = {"systemctl stop docker", "systemctl stop docker.socket",
                                          "systemctl disable docker"};
  // The first two rows show the order of preference when several managers are present. With none,
  // the service is still stopped and the state directories still go.
  struct Case {
    std::vector<std::string> managers;
    std::vector<std::string> removes;
  } cases[] = {
      {{"apt-get", "dnf", "yum"}, {"apt-get purge -y docker.io docker-compose", "apt-get autoremove -y"}},
      {{"dnf", "yum"}, {"dnf remove -y moby-engine docker-compose"}},
      {{"yum"}, {"yum remove -y moby-engine docker-compose"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.managers, ","));
    // A new directory for each case, so links and recorded calls from the case before do not carry
    // over.
    base::TempDir bin;
    for (const auto& name : c.managers) ASSERT_EQ(::symlink(kRecorder.c_str(), bin.Join(name).c_str()), 0);
    ASSERT_EQ(::symlink(kRecorder.c_str(), bin.Join("systemctl").c_str()), 0);
    for (const char* d : {"/var/lib/docker/volumes/x", "/var/lib/containerd/io"}) ASSERT_TRUE(base::MakeDirs(d, 0700));
    ASSERT_TRUE(base::WriteFileAtomic("/var/lib/docker/volumes/x/data", "db", 0600));
    // A neighbour that must survive, showing that the removal is limited to the runtime's own
    // directories.
    ASSERT_TRUE(base::MakeDirs("/var/lib/keep", 0700));
    ::setenv("PATH", bin.path().c_str(), 1);
    ::setenv("QV_FAKE_LOG", bin.Join("calls").c_str(), 1);
    UninstallDocker(base::Context::Background(), base::Logger());
    std::vector<std::string> want = stops;
    want.insert(want.end(), c.removes.begin(), c.removes.end());
    // Compares the full sequence, so the service has to be stopped before its packages are
    // removed.
    EXPECT_EQ(recorded(bin.Join("calls")), want);
    EXPECT_FALSE(base::FileExists("/var/lib/docker"));
    EXPECT_FALSE(base::FileExists("/var/lib/containerd"));
    EXPECT_TRUE(base::IsDir("/var/lib/keep"));
  }
}

TEST(InstallDocker, ShowsTheCommandAndUsesThePackageManager) {
  base::TempDir bin;
  ASSERT_EQ(::symlink(kRecorder.c_str(), bin.Join("apt-get").c_str()), 0);
  // This test runs in the ordinary process, so PATH is put back at the end for the tests after it.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  ::setenv("QV_FAKE_LOG", bin.Join("calls").c_str(), 1);
  std::vector<std::string> steps;
  auto st = InstallDocker(base::Context::Background(), [&](std::string l) { steps.push_back(std::move(l)); });
  EXPECT_TRUE(st);
  const std::string cmd = "apt-get install -y --no-install-recommends docker.io docker-compose";
  EXPECT_EQ(steps, std::vector<std::string>{"$ " + cmd});
  EXPECT_EQ(recorded(bin.Join("calls")), std::vector<std::string>{cmd});

  ::setenv("QV_FAKE_FAIL", "apt-get install", 1);
  // An empty step has to be accepted: calling an empty std::function would throw.
  auto failed = InstallDocker(base::Context::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1: fake apt-get: refusing install -y --no-install-recommends "
                                      "docker.io docker-compose");
  ::unsetenv("QV_FAKE_FAIL");

  ::setenv("PATH", "/nonexistent", 1);
  auto none = InstallDocker(base::Context::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no supported package manager (apt-get, dnf)");
  ::setenv("PATH", old.c_str(), 1);
  ::unsetenv("QV_FAKE_LOG");
}

}  // namespace
}  // namespace quorvance::hostdeploy
