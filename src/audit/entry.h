#pragma once
// The audit record and the narrow interface by which components append it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvance::audit {

struct Entry {
  uint64_t seq = 0;
  base::Time at{};
  std::string kind;
  std::string agent_id;
  std::string scope;
  std::string target;
  std::string reason;
  std::string auth_kind;
  std::string actor;
  uint32_t pid = 0;
  std::string binary_hash;
  std::string session_id;
  std::string session_label;
  std::string prev_hash;
  std::string hash;
  std::string sig;
};

// Whether entries are being written: unrecorded counts the appends that
// failed since the last one that succeeded, so zero means healthy.
struct AppendHealth {
  uint64_t unrecorded = 0;
  std::string error;   // the last failed append's error
  base::Time since{};  // when the first of them failed
  // While unrecorded: the log's file and the mount point of the file system
  // that holds it (empty when not found), so that whoever is told of the
  // failure knows which disk to free.
  std::string path;
  std::string filesystem;
};

// What recording components need of the audit log. Seq, At, PrevHash, Hash
// and Sig of the given entry are replaced by the log.
class Appender {
 public:
  virtual ~Appender() = default;
  virtual base::Status Append(Entry e) = 0;
  // Entries that stand or fall together (all recorded or none). This form
  // appends them one by one, stopping at the first failure; an appender
  // that can write them at once does so.
  virtual base::Status AppendAll(std::vector<Entry> es) {
    for (auto& e : es) {
      if (auto st = Append(std::move(e)); !st) return st;
    }
    return {};
  }
  virtual AppendHealth Health() const { return {}; }

  base::Status Block(uint32_t pid, std::string target, std::string binary_hash, std::string scope,
                     std::string reason) {
    return Append(simple("block", pid, std::move(target), std::move(binary_hash), std::move(scope),
                         std::move(reason)));
  }
  base::Status Quarantine(uint32_t pid, std::string target, std::string binary_hash, std::string scope,
                          std::string reason) {
    return Append(simple("quarantine", pid, std::move(target), std::move(binary_hash), std::move(scope),
                         std::move(reason)));
  }

 private:
  static Entry simple(const char* kind, uint32_t pid, std::string target, std::string binary_hash,
                      std::string scope, std::string reason) {
    Entry e;
    e.kind = kind;
    e.pid = pid;
    e.target = std::move(target);
    e.binary_hash = std::move(binary_hash);
    e.scope = std::move(scope);
    e.reason = std::move(reason);
    return e;
  }
};

}  // namespace quorvance::audit
