#pragma once
// The exec gate: a tracee that has just exec'd a program that is neither
// trusted nor a system program stays stopped while the broker asks the
// operator, and is killed when refused.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "supervisor/tracees.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

// The trust list of the broker's policy view.
base::Result<std::set<std::string>> FetchTrust(const std::string& broker_addr);

class ExecGate {
 public:
  ExecGate(std::string broker_addr, std::string self_exe, std::shared_ptr<WrapperLog> log,
           std::set<std::string> trusted, Tracees& tracees, Completions& completions,
           const std::atomic<bool>& stopping);
  ~ExecGate() { Stop(); }
  ExecGate(const ExecGate&) = delete;
  ExecGate& operator=(const ExecGate&) = delete;

  // Starts keeping the trust list fresh from the broker.
  void Start();
  // Joins the refresh and the questions to the broker; the run's stopping
  // flag, which aborts the questions, is set first.
  void Stop();

  // pid has exec'd a new program: lets it run, kills it, or holds it for
  // the broker's answer.
  void HandleExec(int pid);
  // The broker's answer for an exec held by HandleExec.
  void Finish(const Completion& c);

 private:
  const std::string broker_;
  const std::string self_exe_;
  // This program as a file (device and inode of /proc/self/exe): the path
  // may name another program by the time a tracee execs it.
  struct stat self_file_ {};
  bool self_known_ = false;
  const std::shared_ptr<WrapperLog> log_;
  const std::vector<std::string> homes_;
  Tracees& tracees_;
  Completions& completions_;
  const std::atomic<bool>& stopping_;

  std::mutex mu_;  // guards trusted_, session_approved_
  std::set<std::string> trusted_;
  std::set<std::string> session_approved_;

  // One question to the broker per held exec: each is a stopped tracee.
  base::TaskGroup questions_{std::numeric_limits<size_t>::max()};
  std::mutex refresh_mu_;  // guards nothing: the refresh's timed wait only
  std::condition_variable_any refresh_cv_;
  std::jthread refresh_;
};

}  // namespace quorvance::supervisor
