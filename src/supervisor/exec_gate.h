#pragma once
// The exec gate: a tracee that has just exec'd a quarantined program is
// killed; one that has exec'd a program (or a script) that is neither
// trusted nor a system program stays stopped while the broker asks the
// operator, and is killed when refused.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "supervisor/exec_path.h"
#include "supervisor/tracees.h"
#include "supervisor/wrapper_log.h"

namespace quorvance::supervisor {

// Programs listed by path: each entry is known by its text, by the path
// its links resolve to, and by its file, so another name of a listed
// program (a link, a hard link, another directory's name) is listed too.
struct ProgramList {
  size_t entries = 0;
  std::set<std::string> paths;
  std::set<FileId> files;
  // Resolves the entry on this host now.
  void Add(const std::string& entry);
  bool Has(const std::string& path, const FileId& id) const { return paths.contains(path) || files.contains(id); }
};

// The lists of the broker's policy view that the exec gate applies.
struct ExecLists {
  ProgramList trusted;
  ProgramList quarantined;
};
base::Result<ExecLists> FetchExecLists(const std::string& broker_addr);

class ExecGate {
 public:
  ExecGate(std::string broker_addr, std::string self_exe, std::shared_ptr<WrapperLog> log,
           ExecLists lists, Tracees& tracees, Completions& completions,
           const std::atomic<bool>& stopping);
  ~ExecGate() { Stop(); }
  ExecGate(const ExecGate&) = delete;
  ExecGate& operator=(const ExecGate&) = delete;

  // Starts keeping the lists fresh from the broker.
  void Start();
  // Joins the refresh and the questions to the broker; the run's stopping
  // flag, which aborts the questions, is set first.
  void Stop();

  // pid has exec'd a new program: lets it run, kills it, or holds it for
  // the broker's answer.
  void HandleExec(int pid);
  // The broker's answer for an exec held by HandleExec.
  void Finish(const Completion& c);
  // The operator interrupted the run while the exec pid holds under ticket
  // waited: the broker's prompts about pid are withdrawn, then its question
  // ends at once and posts a refusal. In that order: the daemon hears of
  // the withdrawal before the request hangs up (or the run ends), which
  // would read as the run gone and its session ended.
  void Withdraw(uint64_t ticket, int pid);
  // Holds pid (stopped) under ticket while the refusal of target is
  // recorded with the broker, then posts a refusal of that kind for it.
  void RecordRefusal(int pid, uint64_t ticket, Completion::Kind kind, const std::string& target,
                     const std::string& reason);
  // The quarantined program an exec refused by the kernel named (name and
  // dirfd as tid gave them); empty when it named none or cannot be found.
  std::string QuarantinedExec(int tid, const std::string& name, int dirfd);

 private:
  bool quarantined(const TraceeFile& f);
  // Whether f is the dynamic loader, by its name or as one of the host's.
  bool isLoader(const TraceeFile& f) const;
  // The program the dynamic loader pid runs as is asked to load, found as
  // pid finds it.
  base::Result<TraceeFile> loadedProgram(int pid) const;
  // Whether the file runs without asking: trusted, a system program, the
  // supervisor's own tool server, or approved earlier in this run.
  bool passes(int pid, const TraceeFile& f);

  // An approval holds for the file as it was approved.
  using Approval = FileVersion;
  static Approval approvalOf(const TraceeFile& f) { return VersionOf(f); }
  struct Ask {
    std::string path;
    Approval approval;
  };
  // Asks the broker about each file in turn (a person when its rules say
  // so), remembering each approval for the run; false at the first refusal.
  // False once one is refused, or the question is withdrawn. cancel_fd
  // turns readable when cancelled() does.
  bool askEach(int pid, const std::vector<Ask>& ask, const std::function<bool()>& cancelled, int cancel_fd,
               const std::function<bool()>& withdrawn);

  const std::string broker_;
  const std::string self_exe_;
  // This program as a file (of /proc/self/exe): the path may name another
  // program by the time a tracee execs it.
  std::optional<FileId> self_file_;
  const std::shared_ptr<WrapperLog> log_;
  const std::vector<std::string> homes_;
  // The user the session runs as (this process's): 0 for root, -1 when its
  // ids name no one user.
  const int64_t session_uid_;
  const std::set<FileId> loaders_;
  Tracees& tracees_;
  Completions& completions_;
  const std::atomic<bool>& stopping_;
  std::mutex mu_;  // guards lists_, session_approved_, withdrawn_, wakes_
  std::set<uint64_t> withdrawn_;  // tickets whose questions end at once
  // The questions running, by ticket: an eventfd written to end the
  // request in flight (withdrawn, or the run stops); -1 when none could be
  // made.
  std::map<uint64_t, int> wakes_;
  ExecLists lists_;
  std::set<Approval> session_approved_;

  // One question to the broker per held exec: each is a stopped tracee.
  base::TaskGroup questions_{std::numeric_limits<size_t>::max()};
  std::mutex refresh_mu_;  // guards nothing: the refresh's timed wait only
  std::condition_variable_any refresh_cv_;
  std::jthread refresh_;
};

}  // namespace quorvance::supervisor
