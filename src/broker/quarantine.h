#pragma once
// The quarantine list: programs an approver quarantined. Their processes are
// refused every guarded action by the broker and their exec by the kernel,
// across restarts. Memory decides; "quarantine.json" (sealed when a sealer is
// given) is written before the kernel map is told, and reloaded into it at
// every start.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audit/entry.h"
#include "base/log.h"
#include "base/time.h"
#include "broker/server.h"
#include "enforcer/enforcer.h"
#include "seal/sealer.h"

namespace quorvance::broker {

// The associated-data label of the sealed file (28 bytes).
inline constexpr std::string_view kQuarantineLabel = "quorvance/quarantine.json/v1";
// Largest "quarantine.json" read at start.
inline constexpr size_t kMaxQuarantineFile = 8 << 20;

struct QuarantineEntry {
  std::string binary;
  std::string binary_hash;
  uint32_t pid = 0;  // 0: quarantined without a process
  base::Time quarantined_at{};
};

// The kernel side of the list.
class KernelMap {
 public:
  virtual ~KernelMap() = default;
  virtual base::Status AddQuarantineBinary(const std::string& path) = 0;
  virtual base::Status RemoveQuarantineBinary(const std::string& path) = 0;
};

// The kernel map over an enforcer's quarantine operations.
class EnforcerQuarantineMap final : public KernelMap {
 public:
  explicit EnforcerQuarantineMap(std::shared_ptr<enforcer::Enforcer> e) : e_(std::move(e)) {}
  base::Status AddQuarantineBinary(const std::string& path) override { return e_->QuarantineBinary(path); }
  base::Status RemoveQuarantineBinary(const std::string& path) override { return e_->UnquarantineBinary(path); }

 private:
  std::shared_ptr<enforcer::Enforcer> e_;
};

struct QuarantineHooks {
  // Sends a signal; returns 0 or an errno value. kill(2) when unset.
  std::function<int(pid_t pid, int sig)> sigkill;
  // The daemon's own pid; getpid() when 0.
  pid_t broker_pid = 0;
  // Directories whose programs are never quarantined (the kernel would
  // refuse them to every process of the host): the defaults when empty.
  // An entry ending in "*" covers every sibling with that prefix.
  std::vector<std::string> system_roots;
  // The list of login shells, also never quarantined; "/etc/shells" when empty.
  std::string shells_file;
};

class Quarantine final : public QuarantineCheck {
 public:
  // Loads path (empty: memory only) and copies it into the kernel map.
  // kernel, sealer and audit_log may be null.
  static base::Result<std::shared_ptr<Quarantine>> New(std::string path, std::shared_ptr<audit::Appender> audit_log,
                                                       base::Logger log, std::shared_ptr<KernelMap> kernel,
                                                       std::shared_ptr<seal::Sealer> sealer,
                                                       QuarantineHooks hooks = {});

  // Quarantines the program and kills pid (when above 0). Refuses the
  // daemon itself and system programs; nothing changes when saving fails.
  base::Status Add(uint32_t pid, const std::string& binary);
  bool IsQuarantined(uint32_t pid, const std::string& binary) const override;
  // Whether an entry was removed and the removal saved.
  bool Remove(const std::string& binary);
  // Sorted by path, byte order.
  std::vector<QuarantineEntry> List() const;
  size_t Count() const;

 private:
  Quarantine() = default;
  base::Status load();
  base::Result<std::string> unsealBytes(const std::string& data, bool* legacy) const;
  base::Status saveLocked();
  // Why the path may not be quarantined, or "".
  std::string systemProgram(const std::string& path) const;

  std::string path_;
  std::shared_ptr<audit::Appender> audit_;
  base::Logger log_;
  std::shared_ptr<KernelMap> kernel_;
  std::shared_ptr<seal::Sealer> sealer_;
  QuarantineHooks hooks_;
  std::string broker_exe_;  // "" when unreadable

  mutable std::shared_mutex mu_;                       // guards binaries_ and the file
  std::map<std::string, QuarantineEntry> binaries_;   // by path hash; guarded by mu_
};

// The broker's quarantine hook: quarantines the program of pid (the target
// is not used).
std::function<base::Status(int64_t pid, const std::string& target)> QuarantineHook(std::shared_ptr<Quarantine> q);

}  // namespace quorvance::broker
