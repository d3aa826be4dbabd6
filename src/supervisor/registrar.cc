#include "supervisor/registrar.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/kept_client.h"
#include "supervisor/broker_end.h"
#include "supervisor/supervisor.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;

// How long a registration may take. A broker that does not answer in time
// gets the same answer as one that refuses (the agent never starts, a new
// process is killed), so the limit only needs to be well above what a busy
// host or an emulated machine takes for a first registration.
constexpr auto kRegisterTimeout = 15s;

// How many of a process's nearest ancestors are remembered for verdicts
// (the root is always asked as well).
constexpr size_t kMaxVerdictAncestors = 8;

// The broker found no such process: it ended before its registration
// arrived, and there is nothing left to watch or to kill.
constexpr base::Sentinel kErrProcessGone{"process gone"};
// The broker is busy (429): no verdict on the process, so it is asked again.
constexpr base::Sentinel kErrBusy{"broker busy"};

// How long a child's registration is asked again while the broker is busy,
// and the waits between (doubling from the first). The kernel carries the
// watch into the child at fork, so it is covered meanwhile.
constexpr auto kBusyRetryFor = 60s;
constexpr auto kBusyFirstWait = 50ms;
constexpr auto kBusyMaxWait = 2s;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Status watchAnswer(const base::Result<net::HttpResponse>& r) {
  if (!r) return base::Fail(r.error());
  if (r->status == 410) return base::Fail(base::Error(trimmed(r->body), kErrProcessGone));
  if (r->status == 429) return base::Fail(base::Error("HTTP 429: " + trimmed(r->body), kErrBusy));
  if (r->status != 204) return base::Fail("HTTP " + std::to_string(r->status) + ": " + trimmed(r->body));
  return {};
}

std::string watchBody(uint32_t pid, const std::string& session_id, const std::string& label, int log_fd = -1) {
  base::JsonWriter w;
  w.BeginObject().Member("pid", pid).Member("session_id", session_id).Member("session_label", label);
  if (log_fd >= 0) w.Member("log_fd", static_cast<uint32_t>(log_fd));
  w.EndObject();
  return w.str();
}

// A new process's registration, on the worker's kept connection: one write
// and one read each. A busy broker is asked again with backoff until the
// run stops.
base::Status postWatch(net::KeptClient& client, uint32_t pid, const std::atomic<bool>& stopping) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kBusyFirstWait);
  for (;;) {
    auto st = watchAnswer(client.Post("/v0/watch", "application/json", watchBody(pid, "", ""), kRegisterTimeout));
    if (st || !st.error().Is(kErrBusy) || stopping || std::chrono::steady_clock::now() + wait > deadline) return st;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kBusyMaxWait));
  }
}

}  // namespace

base::Result<RootRegistration> RegisterRoot(const std::string& broker_addr, uint32_t pid,
                                            const std::string& session_id, const std::string& label, int log_fd) {
  auto r = PostToBroker(broker_addr, "/v0/watch", watchBody(pid, session_id, label, log_fd), kRegisterTimeout);
  if (auto st = watchAnswer(r); !st) return base::Fail(st.error());
  RootRegistration out;
  // Header names come in lower case.
  if (auto it = r->headers.find("quorvance-enforcer"); it != r->headers.end()) out.enforcer = it->second;
  if (auto it = r->headers.find("quorvance-prompts"); it != r->headers.end()) {
    out.prompt_place = it->second;
  }
  if (auto it = r->headers.find("quorvance-config"); it != r->headers.end()) out.config_sealed = it->second == "sealed";
  return out;
}

PidFd& PidFd::operator=(PidFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PidFd PidFd::Open(int pid) { return PidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

void PidFd::Kill() const {
  if (fd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
}

void PidFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Registrar::Registrar(std::string broker_addr, std::shared_ptr<WrapperLog> log, Tracees& tracees,
                     Completions& completions, const std::atomic<bool>& stopping)
    : broker_(std::move(broker_addr)),
      log_(std::move(log)),
      tracees_(tracees),
      completions_(completions),
      stopping_(stopping),
      registrations_(kMaxQueuedRegistrations) {
  registered_.insert(tracees_.root);
}

void Registrar::Start() {
  for (int i = 0; i < 2; i++) workers_.emplace_back([this] { work(); });
}

void Registrar::Stop() {
  registrations_.Close();
  workers_.clear();
}

void Registrar::work() {
  // One kept connection per worker: a registration costs the broker a
  // request, not a connection as well.
  net::KeptClient client(broker_, CheckBrokerEnd);
  while (auto r = registrations_.Recv(base::Context::Background())) {
    // Once the root has ended, what is left of the tree dies with the
    // tracer (exit-kill) and the kernel covers it until then: a backlog
    // of registrations is dropped rather than holding the exit up.
    if (stopping_) continue;
    auto st = postWatch(client, r->pid, stopping_);
    // Its pid may name another process by now: it is left alone.
    if (!st && st.error().Is(kErrProcessGone)) st = {};
    if (!st && !stopping_) {
      log_->Line(fmt::format("quorvance run: register child pid {} failed ({}) — killed: it would run "
                             "unwatched (fail closed)",
                             r->pid, st.error().message()));
      // The agent sees only "Killed": it is told why, without a line per child.
      if (IsAuditRefusal(st.error().message())) log_->AuditRefused(broker_);
    }
    if constexpr (kHoldUntilRegistered) {
      completions_.Post(Completion{Completion::kRegistered, static_cast<int>(r->pid), r->ticket, st.has_value()});
    } else if (!st) {
      // Killed from here, through its descriptor: the tracer is not woken
      // for a registration, so it can stay blocked in its wait.
      r->process.Kill();
    }
  }
}

void Registrar::HandleNewProcess(int pproc, int child) {
  std::vector<int> chain{pproc};
  if (auto it = tracees_.ancestors.find(pproc); it != tracees_.ancestors.end()) {
    for (int a : it->second) {
      if (chain.size() >= kMaxVerdictAncestors) break;
      chain.push_back(a);
    }
  }
  tracees_.ancestors[child] = std::move(chain);
  auto refuse = [&](const std::string& why) {
    log_->Line(fmt::format("quorvance run: register child pid {} failed ({}) — killed: it would run unwatched "
                           "(fail closed)",
                           child, why));
    ::kill(child, SIGKILL);
  };
  if constexpr (!kHoldUntilRegistered) {
    // It runs on while its registration goes out; the worker answers a
    // failure by killing it, and a success needs nothing from this thread.
    PidFd process = PidFd::Open(child);
    if (!process.valid()) return refuse("process descriptor: " + base::ErrnoText(errno));
    if (!registrations_.TrySend(Registration{static_cast<uint32_t>(child), 0, std::move(process)})) {
      refuse("registration queue full");
    }
    return;
  }
  registered_.erase(child);  // a pid seen before names another process now
  auto& f = fresh_[child];   // its first stop may already have been seen
  f.registered = false;
  f.ticket = tracees_.NextTicket();
  if (registrations_.TrySend(Registration{static_cast<uint32_t>(child), f.ticket, PidFd()})) {
    inflight_++;
    return;
  }
  refuse("registration queue full");
  if (f.held) tracees_.Resume(child);
  fresh_.erase(child);
}

void Registrar::HandleFirstStop(int pid) {
  if (pid == tracees_.root || !kHoldUntilRegistered) return tracees_.Resume(pid);
  auto it = fresh_.find(pid);
  if (it == fresh_.end()) {
    if (registered_.contains(pid)) return tracees_.Resume(pid);
    // Its parent's fork report is still to be read; a new thread needs no
    // registration of its own.
    if (TidToTgid(pid) != pid) return tracees_.Resume(pid);
    fresh_[pid].held = true;
    return;
  }
  if (it->second.registered) {
    fresh_.erase(it);
    return tracees_.Resume(pid);
  }
  it->second.held = true;
}

void Registrar::Finish(const Completion& c) {
  inflight_--;
  auto it = fresh_.find(c.pid);
  if (it == fresh_.end() || it->second.ticket != c.ticket) return;  // gone, or a newer process
  bool held = it->second.held;
  if (!c.allow) {
    ::kill(c.pid, SIGKILL);
    fresh_.erase(it);
    if (held) tracees_.Resume(c.pid);  // it dies
    return;
  }
  registered_.insert(c.pid);
  if (!held) {
    it->second.registered = true;
    return;
  }
  fresh_.erase(it);
  tracees_.Resume(c.pid);
}

void Registrar::Forget(int pid) {
  fresh_.erase(pid);
  registered_.erase(pid);
}

}  // namespace quorvance::supervisor
