// The ways out of supervision, and the stops the filter spares.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

// The ways out of supervision, each tried as root (the filtered road) and
// as an unprivileged user (every call traced).
TEST(Run, EscapesAreClosed) {
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  base::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string t = tool(dir, "untrusted-tool");
  std::string marker = dir.Join("agent-ran");
  std::string loader = "/lib64/ld-linux-x86-64.so.2";
  struct Case {
    std::string name;
    std::vector<std::string> cmd;
    bool broker_down;
    int exit_code;
    std::vector<std::string> want_out, want_err;
    std::vector<std::string> asked;  // what the exec gate asks the broker
  } cases[] = {
      {"untraced child", {probe, "untraced", t}, false, 0, {"refused errno=1\n"}, {}, {}},
      {"clone3", {probe, "clone3"}, false, 0, {"refused errno=38\n"}, {}, {}},
      {"execveat", {"sh", "-c", probe + " execveat " + t + "; echo status=$?"}, false, 0, {"status=137"}, {}, {t}},
      {"32-bit execve", {probe, "int80", t}, false, 0, {"refused errno=38\n"}, {}, {}},
      {"dynamic loader", {"sh", "-c", loader + " " + t + "; echo status=$?"}, false, 0, {"status=137"}, {},
       {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}},
      {"broker down", {"sh", "-c", "touch " + marker}, true, 1, {},
       {"quorvance run: cannot register with the broker at 127.0.0.1:1: "}, {}},
  };
  // A kernel built without the 32-bit table kills the caller by itself.
  auto bare = base::RunProcess(base::RunOptions{.argv = {probe, "int80", "/bin/true"}});
  bool int80Works = bare && bare->exit_code == 0;
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& prefix : {std::vector<std::string>{}, nobody}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (prefix.empty() ? " as root" : " as nobody"));
      if (c.name == "dynamic loader" && !base::FileExists(loader)) continue;
      if (c.name == "32-bit execve" && !int80Works) continue;
      unlink(marker.c_str());
      FakeBroker b;
      {
        std::lock_guard lock(b.mu_);
        b.trust.push_back(probe);
      }
      auto r = runUnder(c.broker_down ? "127.0.0.1:1" : b.addr(), c.cmd, {}, prefix);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      for (const auto& w : c.want_out) EXPECT_NE(r.out.find(w), std::string::npos) << r.out << r.err;
      for (const auto& w : c.want_err) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("ran status"), std::string::npos) << r.out;
      EXPECT_FALSE(base::FileExists(marker)) << "the agent ran without a registration";
      std::lock_guard lock(b.mu_);
      EXPECT_EQ(b.asked, c.asked);
    }
  }
}

TEST(Run, ReadOnlyOpensCostNoStop) {
  auto stops = [](const std::string& script) -> long {
    FakeBroker b;
    auto r = runUnder(b.addr(), {"sh", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto at = r.err.find(" system call stops");
    auto from = r.err.rfind(' ', at - 1);
    if (at == std::string::npos || from == std::string::npos) return -1;
    return std::stol(r.err.substr(from + 1, at - from - 1));
  };
  const std::string loop = "i=0; while [ $i -lt 1000 ]; do OPEN i=$((i+1)); done";
  auto with = [&](const std::string& open) {
    std::string s = loop;
    s.replace(s.find("OPEN"), 4, open);
    return s;
  };
  long none = stops(with(":;"));
  long reads = stops(with(": </etc/hostname;"));
  long writes = stops(with(": >>/dev/null;"));
  ASSERT_GE(none, 0);
  // Filtered (as root), a read-only open never stops the tree, a write open
  // always does; traced call by call, both stop.
  if (geteuid() == 0) {
    EXPECT_EQ(reads, none);
    EXPECT_GE(writes, none + 1000);
  }
}

}  // namespace
}  // namespace quorvance::supervisor
