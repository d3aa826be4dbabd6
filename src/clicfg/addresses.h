#pragma once
// The addresses the running daemon bound, recorded in the host-state
// directory ("addresses.json") so that clients need not guess: the approval
// address moves to the next free port when its own is taken.
//
// A client takes a recorded address only from a record the daemon wrote
// where the agents it supervises cannot write: the host-state directory of a
// daemon (QUORVANCE_STATE_DIR, else /var/lib/quorvance), or the copy the
// system daemon publishes for users who cannot read that directory. The
// per-user fallback state folder (~/.config/quorvance) is never read for it:
// the user's own agents can write there. The listener at a recorded address
// must belong to the record's owner.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::clicfg {

inline constexpr std::string_view kAddressesFile = "addresses.json";
// The system daemon's copy for users who cannot read its state directory:
// root's, readable by everyone, in a folder only root writes.
inline constexpr std::string_view kPublishedAddresses = "/run/quorvance-addresses.json";
inline constexpr std::string_view kSystemStateDir = "/var/lib/quorvance";

struct DaemonAddresses {
  std::string broker;  // broker API, host:port
  std::string auth;    // approval pages and the admin page, host:port
  std::string noise;   // the peer listener's configured address (noise_listen); empty when none
};

base::Status WriteDaemonAddresses(const std::string& path, const DaemonAddresses& a);
// Nothing when the file is missing, unreadable or not ours.
std::optional<DaemonAddresses> ReadDaemonAddresses(const std::string& path);

// A record a client may use: its addresses and its owner, whose listener the
// recorded broker must be.
struct Recorded {
  DaemonAddresses addrs;
  uid_t owner = 0;
  std::string path;
};

// The running daemon's record, or nothing with `why` saying what was
// looked at and why none could be used.
std::optional<Recorded> FindDaemonAddresses(std::string* why = nullptr);

// Where a client's broker address came from, and whose listener it must be.
struct BrokerTarget {
  std::string addr;            // host:port
  std::optional<uid_t> owner;  // the listener's required owner; none: root or this user (an address named by hand)
  bool recorded = false;       // taken from the daemon's record
  std::string note;            // without a usable record: what was looked at and what is used instead
};

// The broker for a client: the flag's value when given (the user's own
// choice), else the running daemon's record, else `fallback` (the launch
// file's broker address), which must then be held by root: nothing but the
// system daemon is taken for the daemon unasked.
BrokerTarget ClientBroker(const std::string& flag_value, bool flag_set, const std::string& fallback);

// The approval address for a client and whose listener it must be, as
// ClientBroker: the flag's value when given (root's or this user's), else
// the running daemon's record (its owner's), else `fallback`, root's.
BrokerTarget ClientAuth(const std::string& flag_value, bool flag_set, const std::string& fallback);

// addr (host:port) as a client dials it: a wildcard or empty host is
// reached on loopback.
std::string DialAddr(std::string addr);

// The approval address for a client: the flag's value when given, else the
// running daemon's recorded one, else the flag's default.
std::string ClientAuthAddr(const std::string& flag_value, bool flag_set);
// The broker address (host:port) for a client, the same way: a daemon
// started with --addr elsewhere is found through its record.
std::string ClientBrokerAddr(const std::string& flag_value, bool flag_set);
// As ClientBrokerAddr for flags that take a URL ("http://host:port").
std::string ClientBrokerURL(const std::string& flag_value, bool flag_set);

namespace detail {
// The record at path when it is safe to use: a regular file (no link) of
// root's, or of this user's when allow_user, writable by its owner alone,
// in folders up to the root that only root or the record's owner may change
// (a root folder with the sticky bit, such as /tmp, counts as unchangeable).
std::optional<Recorded> ReadRecord(const std::string& path, bool allow_user, std::string* why);
// FindDaemonAddresses with its places as parameters: state_env is
// QUORVANCE_STATE_DIR's value.
std::optional<Recorded> FindIn(const std::string& state_env, const std::string& system_dir,
                               const std::string& published, std::string* why);
}  // namespace detail

}  // namespace quorvance::clicfg
