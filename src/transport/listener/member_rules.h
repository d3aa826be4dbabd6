#pragma once
// What an organisation member (a peer that is not pinned here) may do on
// this machine by its roster grants: the admin reads and mutations and the
// terminal ops, decided on the payload and the roster's member predicates
// with this daemon's key as the machine and the peer's key as the member's
// transport key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "org/store/store.h"
#include "org/views.h"
#include "transport/mux/frame.h"

namespace quorvance::transport::listener {

// The watch category of a duzo program (surrounding white space ignored);
// "" for a program not in the table.
std::string_view DuzoCategory(std::string_view program);

// Whether the member may see the data of this one duzo program: its
// category, or the whole "duzo" grant, on this machine. A program outside
// the table is nobody's.
bool MemberMayDuzoProgram(const org::RosterViews& roster, std::string_view own_key, std::string_view peer_key,
                          std::string_view program, int64_t now);

// For an admin.get of "Monitor.DuzoData": the program it asks for, read as
// the admin method reads it ("" or blanks: every watched program); nullopt
// for any other request.
std::optional<std::string> DuzoDataProgram(std::string_view payload);

// True when the grants permit op with this payload. Ops other than
// admin.get, admin.mutate and the terminal ops are never permitted here.
bool MemberAllowedAgentOp(const org::RosterViews& roster, mux::Op op, std::string_view payload,
                          std::string_view own_key, std::string_view peer_key, int64_t now);
// The same on the stored roster; an unreadable roster permits nothing.
bool MemberAllowedAgentOp(org::store::RosterStore* roster, mux::Op op, std::string_view payload,
                          std::string_view own_key, std::string_view peer_key, int64_t now);

}  // namespace quorvance::transport::listener
