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

}  // namespace quorvance::paths
