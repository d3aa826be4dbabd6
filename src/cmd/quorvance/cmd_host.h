#pragma once
// Bodies of the host commands (`status`, `doctor`), with the machine, the
// state files and the terminal passed in so tests can run them on fixtures.

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "cmd/quorvance/cli.h"
#include "paths/paths.h"
#include "posture/host.h"

namespace quorvance::cmd {

// The state files `status` reads.
struct StatusFiles {
  std::string credentials;      // the passkey store of `register` (browser passkeys)
  std::string seal_credential;  // the hardware key that seals the configuration
  std::string daemon_identity;  // host state "transport-identity"
  std::string daemon_peers;     // host state "peers.yaml"
  base::Result<std::string> bridge_identity;  // the bridge's own "transport-identity"
  base::Result<std::string> bridge_peers;     // the bridge's own "peers.yaml"
  std::string running_enforcer;               // host state "enforcer.json", read only while the daemon runs
  std::string unseal_wait;                    // host state "unseal-wait.json", while a start waits for the passkey
  std::string config;                         // host state "config.yaml", beside its sealed bundle once sealed
  // The user the running daemon's broker listens as, when one is found.
  std::optional<uid_t> daemon_uid;
  // With no wait record this user can read: the address of the record the
  // daemon serves on the launch file's approval address, when root or this
  // user listens there (a start that waits for the passkey unseal). Empty
  // otherwise.
  std::string unseal_wait_addr;
  std::optional<base::Time> unseal_wait_until;  // as the daemon's approval page gave it
  // The enforcer the running daemon's broker reports ("linux", "noop"), for
  // a user who cannot read the daemon's own record of it.
  std::string daemon_enforcer;
};

// A daemon start that waits for the passkey unseal, as this user can see
// it: from the daemon's record of the wait (its state folder, then the
// system one), else as the daemon serves that record on the launch file's
// approval address.
struct SeenUnsealWait {
  std::string url;                    // where the operator unseals
  std::optional<base::Time> until;    // from the record
  std::string record;                 // the record's path; empty: served on the launch file's address
  std::optional<uid_t> uid;           // seen from the launch file: who listens there
};
std::optional<SeenUnsealWait> FindUnsealWait(base::Time now);
// "waits for the passkey unseal at URL (until T)", or "" when none is seen.
std::string UnsealWaitText(base::Time now);
std::string UnsealWaitText(const SeenUnsealWait& w);
// The wait's admin page address when the token may go there: a loopback
// http://host:port/admin whose listener is root's or this user's.
std::optional<std::string> WaitAdminURL(const SeenUnsealWait& w);

// daemon_running asks the daemon whether it runs (absent: it does not); it is
// called once, after the flags parsed. broker_down, when given, says why the
// daemon's broker does not listen (empty when nothing says so).
// audit_degraded, when given, says why the running daemon's audit log is
// not being written (empty while it is).
int StatusBody(const posture::Host& h, const Args& args, const StatusFiles& files, std::ostream& out,
               bool terminal, base::Time now, const std::function<bool()>& daemon_running = {},
               const std::function<std::string()>& broker_down = {},
               const std::function<std::string()>& audit_degraded = {});

// GET /v0/health on the broker address of the launch configuration (its
// default when there is none), answered 200 within 300 ms by a listener of
// root or of this user.
bool BrokerAnswersHealth();

// What the broker's health answer says of a degraded audit log ("N entries
// not recorded since T: error"); empty when it says nothing or is not had.
std::string BrokerAuditDegraded();

// When a user other than root or this one holds the port of the launch
// configuration's broker address: "its port ADDR is held by uid N". Empty
// otherwise.
std::string BrokerPortHeldByOther();

// The user whose listener holds the broker's address (as BrokerPortHeldByOther
// finds it), when one does and it is the daemon's: root's, or the owner of
// the daemon's record (never another user's listener there).
std::optional<uid_t> DaemonUID();

// Whether a daemon holds the host-state directory (it runs, whether or not
// its broker listens).
bool DaemonHoldsStateLock();

// broker_down as for StatusBody: a non-empty answer adds a failed check.
int DoctorBody(const posture::Host& h, const Args& args, std::istream& in, std::ostream& out, bool colour,
               const std::function<std::string()>& broker_down = {});

// A file of the host-state directory.
inline std::string StateFile(std::string_view name) { return paths::File(name); }

// The bridge's per-user state file: $HOME/.config/quorvance/bridge/<name>.
base::Result<std::string> BridgeStateFile(std::string_view name);

}  // namespace quorvance::cmd
