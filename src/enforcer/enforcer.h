#pragma once
// The one contract through which the daemon, the broker and the command line
// drive kernel enforcement, and the record of a refused action.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvance::enforcer {

enum class EventKind : uint8_t {
  kExec = 1,
  kFileOpen = 2,
  kFileWrite = 3,
  kFileDelete = 4,
  kNetConnect = 5,
  kSignal = 6,
  kPtrace = 7,
  kSocketCreate = 8,
  kFdPass = 9,
  kBpf = 10,
  // What a watched process may never do (mounts, kernel code, raw memory,
  // looking into the daemon): logged, never decided.
  kProtect = 12,
};

// "exec", "file.open", ... and "unknown" for any other value.
std::string_view String(EventKind k);

enum class Decision : uint8_t { kUndecided = 0, kAllow = 1, kDeny = 2 };
// "allow", "deny", "undecided".
std::string_view String(Decision d);

struct Event {
  std::string id;
  EventKind kind{};
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string process;
  std::vector<std::string> proc_args;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string target;
  std::string cwd;
  // Set when the kernel refused for good (no verdict changes it): the reason.
  std::string refused;
  base::Time at{};
  std::any raw;  // the decoded kernel record, for consumers that need it
};

using EventPtr = std::shared_ptr<Event>;
using EventChannel = base::Channel<EventPtr>;

// A pre-authorisation refused because its tree holds its share of the
// kernel's room, or only the room kept for trees with few is left.
inline constexpr base::Sentinel kErrPreauthShare{"share:preauth"};

struct PreAuth {
  int64_t pid = 0;
  EventKind kind{};
  std::string target;
  base::Time expires_at{};
  std::string reason;
  // The broker's session of the process, when the caller knows it: the
  // session's processes share one share of the kernel's room.
  std::string session_id;
};

// Optional operations; an enforcer offers them through the As* accessors.
class TrustControl {
 public:
  virtual ~TrustControl() = default;
  virtual base::Status Trust(const std::vector<std::string>& targets) = 0;
  virtual base::Status Untrust(const std::vector<std::string>& targets) = 0;
};

class QuarantinePathControl {
 public:
  virtual ~QuarantinePathControl() = default;
  virtual base::Status QuarantinePath(const std::string& path) = 0;
  virtual base::Status UnquarantinePath(const std::string& path) = 0;
  // Whether the kernel refuses opens of path as quarantined. It reports no
  // event for them, so no verdict follows such a refusal.
  virtual bool PathQuarantined(const std::string& path) = 0;
};

class NetworkPolicyControl {
 public:
  virtual ~NetworkPolicyControl() = default;
  // Called in exactly this order at start and after every configuration change.
  virtual void UpdateNetworkDeny(const std::vector<std::string>& host_globs) = 0;
  virtual void UpdateNetworkAllow(const std::vector<std::string>& host_globs) = 0;
  virtual void EvictAllowedFromDeny(const std::vector<std::string>& host_globs) = 0;
  virtual void SetDNSContainment(bool on) = 0;
};

class Enforcer {
 public:
  virtual ~Enforcer() = default;

  // Detaches everything; safe to call more than once.
  virtual base::Status Close() = 0;
  virtual base::Status PreAuthorize(const PreAuth& p) = 0;
  virtual base::Status QuarantineBinary(const std::string& path) = 0;
  virtual base::Status Respond(const std::string& event_id, Decision d) = 0;
  virtual base::Status SetStopProtect(bool on) = 0;
  // Begins reporting events on `events` until ctx ends.
  virtual base::Status Start(const base::Context& ctx, std::shared_ptr<EventChannel> events) = 0;
  virtual base::Status Unlock(base::Duration window) = 0;
  virtual base::Status UnquarantineBinary(const std::string& path) = 0;
  virtual base::Status Unwatch(uint32_t pid) = 0;
  virtual base::Status Watch(uint32_t pid) = 0;
  // Whether the kernel holds pid as watched, also when it left its tree; an
  // enforcer that cannot tell says false.
  virtual bool IsWatched(uint32_t) { return false; }
  // Tags the root of a run session and its supervisor with the session, so
  // that a watched process signals only processes of its own session and
  // never a supervisor. An enforcer without kernel sessions does nothing.
  virtual base::Status MarkSession(uint32_t /*root*/, uint32_t /*supervisor*/, const std::string& /*session_id*/) {
    return base::Ok();
  }
  // The session whose mark the kernel keeps on pid (given by MarkSession
  // and carried into every process forked from it, orphans included);
  // empty for a process of none, a supervisor, or an enforcer without
  // kernel sessions.
  virtual std::string SessionOf(uint32_t /*pid*/) { return ""; }
  // As Watch, for a process that is no new session's root: one the kernel
  // watches already (carried into its tree's watch at fork) keeps its
  // entry, and a new entry is taken only below the room of the watch maps
  // kept for new sessions; past it, an error. An enforcer without such room
  // watches as Watch does.
  virtual base::Status WatchWatched(uint32_t pid) { return Watch(pid); }

  virtual TrustControl* AsTrust() { return nullptr; }
  virtual QuarantinePathControl* AsQuarantinePaths() { return nullptr; }
  virtual NetworkPolicyControl* AsNetworkPolicy() { return nullptr; }
};

}  // namespace quorvance::enforcer
