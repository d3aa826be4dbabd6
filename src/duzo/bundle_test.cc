#include "duzo/bundle.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/mount_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace quorvance::duzo {
namespace {

using namespace std::chrono_literals;

// Tests that touch the fixed paths (/etc, /var/lib, /home) run in a copy of
// this program inside a mount namespace of its own, with a copy of /etc and
// empty file systems bound over them. True inside; outside, runs the copy,
// checks it passed and returns false.
bool insideOwnMounts() { return base::testing::RerunInOwnMounts("QV_DUZO_INSIDE"); }

// Inside: /etc a private copy, /var/lib and /home empty.
void privateHost(const base::TempDir& dir) {
  std::string etc = dir.Join("etc");
  auto cp = base::RunProcess(base::RunOptions{.argv = {"cp", "-a", "/etc", etc}, .merge_output = true});
  ASSERT_TRUE(cp && cp->ok()) << (cp ? cp->out : cp.error().message());
  ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0);
  for (const char* d : {"/var/lib", "/home"}) ASSERT_EQ(::mount("tmpfs", d, "tmpfs", 0, "mode=0755"), 0) << d;
}

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  ino_t ino = 0;
  timespec mtime{};
};

Stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_ino, st.st_mtim};
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

TEST(SafeBundleName, RefusesNamesThatLeaveTheDirectory) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.js", true},  {"", false},     {".", false},      {"..", false},
      {"a/b", false},  {"a\\b", false}, {"x..y", false},   {"..a", false},
      {".a", true},    {"a.b.c", true}, {std::string(255, 'n'), true}, {std::string(256, 'n'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeBundleName(c.name), c.ok) << c.name.size() << " " << c.name.substr(0, 8);
}

TEST(StageBundleInto, StagesInOrderAndCleansUpWithoutFollowingLinks) {
  base::TempDir root, outside;
  std::string runs = root.Join("runs");
  const Credential nobody{65534, 65534};
  auto staged = StageBundleInto(runs, {{"main.js", "console.log(1)\n"}, {"lib.js", ""}}, nobody);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(base::DirName(staged->dir), runs);
  EXPECT_TRUE(base::BaseName(staged->dir).starts_with("bundle-"));
  EXPECT_EQ(statOf(runs).mode, 0751u);
  EXPECT_EQ(statOf(staged->dir).mode, 0700u);
  EXPECT_EQ(statOf(staged->dir).uid, nobody.uid);
  for (const char* f : {"main.js", "lib.js"}) {
    auto s = statOf(base::JoinPath(staged->dir, f));
    EXPECT_EQ(s.mode, 0644u) << f;
    EXPECT_EQ(s.uid, nobody.uid) << f;
  }
  EXPECT_EQ(*base::ReadFile(base::JoinPath(staged->dir, "main.js")), "console.log(1)\n");

  // Once handed over, the owner may plant links meant to steer the removal.
  ASSERT_TRUE(base::WriteFileAtomic(outside.Join("keep"), "x"));
  ASSERT_EQ(::symlink(outside.path().c_str(), base::JoinPath(staged->dir, "link").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(staged->dir, "sub/deeper"), 0755));
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), base::JoinPath(staged->dir, "sub/deeper/l").c_str()), 0);
  staged->cleanup();
  EXPECT_FALSE(base::FileExists(staged->dir));
  EXPECT_TRUE(base::FileExists(outside.Join("keep")));
  EXPECT_TRUE(entries(runs).empty());
}

TEST(StageBundleInto, FailuresLeaveNoBundleDirectory) {
  struct Case {
    const char* why;
    std::vector<BundleFile> files;
    std::string err;
  } cases[] = {
      {"empty", {}, "empty bundle"},
      {"second name refused", {{"a.js", "1"}, {"../b", "2"}}, R"(unsafe bundle file name: "../b")"},
      {"duplicate name", {{"a.js", "1"}, {"a.js", "2"}}, "write a.js: open: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    base::TempDir root;
    auto staged = StageBundleInto(root.Join("runs"), c.files, std::nullopt);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), c.err);
    EXPECT_TRUE(entries(root.Join("runs")).empty());
  }
}

// The whole road on a host without the user: the user made with its home,
// the work directory reachable, the bundle handed to the user.
TEST(StageDuzoBundle, MakesTheUserAndTheWorkDirectory) {
  if (!insideOwnMounts()) return;
  base::TempDir dir;
  privateHost(dir);
  ASSERT_FALSE(RunAsCredential(kUser));
  EXPECT_EQ(DuzoUserHome(kUser), "/home/duzo");
  EXPECT_EQ(DuzoUserHome("root"), "/root");
  EXPECT_EQ(DuzoUserHome("no-such-user"), "/home/no-such-user");
  // The daemon's state directory, closed to others, with a file of its
  // own that others could read if they got in.
  ASSERT_EQ(::mkdir("/var/lib/quorvance", 0750), 0);
  ASSERT_TRUE(base::WriteFileAtomic("/var/lib/quorvance/drop.txt", "operator's\n", 0644));

  EXPECT_EQ(StageDuzoBundle({}).error().message(), "empty bundle");
  auto staged = StageDuzoBundle({{"prog.js", "run()\n"}});
  ASSERT_TRUE(staged) << staged.error().message();
  auto cred = RunAsCredential(kUser);
  ASSERT_TRUE(cred);
  EXPECT_TRUE(base::IsDir(DuzoUserHome(kUser)));
  // duzo gets a way of its own; the state directory is not opened for it.
  EXPECT_EQ(statOf("/var/lib/quorvance").mode, 0750u);
  auto peek = base::RunProcess(base::RunOptions{
      .argv = {"runuser", "-u", kUser, "--", "cat", "/var/lib/quorvance/drop.txt"}, .merge_output = true});
  ASSERT_TRUE(peek);
  EXPECT_FALSE(peek->ok()) << peek->out;
  EXPECT_FALSE(base::DirName(kWorkDir).starts_with("/var/lib/quorvance/"));
  EXPECT_TRUE(PathTraversableBy(kWorkDir, cred->uid));
  EXPECT_EQ(statOf(kWorkDir).mode, 0750u);
  EXPECT_EQ(statOf(kWorkDir).uid, cred->uid);
  EXPECT_EQ(base::DirName(staged->dir), std::string(kWorkDir) + "/runs");
  EXPECT_EQ(statOf(staged->dir).uid, cred->uid);
  EXPECT_EQ(statOf(base::JoinPath(staged->dir, "prog.js")).uid, cred->uid);
  // The user can read what was staged for it.
  auto cat = base::RunProcess(base::RunOptions{
      .argv = {"runuser", "-u", kUser, "--", "cat", base::JoinPath(staged->dir, "prog.js")}, .merge_output = true});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "run()\n");
  // A second staging finds the user in place and gets a directory of its own.
  auto again = StageDuzoBundle({{"prog.js", "2"}});
  ASSERT_TRUE(again);
  EXPECT_NE(again->dir, staged->dir);
  staged->cleanup();
  again->cleanup();
  EXPECT_TRUE(entries(std::string(kWorkDir) + "/runs").empty());
}

// On a host with a docker group the user still joins no group; an ancestor
// duzo can enter keeps its mode, one it cannot gains only others-execute;
// a link planted in the work directory in place of "runs" is refused.
TEST(EnsureDuzoWorkDir, OpensOnlyWhatDuzoCannotEnterAndRefusesPlantedLinks) {
  if (!insideOwnMounts()) return;
  base::TempDir dir;
  privateHost(dir);
  auto gr = base::RunProcess(base::RunOptions{.argv = {"groupadd", "-f", "docker"}, .merge_output = true});
  ASSERT_TRUE(gr && gr->ok()) << (gr ? gr->out : gr.error().message());
  ASSERT_TRUE(EnsureDuzoUser());
  auto cred = RunAsCredential(kUser);
  ASSERT_TRUE(cred);
  auto groups = base::RunProcess(base::RunOptions{.argv = {"id", "-nG", kUser}, .merge_output = true});
  ASSERT_TRUE(groups && groups->ok());
  EXPECT_EQ(groups->out.find("docker"), std::string::npos) << groups->out;

  // /var/lib: set-uid and sticky, no others-execute; the work directory's
  // parent: duzo's own and enterable by it.
  const std::string parent = base::DirName(kWorkDir);
  ASSERT_EQ(::chmod("/var/lib", 05750), 0);
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(::chown(parent.c_str(), cred->uid, cred->gid), 0);
  EXPECT_FALSE(PathTraversableBy(kWorkDir, cred->uid));
  ASSERT_TRUE(EnsureDuzoWorkDir());
  EXPECT_EQ(statOf("/var/lib").mode, 05751u);
  EXPECT_EQ(statOf(parent).mode, 0700u);
  EXPECT_EQ(statOf(kWorkDir).mode, 0750u);
  EXPECT_EQ(statOf(kWorkDir).uid, cred->uid);
  EXPECT_TRUE(PathTraversableBy(kWorkDir, cred->uid));
  EXPECT_FALSE(PathTraversableBy(std::string(kWorkDir) + "/missing", cred->uid));

  // duzo owns the work directory and may put anything there.
  ASSERT_TRUE(base::MakeDirs("/root/target", 0700));
  ASSERT_EQ(::symlink("/root/target", (std::string(kWorkDir) + "/runs").c_str()), 0);
  auto staged = StageDuzoBundle({{"a.js", "1"}});
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().message().starts_with("mkdir runs dir: ")) << staged.error().message();
  EXPECT_TRUE(entries("/root/target").empty());
  EXPECT_EQ(statOf("/root/target").uid, 0u);
}

// Root's writes into the duzo-owned directory: a new or plain file is
// written; a link, a second name of another file, a FIFO or a directory in
// its place fails and nothing is touched.
TEST(WriteFileAt, WritesOnlyPlainFiles) {
  base::TempDir dir, outside;
  std::string victim = outside.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "secret", 0600));
  base::UniqueFd dfd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dfd.get(), 0);
  struct Case {
    const char* why;
    std::function<void(const std::string&)> plant;
    bool ok;
  } cases[] = {
      {"new file", [](const std::string&) {}, true},
      {"plain file rewritten", [](const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "old old old", 0600)); },
       true},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, false},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); }, false},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string name = "f" + std::to_string(i++);
    c.plant(dir.Join(name));
    auto st = WriteFileAt(dfd.get(), name, "new", 0644);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*base::ReadFile(dir.Join(name)), "new");
      EXPECT_EQ(statOf(dir.Join(name)).mode, 0644u);
    }
    EXPECT_EQ(*base::ReadFile(victim), "secret");
    EXPECT_EQ(statOf(victim).mode, 0600u);
  }
  // Below a directory, every step refuses a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.Join("sub").c_str()), 0);
  EXPECT_FALSE(OpenDirBelow(dfd.get(), "sub"));
  EXPECT_FALSE(OpenDirBelow(dfd.get(), "../x"));
  ASSERT_TRUE(base::MakeDirs(dir.Join("a/b"), 0755));
  auto ok = OpenDirBelow(dfd.get(), "a/b");
  ASSERT_TRUE(ok);
  ::close(*ok);
}

TEST(EnsureDuzoSeedProfile, WritesOnlyWhatDiffers) {
  if (!insideOwnMounts()) return;
  base::TempDir dir;
  privateHost(dir);
  ::unlink(kSeedProfilePath);
  ASSERT_TRUE(EnsureDuzoSeedProfile());
  EXPECT_EQ(*base::ReadFile(kSeedProfilePath), SeedProfileText());
  EXPECT_EQ(statOf(kSeedProfilePath).mode, 0644u);

  std::string text(SeedProfileText());
  std::string one_byte = text;
  one_byte[text.size() / 2] ^= 1;
  for (const std::string& other : {one_byte, text + "\n", text.substr(0, text.size() - 1), std::string()}) {
    ASSERT_TRUE(base::WriteFileAtomic(kSeedProfilePath, other, 0600));
    ASSERT_TRUE(EnsureDuzoSeedProfile());
    EXPECT_EQ(*base::ReadFile(kSeedProfilePath), text);
    EXPECT_EQ(statOf(kSeedProfilePath).mode, 0644u);
  }
  auto before = statOf(kSeedProfilePath);
  ASSERT_TRUE(EnsureDuzoSeedProfile());
  auto after = statOf(kSeedProfilePath);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

// The profile's `duzo` function, sourced by bash for a user that `id -un`
// calls duzo, in front of the fake tool.
TEST(SeedProfile, AddsATerminalAndRepairsAMissingObject) {
  base::TempDir dir;
  std::string bin = dir.Join("bin"), home = dir.Join("home"), log = dir.Join("duzo.log");
  ASSERT_TRUE(base::MakeDirs(bin, 0755));
  ASSERT_EQ(::symlink((std::string(QV_SOURCE_DIR) + "/tests/fakes/duzo").c_str(), (bin + "/duzo").c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/id", "#!/bin/sh\n[ \"$1\" = -un ] && { echo \"$FAKE_ID\"; exit 0; }\nexec /usr/bin/id \"$@\"\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/bpftool", "#!/bin/sh\necho \"$*\" >>\"$BPFTOOL_LOG\"\necho '/* vmlinux */'\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("profile.sh"), SeedProfileText(), 0644));

  struct Case {
    const char* why;
    const char* user;
    bool tty;
    std::string args;  // after "duzo"
    const char* makefile;  // under $HOME/.cache/duzo/src/p/, or none
    bool object;           // a built object beside it
    std::vector<std::string> runs;  // the tool's argument lists, blank-joined
    bool seeded;
  } cases[] = {
      {"other commands pass through", "duzo", true, "ps -a", nullptr, false, {"ps -a"}, false},
      {"a terminal gets -t", "duzo", true, "run gh/p", nullptr, false, {"run -t gh/p"}, false},
      {"no terminal, no -t", "duzo", false, "run gh/p", nullptr, false, {"run gh/p"}, false},
      {"an explicit --no-tty wins", "duzo", true, "run gh/p --no-tty", nullptr, false, {"run gh/p --no-tty"}, false},
      {"missing object: seeded and retried", "duzo", true, "run gh/p", "CFLAGS = -O2\nTARGET = p \n", false,
       {"run -t gh/p", "run -t gh/p"}, true},
      {"object present: no retry", "duzo", false, "run gh/p", "TARGET=p\n", true, {"run gh/p"}, false},
      {"another target: no retry", "duzo", false, "run gh/p", "TARGET = pp\n", false, {"run gh/p"}, false},
      {"other users: the plain tool", "alice", true, "run gh/p", "TARGET = p\n", false, {"run gh/p"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(home);
    ::unlink(log.c_str());
    std::string src = home + "/.cache/duzo/src/p";
    ASSERT_TRUE(base::MakeDirs(src, 0755));
    if (c.makefile) {
      ASSERT_TRUE(base::WriteFileAtomic(src + "/Makefile", c.makefile));
    }
    if (c.object) {
      ASSERT_TRUE(base::MakeDirs(src + "/out", 0755));
      ASSERT_TRUE(base::WriteFileAtomic(src + "/out/p.bpf.o", "obj"));
    }
    std::string line = ". " + dir.Join("profile.sh") + "; duzo " + c.args;
    std::vector<std::string> argv = {"bash", "-c", line};
    if (c.tty) argv = {"script", "-qec", "bash -c '" + line + "'", "/dev/null"};
    auto r = base::RunProcess(base::RunOptions{
        .argv = argv,
        .extra_env = {{"PATH", bin + ":" + std::getenv("PATH")}, {"HOME", home}, {"FAKE_ID", c.user},
                      {"QV_FAKE_DUZO_LOG", log}, {"BPFTOOL_LOG", dir.Join("bpftool.log")}},
        .timeout = 120s,
        .merge_output = true});
    ASSERT_TRUE(r && r->ok()) << (r ? r->out : r.error().message());
    std::vector<std::string> runs;
    auto lines = base::Split(base::ReadFile(log).value_or(""), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("duzo ")) continue;
      int n = std::stoi(lines[i].substr(5));
      std::vector<std::string> args;
      for (int k = 1; k <= n; ++k) args.push_back(lines[i + k].substr(lines[i + k].find(':') + 1));
      runs.push_back(base::Join(args, " "));
    }
    EXPECT_EQ(runs, c.runs) << r->out;
    EXPECT_EQ(r->out.find("duzo: seeded host vmlinux.h into " + src + " - retrying build") != std::string::npos,
              c.seeded)
        << r->out;
    EXPECT_EQ(base::FileExists(src + "/include/vmlinux.h"), c.seeded);
  }
}

}  // namespace
}  // namespace quorvance::duzo
