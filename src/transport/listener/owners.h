#pragma once
// Session ownership: which peer key started which agent session remotely.
// Ownership routes that session's prompts to its owner's console and limits
// what a member peer sees in a session listing. Kept in memory only.

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "audit/entry.h"
#include "org/store/store.h"

namespace quorvance::transport::listener {

// 32 lower-case hex characters of fresh random bytes; "" when the random
// source fails.
std::string NewSessionID();

class OwnerTable {
 public:
  // Ignored for an empty id or a key that is not 32 bytes; replaces an
  // earlier owner.
  void Record(const std::string& session_id, std::string_view key);
  // The owner's 32-byte key, or nullopt.
  std::optional<std::string> Owner(const std::string& session_id) const;
  void Clear(const std::string& session_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> owners_;  // guarded by mu_
};

// An admin "Sessions.List" reply cut down to the rows that key owns, with
// "total" the number kept. An error reply passes unchanged; anything that
// does not decode gives an empty listing.
std::string FilterSessionsForMember(std::string_view reply, std::string_view key, const OwnerTable& owners);
// Rows of the listing; -1 when it does not decode.
int64_t SessionsCount(std::string_view reply);
// "<owner short fingerprint>(n),unowned(m)" sorted; "none" for no rows, "?"
// when the listing does not decode. For log lines only.
std::string SessionOwnersDigest(std::string_view reply, const OwnerTable& owners);

// The key is a signing key of an active member (false when the roster
// cannot be read).
bool PeerIsRosterMember(org::store::RosterStore* roster, std::string_view key);
// The key is an active member's transport key, a non-revoked device's
// transport key of one, or an active member's signing key.
bool PeerIsRosterMemberConn(org::store::RosterStore* roster, std::string_view key);

// The audit entry of a catalog event ("start", "paused", "end"), or nullopt
// for any other word. member_of gives the member id of a 32-byte key ("" when
// none).
std::optional<audit::Entry> SessionAuditEntry(const std::string& event, const std::string& session_id,
                                              const std::string& label, const std::string& provider,
                                              const std::string& owner, const std::string& agent_id,
                                              const std::function<std::string(std::string_view key)>& member_of);

}  // namespace quorvance::transport::listener
