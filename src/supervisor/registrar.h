#pragma once
// New processes of the tree on their way into the broker's watch map. Each
// is registered off the tracer thread (the parent never waits on the
// broker), and one the broker cannot take is killed rather than left to
// run outside the broker's view (fail closed).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "supervisor/tracees.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

// What the broker told of itself when it took the root.
struct RootRegistration {
  // The daemon's enforcer kind ("linux", "noop"; empty from a broker that
  // does not say).
  std::string enforcer;
  // Where the session's prompts wait ("paired-console", "daemon-terminal",
  // "passkey-page", "security-key"; empty from a broker that does not say).
  std::string prompt_place;
  // The daemon's configuration is sealed: changed on the admin page or from
  // a console, not in config.yaml.
  bool config_sealed = false;
};

// The root's registration, with its session: the agent does not run an
// instruction of its own before it lands. log_fd, when not -1, is this
// process's descriptor of its wrapper log file, which the broker then keeps
// from every watched process for the session's life.
base::Result<RootRegistration> RegisterRoot(const std::string& broker_addr, uint32_t pid,
                                            const std::string& session_id, const std::string& label,
                                            int log_fd = -1);

// Owns a process descriptor: a signal sent through it reaches that process
// or none, never another that took its pid.
class PidFd {
 public:
  explicit PidFd(int fd = -1) : fd_(fd) {}
  PidFd(PidFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PidFd& operator=(PidFd&& o) noexcept;
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd() { reset(); }
  static PidFd Open(int pid);
  bool valid() const { return fd_ >= 0; }
  void Kill() const;

 private:
  void reset();
  int fd_;
};

class Registrar {
 public:
  Registrar(std::string broker_addr, std::shared_ptr<WrapperLog> log, Tracees& tracees, Completions& completions,
            const std::atomic<bool>& stopping);
  ~Registrar() { Stop(); }
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Starts the registration workers.
  void Start();
  // Drops the registrations still queued and joins the workers; the run's
  // stopping flag is set first.
  void Stop();

  // pproc has forked child, a new process (not a thread).
  void HandleNewProcess(int pproc, int child);
  // The stop a new tracee starts with.
  void HandleFirstStop(int pid);
  // A held process's registration has been answered.
  void Finish(const Completion& c);
  void Forget(int pid);
  // Whether a registration's answer is still due back on the tracer thread.
  bool InFlight() const { return inflight_ > 0; }

 private:
  // The kernel carries a watch into every new process at fork, so a new
  // process need not wait for its registration; a kernel without that
  // would need it held at its first stop until the broker answers.
  static constexpr bool kHoldUntilRegistered = false;
  // Registrations waiting for the broker; each stands for one new process
  // of the tree (and holds a descriptor of it), so the queue grows with the
  // tree.
  static constexpr size_t kMaxQueuedRegistrations = 1 << 16;

  struct Registration {
    uint32_t pid;
    uint64_t ticket;  // held processes: which hold of that pid it answers
    PidFd process;    // the others: what a failed registration kills
  };
  // A new process on its way into the broker's watch map.
  struct Fresh {
    uint64_t ticket = 0;      // its registration in flight; 0 before the fork report
    bool held = false;        // stopped at its first stop until registered
    bool registered = false;  // answered before its first stop
  };

  void work();

  const std::string broker_;
  const std::shared_ptr<WrapperLog> log_;
  Tracees& tracees_;
  Completions& completions_;
  const std::atomic<bool>& stopping_;

  std::map<int, Fresh> fresh_;  // tracer thread only: processes not yet registered
  std::set<int> registered_;    // tracer thread only: processes the broker watches
  size_t inflight_ = 0;         // tracer thread only: registrations of held processes in flight

  base::Channel<Registration> registrations_;
  std::vector<std::jthread> workers_;
};

}  // namespace quorvance::supervisor
