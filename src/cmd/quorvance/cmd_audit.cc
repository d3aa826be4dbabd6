// `quorvance audit verify`: checks the audit log's hash chain and signatures.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "audit/log.h"
#include "base/flags.h"
#include "base/fs.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {
namespace {

// Why the log at path cannot be read, or nothing when it opens as a regular
// file. Non-blocking, so that a FIFO in its place cannot stall the check.
std::optional<std::string> unreadable(const std::string& path) {
  auto fd = base::OpenRegularFile(path);
  if (!fd) return fmt::format("open {}: {}", path, fd.error().message());
  base::UniqueFd guard(*fd);
  return std::nullopt;
}

int runAuditVerify(const Args& args) {
  base::FlagSet fs("quorvance audit verify");
  std::string log;
  fs.String(&log, "log", StateFile("audit.log"), "audit log path");
  fs.ParseOrExit(args);
  std::string path = log.empty() ? StateFile("audit.log") : log;
  // A log that cannot be read is not a broken chain: name the file and why.
  if (auto cause = unreadable(path)) {
    std::cerr << "audit verify: " << *cause << "\n";
    return 1;
  }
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

constexpr std::string_view kAuditUsage =
    "usage: quorvance audit verify [--log <path>]\n"
    "\n"
    "verify checks the audit log's hash chain and every entry's signature.\n";

int RunAudit(const Args& args) {
  if (args.empty()) {
    std::cerr << kAuditUsage;
    return 2;
  }
  if (IsHelpWord(args[0])) {
    PrintUsage(kAuditUsage);
    return 0;
  }
  if (args[0] == "verify") return runAuditVerify(Args(args.begin() + 1, args.end()));
  std::cerr << "unknown audit subcommand: " << args[0] << "\n" << kAuditUsage;
  return 2;
}

}  // namespace quorvance::cmd
