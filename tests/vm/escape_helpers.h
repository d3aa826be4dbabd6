#pragma once
// What the escape tests read of their probes and processes.

#include <sys/types.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>

#include "base/fs.h"

namespace quorvance::testing {

// "name=value" lines of an agent's output (a terminal's line ends too).
inline std::map<std::string, std::string> results(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Whether pid (a child of this process or not) is running: neither reaped
// nor a zombie.
inline bool alive(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace quorvance::testing
