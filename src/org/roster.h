#pragma once
// Read-only questions asked of one roster value: what is in force
// (revocation views), grant scopes and capabilities, organisation policy
// and rule locks, member and machine lookups and the permission predicates.
// Each takes the roster's views: passing a Roster builds them for that call
// (every signature it needs is checked again), passing a kept RosterViews
// (the store's, per cached snapshot) reuses them. Nothing reads a clock:
// callers pass `now` in Unix seconds where expiry matters.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "org/records.h"
#include "org/views.h"

namespace quorvance::org {

// ---- revocation and active records ----
AdminMap CertifiedAdmins(const RosterViews& v);
IDSet RevokedAdminIDs(const RosterViews& v);
AdminMap LiveAdminMap(const RosterViews& v, int64_t now);
std::vector<AdminCert> LiveAdmins(const RosterViews& v, int64_t now);
IDSet RevokedMemberIDs(const RosterViews& v);
std::vector<Member> ActiveMembers(const RosterViews& v);
IDSet RevokedTeamIDs(const RosterViews& v);
std::vector<Team> ActiveTeams(const RosterViews& v);
IDSet RevokedAgentIDs(const RosterViews& v);
std::vector<Agent> ActiveAgents(const RosterViews& v);
std::map<std::string, int64_t, std::less<>> MachineTombAt(const RosterViews& v);
// Machines not revoked by a machine tomb, roster order, pending included. A
// tomb is undone only by an admin-signed record of a later second.
std::vector<Machine> ActiveMachines(const RosterViews& v);
std::vector<Grant> ActiveGrants(const RosterViews& v, int64_t now);
std::vector<Device> MemberDevices(const RosterViews& v, std::string_view member_id);
std::optional<Device> ApprovalDevice(const RosterViews& v, std::string_view member_id);
// True when the machine record verifies against a certified admin.
bool AdminSigned(const Machine& m, const AdminMap& certified);

// ---- scopes, capabilities and the capability table ----
bool ScopeCovers(const RosterViews& v, std::string_view scope, std::string_view resource);
bool HasPolicyCapability(const RosterViews& v, std::string_view key, std::string_view min_role,
                         std::string_view resource, int64_t now);
bool HoldsPolicyCapability(const RosterViews& v, std::string_view key, std::string_view min_role,
                           std::string_view resource);
extern const std::vector<std::string_view> kCapabilityOps;
std::vector<std::string> AllowedMethods(const RosterViews& v, std::string_view op);
std::pair<std::vector<std::string>, bool> CapabilityMethodsSet(const RosterViews& v, std::string_view op);
std::vector<CapEntry> Capabilities(const RosterViews& v, const std::vector<std::string>& available);
size_t CountMachines(const RosterViews& v);
size_t CountProviderKeys(const RosterViews& v, int64_t now);

// ---- organisation policy and rules ----
bool RequireUnlockAfterQuit(const RosterViews& v);
bool RequireTapToQuit(const RosterViews& v);
bool RosterMeshOn(const RosterViews& v);
bool RequirePinnedMofN(const RosterViews& v);
std::pair<int64_t, bool> DeferralBaseline(const RosterViews& v);
std::vector<std::string> ApprovalMethods(const RosterViews& v, std::string_view action);
std::vector<std::string> SignInMethods(const RosterViews& v);
bool SignInMethodAllowed(const RosterViews& v, std::string_view method);
bool RuleAuthorized(const RosterViews& working, std::string_view lock, const AdminMap& admins, bool pinned_needs_root,
                    const PolicyRule& rule);
std::vector<PolicyRule> MergeRules(const std::vector<PolicyRule>& rules, const AdminMap& admins,
                                   bool pinned_needs_root, const RosterViews& working);
// (allow, deny), both sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> EffectiveBaseline(const RosterViews& v,
                                                                                std::string_view label);
std::vector<PolicyRule> PendingProposals(const RosterViews& v);

// ---- lookups and predicates ----
std::optional<Machine> MachineByKey(const RosterViews& v, std::string_view key);
std::optional<Machine> MachineByLabel(const RosterViews& v, std::string_view label);
// Only non-pending, admin-signed machines can be the relay or the vault.
std::optional<Machine> OrgRelay(const RosterViews& v);
std::vector<Machine> OrgRelayNodes(const RosterViews& v);
std::optional<Machine> OrgVault(const RosterViews& v);
std::vector<Machine> InferenceHosts(const RosterViews& v);
bool IsInfraMachine(const RosterViews& v, std::string_view key);
std::vector<Machine> PendingMachines(const RosterViews& v);
// An active, non-pending, admin-signed machine holds this key.
bool IsOrgMachine(const RosterViews& v, std::string_view key);
std::optional<Agent> AgentByID(const RosterViews& v, std::string_view id);
std::optional<Agent> AgentByKey(const RosterViews& v, std::string_view key);
std::optional<Member> MemberByTransport(const RosterViews& v, std::string_view transport);
std::string MemberID(const RosterViews& v, std::string_view signing_key);
bool IsMember(const RosterViews& v, std::string_view signing_key);
std::vector<std::string> MemberTransportKeys(const RosterViews& v, std::string_view member_id);
IDSet ActiveTeamIDs(const RosterViews& v, std::string_view member_id);
std::vector<std::string> MemberTeamIDs(const RosterViews& v, std::string_view member_id);
std::vector<std::string> MemberTeams(const RosterViews& v, std::string_view member_id);
std::vector<Grant> EffectiveGrants(const RosterViews& v, std::string_view signing_key, int64_t now);
IDSet MachineLabelsOf(const std::vector<Grant>& grants);
bool MemberHoldsPerm(const RosterViews& v, std::string_view signing_key, std::string_view perm, int64_t now);
std::vector<std::string> AuthorizedTransportKeys(const RosterViews& v, std::string_view machine_key, int64_t now);
std::vector<std::string> AllMemberTransportKeys(const RosterViews& v);
std::vector<std::string> AllMachineKeys(const RosterViews& v);
std::vector<std::string> EvictableTransportKeys(const RosterViews& v);
bool MemberMayRunProvider(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                          std::string_view provider, int64_t now);
bool MemberMayDuzo(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                   std::string_view category, int64_t now);
bool MemberMayAnyDuzo(const RosterViews& v, std::string_view machine_key, std::string_view transport, int64_t now);
bool MemberMayAgent(const RosterViews& v, std::string_view machine_key, std::string_view transport,
                    std::string_view action, int64_t now);
bool MemberMayApplyPolicy(const RosterViews& v, std::string_view machine_key, std::string_view transport, int64_t now);
bool MemberMayAddMachine(const RosterViews& v, std::string_view signing_key, int64_t now);
bool MemberMayAddMachineAuto(const RosterViews& v, std::string_view signing_key, int64_t now);
bool MemberMayEnrollAgent(const RosterViews& v, std::string_view signing_key, int64_t now);

// ---- merge and slices ----
// Folds two rosters of one organisation; fails only on different org ids.
base::Result<Roster> Reconcile(const Roster& first, const Roster& second);
Roster Normalize(const Roster& r);
bool TombLess(const Tomb& a, const Tomb& b);
// Loads path (a missing file is an empty roster of the incoming org),
// reconciles, saves. On error the file is unchanged.
base::Result<Roster> MergeSave(const std::string& path, const Roster& incoming);
Roster MemberSlice(const RosterViews& v, std::string_view signing_key, int64_t now);
std::vector<PolicyRule> ReadableRules(const RosterViews& v, std::string_view signing_key);

}  // namespace quorvance::org
