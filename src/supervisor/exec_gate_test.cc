// The exec gate: trusted, system, approved and denied programs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "paths/agent_homes.h"
#include "supervisor/exec_gate.h"
#include "supervisor/run_testing.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

TEST(Run, ExecGate) {
  FakeBroker b;
  base::TempDir dir;
  std::string denied = tool(dir, "denied-tool");
  std::string approved = tool(dir, "approved-tool");
  std::string trusted = tool(dir, "trusted-tool");
  {
    std::lock_guard lock(b.mu_);
    b.approve.insert(approved);
    b.trust.push_back(trusted);
  }
  std::string script = trusted + "; " + approved + "; " + approved + "; /usr/bin/env true; " + denied +
                       "; echo status=$?";
  auto r = runUnder(b.addr(), {"sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("status=137"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("==> trust list loaded: 1 paths"), std::string::npos) << r.err;
  // Only a prompt opens with that line: here the broker's rules answer.
  EXPECT_EQ(r.err.find("==> exec " + denied + " (pid "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("NOT in trust list — prompting..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("==> DENIED: " + denied + " (pid "), std::string::npos);
  EXPECT_NE(r.err.find(") — rule:deny-tools"), std::string::npos);
  EXPECT_NE(r.err.find("==> approved: " + approved), std::string::npos);
  std::lock_guard lock(b.mu_);
  // Asked once for the approved tool (cached for the run), once for the denied one.
  EXPECT_EQ(b.asked, (std::vector<std::string>{approved, denied}));
}

// A `#!` script is opened again by its interpreter once the exec is let
// on: one put in its place while the operator was asked is asked about
// again, never run on the approval of the one shown.
TEST(Run, ScriptSwappedWhileAskedIsAskedAgain) {
  FakeBroker b;
  base::TempDir dir;
  const std::string script = dir.Join("script.sh"), swap = dir.Join("swap.sh");
  ASSERT_TRUE(base::WriteFileAtomic(script, "#!/bin/sh\necho shown\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(swap, "#!/bin/sh\necho swapped\n", 0755));
  {
    std::lock_guard lock(b.mu_);
    b.approve.insert(script);
    b.on_ask = [&](const std::string& target) {
      if (target != script || b.asked.size() != 1) return;
      ASSERT_EQ(::rename(swap.c_str(), script.c_str()), 0);
      b.approve.erase(script);  // the operator would not approve what runs now
    };
  }
  auto r = runUnder(b.addr(), {"sh", "-c", script + "; echo status=$?"});
  EXPECT_EQ(r.out.find("swapped"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status=137"), std::string::npos) << r.out << r.err;
  std::lock_guard lock(b.mu_);
  EXPECT_EQ(b.asked, (std::vector<std::string>{script, script}));
}

// An ELF's program interpreter (PT_INTERP) runs first: it is judged as
// itself, not covered by the program's approval, and one put in its place
// after an approval is asked about again.
TEST(Run, ProgramInterpreterIsJudgedAsItself) {
  const std::string host_loader = "/lib64/ld-linux-x86-64.so.2";
  auto prog_bytes = base::ReadFile("/bin/true");
  auto loader_bytes = base::ReadFile(host_loader);
  ASSERT_TRUE(prog_bytes && loader_bytes);
  // A path as long as the host loader's, so that it fits in its place.
  char tmpl[] = "/tmp/qv-interpXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, interp = dir + "/interp", prog = dir + "/prog", fresh = dir + "/fresh";
  ASSERT_EQ(interp.size(), host_loader.size());
  size_t at = prog_bytes->find(host_loader + '\0');
  if (at == std::string::npos) GTEST_SKIP() << "/bin/true names another program interpreter";
  prog_bytes->replace(at, host_loader.size(), interp);
  ASSERT_TRUE(base::WriteFileAtomic(prog, *prog_bytes, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(interp, *loader_bytes, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(fresh, *loader_bytes, 0755));
  FakeBroker b;
  {
    std::lock_guard lock(b.mu_);
    b.approve = {prog, interp};
  }
  const std::string script = prog + "; echo first=$?; mv " + fresh + " " + interp + "; " + prog + "; echo second=$?";
  auto r = runUnder(b.addr(), {"sh", "-c", script});
  EXPECT_NE(r.out.find("first=0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("second=0"), std::string::npos) << r.out << r.err;
  {
    std::lock_guard lock(b.mu_);
    // The program once (its approval holds for the run), its interpreter
    // once for each file.
    EXPECT_EQ(b.asked, (std::vector<std::string>{prog, interp, interp}));
  }
  std::filesystem::remove_all(dir);
}

// The supervisor's own tool server runs without a question because it is
// the supervisor's program, not because of its path: another program put
// at that path is asked for like any other.
TEST(Run, OwnToolServerKnownByItsFile) {
  FakeBroker b;
  base::TempDir dir;
  // The supervisor runs from a path of the test's own (the same file).
  const std::string self = dir.Join("quorvance");
  if (::link(kBinary.c_str(), self.c_str()) != 0) {
    ASSERT_TRUE(base::WriteFileAtomic(self, *base::ReadFile(kBinary), 0755));
  }
  const std::string script = self + " intent-mcp </dev/null; echo same=$?; rm -f " + self + "; cp /bin/true " + self +
                             "; " + self + " intent-mcp; echo replaced=$?";
  auto r = base::RunProcess(base::RunOptions{
      .argv = {self, "run", "--broker-addr", b.addr(), "--log", "-", "--intent-mcp=false", "--", "sh", "-c", script},
      .timeout = 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // It ran (a sanitised build may end it with its own status under ptrace).
  EXPECT_NE(r->out.find("same="), std::string::npos) << r->out << r->err;
  EXPECT_EQ(r->out.find("same=137"), std::string::npos) << r->out << r->err;
  EXPECT_NE(r->err.find("==> auto-allowed quorvance intent-mcp (pid "), std::string::npos) << r->err;
  EXPECT_NE(r->out.find("replaced=137\n"), std::string::npos) << r->out << r->err;
  std::lock_guard lock(b.mu_);
  EXPECT_EQ(b.asked, std::vector<std::string>{self});
}

// A listed program is known by its file: its link's target, a hard link
// and another directory's name of it are listed too.
TEST(Run, ProgramListsKnowFiles) {
  base::TempDir dir;
  std::string prog = tool(dir, "prog.1");
  ASSERT_EQ(::symlink("prog.1", dir.Join("prog").c_str()), 0);
  ASSERT_EQ(::link(prog.c_str(), dir.Join("hard").c_str()), 0);
  std::string other = tool(dir, "other");
  ProgramList l;
  l.Add(dir.Join("prog"));
  l.Add(dir.Join("not-yet"));
  EXPECT_EQ(l.entries, 2u);
  auto has = [&](const std::string& p) {
    auto id = FileIdOf(p);
    return l.Has(p, id.value_or(FileId{}));
  };
  EXPECT_TRUE(has(prog));
  EXPECT_TRUE(has(dir.Join("hard")));
  EXPECT_FALSE(has(other));
  EXPECT_TRUE(l.Has(dir.Join("not-yet"), FileId{}));
  // Where /bin is a link to /usr/bin, /bin/sh and /usr/bin/sh are one program.
  char buf[16];
  if (ssize_t n = ::readlink("/bin", buf, sizeof buf); n > 0 && std::string(buf, n) == "usr/bin") {
    ProgramList sys;
    sys.Add("/bin/sh");
    EXPECT_TRUE(sys.Has("/usr/bin/sh", *FileIdOf("/usr/bin/sh")));
  }
}

TEST(Run, DynamicLoaderIsNoSystemProgram) {
  struct Case {
    std::string path;
    bool system;
  } cases[] = {
      {"/usr/bin/git", true},
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", false},
      {"/lib64/ld-linux-x86-64.so.2", false},
      {"/usr/lib/ld.so", false},
      {"/usr/lib/x86_64-linux-gnu/ld-2.36.so", false},
      {"/usr/lib/git-core/git-remote-http", true},
      {"/usr/local/bin/tool", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemBinExec(c.path), c.system) << c.path;
}

// What the dynamic loader run as a program loads: told from its own
// options, or not at all.
TEST(Run, DynamicLoaderTarget) {
  struct Case {
    std::vector<std::string> args;  // after the loader's own name
    std::string want;               // empty: cannot be told
  } const cases[] = {
      {{"/tmp/x", "-v"}, "/tmp/x"},
      {{"./x"}, "./x"},
      {{"--argv0", "git", "--inhibit-cache", "x/y"}, "x/y"},
      {{"--list", "--verify", "--inhibit-rpath", "a", "/bin/x"}, "/bin/x"},
      {{"--glibc-hwcaps-mask", "b", "/bin/x"}, "/bin/x"},
      {{"--preload", "/tmp/evil.so", "/bin/true"}, ""},
      {{"--audit", "/tmp/evil.so", "/bin/true"}, ""},
      // Folders of the agent's own to load the program's libraries from.
      {{"--library-path", "/tmp/lib", "/bin/true"}, ""},
      {{"--argv0", "x", "--library-path", "/tmp/lib", "/bin/true"}, ""},
      {{"--glibc-hwcaps-prepend", "../../../../tmp/lib", "/bin/true"}, ""},
      {{"--library-path=/tmp/lib", "/bin/true"}, ""},
      {{"--", "/tmp/x"}, ""},
      {{"--unknown", "/tmp/x"}, ""},
      {{"-x", "/tmp/x"}, ""},
      {{"x"}, ""},
      {{"--library-path"}, ""},
      {{"--argv0", "/tmp/x"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/lib64/ld-linux-x86-64.so.2"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto got = LoaderTarget(argv);
    EXPECT_EQ(got.value_or(""), c.want) << base::Join(c.args, " ");
  }
}

TEST(Run, PiToolFolderOnlyUnderRealHomes) {
  std::vector<std::string> homes = {"/home/u", "/root"};
  EXPECT_TRUE(paths::UnderPiAgentBin("/home/u/.pi/agent/bin/tool", homes));
  EXPECT_TRUE(paths::UnderPiAgentBin("/root/.pi/agent/bin/x", homes));
  EXPECT_FALSE(paths::UnderPiAgentBin("/tmp/x/.pi/agent/bin/evil", homes));
  EXPECT_FALSE(paths::UnderPiAgentBin("/home/u2/.pi/agent/bin/tool", homes));
  EXPECT_FALSE(paths::UnderPiAgentBin("/home/u/.pi/agent/binx", homes));
  EXPECT_EQ(paths::PiAgentBinHome("/home/u/.pi/agent/bin/tool", {"/home/u/"}), "/home/u");
}

}  // namespace
}  // namespace quorvance::supervisor
