#pragma once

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
// place, up to the folder top: the file (not a link) and each folder from its
// own up to and including top are root's, and neither their group nor others
// may write them (an access-list entry that lets another user write shows in
// the group bits). False when path does not lie under top.
bool OnlyRootChanges(const std::string& path, const std::string& top);

}  // namespace quorvance::paths
