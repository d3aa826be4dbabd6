/*
 * Remembers which peer key started which session and uses that table to cut a session listing down
 * to one key's rows, or to sum up its owners for a log line. The filter, the count and the digest
 * share one decoder, so they agree on what a valid listing is. The table sits behind a
 * reader-writer lock that is taken anew for each row looked up. The other functions test a key
 * against the roster and turn a session event into an audit entry.
 */
#include "transport/listener/owners.h"

#include <algorithm>
#include <mutex>
#include "base/jsonlib.h"
#include <vector>

#include <fmt/format.h>

#include "audit/log.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "org/roster.h"
#include "transport/peers/peers.h"

namespace quorvance::transport::listener {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kKeyBytes = 32;

// The decoded reply and its listing's rows, or nullopt.
struct Listing {
  // Kept whole so that the filter can replace "data" and leave the reply's other top-level fields
  // as they came.
  Json reply;
  Json rows;
};

std::optional<Json> decodeReply(std::string_view reply) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests for.
  Json j = Json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<Listing> decodeListing(std::string_view reply) {
  auto j = decodeReply(reply);
  if (!j) return std::nullopt;
  auto data = j->find("data");
  if (data == j->end() || data->is_null() || !data->is_object()) return std::nullopt;
  auto rows = data->find("sessions");
  Json list = Json::array();
  // A missing or null "sessions" counts as zero rows, not as a decoding failure, so SessionsCount
  // gives 0 for it and not -1.
  if (rows != data->end() && !rows->is_null()) {
    if (!rows->is_array()) return std::nullopt;
    list = *rows;
  }
  // "total" may be absent or null, but a value that is not an integer, such as "3" in quotes,
  // rejects the whole listing. Its number is not compared with the rows.
  if (auto t = data->find("total"); t != data->end() && !t->is_null() && !t->is_number_integer()) return std::nullopt;
  return Listing{std::move(*j), std::move(list)};
}

// Gives "" for a row that is not an object or whose id is missing or not a string; callers skip
// such rows, since no owner can be recorded under an empty id.
std::string rowID(const Json& row) {
  if (!row.is_object()) return "";
  auto id = row.find("id");
  if (id == row.end() || !id->is_string()) return "";
  return id->get<std::string>();
}

std::string emptyListing() { return R"({"data":{"total":0,"sessions":[]}})"; }

}  // namespace

std::string NewSessionID() {
  std::string b = crypto::RandomBytes(16);
  // A short read gives "" rather than a shorter id; 16 bytes become 32 hex characters.
  if (b.size() != 16) return "";
  return base::HexEncode(b);
}

void OwnerTable::Record(const std::string& session_id, std::string_view key) {
  if (session_id.empty() || key.size() != kKeyBytes) return;
  std::unique_lock lock(mu_);
  owners_[session_id] = std::string(key);
}

std::optional<std::string> OwnerTable::Owner(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = owners_.find(session_id);
  if (it == owners_.end()) return std::nullopt;
  // Returned as a copy, so the key stays valid after the lock is released and the entry is
  // replaced or cleared.
  return it->second;
}

void OwnerTable::Clear(const std::string& session_id) {
  if (session_id.empty()) return;
  std::unique_lock lock(mu_);
  owners_.erase(session_id);
}

std::string FilterSessionsForMember(std::string_view reply, std::string_view key, const OwnerTable& owners) {
  auto j = decodeReply(reply);
  if (!j) return emptyListing();
  // Only a non-empty string counts as an error; with "error":"" the reply goes on to be read as a
  // listing.
  if (auto e = j->find("error"); e != j->end() && e->is_string() && !e->get<std::string>().empty()) {
    return std::string(reply);
  }
  auto listing = decodeListing(reply);
  if (!listing) return emptyListing();
  Json kept = Json::array();
  for (const auto& row : listing->rows) {
    std::string id = rowID(row);
    if (id.empty()) continue;
    auto owner = owners.Owner(id);
    // A row with no recorded owner is dropped as well, so an empty table keeps nothing.
    if (owner && *owner == key) kept.push_back(row);
  }
  Json data = Json::object();
  // Read before the move below empties kept. The JSON type preserves insertion order, so "total"
  // is written ahead of "sessions".
  data["total"] = kept.size();
  data["sessions"] = std::move(kept);
  // Replaces the whole "data" object; a field beside "total" and "sessions" does not survive the
  // filter.
  listing->reply["data"] = std::move(data);
  try {
    return listing->reply.dump();
  } catch (const Json::exception&) {
    return emptyListing();
  }
}

int64_t SessionsCount(std::string_view reply) {
  auto listing = decodeListing(reply);
  if (!listing) return -1;
  // Counts rows without a usable id too, so the count can exceed what the digest adds up to.
  return static_cast<int64_t>(listing->rows.size());
}

std::string SessionOwnersDigest(std::string_view reply, const OwnerTable& owners) {
  auto listing = decodeListing(reply);
  if (!listing) return "?";
  std::map<std::string, int> counts;
  for (const auto& row : listing->rows) {
    std::string id = rowID(row);
    if (id.empty()) continue;
    auto owner = owners.Owner(id);
    // With b and c recorded for one key and q for none, the result is that key's fingerprint with
    // (2), then unowned(1).
    counts[owner ? peers::ShortFingerprint(*owner) : "unowned"]++;
  }
  if (counts.empty()) return "none";
  std::vector<std::string> parts;
  for (const auto& [label, n] : counts) parts.push_back(fmt::format("{}({})", label, n));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

bool PeerIsRosterMember(org::store::RosterStore* roster, std::string_view key) {
  if (!roster) return false;
  auto v = roster->Views();
  if (!v) return false;
  return org::IsMember(**v, key);
}

bool PeerIsRosterMemberConn(org::store::RosterStore* roster, std::string_view key) {
  if (!roster) return false;
  auto v = roster->Views();
  if (!v) return false;
  // The transport key is tried first; the signing-key test decides only when it finds no member.
  if (org::MemberByTransport(**v, key)) return true;
  return org::IsMember(**v, key);
}

std::optional<audit::Entry> SessionAuditEntry(const std::string& event, const std::string& session_id,
                                              const std::string& label, const std::string& provider,
                                              const std::string& owner, const std::string& agent_id,
                                              const std::function<std::string(std::string_view key)>& member_of) {
  audit::Entry e;
  if (event == "start") {
    e.kind = "session.start";
  } else if (event == "end") {
    e.kind = "session.end";
  } else if (event == "paused") {
    e.kind = "session.paused";
  } else {
    return std::nullopt;
  }
  e.agent_id = agent_id;
  e.scope = "session";
  e.target = provider;
  e.session_id = session_id;
  e.session_label = label;
  // The length is checked before decoding: 64 hex characters make a 32-byte key, while "root" or
  // 63 characters fall to the admin branch.
  auto key = owner.size() == 2 * kKeyBytes ? base::HexDecode(owner) : base::Result<std::string>(base::Fail("no key"));
  if (key && key->size() == kKeyBytes) {
    e.auth_kind = "member";
    std::string member = member_of ? member_of(*key) : "";
    // A key without a known member id is still entered as "member", with its short fingerprint as
    // the actor.
    e.actor = member.empty() ? peers::ShortFingerprint(*key) : audit::FormatActor(member, agent_id);
  } else {
    e.auth_kind = "admin";
  }
  return e;
}

}  // namespace quorvance::transport::listener
