#pragma once
// The daemon's own executable: its digest and machine description, and the
// staged replacement of it (chunks written at their offsets, then verified,
// trial-run, backed up, swapped in and the service restarted), with the
// rollback to the backup.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvance::update::daemon {

// Largest executable accepted, pushed or pulled.
inline constexpr int64_t kMaxBinaryBytes = int64_t{512} << 20;

struct DaemonUpdate {
  std::string update_id;
  std::string chunk;
  int64_t offset = 0;
  bool eof = false;
  bool probe = false;
  std::string sha256;
  bool no_restart = false;
};

struct DaemonUpdateResult {
  std::string update_id;
  std::string stage;  // "have", "received", "swapped", "restarting", "error"; "started", "done" for fetches
  bool ok = false;
  std::string error;
  int64_t have = 0;
};

base::Result<DaemonUpdate> DecodeUpdate(std::string_view payload);
std::string Encode(const DaemonUpdateResult& r);
DaemonUpdateResult Failed(std::string id, std::string error);

// Lower-case hex SHA-256 of the running executable as the kernel maps it
// (/proc/self/exe, so a file swapped in later is never mistaken for it),
// computed once per process; "" when it cannot be read. With stop given,
// the digest is given up (and "" returned) once stop ends, so a daemon's
// stop need not wait for the read of a large executable.
std::string SelfBinSha(const base::Context* stop = nullptr);
// {"arch":"amd64","binSha":...,"version":...}
std::string MachineInfo(std::string_view version);

// Copies src to dst + ".tmp" (mode), syncs and renames it onto dst.
base::Status CopyFileMode(const std::string& src, const std::string& dst, mode_t mode);
base::Result<std::string> Sha256File(const std::string& path);

// Finds the service unit ("quorvance", then "quorvance-serve") with
// `systemctl cat` and starts `systemctl restart` on it a second later in a
// process of its own session; fails when there is no unit or no process.
using RestartFn = std::function<base::Status()>;
base::Status RestartService(const base::Logger& log);

struct UpdaterOptions {
  std::string staging_dir;  // 0700, holds "quorvance.new"
  std::string exe_path;     // the installed executable that a swap replaces
  base::Duration trial_timeout = std::chrono::seconds(20);
  std::shared_ptr<audit::Appender> audit;  // may be null
  RestartFn restart;                       // empty: RestartService
  base::Logger log;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions o);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A final frame whose file is complete and closed, waiting to be
  // installed or dropped; no other transfer can start meanwhile.
  struct Staged {
    std::string id;
    std::string sha256;  // as verified, lower case
    int64_t size = 0;
    bool no_restart = false;
  };

  // Writes one frame. A final frame comes back as Staged once its digest
  // verified; everything else as the reply.
  struct Received {
    std::optional<DaemonUpdateResult> reply;
    std::optional<Staged> staged;
  };
  Received Receive(const DaemonUpdate& u);
  // Trial run, backup, swap, audit and restart of a staged file; actor is
  // who confirmed it.
  DaemonUpdateResult Install(const base::Context& ctx, const Staged& s, const std::string& actor,
                             const std::string& reason);
  // Drops a staged file (the operator declined); the reply carries error.
  DaemonUpdateResult Drop(const Staged& s, const std::string& error);
  // Receive, and for a final frame Install at once: the pull of an already
  // confirmed fetch.
  DaemonUpdateResult Step(const base::Context& ctx, const DaemonUpdate& u, const std::string& actor,
                          const std::string& reason);

  struct Backup {
    std::string path;
    std::string sha256;
    int64_t size = 0;
  };
  base::Result<Backup> FindBackup() const;
  DaemonUpdateResult Rollback(const base::Context& ctx, const std::string& actor);

  const std::string& ExePath() const { return o_.exe_path; }

 private:
  DaemonUpdateResult fail(const std::string& id, std::string_view word, std::string_view msg);
  void reset();  // mu_ held
  base::Status trialRun(const base::Context& ctx, const std::string& path, std::string_view what);
  DaemonUpdateResult restart(const std::string& id, std::string_view done_stage);

  const UpdaterOptions o_;
  const std::string staged_path_;

  std::mutex mu_;
  std::string id_;          // guarded by mu_: the transfer being received
  int fd_ = -1;             // guarded by mu_: its open staging file
  std::string path_;        // guarded by mu_: set while a transfer is staged
  bool finishing_ = false;  // guarded by mu_: a staged file awaits Install or Drop

  // Held across a backup and swap, and across a rollback's restore, so the
  // two never interleave on the executable.
  std::mutex swap_mu_;
};

}  // namespace quorvance::update::daemon
