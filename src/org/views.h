#pragma once
// The verified views of one roster value, each computed on first use and
// then kept, so that the questions asked of a stored roster (handshakes,
// gate decisions) check no signature: certified and revoked admins, the
// revocations, the active members, teams, agents and machines with their
// lookup indexes, and each grant's own signature. Only expiry depends on the
// clock; the grants in force (and the live admins they rest on) are kept for
// the span between two expiry instants of the roster and recomputed, without
// signature checks, when `now` leaves it.
//
// Thread-safe: every view is built once (std::call_once) and then only read.
// A view made from a Roster reference borrows it (every query takes one that
// way, for a single call); the roster store keeps one per cached snapshot.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "org/records.h"

namespace quorvance::org {

using IDSet = std::set<std::string, std::less<>>;
// Key or name -> position in the view's list.
using PosIndex = std::map<std::string, size_t, std::less<>>;

class RosterViews {
 public:
  // Borrows r: the roster must outlive the views.
  RosterViews(const Roster& r);  // NOLINT(google-explicit-constructor): queries take a Roster as well
  explicit RosterViews(std::shared_ptr<const Roster> r);
  ~RosterViews();
  RosterViews(const RosterViews&) = delete;
  RosterViews& operator=(const RosterViews&) = delete;

  const Roster& roster() const { return *roster_; }

  // Admin key -> certificate; a later certificate of a key replaces an earlier.
  const AdminMap& Certified() const;
  const IDSet& RevokedAdmins() const;
  // The certified admins that no counting admin tomb revokes, by key (a
  // key stands while one of its certificates does). Only these confer
  // authority on members, teams, agents, machines and devices; tombs are checked
  // against Certified.
  const AdminMap& Standing() const;
  const IDSet& RevokedMembers() const;
  const IDSet& RevokedTeams() const;
  const IDSet& RevokedAgents() const;
  const IDSet& TombedGrants() const;
  // Machine label -> the latest `At` of its counting tombs.
  const std::map<std::string, int64_t, std::less<>>& MachineTombs() const;

  struct Members {
    std::vector<Member> active;  // sorted by id
    PosIndex by_id;              // first of an id
    PosIndex by_key;             // first listing a signing key
    PosIndex by_transport;       // first with this 32-byte transport key
    PosIndex by_device;          // first unrevoked device's 32-byte transport -> its active member
  };
  const Members& ActiveMembers() const;

  struct Teams {
    std::vector<Team> active;                            // sorted by id
    std::map<std::string, IDSet, std::less<>> of_member;  // member id -> active team ids
  };
  const Teams& ActiveTeams() const;
  const std::vector<Agent>& ActiveAgents() const;

  struct Machines {
    std::vector<Machine> active;  // roster order, pending included
    PosIndex by_key;              // first of a key
    PosIndex by_label;            // first of a label
  };
  const Machines& ActiveMachines() const;
  // Per active machine: its record verifies against a certified admin.
  const std::vector<bool>& ActiveMachinesAdminSigned() const;
  // Non-pending, admin-signed active machines: the relay and vault candidates.
  const std::vector<Machine>& InfraMachines() const;

  // Member id -> the 32-byte transport keys of its unrevoked devices, in
  // roster order.
  const std::map<std::string, std::vector<std::string>, std::less<>>& DeviceKeys() const;

  struct Grants {
    AdminMap live;              // live admins by key
    std::vector<Grant> active;  // sorted by id
    // Signing key -> positions in active of the team-less grants naming it;
    // team id -> positions of that team's grants. Both ascending.
    std::map<std::string, std::vector<size_t>, std::less<>> by_subject;
    std::map<std::string, std::vector<size_t>, std::less<>> by_team;
  };
  // The live admins and grants in force at now.
  std::shared_ptr<const Grants> At(int64_t now) const;
  // The first instant after now at which an admin certificate or a grant
  // expires (what At answers may change then); nullopt when none does.
  std::optional<int64_t> NextExpiry(int64_t now) const;

 private:
  struct State;
  const std::vector<int64_t>& expiries() const;
  std::shared_ptr<const Roster> roster_;
  std::unique_ptr<State> state_;
};

}  // namespace quorvance::org
