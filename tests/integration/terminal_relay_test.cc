// Remote terminals over the peer link of a real `quorvance serve`: an admin
// console driven and rendered through tmux, sandbox terminals with file
// drops, and member links held to their grants and to their own sessions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include "base/jsonlib.h"
#include <set>
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "org/roster.h"
#include "org/testing.h"
#include "org_daemon.h"

namespace quorvance::it_terminal_relay {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Console;
using transport::mux::Op;

// A daemon whose /var/lib and /root are its own, with stand-ins on PATH:
// `quorvance` runs what follows its flags (the sandbox line's agent, the
// coding agent after `run --label pi`), `pi` prints what it was given. The
// sandbox's agent name is the command ("stall"
// runs a program that never reads, on a raw terminal so that its input
// backs up; it says "STALLING" once the terminal is raw).
class TermDaemon {
 public:
  // duzo_host: a copy of /etc with the user "duzo" bound over /etc, and the
  // stand-in duzo tool in /usr/local/bin.
  explicit TermDaemon(std::function<void(const std::string&)> prepare, std::optional<transport::noise::Identity> id = {},
                      bool duzo_host = false) {
    noise = "127.0.0.1:" + std::to_string(testing::FreePort());
    state = dir.Join("state");
    (void)base::MakeDirs(state, 0750);
    (void)base::MakeDirs(dir.Join("bin"), 0755);
    (void)base::WriteFileAtomic(dir.Join("bin/quorvance"),
                                "#!/bin/sh\nif [ \"$1\" = run ]; then shift\n"
                                "while [ \"$1\" = --broker-addr ] || [ \"$1\" = --label ]; do shift 2; done\n"
                                "exec \"$@\"; fi\n"
                                "while [ \"$1\" != -- ]; do shift; done; shift\n"
                                "[ \"$1\" = stall ] && stty raw -echo && echo STALLING && exec sleep 100000\nexec \"$@\"\n",
                                0755);
    // The coding agent: what it was given (and the files it was given with
    // "@"), then it reads its input.
    (void)base::WriteFileAtomic(dir.Join("bin/pi"),
                                "#!/bin/sh\nprintf 'ARGV:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
                                "for a in \"$@\"; do case \"$a\" in @*) echo \"PROMPT:$(cat \"${a#@}\"):END\";; esac; done\n"
                                "echo \"ENV: ${GEMINI_API_KEY:-nokey} $QUORVANCE_SESSION_ID $HOME\"\n"
                                "cat /root/.pi/agent/models.json 2>/dev/null; echo END-MODELS\nexec cat\n",
                                0755);
    if (id) EXPECT_TRUE(transport::identity::Save(state + "/transport-identity", nullptr, *id));
    prepare(state);
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), "enforcer: noop\nnoise_listen: " + noise + "\n", 0644);
    std::string etc = dir.Join("etc"), localbin = dir.Join("localbin");
    if (duzo_host) {
      auto cp = base::RunProcess(base::RunOptions{.argv = {"cp", "-a", "/etc", etc}});
      EXPECT_TRUE(cp && cp->ok());
      for (auto [file, line] : {std::pair{"passwd", "duzo:x:64123:64123::/home/duzo:/bin/sh\n"},
                                std::pair{"group", "duzo:x:64123:\n"}, std::pair{"shadow", "duzo:!:19000::::::\n"}}) {
        auto old = base::ReadFile(etc + "/" + file).value_or("");
        EXPECT_TRUE(base::WriteFileAtomic(etc + "/" + file, old + line, file == std::string("shadow") ? 0640 : 0644));
      }
      (void)base::MakeDirs(localbin, 0755);
      EXPECT_TRUE(base::WriteFileAtomic(localbin + "/duzo",
                                        base::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fakes/duzo").value_or(""),
                                        0755));
      // Written by the tool as the user "duzo".
      EXPECT_TRUE(base::WriteFileAtomic(localbin + "/duzo.log", "", 0644));
      EXPECT_EQ(::chmod((localbin + "/duzo.log").c_str(), 0666), 0);
    }
    const char* path = std::getenv("PATH");
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()),
                          "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", state},
                          {"HOME", dir.Join("home")},
                          {"SHELL", "/bin/bash"},
                          {"PS1", "$ "},
                          {"QUORVANCE_MEMORY_RQLITE_PASS", "leak-me-not"},
                          {"OPENAI_API_KEY", "leak-me-not"},
                          {"PATH", dir.Join("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                          {"QV_FAKE_DUZO_LOG", "/usr/local/bin/duzo.log"},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                         dir.Join("stderr"), {.before_exec = [duzo_host, etc, localbin] {
                           if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
                           if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
                           if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
                           if (::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0) ::_exit(124);
                           if (duzo_host && (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
                                             ::mount(localbin.c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr) != 0)) {
                             ::_exit(124);
                           }
                         }});
    EXPECT_TRUE(testing::Eventually([&] { return Log().find("noise listener up") != std::string::npos; }, 120s))
        << Log();
    key = testing::DaemonKey(state);
  }
  ~TermDaemon() {
    if (pid > 0) testing::Terminate(pid);
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  // A path as the daemon sees it.
  std::string Inside(const std::string& p) const { return "/proc/" + std::to_string(pid) + "/root" + p; }
  std::vector<json> Audit(const std::string& kind) const {
    std::vector<json> out;
    for (auto line : base::Split(base::ReadFile(state + "/audit.log").value_or(""), "\n")) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("kind", "") == kind) out.push_back(e);
    }
    return out;
  }

  base::TempDir dir;
  std::string state, noise, key;
  pid_t pid = -1;
};

// The terminal side of a console.
struct Term {
  Console& c;
  void Open(json req) { ASSERT_TRUE(c.router().Push(Op::kPtyOpen, req.dump())); }
  void Send(const std::string& sid, const std::string& bytes) {
    ASSERT_TRUE(c.router().Push(Op::kPtyData, json{{"stream_id", sid}, {"data", base::Base64Encode(bytes)}}.dump()));
  }
  void Resize(const std::string& sid, int cols, int rows) {
    ASSERT_TRUE(c.router().Push(Op::kPtyResize, json{{"stream_id", sid}, {"cols", cols}, {"rows", rows}}.dump()));
  }
  void Close(const std::string& sid) {
    ASSERT_TRUE(c.router().Push(Op::kPtyClose, json{{"stream_id", sid}}.dump()));
  }
  void Chunk(const std::string& sid, const std::string& push, const std::string& name, std::string_view bytes,
             bool eof) {
    json j{{"stream_id", sid}, {"push_id", push}, {"name", name}};
    if (!bytes.empty()) j["chunk"] = base::Base64Encode(bytes);
    if (eof) j["eof"] = true;
    ASSERT_TRUE(c.router().Push(Op::kPtyFilePush, j.dump()));
  }
  // A health round trip: every push sent before it has been handled.
  void Sync() { ASSERT_TRUE(c.router().Request(base::testing::Bounded(), Op::kHealth, "sync")); }
  std::string Output(const std::string& sid) {
    std::string out;
    for (auto& f : c.Pushes(Op::kPtyData)) {
      auto j = json::parse(f.payload, nullptr, false);
      if (j.value("stream_id", "") == sid) out += base::Base64Decode(j.value("data", "")).value_or("");
    }
    return out;
  }
  bool WaitOutput(const std::string& sid, const std::string& text) {
    return testing::Eventually([&] { return Output(sid).find(text) != std::string::npos; }, 60s);
  }
  std::vector<std::string> Closes(const std::string& sid) {
    std::vector<std::string> out;
    for (auto& f : c.Pushes(Op::kPtyClose)) {
      auto j = json::parse(f.payload, nullptr, false);
      if (j.value("stream_id", "") == sid) out.push_back(j.value("reason", ""));
    }
    return out;
  }
  bool WaitClose(const std::string& sid, const std::string& reason) {
    return testing::Eventually(
        [&] {
          auto v = Closes(sid);
          return std::find(v.begin(), v.end(), reason) != v.end();
        },
        60s);
  }
  std::vector<json> Results() {
    std::vector<json> out;
    for (auto& f : c.Pushes(Op::kPtyFileResult)) out.push_back(json::parse(f.payload, nullptr, false));
    return out;
  }
};

// A tmux server of the test's own, with panes of a fixed size.
class Tmux {
 public:
  Tmux() : sock_(dir_.Join("tmux.sock")) {}
  ~Tmux() { (void)run({"kill-server"}); }
  base::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock_, "-f", "/dev/null"});
    auto r = base::RunProcess(base::RunOptions{.argv = args, .extra_env = {{"TERM", "xterm-256color"}},
                                               .timeout = 60s});
    return r.value_or(base::RunResult{});
  }
  void NewPane(const std::string& name, int cols, int rows, const std::string& cmd) {
    auto r = run({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), cmd});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void Resize(const std::string& name, int cols, int rows) {
    auto r = run({"resize-window", "-t", name, "-x", std::to_string(cols), "-y", std::to_string(rows)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Screen(const std::string& name) { return run({"capture-pane", "-p", "-t", name}).out; }
  std::string Dir() const { return dir_.path(); }

 private:
  base::TempDir dir_;
  std::string sock_;
};

// The processes of a daemon's terminals (the daemon itself aside), told by
// the daemon's own PATH and a terminal's shell line holding `marker`;
// `helpers` counts the `__pty-shell` helpers among them.
struct TermProcs {
  int all = 0, helpers = 0;
};
TermProcs termProcs(const TermDaemon& d, const std::string& marker) {
  TermProcs out;
  const std::string path = "PATH=" + d.dir.Join("bin") + ":";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == std::to_string(d.pid)) continue;
    bool ours = false, line = false;
    for (auto v : base::Split(base::ReadFile(e.path().string() + "/environ").value_or(""), std::string(1, '\0'))) {
      ours = ours || std::string_view(v).starts_with(path);
      line = line || (std::string_view(v).starts_with("QUORVANCE_SANDBOX_PTY_CMD=") &&
                      std::string_view(v).find(marker) != std::string_view::npos);
    }
    if (!ours || !line) continue;
    ++out.all;
    std::string cmd = base::ReadFile(e.path().string() + "/cmdline").value_or("");
    if (cmd.find(std::string("\0__pty-shell", 12)) != std::string::npos) ++out.helpers;
  }
  return out;
}

// Children of the daemon that have ended but were never reaped.
int zombieChildren(const TermDaemon& d) {
  int n = 0;
  const std::string task = "/proc/" + std::to_string(d.pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(task)) {
    for (auto c : base::Split(base::ReadFile(t.path().string() + "/children").value_or(""), " ")) {
      if (c.empty()) continue;
      std::string stat = base::ReadFile("/proc/" + std::string(c) + "/stat").value_or("");
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') ++n;
    }
  }
  return n;
}

TEST(TerminalRelay, AdminConsole) {
  Console admin;
  TermDaemon d([&](const std::string& s) { testing::Pin(s, admin, "admin"); });
  ASSERT_TRUE(admin.Dial(d.noise, d.key)) << d.Log();
  Term t{admin};

  // Bad input first: none of it answers, none of it ends the link.
  const std::vector<std::pair<Op, std::string>> bad = {
      {Op::kPtyOpen, "{nope"},
      {Op::kPtyOpen, R"({"stream_id":7,"kind":"admin"})"},
      {Op::kPtyOpen, R"({"stream_id":"","kind":"admin"})"},
      {Op::kPtyOpen, R"({"stream_id":"b","kind":"admin","cols":"80"})"},
      {Op::kPtyOpen, json{{"stream_id", std::string(300, 'x')}, {"kind", "admin"}}.dump()},
      {Op::kPtyData, R"({"stream_id":"a1","data":"***"})"},
      {Op::kPtyResize, R"({"stream_id":"a1","cols":1e400})"},
      {Op::kPtyFilePush, R"({"stream_id":"a1","push_id":"","eof":true})"},
      {Op::kPtyFilePush, R"([1,2])"},
  };
  for (const auto& [op, p] : bad) ASSERT_TRUE(admin.router().Push(op, p));
  t.Resize("nobody", 80, 24);
  t.Close("nobody");
  t.Sync();
  EXPECT_TRUE(admin.Pushes(Op::kPtyClose).empty());
  EXPECT_TRUE(admin.Pushes(Op::kPtyData).empty());

  t.Open({{"stream_id", "a1"}, {"kind", "admin"}, {"cols", 80}, {"rows", 24}});
  t.Open({{"stream_id", "a1"}, {"kind", "admin"}});
  ASSERT_TRUE(t.WaitClose("a1", "stream id in use"));
  t.Send("a1", "echo \"ok-$((40+2)) ${QUORVANCE_MEMORY_RQLITE_PASS:-none} ${OPENAI_API_KEY:-none} $HOME\"\n");
  ASSERT_TRUE(t.WaitOutput("a1", "ok-42 none none /root")) << t.Output("a1");
  // The stream was not closed by the refused second open.
  EXPECT_EQ(t.Closes("a1"), std::vector<std::string>{"stream id in use"});

  // An upload into an admin console has no session to land in.
  t.Chunk("a1", "u1", "f.txt", "data", true);
  ASSERT_TRUE(testing::Eventually([&] { return !t.Results().empty(); }));
  EXPECT_EQ(t.Results()[0].value("error", ""), "no live session for this terminal");

  // What the operator sees, rendered by tmux, is what `less` shows locally,
  // before and after a resize.
  Tmux tmux;
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "line " + std::to_string(i) + " of the paged file\n";
  std::string file = tmux.Dir() + "/paged.txt";
  ASSERT_TRUE(base::WriteFileAtomic(file, text, 0644));
  std::string fifo = tmux.Dir() + "/remote.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tmux.NewPane("remote", 80, 24, "stty raw -echo; exec cat " + fifo);
  tmux.NewPane("local", 80, 24, "env TERM=xterm-256color LESS= less " + file);
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t fed = 0;
  auto same = [&] {
    std::string out = t.Output("a1");
    for (; fed < out.size();) {
      ssize_t n = ::write(fd, out.data() + fed, out.size() - fed);
      if (n <= 0) break;
      fed += static_cast<size_t>(n);
    }
    std::string local = tmux.Screen("local");
    return local.find("line 1 of") != std::string::npos && tmux.Screen("remote") == local;
  };
  t.Send("a1", "clear; LESS= less " + file + "\n");
  EXPECT_TRUE(testing::Eventually(same, 60s)) << tmux.Screen("remote") << "\n----\n" << tmux.Screen("local");
  tmux.Resize("local", 100, 30);
  tmux.Resize("remote", 100, 30);
  t.Resize("a1", 100, 30);
  t.Resize("a1", 0, 30);      // refused sizes change nothing
  t.Resize("a1", 100, 2001);
  EXPECT_TRUE(testing::Eventually([&] { return same() && tmux.Screen("local").find("line 29 of") != std::string::npos; },
                                  60s))
      << tmux.Screen("remote") << "\n----\n" << tmux.Screen("local");
  ::close(fd);
  t.Send("a1", "q");
  t.Send("a1", "exit\n");
  ASSERT_TRUE(t.WaitClose("a1", "exited")) << t.Output("a1");

  // A console the operator closes still ends with "exited".
  t.Open({{"stream_id", "a2"}, {"kind", "admin"}});
  t.Send("a2", "echo up-$((1+1))\n");
  ASSERT_TRUE(t.WaitOutput("a2", "up-2"));
  t.Close("a2");
  ASSERT_TRUE(t.WaitClose("a2", "exited"));

  // Both consoles audited, opened and closed with a duration.
  ASSERT_TRUE(testing::Eventually([&] { return d.Audit("console.closed").size() == 2; })) << d.Log();
  auto opened = d.Audit("console.opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].value("session_id", ""), "a1");
  EXPECT_EQ(opened[0].value("scope", ""), "console");
  for (auto& e : d.Audit("console.closed")) {
    EXPECT_TRUE(e.value("reason", "").starts_with("duration=")) << e;
    EXPECT_TRUE(e.value("reason", "").ends_with("s")) << e;
  }
  EXPECT_EQ(admin.Pushes(Op::kPtyClose).size(), 3u);
}

TEST(TerminalRelay, SandboxUploads) {
  Console admin;
  TermDaemon d([&](const std::string& s) { testing::Pin(s, admin, "admin"); });
  ASSERT_TRUE(admin.Dial(d.noise, d.key)) << d.Log();
  Term t{admin};
  t.Open({{"stream_id", "bad"}, {"kind", "sandbox"}, {"agent", "no/slash"}});
  t.Open({{"stream_id", "k"}, {"kind", "nosuch"}});
  t.Open({{"stream_id", "s1"}, {"kind", "sandbox"}, {"agent", "cat"}});
  ASSERT_TRUE(t.WaitClose("bad", "invalid or missing agent for sandbox terminal"));
  ASSERT_TRUE(t.WaitClose("k", "unsupported terminal kind: nosuch"));
  t.Send("s1", "echo-me\n");
  ASSERT_TRUE(t.WaitOutput("s1", "echo-me")) << d.Log();

  // Catalogued as a sandbox of the agent, live.
  auto list = testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})");
  ASSERT_TRUE(list.contains("data")) << list;
  ASSERT_EQ(list["data"]["sessions"].size(), 1u) << list;
  auto row = list["data"]["sessions"][0];
  EXPECT_EQ(row.value("label", ""), "sandbox");
  EXPECT_EQ(row.value("provider", ""), "cat");
  std::string sid = row.value("id", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(testing::Eventually([&] { return !d.Audit("session.start").empty(); }));
  EXPECT_EQ(d.Audit("session.start")[0].value("session_label", ""), "sandbox");

  const size_t limit = 26214400, chunk = 32768;
  auto upload = [&](const std::string& push, size_t total, size_t extra_chunks) {
    std::string block(chunk, 'z');
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(chunk, total - sent);
      sent += n;
      t.Chunk("s1", push, push + ".bin", std::string_view(block).substr(0, n), sent == total && extra_chunks == 0);
    }
    for (size_t i = 0; i < extra_chunks; ++i) t.Chunk("s1", push, push + ".bin", "tail", i + 1 == extra_chunks);
  };
  upload("exact", limit, 0);
  upload("over", limit + 1, 5);
  t.Sync();
  ASSERT_TRUE(testing::Eventually([&] { return t.Results().size() >= 2; }));
  t.Sync();
  auto results = t.Results();
  ASSERT_EQ(results.size(), 2u) << results.back();
  EXPECT_EQ(results[0].value("push_id", ""), "exact");
  EXPECT_EQ(results[0].value("path", ""), d.state + "/drops/" + sid + "/exact.bin");
  EXPECT_EQ(results[1].value("push_id", ""), "over");
  EXPECT_EQ(results[1].value("error", ""), "file exceeds the 25 MB limit");
  struct stat st{};
  ASSERT_EQ(::stat(d.Inside(results[0].value("path", "")).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), limit);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat(d.Inside(d.state + "/drops/" + sid + "/over.bin").c_str(), &st), 0);

  // Four uploads at once at most; an unsafe name is refused.
  for (int i = 0; i < 4; ++i) t.Chunk("s1", "p" + std::to_string(i), "f" + std::to_string(i), "x", false);
  t.Chunk("s1", "p4", "f", "x", false);
  t.Chunk("s1", "p0", "", "y", true);
  t.Chunk("s1", "p5", "../escape", "z", true);
  t.Sync();
  ASSERT_TRUE(testing::Eventually([&] { return t.Results().size() == 5; }));
  results = t.Results();
  EXPECT_EQ(results[2].value("push_id", ""), "p4");
  EXPECT_EQ(results[2].value("error", ""), "too many uploads");
  EXPECT_EQ(results[3].value("path", ""), d.state + "/drops/" + sid + "/f0");
  EXPECT_EQ(base::ReadFile(d.Inside(results[3].value("path", ""))).value_or(""), "xy");
  EXPECT_EQ(results[4].value("error", ""), "unsafe file name");

  // Closed by the operator: paused in the catalog, owner cleared.
  t.Close("s1");
  ASSERT_TRUE(t.WaitClose("s1", "exited"));
  ASSERT_TRUE(testing::Eventually([&] { return !d.Audit("session.paused").empty(); }));
}

TEST(TerminalRelay, MemberLinks) {
  org::testing::OrgFixture f;
  auto id = *transport::noise::GenerateIdentity();
  auto alice = org::testing::KeyFromSeed(1), bob = org::testing::KeyFromSeed(2);
  Console admin, member, viewer;
  TermDaemon d([&](const std::string& s) { testing::Pin(s, admin, "admin"); }, id);
  ASSERT_TRUE(admin.Dial(d.noise, d.key)) << d.Log();
  f.roster.machines->push_back(f.MakeMachine("box1", id.public_key, f.admin));
  f.roster.members->push_back(f.MakeMember("alice", alice, member.key()));
  f.roster.members->push_back(f.MakeMember("bob", bob, viewer.key()));
  f.roster.grants->push_back(f.MakeGrant({alice.public_key}, {"machine:box1", "pi:anthropic"}));
  f.roster.grants->push_back(f.MakeGrant({bob.public_key}, {"machine:box1"}));
  auto pushed = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_EQ(pushed.value("members", -1), 2) << pushed;
  ASSERT_TRUE(member.Dial(d.noise, d.key)) << d.Log();
  ASSERT_TRUE(viewer.Dial(d.noise, d.key)) << d.Log();
  Term m{member}, v{viewer}, a{admin};

  m.Open({{"stream_id", "adm"}, {"kind", "admin"}});
  v.Open({{"stream_id", "pi"}, {"kind", "pi"}, {"provider", "anthropic"}});
  ASSERT_TRUE(m.WaitClose("adm", "the break-glass admin terminal requires an admin operator"));
  ASSERT_TRUE(v.WaitClose("pi", "not permitted by your grants"));

  // Resuming: only the member's own sessions, by a well-formed id.
  a.Open({{"stream_id", "api"}, {"kind", "pi"}, {"provider", "gemini"}, {"api_key", "k"}});
  ASSERT_TRUE(a.WaitOutput("api", "END-MODELS"));
  std::string admin_sid;
  auto listed = testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})");
  for (auto& r : listed["data"]["sessions"]) admin_sid = r.value("id", "");
  m.Open({{"stream_id", "foreign"}, {"kind", "pi"}, {"provider", "gemini"}, {"api_key", "k"}, {"session_id", admin_sid}});
  m.Open({{"stream_id", "badid"}, {"kind", "pi"}, {"provider", "gemini"}, {"api_key", "k"}, {"session_id", "a;b"}});
  ASSERT_TRUE(m.WaitClose("foreign", "session belongs to another operator"));
  ASSERT_TRUE(m.WaitClose("badid", "invalid session id"));
  a.Close("api");
  ASSERT_TRUE(a.WaitClose("api", "exited"));

  // A terminal whose program never reads is closed once its input passes
  // 1 MiB, and never holds up another terminal's output on the link.
  a.Open({{"stream_id", "own"}, {"kind", "sandbox"}, {"agent", "cat"}});
  m.Open({{"stream_id", "stall"}, {"kind", "sandbox"}, {"agent", "stall"}});
  m.Open({{"stream_id", "echo"}, {"kind", "sandbox"}, {"agent", "cat"}});
  // Input sent while the terminal is still line-buffered is dropped by the
  // terminal, not queued: wait until it is raw.
  ASSERT_TRUE(m.WaitOutput("stall", "STALLING"));
  m.Send("echo", "first\n");
  ASSERT_TRUE(m.WaitOutput("echo", "first"));
  std::string block(32768, 'k');
  for (int i = 0; i < 40; ++i) m.Send("stall", block);
  m.Send("echo", "second\n");
  ASSERT_TRUE(m.WaitOutput("echo", "second"));
  ASSERT_TRUE(m.WaitClose("stall", "input overflow"));

  // The member sees its own sessions only and may end them, not another's.
  auto own = testing::Ask(member, Op::kAdminGet, R"({"method":"Sessions.List"})");
  auto all = testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})");
  ASSERT_EQ(all["data"]["sessions"].size(), 4u) << all;
  ASSERT_EQ(own["data"]["sessions"].size(), 1u) << own;  // the stalled one's owner went with it
  std::string sid = own["data"]["sessions"][0].value("id", "");
  std::string foreign;
  for (auto& r : all["data"]["sessions"]) {
    if (r.value("id", "") != sid && r.value("state", "") == "live") foreign = r.value("id", "");
  }
  auto refused = testing::Ask(member, Op::kAdminMutate,
                              json{{"method", "Session.End"}, {"params", {{"session_id", foreign}}}}.dump());
  EXPECT_EQ(refused.value("code", ""), "forbidden") << refused;
  auto ended = testing::Ask(member, Op::kAdminMutate,
                            json{{"method", "Session.End"}, {"params", {{"session_id", sid}}}}.dump());
  EXPECT_FALSE(ended.contains("error")) << ended;
  own = testing::Ask(member, Op::kAdminGet, R"({"method":"Sessions.List"})");
  EXPECT_EQ(own["data"]["sessions"].size(), 0u) << own;

  // Links follow the roster at once. Each member below keeps a terminal
  // running on a link that then sends nothing: its tomb, or the expiry of
  // its only grant, closes the link (and the terminal with it) within
  // seconds; a narrowed grant ends the terminal it no longer covers and
  // keeps the link.
  enum class Change { kTomb, kNarrow, kExpire };
  struct Case {
    const char* name;
    Change change;
    crypto::Ed25519KeyPair key;
    std::unique_ptr<Console> c = std::make_unique<Console>();
    org::Grant grant;
  };
  Case cases[] = {{"tomb", Change::kTomb, org::testing::KeyFromSeed(11)},
                  {"narrowed", Change::kNarrow, org::testing::KeyFromSeed(12)},
                  {"expiring", Change::kExpire, org::testing::KeyFromSeed(13)}};
  auto admit = [&](Case& c, int64_t expires) {
    f.roster.members->push_back(f.MakeMember(c.name, c.key, c.c->key()));
    c.grant = f.MakeGrant({c.key.public_key}, {"machine:box1", "pi:anthropic"}, "", "", expires);
    f.roster.grants->push_back(c.grant);
  };
  auto connect = [&](Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.c->Dial(d.noise, d.key)) << d.Log();
    Term t{*c.c};
    t.Open({{"stream_id", "t"}, {"kind", "sandbox"}, {"agent", "cat"}});
    t.Send("t", "running\n");
    ASSERT_TRUE(t.WaitOutput("t", "running"));
  };
  admit(cases[0], 0);
  admit(cases[1], 0);
  pushed = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_EQ(pushed.value("members", -1), 4) << pushed;
  for (auto* c : {&cases[0], &cases[1]}) {
    connect(*c);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The expiring member's grant, and the reuser's below, run out only once
  // everything is set up: they are swapped for expiring copies just before
  // the expiry is awaited, so no set-up, however slow, outlives them.
  admit(cases[2], 0);
  // A member whose terminals rest on a grant that expires with the one
  // above, and who keeps a lasting one (so keeps its link), opens three and
  // then names two of them again: the same open (refused by the relay,
  // "stream id in use") and one its grants refuse. Neither refusal touches
  // the running terminal: at the expiry all three end.
  auto reuser_key = org::testing::KeyFromSeed(14);
  Console reuser;
  f.roster.members->push_back(f.MakeMember("reuser", reuser_key, reuser.key()));
  const auto reuser_grant = f.MakeGrant({reuser_key.public_key}, {"machine:box1", "pi:anthropic"});
  f.roster.grants->push_back(reuser_grant);
  f.roster.grants->push_back(f.MakeGrant({reuser_key.public_key}, {"machine:box1", "duzo:sys"}));
  pushed = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_EQ(pushed.value("members", -1), 6) << pushed;
  connect(cases[2]);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(reuser.Dial(d.noise, d.key)) << d.Log();
  Term r{reuser};
  const char* reused[] = {"same", "refused", "kept"};
  for (const char* sid : reused) {
    r.Open({{"stream_id", sid}, {"kind", "sandbox"}, {"agent", "cat"}});
    r.Send(sid, std::string(sid) + "-up\n");
    ASSERT_TRUE(r.WaitOutput(sid, std::string(sid) + "-up")) << sid;
  }
  r.Open({{"stream_id", "same"}, {"kind", "sandbox"}, {"agent", "cat"}});
  r.Open({{"stream_id", "refused"}, {"kind", "duzo"}, {"program", "dnssnoop"}});
  ASSERT_TRUE(r.WaitClose("same", "stream id in use"));
  ASSERT_TRUE(r.WaitClose("refused", "not permitted by your grants"));
  r.Send("same", "same-after\n");
  r.Send("refused", "refused-after\n");
  ASSERT_TRUE(r.WaitOutput("same", "same-after"));
  ASSERT_TRUE(r.WaitOutput("refused", "refused-after"));
  auto closedWithin = [](Console& c, std::chrono::seconds limit) {
    return testing::Eventually([&] { return c.router().Done().Done(); }, limit, 20ms);
  };
  org::Roster change;
  change.org = f.roster.org;
  change.admins = f.roster.admins;
  change.tombs = std::vector<org::Tomb>{f.MakeTomb("member", cases[0].name, 500, f.admin),
                                        f.MakeTomb("grant", cases[1].grant.id, 500, f.admin)};
  change.grants = std::vector<org::Grant>{f.MakeGrant({cases[1].key.public_key}, {"machine:box1"})};
  pushed = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(change));
  ASSERT_EQ(pushed.value("members", -1), 5) << pushed;
  auto fp = [](const Console& c) { return transport::peers::ShortFingerprint(c.key()); };
  {
    SCOPED_TRACE("tomb");
    EXPECT_TRUE(closedWithin(*cases[0].c, 5s)) << d.Log();
    EXPECT_TRUE(testing::Eventually([&] {
      for (auto& e : d.Audit("peer.link.closed")) {
        if (e.value("target", "") == fp(*cases[0].c)) return true;
      }
      return false;
    }));
  }
  {
    SCOPED_TRACE("narrowed");
    Term t{*cases[1].c};
    EXPECT_TRUE(testing::Eventually([&] { return !t.Closes("t").empty(); }, 5s)) << d.Log();
    auto closes = t.Closes("t");
    EXPECT_EQ(closes.empty() ? "" : closes.front(), "not permitted by your grants");
    EXPECT_FALSE(cases[1].c->router().Done().Done()) << "the member is still admitted";
    auto still = testing::Ask(*cases[1].c, Op::kHealth, "\"here\"");
    EXPECT_EQ(still, "here");
    // Recorded beside the close, not before it.
    EXPECT_TRUE(testing::Eventually([&] { return !d.Audit("peer.terminal.closed").empty(); })) << d.Log();
  }
  // Both grants give way to copies that expire: the terminals they cover
  // stay open until then.
  const int64_t expires = static_cast<int64_t>(std::time(nullptr)) + 10;
  org::Roster expiry;
  expiry.org = f.roster.org;
  expiry.admins = f.roster.admins;
  expiry.tombs = std::vector<org::Tomb>{f.MakeTomb("grant", cases[2].grant.id, 500, f.admin),
                                        f.MakeTomb("grant", reuser_grant.id, 500, f.admin)};
  expiry.grants = std::vector<org::Grant>{
      f.MakeGrant({cases[2].key.public_key}, {"machine:box1", "pi:anthropic"}, "", "", expires),
      f.MakeGrant({reuser_key.public_key}, {"machine:box1", "pi:anthropic"}, "", "", expires)};
  pushed = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(expiry));
  ASSERT_EQ(pushed.value("members", -1), 5) << pushed;
  {
    SCOPED_TRACE("expiring");
    ASSERT_LT(std::time(nullptr), expires) << "the push took longer than the grant's life";
    EXPECT_FALSE(cases[2].c->router().Done().Done()) << "closed before its grant expired";
    EXPECT_TRUE(closedWithin(*cases[2].c, std::chrono::seconds(expires - std::time(nullptr) + 5))) << d.Log();
    EXPECT_GE(std::time(nullptr), expires);
  }
  {
    SCOPED_TRACE("reused stream ids");
    for (const char* sid : reused) {
      EXPECT_TRUE(testing::Eventually([&] {
        auto closes = r.Closes(sid);
        return std::find(closes.begin(), closes.end(), "exited") != closes.end();
      }, 10s)) << sid << "\n" << d.Log();
    }
    EXPECT_FALSE(reuser.router().Done().Done()) << "the lasting grant keeps the link";
  }
}

TEST(TerminalRelay, CodingAgent) {
  Console admin, other;
  TermDaemon d([&](const std::string& s) {
    testing::Pin(s, admin, "admin");
    testing::Pin(s, other, "other");
  });
  ASSERT_TRUE(admin.Dial(d.noise, d.key)) << d.Log();
  Term t{admin};
  // The provider the agent of a terminal was started with.
  auto providerOf = [&](Term& term, const std::string& sid) {
    std::string out = term.Output(sid);
    size_t at = out.find("[--provider] [");
    if (at == std::string::npos) return std::string();
    at += 14;
    return out.substr(at, out.find(']', at) - at);
  };
  auto models = [&] { return json::parse(base::ReadFile(d.Inside("/root/.pi/agent/models.json")).value_or("{}"), nullptr, false); };
  auto catalog = [&](const std::string& provider) {
    auto listed = testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})");
    for (auto& r : listed["data"]["sessions"]) {
      if (r.value("provider", "") == provider) return r;
    }
    return json();
  };

  // Refusals, each with its reason.
  struct Refusal {
    json req;
    std::string reason;
  } refusals[] = {
      {{{"provider", "x"}}, "unsupported provider: x"},
      {{{"provider", "ollama/"}}, "invalid or missing Ollama model"},
      {{{"provider", "ollama"}, {"model", "-bad"}}, "invalid or missing Ollama model"},
      {{{"provider", "endpoint"}}, "missing model for endpoint"},
      {{{"provider", "endpoint/m1"}}, "missing endpoint URL (re-provide it on resume)"},
      {{{"provider", "ollama/m"}, {"inference_source", "elsewhere"}}, ""},  // a roster that names no such host
  };
  int n = 0;
  for (auto& r : refusals) {
    json req = r.req;
    req["stream_id"] = "r" + std::to_string(n++);
    req["kind"] = "pi";
    t.Open(req);
    ASSERT_TRUE(testing::Eventually([&] { return !t.Closes(req["stream_id"]).empty(); })) << req;
    std::string got = t.Closes(req["stream_id"])[0];
    if (r.reason.empty()) {
      EXPECT_TRUE(got.starts_with("reach inference host: ")) << got;
    } else {
      EXPECT_EQ(got, r.reason) << req;
    }
  }

  // A cloud provider: the agent's own name for it and its key variable, the
  // catalog keeping the requested name. The first prompt (which may hold a
  // password) reaches the agent as a file of root's alone, and is on no
  // process's command line.
  const std::string prompt = "it's the pr0mpt-w1th-a-passw0rd";
  t.Open({{"stream_id", "g"}, {"kind", "pi"}, {"provider", "gemini"}, {"api_key", "gk-1"}, {"prompt", prompt}});
  ASSERT_TRUE(t.WaitOutput("g", "END-MODELS")) << t.Output("g") << d.Log();
  auto row = catalog("gemini");
  ASSERT_TRUE(row.is_object());
  std::string sid = row.value("id", "");
  std::string out = t.Output("g");
  std::string head = "ARGV: [--provider] [google] [--session-id] [" + sid + "] [@" + d.state + "/prompts/";
  ASSERT_NE(out.find(head), std::string::npos) << out;
  size_t at = out.find("[@", out.find(head)) + 2;
  std::string prompt_file = out.substr(at, out.find(']', at) - at);
  EXPECT_NE(out.find("PROMPT:" + prompt + ":END"), std::string::npos) << out;
  EXPECT_NE(out.find("ENV: gk-1 " + sid + " /root"), std::string::npos) << out;
  EXPECT_EQ(testing::CmdlinesHolding("pr0mpt-w1th"), std::vector<std::string>{});
  struct stat st{};
  ASSERT_EQ(::lstat(d.Inside(prompt_file).c_str(), &st), 0) << prompt_file;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((d.state + "/prompts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Ollama here: a provider entry of the terminal's own, gone at the close.
  t.Open({{"stream_id", "a:b/c"}, {"kind", "pi"}, {"provider", "ollama/llama3.2:3b"}});
  ASSERT_TRUE(t.WaitOutput("a:b/c", "END-MODELS"));
  std::string local = providerOf(t, "a:b/c");
  EXPECT_TRUE(local.starts_with("ollama-") && local != "ollama-abc") << local;
  auto entry = models()["providers"][local];
  EXPECT_EQ(entry.value("baseUrl", ""), "http://127.0.0.1:11434/v1") << models();
  EXPECT_EQ(entry["models"][0].value("id", ""), "llama3.2:3b");
  EXPECT_NE(t.Output("a:b/c").find("[--provider] [" + local + "] [--model] [llama3.2:3b]"), std::string::npos);
  EXPECT_TRUE(catalog("ollama/llama3.2:3b").is_object());

  // Another console's terminal with the same stream id and its own model
  // server: each agent keeps its own provider, and closing the other's
  // terminal leaves this one's entry.
  ASSERT_TRUE(other.Dial(d.noise, d.key)) << d.Log();
  Term o{other};
  o.Open({{"stream_id", "a:b/c"}, {"kind", "pi"}, {"provider", "ollama/llama3.2:3b"}, {"inference_source", "operator"}});
  ASSERT_TRUE(o.WaitOutput("a:b/c", "END-MODELS")) << o.Output("a:b/c");
  std::string theirs = providerOf(o, "a:b/c");
  EXPECT_TRUE(theirs.starts_with("ollama-") && theirs != local) << theirs;
  EXPECT_TRUE(models()["providers"][theirs].value("baseUrl", "").starts_with("http://127.0.0.1:")) << models();
  EXPECT_NE(models()["providers"][theirs].value("baseUrl", ""), "http://127.0.0.1:11434/v1") << models();
  EXPECT_EQ(models()["providers"][local].value("baseUrl", ""), "http://127.0.0.1:11434/v1") << models();
  o.Close("a:b/c");
  ASSERT_TRUE(o.WaitClose("a:b/c", "exited"));
  EXPECT_FALSE(models()["providers"].contains(theirs)) << models();
  EXPECT_EQ(models()["providers"][local].value("baseUrl", ""), "http://127.0.0.1:11434/v1") << models();

  // An endpoint and the operator's model, each behind a local shim.
  auto streams = admin.Streams();
  t.Open({{"stream_id", "e1"}, {"kind", "pi"}, {"provider", "endpoint/m1"}, {"endpoint_url", "http://127.0.0.1:9/v1"},
          {"api_key", "ek"}});
  t.Open({{"stream_id", "o1"}, {"kind", "pi"}, {"provider", "ollama"}, {"model", " qwen:7b "},
          {"inference_source", "operator"}});
  ASSERT_TRUE(t.WaitOutput("e1", "END-MODELS"));
  ASSERT_TRUE(t.WaitOutput("o1", "END-MODELS"));
  for (const std::string& p : {providerOf(t, "e1"), providerOf(t, "o1")}) {
    std::string url = models()["providers"][p].value("baseUrl", "");
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/v1")) << p << " " << models();
    EXPECT_EQ(models()["providers"][p].value("apiKey", ""), "ollama");
  }
  EXPECT_EQ(t.Output("e1").find("ek"), std::string::npos) << "the endpoint's key stays in the shim";
  // The operator's model answers over this console's own link.
  {
    std::string url = models()["providers"][providerOf(t, "o1")].value("baseUrl", "");
    int port = std::atoi(url.substr(std::string_view("http://127.0.0.1:").size()).c_str());
    auto asked = std::async(std::launch::async, [port] {
      return testing::Call(port, testing::Request("POST", "/v1/chat/completions", R"({"model":"qwen:7b"})"));
    });
    auto st = streams->Accept(base::testing::Bounded());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ((*st)->Kind(), "inference");
    std::string req;
    while (req.find("{\"model\":\"qwen:7b\"}") == std::string::npos) {
      (*st)->SetReadDeadline(base::Clock::now() + 60s);
      std::string chunk;
      if (!(*st)->Read(chunk, 65536)) break;
      req += chunk;
    }
    EXPECT_TRUE(req.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << req;
    ASSERT_TRUE((*st)->Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\noperator"));
    ASSERT_TRUE((*st)->CloseWrite());
    auto reply = asked.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "operator");
  }
  EXPECT_TRUE(catalog("endpoint/m1").is_object());
  EXPECT_TRUE(catalog("ollama/qwen:7b").is_object());

  for (const char* s : {"a:b/c", "e1", "o1"}) {
    t.Close(s);
    ASSERT_TRUE(t.WaitClose(s, "exited"));
  }
  EXPECT_TRUE(models()["providers"].empty()) << models();

  // Resuming keeps the catalog's provider and passes no prompt.
  t.Close("g");
  ASSERT_TRUE(t.WaitClose("g", "exited"));
  EXPECT_NE(::lstat(d.Inside(prompt_file).c_str(), &st), 0) << "the prompt file goes with its terminal";
  t.Open({{"stream_id", "g2"}, {"kind", "pi"}, {"session_id", sid}, {"api_key", "gk-2"}, {"prompt", "ignored"}});
  ASSERT_TRUE(t.WaitOutput("g2", "END-MODELS")) << t.Closes("g2").size();
  EXPECT_NE(t.Output("g2").find("ARGV: [--provider] [google] [--session-id] [" + sid + "]\r\n"), std::string::npos)
      << t.Output("g2");
}

TEST(TerminalRelay, DuzoTerminals) {
  Console admin;
  TermDaemon d([&](const std::string& s) { testing::Pin(s, admin, "admin"); }, std::nullopt, true);
  ASSERT_TRUE(admin.Dial(d.noise, d.key)) << d.Log();
  // The daemon's state directory, closed to other users as it is made.
  const std::string state_dir = d.Inside("/var/lib/quorvance");
  (void)::mkdir(state_dir.c_str(), 0750);
  ASSERT_EQ(::chmod(state_dir.c_str(), 0750), 0);
  Term t{admin};
  t.Open({{"stream_id", "bad"}, {"kind", "duzo"}, {"program", "No_Such!"}});
  t.Open({{"stream_id", "gated"}, {"kind", "duzo"}, {"program", "httpwatch"}});
  ASSERT_TRUE(t.WaitClose("bad", "invalid duzo program"));
  ASSERT_TRUE(testing::Eventually([&] { return !t.Closes("gated").empty(); }));
  EXPECT_TRUE(t.Closes("gated")[0].starts_with("duzo httpwatch: broker duzo key: ")) << t.Closes("gated")[0];
  // The user's login profile is in place (in the daemon's copy of /etc).
  EXPECT_TRUE(base::ReadFile(d.dir.Join("etc/profile.d/duzo-seed.sh")));

  // A program of the project, signed in first with the given key.
  t.Open({{"stream_id", "p"}, {"kind", "duzo"}, {"program", " dnssnoop "}, {"api_key", "dk-1"}});
  ASSERT_TRUE(t.WaitOutput("p", "fake duzo: program duzo-project/programs/dnssnoop")) << t.Output("p") << d.Log();
  ASSERT_TRUE(t.WaitClose("p", "exited"));
  std::string log = base::ReadFile(d.dir.Join("localbin/duzo.log")).value_or("");
  EXPECT_NE(log.find("duzo 1\n6:whoami\n"), std::string::npos) << log;
  EXPECT_NE(log.find("user:duzo\nhome:/home/duzo"), std::string::npos) << log;

  // A bundle: staged for the user, run, removed at the end.
  t.Open({{"stream_id", "b"}, {"kind", "duzo"}, {"program", "custom"},
          {"bundle", json::array({{{"name", "main.bpf.c"}, {"content", "int x;"}}})}});
  ASSERT_TRUE(t.WaitOutput("b", "main.bpf.c")) << t.Output("b");
  ASSERT_TRUE(t.WaitClose("b", "exited"));
  std::string out = t.Output("b");
  size_t at = out.find("fake duzo: bundle ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string staged = out.substr(at + 18, out.find('\r', at) - at - 18);
  EXPECT_TRUE(staged.starts_with("/var/lib/quorvance-duzo/duzo/runs/bundle-")) << staged;
  struct stat st{};
  EXPECT_NE(::stat(d.Inside(staged).c_str(), &st), 0) << "removed at the end";

  // The catalog names programs and the console.
  t.Open({{"stream_id", "c"}, {"kind", "duzo"}});
  ASSERT_TRUE(t.WaitOutput("c", "duzo 0.0.0-fake")) << t.Output("c");
  auto listed = testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})");
  std::set<std::string> labels;
  for (auto& r : listed["data"]["sessions"]) labels.insert(r.value("label", "") + "/" + r.value("provider", ""));
  EXPECT_EQ(labels, (std::set<std::string>{"duzo:dnssnoop/dnssnoop", "duzo:custom/custom", "duzo:cli/cli"}));
  t.Close("c");
  ASSERT_TRUE(t.WaitClose("c", "exited"));

  // duzo reached its bundle without the state directory being opened, and
  // an upload after it is the operator's alone.
  ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  t.Open({{"stream_id", "s"}, {"kind", "sandbox"}, {"agent", "cat"}});
  t.Chunk("s", "u1", "secrets.env", "TOKEN=t0p\n", true);
  ASSERT_TRUE(testing::Eventually([&] { return !t.Results().empty(); }));
  std::string path = t.Results()[0].value("path", "");
  ASSERT_TRUE(path.starts_with(d.state + "/drops/")) << t.Results()[0];
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {{path, 0600}, {base::DirName(path), 0700}, {d.state + "/drops", 0700}};
  for (const auto& w : wants) {
    ASSERT_EQ(::stat(d.Inside(w.path).c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(st.st_uid, 0u) << w.path;
  }
  t.Close("s");
  ASSERT_TRUE(t.WaitClose("s", "exited"));
}

// One link holds 16 terminals and one key 32 over all its links; a refused
// open says why and starts nothing. A link that goes takes its terminals
// with it, processes and all, and what it had sent but the daemon had not
// yet handled starts nothing afterwards.
TEST(TerminalRelay, TerminalsAreBoundedPerLinkAndKey) {
  auto id = *transport::noise::GenerateIdentity();
  std::vector<std::unique_ptr<Console>> links;
  for (int i = 0; i < 3; ++i) links.push_back(std::make_unique<Console>(id));
  TermDaemon d([&](const std::string& s) {
    testing::Pin(s, *links[0], "admin");
    // Agents of their own name, one per link, all the program cat.
    for (const char* a : {"cat-a", "cat-b", "cat-c", "cat-d"}) {
      ASSERT_EQ(::symlink("/bin/cat", (base::DirName(s) + "/bin/" + a).c_str()), 0);
    }
  });
  for (auto& l : links) ASSERT_TRUE(l->Dial(d.noise, d.key)) << d.Log();
  Term a{*links[0]}, b{*links[1]}, c{*links[2]};
  auto sandbox = [](const std::string& sid, const std::string& agent) {
    return json{{"stream_id", sid}, {"kind", "sandbox"}, {"agent", agent}};
  };
  auto sessions = [&] {
    return testing::Ask(*links[2], Op::kAdminGet, R"({"method":"Sessions.List"})")["data"]["sessions"].size();
  };

  for (int i = 0; i <= 16; ++i) a.Open(sandbox("a" + std::to_string(i), "cat-a"));
  ASSERT_TRUE(a.WaitClose("a16", "too many open terminals on this link (at most 16)"));
  for (int i = 0; i < 16; ++i) b.Open(sandbox("b" + std::to_string(i), "cat-b"));
  b.Sync();
  c.Open(sandbox("c0", "cat-c"));
  c.Open({{"stream_id", "c1"}, {"kind", "admin"}});
  ASSERT_TRUE(c.WaitClose("c0", "too many open terminals for this key (at most 32)"));
  ASSERT_TRUE(c.WaitClose("c1", "too many open terminals for this key (at most 32)"));
  EXPECT_TRUE(d.Audit("console.opened").empty());
  EXPECT_EQ(sessions(), 32u);
  ASSERT_TRUE(testing::Eventually([&] {
    auto pa = termProcs(d, "'cat-a'"), pb = termProcs(d, "'cat-b'");
    return pa.helpers == 16 && pa.all >= 32 && pb.helpers == 16 && pb.all >= 32;
  })) << termProcs(d, "'cat-a'").all << " " << termProcs(d, "'cat-b'").all;
  EXPECT_EQ(termProcs(d, "'cat-c'").all, 0);

  // A terminal that has ended gives its place back.
  b.Close("b0");
  ASSERT_TRUE(b.WaitClose("b0", "exited"));
  c.Open(sandbox("c2", "cat-c"));
  c.Send("c2", "c2-here\n");
  ASSERT_TRUE(c.WaitOutput("c2", "c2-here"));

  // The first link goes: its 16 terminals end, nothing of them is left,
  // not even unreaped; the other links' terminals run on.
  links[0].reset();
  ASSERT_TRUE(testing::Eventually([&] { return termProcs(d, "'cat-a'").all == 0 && zombieChildren(d) == 0; }))
      << termProcs(d, "'cat-a'").all << " " << zombieChildren(d);
  EXPECT_EQ(termProcs(d, "'cat-b'").helpers, 15);
  b.Send("b1", "b1-still\n");
  ASSERT_TRUE(b.WaitOutput("b1", "b1-still"));

  // A link that sends its opens and goes at once: once the daemon has
  // closed it, none of them has left a terminal behind.
  auto closed = [&] {
    size_t n = 0;
    std::string log = d.Log();
    for (size_t at = 0; (at = log.find("msg=\"noise connection closed\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  size_t before = closed();
  {
    Console gone(id);
    ASSERT_TRUE(gone.Dial(d.noise, d.key));
    Term g{gone};
    for (int i = 0; i < 16; ++i) g.Open(sandbox("d" + std::to_string(i), "cat-d"));
  }
  ASSERT_TRUE(testing::Eventually([&] { return closed() > before; })) << d.Log();
  ASSERT_TRUE(testing::Eventually([&] { return termProcs(d, "'cat-d'").all == 0 && zombieChildren(d) == 0; }))
      << termProcs(d, "'cat-d'").all;

  links.clear();
  ASSERT_TRUE(testing::Eventually([&] { return termProcs(d, "").all == 0 && zombieChildren(d) == 0; }))
      << termProcs(d, "").all << " " << zombieChildren(d);
}

// A sandbox terminal's `run` (the real one here) registers with this
// daemon's broker, which listens on an address of its own, and its programs
// find that broker in QUORVANCE_BROKER.
TEST(TerminalRelay, RunRegistersWithThisDaemonsBroker) {
  Console admin;
  TermDaemon d([&](const std::string& s) {
    testing::Pin(s, admin, "admin");
    std::string bin = base::DirName(s) + "/bin/quorvance";
    ASSERT_EQ(::unlink(bin.c_str()), 0);
    ASSERT_EQ(::symlink(testing::kBinary.c_str(), bin.c_str()), 0);
  });
  ASSERT_TRUE(admin.Dial(d.noise, d.key)) << d.Log();
  std::string log = d.Log();
  const std::string listening = "msg=\"quorvance serve listening\" addr=";
  size_t at = log.find(listening);
  ASSERT_NE(at, std::string::npos) << log;
  at += listening.size();
  const std::string broker = log.substr(at, log.find_first_of(" \n", at) - at);
  ASSERT_TRUE(broker.starts_with("127.0.0.1:")) << broker;
  ASSERT_NE(broker, "127.0.0.1:7421");

  Term t{admin};
  t.Open({{"stream_id", "s"}, {"kind", "sandbox"}, {"agent", "sh"}});
  // The shell starts only once `run` has registered it.
  ASSERT_TRUE(t.WaitOutput("s", "$ ")) << t.Output("s") << d.Log();
  t.Send("s", "echo reg-$((40+2)) $QUORVANCE_BROKER\n");
  ASSERT_TRUE(t.WaitOutput("s", "reg-42 http://" + broker)) << t.Output("s");
  EXPECT_EQ(t.Output("s").find("cannot register"), std::string::npos) << t.Output("s");
  auto listed = testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})");
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed;
  const std::string sid = listed["data"]["sessions"][0].value("id", "");
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& e : d.Audit("watch.add")) {
      if (e.value("session_id", "") == sid) return true;
    }
    return false;
  })) << d.Log();
  t.Send("s", "exit\n");
  ASSERT_TRUE(t.WaitClose("s", "exited"));
}

}  // namespace
}  // namespace quorvance::it_terminal_relay
