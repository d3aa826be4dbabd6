/*
 * Exercises adoption against a made-up process directory, digest caching against real temporary
 * files, and the exec feed first on hand-built datagrams and then on the real kernel. FakeProc
 * writes the exe links and stat lines that Sweeper reads, and Recorder takes the place of Watch
 * and keeps the pids it was given. The two tests that open the process connector need root and
 * skip themselves otherwise; one of them also skips on kernels that don't filter events.
 */
#include "ambient/ambient.h"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace quorvance::ambient {
namespace {

// A fixture /proc: one directory per pid with an exe link and a stat file.
class FakeProc {
 public:
  // stat fields after the command: state ppid pgrp session tty.
  void Add(int64_t pid, const std::string& exe, int64_t ppid, int tty = 0, const std::string& comm = "x") {
    std::string d = dir_.Join(std::to_string(pid));
    (void)base::MakeDirs(d, 0755);
    // The target need not exist, since path checks read only the link's text. An empty exe makes
    // no link, which is how a kernel thread looks to readExe.
    if (!exe.empty()) (void)::symlink(exe.c_str(), (d + "/exe").c_str());
    // Field order matters here: counting from the S, the parent is at index 1 and the terminal at
    // index 4, where procParent and hasControllingTTY look for them.
    std::string stat = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 " +
                       std::to_string(tty) + " -1 4194304 0 0\n";
    (void)base::WriteFileAtomic(d + "/stat", stat, 0644);
  }
  const std::string& root() const { return dir_.path(); }
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_.Join(name);
    (void)base::WriteFileAtomic(p, content, 0755);
    return p;
  }

 private:
  base::TempDir dir_;
};

// The mutex is needed because the feeder test records from another thread while the test polls
// Get. The function returned by fn holds a pointer to this object, so the Recorder must outlive
// the Sweeper's use of it. A pid is recorded even when fail makes the call report an error.
struct Recorder {
  std::mutex mu;
  std::vector<uint32_t> pids;
  base::Status fail = base::Ok();
  std::function<base::Status(uint32_t)> fn() {
    return [this](uint32_t pid) -> base::Status {
      std::lock_guard l(mu);
      pids.push_back(pid);
      return fail;
    };
  }
  std::vector<uint32_t> Get() {
    std::lock_guard l(mu);
    return pids;
  }
};

// Covers trimming, empty entries and the split between paths and hashes. Sizes are compared as
// well as members, so an extra entry would be noticed. "/a//b" stays as written because paths are
// matched as exact text.
TEST(AgentSet, Entries) {
  struct Case {
    std::vector<std::string> in;
    std::set<std::string> paths, hashes;
  } cases[] = {
      {{"  /usr/bin/claude  ", "", "   "}, {"/usr/bin/claude"}, {}},
      {{"sha256:", "sha256:   "}, {}, {}},
      {{"sha256: ABCDEF ", "/a//b"}, {"/a//b"}, {"abcdef"}},
      {{"SHA256:abc"}, {"SHA256:abc"}, {}},
  };
  for (const auto& c : cases) {
    auto s = NewAgentSet(c.in);
    EXPECT_EQ(s.PathCount(), c.paths.size());
    EXPECT_EQ(s.HashCount(), c.hashes.size());
    for (const auto& p : c.paths) EXPECT_TRUE(s.MatchesPath(p)) << p;
    for (const auto& h : c.hashes) EXPECT_TRUE(s.MatchesHash(h)) << h;
    EXPECT_EQ(s.Empty(), c.paths.empty() && c.hashes.empty());
  }
}

TEST(StatFields, LastParenthesis) {
  // The command name here is "a) b) (c", so splitting at the first ")" would give "b)" as the
  // state.
  auto f = StatFieldsAfterComm("42 (a) b) (c) S 7 1 1 34816 -1");
  ASSERT_GE(f.size(), 5u);
  EXPECT_EQ(f[0], "S");
  EXPECT_EQ(f[1], "7");
  EXPECT_EQ(f[4], "34816");
  EXPECT_TRUE(StatFieldsAfterComm("no paren here").empty());
}

// Each row runs one pid through AdoptPid with its own settings and checks the verdict, that Watch
// was called once or not at all, and, for an adoption, the kind in the log. The processes are
// shared by all rows; only the Sweeper, Recorder and log are new each time.
TEST(Sweeper, AdoptPidDecisions) {
  FakeProc proc;
  std::string agent_bin = proc.File("agentbin", "agent image");
  // Pid 33 is listed by digest, so its exe link must lead to a real file whose content hashes to
  // this value.
  std::string digest = base::HexEncode(crypto::Sha256("agent image"));
  // pid layout: 10 sshd -> 11 bash(tty) ; 20 bash(tty) ; 21 bash(no tty);
  // 30 agent path; 31 agent deleted; 32 doubled slash; 33 hashed agent under sshd;
  // 40 comm with ") " ; 50 no exe link (kernel thread).
  proc.Add(10, "/usr/sbin/sshd", 1);
  proc.Add(11, "/usr/bin/bash", 10, 34816);
  proc.Add(20, "/usr/bin/bash", 1, 34817);
  proc.Add(21, "/bin/bash", 1, 0);
  proc.Add(30, "/opt/agent", 1);
  // The kernel appends " (deleted)" to the link of a removed binary; matching is exact, so such a
  // process isn't taken by path.
  proc.Add(31, "/opt/agent (deleted)", 1);
  proc.Add(32, "/opt//agent", 1);
  proc.Add(33, agent_bin, 10);
  proc.Add(40, "/usr/bin/zsh", 1, 34818, "we) ird (x");
  proc.Add(50, "", 1);
  proc.Add(60, "/usr/bin/login", 1);
  proc.Add(61, "/usr/bin/dash", 60, 34819);

  struct Case {
    std::string name;
    int64_t pid;
    bool machine, ttyless;
    std::vector<std::string> set;
    bool want;
    std::string kind;
  } cases[] = {
      {"agent by path", 30, false, false, {"/opt/agent"}, true, "agent"},
      {"deleted suffix does not match", 31, false, false, {"/opt/agent"}, false, ""},
      {"doubled slash does not match", 32, false, false, {"/opt/agent"}, false, ""},
      {"upper-case digest matches, under sshd too", 33, false, false, {"sha256:" + base::ToLower(digest)}, true,
       "agent"},
      {"capital digest entry", 33, false, false, {"sha256:" + [&] {
                                                   std::string u = digest;
                                                   for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
                                                   return u;
                                                 }()},
       true, "agent"},
      {"agents level never takes a shell", 20, false, true, {}, false, ""},
      {"machine shell with tty", 20, true, false, {}, true, "shell"},
      {"machine shell without tty", 21, true, false, {}, false, ""},
      {"machine ttyless workload", 21, true, true, {}, true, "workload"},
      {"shell under sshd", 11, true, true, {}, false, ""},
      {"shell under login", 61, true, true, {}, false, ""},
      {"comm with parenthesis", 40, true, false, {}, true, "shell"},
      {"kernel thread", 50, true, true, {"/opt/agent"}, false, ""},
      {"vanished pid", 999, true, true, {"/opt/agent"}, false, ""},
      {"self", 30, false, false, {"/opt/agent"}, false, ""},
      {"negative pid", -5, true, true, {"/opt/agent"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::MemoryLogSink>();
    Recorder rec;
    Sweeper s;
    s.Set = std::make_shared<AgentSet>(NewAgentSet(c.set));
    bool machine = c.machine;
    s.MachineWide = [machine] { return machine; };
    s.Watch = rec.fn();
    s.ProcRoot = proc.root();
    // The self row uses the same pid and set as the first row, which is adopted, so only Self can
    // account for the refusal.
    s.Self = c.name == "self" ? 30 : 12345;
    s.Log = base::Logger(sink, base::Level::kDebug);
    s.AdoptTTYless = c.ttyless;
    EXPECT_EQ(s.AdoptPid(c.pid), c.want);
    EXPECT_EQ(rec.Get().size(), c.want ? 1u : 0u);
    if (c.want) {
      EXPECT_TRUE(sink->Contains("kind=" + c.kind)) << sink->Text();
    }
  }
}

TEST(Sweeper, ExemptAndWatchFailure) {
  FakeProc proc;
  proc.Add(30, "/opt/agent", 1);
  auto sink = std::make_shared<base::MemoryLogSink>();
  Recorder rec;
  Sweeper s;
  s.Set = std::make_shared<AgentSet>(NewAgentSet({"/opt/agent"}));
  s.Watch = rec.fn();
  s.ProcRoot = proc.root();
  s.Log = base::Logger(sink, base::Level::kDebug);
  // First the exemption must stop adoption before Watch is reached; then, with it removed, Watch
  // itself fails and the result must be false with the cause logged.
  s.Exempt = [](int64_t pid) { return pid == 30; };
  EXPECT_FALSE(s.AdoptPid(30));
  EXPECT_TRUE(rec.Get().empty());
  s.Exempt = nullptr;
  rec.fail = base::Fail("map full");
  EXPECT_FALSE(s.AdoptPid(30));
  EXPECT_TRUE(sink->Contains("ambient adopt: watch failed")) << sink->Text();
  EXPECT_TRUE(sink->Contains("map full"));
}

TEST(Sweeper, AncestorWalkStopsBeforePidOne) {
  FakeProc proc;
  // pid 1 is sshd itself: the walk never examines it.
  proc.Add(1, "/usr/sbin/sshd", 0);
  proc.Add(5, "/bin/bash", 1, 34816);
  // A parent loop ends the walk.
  proc.Add(7, "/bin/bash", 8, 34816);
  proc.Add(8, "/bin/sh", 7, 0);
  Sweeper s;
  s.ProcRoot = proc.root();
  // From 5 the parent is 1, where the loop condition ends the walk. 7 and 8 name each other, so
  // neither is its own parent and it is the cap of 24 steps that ends the second walk.
  EXPECT_FALSE(s.hasSSHChannelAncestor(5));
  EXPECT_FALSE(s.hasSSHChannelAncestor(7));
}

TEST(Sweeper, SweepCounts) {
  FakeProc proc;
  proc.Add(30, "/opt/agent", 1);
  proc.Add(31, "/opt/agent", 1);
  proc.Add(32, "/opt/other", 1);
  (void)base::MakeDirs(proc.root() + "/self", 0755);
  Recorder rec;
  Sweeper s;
  s.Set = std::make_shared<AgentSet>(NewAgentSet({"/opt/agent"}));
  s.Watch = rec.fn();
  s.ProcRoot = proc.root();
  auto n = s.Sweep();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Nothing to adopt: returns before reading anything, even a missing root.
  Sweeper idle;
  idle.Watch = rec.fn();
  idle.ProcRoot = proc.root() + "/missing";
  EXPECT_EQ(idle.Sweep().value_or(-1), 0);
  // With the machine-wide level on there is something to look for, so the missing root is now
  // opened and reported as an error.
  idle.MachineWide = [] { return true; };
  EXPECT_FALSE(idle.Sweep());
}

TEST(DigestCache, ChangedFileIsHashedAgain) {
  base::TempDir dir;
  std::string p = dir.Join("bin");
  ASSERT_TRUE(base::WriteFileAtomic(p, "one", 0755));
  DigestCache cache;
  auto a = Sha256OfFile(p, &cache);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, base::HexEncode(crypto::Sha256("one")));
  EXPECT_EQ(Sha256OfFile(p, &cache).value_or(""), *a);
  EXPECT_EQ(cache.Size(), 1u);
  // The same file reached through another name (as /proc/<pid>/exe is)
  // shares the entry of its key.
  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_EQ(Sha256OfFile(link, &cache, p).value_or(""), *a);
  EXPECT_EQ(cache.Size(), 1u);
  ASSERT_TRUE(base::WriteFileAtomic(p, "two", 0755));  // new inode
  // The path is the same, but a new file took its place, so the key differs and the old digest
  // must not come back.
  EXPECT_EQ(Sha256OfFile(p, &cache).value_or(""), base::HexEncode(crypto::Sha256("two")));
  EXPECT_FALSE(Sha256OfFile(dir.path(), &cache));  // not a regular file
  EXPECT_FALSE(Sha256OfFile(dir.Join("missing"), &cache));
}

// One netlink message holding a connector message with an exec event.
std::string execMsg(int32_t tgid, uint32_t what = 2, uint32_t len = 16 + 52) {
  // A 16-byte netlink header, then 52 bytes of connector message. Offsets 20 and 40 of the latter
  // are where handleProcEvent reads the event type and tgid. len is written as given, so a caller
  // can claim a length the buffer doesn't have.
  std::string m(16 + 52, '\0');
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 16 + 20, &what, 4);
  std::memcpy(m.data() + 16 + 40, &tgid, 4);
  return m;
}

TEST(ExecFeeder, HandleWalk) {
  std::string truncated = execMsg(9);
  // Leaves 40 bytes of connector message, short of the 44 needed to read the tgid.
  uint32_t short_len = 16 + 40;
  std::memcpy(truncated.data(), &short_len, 4);
  std::string len15 = execMsg(9);
  // One below the header size: the walk can't tell where the next message starts, so the good one
  // after it must stay unseen.
  uint32_t l15 = 15;
  std::memcpy(len15.data(), &l15, 4);
  std::string too_long = execMsg(9);
  uint32_t big = 4096;
  std::memcpy(too_long.data(), &big, 4);
  struct Case {
    std::string name;
    std::string dgram;
    uint32_t port;
    std::vector<int64_t> want;
  } cases[] = {
      {"one exec", execMsg(77), 0, {77}},
      {"two execs", execMsg(77) + execMsg(78), 0, {77, 78}},
      {"fork event ignored", execMsg(77, 1), 0, {}},
      {"negative tgid", execMsg(-3), 0, {}},
      {"zero tgid", execMsg(0), 0, {}},
      {"connector message too short", truncated, 0, {}},
      {"length 15 stops the walk", len15 + execMsg(78), 0, {}},
      {"length past the end", too_long, 0, {}},
      {"good then bad then good", execMsg(77) + len15 + execMsg(78), 0, {77}},
      {"short tail", execMsg(77) + std::string(10, '\xff'), 0, {77}},
      {"sender not the kernel", execMsg(77), 4242, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No sweeper is set, so handle only returns the pids it parsed; adoption isn't attempted.
    ExecFeeder f;
    EXPECT_EQ(f.handle(c.dgram, c.port), c.want);
  }
}

TEST(ExecFeeder, SubscribeLayout) {
  struct Case {
    std::string name;
    std::string msg;
    std::vector<uint32_t> payload;
  } cases[] = {
      {"listen", SubscribeMessage(), {PROC_CN_MCAST_LISTEN}},
      {"listen to execs only", ExecOnlyMessage(), {PROC_CN_MCAST_LISTEN, proc_event::PROC_EVENT_EXEC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 16 bytes of netlink header plus 20 of connector header, then the words: 40 for the plain
    // message, 44 with the exec filter.
    size_t want = 36 + 4 * c.payload.size();
    ASSERT_EQ(c.msg.size(), want);
    uint32_t v;
    uint16_t h;
    std::memcpy(&v, c.msg.data(), 4);
    EXPECT_EQ(v, want);
    std::memcpy(&h, c.msg.data() + 4, 2);
    EXPECT_EQ(h, NLMSG_DONE);
    std::memcpy(&v, c.msg.data() + 16, 4);
    EXPECT_EQ(v, static_cast<uint32_t>(CN_IDX_PROC));
    std::memcpy(&v, c.msg.data() + 20, 4);
    EXPECT_EQ(v, static_cast<uint32_t>(CN_VAL_PROC));
    std::memcpy(&h, c.msg.data() + 32, 2);
    EXPECT_EQ(h, 4 * c.payload.size());
    for (size_t i = 0; i < c.payload.size(); i++) {
      std::memcpy(&v, c.msg.data() + 36 + 4 * i, 4);
      EXPECT_EQ(v, c.payload[i]) << "word " << i;
    }
  }
}

// Kernels that filter the process connector by event type (6.6 and later)
// send the feed execs only: a child's fork and exit never reach it, so a
// fork+exec wakes the feed once.
TEST(ExecFeeder, ExecOnlyWhereTheKernelFilters) {
  if (geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  utsname u{};
  int major = 0, minor = 0;
  // Major and minor are compared separately: 6.5 skips, 6.6 and 7.0 run. A release that can't be
  // parsed skips too.
  if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2 || major < 6 ||
      (major == 6 && minor < 6)) {
    GTEST_SKIP() << "kernel without process-event filtering";
  }
  auto opened = OpenExecFeed();
  ASSERT_TRUE(opened) << opened.error().message();
  base::UniqueFd sock(*opened);
  // Waits for the child before returning, so the first one's exec and exit are both over before
  // the second starts.
  auto spawn = [] {
    pid_t p = fork();
    if (p == 0) {
      execl("/bin/true", "/bin/true", nullptr);
      _exit(127);
    }
    base::testing::WaitExit(p);
    return static_cast<int64_t>(p);
  };
  // Two children one after the other: everything the kernel sent about the
  // first is queued before the second's exec. A reader overrun (ENOBUFS)
  // loses events, so that attempt starts over.
  std::vector<std::pair<uint32_t, int64_t>> mine;  // (event, pid) about the two children
  bool done = false;
  for (int attempt = 0; attempt < 5 && !done; attempt++) {
    mine.clear();
    int64_t first = spawn(), second = spawn();
    bool overrun = false;
    std::string buf(8192, '\0');
    done = base::testing::Eventually(
        [&] {
          pollfd p{sock.get(), POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) return false;
          ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0) {
            // Returning true on an overrun only ends the wait; done is set back to false
            // afterwards so the loop tries again.
            overrun = errno == ENOBUFS;
            return overrun;
          }
          std::string_view b(buf.data(), static_cast<size_t>(n));
          bool last = false;
          for (size_t off = 0; b.size() - off >= 16 + 52;) {
            uint32_t len, what;
            int32_t pid, child;
            std::memcpy(&len, b.data() + off, 4);
            if (len < 16 + 52 || len > b.size() - off) break;
            std::memcpy(&what, b.data() + off + 16 + 20, 4);
            std::memcpy(&pid, b.data() + off + 16 + 40, 4);   // exec, exit: tgid
            std::memcpy(&child, b.data() + off + 16 + 48, 4);  // fork: child tgid
            // A fork event carries the parent's tgid where exec and exit carry the process's own,
            // so the child field is what ties it to one of the two children.
            int64_t about = what == proc_event::PROC_EVENT_FORK ? child : pid;
            if (about == first || about == second) mine.emplace_back(what, about);
            if (what == proc_event::PROC_EVENT_EXEC && pid == second) last = true;
            off += (len + 3) & ~3u;
          }
          return last;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    if (overrun) done = false;
    if (done) {
      std::vector<std::pair<uint32_t, int64_t>> want = {{proc_event::PROC_EVENT_EXEC, first},
                                                        {proc_event::PROC_EVENT_EXEC, second}};
      // Exact equality is the point: a stray fork or exit event about either child would add an
      // entry and fail.
      EXPECT_EQ(mine, want);
    }
  }
  EXPECT_TRUE(done) << "the second child's exec never arrived";
}

TEST(ExecFeeder, NoSweeper) {
  ExecFeeder f;
  // The check comes before the socket is opened, so this runs without root.
  EXPECT_EQ(f.Run(base::Context::Background()).error().message(), "exec feeder: no sweeper wired");
}

// The real process connector (root only): a copy of sleep listed as an
// agent is watched at its exec; cancelling the context ends Run cleanly.
TEST(ExecFeeder, AdoptsAtExec) {
  if (geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  base::TempDir dir;
  std::string agent = dir.Join("my-agent");
  auto img = base::ReadFile("/bin/sleep");
  ASSERT_TRUE(img);
  // A private copy gives the agent a path of its own, so the children started here are what the
  // set matches.
  ASSERT_TRUE(base::WriteFileAtomic(agent, *img, 0755));
  Recorder rec;
  Sweeper s;
  s.Set = std::make_shared<AgentSet>(NewAgentSet({agent}));
  s.Watch = rec.fn();
  s.Self = getpid();
  ExecFeeder f{&s, std::nullopt};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result = base::Fail("not run");
  std::atomic<bool> done{false};
  // Run blocks until the context ends, so it gets its own thread. result is a plain variable and
  // is read only after the join.
  std::jthread t([&] {
    result = f.Run(ctx);
    done = true;
  });
  // The subscription races the first exec: keep starting copies until one
  // is seen (each is reaped at once).
  std::set<uint32_t> started;
  bool seen = base::testing::Eventually(
      [&] {
        pid_t pid = fork();
        if (pid == 0) {
          // Sleeping 0 seconds ends at once, so a child may be gone before its exe link is read;
          // that try is lost and the next one starts another.
          execl(agent.c_str(), agent.c_str(), "0", nullptr);
          _exit(127);
        }
        started.insert(static_cast<uint32_t>(pid));
        base::testing::WaitExit(pid);
        // Every started pid is kept, as the watch for an earlier child may be recorded during a
        // later round.
        for (uint32_t p : rec.Get()) {
          if (started.contains(p)) return true;
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  EXPECT_TRUE(seen);
  cancel();
  t.join();
  EXPECT_TRUE(done.load());
  // Ending the context is the normal way out, so Run must report success.
  EXPECT_TRUE(result) << result.error().message();
}

}  // namespace
}  // namespace quorvance::ambient
