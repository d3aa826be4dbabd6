#pragma once
// The duzo data service: per watched program a task that makes sure the
// program can run, runs it, turns its output lines into rows and keeps the
// newest of them; the watched set survives restarts in a flag file. Rows
// are kept as encoded JSON objects, as every reader wants them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "duzodata/push.h"
#include "duzodata/runs.h"

namespace quorvance::duzodata {

// Whether program's object lets it run now, and why not.
using ValidFn = std::function<std::pair<bool, std::string>(const std::string& program)>;
using ProvisionFn = std::function<base::Status(const base::Context& ctx, const std::string& program)>;
// Ends the runs of program that duzo still lists from before.
using ReconcileFn = std::function<void(const std::string& program)>;
// The row an output line makes (an encoded JSON object), or nothing.
using ParseFn = std::function<std::optional<std::string>(std::string_view line, int64_t now)>;

struct ProgramSpec {
  std::string name;
  ParseFn parse;
};

// The four programs of the table, each line parsed by its program's
// parser and the row encoded as RowJson gives it.
std::vector<ProgramSpec> TablePrograms();

inline constexpr size_t kMaxRows = 300;
inline constexpr char kNotAProgram[] = "not a duzo data program: ";

struct Options {
  std::string flag_path;
  // The programs that may be watched; no other name is.
  std::vector<ProgramSpec> programs;
  SpawnFunc spawn;  // one run, ended when its context is
  ValidFn valid;          // may be empty: every program can run
  ProvisionFn provision;  // may be empty: nothing is built
  ReconcileFn reconcile;  // may be empty
  // How long an invalid program waits before its next check, and a run
  // before the next one.
  base::Duration recheck = std::chrono::seconds(30);
  base::Duration rerun = std::chrono::seconds(2);
  // Unix seconds; empty: the clock.
  std::function<int64_t()> now;
};

class Service {
 public:
  // Watches the programs the flag file names; their tasks are running when
  // this returns.
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // On: watches program (a known name, blanks around it ignored). Off:
  // ends its watch, or every watch for an empty name. The flag file then
  // holds the watched set; its write error is the result.
  base::Status SetWatch(const std::string& program, bool on);
  // Every watched program at once, or one program (the name as passed).
  // With a positive max_bytes the text holds only the newest rows that
  // keep it within max_bytes. With shown, every program it refuses is
  // left out of the whole answer, as if it were not watched.
  base::Result<std::string> Data(size_t max_bytes = 0, const std::function<bool(std::string_view)>& shown = {});
  base::Result<std::string> DataFor(const std::string& program, size_t max_bytes = 0);
  // From now on every row is also buffered and handed to publish every
  // period, per program, outside every lock. Once; a missing function is
  // ignored.
  void SetPublisher(PublishFn publish, base::Duration period = std::chrono::milliseconds(400));
  // Ends every task (the flag file stays as it is). Idempotent.
  void Close();

 private:
  struct Watch;

  const ProgramSpec* find(std::string_view name) const;
  base::Status start(const std::string& name);
  void loop(const std::shared_ptr<Watch>& w);
  bool startProvision(const std::shared_ptr<Watch>& w);
  // Degraded with the reason: the last failed build, a build under way or why.
  void markInvalid(const std::shared_ptr<Watch>& w, bool building, const std::string& why);
  void setDegraded(const std::shared_ptr<Watch>& w, bool degraded, std::string reason);
  void readRun(const std::shared_ptr<Watch>& w, RunStream& run);
  void append(const std::shared_ptr<Watch>& w, std::string row);
  base::Status persist();
  void flushLoop(base::Duration period);
  int64_t now() const;

  const Options o_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;  // guarded by mu_, as is every field of a watch
  PublishFn publish_;                                      // guarded by mu_
  std::shared_ptr<PushBuf> pending_;                       // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_

  // Ended by Close: the flush task's life.
  base::Context life_;
  base::CancelFunc end_life_;

  // Two writers of the flag file write in turn, each the set of its moment.
  std::mutex persist_mu_;

  // Watch loops and provisioning tasks; a stopped watch's loop ends on its own.
  base::TaskGroup tasks_{64};
  std::jthread flush_;
};

}  // namespace quorvance::duzodata
