#pragma once
// Canned reports over an audit log (JSON lines), run by the outside `duckdb`
// program, and the daemon's query service that the admin layer calls.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::auditquery {

// Callers tell the missing program apart from every other failure by identity.
inline constexpr base::Sentinel kErrNoDuckDB{"the `duckdb` CLI was not found on PATH"};

// The report names in their fixed order; the first is the default.
const std::vector<std::string>& Reports();

// "read_json_auto('<path>', union_by_name=true)" with every "'" doubled.
std::string ReadJSON(std::string_view path);
// The report's SQL over the log at path.
base::Result<std::string> CannedSQL(std::string_view report, std::string_view path);

// One line naming the program's install script and download page.
const std::string& InstallHint();

struct RunResult {
  std::string output;  // standard output and error as they arrived
  bool cut = false;    // more than max_output bytes came; the rest was dropped
  base::Status status;
};
// Runs `duckdb -c <sql>` under ctx; the output comes back with any error.
RunResult Run(const base::Context& ctx, const std::string& sql, size_t max_output = 64 << 20);

struct QueryRunParams {
  std::string report;
  std::string file;
};

struct QueryRunResult {
  std::string report;
  bool ok = false;
  std::string output;
  bool duckdb_missing = false;
  std::string install;
  std::string error;
  // {"report","ok","output","duckdbMissing","install","error"}, the last four
  // left out when empty.
  std::string ToJSON() const;
};

// The admin "Query.Run" method: a canned report over a log of this host.
class Service {
 public:
  static constexpr size_t kMaxOutput = 1 << 20;
  // state_dir is the host-state directory; only files inside it are read.
  explicit Service(std::string state_dir) : state_dir_(std::move(state_dir)) {}
  // Every problem is reported inside the result.
  QueryRunResult Run(const base::Context& ctx, const QueryRunParams& p) const;

 private:
  std::string state_dir_;
};

}  // namespace quorvance::auditquery
