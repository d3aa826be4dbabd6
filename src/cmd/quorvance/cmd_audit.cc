// `quorvance audit verify`: checks the audit log's hash chain and signatures.

#include <iostream>

#include <fmt/format.h>

#include "audit/log.h"
#include "base/flags.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {
namespace {

int runAuditVerify(const Args& args) {
  base::FlagSet fs("quorvance audit verify");
  std::string log;
  fs.String(&log, "log", "", "audit log path (default: pkg/paths.HostState/audit.log)");
  fs.ParseOrExit(args);
  std::string path = log.empty() ? StateFile("audit.log") : log;
  auto r = audit::Verify(path);
  if (!r.status) {
    std::cerr << fmt::format("audit verify FAILED at seq={}: {}\n", r.last_good, r.status.error().message());
    return 1;
  }
  std::cout << fmt::format("audit verify OK: {} entries, hash chain intact, all signatures valid\n", r.last_good)
            << std::flush;
  return 0;
}

}  // namespace

int RunAudit(const Args& args) {
  if (args.empty()) {
    std::cerr << "usage: quorvance audit <verify> [flags]\n";
    return 2;
  }
  if (args[0] == "verify") return runAuditVerify(Args(args.begin() + 1, args.end()));
  std::cerr << "unknown audit subcommand: " << args[0] << "\n";
  return 2;
}

}  // namespace quorvance::cmd
