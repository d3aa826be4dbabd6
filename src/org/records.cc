/*
 * Compares keys by their bytes, matches resources against an admin certificate's scope, and turns
 * role and lock words into numbers that can be ordered.
 */
#include "org/records.h"

namespace quorvance::org {

bool ListHasKey(const List<Bytes>& keys, std::string_view key) {
  for (auto& k : Items(keys)) {
    if (View(k) == key) return true;
  }
  return false;
}

bool AdminCert::Covers(std::string_view resource) const {
  // Absent and empty scopes both mean no restriction, so the loop dereferences scope only when it
  // is present.
  if (Items(scope).empty()) return true;
  for (auto& s : *scope) {
    if (resource == s) return true;
    // The ':' check keeps matches on segment borders: scope "a:b" covers "a:b:c" but not "a:bc".
    if (resource.size() > s.size() && resource.starts_with(s) && resource[s.size()] == ':') return true;
  }
  return false;
}

int RoleLevel(std::string_view role) {
  if (role == "policy:read") return 1;
  if (role == "policy:propose") return 2;
  if (role == "policy:apply") return 3;
  if (role == "policy:admin") return 4;
  return 0;
}

int LockRank(std::string_view lock) {
  if (lock == "locked") return 1;
  if (lock == "pinned") return 2;
  return 0;
}

bool KnownTombKind(std::string_view kind) {
  return kind == "admin" || kind == "member" || kind == "team" || kind == "machine" || kind == "agent" ||
         kind == "grant" || kind == "resign";
}

}  // namespace quorvance::org
