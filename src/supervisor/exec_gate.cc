#include "supervisor/exec_gate.h"

#include <signal.h>

#include "base/jsonlib.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "paths/agent_homes.h"
#include "supervisor/broker_end.h"
#include "supervisor/exec_path.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Whether pid runs the program `self` is the stat of.
bool runsFile(int pid, const struct stat& self) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return false;
  return st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}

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
  std::string reason;
};

base::Result<PermissionAnswer> askPermission(const std::string& broker_addr, int pid, const std::string& target,
                                             const std::function<bool()>& cancelled) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", int64_t{pid}).Member("scope", "exec").Member("target", target).EndObject();
  auto r = net::Do(net::HttpRequest{.method = "POST",
                                    .url = "http://" + broker_addr + "/v0/permission",
                                    .body = w.str(),
                                    .headers = {{"Content-Type", "application/json"}},
                                    .timeout = 300s,
                                    .cancelled = cancelled,
                                    .before_send = CheckBrokerEnd});
  if (!r) return base::Fail(r.error());
  try {
    json j = json::parse(r->body);
    if (!j.is_object() || !j.contains("approved") || !j["approved"].is_boolean()) throw std::runtime_error("shape");
    return PermissionAnswer{j["approved"].get<bool>(), j.value("reason", "")};
  } catch (const std::exception&) {
    return base::Fail("decode (HTTP " + std::to_string(r->status) + "): " + trimmed(r->body));
  }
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

bool IsSystemBinExec(const std::string& path, const std::vector<std::string>& homes) {
  if (IsDynamicLoader(path)) return false;
  for (const char* p : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/lib/"}) {
    if (path.starts_with(p)) return true;
  }
  return paths::UnderPiAgentBin(path, homes);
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
        for (const auto& p : *it) set->insert(p.get<std::string>());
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
      log_(std::move(log)),
      homes_(paths::AgentHomeDirs()),
      tracees_(tracees),
      completions_(completions),
      stopping_(stopping),
      lists_(std::move(lists)) {
  self_known_ = ::stat("/proc/self/exe", &self_file_) == 0;
}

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
  questions_.Join();
}

bool ExecGate::Quarantined(const std::string& path) {
  std::lock_guard lock(mu_);
  return !path.empty() && lists_.quarantined.contains(path);
}

bool ExecGate::passes(int pid, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (lists_.trusted.contains(path)) return true;
  }
  if (IsSystemBinExec(path, homes_)) return true;
  if (path == self_exe_ && self_known_ && runsFile(pid, self_file_) && cmdlineHas(pid, "intent-mcp")) {
    log_->Line(fmt::format("==> auto-allowed quorvance intent-mcp (pid {})", pid));
    return true;
  }
  std::lock_guard lock(mu_);
  return session_approved_.contains(path);
}

void ExecGate::HandleExec(int pid) {
  int err = 0;
  std::string path = ReadLink("/proc/" + std::to_string(pid) + "/exe", &err);
  if (err != 0) {
    // Without kernel enforcement this gate is the only one: an exec it
    // cannot name is refused.
    log_->Line(fmt::format("quorvance run: pid {} exec: readlink err: {} (denying)", pid, base::ErrnoText(err)));
    ::kill(pid, SIGKILL);
    return tracees_.Resume(pid);
  }
  // The program is what the exec named: for a `#!` script that is the
  // script, judged on its own before its interpreter (the exe). A name that
  // resolves to the exe itself (a link to a binary) is that binary.
  NamedPath named = ExecNamedPath(pid, path);
  std::string script = named.resolved != path ? named.resolved : "";
  for (const std::string* p : {&path, &script, &named.given}) {
    if (!Quarantined(*p)) continue;
    log_->Notice(fmt::format("==> DENIED: {} (pid {}) — quarantined", *p, pid));
    ::kill(pid, SIGKILL);
    return tracees_.Resume(pid);
  }
  std::vector<std::string> ask;
  for (const std::string& p : {script, path}) {
    if (!p.empty() && !passes(pid, p)) ask.push_back(p);
  }
  if (ask.empty()) return tracees_.Resume(pid);
  for (const auto& p : ask) {
    log_->Line(fmt::format("==> exec {} (pid {}) NOT in trust list — prompting...", p, pid));
  }
  log_->Waiting(fmt::format("quorvance run: exec {} (pid {}) waits for approval", ask.front(), pid));
  StderrNotice("\a");
  uint64_t ticket = tracees_.NextTicket();
  tracees_.held[pid] = Tracees::Held{ticket};
  // The tracee stays stopped while the broker decides; the rest of the tree
  // runs on. The group closes only at the stop, when no exec is handled.
  questions_.Spawn([this, pid, ask = std::move(ask), ticket] {
    bool allow = true;
    for (const auto& path : ask) {
      auto ans = askPermission(broker_, pid, path, [this] { return stopping_.load(); });
      if (!ans) {
        log_->Notice(fmt::format("quorvance run: pid {} exec {}: broker error: {} — DENYING (fail closed)", pid,
                                 path, ans.error().message()));
      } else if (ans->approved) {
        log_->Line(fmt::format("==> approved: {} (pid {}) — {} [cached for this session]", path, pid, ans->reason));
        std::lock_guard lock(mu_);
        session_approved_.insert(path);
        continue;
      } else {
        log_->Notice(fmt::format("==> DENIED: {} (pid {}) — {}", path, pid, ans->reason));
      }
      allow = false;
      break;
    }
    completions_.Post(Completion{Completion::kExecGate, pid, ticket, allow});
  });
}

void ExecGate::Finish(const Completion& c) {
  if (!c.allow) ::kill(c.pid, SIGKILL);
  tracees_.Resume(c.pid);
}

}  // namespace quorvance::supervisor
