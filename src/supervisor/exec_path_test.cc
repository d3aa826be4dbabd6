// Files found as a process sees them: its working directory (removed or
// not), its descriptors, its root; and a script's interpreter.

#include "supervisor/exec_path.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "base/fs.h"

namespace quorvance::supervisor {
namespace {

// A child that arranges its own view (working directory, descriptors,
// root) and then waits, stopped in that state, until it is killed.
class Viewer {
 public:
  // The pipe makes construction wait until arrange has finished in the child, so a test can
  // resolve names through pid() at once. Descriptors and working directory are the child's own
  // copies after the fork; files it makes or removes are seen by both.
  explicit Viewer(const std::function<bool()>& arrange) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char ok = arrange() ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    // Starts as 'n' so that a child that dies before writing counts as a failure: read then
    // returns 0 at the closed pipe and leaves ok untouched.
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y') << "the child could not arrange its view";
  }
  ~Viewer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

bool onFd(const std::string& path, int fd) {
  int f = ::open(path.c_str(), O_RDONLY);
  if (f < 0) return false;
  // open may already have returned fd itself; dup2 would then change nothing and the close would
  // take away the wanted descriptor.
  if (f != fd) {
    if (::dup2(f, fd) < 0) return false;
    ::close(f);
  }
  return true;
}

TEST(ExecPath, NamesResolveAsTheProcessSeesThem) {
  base::TempDir dir;
  const std::string evil = dir.Join("evil.sh");
  ASSERT_TRUE(base::WriteFileAtomic(evil, "#!/bin/sh\necho evil\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("decoy"), "decoy\n", 0644));
  // Leads to whatever descriptor 100 is in the process that follows it: evil.sh in the child that
  // arranges it, decoy here.
  ASSERT_EQ(::symlink("/proc/self/fd/100", dir.Join("fdlink").c_str()), 0);
  ASSERT_EQ(::symlink("evil.sh", dir.Join("rel").c_str()), 0);
  ASSERT_EQ(::symlink(evil.c_str(), dir.Join("abs").c_str()), 0);
  // Names itself, so following it never ends in a file.
  ASSERT_EQ(::symlink("loop", dir.Join("loop").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  // In this process, the one resolving, descriptor 100 and standard input
  // name another file than in the child.
  ASSERT_TRUE(onFd(dir.Join("decoy"), 100));
  const auto want = FileIdOf(evil);
  ASSERT_TRUE(want.has_value());

  struct Case {
    std::string what;
    std::function<bool()> arrange;  // run in the child
    std::string name;
    int dirfd = AT_FDCWD;
  } cases[] = {
      {"a removed working directory",
       [&] {
         // The child stays in the folder after removing it: its name is gone from dir, but ".."
         // still leads to dir, where evil.sh is.
         return ::mkdir(dir.Join("gone").c_str(), 0755) == 0 && ::chdir(dir.Join("gone").c_str()) == 0 &&
                ::rmdir(dir.Join("gone").c_str()) == 0;
       },
       "../evil.sh"},
      {"a link to a descriptor", [&] { return onFd(evil, 100); }, dir.Join("fdlink")},
      {"standard input", [&] { return onFd(evil, 0); }, "/dev/stdin"},
      {"the process's descriptor by /dev/fd", [&] { return onFd(evil, 101); }, "/dev/fd/101"},
      {"relative to a descriptor", [&] { return onFd(dir.path(), 102); }, "evil.sh", 102},
      {"an empty name: the descriptor's file", [&] { return onFd(evil, 103); }, "", 103},
      {"a relative link from the working directory", [&] { return ::chdir(dir.path().c_str()) == 0; }, "sub/../rel"},
      {"an absolute link", [] { return true; }, dir.Join("abs")},
      {"a chroot's own root",
       [&] { return ::geteuid() == 0 && ::chroot(dir.path().c_str()) == 0 && ::chdir("/sub") == 0; },
       "/../../evil.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // chroot needs root; without it arrange would report failure and the Viewer's own check would
    // fail.
    if (c.what == "a chroot's own root" && ::geteuid() != 0) continue;
    Viewer v(c.arrange);
    auto f = OpenAsTracee(v.pid(), c.name, c.dirfd);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->id, *want);
    // Holds for the chroot case too: the child's name is /../../evil.sh, with ".." stopping at its
    // root, yet the path found is the full one this process uses.
    EXPECT_EQ(f->path, evil);
    EXPECT_TRUE(f->regular);
  }

  // A lookup that starts in /proc reads "self" as the process, not as the
  // supervisor resolving for it.
  struct InProc {
    std::string what;
    std::function<bool()> arrange;
    std::string name;
  } in_proc[] = {
      {"a working directory in /proc", [] { return ::chdir("/proc") == 0; }, "self/stat"},
      {"a root in /proc", [] { return ::geteuid() == 0 && ::chroot("/proc") == 0 && ::chdir("/") == 0; }, "/self/stat"},
  };
  for (const auto& c : in_proc) {
    SCOPED_TRACE(c.what);
    if (c.what == "a root in /proc" && ::geteuid() != 0) continue;
    Viewer v(c.arrange);
    auto f = OpenAsTracee(v.pid(), c.name);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    // The test's own pid here would mean that "self" was read as the resolving process.
    EXPECT_EQ(f->path, "/proc/" + std::to_string(v.pid()) + "/stat");
  }

  Viewer plain([] { return true; });
  for (const std::string& bad : {dir.Join("loop"), dir.Join("missing"), dir.Join("evil.sh/x")}) {
    EXPECT_FALSE(OpenAsTracee(plain.pid(), bad).has_value()) << bad;
  }
  // Nothing is found in a removed directory but its parent.
  Viewer removed([&] {
    return ::mkdir(dir.Join("gone2").c_str(), 0755) == 0 && ::chdir(dir.Join("gone2").c_str()) == 0 &&
           ::rmdir(dir.Join("gone2").c_str()) == 0;
  });
  // evil.sh lies one level up, so finding it would mean the lookup had strayed from the removed
  // folder to its parent.
  EXPECT_FALSE(OpenAsTracee(removed.pid(), "evil.sh").has_value());
}

TEST(ExecPath, ScriptInterpreterAsTheKernelReadsIt) {
  base::TempDir dir;
  // The length 17 keeps the NUL inside the string: 11 characters of #!/bin/dash, the NUL, 4 of
  // junk and the newline; the expected name ends at the NUL. Blanks before a name are skipped,
  // arguments after it are dropped, and a blank first line yields nothing even though the second
  // holds a path.
  struct Case {
    std::string head;
    std::optional<std::string> interp;
  } cases[] = {
      {"#!/bin/sh\necho hi\n", "/bin/sh"},
      {"#! /usr/bin/env python3\n", "/usr/bin/env"},
      {"#!\t/bin/bash -e", "/bin/bash"},
      {std::string("#!/bin/dash\0junk\n", 17), "/bin/dash"},
      {"#!relative/interp\n", "relative/interp"},
      {"#!   \n/bin/sh\n", std::nullopt},
      {"#!", std::nullopt},
      {"\x7f" "ELF", std::nullopt},
      {"echo no script\n", std::nullopt},
  };
  Viewer self([] { return true; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("s"), c.head, 0755));
    auto f = OpenAsTracee(self.pid(), dir.Join("s"));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(ScriptInterpreter(*f), c.interp);
  }
}

}  // namespace
}  // namespace quorvance::supervisor
