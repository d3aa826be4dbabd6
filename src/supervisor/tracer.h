#pragma once
// The tracer loop: reaps the tree's stops and hands each to the component
// that owns it (registration, exec gate, refused-call retry), and takes
// back what their workers answer.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "supervisor/exec_gate.h"
#include "supervisor/registrar.h"
#include "supervisor/retrier.h"
#include "supervisor/tracees.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

class Tracer {
 public:
  Tracer(std::string broker_addr, int root, std::string self_exe, std::shared_ptr<WrapperLog> log,
         ExecLists lists, bool filtered);
  ~Tracer() { Stop(); }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Starts the components' standing threads.
  void StartBackground();
  // Runs until the root ends; returns its exit status. interrupt_fd, when
  // not -1, turns readable when the operator interrupts the run.
  int Loop(int sigfd, int interrupt_fd = -1);
  // Stops the components and joins their threads. Idempotent.
  void Stop();
  // The root stopped after its first exec: puts it through the exec gate,
  // which resumes it.
  void GateRoot(int pid);
  uint64_t SyscallStops() const { return syscall_stops_; }

 private:
  bool reap(pid_t pid, int status, int* root_exit);
  void handleStop(int pid, int status);
  void finishCompletion(const Completion& c);
  // The operator's signal while execs wait for a person: the waits are
  // withdrawn and those execs refused, so the run does not sit out the
  // prompt.
  void withdraw(int sig);
  // Whether a worker may still hand something back: then the loop must
  // watch for completions as well as for stops.
  bool awaitingWorkers() const { return !tracees_.held.empty() || registrar_.InFlight(); }

  const std::shared_ptr<WrapperLog> log_;
  // Set first at the stop: the workers' HTTP calls and waits abort on it.
  std::atomic<bool> stopping_{false};
  Tracees tracees_;
  Completions completions_;
  Registrar registrar_;
  ExecGate exec_gate_;
  Retrier retrier_;
  uint64_t syscall_stops_ = 0;  // tracer thread only
  // The signal the root's own withdrawn exec was refused for: the run ends
  // with the status that signal gives. Tracer thread only.
  int root_withdrawn_for_ = 0;
};

}  // namespace quorvance::supervisor
