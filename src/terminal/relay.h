#pragma once
// The remote terminal relay: each peer link may open terminals on this
// machine ("admin", "sandbox", and the kinds given to it), drive them with
// keystrokes, sizes and file drops, and receive their output, all as pushes
// on the link. Every terminal is the daemon's own `__pty-shell` helper with
// one shell line; its session is catalogued and owned by the opening key,
// admin consoles are audited.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "broker/catalog.h"
#include "terminal/wire.h"
#include "transport/listener/dispatch.h"
#include "transport/listener/owners.h"

namespace quorvance::terminal {

inline constexpr std::string_view kDropDir = "/var/lib/quorvance/drops";
// Where uploads land: "drops" in the host state folder when
// QUORVANCE_STATE_DIR names one (a daemon kept apart from the system's
// state writes nothing under /var/lib), else kDropDir.
std::string DropDir();
inline constexpr size_t kOutputChunk = 32768;
inline constexpr size_t kUploadLimit = 26214400;
// Keystrokes a terminal may have waiting for its program; past it the
// terminal is closed ("input overflow").
inline constexpr size_t kInputQueueBytes = 1 << 20;
// Uploads in progress on one link.
inline constexpr size_t kMaxUploads = 4;
// Refused push ids remembered per link (the oldest go first).
inline constexpr size_t kMaxRefusedPushes = 1024;
// Terminals one link, and one peer key over all its links, may hold at once:
// each is a helper, a shell and an agent, and their tasks. A terminal counts
// from its open until its program has been reaped.
inline constexpr size_t kMaxTerminalsPerLink = 16;
inline constexpr size_t kMaxTerminalsPerKey = 32;

// Variables of the daemon that no terminal inherits.
const std::vector<std::string>& SecretVariables();
// The daemon's environment without SecretVariables.
std::vector<std::string> InheritedEnvironment();

// The login shell line of an admin console: SHELL, or the first bash or sh
// found, followed by " -il".
std::string AdminShellCmd();
// "1h2m3s", "1m0s", "45s": a duration rounded to whole seconds.
std::string FormatConsoleDuration(std::chrono::nanoseconds d);
// Single-quotes a value for a shell line.
std::string ShellQuote(std::string_view v);
// 1 to 255 bytes, not "." or "..", no "/", "\" or "..".
bool SafeDropName(std::string_view name);
// Writes bytes to dir/session_id/name and gives the file's path, or the
// failure's text as the error. Uploads are the operator's files: the file is
// 0600 and both directories 0700, whatever the umask or their mode before.
base::Result<std::string> LandSessionDrop(const std::string& dir, const std::string& session_id,
                                          const std::string& name, std::string_view bytes);

struct PeerView {
  std::string key;  // the peer's static transport key
  bool admin = false;
  // Reaches the peer's own model server over this link; empty: each dial
  // fails.
  std::function<base::Result<std::shared_ptr<transport::mux::Stream>>(const base::Context&)> dial_inference;
};

// " --broker-addr '<addr>'", for a `run` line that must reach this daemon's
// broker; "" for an empty address (run's default).
std::string RunBrokerFlag(std::string_view broker_addr);
// "QUORVANCE_BROKER=http://<addr>", what the memory command asks; "" for
// an empty address.
std::string BrokerEnv(std::string_view broker_addr);

// The catalog's owner text of a peer: its 32-byte key in lower-case hex,
// "" for any other length.
std::string OwnerHex(std::string_view key);

// What an opened kind hands back to start its terminal.
struct Launch {
  std::string line;
  std::vector<std::string> env;  // the whole environment, later names win
  std::string session_id;        // "" for none
  bool sized = true;             // initial size and resize pipe
  enum class Exempt { kNone, kAdmin, kWrapper } exempt = Exempt::kNone;
  bool console = false;
  // Run in order when the terminal ends (or its start fails).
  std::vector<std::function<void()>> release;
};

// Opens one kind; an error's text is the refusal's reason. It releases
// whatever it made before failing.
using KindOpener = std::function<base::Result<Launch>(const base::Context& ctx, const PtyOpen& req,
                                                      const PeerView& peer)>;

struct Deps {
  std::shared_ptr<broker::SessionCatalog> catalog;        // null: nothing is catalogued
  std::shared_ptr<transport::listener::OwnerTable> owners;  // null: no owners kept
  std::shared_ptr<audit::Appender> audit;                 // null: consoles are not audited
  // The member id of a 32-byte key ("" when none); may be null.
  std::function<std::string(std::string_view key)> member_of;
  std::string self_exe;  // the helper's executable
  // This daemon's broker as a local `run` dials it (host:port); empty: the
  // default of `run`.
  std::string broker_addr;
  // Set when the daemon's broker does not listen: why. Sandboxed agents are
  // then refused.
  std::string broker_down;
  std::string drop_dir = DropDir();
  // The environment terminals start from; null: InheritedEnvironment.
  std::function<std::vector<std::string>()> base_env;
  // Whether the roster and grants, as they stand, still permit a peer that
  // is not an admin console the terminal it opened with open (the pty.open
  // as sent); null: terminals are not judged again after their open.
  std::function<bool(std::string_view key, std::string_view open)> permitted;
  // Kinds beyond "admin" and "sandbox".
  std::map<std::string, KindOpener, std::less<>> kinds;
  base::Logger log;
};

class Relay;
class TerminalQuota;

// One relay per peer link, made at the link's first terminal op and closed
// when the link ends.
class Relays {
 public:
  Relays(const base::Context& root, Deps deps);
  ~Relays() { Stop(); }
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  // The ops 'P' to 'T'.
  void Register(transport::listener::OpTable& t);
  // Ends every terminal and returns once every task has ended.
  void Stop();

  // The relay of one link, as the op handlers reach it (tests call it too).
  void Handle(const transport::listener::Request& r);

  // Judges every live terminal of a peer that is not an admin console
  // against Deps::permitted, on each roster change: those no longer
  // permitted end (the peer told "not permitted by your grants"). Gives
  // (peer key, stream id) of each ended.
  std::vector<std::pair<std::string, std::string>> Rejudge();

 private:
  void linkEnded(uint64_t id);

  const base::Context root_;
  const std::shared_ptr<const Deps> deps_;
  const std::shared_ptr<TerminalQuota> quota_;
  base::TaskGroup tasks_;
  struct Entry {
    std::shared_ptr<Relay> relay;
    base::Context::Registration on_end;
  };
  std::mutex mu_;
  bool stopped_ = false;                // guarded by mu_
  std::map<uint64_t, Entry> links_;     // guarded by mu_
};

}  // namespace quorvance::terminal
