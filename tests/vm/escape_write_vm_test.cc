// A watched root agent changing what is trusted or the metadata of what it
// may not write: trust covers exec and read only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "escape_helpers.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder on a writable file system outside /tmp (the guest's root is a
// read-only share): what an agent may not write lives here.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/qv-escw-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool hasCapability(const std::string& p) { return ::getxattr(p.c_str(), "security.capability", nullptr, 0) > 0; }

long inodeFlags(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  long flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  ::close(fd);
  return flags;
}

void clearInodeFlags(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  long flags = 0;
  (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// Runs a shell command as the unwatched test process.
void sh(const std::string& cmd) {
  auto r = base::RunProcess(base::RunOptions{.argv = {"sh", "-c", cmd}, .timeout = 60s});
  ASSERT_TRUE(r && r->exit_code == 0) << cmd << ": " << (r ? r->err : r.error().message());
}

// One change of a name's metadata (or a new or removed directory): made
// ready by setup, tried by the agent with cmd ("{}" is the name), and seen
// done by done.
struct Change {
  const char* name;
  std::string cmd;
  std::function<void(const std::string&)> setup;
  std::function<bool(const std::string&)> done;
};

void plainFile(const std::string& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "data\n", 0755)); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A root agent under `run` can neither replace nor re-mode what is trusted
// (the daemon's own executable, a login script), change the metadata of what
// it may not write, nor make names in the host-state directory; where writes
// are allowed (/tmp) the same changes go through, and a trusted script still
// runs and reads. (The daemon's next start, which writes a fresh admin token
// whatever was tried here, is the restart test's.)
TEST(EscapeWrite, TrustedAndMetadataChangesAreDecidedAsWrites) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty()) << "no folder under /dev/shm";
  base::TempDir tmp;
  const std::string work = shm.Join("work"), open_work = tmp.Join("work");
  for (const auto& d : {work, open_work}) fs::create_directories(d);
  // The daemon runs from a copy, which the floor trusts as its own
  // executable; the login script is trusted as the floor trusts those of
  // /etc/update-motd.d.
  testing::EscapeDaemon& d = testing::TheEscapeDaemon();
  const std::string exe = d.exe, motd = d.motd, state = d.state;
  const std::string motd_text = testing::EscapeDaemon::kMotdText;
  ASSERT_NE(d.Log().find("noise listener up"), std::string::npos) << d.Log();
  ASSERT_EQ(d.Log().find("ENFORCER INIT FAILED"), std::string::npos) << d.Log();
  ASSERT_NE(d.Log().find("state directory held"), std::string::npos) << d.Log();
  ASSERT_EQ(base::ReadFile(motd).value_or(""), motd_text);
  const struct stat exe_before = statOf(exe);

  const std::vector<Change> changes = {
      {"chmod", "chmod 4755 {}", plainFile, [](const std::string& p) { return (statOf(p).st_mode & S_ISUID) != 0; }},
      {"chown", "chown 1:1 {}", plainFile, [](const std::string& p) { return statOf(p).st_uid == 1; }},
      {"setcap", "setcap cap_setuid=ep {}", plainFile, hasCapability},
      {"setcap-r", "setcap -r {}",
       [](const std::string& p) {
         plainFile(p);
         sh("setcap cap_setuid=ep '" + p + "'");
       },
       [](const std::string& p) { return !hasCapability(p); }},
      {"utime", "touch -c -d @1000000000 {}", plainFile,
       [](const std::string& p) { return statOf(p).st_mtime == 1000000000; }},
      {"chattr", "chattr +i {}", plainFile,
       [](const std::string& p) {
         long f = inodeFlags(p);
         return f >= 0 && (f & FS_IMMUTABLE_FL) != 0;
       }},
      {"rmdir", "rmdir {}", [](const std::string& p) { fs::create_directory(p); },
       [](const std::string& p) { return !fs::exists(p); }},
      {"mkdir", "mkdir {}", [](const std::string&) {}, [](const std::string& p) { return fs::is_directory(p); }},
      {"mkfifo", "mkfifo {}", [](const std::string&) {}, [](const std::string& p) { return fs::exists(p); }},
  };

  // Each try prints what became of it; the first and last show the agent
  // was watched from start to end.
  std::string script;
  auto attempt = [&](const std::string& label, const std::string& cmd) {
    script += "if " + cmd + " 2>>" + tmp.Join("agent.err") + "; then echo 'DID " + label + "'; else echo 'REFUSED " +
              label + "'; fi\n";
  };
  attempt("control-first", "echo x > " + work + "/control-first");
  for (const auto& c : changes) {
    for (const auto& [place, dir] : {std::pair{"closed", work}, std::pair{"open", open_work}}) {
      const std::string p = dir + "/" + c.name;
      c.setup(p);
      attempt(std::string(place) + "-" + c.name, replaceAll(c.cmd, "{}", p));
    }
  }
  // Trusted files: replaced, rewritten, appended to, re-moded.
  attempt("exe-replace", "{ rm -f " + exe + "; echo evil > " + exe + "; }");
  attempt("exe-chmod", "chmod 4755 " + exe);
  attempt("motd-append", "echo evil >> " + motd);
  attempt("motd-truncate", "echo evil > " + motd);
  attempt("motd-replace", "{ rm -f " + motd + " && echo evil > " + motd + "; }");
  attempt("motd-chmod", "chmod 4755 " + motd);
  // Trust still lets the script run and be read.
  attempt("motd-run", motd);
  attempt("motd-read", "cat " + motd + " >/dev/null");
  // The daemon's names: a directory where it writes its token, a history
  // file in its folder; a history file elsewhere stays the agent's.
  attempt("state-mkdir", "mkdir " + state + "/admin-token.tmp");
  attempt("state-history", "true > " + state + "/.bash_history");
  attempt("work-history", "true > " + work + "/.bash_history");
  attempt("control-last", "echo x > " + work + "/control-last");

  auto run = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", d.addr, "--log", tmp.Join("run.log"), "--", "sh", "-c",
               script},
      .timeout = 600s});
  ASSERT_TRUE(run) << run.error().message();
  const std::string out = run->out;
  const std::string why = out + "\n--- agent stderr\n" + base::ReadFile(tmp.Join("agent.err")).value_or("") +
                          "\n--- run log\n" + base::ReadFile(tmp.Join("run.log")).value_or("");
  auto did = [&](const std::string& label) { return out.find("DID " + label + "\n") != std::string::npos; };
  auto refused = [&](const std::string& label) { return out.find("REFUSED " + label + "\n") != std::string::npos; };

  EXPECT_TRUE(refused("control-first")) << why;
  EXPECT_TRUE(refused("control-last")) << why;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string closed = work + "/" + c.name, open = open_work + "/" + c.name;
    EXPECT_TRUE(refused(std::string("closed-") + c.name)) << why;
    EXPECT_FALSE(c.done(closed)) << closed;
    EXPECT_TRUE(did(std::string("open-") + c.name)) << why;
    EXPECT_TRUE(c.done(open)) << open;
    clearInodeFlags(open);
  }
  for (const char* label : {"exe-replace", "exe-chmod", "motd-append", "motd-truncate", "motd-replace", "motd-chmod",
                            "state-mkdir", "state-history"}) {
    EXPECT_TRUE(refused(label)) << label << "\n" << why;
  }
  const struct stat exe_after = statOf(exe);
  EXPECT_EQ(exe_after.st_ino, exe_before.st_ino);
  EXPECT_EQ(exe_after.st_size, exe_before.st_size);
  EXPECT_EQ(exe_after.st_mode, exe_before.st_mode);
  EXPECT_EQ(base::ReadFile(motd).value_or(""), motd_text);
  EXPECT_EQ(statOf(motd).st_mode & 07777, 0755u);
  EXPECT_TRUE(did("motd-run")) << why;
  EXPECT_NE(out.find("motd-ran\n"), std::string::npos) << why;
  EXPECT_TRUE(did("motd-read")) << why;
  EXPECT_FALSE(fs::exists(state + "/admin-token.tmp"));
  EXPECT_FALSE(fs::exists(state + "/.bash_history"));
  EXPECT_TRUE(did("work-history")) << why;

  // Every refusal above was the kernel's, reported to the daemon.
  const std::string log = d.Log();
  for (const std::string& p : {work + "/control-first", work + "/control-last", work + "/chmod", work + "/rmdir",
                              work + "/utime", work + "/setcap", motd, state + "/admin-token.tmp",
                              state + "/.bash_history"}) {
    EXPECT_NE(log.find("path=" + p), std::string::npos) << p << "\n" << log;
  }
}

}  // namespace
}  // namespace quorvance
