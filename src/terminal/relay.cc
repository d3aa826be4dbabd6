#include "terminal/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "audit/log.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "paths/paths.h"
#include "terminal/exempt.h"
#include "terminal/pty_shell.h"

extern char** environ;

namespace quorvance::terminal {

using transport::mux::Op;

namespace {

constexpr std::string_view kNoLiveSession = "no live session for this terminal";

// A descriptor moved above the standard ones and the resize slot, so that
// the child's dup2 calls never collide with it.
int highFD(int fd) {
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

bool pipeHigh(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  p[0] = highFD(p[0]);
  p[1] = highFD(p[1]);
  if (p[0] >= 0 && p[1] >= 0) return true;
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
  return false;
}

// The helper process: killed at most once, and never after it was reaped
// (its pid may name another process by then).
struct Child {
  pid_t pid = 0;
  std::mutex mu;
  bool exited = false;  // guarded by mu
  void Kill() {
    std::lock_guard lock(mu);
    if (!exited && pid > 0) ::kill(pid, SIGKILL);
  }
  void Wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu);
      exited = true;
    }
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
};

// Keystrokes waiting for the program, written by a task of their own so
// that a program that does not read holds up nothing but itself.
class InputQueue {
 public:
  explicit InputQueue(int fd) : fd_(fd) {}
  // False when the bytes would pass kInputQueueBytes.
  bool Push(std::string data) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;
      if (bytes_ + data.size() > kInputQueueBytes) return false;
      bytes_ += data.size();
      q_.push_back(std::move(data));
    }
    cv_.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // The writer task: ends on Close or a write error, then closes the pipe.
  void Run() {
    // A program gone makes the write fail with EPIPE rather than end the daemon.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
        if (closed_) break;
        chunk = std::move(q_.front());
        q_.pop_front();
      }
      bool ok = true;
      for (size_t off = 0; off < chunk.size();) {
        ssize_t w = ::write(fd_, chunk.data() + off, chunk.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        off += static_cast<size_t>(w);
      }
      std::lock_guard lock(mu_);
      bytes_ -= chunk.size();
      if (!ok) {
        closed_ = true;
        break;
      }
    }
    ::close(fd_);
  }

 private:
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;  // guarded by mu_
  size_t bytes_ = 0;           // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

struct Session {
  std::string stream_id;
  std::string open;  // the pty.open that started it, as the peer sent it
  base::CancelFunc cancel;
  base::Context::Registration kill_on_cancel;
  std::shared_ptr<Child> child;
  std::shared_ptr<InputQueue> input;
  int winch = -1;
  std::string session_id;
  std::vector<std::function<void()>> release;
  int64_t exempt_pid = 0;
  bool console = false;
  std::chrono::steady_clock::time_point opened_at;
  // The terminal's place in its link's and key's quota, given back once
  // its program has been reaped.
  std::shared_ptr<void> slot;
};

struct FilePush {
  std::string stream_id, name, buf;
};

// "" when the environment entry has no name.
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

// The list with later entries of a name replacing earlier ones in place.
std::vector<std::string> mergeEnv(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> at;
  for (const auto& e : in) {
    std::string_view name = envName(e);
    if (name.empty()) continue;
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = e;
    } else {
      at.emplace(std::string(name), out.size());
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

std::string OwnerHex(std::string_view key) { return key.size() == 32 ? base::HexEncode(key) : std::string(); }

const std::vector<std::string>& SecretVariables() {
  static const std::vector<std::string> v = {
      "QUORVANCE_MEMORY_RQLITE_PASS", "QUORVANCE_MEMORY_EMBED_KEY", "QUORVANCE_MEMORY_KEY",
      "QUORVANCE_MEMORY_KEYS",        "QUORVANCE_AGENT_KEY",        "GEMINI_API_KEY",
      "OPENAI_API_KEY",               "ANTHROPIC_API_KEY",
  };
  return v;
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> out;
  const auto& secrets = SecretVariables();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = envName(entry);
    if (std::find(secrets.begin(), secrets.end(), name) != secrets.end()) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::string AdminShellCmd() {
  std::string shell;
  if (const char* s = std::getenv("SHELL")) shell = std::string(base::TrimSpace(s));
  if (shell.empty()) {
    shell = "/bin/sh";
    for (const char* c : {"/bin/bash", "/usr/bin/bash", "/bin/sh"}) {
      struct stat st;
      if (::stat(c, &st) == 0 && !S_ISDIR(st.st_mode)) {
        shell = c;
        break;
      }
    }
  }
  return shell + " -il";
}

std::string FormatConsoleDuration(std::chrono::nanoseconds d) {
  int64_t s = std::chrono::round<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

std::string ShellQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool SafeDropName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string DropDir() {
  if (const char* d = std::getenv("QUORVANCE_STATE_DIR"); d && *d) return paths::File("drops");
  return std::string(kDropDir);
}

base::Result<std::string> LandSessionDrop(const std::string& dir, const std::string& session_id,
                                          const std::string& name, std::string_view bytes) {
  if (session_id.empty()) return base::Fail(std::string(kNoLiveSession));
  if (!SafeDropName(name) || !SafeDropName(session_id)) return base::Fail("unsafe file name");
  std::string sdir = dir + "/" + session_id;
  // Modes set whatever the umask, and put right on directories made looser
  // before: an upload may be a secrets file.
  for (const std::string& d : {dir, sdir}) {
    if (auto st = base::MakeDirs(d, 0700, true); !st) return base::Fail("prepare drop dir: " + st.error().message());
  }
  std::string path = sdir + "/" + name;
  // Through a new file and a rename: a link planted at the name is replaced,
  // never followed.
  if (auto st = base::WriteFileAtomic(path, bytes, 0600); !st) return base::Fail("write file: " + st.error().message());
  return path;
}

std::string RunBrokerFlag(std::string_view broker_addr) {
  return broker_addr.empty() ? std::string() : " --broker-addr " + ShellQuote(broker_addr);
}

std::string BrokerEnv(std::string_view broker_addr) {
  return broker_addr.empty() ? std::string() : "QUORVANCE_BROKER=http://" + std::string(broker_addr);
}

// The terminals held per link and per peer key, over every link.
class TerminalQuota : public std::enable_shared_from_this<TerminalQuota> {
 public:
  // A hold on one terminal, given back when its last copy goes; or the
  // refusal's reason.
  base::Result<std::shared_ptr<void>> Take(uint64_t link, const std::string& key) {
    {
      std::lock_guard lock(mu_);
      if (count(per_link_, link) >= kMaxTerminalsPerLink) {
        return base::Fail(fmt::format("too many open terminals on this link (at most {})", kMaxTerminalsPerLink));
      }
      if (count(per_key_, key) >= kMaxTerminalsPerKey) {
        return base::Fail(fmt::format("too many open terminals for this key (at most {})", kMaxTerminalsPerKey));
      }
      ++per_link_[link];
      ++per_key_[key];
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), link, key](void*) { self->give(link, key); });
  }

 private:
  template <typename M, typename K>
  static size_t count(const M& m, const K& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  void give(uint64_t link, const std::string& key) {
    std::lock_guard lock(mu_);
    if (--per_link_[link] == 0) per_link_.erase(link);
    if (--per_key_[key] == 0) per_key_.erase(key);
  }

  std::mutex mu_;
  std::map<uint64_t, size_t> per_link_;    // guarded by mu_
  std::map<std::string, size_t> per_key_;  // guarded by mu_
};

// One link's terminals and uploads.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Where the link is told which of its terminals run.
  struct Reported {
    std::function<void(std::string_view stream_id, std::string_view open)> started;
    std::function<void(std::string_view stream_id)> ended;
  };

  Relay(const base::Context& root, std::shared_ptr<const Deps> deps, PeerView peer, transport::listener::PushFn push,
        transport::listener::PushFn paced, base::TaskGroup* tasks, uint64_t link, base::Context link_done,
        std::shared_ptr<TerminalQuota> quota, Reported reported)
      : root_(root), deps_(std::move(deps)), peer_(std::move(peer)), push_(std::move(push)),
        paced_(paced ? std::move(paced) : push_), tasks_(tasks), link_(link), link_done_(std::move(link_done)),
        quota_(std::move(quota)), reported_(std::move(reported)), log_(deps_->log) {}

  void Handle(Op op, std::string_view payload) {
    // Frames still queued when the link went are not acted on: nobody is
    // there to drive or see what they would start.
    if (ended()) return;
    switch (op) {
      case Op::kPtyOpen:
        if (auto v = DecodePtyOpen(payload)) open(*v, payload);
        return;
      case Op::kPtyData:
        if (auto v = DecodePtyData(payload); v && v->stream_id.size() <= kMaxIDBytes) write(v->stream_id, v->data);
        return;
      case Op::kPtyResize:
        if (auto v = DecodePtyResize(payload); v && v->stream_id.size() <= kMaxIDBytes) {
          resize(v->stream_id, v->cols, v->rows);
        }
        return;
      case Op::kPtyClose:
        if (auto v = DecodePtyClose(payload); v && v->stream_id.size() <= kMaxIDBytes) closeStream(v->stream_id);
        return;
      case Op::kPtyFilePush:
        if (auto v = DecodePtyFilePush(payload)) filePush(*v);
        return;
      default:
        return;
    }
  }

  // Ends the terminals of a peer that is not an admin console whose opens
  // permitted no longer allows, as if the peer had closed them, and says
  // so to the peer; gives their stream ids.
  std::vector<std::string> Rejudge(const std::function<bool(std::string_view key, std::string_view open)>& permitted) {
    if (peer_.admin) return {};
    std::vector<std::shared_ptr<Session>> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = live_.begin(); it != live_.end();) {
        if (permitted(peer_.key, it->second->open)) {
          ++it;
          continue;
        }
        ended.push_back(it->second);
        endedLocked(it->first);
        it = live_.erase(it);
      }
    }
    std::vector<std::string> out;
    for (auto& s : ended) {
      log_.Warn("terminal no longer permitted by the member's grants; closed", {{"stream_id", s->stream_id}});
      // Told before its program goes, whose "exited" follows.
      pushClose(s->stream_id, "not permitted by your grants");
      finish(*s);
      out.push_back(s->stream_id);
    }
    return out;
  }

  const std::string& PeerKey() const { return peer_.key; }

  // The link ended: every terminal goes, without a push.
  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, s] : live_) {
      releaseLocked(*s);
      s->input->Close();
      s->cancel();
    }
    live_.clear();
  }

 private:
  void pushClose(std::string_view stream_id, std::string_view reason) {
    (void)push_(Op::kPtyClose, EncodePtyClose(stream_id, reason));
  }
  void pushFileResult(std::string_view stream_id, std::string_view push_id, std::string_view path,
                      std::string_view error) {
    (void)push_(Op::kPtyFileResult, EncodePtyFileResult(stream_id, push_id, path, error));
  }

  // The link has ended (or its terminals were closed with it).
  bool ended() {
    if (link_done_.Done()) return true;
    std::lock_guard lock(mu_);
    return closed_;
  }

  // A terminal left live_ (mu_ held): the link stops counting it.
  void endedLocked(const std::string& stream_id) {
    if (reported_.ended) reported_.ended(stream_id);
  }

  void open(const PtyOpen& req, std::string_view payload) {
    if (req.stream_id.empty() || req.stream_id.size() > kMaxIDBytes) return;
    {
      std::lock_guard lock(mu_);
      if (live_.contains(req.stream_id)) {
        pushClose(req.stream_id, "stream id in use");
        return;
      }
    }
    // Counted before the kind does anything (keys, catalog, bundles), so a
    // refused open leaves nothing behind.
    auto slot = quota_->Take(link_, peer_.key);
    if (!slot) {
      log_.Warn("terminal refused at its quota", {{"stream_id", req.stream_id}, base::ErrAttr(slot.error())});
      pushClose(req.stream_id, slot.error().message());
      return;
    }
    auto [ctx, cancel] = base::WithCancel(root_);
    base::Result<Launch> launch = openKind(ctx, req);
    if (!launch) {
      cancel();
      pushClose(req.stream_id, launch.error().message());
      return;
    }
    // Set once the console's opening is on record: a terminal that then
    // fails to start is recorded as closed.
    bool opened_recorded = false;
    const auto opened_at = std::chrono::steady_clock::now();
    auto fail = [&](const std::string& reason) {
      if (opened_recorded) {
        consoleAudit("console.closed", req.stream_id, std::chrono::steady_clock::now() - opened_at);
      }
      for (auto& r : launch->release) {
        if (r) r();
      }
      cancel();
      pushClose(req.stream_id, reason);
    };
    // The kind may have waited (key releases, a login): a link gone
    // meanwhile gets no terminal.
    if (link_done_.Done()) {
      Session gone;
      gone.session_id = launch->session_id;
      gone.release = std::move(launch->release);
      {
        std::lock_guard lock(mu_);
        releaseLocked(gone);
      }
      cancel();
      return;
    }
    // A console's shell is exempt from enforcement: it is on record before
    // it exists, or it is not started.
    if (launch->console) {
      if (!consoleAudit("console.opened", req.stream_id, std::nullopt)) {
        return fail("audit log cannot be written; refusing the console unrecorded");
      }
      opened_recorded = true;
    }
    std::vector<std::string> env = std::move(launch->env);
    if (std::string b = BrokerEnv(deps_->broker_addr); !b.empty()) env.push_back(std::move(b));
    int winch[2] = {-1, -1};
    if (launch->sized) {
      if (req.cols >= 1 && req.cols <= kMaxSide && req.rows >= 1 && req.rows <= kMaxSide) {
        env.push_back(fmt::format("{}={}", kEnvCols, req.cols));
        env.push_back(fmt::format("{}={}", kEnvRows, req.rows));
      }
      if (pipeHigh(winch)) env.push_back(fmt::format("{}=3", kEnvWinchFD));
    }
    env = mergeEnv(env);
    int in[2], out[2];
    if (!pipeHigh(in)) {
      closeBoth(winch);
      return fail(std::string("stdin pipe: ") + std::strerror(errno));
    }
    if (!pipeHigh(out)) {
      closeBoth(winch);
      closeBoth(in);
      return fail(std::string("stdout pipe: ") + std::strerror(errno));
    }
    auto child = std::make_shared<Child>();
    int err = spawnHelper(env, in[0], out[1], winch[0], &child->pid);
    ::close(in[0]);
    ::close(out[1]);
    if (winch[0] >= 0) ::close(winch[0]);
    if (err != 0) {
      ::close(in[1]);
      ::close(out[0]);
      if (winch[1] >= 0) ::close(winch[1]);
      return fail(fmt::format("fork/exec {}: {}", deps_->self_exe, std::strerror(err)));
    }
    if (winch[1] >= 0) ::fcntl(winch[1], F_SETFL, O_NONBLOCK);
    auto s = std::make_shared<Session>();
    s->stream_id = req.stream_id;
    s->open = std::string(payload);
    s->cancel = cancel;
    s->child = child;
    s->kill_on_cancel = ctx.OnDone([child] { child->Kill(); });
    s->input = std::make_shared<InputQueue>(in[1]);
    s->winch = winch[1];
    s->session_id = launch->session_id;
    s->release = std::move(launch->release);
    s->console = launch->console;
    s->opened_at = opened_at;
    s->slot = std::move(*slot);
    if (launch->exempt == Launch::Exempt::kAdmin) {
      MarkAdminExempt(child->pid);
      s->exempt_pid = child->pid;
    } else if (launch->exempt == Launch::Exempt::kWrapper) {
      MarkWrapperGoverned(child->pid);
      s->exempt_pid = child->pid;
    }
    bool reap = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        // The link ended while this terminal was opening (a console's
        // opening on record is recorded as closed).
        releaseLocked(*s);
        ::close(in[1]);
        ::close(out[0]);
        s->cancel();
        reap = true;
      } else {
        live_[req.stream_id] = s;
        if (reported_.started) reported_.started(req.stream_id, s->open);
      }
    }
    if (reap) {
      // Killed by the cancel; reaped here, as no output task will.
      s->child->Wait();
      return;
    }
    auto self = shared_from_this();
    bool writer = spawn([input = s->input] { input->Run(); });
    bool reader = writer && spawn([self, s, id = req.stream_id, fd = out[0]] { self->output(id, s, fd); });
    if (!reader) {
      // No task to serve it (the daemon is stopping or at its task bound):
      // the terminal goes at once, its program reaped here, and the
      // operator is told.
      if (!writer) ::close(in[1]);
      ::close(out[0]);
      {
        std::lock_guard lock(mu_);
        if (auto it = live_.find(req.stream_id); it != live_.end() && it->second == s) {
          releaseLocked(*s);
          live_.erase(it);
          endedLocked(req.stream_id);
        }
      }
      s->input->Close();
      s->cancel();
      s->child->Wait();
      s->slot.reset();
      log_.Warn("terminal not started: no task to serve it", {{"stream_id", req.stream_id}});
      pushClose(req.stream_id, "terminal not started: the daemon cannot serve it now");
    }
  }

  // Starts a task; false when none can start (the group is closed or full,
  // or no thread can be made).
  bool spawn(std::function<void()> fn) {
    try {
      return tasks_->Spawn(std::move(fn));
    } catch (const std::system_error&) {
      return false;
    }
  }

  static void closeBoth(int p[2]) {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
  }

  // Starts the helper with the pipes on 0 and 1, stderr discarded and the
  // resize pipe (when there is one) on 3; 0 or the errno of the failure.
  int spawnHelper(const std::vector<std::string>& env, int in, int out, int winch, pid_t* pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (winch >= 0) posix_spawn_file_actions_adddup2(&fa, winch, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The helper starts with no signal blocked or ignored by this thread.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_s = {deps_->self_exe, "__pty-shell"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err = ::posix_spawn(pid, deps_->self_exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return err;
  }

  base::Result<Launch> openKind(const base::Context& ctx, const PtyOpen& req) {
    if (req.kind == "sandbox") return openSandbox(req);
    if (req.kind == "admin") return openAdmin();
    if (auto it = deps_->kinds.find(req.kind); it != deps_->kinds.end() && it->second) {
      return it->second(ctx, req, peer_);
    }
    return base::Fail("unsupported terminal kind: " + req.kind);
  }

  base::Result<Launch> openSandbox(const PtyOpen& req) {
    std::string agent(base::TrimSpace(req.agent));
    bool ok = !agent.empty() && agent.size() <= 64;
    for (char c : agent) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
    }
    if (!ok) return base::Fail("invalid or missing agent for sandbox terminal");
    if (!deps_->broker_down.empty()) return base::Fail(deps_->broker_down);
    Launch l;
    l.session_id = transport::listener::NewSessionID();
    if (deps_->owners) deps_->owners->Record(l.session_id, peer_.key);
    if (deps_->catalog && !l.session_id.empty()) {
      deps_->catalog->UpsertForAgent(l.session_id, "sandbox", agent, OwnerHex(peer_.key), "");
    }
    l.line = "quorvance sandbox" + RunBrokerFlag(deps_->broker_addr) + " --label " + ShellQuote(agent) + " -- " +
             ShellQuote(agent);
    l.env = baseEnv();
    l.env.push_back(std::string(kEnvLocalPty) + "=1");
    l.env.push_back(std::string(kEnvCmd) + "=" + l.line);
    l.env.push_back("QUORVANCE_SESSION_ID=" + l.session_id);
    l.sized = false;
    return l;
  }

  base::Result<Launch> openAdmin() {
    if (!peer_.admin) return base::Fail("the break-glass admin terminal requires an admin operator");
    Launch l;
    l.line = AdminShellCmd();
    l.env = baseEnv();
    l.env.push_back(std::string(kEnvLocalPty) + "=1");
    l.env.push_back(std::string(kEnvCmd) + "=" + l.line);
    l.env.push_back("HOME=/root");
    l.exempt = Launch::Exempt::kAdmin;
    l.console = true;
    return l;
  }

  std::vector<std::string> baseEnv() const { return deps_->base_env ? deps_->base_env() : InheritedEnvironment(); }

  // The output task of one terminal.
  void output(const std::string& id, const std::shared_ptr<Session>& s, int fd) {
    std::string buf(kOutputChunk, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Paced: output faster than the link drains waits here, and the
      // program with it, rather than overflowing the link.
      if (!paced_(Op::kPtyData, EncodePtyData(id, std::string_view(buf.data(), static_cast<size_t>(n))))) break;
    }
    ::close(fd);
    // A push that failed leaves the program running: it ends with the link.
    s->child->Wait();
    {
      std::lock_guard lock(mu_);
      if (auto it = live_.find(id); it != live_.end() && it->second == s) {
        releaseLocked(*s);
        live_.erase(it);
        endedLocked(id);
      }
    }
    s->input->Close();
    s->cancel();
    s->slot.reset();
    pushClose(id, "exited");
  }

  void write(const std::string& id, std::string data) {
    std::shared_ptr<Session> overflowed;
    {
      std::lock_guard lock(mu_);
      auto it = live_.find(id);
      if (it == live_.end()) return;
      if (it->second->input->Push(std::move(data))) return;
      overflowed = it->second;
      live_.erase(it);
      endedLocked(id);
    }
    log_.Warn("terminal input overflow; terminal closed", {{"stream_id", id}});
    finish(*overflowed);
    pushClose(id, "input overflow");
  }

  void resize(const std::string& id, int64_t cols, int64_t rows) {
    if (cols < 1 || rows < 1 || cols > kMaxSide || rows > kMaxSide) return;
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end() || it->second->winch < 0) return;
    std::string line = fmt::format("{} {}\n", rows, cols);
    // Non-blocking: a helper that stopped reading loses sizes, not the link.
    (void)!::write(it->second->winch, line.data(), line.size());
  }

  void closeStream(const std::string& id) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      auto it = live_.find(id);
      if (it == live_.end()) return;
      s = it->second;
      live_.erase(it);
      endedLocked(id);
    }
    finish(*s);
  }

  // Releases a terminal taken out of live_, then ends its program.
  void finish(Session& s) {
    {
      std::lock_guard lock(mu_);
      releaseLocked(s);
    }
    s.input->Close();
    s.cancel();
  }

  // The common steps of every release path; once per terminal.
  void releaseLocked(Session& s) {
    if (!s.session_id.empty()) {
      if (deps_->owners) deps_->owners->Clear(s.session_id);
      if (deps_->catalog) deps_->catalog->SetState(s.session_id, "paused");
      s.session_id.clear();
    }
    if (s.console) {
      consoleAudit("console.closed", s.stream_id, std::chrono::steady_clock::now() - s.opened_at);
      s.console = false;
    }
    if (s.exempt_pid != 0) {
      ClearAdminExempt(s.exempt_pid);
      ClearWrapperGoverned(s.exempt_pid);
      s.exempt_pid = 0;
    }
    if (s.winch >= 0) {
      ::close(s.winch);
      s.winch = -1;
    }
    auto release = std::move(s.release);
    s.release.clear();
    for (auto& r : release) {
      if (r) r();
    }
  }

  // False when the entry could not be written.
  bool consoleAudit(const char* kind, const std::string& stream_id, std::optional<std::chrono::nanoseconds> d) {
    if (!deps_->audit) return true;
    audit::Entry e;
    e.kind = kind;
    e.scope = "console";
    e.auth_kind = "admin";
    if (peer_.key.size() == 32) {
      e.actor = audit::FormatActor(deps_->member_of ? deps_->member_of(peer_.key) : "", "");
    }
    e.session_id = stream_id;
    if (d) e.reason = "duration=" + FormatConsoleDuration(*d);
    if (auto st = deps_->audit->Append(std::move(e)); !st) {
      log_.Warn("console audit failed", {{"kind", kind}, {"stream_id", stream_id}, base::ErrAttr(st.error())});
      return false;
    }
    return true;
  }

  void filePush(const PtyFilePush& f) {
    if (f.push_id.empty() || f.push_id.size() > kMaxIDBytes || f.stream_id.size() > kMaxIDBytes) return;
    enum { kNone, kTooMany, kTooBig, kDone } outcome = kNone;
    FilePush done;
    {
      std::lock_guard lock(push_mu_);
      if (refused_set_.contains(f.push_id)) {
        // The rest of a refused upload is dropped, its eof forgets it.
        if (f.eof) forgetRefused(f.push_id);
        return;
      }
      auto it = pushes_.find(f.push_id);
      if (it == pushes_.end()) {
        if (pushes_.size() >= kMaxUploads) {
          if (!f.eof) rememberRefused(f.push_id);
          outcome = kTooMany;
        } else {
          it = pushes_.emplace(f.push_id, FilePush{.stream_id = f.stream_id, .name = f.name, .buf = {}}).first;
        }
      }
      if (outcome == kNone) {
        if (it->second.buf.size() + f.chunk.size() > kUploadLimit) {
          pushes_.erase(it);
          if (!f.eof) rememberRefused(f.push_id);
          outcome = kTooBig;
        } else {
          it->second.buf += f.chunk;
          if (f.eof) {
            done = std::move(it->second);
            pushes_.erase(it);
            outcome = kDone;
          }
        }
      }
    }
    if (outcome == kTooMany) return pushFileResult(f.stream_id, f.push_id, "", "too many uploads");
    if (outcome == kTooBig) {
      return pushFileResult(f.stream_id, f.push_id, "", fmt::format("file exceeds the {} MB limit", 25));
    }
    if (outcome != kDone) return;
    std::string sid;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      if (auto t = live_.find(f.stream_id); t != live_.end()) {
        found = true;
        sid = t->second->session_id;
      }
    }
    if (!found || sid.empty()) return pushFileResult(f.stream_id, f.push_id, "", kNoLiveSession);
    auto path = LandSessionDrop(deps_->drop_dir, sid, done.name, done.buf);
    if (!path) return pushFileResult(f.stream_id, f.push_id, "", path.error().message());
    pushFileResult(f.stream_id, f.push_id, *path, "");
  }

  void rememberRefused(const std::string& id) {
    if (refused_order_.size() >= kMaxRefusedPushes) {
      refused_set_.erase(refused_order_.front());
      refused_order_.pop_front();
    }
    refused_set_.insert(id);
    refused_order_.push_back(id);
  }
  void forgetRefused(const std::string& id) {
    refused_set_.erase(id);
    std::erase(refused_order_, id);
  }

  const base::Context root_;
  const std::shared_ptr<const Deps> deps_;
  const PeerView peer_;
  const transport::listener::PushFn push_;
  const transport::listener::PushFn paced_;
  base::TaskGroup* const tasks_;
  const uint64_t link_;
  const base::Context link_done_;
  const std::shared_ptr<TerminalQuota> quota_;
  const Reported reported_;
  const base::Logger log_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> live_;  // guarded by mu_
  bool closed_ = false;                                   // the link ended; guarded by mu_

  std::mutex push_mu_;
  std::map<std::string, FilePush> pushes_;  // guarded by push_mu_
  std::set<std::string> refused_set_;       // guarded by push_mu_
  std::deque<std::string> refused_order_;   // guarded by push_mu_
};

Relays::Relays(const base::Context& root, Deps deps)
    : root_(root), deps_(std::make_shared<const Deps>(std::move(deps))), quota_(std::make_shared<TerminalQuota>()),
      tasks_(4096) {}

void Relays::Register(transport::listener::OpTable& t) {
  for (Op op : {Op::kPtyOpen, Op::kPtyData, Op::kPtyResize, Op::kPtyClose, Op::kPtyFilePush}) {
    t.Set(op, [this](const transport::listener::Request& r) { Handle(r); });
  }
}

void Relays::Handle(const transport::listener::Request& r) {
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // A frame read after its link ended would start terminals that no
    // CloseAll ever ends: the link's relay is gone already.
    if (r.link.done.Done()) return;
    auto it = links_.find(r.link.id);
    if (it == links_.end()) {
      auto made = std::make_shared<Relay>(
          root_, deps_, PeerView{.key = r.peer.key, .admin = r.peer.admin, .dial_inference = r.link.dial_inference},
          r.link.push, r.link.push_paced, &tasks_, r.link.id, r.link.done, quota_,
          Relay::Reported{.started = r.link.terminal_started, .ended = r.link.terminal_ended});
      it = links_.emplace(r.link.id, Entry{.relay = made, .on_end = {}}).first;
      // Runs at once when the link has ended already.
      it->second.on_end = r.link.done.OnDone([this, id = r.link.id] {
        if (!tasks_.Spawn([this, id] { linkEnded(id); })) {
          // Stopping: Stop closes every relay itself.
        }
      });
      it = links_.find(r.link.id);
      if (it == links_.end()) return;
    }
    relay = it->second.relay;
  }
  relay->Handle(r.frame.op, r.frame.payload);
}

std::vector<std::pair<std::string, std::string>> Relays::Rejudge() {
  if (!deps_->permitted) return {};
  std::vector<std::pair<std::string, std::shared_ptr<Relay>>> relays;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    for (const auto& [id, e] : links_) relays.emplace_back(e.relay->PeerKey(), e.relay);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, r] : relays) {
    for (auto& sid : r->Rejudge(deps_->permitted)) out.emplace_back(key, std::move(sid));
  }
  return out;
}

void Relays::linkEnded(uint64_t id) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    e = std::move(it->second);
    links_.erase(it);
  }
  e.relay->CloseAll();
}

void Relays::Stop() {
  std::map<uint64_t, Entry> links;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    links.swap(links_);
  }
  for (auto& [id, e] : links) {
    e.on_end.Reset();
    e.relay->CloseAll();
  }
  links.clear();
  tasks_.Join();
}

}  // namespace quorvance::terminal
