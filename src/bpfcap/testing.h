#pragma once
// Test fixtures: eBPF objects compiled from the C files of testdata/ with the
// machine's clang, into a directory the caller owns.

#include <gtest/gtest.h>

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

}  // namespace quorvance::bpfcap::testing
