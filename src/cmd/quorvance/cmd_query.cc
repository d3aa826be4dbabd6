// `quorvance query`: canned SQL reports, or a read-only statement, over the
// local audit log through the `duckdb` program; nothing leaves the machine.

#include <sys/stat.h>

#include <iostream>

#include <fmt/format.h>

#include "auditquery/auditquery.h"
#include "base/flags.h"
#include "base/strings.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {

// Reduces the command line to one SQL statement and hands it to auditquery::Run. A non-empty --sql
// wins, and a report name given beside it is ignored; otherwise the first positional argument, or
// the first entry of Reports(), selects canned text built around the audit path. Only the canned
// branch uses that path, so --file has no effect together with --sql. Status 2 marks a refused
// statement or report name, 1 a missing log or a failed run.
int RunQuery(const Args& args) {
  base::FlagSet fs("quorvance query");
  std::string file, sql;
  fs.String(&file, "file", StateFile("audit.log"), "audit JSONL to query");
  fs.String(&sql, "sql", "", "run an arbitrary read-only SELECT (PROTOTYPE: unsanitized, dev-only)");
  fs.SetUsage([&fs] {
    return fmt::format(
        "usage: quorvance query [--file <path.jsonl>] [--sql \"<SELECT ...>\"] [{}]\n\nSQL over your own audit "
        "log, on-device — nothing leaves the box.\nCanned reports: {}\n\nflags:\n{}",
        base::Join(auditquery::Reports(), "|"), base::Join(auditquery::Reports(), ", "), fs.Defaults());
  });
  fs.ParseOrExit(args);
  std::string path = file.empty() ? StateFile("audit.log") : file;

  std::string statement;
  if (!sql.empty()) {
    statement = std::string(base::TrimSpace(sql));
    // Only this lowered copy is compared; the statement itself keeps its case, so string literals
    // in it are passed on as typed.
    std::string lower = base::ToLower(statement);
    if (!lower.starts_with("select") && !lower.starts_with("with")) {
      std::cerr << "query: --sql must be a read-only SELECT (or WITH ...) in this prototype\n";
      return 2;
    }
  } else {
    std::string report = fs.Args().empty() ? auditquery::Reports().front() : fs.Args()[0];
    auto canned = auditquery::CannedSQL(report, path);
    if (!canned) {
      std::cerr << "query: " << canned.error().message() << "\n";
      return 2;
    }
    // Looked up after the report name, so an unknown report gives 2 even when the log is missing
    // as well.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      std::cerr << fmt::format("query: audit file not found: {}\n", path)
                << "  pass one with --file, or run the daemon to generate one.\n";
      return 1;
    }
    statement = *canned;
  }

  auto run = auditquery::Run(base::Context::Background(), statement);
  if (!run.status) {
    if (run.status.error().Is(auditquery::kErrNoDuckDB)) {
      std::cerr << fmt::format(
          "query: the `duckdb` CLI is required but was not found on PATH.\n  install it:  {}\n  then re-run: "
          "quorvance query ...\n",
          auditquery::InstallHint());
      return 1;
    }
    // Whatever the failed run did print is flushed to stdout before the error goes to stderr.
    std::cout << run.output << std::flush;
    std::cerr << "query: " << run.status.error().message() << "\n";
    return 1;
  }
  std::cout << run.output << std::flush;
  return 0;
}

}  // namespace quorvance::cmd
