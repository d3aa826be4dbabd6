#pragma once
// The organisation roster's records. Every record is a CBOR map with text
// keys; a field that is not omitted when empty keeps three states (absent,
// written as null; empty; non-empty), because signatures are checked over
// bytes re-derived from decoded records and so those states must survive a
// decode and an encode. Such fields are std::optional here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::org {

// A three-state byte string: nullopt is absent (null on the wire).
using Bytes = std::optional<std::string>;
// A three-state list: nullopt is absent (null on the wire).
template <class T>
using List = std::optional<std::vector<T>>;

inline std::string_view View(const Bytes& b) { return b ? std::string_view(*b) : std::string_view(); }
template <class T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> kEmpty;
  return l ? *l : kEmpty;
}
// Two key references are equal when they hold the same bytes.
inline bool Equal(std::string_view a, std::string_view b) { return a == b; }
bool ListHasKey(const List<Bytes>& keys, std::string_view key);

// Fixed error values; callers compare them by identity.
inline constexpr base::Sentinel kErrOrgMismatch{"org: roster org mismatch"};
inline constexpr base::Sentinel kErrSignerNotAuthorized{"org: signer not authorized"};
inline constexpr base::Sentinel kErrRootThreshold{"org: root threshold not met"};
inline constexpr base::Sentinel kErrBadSignature{"org: bad signature"};
inline constexpr base::Sentinel kErrIDMismatch{"org: id does not match content"};
inline constexpr base::Sentinel kErrMalformedSigner{"org: malformed signer key"};
inline constexpr base::Sentinel kErrExpired{"org: expired"};
inline constexpr base::Sentinel kErrNotLiveAdmin{"org: signer is not a live admin"};
inline constexpr base::Sentinel kErrOutsideScope{"org: resource outside admin scope"};
inline constexpr base::Sentinel kErrUnknownTombKind{"org: unknown tombstone kind"};

struct KeySet {
  List<Bytes> keys;
  int64_t threshold = 0;
  bool Contains(std::string_view key) const { return ListHasKey(keys, key); }
};

struct Sig {
  Bytes signer;
  Bytes sig;
};

struct Org {
  std::string id;
  KeySet root;
  std::string name;
  int64_t created_at = 0;
};

struct AdminCert {
  std::string id;
  std::string org;
  Bytes admin;
  std::string name;
  List<std::string> scope;
  int64_t issued_at = 0;
  int64_t not_after = 0;
  List<Sig> sigs;

  bool Covers(std::string_view resource) const;
  bool Expired(int64_t now) const { return not_after != 0 && now >= not_after; }
};

struct Grant {
  std::string id;
  std::string org;
  List<Bytes> subject;
  std::string team;  // omitted when empty
  std::string role;
  List<std::string> resources;
  std::string assurance;
  int64_t issued_at = 0;
  int64_t not_after = 0;
  Bytes issued_by;
  std::string sig;  // omitted when empty

  bool Expired(int64_t now) const { return not_after != 0 && now >= not_after; }
};

struct Tomb {
  std::string target;
  std::string kind;
  int64_t at = 0;
  List<Sig> sigs;
};

struct Member {
  std::string id;
  std::string name;
  std::string email;  // omitted when empty
  List<Bytes> keys;
  std::string transport;  // omitted when empty
  int64_t updated_at = 0;
  Bytes updated_by;
  std::string sig;  // omitted when empty
};

struct Team {
  std::string id;
  std::string name;
  List<std::string> members;
  int64_t updated_at = 0;
  Bytes updated_by;
  std::string sig;
};

struct Machine {
  std::string label;
  std::string name;
  Bytes key;
  std::string addr;
  std::string relay_url;
  std::string relay_cert;
  bool relay_leader = false;
  std::string vault_url;
  std::vector<std::string> inference_models;
  std::vector<std::string> companion_inference;
  std::vector<std::string> inference_pool;
  std::string inference_name;
  bool pending = false;
  int64_t updated_at = 0;
  Bytes updated_by;
  std::string sig;
};

struct Agent {
  std::string id;
  std::string org;
  std::string name;
  std::string owner;
  Bytes agent_key;
  bool disabled = false;
  std::string memory;
  std::vector<std::string> memory_teams;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  Bytes updated_by;
  std::string sig;
};

struct Device {
  std::string id;
  std::string member;
  Bytes transport;
  std::string label;
  std::string os;
  bool approval_route = false;
  std::string approval_method;
  bool revoked = false;
  int64_t added_at = 0;
  int64_t updated_at = 0;
  Bytes updated_by;
  std::string sig;
};

// Action or operation name -> method words.
using MethodMap = std::map<std::string, List<std::string>>;

struct OrgPolicy {
  std::string id;
  std::string org;
  bool require_unlock_after_quit = false;
  bool require_tap_to_quit = false;
  bool require_pinned_mofn = false;
  int64_t deferral_sync_window_sec = 0;
  int64_t deferral_max_pending_sec = 0;
  std::vector<std::string> deferral_scopes;
  MethodMap approval_methods;
  MethodMap capability_methods;
  std::vector<std::string> sign_in_methods;
  bool roster_mesh = false;
  int64_t issued_at = 0;
  Bytes issued_by;
  std::string sig;
};

struct BaselineEntry {
  std::string value;
  std::string verdict;
  std::string category;
  std::string scope;
  std::string lock;
  std::string min_authority;
};

struct PolicyBaseline {
  std::string id;
  std::string org;
  std::vector<BaselineEntry> entries;
  std::vector<std::string> profiles;
  int64_t issued_at = 0;
  Bytes issued_by;
  std::string sig;
};

struct PolicyRule {
  std::string id;
  std::string org;
  std::string value;
  std::string verdict;
  std::string category;
  std::string scope;
  std::string lock;
  bool deleted = false;
  int64_t issued_at = 0;
  Bytes issued_by;
  std::string sig;
  std::vector<Sig> sigs;
  bool proposed = false;
};

struct SliceRequest {
  Bytes member;
  int64_t at = 0;
  std::string sig;

  base::Status Sign(std::string_view private_key);
  base::Status Verify() const;
  base::Result<std::string> Encode() const;
};

// JSON only: one row of the capability table.
struct CapEntry {
  std::string op;
  std::vector<std::string> allowed;
  std::vector<std::string> satisfy;
};

struct Roster;

// Admin key bytes -> certificate.
using AdminMap = std::map<std::string, AdminCert, std::less<>>;

struct Roster {
  Org org;
  List<AdminCert> admins;
  List<Grant> grants;
  List<Tomb> tombs;
  List<Member> members;
  List<Team> teams;
  List<Machine> machines;
  std::vector<Agent> agents;
  std::vector<OrgPolicy> policies;
  std::vector<PolicyBaseline> baselines;
  std::vector<PolicyRule> rules;
  std::vector<Device> devices;
};

// Word tables. A role or lock outside its table has no level (0).
int RoleLevel(std::string_view role);
int LockRank(std::string_view lock);
bool KnownTombKind(std::string_view kind);

}  // namespace quorvance::org
