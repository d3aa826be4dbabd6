/*
 * Tests how pids are tied to sessions, how the session catalog survives restarts, failed saves and
 * damaged files, and how EndSession ends a root process. The store tests mostly use made-up parent
 * and mark tables, so tree shapes and the clock are under their control, while one test reads the
 * real process tree. The catalog tests open a second catalog on the same file to stand for a
 * restart. The EndSession test forks real children and checks which signal ended them, so it
 * depends on the Server living long enough for its escalation task to run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/testing.h"
#include "base/write_fault_testing.h"
#include "broker/server.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;

// A process is found by the session its kernel mark names, also once it
// left its root's line (an orphan reparented to init), and a mark of a
// session that ended places it in none; an unmarked one is found by its
// parents as before.
TEST(SessionStore, ProcessesAreFoundByTheirMark) {
  // Pid 300 is an orphan under init whose mark still names s1, so only the mark can place it. Pid
  // 301 has a mark no live session answers to, 302 an empty one that falls back to the walk, and
  // 101 no mark at all, so it is found through its parent 100.
  std::map<int64_t, uint32_t> parent = {{101, 100}, {300, 1}, {301, 1}, {302, 1}};
  std::map<uint32_t, std::string> mark = {{300, "s1"}, {301, "gone"}, {302, ""}};
  SessionStore st([&](int64_t pid) -> base::Result<uint32_t> {
    auto it = parent.find(pid);
    if (it == parent.end()) return base::Fail("no such process");
    return it->second;
  });
  st.SetMarkReader([&](uint32_t pid) {
    auto it = mark.find(pid);
    return it == mark.end() ? std::string() : it->second;
  });
  st.Register(100, "s1", "first");
  struct Case {
    uint32_t pid;
    std::string want;  // "" = not found
  } cases[] = {{300, "s1"}, {301, ""}, {302, ""}, {101, "s1"}, {100, "s1"}};
  for (const auto& c : cases) {
    auto [s, found] = st.Lookup(c.pid);
    EXPECT_EQ(found, !c.want.empty()) << c.pid;
    EXPECT_EQ(s.id, c.want) << c.pid;
  }
  st.Unregister(100);
  // The mark still says s1, but no live root carries that id now, so Lookup answers "none" without
  // trying the parents.
  EXPECT_FALSE(st.Lookup(300).second) << "its session ended";
}

TEST(SessionStore, AncestryCacheAndLifecycle) {
  std::map<int64_t, uint32_t> parent = {{101, 100}, {102, 101}, {200, 1}};
  // A straight line of parents from 1064 down to 1000, made to test the walk limit. From 1063 the
  // root 1000 is the 64th pid examined and is found; from 1064 it would be the 65th and is missed.
  for (uint32_t p = 1001; p <= 1064; ++p) parent[p] = p - 1;
  base::Time now = base::FromUnixNanos(1'800'000'000'000'000'000);
  SessionStore st([&](int64_t pid) -> base::Result<uint32_t> {
    auto it = parent.find(pid);
    if (it == parent.end()) return base::Fail("no such process");
    return it->second;
  });
  st.setClock([&] { return now; });

  // Root 0 and an empty id are both refused, since each stands for "none" elsewhere in the store.
  st.Register(0, "x", "ignored");
  st.Register(7, "", "ignored");
  EXPECT_TRUE(st.List().empty());

  st.Register(100, "s1", "first");
  now += 1s;
  st.Register(1000, "s2", "deep");
  struct Case {
    uint32_t pid;
    std::string want;  // "" = not found
  } cases[] = {{100, "s1"}, {102, "s1"}, {200, ""}, {1063, "s2"}, {1064, ""}, {0, ""}, {555, ""}};
  for (const auto& c : cases) {
    auto [s, found] = st.Lookup(c.pid);
    EXPECT_EQ(found, !c.want.empty()) << c.pid;
    EXPECT_EQ(s.id, c.want) << c.pid;
  }
  EXPECT_EQ(st.RootPIDForSession("s2"), (std::pair<uint32_t, bool>{1000, true}));
  auto live = st.List();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, "s2");  // newest first

  // The cached answer goes with the root.
  parent.erase(102);
  // The parent table no longer knows 102, so a walk would fail: a hit here can only come from the
  // entry the earlier Lookup cached.
  EXPECT_TRUE(st.Lookup(102).second);
  now += 1s;
  st.Unregister(100);
  // Unregister dropped the cached entry of 102 too, and the new walk stops at once because its
  // parent cannot be read.
  EXPECT_FALSE(st.Lookup(102).second);
  EXPECT_FALSE(st.Lookup(100).second);
  auto recent = st.ListIncludingRecent();
  ASSERT_EQ(recent.size(), 2u);
  // s1 started one second before s2, so it sorts second although it was the one closed last.
  EXPECT_EQ(recent[1].state, "closed");
  EXPECT_EQ(recent[1].closed_at, now);
  EXPECT_EQ(st.List().size(), 1u);
  // 61 minutes pass the one hour that closed sessions are kept, so s1 is pruned and the live s2
  // remains.
  now += 61min;
  EXPECT_EQ(st.ListIncludingRecent().size(), 1u);

  // Re-registering a root replaces its session.
  st.Register(1000, "s3", "again");
  // 1063 was cached under root 1000 while that root held s2. The cache keeps the root pid, so the
  // same entry now leads to s3.
  EXPECT_EQ(st.Lookup(1063).first.id, "s3");
}

TEST(SessionStore, RealProcessTree) {
  SessionStore st;
  const auto self = static_cast<uint32_t>(getpid()), parent = static_cast<uint32_t>(getppid());
  // The parent of the test process serves as root, so that finding the test process takes one real
  // step up through /proc.
  st.Register(parent, "outer", "");
  EXPECT_TRUE(st.IsRoot(parent));
  EXPECT_FALSE(st.IsRoot(self));
  EXPECT_FALSE(st.CachedMember(self).has_value());  // only a walk can tell
  auto [s, found] = st.Lookup(self);
  EXPECT_TRUE(found);
  EXPECT_EQ(s.id, "outer");
  EXPECT_EQ(st.CachedMember(self), std::optional<bool>(true));
  st.Unregister(parent);
  // Empty rather than false: the entry of the child went with its root, so nothing is remembered
  // about it.
  EXPECT_FALSE(st.CachedMember(self).has_value());
  EXPECT_FALSE(st.IsRoot(parent));
  st.Register(parent, "outer", "");
  auto ppid = proc::readPPID(getpid());
  ASSERT_TRUE(ppid.has_value());
  EXPECT_EQ(*ppid, static_cast<uint32_t>(getppid()));
  EXPECT_NE(proc::processStartTime(getpid()), 0u);
  EXPECT_EQ(proc::processStartTime(0), 0u);
}

struct HookLog {
  std::vector<std::string> events;
  // Keeps the event, id and label and drops the other three arguments. The hook holds this, so the
  // log must stay where it is for as long as the catalog may call it.
  CatalogHook hook() {
    return [this](const std::string& ev, const std::string& id, const std::string& label, const std::string&,
                  const std::string&, const std::string&) { events.push_back(ev + " " + id + " " + label); };
  }
};

TEST(SessionCatalog, LoadFilterAndPersistAcrossRestart) {
  base::TempDir dir;
  std::string path = dir.Join("state/sessions.json");
  ASSERT_TRUE(base::MakeDirs(dir.Join("state"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, R"([
    {"id":"a","label":"A","provider":"p","state":"live","created_at":"2026-01-01T00:00:00Z","last_active_at":"2026-01-01T00:00:01Z"},
    {"id":"b","label":"B","provider":"p","state":"paused","created_at":"2026-01-01T00:00:00Z","last_active_at":"2026-01-01T00:00:02Z"},
    {"id":"c","label":"C","provider":"p","state":"ended","created_at":"2026-01-01T00:00:00Z","last_active_at":"2026-01-01T00:00:03Z"},
    {"label":"no id","state":"live"},
    null
  ])"));
  {
    SessionCatalog cat(path);
    HookLog h;
    cat.SetHook(h.hook());
    auto list = cat.List();
    // Of the five entries only a and b are kept: the ended one, the one without an id and the null
    // are left out without spoiling the rest of the file.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "b");  // most recently active first
    EXPECT_EQ(list[0].state, "paused");
    EXPECT_EQ(list[1].state, "paused");  // live does not survive a restart

    cat.Upsert("a", "", "", "");  // empty label keeps the old one, no "start"
    EXPECT_EQ(cat.Get("a")->label, "A");
    EXPECT_EQ(cat.Get("a")->state, "live");
    cat.UpsertForAgent("n", "New", "anthropic", "", "agent-1");
    cat.SetRoot("n", 4242, 987654);
    cat.SetRoot("n", 0, 1);  // ignored
    // b is paused already since the load, yet setting it again is reported; the change to idle
    // below is not. Together with the ignored removal of an unknown id this leaves exactly three
    // events.
    cat.SetState("b", "paused");
    cat.SetState("b", "idle");
    cat.Remove("a");
    cat.Remove("unknown");
    EXPECT_EQ(h.events, (std::vector<std::string>{"start n New", "paused b B", "end a A"}));
  }
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\n  {\n    \"id\": "), std::string::npos);  // two-space indentation
  // Empty owner, source and the like are left out.
  EXPECT_EQ(text->find("\"owner\""), std::string::npos);
  EXPECT_EQ(text->find("\"source\""), std::string::npos);

  SessionCatalog again(path);
  auto n = again.Get("n");
  ASSERT_TRUE(n.has_value());
  // n was live when it was saved and comes back paused, while its root pid, start time and agent
  // id are kept. The idle state of b below is not changed by the reload.
  EXPECT_EQ(n->state, "paused");
  EXPECT_EQ(n->root_pid, 4242u);
  EXPECT_EQ(n->root_start_time, 987654u);
  EXPECT_EQ(n->agent_id, "agent-1");
  EXPECT_FALSE(again.Get("a").has_value());
  EXPECT_EQ(again.Get("b")->state, "idle");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A session's end is reported (and so recorded) while the catalog still
// holds it, in memory and on disk.
TEST(SessionCatalog, EndIsReportedBeforeTheSessionGoes) {
  base::TempDir dir;
  const std::string path = dir.Join("sessions.json");
  SessionCatalog cat(path);
  std::vector<std::string> seen;
  cat.SetHook([&](const std::string& ev, const std::string& id, const std::string&, const std::string&,
                  const std::string&, const std::string&) {
    if (ev != "end") return;
    // The hook calls back into the catalog, so Remove must not hold a lock that Get needs while it
    // reports the end.
    seen.push_back(std::string(cat.Get(id) ? "listed" : "gone") + ", " +
                   (base::ReadFile(path).value_or("").find("\"" + id + "\"") != std::string::npos ? "saved" : "unsaved"));
  });
  cat.Upsert("s1", "one", "p", "");
  cat.Remove("s1");
  // The second removal finds nothing and must not report a second end, so seen holds a single
  // entry.
  cat.Remove("s1");
  EXPECT_EQ(seen, std::vector<std::string>{"listed, saved"});
  EXPECT_FALSE(cat.Get("s1").has_value());
  EXPECT_EQ(base::ReadFile(path).value_or("").find("\"s1\""), std::string::npos);
}

// A save that fails is reported once and made again, whole, by the next
// change: the file then holds what the failed save missed.
TEST(SessionCatalog, AFailedSaveIsLoggedAndRetried) {
  base::TempDir dir;
  const std::string path = dir.Join("sessions.json");
  auto sink = std::make_shared<base::MemoryLogSink>();
  SessionCatalog cat(path, base::Logger(sink, base::Level::kInfo));
  {
    // File writes fail for as long as this object lives, so both changes below miss the disk, but
    // the warning is expected once, not twice.
    base::testing::FileWritesFail full;
    cat.Upsert("s1", "first", "claude", "");
    cat.Upsert("s2", "second", "claude", "");
  }
  EXPECT_FALSE(base::FileExists(path));
  auto lines = sink->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("session catalog not saved") != std::string::npos; }),
            1);
  // Only s2 is changed here, yet the reload finds both sessions: a save writes the whole catalog,
  // not just the last change.
  cat.SetState("s2", "paused");
  SessionCatalog again(path);
  EXPECT_EQ(again.List().size(), 2u);
  EXPECT_TRUE(sink->Contains("session catalog saved again"));
}

TEST(SessionCatalog, DamagedFileIsMovedAside) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not JSON", "{{{ nope"},
      {"not an array", R"({"id":"a"})"},
      {"wrong member type", R"([{"id":"a","root_pid":"twelve"}])"},
      {"bad time", R"([{"id":"a","created_at":"yesterday"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    std::string path = dir.Join("sessions.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    auto sink = std::make_shared<base::MemoryLogSink>();
    SessionCatalog cat(path, base::Logger(sink, base::Level::kInfo));
    // One bad member is enough to give up the whole file: the load starts empty instead of keeping
    // the entries it could read.
    EXPECT_TRUE(cat.List().empty());
    EXPECT_TRUE(sink->Contains("moved aside"));
    EXPECT_FALSE(base::FileExists(path));
    // Exactly one copy must exist, with the content unchanged, so that nothing of the damaged file
    // is lost.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("sessions.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(base::ReadFile(e.path().string()).value(), c.content);
      }
    }
    EXPECT_EQ(aside, 1);
    // The catalog stays usable after the damage, and its next save creates a good file under the
    // original name.
    cat.Upsert("fresh", "F", "", "");
    EXPECT_EQ(SessionCatalog(path).List().size(), 1u);
  }
}

// A child that tells the parent (through the pipe) when it is ready.
pid_t spawn(bool ignore_term) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Set before the byte is written: once the parent has read it, a SIGTERM can no longer arrive
    // while the default action is still in place.
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    char b = 1;
    (void)!write(fds[1], &b, 1);
    // The child must never return from here, or it would go on to run the rest of the tests as a
    // second process.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early, or a fork that failed, gives end
  // of file on the read below instead of blocking it for good.
  close(fds[1]);
  char b;
  (void)!read(fds[0], &b, 1);
  close(fds[0]);
  return pid;
}

// A child the code under test fails to end is killed here, failing the test.
int waitSignal(pid_t pid) {
  int status = base::testing::WaitExit(pid);
  if (status == -1) return -1;
  // Gives the number of the signal that ended the child, or 0 if it exited by itself.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(EndSession, SignalsTheRootAndGuardsAgainstPidReuse) {
  struct Case {
    const char* name;
    bool ignore_term;
    bool live;          // registered in the live store (else catalog only)
    bool wrong_start;   // the recorded start time names another process
    int want_signal;    // 0: left running
  } cases[] = {
      {"exits at SIGTERM", false, true, false, SIGTERM},
      {"ignores SIGTERM", true, true, false, SIGKILL},
      {"catalog only", false, false, false, SIGTERM},
      {"catalog pid now names another process", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = spawn(c.ignore_term);
    ASSERT_GT(child, 0);
    // One off from the real start time is enough to make the recorded process another one, as if
    // the pid had been reused.
    uint64_t start = proc::processStartTime(child) + (c.wrong_start ? 1 : 0);
    auto sink = std::make_shared<base::MemoryLogSink>();
    int cancelled = 0;
    auto before = std::chrono::steady_clock::now();
    {
      Server s;
      s.log = base::Logger(sink, base::Level::kInfo);
      s.sessions = std::make_shared<SessionStore>();
      s.catalog = std::make_shared<SessionCatalog>("");
      s.catalog->Upsert("s", "L", "", "");
      if (c.live) {
        s.sessions->Register(static_cast<uint32_t>(child), "s", "L");
        // EndSession takes the root's start time from this watch record when the session is live,
        // and from the catalog's SetRoot in the other cases.
        s.recordWatch(static_cast<uint32_t>(child), WatchRecord{proc::ProcessRef{child, start}, {}, "s"});
      } else {
        s.catalog->SetRoot("s", static_cast<uint32_t>(child), start);
      }
      // Counts only cancels that carry kErrSessionEnded, so a prompt ended for another reason
      // would leave the count at 0.
      auto unreg = s.registerSessionPrompt("s", [&](const base::Error& e) { cancelled += e.Is(kErrSessionEnded); });
      // True also for the replaced pid: the catalog entry was found and removed, even though
      // nothing was signalled.
      EXPECT_TRUE(s.EndSession("s"));
      EXPECT_EQ(cancelled, 1);
      EXPECT_FALSE(s.catalog->Get("s").has_value());
      EXPECT_FALSE(s.sessions->Lookup(static_cast<uint32_t>(child)).second);
      if (c.want_signal != 0) {
        // Waits while the Server is alive. Its destruction asks the escalation task to stop, which
        // skips the SIGKILL, so a child that ignores SIGTERM would be left running.
        EXPECT_EQ(waitSignal(child), c.want_signal);
        if (c.want_signal == SIGKILL) {
          // The SIGKILL must not come early: the task first waits end_session_grace, which has to
          // show as at least 2.9 seconds here.
          EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
        }
      }
      // Cancelling a prompt leaves it filed, so it is taken back here. The function refers to the
      // Server's mutex and map and must be called before the Server goes.
      unreg();
    }  // joins the escalation task
    if (c.want_signal == 0) {
      EXPECT_TRUE(sink->Contains("not signalled"));
      int status;
      // With WNOHANG, 0 means the child exists and has not changed state. The Server is gone by
      // now, so no task of its own can still signal the child.
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // still running
      base::testing::Kill(child);
    }
  }
  Server s;
  EXPECT_FALSE(s.EndSession(""));
  // An id with neither a live root nor a catalog entry ends nothing, which the result tells the
  // caller.
  EXPECT_FALSE(s.EndSession("unknown"));
}

}  // namespace
}  // namespace quorvance::broker
