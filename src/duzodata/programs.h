#pragma once
// The four duzo data programs the daemon knows: which eBPF object each
// needs, how duzo runs it, how its lines become rows and how its object is
// built. Every other name is refused by every caller.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "duzodata/rows.h"

namespace quorvance::duzodata {

struct Program {
  std::string name;         // the table's key, exact case
  std::string grant;        // roster category covering the program
  std::string object;       // eBPF object below the work directory; empty: none
  std::string consumer_js;  // script duzo runs; empty for a program run from a directory
  std::optional<Row> (*parse)(std::string_view, int64_t);
  // Shell script building the object as duzo; "%[1]s" stands for the work
  // directory, "%[2]s" for duzo's home, "%[3]s" and "%[4]s" for the source
  // repository and its pinned commit (all filled in shell-quoted).
  std::string build_script;
  std::string run_dir;                // directory duzo runs, below the work directory
  std::vector<std::string> run_args;  // passed after "--" to a directory run
};

// The program of that exact name, or null.
const Program* FindProgram(std::string_view name);

// All four, sorted by name.
std::span<const Program> Programs();

}  // namespace quorvance::duzodata
