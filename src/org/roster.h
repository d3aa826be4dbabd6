#pragma once
// Read-only questions asked of one roster value: what is in force
// (revocation views), grant scopes and capabilities, organisation policy
// and rule locks, member and machine lookups and the permission predicates.
// Nothing is cached between calls and nothing reads a clock: callers pass
// `now` in Unix seconds where expiry matters.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "org/records.h"

namespace quorvance::org {

using IDSet = std::set<std::string, std::less<>>;

// ---- revocation and active records ----
AdminMap CertifiedAdmins(const Roster& r);
IDSet RevokedAdminIDs(const Roster& r);
AdminMap LiveAdminMap(const Roster& r, int64_t now);
std::vector<AdminCert> LiveAdmins(const Roster& r, int64_t now);
IDSet RevokedMemberIDs(const Roster& r);
std::vector<Member> ActiveMembers(const Roster& r);
IDSet RevokedTeamIDs(const Roster& r);
std::vector<Team> ActiveTeams(const Roster& r);
IDSet RevokedAgentIDs(const Roster& r);
std::vector<Agent> ActiveAgents(const Roster& r);
std::map<std::string, int64_t, std::less<>> MachineTombAt(const Roster& r);
// Machines not revoked by a machine tomb, roster order, pending included. A
// tomb is undone only by an admin-signed record of a later second.
std::vector<Machine> ActiveMachines(const Roster& r);
std::vector<Grant> ActiveGrants(const Roster& r, int64_t now);
std::vector<Device> MemberDevices(const Roster& r, std::string_view member_id);
std::optional<Device> ApprovalDevice(const Roster& r, std::string_view member_id);
// True when the machine record verifies against a certified admin.
bool AdminSigned(const Machine& m, const AdminMap& certified);

// ---- scopes, capabilities and the capability table ----
bool ScopeCovers(const Roster& r, std::string_view scope, std::string_view resource);
bool HasPolicyCapability(const Roster& r, std::string_view key, std::string_view min_role,
                         std::string_view resource, int64_t now);
bool HoldsPolicyCapability(const Roster& r, std::string_view key, std::string_view min_role,
                           std::string_view resource);
extern const std::vector<std::string_view> kCapabilityOps;
std::vector<std::string> AllowedMethods(const Roster& r, std::string_view op);
std::pair<std::vector<std::string>, bool> CapabilityMethodsSet(const Roster& r, std::string_view op);
std::vector<CapEntry> Capabilities(const Roster& r, const std::vector<std::string>& available);
size_t CountMachines(const Roster& r);
size_t CountProviderKeys(const Roster& r, int64_t now);

// ---- organisation policy and rules ----
bool RequireUnlockAfterQuit(const Roster& r);
bool RequireTapToQuit(const Roster& r);
bool RosterMeshOn(const Roster& r);
bool RequirePinnedMofN(const Roster& r);
std::pair<int64_t, bool> DeferralBaseline(const Roster& r);
std::vector<std::string> ApprovalMethods(const Roster& r, std::string_view action);
std::vector<std::string> SignInMethods(const Roster& r);
bool SignInMethodAllowed(const Roster& r, std::string_view method);
bool RuleAuthorized(const Roster& working, std::string_view lock, const AdminMap& admins, bool pinned_needs_root,
                    const PolicyRule& rule);
std::vector<PolicyRule> MergeRules(const std::vector<PolicyRule>& rules, const AdminMap& admins,
                                   bool pinned_needs_root, const Roster& working);
// (allow, deny), both sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> EffectiveBaseline(const Roster& r,
                                                                                std::string_view label);
std::vector<PolicyRule> PendingProposals(const Roster& r);

// ---- lookups and predicates ----
std::optional<Machine> MachineByKey(const Roster& r, std::string_view key);
std::optional<Machine> MachineByLabel(const Roster& r, std::string_view label);
// Only non-pending, admin-signed machines can be the relay or the vault.
std::optional<Machine> OrgRelay(const Roster& r);
std::vector<Machine> OrgRelayNodes(const Roster& r);
std::optional<Machine> OrgVault(const Roster& r);
std::vector<Machine> InferenceHosts(const Roster& r);
bool IsInfraMachine(const Roster& r, std::string_view key);
std::vector<Machine> PendingMachines(const Roster& r);
// An active, non-pending, admin-signed machine holds this key.
bool IsOrgMachine(const Roster& r, std::string_view key);
std::optional<Agent> AgentByID(const Roster& r, std::string_view id);
std::optional<Agent> AgentByKey(const Roster& r, std::string_view key);
std::optional<Member> MemberByTransport(const Roster& r, std::string_view transport);
std::string MemberID(const Roster& r, std::string_view signing_key);
bool IsMember(const Roster& r, std::string_view signing_key);
std::vector<std::string> MemberTransportKeys(const Roster& r, std::string_view member_id);
IDSet ActiveTeamIDs(const Roster& r, std::string_view member_id);
std::vector<std::string> MemberTeamIDs(const Roster& r, std::string_view member_id);
std::vector<std::string> MemberTeams(const Roster& r, std::string_view member_id);
std::vector<Grant> EffectiveGrants(const Roster& r, std::string_view signing_key, int64_t now);
IDSet MachineLabelsOf(const std::vector<Grant>& grants);
bool MemberHoldsPerm(const Roster& r, std::string_view signing_key, std::string_view perm, int64_t now);
std::vector<std::string> AuthorizedTransportKeys(const Roster& r, std::string_view machine_key, int64_t now);
std::vector<std::string> AllMemberTransportKeys(const Roster& r);
std::vector<std::string> AllMachineKeys(const Roster& r);
std::vector<std::string> EvictableTransportKeys(const Roster& r);
bool MemberMayRunProvider(const Roster& r, std::string_view machine_key, std::string_view transport,
                          std::string_view provider, int64_t now);
bool MemberMayDuzo(const Roster& r, std::string_view machine_key, std::string_view transport,
                   std::string_view category, int64_t now);
bool MemberMayAnyDuzo(const Roster& r, std::string_view machine_key, std::string_view transport, int64_t now);
bool MemberMayAgent(const Roster& r, std::string_view machine_key, std::string_view transport,
                    std::string_view action, int64_t now);
bool MemberMayApplyPolicy(const Roster& r, std::string_view machine_key, std::string_view transport, int64_t now);
bool MemberMayAddMachine(const Roster& r, std::string_view signing_key, int64_t now);
bool MemberMayAddMachineAuto(const Roster& r, std::string_view signing_key, int64_t now);
bool MemberMayEnrollAgent(const Roster& r, std::string_view signing_key, int64_t now);

// ---- merge and slices ----
// Folds two rosters of one organisation; fails only on different org ids.
base::Result<Roster> Reconcile(const Roster& first, const Roster& second);
Roster Normalize(const Roster& r);
bool TombLess(const Tomb& a, const Tomb& b);
// Loads path (a missing file is an empty roster of the incoming org),
// reconciles, saves. On error the file is unchanged.
base::Result<Roster> MergeSave(const std::string& path, const Roster& incoming);
Roster MemberSlice(const Roster& r, std::string_view signing_key, int64_t now);
std::vector<PolicyRule> ReadableRules(const Roster& r, std::string_view signing_key);

}  // namespace quorvance::org
