/*
 * Lists the home folders agents run from and checks, by path text and lstat results, where a tool
 * lies and who may write it. AgentHomeDirs builds a list of the kind that UnderPiAgentBin and
 * PiAgentBinHome search by prefix. HomeToolHolds checks the home folder itself and passes the path
 * to OnlyRootChanges, which covers what lies below. Nothing is cached: each call looks at the disk
 * or the given list afresh.
 */
#include "paths/agent_homes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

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
  // The comparison is by text, so HOME "/home/a/" is added beside "/home/a". PiAgentBinHome strips
  // trailing slashes, so both entries lead to the same answer.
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
    // The closing "/" keeps the match to whole folder names: home "/home/a" covers
    // "/home/a/.pi/agent/bin/rg" but not "/home/ab/.pi/agent/bin/rg".
    if (path.starts_with(home + "/.pi/agent/bin/")) return home;
  }
  return "";
}

bool OnlyRootChanges(const std::string& path, const std::string& top) {
  auto rootOnly = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; };
  std::string root = top;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || !path.starts_with(root + "/")) return false;
  // Each folder is named by the path's own text: one that steps back
  // through "." or ".." names none of them.
  for (std::string_view step : {"/./", "/../", "//"}) {
    if (path.find(step) != std::string::npos) return false;
  }
  if (path.ends_with("/.") || path.ends_with("/..")) return false;
  // lstat does not follow a link in the last component, so a link fails S_ISREG whatever it points
  // to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st)) return false;
  std::string dir = path;
  // Walks upward from the file. For top "/home/a" and path "/home/a/.pi/agent/bin/rg" it checks
  // ".pi/agent/bin", then ".pi/agent", then ".pi", where no further slash follows the top's and
  // the walk ends with true.
  while (true) {
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    dir.resize(slash);
    if (dir.size() <= root.size()) return false;  // the file lies in top itself
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !rootOnly(st)) return false;
    if (dir.find('/', root.size() + 1) == std::string::npos) return true;  // the folder right below top
  }
}

bool HomeToolHolds(const std::string& path, const std::string& home, int64_t session_uid) {
  if (session_uid <= 0) return false;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  struct stat st {};
  if (::lstat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The home is checked here because OnlyRootChanges leaves its top folder out.
  if (static_cast<int64_t>(st.st_uid) != session_uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return OnlyRootChanges(path, h);
}

}  // namespace quorvance::paths
