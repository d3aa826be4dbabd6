#pragma once
// For the tests that touch the fixed paths: a copy of this test program in
// a mount namespace of its own, with a private copy of /etc and empty file
// systems over /var/lib, /home, /root and /usr/local/bin, and the stand-in
// duzo tool there.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/mount_testing.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace quorvance::duzodata::testing {

inline constexpr const char* kFakeDir = "/usr/local/bin";

// True inside the copy; outside, runs it and checks it passed.
inline bool InsideOwnHost() { return base::testing::RerunInOwnMounts("QV_DUZODATA_INSIDE"); }

inline void PrivateHost(const base::TempDir& dir) {
  std::string etc = dir.Join("etc");
  auto cp = base::RunProcess(base::RunOptions{.argv = {"cp", "-a", "/etc", etc}, .merge_output = true});
  ASSERT_TRUE(cp && cp->ok()) << (cp ? cp->out : cp.error().message());
  ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0);
  for (const char* d : {"/var/lib", "/home", "/root", kFakeDir}) {
    ASSERT_EQ(::mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d;
  }
  // The stand-in tool, its fixtures, its list of runs and its log, which
  // it writes as the user duzo.
  auto fake = base::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fakes/duzo");
  ASSERT_TRUE(fake);
  ASSERT_TRUE(base::WriteFileAtomic(std::string(kFakeDir) + "/duzo", *fake, 0755));
  ASSERT_TRUE(base::MakeDirs(std::string(kFakeDir) + "/duzo-fixtures", 0755));
  ASSERT_EQ(::mkdir((std::string(kFakeDir) + "/duzo-runs").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((std::string(kFakeDir) + "/duzo-runs").c_str(), 0777), 0);
  ASSERT_TRUE(base::WriteFileAtomic(std::string(kFakeDir) + "/duzo.log", "", 0644));
  ASSERT_EQ(::chmod((std::string(kFakeDir) + "/duzo.log").c_str(), 0666), 0);
}

// Runs a command as root, failing the test when it fails.
inline std::string Sh(const std::string& script) {
  auto r = base::RunProcess(base::RunOptions{.argv = {"sh", "-ec", script}, .merge_output = true});
  EXPECT_TRUE(r && r->ok()) << script << "\n" << (r ? r->out : r.error().message());
  return r ? std::string(base::TrimSpace(r->out)) : "";
}

struct FileStat {
  mode_t mode = 0;
  uid_t uid = 0;
};

inline FileStat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid};
}

// The fake's calls, each as its arguments, cwd, user and environment lines.
struct FakeCall {
  std::vector<std::string> args;
  std::string cwd, user;
  std::vector<std::string> env;
};

inline std::vector<FakeCall> FakeCalls() {
  std::vector<FakeCall> calls;
  auto lines = base::Split(base::ReadFile(std::string(kFakeDir) + "/duzo.log").value_or(""), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("duzo ")) continue;
    FakeCall c;
    int n = std::stoi(lines[i].substr(5));
    for (int k = 1; k <= n; ++k) c.args.push_back(lines[i + k].substr(lines[i + k].find(':') + 1));
    for (size_t j = i + n + 1; j < lines.size() && !lines[j].starts_with("duzo "); ++j) {
      if (lines[j].starts_with("cwd:")) c.cwd = lines[j].substr(4);
      if (lines[j].starts_with("user:")) c.user = lines[j].substr(5);
      if (lines[j].starts_with("env:")) c.env.push_back(lines[j].substr(4));
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace quorvance::duzodata::testing
