#pragma once
// Test fixtures: eBPF objects compiled from the C files of testdata/ with the
// machine's clang, into a directory the caller owns.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <string>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::bpfcap::testing {

inline std::string FixtureDir() { return std::string(QV_SOURCE_DIR) + "/src/bpfcap/testdata"; }

// Compiles testdata/<name>.bpf.c to <dir>/<name>.bpf.o; "" on failure.
inline std::string CompileFixture(const std::string& dir, const std::string& name) {
  std::string out = dir + "/" + name + ".bpf.o";
  auto r = base::RunProcess(base::RunOptions{
      .argv = {"clang", "-O2", "-g", "-target", "bpf", "-D__TARGET_ARCH_x86", "-I/usr/include/x86_64-linux-gnu",
               "-c", FixtureDir() + "/" + name + ".bpf.c", "-o", out},
      .timeout = std::chrono::seconds(120),
      .merge_output = true});
  EXPECT_TRUE(r && r->ok()) << name << ": " << (r ? r->out : r.error().message());
  return r && r->ok() ? out : "";
}

// In a mount namespace of the caller's own, a fresh tracefs at
// /sys/kernel/tracing whether or not the host has one there (perf mounts it;
// mounting it again on itself is EBUSY, so that one is detached first).
inline bool MountOwnTracefs() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  (void)umount2("/sys/kernel/tracing", MNT_DETACH);
  return mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0;
}

// Runs fn in a child process with a mount namespace of its own in which
// a fresh tracefs is mounted at /sys/kernel/tracing, whether or not the host has one;
// returns fn's complaint, "" when it had none.
inline std::string InTracefs(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string err;
    if (!MountOwnTracefs()) {
      err = "mount tracefs: " + std::string(strerror(errno));
    } else {
      err = fn();
    }
    (void)!write(p[1], err.data(), err.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) return "child died: " + out;
  return out;
}

}  // namespace quorvance::bpfcap::testing
