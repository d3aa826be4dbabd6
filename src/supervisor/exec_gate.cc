#include "supervisor/exec_gate.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <set>
#include <string_view>

#include "base/jsonlib.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "paths/agent_homes.h"
#include "proc/lineage.h"
#include "supervisor/broker_end.h"
#include "supervisor/exec_path.h"
#include "supervisor/signals.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// As deep as the kernel nests `#!` interpreters.
constexpr int kMaxScriptDepth = 5;

bool cmdlineHas(int pid, std::string_view word) {
  auto data = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!data) return false;
  for (const auto& w : base::Split(*data, std::string_view("\0", 1))) {
    if (w == word) return true;
  }
  return false;
}

struct PermissionAnswer {
  bool approved = false;
  bool prompt_needed = false;  // asked without a prompt, only a person can decide
  std::string reason;
  std::string approver;  // with prompt_needed: where the prompt would wait
};

// What a refusal of an exec leaves the operator to do.
std::string refusalHint(const std::string& reason, const WrapperLog& log) {
  if (!reason.starts_with("no-authenticator-for-tier:")) return {};
  return "\n    no one can approve on this host: add an approver with `quorvance register` (a passkey) or "
         "`quorvance pair` (a console), or let the program run unasked: " + log.TrustHint();
}

// prompt false: the broker decides what needs no person and otherwise only
// says that an approver would be asked.
base::Result<PermissionAnswer> askPermission(const std::string& broker_addr, int pid, const std::string& target,
                                             bool prompt, const std::function<bool()>& cancelled, int cancel_fd) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", int64_t{pid}).Member("scope", "exec").Member("target", target);
  if (!prompt) w.Member("prompt", false);
  w.EndObject();
  auto r = PostToBroker(broker_addr, "/v0/permission", w.str(), 300s, cancelled, cancel_fd);
  if (!r) return base::Fail(r.error());
  try {
    json j = json::parse(r->body);
    if (!j.is_object() || !j.contains("approved") || !j["approved"].is_boolean()) throw std::runtime_error("shape");
    PermissionAnswer a{j["approved"].get<bool>(), false, j.value("reason", ""), ""};
    a.prompt_needed = !a.approved && r->status == 202 && j.value("prompt", false);
    if (auto it = j.find("approver"); a.prompt_needed && it != j.end() && it->is_string()) {
      a.approver = it->get<std::string>();
    }
    return a;
  } catch (const std::exception&) {
    return base::Fail("decode (HTTP " + std::to_string(r->status) + "): " + trimmed(r->body));
  }
}

// Withdraws the broker's open prompts about pid.
void withdrawPrompts(const std::string& broker_addr, int pid, const std::function<bool()>& cancelled) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", int64_t{pid}).EndObject();
  (void)PostToBroker(broker_addr, "/v0/permission/withdraw", w.str(), 2s, cancelled);
}

void wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Records a refusal the gate made on its own with the broker's audit log.
void reportRefusal(const std::string& broker_addr, int pid, const std::string& target, const std::string& reason,
                   const std::function<bool()>& cancelled) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("pid", int64_t{pid})
      .Member("scope", "exec")
      .Member("target", target)
      .Member("reason", reason)
      .EndObject();
  (void)PostToBroker(broker_addr, "/v0/refused", w.str(), 2s, cancelled);
}

}  // namespace

// The dynamic loader run as a program loads whatever file its arguments
// name without an exec of that file: it is never a system program here.
bool IsDynamicLoader(const std::string& path) {
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base == "ld.so") return true;
  return base.starts_with("ld-") && base.find(".so") != std::string_view::npos;
}

bool IsSystemBinExec(const std::string& path) {
  if (IsDynamicLoader(path)) return false;
  for (const char* p : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/lib/"}) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

base::Result<std::string> LoaderTarget(const std::vector<std::string>& argv) {
  static const std::set<std::string_view> kFlags = {"--list", "--verify", "--inhibit-cache"};
  static const std::set<std::string_view> kWithValue = {"--inhibit-rpath", "--argv0", "--glibc-hwcaps-mask"};
  for (size_t i = 1; i < argv.size(); i++) {
    const std::string& a = argv[i];
    if (kFlags.contains(a)) continue;
    if (kWithValue.contains(a)) {
      if (++i >= argv.size()) return base::Fail("an option without its value");
      continue;
    }
    // Libraries put into the program, found along the library path: code
    // the gate cannot name.
    if (a == "--preload" || a == "--audit") return base::Fail("libraries to preload or audit with");
    // Folders the program's libraries are looked for in first: whatever
    // lies there is loaded in place of the host's.
    if (a == "--library-path" || a == "--glibc-hwcaps-prepend") {
      return base::Fail("folders of its own to load libraries from");
    }
    if (a.starts_with("-")) return base::Fail("an option it does not know");
    if (a.find('/') == std::string::npos) return base::Fail("a program looked for along the library path");
    return a;
  }
  return base::Fail("no program");
}

namespace {

// The dynamic loaders of this host by file, under whatever name an exec
// reaches them (a hard link keeps the file, not the name): those of the
// library folders and of their architecture folders.
std::set<FileId> hostLoaders() {
  std::set<FileId> out;
  auto scan = [&](const std::string& dir, bool descend) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::vector<std::string>{};
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (IsDynamicLoader(name)) {
        if (auto id = FileIdOf(dir + "/" + name)) out.insert(*id);
      } else if (descend && name.find("-linux-") != std::string::npos) {
        subdirs.push_back(dir + "/" + name);
      }
    }
    ::closedir(d);
    return subdirs;
  };
  for (const char* dir : {"/lib", "/lib64", "/lib32", "/usr/lib", "/usr/lib64", "/usr/lib32"}) {
    for (const auto& sub : scan(dir, true)) scan(sub, false);
  }
  return out;
}

// Whether the running file f is a tool of the agent home `home` for a
// session started as session_uid: root's and unchangeable by others, at a
// path that names this very file, in a home of the session's own user.
bool homeTool(const TraceeFile& f, const std::string& home, int64_t session_uid) {
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // The path names this very file, so its folders are the file's.
  if (::lstat(f.path.c_str(), &st) != 0 || IdOf(st) != f.id) return false;
  return paths::HomeToolHolds(f.path, home, session_uid);
}

// The user this run's session is started as: this process's. Root by any
// of its ids is root; ids that differ otherwise name no one user.
int64_t sessionUID() {
  uid_t r = 0, e = 0, s = 0;
  if (::getresuid(&r, &e, &s) != 0) return -1;
  if (r == 0 || e == 0 || s == 0) return 0;
  if (r != e || e != s) return -1;
  return static_cast<int64_t>(e);
}

}  // namespace

void ProgramList::Add(const std::string& entry) {
  ++entries;
  paths.insert(entry);
  if (char* r = ::realpath(entry.c_str(), nullptr)) {
    paths.insert(r);
    ::free(r);
  }
  if (auto id = FileIdOf(entry)) files.insert(*id);
}

base::Result<ExecLists> FetchExecLists(const std::string& broker_addr) {
  auto r = net::Do(
      net::HttpRequest{.url = "http://" + broker_addr + "/v0/policy", .timeout = 5s, .before_send = CheckBrokerEnd});
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail("HTTP " + std::to_string(r->status));
  ExecLists out;
  try {
    json j = json::parse(r->body);
    if (!j.is_object()) return base::Fail("policy view is not a JSON object");
    for (auto [key, set] : {std::pair{"trust_paths", &out.trusted}, std::pair{"quarantine", &out.quarantined}}) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        for (const auto& p : *it) set->Add(p.get<std::string>());
      }
    }
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

ExecGate::ExecGate(std::string broker_addr, std::string self_exe, std::shared_ptr<WrapperLog> log,
                   ExecLists lists, Tracees& tracees, Completions& completions,
                   const std::atomic<bool>& stopping)
    : broker_(std::move(broker_addr)),
      self_exe_(std::move(self_exe)),
      self_file_(FileIdOf("/proc/self/exe")),
      log_(std::move(log)),
      homes_(paths::AgentHomeDirs()),
      session_uid_(sessionUID()),
      loaders_(hostLoaders()),
      tracees_(tracees),
      completions_(completions),
      stopping_(stopping),
      lists_(std::move(lists)) {}

void ExecGate::Start() {
  refresh_ = std::jthread([this](std::stop_token stop) {
    while (true) {
      {
        std::unique_lock lock(refresh_mu_);
        if (refresh_cv_.wait_for(lock, stop, 2s, [] { return false; }); stop.stop_requested()) return;
      }
      if (auto l = FetchExecLists(broker_)) {
        std::lock_guard lock(mu_);
        lists_ = std::move(*l);
      }
    }
  });
}

void ExecGate::Stop() {
  if (refresh_.joinable()) {
    refresh_.request_stop();
    refresh_.join();
  }
  {
    // The stopping flag is set: a question that starts later ends at once.
    std::lock_guard lock(mu_);
    for (const auto& [_, fd] : wakes_) wake(fd);
  }
  questions_.Join();
}

void ExecGate::Withdraw(uint64_t ticket, int pid) {
  (void)questions_.Spawn([this, ticket, pid] {
    {
      // From here on the question says nothing more: its request's answer
      // (the prompt withdrawn) is no refusal to report. A question that has
      // ended posted its answer, and the tracer refuses the exec all the same.
      std::lock_guard lock(mu_);
      if (!wakes_.contains(ticket)) return;
      withdrawn_.insert(ticket);
    }
    withdrawPrompts(broker_, pid, [this] { return stopping_.load(); });
    std::lock_guard lock(mu_);
    if (auto it = wakes_.find(ticket); it != wakes_.end()) wake(it->second);
  });
}

bool ExecGate::quarantined(const TraceeFile& f) {
  std::lock_guard lock(mu_);
  return lists_.quarantined.Has(f.path, f.id);
}

std::string ExecGate::QuarantinedExec(int tid, const std::string& name, int dirfd) {
  auto f = OpenAsTracee(tid, name, dirfd);
  if (!f || !quarantined(*f)) return {};
  return f->path;
}

bool ExecGate::passes(int pid, const TraceeFile& f) {
  {
    std::lock_guard lock(mu_);
    if (lists_.trusted.Has(f.path, f.id)) return true;
  }
  if (IsSystemBinExec(f.path)) return true;
  // An agent home's tool folder holds system programs only where the agent
  // cannot put its own: in the home of the user this session runs as, not
  // root, with the tool root's alone; and the process does not act as root
  // by any of its ids.
  if (auto home = paths::PiAgentBinHome(f.path, homes_);
      !home.empty() && session_uid_ > 0 && proc::processActsAsRoot(pid) == false &&
      homeTool(f, home, session_uid_)) {
    return true;
  }
  if (self_file_ && f.id == *self_file_ && cmdlineHas(pid, "intent-mcp")) {
    log_->Line(fmt::format("==> auto-allowed quorvance intent-mcp (pid {})", pid));
    return true;
  }
  std::lock_guard lock(mu_);
  return session_approved_.contains(approvalOf(f));
}

void ExecGate::HandleExec(int pid) {
  // A refusal of the gate's own is recorded with the broker while the
  // process is held (its session is known by it), then the process is killed.
  auto refuse = [&](const std::string& what, const std::string& why, const char* record_as) {
    log_->Notice(fmt::format("==> DENIED: {} (pid {}) — {}", base::TerminalText(what), pid, why));
    RecordRefusal(pid, tracees_.NextTicket(), Completion::kExecGate, what, record_as);
  };
  // Without kernel enforcement this gate is the only one: an exec whose
  // files it cannot identify is refused.
  auto exe = OpenProgramOf(pid);
  if (!exe) {
    log_->Line(fmt::format("quorvance run: pid {} exec: {} (denying)", pid, exe.error().message()));
    ::kill(pid, SIGKILL);
    return tracees_.Resume(pid);
  }
  // The program is the file the exec named, found as the process finds it:
  // for a `#!` script that is the script, then each interpreter its chain
  // names, down to the program the kernel loaded (the exe). A chain that
  // does not end there is not what runs.
  auto name = ExecNameOf(pid);
  if (!name) return refuse(exe->path, "cannot read the name the exec was given", "unidentified");
  auto named = OpenAsTracee(pid, *name);
  if (!named) {
    return refuse(*name, "cannot identify the file the exec named (" + named.error().message() + ")",
                  "unidentified");
  }
  std::vector<TraceeFile> chain;
  // The scripts of the chain by the names their interpreters open them by,
  // as judged here.
  std::vector<std::pair<std::string, Approval>> scripts;
  std::string f_name = *name;
  TraceeFile f = std::move(*named);
  while (f.id != exe->id) {
    if (chain.size() >= kMaxScriptDepth) return refuse(f.path, "too many interpreters", "unidentified");
    auto interp = ScriptInterpreter(f);
    if (!interp) {
      return refuse(f.path, "the file the exec named is not the program that runs (" + exe->path + ")",
                    "unidentified");
    }
    auto next = OpenAsTracee(pid, *interp);
    if (!next) {
      return refuse(*interp, "cannot identify the interpreter " + f.path + " names (" + next.error().message() + ")",
                    "unidentified");
    }
    scripts.emplace_back(f_name, approvalOf(f));
    chain.push_back(std::move(f));
    f_name = *interp;
    f = std::move(*next);
  }
  chain.push_back(std::move(*exe));
  // The program interpreter the kernel loaded with the program (PT_INTERP)
  // runs first, with the program's rights: it is judged as itself, never
  // covered by the program's trust or approval. The host's own loaders are
  // root's, as the system programs are.
  auto loaded_interp = ProgramInterpreterOf(pid);
  if (!loaded_interp) {
    return refuse(chain.back().path,
                  "cannot identify its program interpreter (" + loaded_interp.error().message() + ")", "unidentified");
  }
  std::optional<TraceeFile> elf_interp;
  if (*loaded_interp && !loaders_.contains((*loaded_interp)->id)) elf_interp = std::move(**loaded_interp);
  // The dynamic loader run as a program loads the file its arguments name,
  // with no exec of it: the exec is judged by that file and never by the
  // loader, whose trust or approval would pass whatever it loads.
  const bool via_loader = isLoader(chain.back());
  if (via_loader) {
    auto loaded = loadedProgram(pid);
    if (!loaded) {
      return refuse(chain.back().path,
                    "the dynamic loader runs a program the gate cannot identify (" + loaded.error().message() + ")",
                    "unidentified");
    }
    chain.push_back(std::move(*loaded));
  }
  for (const auto& p : chain) {
    if (quarantined(p)) return refuse(p.path, "quarantined", "quarantined");
  }
  if (elf_interp && quarantined(*elf_interp)) return refuse(elf_interp->path, "quarantined", "quarantined");
  // The file the operator approved when the kernel refused this very exec
  // (re-issued since): the kernel asked for it, the gate does not ask again
  // for that file; another put at its name is judged as any.
  std::optional<Approval> kernel_approved;
  if (auto it = tracees_.exec_approved.find(pid); it != tracees_.exec_approved.end()) {
    kernel_approved = it->second;
    tracees_.exec_approved.erase(it);
  }
  std::vector<Ask> ask;
  for (size_t i = 0; i < chain.size(); i++) {
    // The host's own loader is judged by what it loads alone; any other
    // file that goes by a loader's name is judged as itself too.
    if (via_loader && i + 2 == chain.size() && loaders_.contains(chain[i].id)) continue;
    if (kernel_approved && i == 0 && approvalOf(chain[i]) == *kernel_approved) continue;
    if (!passes(pid, chain[i])) ask.push_back(Ask{chain[i].path, approvalOf(chain[i])});
  }
  if (elf_interp && !passes(pid, *elf_interp)) ask.push_back(Ask{elf_interp->path, approvalOf(*elf_interp)});
  if (ask.empty()) return tracees_.Resume(pid);
  uint64_t ticket = tracees_.NextTicket();
  auto& held = tracees_.held[pid] = Tracees::Held{ticket};
  held.asked = true;
  held.target = ask.front().path;
  held.interrupts_before = InterruptCount();
  // The tracee stays stopped while the broker decides; the rest of the tree
  // runs on. The group closes only at the stop, when no exec is handled.
  // Known before the question runs: a withdrawal may come at once.
  const int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard lock(mu_);
    wakes_[ticket] = cancel_fd;
    if (stopping_.load()) wake(cancel_fd);
  }
  const bool spawned = questions_.Spawn([this, pid, ask = std::move(ask), scripts = std::move(scripts), ticket, cancel_fd]() mutable {
    bool allow = true;
    // A withdrawn question's request ends at once, and its exec is refused
    // without another word.
    auto withdrawn = [this, ticket] {
      std::lock_guard lock(mu_);
      return withdrawn_.contains(ticket);
    };
    struct Forget {
      ExecGate* gate;
      uint64_t ticket;
      int fd;
      ~Forget() {
        {
          std::lock_guard lock(gate->mu_);
          gate->withdrawn_.erase(ticket);
          gate->wakes_.erase(ticket);
        }
        if (fd >= 0) ::close(fd);
      }
    } forget{this, ticket, cancel_fd};
    // A withdrawal ends the request through cancel_fd, once the broker has
    // heard of it (without one, at the client's next look).
    auto cancelled = [this, cancel_fd, withdrawn] { return stopping_.load() || (cancel_fd < 0 && withdrawn()); };
    // A script's interpreter opens it by its name once the process runs on:
    // one put in its place, or changed, while the operator was asked is
    // judged again, never run on the approval of the one asked about.
    for (int round = 0; allow && !ask.empty(); round++) {
      if (round > 0) {
        log_->Line(fmt::format("==> exec (pid {}): a script changed while it was asked about — asking again", pid));
      }
      allow = askEach(pid, ask, cancelled, cancel_fd, withdrawn);
      if (withdrawn()) {
        allow = false;
        break;
      }
      ask.clear();
      for (auto& [sname, version] : scripts) {
        if (!allow) break;
        auto now = OpenAsTracee(pid, sname);
        if (!now) {
          log_->Notice(fmt::format("==> DENIED: {} (pid {}) — gone while asked", base::TerminalText(sname), pid));
          allow = false;
        } else if (approvalOf(*now) != version) {
          version = approvalOf(*now);
          if (round >= 2) {
            log_->Notice(
                fmt::format("==> DENIED: {} (pid {}) — changes while asked", base::TerminalText(now->path), pid));
            allow = false;
          } else if (!passes(pid, *now)) {
            ask.push_back(Ask{now->path, version});
          }
        }
      }
    }
    completions_.Post(Completion{Completion::kExecGate, pid, ticket, allow});
  });
  if (!spawned) {
    std::lock_guard lock(mu_);
    wakes_.erase(ticket);
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
}

bool ExecGate::askEach(int pid, const std::vector<Ask>& ask, const std::function<bool()>& cancelled, int cancel_fd,
                       const std::function<bool()>& withdrawn) {
  bool allow = true;
  for (const auto& [path, approval] : ask) {
    // The operator hears of a wait only when a person is asked: what a
    // rule (or the lack of an approver) decides is answered at once.
    auto ans = askPermission(broker_, pid, path, false, cancelled, cancel_fd);
    if (withdrawn()) return false;
    // The name is the agent's: one line, nothing that steers the terminal.
    const std::string shown = base::TerminalText(path);
    if (ans && ans->prompt_needed) {
      log_->Line(fmt::format("==> exec {} (pid {}) NOT in trust list — prompting...", shown, pid));
      log_->Notice(fmt::format(
          "quorvance run: exec {} (pid {}) is not trusted and waits for approval — answer {}\n"
          "    to let it run unasked, {}",
          shown, pid, log_->WhereToAnswer(ans->approver), log_->TrustHint()));
      StderrNotice("\a");
      ans = askPermission(broker_, pid, path, true, cancelled, cancel_fd);
      if (withdrawn()) return false;
    }
    if (!ans) {
      log_->Notice(fmt::format("quorvance run: pid {} exec {}: broker error: {} — DENYING (fail closed)", pid,
                               shown, ans.error().message()));
    } else if (ans->approved) {
      log_->Line(fmt::format("==> approved: {} (pid {}) — {} [cached for this session]", shown, pid, ans->reason));
      std::lock_guard lock(mu_);
      session_approved_.insert(approval);
      continue;
    } else {
      log_->Notice(
          fmt::format("==> DENIED: {} (pid {}) — {}{}", shown, pid, ans->reason, refusalHint(ans->reason, *log_)));
      if (IsAuditRefusal(ans->reason)) log_->AuditRefused(broker_);
    }
    allow = false;
    break;
  }
  return allow;
}

bool ExecGate::isLoader(const TraceeFile& f) const { return IsDynamicLoader(f.path) || loaders_.contains(f.id); }

base::Result<TraceeFile> ExecGate::loadedProgram(int pid) const {
  auto data = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!data) return base::Fail("cannot read its arguments");
  auto argv = base::Split(*data, std::string_view("\0", 1));
  if (!argv.empty() && argv.back().empty()) argv.pop_back();
  auto name = LoaderTarget(argv);
  if (!name) return base::Fail(name.error());
  // The loader opens the program by its name once it runs, after this look:
  // the look holds only where no one but root can make the name reach
  // another file by then, as for the system programs.
  if (!name->starts_with('/')) return base::Fail("a program named from the working directory: " + *name);
  bool fixed = false;
  auto f = OpenAsTracee(pid, *name, AT_FDCWD, &fixed);
  if (!f) return base::Fail("cannot open the program it names: " + f.error().message());
  if (isLoader(*f)) return base::Fail("it names a dynamic loader");
  if (!fixed) return base::Fail(*name + " or a folder above it can be changed by a user other than root");
  return f;
}

void ExecGate::RecordRefusal(int pid, uint64_t ticket, Completion::Kind kind, const std::string& target,
                             const std::string& reason) {
  tracees_.held[pid] = Tracees::Held{ticket};
  questions_.Spawn([this, pid, ticket, kind, target, reason] {
    reportRefusal(broker_, pid, target, reason, [this] { return stopping_.load(); });
    completions_.Post(Completion{kind, pid, ticket, false});
  });
}

void ExecGate::Finish(const Completion& c) {
  if (!c.allow) ::kill(c.pid, SIGKILL);
  tracees_.Resume(c.pid);
}

}  // namespace quorvance::supervisor
