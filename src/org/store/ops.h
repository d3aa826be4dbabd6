#pragma once
// The roster ops of the peer link, as functions of the request payload and
// the caller's identity that return the reply bytes: org.push (0x32),
// org.slice (0x33) and roster.pull (0x57). The peer listener sends each
// reply on the request's stream and op.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/log.h"
#include "org/store/store.h"

namespace quorvance::org::store {

// The largest reply one mux frame carries: a frame's payload limit on the
// peer link (the transport asserts that the two agree).
inline constexpr size_t kMaxReplyBytes = 64991;

// A roster whose pull reply exceeds one frame goes, to a puller that asks
// for them ({"part": n}), in numbered parts of this many compressed bytes:
// {"roster": base64 part, "part": n, "parts": count, "digest": hex SHA-256
// of the whole compressed roster}. A pull that asks for no part gets the
// one-frame form, or "roster too large".
inline constexpr size_t kRosterPartBytes = 46 * 1024;
// Bounds the compressed roster at 16 MiB, the cap of its decompressed form.
inline constexpr uint64_t kMaxRosterParts = (16u << 20) / kRosterPartBytes + 1;

// A slice request stamped further than this from now is refused.
inline constexpr int64_t kSliceRequestWindowSec = 300;

// Who sent a request: the peer's authenticated static key, and whether it is
// an admin peer (pinned in the daemon's peer store).
struct Caller {
  std::string key;
  bool admin = false;
};

struct PushResult {
  std::string reply;
  bool changed = false;
};

// Decodes, verifies and merges a pushed roster. Entries for enrolled and
// removed agents, members and machines go to audit (may be null). The merged
// roster is returned only to admin peers and organisation machines.
PushResult HandleOrgPush(RosterStore& store, std::string_view payload, const Caller& caller,
                         audit::Appender* audit, const base::Logger& logger, int64_t now);
std::string HandleOrgSlice(RosterStore& store, std::string_view payload, const Caller& caller,
                           const base::Logger& logger, int64_t now);
// Refuses callers that are neither admin peers nor organisation machines.
std::string HandleRosterPull(RosterStore& store, std::string_view payload, const Caller& caller,
                             const base::Logger& logger);

// One roster.pull exchange on an open link: request payload in, reply
// payload out.
using RosterRequest = std::function<base::Result<std::string>(std::string_view payload)>;
// Pulls a node's roster over request, part by part when the node sends it
// so (starting again when the roster changes between parts). The answer is
// a reply of the one-frame form: the whole roster, or the node's error.
base::Result<std::string> FetchRoster(const RosterRequest& request);

// The member named as actor of a push: the member behind the peer's key.
std::string RosterPushActor(std::string_view peer_key, const Roster& merged);
// Why a roster change was refused: its record could not be written.
inline constexpr std::string_view kRosterAuditUnwritable =
    "audit log cannot be written; refusing roster changes unrecorded";
// Appends an entry for each agent, member and machine the merge adds or
// removes; the first that cannot be written stops it with
// kRosterAuditUnwritable. A push's entries are written before its file.
base::Status EmitRosterDiff(audit::Appender* audit, std::string_view peer_key, const Roster& previous,
                            const Roster& merged);

}  // namespace quorvance::org::store
