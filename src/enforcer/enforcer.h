#pragma once
// The one contract through which the daemon, the broker and the command line
// drive kernel enforcement, and the record of a refused action.

#include <any>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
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

// What a file act does to its file. A kernel file event says which it was,
// and a file approval lets that access alone through: reading never writes,
// writing never deletes, renames or changes attributes.
enum class FileAccess : uint8_t { kNone = 0, kRead = 1, kWrite = 2, kCreate = 3, kDelete = 4, kAttr = 5 };

// "file.read", "file.write", "file.create", "file.delete", "file.attr"; empty
// for kNone.
std::string_view ScopeWord(FileAccess a);

// The access a file scope word names ("file.open" and "file.read" read,
// "file.unlink" deletes); kNone for any other word.
FileAccess AccessOfScope(std::string_view scope);

// The access a file approval of kind k covers when none is named: kFileOpen
// reads, kFileWrite writes, kFileDelete deletes.
FileAccess AccessOf(EventKind k, FileAccess named);

// One file as the kernel knows it: its device (the kernel's encoding, major
// above bit 20; 0: any), inode and change time. A program replaced at its
// name, or changed in place, is another.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

// The FileId of what path names now, following links, by inode and change
// time (device 0); nullopt when it cannot be read.
std::optional<FileId> FileIdOf(const std::string& path);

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
  // The user the process's session was started as, when the broker knows
  // it (set for its rules, never by the kernel); -1: not known.
  int64_t session_uid = -1;
  std::string target;
  std::string cwd;
  // Set when the kernel refused for good (no verdict changes it): the reason.
  std::string refused;
  base::Time at{};
  std::any raw;  // the decoded kernel record, for consumers that need it
  // For a file event: what the act did. The acting process's start (clock
  // ticks since boot, as /proc/<pid>/stat counts), 0 when unknown; for an
  // exec, the program's file when it was refused.
  FileAccess access{};
  uint64_t start_ticks = 0;
  std::optional<FileId> file;
  // The kernel's number of the acting thread's act (0: none): the verdict
  // goes to the wait of the call that made it, whichever pid it names.
  uint32_t act = 0;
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
  // The file access approved (kNone: the kind's own, AccessOf). The process
  // approved, by its start (0: read now), so that a later process given the
  // same pid gets nothing; for an exec, the file approved (nullopt: what the
  // path names now).
  FileAccess access{};
  uint64_t start_ticks = 0;
  std::optional<FileId> file;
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
  // Whether thread tid of process pid last made an event the daemon will
  // never see (lost to its tree's share of the kernel's ring, or of the
  // reader's backlog): a call of that thread refused and held at its exit
  // has then no verdict coming. False when the thread made none, or its
  // event is still on its way or being decided, or when it cannot be told.
  virtual bool ActEventLost(uint32_t /*pid*/, uint32_t /*tid*/) { return false; }
  // The number of thread tid of process pid's latest act that reached the
  // daemon's reader (Event::act); 0 when it made none, or its act was lost,
  // or it cannot be told.
  virtual uint32_t ThreadAct(uint32_t /*pid*/, uint32_t /*tid*/) { return 0; }
  // Whether the event of the act numbered act, which ThreadAct once gave,
  // has been lost since (the reader's backlog had no room for it).
  virtual bool ActLost(uint32_t /*act*/) { return false; }
  // Called, on the event reader's thread, with the number of each act whose
  // event is lost after the kernel sent it: its waits have no verdict
  // coming. It must return at once. Empty: none is called; once this
  // returns, the handler it replaced is not running and is not called
  // again. An enforcer that loses no numbered event never calls it.
  virtual void SetActLostHandler(std::function<void(uint32_t act)> /*handler*/) {}

  virtual TrustControl* AsTrust() { return nullptr; }
  virtual QuarantinePathControl* AsQuarantinePaths() { return nullptr; }
  virtual NetworkPolicyControl* AsNetworkPolicy() { return nullptr; }
};

}  // namespace quorvance::enforcer
