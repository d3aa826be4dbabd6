/*
 * Turns a report name and a log path into SQL, runs it through the external duckdb program and
 * packs the outcome into a result that can be written as JSON. The report table drives both the
 * list of names and the SQL lookup. Service::Run applies the defaults, checks the name, the
 * program and the file's location in that order, and then calls the free Run, which limits the
 * output and turns process failures into a status.
 */
#include "auditquery/auditquery.h"

#include <climits>
#include <cstdlib>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace quorvance::auditquery {
namespace {

struct Report {
  const char* name;
  // Not a printf format: CannedSQL replaces the first "%s", and the other percent signs are ILIKE
  // wildcards.
  const char* sql;  // %s: the source expression
};
constexpr Report kReports[] = {
    {"by-kind", "SELECT kind, count(*) AS n FROM %s GROUP BY kind ORDER BY n DESC"},
    {"denials",
     "SELECT * FROM %s WHERE kind ILIKE '%deni%' OR kind ILIKE '%quarantine%' OR kind ILIKE '%block%' "
     "ORDER BY seq DESC LIMIT 50"},
    {"recent", "SELECT * FROM %s ORDER BY seq DESC LIMIT 20"},
};

// Resolves links and ".." parts; a path that does not exist gives nullopt, as realpath then fails.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

const std::vector<std::string>& Reports() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& r : kReports) v.emplace_back(r.name);
    return v;
  }();
  return names;
}

// Doubling each quote keeps the path inside one SQL string literal: it's.log becomes it''s.log.
std::string ReadJSON(std::string_view path) {
  std::string quoted;
  for (char c : path) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "read_json_auto('" + quoted + "', union_by_name=true)";
}

base::Result<std::string> CannedSQL(std::string_view report, std::string_view path) {
  for (const auto& r : kReports) {
    if (report != r.name) continue;
    std::string sql = r.sql;
    sql.replace(sql.find("%s"), 2, ReadJSON(path));
    return sql;
  }
  return base::Fail("unknown report " + base::Quote(report) + " (known: " + base::Join(Reports(), ", ") + ")");
}

const std::string& InstallHint() {
  static const std::string hint =
      "curl https://install.duckdb.org | sh   (or download it from https://duckdb.org/docs/installation/)";
  return hint;
}

RunResult Run(const base::Context& ctx, const std::string& sql, size_t max_output) {
  RunResult out;
  std::string prog = base::LookPath("duckdb");
  if (prog.empty()) {
    out.status = base::Fail(kErrNoDuckDB);
    return out;
  }
  // One byte beyond the limit is requested so that output which just fits can be told from longer
  // output: with a limit of 10, 10 bytes pass uncut, while 11 are trimmed to 10 and marked cut.
  auto r = base::RunProcess(
      ctx, base::RunOptions{.argv = {prog, "-c", sql}, .merge_output = true, .max_output = max_output + 1});
  if (!r) {
    out.status = base::Wrap(r.error(), "duckdb");
    return out;
  }
  // Taken before the exit status is looked at, so a failed query still returns what duckdb printed
  // about it.
  out.output = std::move(r->out);
  if (out.output.size() > max_output) {
    out.output.resize(max_output);
    out.cut = true;
  }
  if (!r->ok()) {
    out.status = base::Fail(r->signal ? "duckdb: killed by signal " + std::to_string(r->signal)
                                      : "duckdb: exit status " + std::to_string(r->exit_code));
  }
  return out;
}

std::string QueryRunResult::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("report", report).Member("ok", ok);
  if (!output.empty()) w.Member("output", output);
  if (duckdb_missing) w.Member("duckdbMissing", true);
  if (!install.empty()) w.Member("install", install);
  if (!error.empty()) w.Member("error", error);
  w.EndObject();
  return w.Take();
}

QueryRunResult Service::Run(const base::Context& ctx, const QueryRunParams& p) const {
  QueryRunResult res;
  res.report = p.report.empty() ? Reports().front() : p.report;
  std::string file = p.file.empty() ? base::JoinPath(state_dir_, "audit.log") : p.file;
  // This SQL is used just to validate the report name; the text that runs is built again below
  // from the resolved path.
  if (auto sql = CannedSQL(res.report, file); !sql) {
    res.error = sql.error().message();
    return res;
  }
  if (base::LookPath("duckdb").empty()) {
    res.duckdb_missing = true;
    res.install = InstallHint();
    res.error = "duckdb is not installed on this host";
    return res;
  }
  // The caller names the file, and the daemon runs as root: only a file
  // inside the host-state directory, after following every link, is read,
  // and the report reads it by its resolved name.
  auto resolved = realPath(file);
  if (!resolved) {
    res.error = "audit file not found on this host: " + file;
    return res;
  }
  auto base_dir = realPath(state_dir_);
  // Both sides are resolved, so a state directory that is itself reached through a link still
  // matches. The added slash keeps a sibling out: /state does not admit /state-old/a.log.
  if (!base_dir || !resolved->starts_with(*base_dir + "/")) {
    res.error = "file outside the host-state directory";
    return res;
  }
  auto run = auditquery::Run(ctx, *CannedSQL(res.report, *resolved), kMaxOutput);
  res.output = std::move(run.output);
  // The note is appended after the cut, so a cut output is slightly longer than kMaxOutput.
  if (run.cut) res.output += "\n[output cut at 1 MiB]\n";
  if (!run.status) {
    res.error = run.status.error().message();
  } else {
    res.ok = true;
  }
  return res;
}

}  // namespace quorvance::auditquery
