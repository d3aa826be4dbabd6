// Where the durable benches put their logs: a fresh folder under the state
// folder they are pointed at (a real disk), and one under /dev/shm for the
// baseline in the same run.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvance::bench {

inline std::string PickDir() {
  for (const char* env : {"QUORVANCE_BENCH_DIR", "QUORVANCE_STATE_DIR"}) {
    if (const char* v = std::getenv(env); v && *v) return v;
  }
  if (::access("/var/lib/quorvance", W_OK) == 0) return "/var/lib/quorvance";
  return std::filesystem::current_path().string();
}

// A new folder "<parent>/<prefix>.XXXXXX"; exits 2 when it cannot be made.
inline std::string Scratch(const std::string& parent, const std::string& prefix) {
  std::string tmpl = parent + "/" + prefix + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror(("mkdtemp under " + parent).c_str());
    std::exit(2);
  }
  return tmpl;
}

}  // namespace quorvance::bench
