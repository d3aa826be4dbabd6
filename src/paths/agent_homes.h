#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvance::paths {

// The home folders agents run from: the entries of /home (sorted, no
// duplicates), then $HOME when set and not already listed. `home_root` is
// "/home" outside tests.
std::vector<std::string> AgentHomeDirs(const std::string& home_root = "/home");

// True when path lies under "<H>/.pi/agent/bin/" for one of the home folders;
// a path that merely contains the text elsewhere does not count.
bool UnderPiAgentBin(const std::string& path, const std::vector<std::string>& homes);

// The home folder H (without a trailing "/") under whose "<H>/.pi/agent/bin/"
// path lies; empty when none.
std::string PiAgentBinHome(const std::string& path, const std::vector<std::string>& homes);

// Whether only root can change the file at path, or put another in its
// place, below the folder top: the file (not a link) and each folder from its
// own up to top (not top itself) are root's, and neither their group nor
// others may write them (an access-list entry that lets another user write
// shows in the group bits). False when path does not lie below a folder of
// top.
bool OnlyRootChanges(const std::string& path, const std::string& top);

// Whether a program at path in a tool folder of the agent home `home` runs
// as one of the host's for a session started as user session_uid: that user
// owns the home, no one else may write it, and it is not root (a root agent
// reaches every folder, so nothing there is beyond it); and only root can
// change the file or a folder between it and the home. A session whose user
// is not known (-1) has no such tools.
bool HomeToolHolds(const std::string& path, const std::string& home, int64_t session_uid);

}  // namespace quorvance::paths
