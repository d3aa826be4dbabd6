#include "paths/agent_homes.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

namespace quorvance::paths {

std::vector<std::string> AgentHomeDirs(const std::string& home_root) {
  std::vector<std::string> out;
  if (DIR* d = opendir(home_root.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name == "." || name == "..") continue;
      out.push_back(home_root + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (const char* h = getenv("HOME"); h && *h && std::find(out.begin(), out.end(), h) == out.end()) {
    out.emplace_back(h);
  }
  return out;
}

bool UnderPiAgentBin(const std::string& path, const std::vector<std::string>& homes) {
  return !PiAgentBinHome(path, homes).empty();
}

std::string PiAgentBinHome(const std::string& path, const std::vector<std::string>& homes) {
  for (const auto& h : homes) {
    std::string home = h;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (path.starts_with(home + "/.pi/agent/bin/")) return home;
  }
  return "";
}

}  // namespace quorvance::paths
