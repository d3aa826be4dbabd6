// Organisation policy settings, rule locks and the rules in force.
#include <algorithm>

#include "org/roster.h"
#include "org/sign.h"

namespace quorvance::org {

namespace {

// Takes a pointer to member so that one loop serves the boolean settings below. A single policy
// with the flag set is enough, so another policy cannot switch it off; an empty policy list gives
// false.
bool anyPolicy(const Roster& r, bool OrgPolicy::*flag) {
  for (auto& p : r.policies) {
    if (p.*flag) return true;
  }
  return false;
}

}  // namespace

bool RequireUnlockAfterQuit(const RosterViews& v) { return anyPolicy(v.roster(), &OrgPolicy::require_unlock_after_quit); }
bool RequireTapToQuit(const RosterViews& v) { return anyPolicy(v.roster(), &OrgPolicy::require_tap_to_quit); }
bool RosterMeshOn(const RosterViews& v) { return anyPolicy(v.roster(), &OrgPolicy::roster_mesh); }
bool RequirePinnedMofN(const RosterViews& v) { return anyPolicy(v.roster(), &OrgPolicy::require_pinned_mofn); }

// The first policy in roster order with a positive value decides, not the largest or smallest:
// values 0, 600, 300 give {600, true}. The bool tells a configured value from the {0, false}
// fallback.
std::pair<int64_t, bool> DeferralBaseline(const RosterViews& v) {
  const Roster& r = v.roster();
  for (auto& p : r.policies) {
    if (p.deferral_max_pending_sec > 0) return {p.deferral_max_pending_sec, true};
  }
  return {0, false};
}

// An empty list for the action counts as unset, and the search moves on to the next policy. A
// policy therefore cannot forbid every method this way; the built-in three apply instead.
std::vector<std::string> ApprovalMethods(const RosterViews& v, std::string_view action) {
  const Roster& r = v.roster();
  for (auto& p : r.policies) {
    auto it = p.approval_methods.find(std::string(action));
    if (it != p.approval_methods.end() && !Items(it->second).empty()) return *it->second;
  }
  return {"pin", "phone", "key"};
}

std::vector<std::string> SignInMethods(const RosterViews& v) {
  const Roster& r = v.roster();
  for (auto& p : r.policies) {
    if (!p.sign_in_methods.empty()) return p.sign_in_methods;
  }
  return {"key", "pin"};
}

bool SignInMethodAllowed(const RosterViews& v, std::string_view method) {
  auto m = SignInMethods(v);
  return std::find(m.begin(), m.end(), method) != m.end();
}

// The lock is a separate argument because MergeRules may test a rule against its group's lock
// instead of its own. Except on the root branch, the decision rests on issued_by, so the rule's
// signature must be verified beforehand.
bool RuleAuthorized(const RosterViews& working, std::string_view lock, const AdminMap& admins, bool pinned_needs_root,
                    const PolicyRule& rule) {
  bool is_admin = admins.contains(View(rule.issued_by));
  if (lock == "locked") {
    return is_admin || HoldsPolicyCapability(working, View(rule.issued_by), "policy:admin", rule.scope);
  }
  if (lock == "pinned") {
    // Here the rule's signatures are checked against the organisation root, and the issuer being
    // an administrator makes no difference.
    if (pinned_needs_root) return VerifyMulti(rule.sigs, SigningBytes(rule), working.roster().org.root);
    return is_admin;
  }
  return is_admin || HoldsPolicyCapability(working, View(rule.issued_by), "policy:apply", rule.scope);
}

// Works in two steps per value and scope: first find the strongest lock that an entitled rule
// sets, then pick the newest rule whose issuer satisfies that lock. A group without an authorised
// rule yields nothing.
std::vector<PolicyRule> MergeRules(const std::vector<PolicyRule>& rules, const AdminMap& admins,
                                   bool pinned_needs_root, const RosterViews& working) {
  std::vector<PolicyRule> proposals;
  IDSet proposal_ids;
  std::map<std::string, std::vector<const PolicyRule*>> groups;
  std::vector<std::string> group_order;
  for (auto& rule : rules) {
    if (!VerifySigned(rule)) continue;
    if (rule.proposed) {
      if (proposal_ids.insert(rule.id).second) proposals.push_back(rule);
      continue;
    }
    std::string key = rule.value;
    // The NUL separator keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc".
    key.push_back('\0');
    key += rule.scope;
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) group_order.push_back(key);
    it->second.push_back(&rule);
  }
  std::vector<PolicyRule> out;
  for (auto& key : group_order) {
    auto& group = groups[key];
    std::string group_lock;
    for (auto* rule : group) {
      // Authorisation is tested under the rule's own lock before the group lock rises, so an
      // unentitled issuer cannot lock others out.
      if (LockRank(rule->lock) > LockRank(group_lock) &&
          RuleAuthorized(working, rule->lock, admins, pinned_needs_root, *rule)) {
        group_lock = rule->lock;
      }
    }
    const PolicyRule* winner = nullptr;
    for (auto* rule : group) {
      std::string_view lock = LockRank(rule->lock) > LockRank(group_lock) ? rule->lock : group_lock;
      if (!RuleAuthorized(working, lock, admins, pinned_needs_root, *rule)) continue;
      // Equal times fall back to the greater id, so the winner does not depend on input order.
      if (!winner || rule->issued_at > winner->issued_at ||
          (rule->issued_at == winner->issued_at && rule->id > winner->id)) {
        winner = rule;
      }
    }
    if (winner) out.push_back(*winner);
  }
  for (auto& p : proposals) out.push_back(std::move(p));
  std::stable_sort(out.begin(), out.end(), [](const PolicyRule& a, const PolicyRule& b) {
    if (a.value != b.value) return a.value < b.value;
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.id < b.id;
  });
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> EffectiveBaseline(const RosterViews& v,
                                                                                std::string_view label) {
  const Roster& r = v.roster();
  std::string target = "machine:" + std::string(label);
  std::vector<std::string> allow, deny;
  for (auto& rule : r.rules) {
    if (rule.proposed || rule.deleted || !ScopeCovers(v, rule.scope, target)) continue;
    if (rule.verdict == "deny") {
      deny.push_back(rule.value);
    } else if (rule.verdict == "allow") {
      allow.push_back(rule.value);
    }
  }
  if (!allow.empty() && !deny.empty()) {
    // Deny wins whatever the scopes: allow {a, b} with deny {b} leaves allow {a}.
    std::erase_if(allow, [&](const std::string& v) { return std::find(deny.begin(), deny.end(), v) != deny.end(); });
  }
  std::sort(allow.begin(), allow.end());
  std::sort(deny.begin(), deny.end());
  return {allow, deny};
}

// The first pass records the latest decision per value and scope, where a deleted proposal also
// counts as one. The second keeps proposals issued after it: with a decision at 100, a proposal
// from 100 is settled and one from 101 is pending.
std::vector<PolicyRule> PendingProposals(const RosterViews& v) {
  const Roster& r = v.roster();
  std::map<std::string, int64_t> decided;
  auto key = [](const PolicyRule& rule) { return rule.value + std::string(1, '\0') + rule.scope; };
  for (auto& rule : r.rules) {
    if (rule.proposed && !rule.deleted) continue;
    if (!VerifySigned(rule)) continue;
    auto& at = decided[key(rule)];
    at = std::max(at, rule.issued_at);
  }
  std::vector<PolicyRule> out;
  for (auto& rule : r.rules) {
    if (!rule.proposed || rule.deleted || !VerifySigned(rule)) continue;
    auto it = decided.find(key(rule));
    if (it == decided.end() || it->second <= 0 || it->second < rule.issued_at) out.push_back(rule);
  }
  return out;
}

}  // namespace quorvance::org
