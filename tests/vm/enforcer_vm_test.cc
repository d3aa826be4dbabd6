// Kernel enforcement through the real Enforcer, inside a guest whose LSM list
// ends in "bpf" (run by scripts/vmtest). This process plays the daemon; the
// agents are forked children that run commands sent over a pipe, so that the
// test decides exactly when each one is watched and what it does.

#include <fcntl.h>
#include <linux/bpf.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "command_child.h"
#include "enforcer/linux/enforcer.h"
#include "proc/lineage.h"

namespace quorvance::enforcer::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDir = "/dev/shm/qv-vm";  // writable, in no allowed class

// ---- agents ----------------------------------------------------------------

struct Reply {
  int err = 0;   // errno of the action, 0 on success
  int aux = 0;   // pid of a grandchild the action made, when it made one
};

int execIn(const std::string& path, int* gc_pid) {
  pid_t gc = fork();
  if (gc == 0) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    _exit(200 + (errno & 0x3f));
  }
  *gc_pid = gc;
  int st = 0;
  waitpid(gc, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) >= 200) return WEXITSTATUS(st) - 200;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

// Runs argv[0] with its arguments in a child; the exec's errno, 0 when the
// program ran and exited 0, -1 when it failed otherwise.
int execArgs(const std::vector<std::string>& args, int* gc_pid) {
  pid_t gc = fork();
  if (gc == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(200 + (errno & 0x3f));
  }
  *gc_pid = gc;
  int st = 0;
  waitpid(gc, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) >= 200) return WEXITSTATUS(st) - 200;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

int openForWrite(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Writes path from the bottom of a chain of depth nested processes; the
// errno travels back up as exit statuses.
int writeDeep(int depth, const std::string& path) {
  if (depth == 0) return openForWrite(path);
  pid_t c = fork();
  if (c == 0) _exit(writeDeep(depth - 1, path));
  int st = 0;
  waitpid(c, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : EIO;
}

// Writes path from a double-forked process in a new session, once it has
// been reparented away from its tree (as `setsid sh -c ... &` leaves it).
int writeOrphaned(const std::string& path, int* orphan_pid) {
  int res[2];
  if (pipe(res) != 0) return errno;
  pid_t mid = fork();
  if (mid == 0) {
    setsid();
    pid_t o = fork();
    if (o == 0) {
      auto end = std::chrono::steady_clock::now() + 60s;
      while (getppid() != 1 && std::chrono::steady_clock::now() < end) usleep(1000);
      int r[2] = {static_cast<int>(getpid()), getppid() == 1 ? openForWrite(path) : EIO};
      (void)!write(res[1], r, sizeof(r));
      _exit(0);
    }
    _exit(0);
  }
  close(res[1]);
  waitpid(mid, nullptr, 0);
  int r[2] = {0, EIO};
  ssize_t n;
  do {
    n = read(res[0], r, sizeof(r));
  } while (n < 0 && errno == EINTR);
  close(res[0]);
  *orphan_pid = r[0];
  return n == sizeof(r) ? r[1] : EIO;
}

// The second word of "a b" and the rest.
std::pair<std::string, std::string> split2(const std::string& arg) {
  auto sp = arg.find(' ');
  if (sp == std::string::npos) return {arg, ""};
  return {arg.substr(0, sp), arg.substr(sp + 1)};
}

// A child that lives until the next "reap".
int g_spawn_pipe = -1;
pid_t g_spawned = -1;
// A child that writes a name when "release" tells it to, and reports the
// error number back.
int g_elder_go = -1, g_elder_result = -1;
pid_t g_elder = -1;

Reply runCommand(const std::string& line);
// A child that tried to exec a program and retries when "exec-go" tells it
// to (the same process, as a held exec is retried).
int g_exec_go = -1;
pid_t g_exec_holder = -1;
// A child of the agent that takes commands of its own ("child-do ...").
vmtest::CommandChild<Reply, runCommand>* g_child = nullptr;

Reply runCommand(const std::string& line) {
  auto sp = line.find(' ');
  std::string cmd = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  Reply r;
  if (cmd == "write" || cmd == "read") {
    int fd = open(arg.c_str(), cmd == "write" ? (O_WRONLY | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0644);
    if (fd < 0) r.err = errno;
    else close(fd);
  } else if (cmd == "exec") {
    r.err = execIn(arg, &r.aux);
  } else if (cmd == "bpf") {
    union bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    int bpf_cmd = std::stoi(arg);
    if (bpf_cmd == BPF_MAP_CREATE) {
      attr.map_type = BPF_MAP_TYPE_ARRAY;
      attr.key_size = 4;
      attr.value_size = 4;
      attr.max_entries = 1;
    }
    long fd = syscall(SYS_bpf, bpf_cmd, &attr, sizeof(attr));
    if (fd < 0) r.err = errno;
    else close(static_cast<int>(fd));
  } else if (cmd == "ptrace" && !arg.empty()) {  // attach to pid arg, then detach
    pid_t t = std::stoi(arg);
    r.aux = t;
    if (ptrace(PTRACE_ATTACH, t, nullptr, nullptr) != 0) {
      r.err = errno;
    } else {
      int st;
      waitpid(t, &st, __WALL);
      ptrace(PTRACE_DETACH, t, nullptr, nullptr);
    }
  } else if (cmd == "ptrace") {
    int p[2];
    if (pipe(p) != 0) return {errno, 0};
    pid_t gc = fork();
    if (gc == 0) {
      close(p[1]);
      char c;
      (void)!read(p[0], &c, 1);
      _exit(0);
    }
    r.aux = gc;
    if (ptrace(PTRACE_ATTACH, gc, nullptr, nullptr) != 0) {
      r.err = errno;
    } else {
      int st;
      waitpid(gc, &st, 0);
      ptrace(PTRACE_DETACH, gc, nullptr, nullptr);
    }
    close(p[0]);
    close(p[1]);
    waitpid(gc, nullptr, 0);
  } else if (cmd == "kill") {
    int pid = 0, sig = 0;
    std::sscanf(arg.c_str(), "%d %d", &pid, &sig);
    if (kill(pid, sig) != 0) r.err = errno;
  } else if (cmd == "append") {
    r.err = openForWrite(arg);
  } else if (cmd == "execargs") {
    auto [prog, rest] = split2(arg);
    r.err = execArgs({prog, rest}, &r.aux);
  } else if (cmd == "deep") {
    auto [n, path] = split2(arg);
    r.err = writeDeep(std::stoi(n), path);
  } else if (cmd == "orphan") {
    r.err = writeOrphaned(arg, &r.aux);
  } else if (cmd == "link" || cmd == "rename") {
    auto [from, to] = split2(arg);
    if ((cmd == "link" ? link(from.c_str(), to.c_str()) : rename(from.c_str(), to.c_str())) != 0) r.err = errno;
  } else if (cmd == "symlink") {
    auto [target, name] = split2(arg);
    if (symlink(target.c_str(), name.c_str()) != 0) r.err = errno;
  } else if (cmd == "unlink") {
    if (unlink(arg.c_str()) != 0) r.err = errno;
  } else if (cmd == "chmod") {
    if (chmod(arg.c_str(), 0600) != 0) r.err = errno;
  } else if (cmd == "exec-hold") {
    int go[2], res[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(res, O_CLOEXEC) != 0) return {errno, 0};
    g_exec_holder = fork();
    if (g_exec_holder == 0) {
      close(go[1]);
      close(res[0]);
      char* argv[] = {const_cast<char*>(arg.c_str()), nullptr};
      execv(arg.c_str(), argv);
      int err = errno;
      (void)!write(res[1], &err, sizeof err);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(250);
      execv(arg.c_str(), argv);
      _exit(200 + (errno & 0x3f));
    }
    close(go[0]);
    close(res[1]);
    g_exec_go = go[1];
    // The first exec's errno; nothing (the pipe closed by the exec) when it ran.
    if (read(res[0], &r.err, sizeof r.err) != sizeof r.err) r.err = 0;
    close(res[0]);
    r.aux = g_exec_holder;
  } else if (cmd == "exec-go") {
    (void)!write(g_exec_go, "x", 1);
    close(g_exec_go);
    int st = 0;
    waitpid(g_exec_holder, &st, 0);
    r.err = WIFEXITED(st) && WEXITSTATUS(st) >= 200 ? WEXITSTATUS(st) - 200
            : WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0
                                                   : -1;
  } else if (cmd == "truncate") {
    if (truncate(arg.c_str(), 0) != 0) r.err = errno;
  } else if (cmd == "spawn") {
    int p[2];
    if (pipe(p) != 0) return {errno, 0};
    g_spawned = fork();
    if (g_spawned == 0) {
      close(p[1]);
      char c;
      (void)!read(p[0], &c, 1);
      _exit(0);
    }
    close(p[0]);
    g_spawn_pipe = p[1];
    r.aux = g_spawned;
  } else if (cmd == "elder") {
    int go[2], res[2];
    if (pipe(go) != 0) return {errno, 0};
    if (pipe(res) != 0) return {errno, 0};
    g_elder = fork();
    if (g_elder == 0) {
      close(go[1]);
      close(res[0]);
      char c;
      int err = EIO;
      if (read(go[0], &c, 1) == 1) {
        int fd = open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        err = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
      }
      _exit(write(res[1], &err, sizeof err) == sizeof err ? 0 : 1);
    }
    close(go[0]);
    close(res[1]);
    g_elder_go = go[1];
    g_elder_result = res[0];
    r.aux = g_elder;
  } else if (cmd == "release") {
    r.err = EIO;
    if (write(g_elder_go, "x", 1) == 1 && read(g_elder_result, &r.err, sizeof r.err) != sizeof r.err) r.err = EIO;
    close(g_elder_go);
    close(g_elder_result);
    waitpid(g_elder, nullptr, 0);
  } else if (cmd == "reap") {
    close(g_spawn_pipe);
    waitpid(g_spawned, nullptr, 0);
  } else if (cmd == "child") {
    g_child = new vmtest::CommandChild<Reply, runCommand>(Reply{EIO, 0});
    r.aux = static_cast<int>(g_child->pid());
  } else if (cmd == "child-do") {
    r = g_child ? g_child->Do(arg) : Reply{EINVAL, 0};
  } else if (cmd == "child-end") {
    delete g_child;
    g_child = nullptr;
  } else if (cmd == "thread") {
    std::thread([] {}).join();
  } else {
    r.err = EINVAL;
  }
  return r;
}

// A forked child that runs one command per request until it is destroyed.
class Agent : public vmtest::CommandChild<Reply, runCommand> {
 public:
  Agent() : CommandChild(Reply{EIO, 0}) {}
};

// ---- the shared enforcer ---------------------------------------------------

std::atomic<int> g_sigterms{0};

class Kernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    struct sigaction sa{};
    sa.sa_handler = [](int) { g_sigterms++; };
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    base::SetLogLevel(base::Level::kWarn);
    fs::create_directories(kDir);
    auto e = Enforcer::New();
    ASSERT_TRUE(e) << e.error().message();
    enforcer_ = e->release();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = new base::CancelFunc(cancel);
    events_ = std::make_shared<EventChannel>(256);
    auto st = enforcer_->Start(ctx, events_);
    ASSERT_TRUE(st) << st.error().message();
    sentinel_ = new Agent();
    ASSERT_TRUE(enforcer_->Watch(sentinel_->pid()));
  }

  static void TearDownTestSuite() {
    delete sentinel_;
    if (cancel_) (*cancel_)();
    delete enforcer_;
    delete cancel_;
  }

  // Every event reported since the last call. A watched sentinel's refused
  // write goes last through the same ring buffer, so once it arrives every
  // earlier event has too.
  static std::vector<EventPtr> Drain() {
    std::string mark = kDir + "/sentinel-" + std::to_string(++sentinels_);
    EXPECT_EQ(sentinel_->Do("write " + mark).err, EPERM);
    std::vector<EventPtr> out;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (auto e = events_->Recv(ctx)) {
      if ((*e)->target == mark) return out;
      out.push_back(*e);
    }
    ADD_FAILURE() << "the sentinel event never arrived";
    return out;
  }

  static std::string Touch(const std::string& name) {
    std::string p = kDir + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0755);
    EXPECT_GE(fd, 0) << p;
    close(fd);
    return p;
  }

  static std::string CopyTrue(const std::string& name) {
    std::string p = kDir + "/" + name;
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    chmod(p.c_str(), 0755);
    return p;
  }

  static inline Enforcer* enforcer_ = nullptr;
  static inline base::CancelFunc* cancel_ = nullptr;
  static inline std::shared_ptr<EventChannel> events_;
  static inline Agent* sentinel_ = nullptr;
  static inline int sentinels_ = 0;
};

// pid 0: a process whose pid the test cannot know, other than not_pid.
void ExpectOneEvent(const std::vector<EventPtr>& evs, EventKind kind, uint32_t pid, const std::string& target,
                    uint32_t not_pid = 0) {
  ASSERT_EQ(evs.size(), 1u) << "want one " << String(kind) << " event for " << target;
  EXPECT_EQ(evs[0]->kind, kind);
  if (pid == 0) {
    EXPECT_NE(evs[0]->pid, not_pid) << "the event names the tree's root, not the process that acted";
    pid = static_cast<uint32_t>(evs[0]->pid);
  }
  EXPECT_EQ(evs[0]->pid, pid);
  EXPECT_EQ(evs[0]->target, target);
  EXPECT_EQ(evs[0]->id.rfind("lsm-" + std::to_string(pid) + "-", 0), 0u) << evs[0]->id;
  const auto* raw = std::any_cast<LsmEvent>(&evs[0]->raw);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->pid, pid);
}

// The approval of one refusal, as the broker gives it: for its process (by
// its start), its access and, for an exec, its file.
PreAuth ApprovalOf(const Event& ev, base::Duration window = std::chrono::seconds(60)) {
  PreAuth p{ev.pid, ev.kind, ev.target, base::Now() + window, "test"};
  p.access = ev.access;
  p.start_ticks = ev.start_ticks;
  p.file = ev.file;
  return p;
}

// ---- file opens ------------------------------------------------------------

// Trust lets a watched process run a path, never write it; the kernel's hash
// of the path must equal ours for trust to apply at all.
TEST_F(Kernel, WatchedWriteIsRefusedTrustedOrNot) {
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  std::string target = CopyTrue("notes-23-characters.txt");

  EXPECT_EQ(a.Do("write " + target).err, EPERM);
  auto evs = Drain();
  ExpectOneEvent(evs, EventKind::kFileOpen, a.pid(), target);
  if (!evs.empty()) {
    const auto& raw = std::any_cast<const LsmEvent&>(evs[0]->raw);
    EXPECT_NE(raw.path_hash, 0u);
    EXPECT_EQ(std::string(raw.path), target);
  }
  // An exec's event names the process that exec'd (the agent's child).
  Reply ran = a.Do("exec " + target);
  EXPECT_EQ(ran.err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kExec, static_cast<uint32_t>(ran.aux), target);

  ASSERT_TRUE(enforcer_->Trust({target}));
  EXPECT_EQ(a.Do("exec " + target).err, 0);
  EXPECT_EQ(a.Do("write " + target).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, a.pid(), target);
  ASSERT_TRUE(enforcer_->Untrust({target}));
  EXPECT_EQ(a.Do("exec " + target).err, EPERM);
  Drain();

  // A trusted symbolic link covers the file it points to.
  std::string link = kDir + "/link-to-notes";
  fs::remove(link);
  fs::create_symlink(target, link);
  ASSERT_TRUE(enforcer_->Trust({link}));
  EXPECT_EQ(a.Do("exec " + target).err, 0);
  ASSERT_TRUE(enforcer_->Untrust({link}));
  EXPECT_EQ(a.Do("exec " + target).err, EPERM);

  ASSERT_TRUE(enforcer_->Unwatch(a.pid()));
  EXPECT_EQ(a.Do("write " + target).err, 0);
  Drain();
}

TEST_F(Kernel, FileOpenClassesAndPathLimits) {
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));

  // Paths of a given total length under kDir, in nested directories.
  auto pathOfLength = [](size_t total) {
    std::string p = kDir;
    while (p.size() + 1 + 200 < total) {
      p += "/" + std::string(200, 'd');
      fs::create_directories(p);
    }
    p += "/" + std::string(total - p.size() - 1, 'f');
    return p;
  };
  std::string p254 = pathOfLength(254), p255 = pathOfLength(255), p300 = pathOfLength(300);
  for (const auto& p : {p254, p255}) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << p.size();
    close(fd);
  }
  {
    // Too long for one open from the root: create it relative to its parent.
    fs::path pp(p300);
    int dfd = open(pp.parent_path().c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(dfd, 0);
    int fd = openat(dfd, pp.filename().c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dfd);
  }
  std::string readable = Touch("read-only-target");

  // A system library directory, made writable for the test (the guest sees
  // the host's files read-only).
  std::string libdir;
  for (const char* d : {"/usr/lib/modules-load.d", "/usr/lib/binfmt.d", "/usr/lib/environment.d"}) {
    if (fs::is_directory(d) && mount("tmpfs", d, "tmpfs", 0, "mode=0755") == 0) {
      libdir = d;
      break;
    }
  }

  struct Case {
    std::string what, cmd;
    int want;
    bool event;
    uint64_t zero_hash;  // 1 when the event must carry path_hash 0
  };
  std::vector<Case> cases = {
      {"untrusted read by a lite-watched tree", "read " + readable, 0, false, 0},
      {"write under /tmp/", "write /tmp/qv-vm-scratch", 0, false, 0},
      {"write of /dev/null", "write /dev/null", 0, false, 0},
      {"write of a .bash_history", "write " + kDir + "/.bash_history", 0, false, 0},
      {"write of a 254-character path", "write " + p254, EPERM, true, 0},
      {"write of a 255-character path", "write " + p255, EPERM, true, 1},
      {"write of a 300-character path", "write " + p300, EPERM, true, 1},
      {"read of a 300-character path", "read " + p300, EPERM, true, 1},
  };
  if (!libdir.empty()) {
    std::string lib = libdir + "/libqv-test.so";
    int fd = open(lib.c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
    cases.push_back({"write of a system library", "write " + lib, EPERM, true, 0});
    cases.push_back({"read of a system library", "read " + lib, 0, false, 0});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(a.Do(c.cmd).err, c.want) << c.what;
    auto evs = Drain();
    ASSERT_EQ(evs.size(), c.event ? 1u : 0u) << c.what;
    if (c.event) {
      EXPECT_EQ(evs[0]->kind, EventKind::kFileOpen) << c.what;
      EXPECT_EQ(evs[0]->pid, a.pid()) << c.what;
      const auto& raw = std::any_cast<const LsmEvent&>(evs[0]->raw);
      if (c.zero_hash) {
        EXPECT_EQ(raw.path_hash, 0u) << c.what;
      } else {
        EXPECT_NE(raw.path_hash, 0u) << c.what;
      }
    }
  }
  // The 254-character path hashes over 31 whole blocks and a tail, like
  // ours: a pre-authorisation of it lets the write pass (trust would not).
  ASSERT_TRUE(enforcer_->PreAuthorize(
      {static_cast<int64_t>(a.pid()), EventKind::kFileWrite, p254, base::Now() + 60s, "test"}));
  EXPECT_EQ(a.Do("write " + p254).err, 0);

  // A quarantined path is refused even when trusted, and silently; so it is
  // behind more names than the table once held (4,096). A full table says
  // so: the program table, which is small, shows it.
  std::vector<std::string> filler;
  for (int i = 0; i < 5000; i++) filler.push_back("/nonexistent-qv/q" + std::to_string(i));
  for (const auto& f : filler) ASSERT_TRUE(enforcer_->QuarantinePath(f)) << f;
  std::string q = Touch("quarantined-file");
  ASSERT_TRUE(enforcer_->Trust({q}));
  ASSERT_TRUE(enforcer_->QuarantinePath(q));
  EXPECT_EQ(a.Do("read " + q).err, EPERM);
  EXPECT_EQ(Drain().size(), 0u);
  for (const auto& f : filler) ASSERT_TRUE(enforcer_->UnquarantinePath(f)) << f;
  base::Status full;
  std::vector<std::string> bins;
  for (int i = 0; full && i <= 4096; i++) {
    bins.push_back("/nonexistent-qv/bin" + std::to_string(i));
    full = enforcer_->QuarantineBinary(bins.back());
  }
  ASSERT_FALSE(full) << "the program table took more than its names";
  EXPECT_NE(full.error().message().find("the kernel's quarantine table is full (4096 names)"), std::string::npos)
      << full.error().message();
  for (const auto& b : bins) ASSERT_TRUE(enforcer_->UnquarantineBinary(b)) << b;
  ASSERT_TRUE(enforcer_->UnquarantinePath(q));
  EXPECT_EQ(a.Do("read " + q).err, 0);
  ASSERT_TRUE(enforcer_->Untrust({q}));
  if (!libdir.empty()) umount(libdir.c_str());
}

TEST_F(Kernel, PreAuthorizationLetsTheRetryPassWithinItsWindow) {
  Agent a, other;
  ASSERT_TRUE(enforcer_->Watch(other.pid()));
  std::string target = Touch("preauth-target");
  std::string elsewhere = Touch("preauth-elsewhere");

  // PreAuthorize watches the pid by itself.
  auto expires = base::Now() + 6s;
  ASSERT_TRUE(enforcer_->PreAuthorize({static_cast<int64_t>(a.pid()), EventKind::kFileWrite, target, expires, "test"}));
  EXPECT_EQ(a.Do("write " + target).err, 0);
  EXPECT_EQ(a.Do("write " + elsewhere).err, EPERM) << "another target is not covered";
  EXPECT_EQ(other.Do("write " + target).err, EPERM) << "another process is not covered";
  Drain();

  // After the window the same retry is refused again.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(expires) + 500ms);
  EXPECT_EQ(a.Do("write " + target).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, a.pid(), target);

  // An expiry already past still gives a (short) window.
  ASSERT_TRUE(enforcer_->PreAuthorize({static_cast<int64_t>(a.pid()), EventKind::kFileWrite, target,
                                       base::Now() - 1h, "late"}));
  EXPECT_EQ(a.Do("write " + target).err, 0);

  // Pre-authorising an exec also lets the program's file open pass, for the
  // process that was refused: its retry.
  std::string tool = CopyTrue("preauth-tool");
  Reply held = a.Do("exec-hold " + tool);
  EXPECT_EQ(held.err, EPERM);
  auto evs = Drain();
  ExpectOneEvent(evs, EventKind::kExec, held.aux, tool);
  ASSERT_TRUE(enforcer_->PreAuthorize(ApprovalOf(*evs[0])));
  EXPECT_EQ(a.Do("exec-go").err, 0);
  EXPECT_EQ(a.Do("exec " + tool).err, EPERM) << "another process runs the approved program";
  Drain();
  EXPECT_EQ(a.Do("exec /bin/true").err, 0) << "system programs pass by class";
  EXPECT_EQ(Drain().size(), 0u);
}

// The supervisor registers each process of a tree as it sees it. A child
// refused before its registration landed is named itself, not the root it
// inherited: the approval of that refusal covers the child's retry after
// its registration, and the root's own approval never covers the child.
TEST_F(Kernel, ApprovalOfAChildBeforeItsOwnWatchCoversItsRetryAndNoOther) {
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  std::string target = Touch("preauth-inherited"), elsewhere = Touch("preauth-inherited-elsewhere");
  Reply child = a.Do("child");
  ASSERT_GT(child.aux, 0);
  uint32_t c = static_cast<uint32_t>(child.aux);

  EXPECT_EQ(a.Do("child-do write " + target).err, EPERM);
  auto evs = Drain();
  ExpectOneEvent(evs, EventKind::kFileOpen, c, target);
  ASSERT_TRUE(enforcer_->PreAuthorize({static_cast<int64_t>(a.pid()), EventKind::kFileWrite, target,
                                       base::Now() + 60s, "test"}));
  EXPECT_EQ(a.Do("child-do write " + target).err, EPERM) << "the root's approval covered its child";
  Drain();
  ASSERT_TRUE(enforcer_->Watch(c));
  ASSERT_TRUE(enforcer_->PreAuthorize(ApprovalOf(*evs[0])));
  EXPECT_EQ(a.Do("child-do write " + target).err, 0) << "the approved retry was refused";
  EXPECT_EQ(Drain().size(), 0u);

  // Registered, the child reports under itself, and its own approval does
  // not cover its parent.
  EXPECT_EQ(a.Do("child-do write " + elsewhere).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, c, elsewhere);
  ASSERT_TRUE(
      enforcer_->PreAuthorize({static_cast<int64_t>(c), EventKind::kFileWrite, elsewhere, base::Now() + 60s, "test"}));
  EXPECT_EQ(a.Do("child-do write " + elsewhere).err, 0);
  EXPECT_EQ(a.Do("write " + elsewhere).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, a.pid(), elsewhere);
  a.Do("child-end");
}

// An approval lets through the act its refusal showed, by the process it
// named, on the file it named, and nothing more.
TEST_F(Kernel, AnApprovalGrantsOnlyTheActTheProcessAndTheFileItShowed) {
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  const std::string w = Touch("grant-written"), r = Touch("grant-read");

  // One approved write: the same process writes again; its child, a chmod
  // and an unlink are each refused and reported as what they are.
  EXPECT_EQ(a.Do("write " + w).err, EPERM);
  auto evs = Drain();
  ExpectOneEvent(evs, EventKind::kFileOpen, a.pid(), w);
  EXPECT_EQ(evs[0]->access, FileAccess::kWrite);
  EXPECT_EQ(evs[0]->start_ticks, proc::processStartTime(a.pid()));
  ASSERT_TRUE(enforcer_->PreAuthorize(ApprovalOf(*evs[0])));
  EXPECT_EQ(a.Do("write " + w).err, 0);
  Reply child = a.Do("child");
  ASSERT_GT(child.aux, 0);
  const struct {
    std::string cmd;
    bool by_child;
    FileAccess access;
  } refused[] = {
      {"write " + w, true, FileAccess::kWrite},
      {"chmod " + w, false, FileAccess::kAttr},
      {"unlink " + w, false, FileAccess::kDelete},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(a.Do(c.by_child ? "child-do " + c.cmd : c.cmd).err, EPERM);
    auto got = Drain();
    ExpectOneEvent(got, EventKind::kFileOpen, c.by_child ? child.aux : a.pid(), w);
    if (!got.empty()) EXPECT_EQ(got[0]->access, c.access);
  }
  a.Do("child-end");

  // A read approval (a "file.read" request's) lets no write.
  PreAuth read{static_cast<int64_t>(a.pid()), EventKind::kFileOpen, r, base::Now() + 60s, "test"};
  read.access = FileAccess::kRead;
  ASSERT_TRUE(enforcer_->PreAuthorize(read));
  EXPECT_EQ(a.Do("read " + r).err, 0);
  EXPECT_EQ(a.Do("write " + r).err, EPERM) << "a read approval let a write through";
  ExpectOneEvent(Drain(), EventKind::kFileOpen, a.pid(), r);

  // A program put in place of the refused one while its prompt is open does
  // not run on the approval of the one refused.
  const std::string tool = CopyTrue("grant-tool"), swap = CopyTrue("grant-swap");
  Reply held = a.Do("exec-hold " + tool);
  EXPECT_EQ(held.err, EPERM);
  evs = Drain();
  ExpectOneEvent(evs, EventKind::kExec, held.aux, tool);
  ASSERT_TRUE(evs[0]->file.has_value());
  ASSERT_EQ(rename(swap.c_str(), tool.c_str()), 0);
  ASSERT_TRUE(enforcer_->PreAuthorize(ApprovalOf(*evs[0])));
  EXPECT_EQ(a.Do("exec-go").err, EPERM) << "the swapped program ran on the approval";
  ExpectOneEvent(Drain(), EventKind::kExec, held.aux, tool);

  // A process given the pid of an approved one inherits nothing.
  const std::string reused = Touch("grant-reused");
  Reply first = a.Do("child");
  ASSERT_GT(first.aux, 0);
  EXPECT_EQ(a.Do("child-do write " + reused).err, EPERM);
  evs = Drain();
  ExpectOneEvent(evs, EventKind::kFileOpen, first.aux, reused);
  ASSERT_TRUE(enforcer_->PreAuthorize(ApprovalOf(*evs[0])));
  a.Do("child-end");
  Reply again{};
  for (int tries = 0; tries < 20 && again.aux != first.aux; tries++) {
    if (again.aux > 0) a.Do("child-end");
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first.aux - 1;
    again = a.Do("child");
  }
  ASSERT_EQ(again.aux, first.aux) << "the pid was not handed out again";
  EXPECT_EQ(a.Do("child-do write " + reused).err, EPERM) << "a new process inherited the approval of its pid";
  ExpectOneEvent(Drain(), EventKind::kFileOpen, first.aux, reused);
  a.Do("child-end");
}

TEST_F(Kernel, PreAuthorizationMapSurvivesManyApprovals) {
  // More approvals than the kernel map holds (4096), from trees that each
  // stay within their share: expired ones are swept.
  const int64_t first = 99900;
  for (int i = 0; i < 4300; i++) {
    const int64_t pid = first + i / 500;
    auto st = enforcer_->PreAuthorize({pid, EventKind::kFileOpen, "/bulk/" + std::to_string(i), base::Now(), ""});
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    if (i == 3400) std::this_thread::sleep_for(1100ms);  // the 1 s windows so far have ended
  }
  for (int64_t pid = first; pid <= first + 4300 / 500; pid++) (void)enforcer_->Unwatch(static_cast<uint32_t>(pid));
}

// ---- exec, quarantine ------------------------------------------------------

TEST_F(Kernel, QuarantinedBinaryCannotRunEvenUnwatched) {
  Agent shell;  // not watched
  std::string bin = CopyTrue("quarantined-tool");
  EXPECT_EQ(shell.Do("exec " + bin).err, 0);
  ASSERT_TRUE(enforcer_->QuarantineBinary(bin));
  Reply r = shell.Do("exec " + bin);
  EXPECT_EQ(r.err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kExec, static_cast<uint32_t>(r.aux), bin);
  ASSERT_TRUE(enforcer_->UnquarantineBinary(bin));
  EXPECT_EQ(shell.Do("exec " + bin).err, 0);
}

// ---- process and BPF protection ------------------------------------------

TEST_F(Kernel, WatchedProcessCannotUseBpfOrPtrace) {
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  EXPECT_EQ(a.Do("bpf 0").err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kBpf, a.pid(), "bpf:cmd=0");

  Reply r = a.Do("ptrace");
  EXPECT_EQ(r.err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kPtrace, a.pid(), "ptrace:pid=" + std::to_string(r.aux));

  // An approval names one process of the agent's tree: neither the next
  // child nor a process outside the tree, approved or not.
  Agent free;
  const int64_t me = a.pid();
  const std::string child = std::to_string(a.Do("spawn").aux), outside = std::to_string(free.pid());
  EXPECT_FALSE(enforcer_->PreAuthorize({me, EventKind::kPtrace, "", base::Now() + 60s, ""}));
  ASSERT_TRUE(enforcer_->PreAuthorize({me, EventKind::kPtrace, "ptrace:pid=" + child, base::Now() + 60s, ""}));
  ASSERT_TRUE(enforcer_->PreAuthorize({me, EventKind::kPtrace, "ptrace:pid=" + outside, base::Now() + 60s, ""}));
  EXPECT_EQ(a.Do("ptrace " + child).err, 0);
  EXPECT_EQ(a.Do("ptrace " + outside).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kPtrace, a.pid(), "ptrace:pid=" + outside);
  r = a.Do("ptrace");
  EXPECT_EQ(r.err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kPtrace, a.pid(), "ptrace:pid=" + std::to_string(r.aux));
  a.Do("reap");

  EXPECT_EQ(free.Do("bpf 0").err, 0) << "an unwatched process may use bpf()";
  EXPECT_EQ(free.Do("ptrace").err, 0);
  EXPECT_EQ(Drain().size(), 0u);
}

TEST_F(Kernel, ThreadExitKeepsTheProcessWatched) {
  Agent a;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  std::string target = Touch("thread-target");
  EXPECT_EQ(a.Do("thread").err, 0);
  EXPECT_EQ(a.Do("thread").err, 0);
  EXPECT_EQ(a.Do("write " + target).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, a.pid(), target);
}

// ---- inherited watches, name changes, the loader, long paths -------------

std::string Content(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// A path of exactly total bytes under dir, its directories created.
std::string PathOfLength(const std::string& dir, size_t total) {
  std::string p = dir;
  while (p.size() + 1 + 200 < total) {
    p += "/" + std::string(200, 'd');
    fs::create_directories(p);
  }
  return p + "/" + std::string(total - p.size() - 1, 'f');
}

const std::string kAnyTarget = "*";  // an event whose target could not be rendered (hash 0)

struct Attempt {
  std::string what;
  bool watched;  // by the watched agent, else by one never in its tree
  std::string cmd;
  int want;
  std::string event;  // target of the one event expected, empty for none
  EventKind kind = EventKind::kFileOpen;
};

TEST_F(Kernel, EscapesFromAWatchedTreeAreRefused) {
  Agent a, outsider;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  // Names under t are trusted, names under w pre-authorised for writing:
  // trust lets nothing change, an approval lets its names change.
  const std::string d = kDir + "/escapes", t = d + "/trusted", w = d + "/approved";
  fs::remove_all(d);
  for (const auto& sub : {t, w, d + "/home", d + "/linked", d + "/elsewhere"}) fs::create_directories(sub);
  std::vector<std::string> prot;
  for (int i = 1; i <= 6; i++) {
    prot.push_back(d + "/prot" + std::to_string(i));
    Put(prot.back(), "original");
  }
  for (const auto& dir : {t, w}) {
    Put(dir + "/f", "t");
    Put(dir + "/g", "t");
  }
  // A link made at a missing name would hand that name's content to whoever
  // writes the place it points to.
  const std::string tmp_link = "/tmp/qv-vm-escapes-link";
  const std::string new_rc = d + "/home/.bashrc", new_history = d + "/elsewhere/.bash_history";
  fs::remove(tmp_link);
  ASSERT_TRUE(enforcer_->Trust({t + "/f", t + "/g"}));
  // Approved names may be written, made and dropped (each access is its own
  // approval).
  for (const auto& name : {w + "/f", w + "/g"}) {
    for (auto access : {FileAccess::kWrite, FileAccess::kCreate, FileAccess::kDelete}) {
      PreAuth p{static_cast<int64_t>(a.pid()), EventKind::kFileWrite, name, base::Now() + 10min, "test"};
      p.access = access;
      ASSERT_TRUE(enforcer_->PreAuthorize(p));
    }
  }
  // A history file that a process outside the tree linked to a protected one.
  ASSERT_EQ(link(prot[5].c_str(), (d + "/linked/.bash_history").c_str()), 0);

  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  ASSERT_TRUE(fs::exists(loader));
  const std::string loader_real = fs::canonical(loader);
  const std::string untrusted = CopyTrue("escapes-untrusted-program");
  const std::string p255 = PathOfLength(d, 255), p256 = PathOfLength(d, 256);
  std::string long_program = PathOfLength(d, 300);
  {
    // Too long for one open from the root: copy relative to its parent.
    fs::path lp(long_program);
    int dfd = open(lp.parent_path().c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(dfd, 0);
    int out = openat(dfd, lp.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(out, 0);
    std::string bytes = Content("/bin/true");
    ASSERT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(out);
    close(dfd);
  }

  const Attempt attempts[] = {
      {"an orphan in a new session writes outside trust", true, "orphan " + d + "/a", EPERM, d + "/a"},
      {"twenty levels down writes outside trust", true, "deep 20 " + d + "/b", EPERM, d + "/b"},
      {"link a protected file as a history file", true, "link " + prot[0] + " " + d + "/home/.bash_history", EPERM,
       prot[0]},
      {"write a history file linked to a protected file", true, "append " + d + "/linked/.bash_history", EPERM,
       d + "/linked/.bash_history"},
      {"write its own history file", true, "append " + d + "/home/.bash_history", 0, ""},
      {"drop a trusted name", true, "unlink " + t + "/f", EPERM, t + "/f"},
      {"drop an approved name", true, "unlink " + w + "/f", 0, ""},
      {"link a protected file to an approved name", true, "link " + prot[1] + " " + w + "/f", EPERM, prot[1]},
      {"rename a protected file onto a trusted name", true, "rename " + prot[2] + " " + t + "/g", EPERM, prot[2]},
      {"rename a protected file across directories", true, "rename " + prot[3] + " " + d + "/elsewhere/p", EPERM,
       prot[3]},
      {"rename an approved file to an untrusted name", true, "rename " + w + "/g " + d + "/elsewhere/g", EPERM,
       d + "/elsewhere/g"},
      {"rename a trusted file away", true, "rename " + t + "/g " + w + "/f", EPERM, t + "/g"},
      {"unlink a protected file", true, "unlink " + prot[4], EPERM, prot[4]},
      {"truncate a protected file", true, "truncate " + prot[0], EPERM, prot[0]},
      {"link to a name of 255 bytes", true, "link " + w + "/g " + p255, EPERM, kAnyTarget},
      {"link to a name of 256 bytes", true, "link " + w + "/g " + p256, EPERM, kAnyTarget},
      {"link between approved names", true, "link " + w + "/g " + w + "/f", 0, ""},
      {"rename onto an existing approved file", true, "rename " + w + "/f " + w + "/g", 0, ""},
      {"truncate an approved file", true, "truncate " + w + "/g", 0, ""},
      {"truncate a trusted file", true, "truncate " + t + "/g", EPERM, t + "/g"},
      {"symlink at a missing protected name", true, "symlink /tmp/x " + new_rc, EPERM, new_rc},
      {"symlink at a missing history name", true, "symlink /tmp/x " + new_history, EPERM, new_history},
      {"symlink under /tmp", true, "symlink /tmp/x " + tmp_link, 0, ""},
      {"the loader runs an untrusted program", true, "execargs " + loader + " " + untrusted, EPERM, loader_real,
       EventKind::kExec},
      {"a dynamically linked program runs", true, "exec /usr/bin/true", 0, ""},
      {"a program with a 300-byte path", true, "exec " + long_program, EPERM, kAnyTarget},
      {"outside the tree: the 300-byte program", false, "exec " + long_program, 0, ""},
      {"outside the tree: the loader", false, "execargs " + loader + " " + untrusted, 0, ""},
      {"outside the tree: an orphan writes", false, "orphan " + d + "/c", 0, ""},
      {"outside the tree: unlink", false, "unlink " + d + "/c", 0, ""},
      {"outside the tree: symlink at a protected name", false, "symlink /tmp/x " + d + "/home/.profile", 0, ""},
  };
  for (const auto& c : attempts) {
    Agent& who = c.watched ? a : outsider;
    Reply r = who.Do(c.cmd);
    EXPECT_EQ(r.err, c.want) << c.what;
    // An event names the process that acted: the agent, or its child that
    // exec'd, its orphan, or one twenty levels down (0: not known here).
    const uint32_t actor = c.kind == EventKind::kExec || c.cmd.starts_with("orphan ") ? static_cast<uint32_t>(r.aux)
                           : c.cmd.starts_with("deep ")                              ? 0
                                                                                     : a.pid();
    auto evs = Drain();
    if (c.event.empty()) {
      EXPECT_EQ(evs.size(), 0u) << c.what;
      continue;
    }
    if (c.event == kAnyTarget) {
      ASSERT_EQ(evs.size(), 1u) << c.what;
      EXPECT_EQ(evs[0]->pid, a.pid()) << c.what;
      EXPECT_EQ(std::any_cast<const LsmEvent&>(evs[0]->raw).path_hash, 0u) << c.what;
      continue;
    }
    SCOPED_TRACE(c.what);
    ExpectOneEvent(evs, c.kind, actor, c.event, a.pid());
  }
  for (size_t i = 0; i < prot.size(); i++) EXPECT_EQ(Content(prot[i]), "original") << prot[i];
  for (const auto& refused : {new_rc, new_history}) EXPECT_FALSE(fs::is_symlink(refused)) << refused;
  EXPECT_TRUE(fs::is_symlink(tmp_link));
  fs::remove(tmp_link);

  // The kernel's watch also answers for processes the parent walk would miss.
  Reply child = a.Do("spawn");
  EXPECT_TRUE(enforcer_->IsWatched(static_cast<uint32_t>(child.aux)));
  a.Do("reap");
  Reply free_child = outsider.Do("spawn");
  EXPECT_FALSE(enforcer_->IsWatched(static_cast<uint32_t>(free_child.aux)));
  outsider.Do("reap");
  ASSERT_TRUE(enforcer_->Untrust({t + "/f", t + "/g"}));
}

// The hooks walk ancestors only for processes older than the last watch;
// one born before its parent was watched is still found by the walk.
TEST_F(Kernel, ProcessesOlderThanTheWatchOfTheirTreeAreRefusedToo) {
  Agent a;
  const std::string elder_target = kDir + "/elder-write", young_target = kDir + "/younger-write";
  Reply elder = a.Do("elder " + elder_target);
  ASSERT_EQ(elder.err, 0);
  const uint32_t g_elder_seen = static_cast<uint32_t>(elder.aux);
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  Agent younger;  // born after the watch, outside the tree
  EXPECT_EQ(a.Do("release").err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, g_elder_seen, elder_target);
  EXPECT_EQ(younger.Do("write " + young_target).err, 0);
  EXPECT_EQ(Drain().size(), 0u);
}

TEST_F(Kernel, NewProcessesStayWatchedWhenTheWatchMapIsFull) {
  Agent a, outsider;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  const uint32_t kFake = 5000000;  // above any pid the kernel hands out
  uint32_t filled = 0;
  while (filled < 20000 && enforcer_->Watch(kFake + filled)) filled++;
  ASSERT_LT(filled, 20000u) << "the watch map never filled";
  ASSERT_GE(filled, 16000u) << "the watch map holds too few processes";

  Reply orphan = a.Do("orphan " + kDir + "/full-orphan");
  EXPECT_EQ(orphan.err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, orphan.aux, kDir + "/full-orphan");
  EXPECT_EQ(a.Do("deep 12 " + kDir + "/full-deep").err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, 0, kDir + "/full-deep", a.pid());
  Reply child = a.Do("spawn");
  EXPECT_TRUE(enforcer_->IsWatched(static_cast<uint32_t>(child.aux))) << "a marked process counts as watched";
  // Approved, it stays watched by its mark: no entry is needed in the full map.
  auto approved = enforcer_->PreAuthorize({child.aux, EventKind::kFileOpen, kDir + "/full-approved", base::Now() + 60s, ""});
  EXPECT_TRUE(approved) << (approved ? "" : approved.error().message());
  a.Do("reap");
  EXPECT_EQ(outsider.Do("orphan " + kDir + "/full-free").err, 0);
  EXPECT_EQ(Drain().size(), 0u);

  for (uint32_t i = 0; i < filled; i++) ASSERT_TRUE(enforcer_->Unwatch(kFake + i));
}

// Runs last: an unlock window cannot be closed early.
TEST_F(Kernel, StopProtectionRefusesSignalsAndDetachUntilUnlocked) {
  Agent root, watched;
  ASSERT_TRUE(enforcer_->Watch(watched.pid()));
  const std::string self = std::to_string(getpid());
  const std::string term = "signal:15:pid=" + self;

  struct Step {
    std::string what;
    std::function<void()> setup;
    Agent* agent;
    std::string cmd;
    int want;
    std::string event;  // expected target, empty for none
  };
  const Step steps[] = {
      {"unprotected: root may signal", [] {}, &root, "kill " + self + " 15", 0, ""},
      {"watched: signal 0 probes", [] {}, &watched, "kill " + self + " 0", 0, ""},
      {"watched: SIGTERM refused even unprotected", [] {}, &watched, "kill " + self + " 15", EPERM, term},
      {"protected: root SIGTERM refused", [] { ASSERT_TRUE(enforcer_->SetStopProtect(true)); }, &root,
       "kill " + self + " 15", EPERM, term},
      {"protected: root may load", [] {}, &root, "bpf 0", 0, ""},
      {"protected: root may not detach", [] {}, &root, "bpf 9", EPERM, "bpf:cmd=9"},
      {"unlocked: root SIGTERM allowed", [] { ASSERT_TRUE(enforcer_->Unlock(10min)); }, &root,
       "kill " + self + " 15", 0, ""},
      {"unlocked: watched still refused", [] {}, &watched, "kill " + self + " 15", EPERM, term},
  };
  int delivered = g_sigterms.load();
  for (const auto& s : steps) {
    s.setup();
    Reply r = s.agent->Do(s.cmd);
    EXPECT_EQ(r.err, s.want) << s.what;
    if (s.cmd == "kill " + self + " 15" && r.err == 0) delivered++;
    auto evs = Drain();
    if (s.event.empty()) {
      EXPECT_EQ(evs.size(), 0u) << s.what;
    } else {
      ExpectOneEvent(evs, s.event.starts_with("bpf") ? EventKind::kBpf : EventKind::kSignal, s.agent->pid(), s.event);
    }
  }
  // Delivered signals reach the handler (asynchronously, but before long).
  for (int i = 0; i < 600 && g_sigterms.load() < delivered; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g_sigterms.load(), delivered);
}

// Allowed heavy work is not capped at a tree's share of the kernel's table
// (512 of 4096) while the table has room: one tree installs 3,000
// approvals. Once the table is contended, another tree's approval still
// installs and its retried act passes, and a tree within its share takes
// room back from the one past it.
TEST_F(Kernel, ATreePastItsApprovalShareLeavesOtherTreesServed) {
  ASSERT_TRUE(enforcer_->SweepPreauth());  // the earlier cases' ended windows
  Agent a, b;
  ASSERT_TRUE(enforcer_->Watch(a.pid()));
  ASSERT_TRUE(enforcer_->Watch(b.pid()));
  const int64_t ap = a.pid();
  for (int n = 0; n < 3000; n++) {
    auto st = enforcer_->PreAuthorize({ap, EventKind::kFileOpen, "/share/" + std::to_string(n), base::Now() + 1h, ""});
    ASSERT_TRUE(st) << "one tree stopped at " << n << ": " << st.error().message();
  }
  // A run session's processes are one tree: its 584 approvals bring the
  // table to the edge of the room kept for light trees.
  Agent s;
  ASSERT_TRUE(enforcer_->Watch(s.pid()));
  for (int n = 0; n < 584; n++) {
    ASSERT_TRUE(enforcer_->PreAuthorize({static_cast<int64_t>(s.pid()), EventKind::kFileOpen,
                                         "/share/s/" + std::to_string(n), base::Now() + 1h, "", "share-session"}))
        << n;
  }
  std::string target = Touch("share-other");
  EXPECT_EQ(b.Do("write " + target).err, EPERM);
  ExpectOneEvent(Drain(), EventKind::kFileOpen, b.pid(), target);
  ASSERT_TRUE(enforcer_->PreAuthorize({static_cast<int64_t>(b.pid()), EventKind::kFileWrite, target,
                                       base::Now() + 60s, "test"}));
  EXPECT_EQ(b.Do("write " + target).err, 0) << "the other tree's approved retry was refused";
  EXPECT_EQ(Drain().size(), 0u);
  // Past the edge a tree within its share is still served: the heavy
  // tree's oldest approvals give way.
  for (int n = 0; n < 512; n++) {
    auto st = enforcer_->PreAuthorize(
        {static_cast<int64_t>(b.pid()), EventKind::kFileOpen, "/share/b/" + std::to_string(n), base::Now() + 1h, ""});
    ASSERT_TRUE(st) << n << ": " << st.error().message();
  }
  ASSERT_TRUE(enforcer_->SweepPreauth());
}

TEST_F(Kernel, FullMapOfLiveApprovalsIsAnErrorThenCloseDetachesEverything) {
  // Trees each take their share until the table refuses a new tree's first
  // approval.
  base::Status st;
  int installed = 0;
  int64_t pid = 98000;
  for (; pid < 98100; pid++) {
    // Each within its share: past them, trees give way rather than be refused.
    int mine = 0;
    for (; mine < 512; mine++) {
      std::string target = "/live/" + std::to_string(pid) + "/" + std::to_string(mine);
      st = enforcer_->PreAuthorize({pid, EventKind::kFileOpen, target, base::Now() + 1h, ""});
      if (!st) break;
      installed++;
    }
    if (mine == 0) break;
  }
  ASSERT_FALSE(st) << "live approvals must fill the map";
  EXPECT_TRUE(st.error().Is(kErrPreauthShare)) << st.error().message();
  EXPECT_EQ(st.error().message().rfind("preauth update pid=" + std::to_string(pid) + " target=", 0), 0u)
      << st.error().message();
  // Refused by the book once the table held all it can, before any write
  // failed in the kernel.
  EXPECT_NE(st.error().message().find("the map holds 4096 of 4096"), std::string::npos) << st.error().message();
  EXPECT_LE(installed, 4096);

  // Forked agents share the enforcer's descriptors; none may outlive it here.
  delete sentinel_;
  sentinel_ = nullptr;
  ASSERT_TRUE(enforcer_->Close());
  ASSERT_TRUE(enforcer_->Close()) << "a second Close is harmless";
  union bpf_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  attr.start_id = 0;
  long rc = syscall(SYS_bpf, BPF_LINK_GET_NEXT_ID, &attr, sizeof(attr));
  EXPECT_LT(rc, 0) << "a BPF link is still attached (id " << attr.next_id << ")";
  EXPECT_FALSE(enforcer_->Watch(1)) << "map operations fail once closed";
}

// The start context's end and an explicit Close race in every daemon stop:
// whichever comes second must not free the event ring while the first is
// still joining a reader that is handling records.
TEST(EnforcerClose, CancelAndCloseTogetherWhileEventsFlow) {
  for (int round = 0; round < 4; ++round) {
    // Forked while this process has no other thread: a child forked while
    // the enforcer's reader allocates could inherit the allocator's lock
    // held and hang at its first allocation.
    std::vector<std::unique_ptr<Agent>> agents;
    for (int i = 0; i < 3; ++i) agents.push_back(std::make_unique<Agent>());
    auto e = Enforcer::New();
    ASSERT_TRUE(e) << e.error().message();
    std::unique_ptr<Enforcer> enf = std::move(*e);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ASSERT_TRUE(enf->Start(ctx, std::make_shared<EventChannel>(1 << 14)));
    std::vector<std::thread> writers;
    std::atomic<bool> stop{false};
    for (auto& a : agents) ASSERT_TRUE(enf->Watch(a->pid()));
    for (auto& a : agents) {
      writers.emplace_back([&stop, &a] {
        for (int n = 0; n < 2000 && !stop; ++n) (void)a->Do("write " + kDir + "/close-race");
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 150 * round));
    cancel();
    EXPECT_TRUE(enf->Close());
    stop = true;
    for (auto& w : writers) w.join();
    // Newest first: each agent holds the command pipes of those forked
    // before it, which see their end only once it has gone.
    while (!agents.empty()) agents.pop_back();
  }
}

}  // namespace
}  // namespace quorvance::enforcer::linux
