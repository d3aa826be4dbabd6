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
#include "clicfg/addresses.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {
namespace {

using clicfg::kSystemStateDir;

// Why the log at path cannot be read, or nothing when it opens as a regular
// file. Non-blocking, so that a FIFO in its place cannot stall the check.
std::optional<std::string> unreadable(const std::string& path) {
  auto fd = base::OpenRegularFile(path);
  if (!fd) return fmt::format("open {}: {}", path, fd.error().message());
  base::UniqueFd guard(*fd);
  return std::nullopt;
}

// The daemon's log: in the state folder named for this command, else the
// system daemon's (whoever runs the check), else this user's own daemon's.
std::string daemonLog() {
  if (const char* env = std::getenv("QUORVANCE_STATE_DIR"); env && *env) return StateFile("audit.log");
  struct stat st {};
  if (::stat(kSystemStateDir.data(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::JoinPath(std::string(kSystemStateDir), "audit.log");
  }
  return StateFile("audit.log");
}

int runAuditVerify(const Args& args) {
  base::FlagSet fs("quorvance audit verify");
  std::string log;
  fs.String(&log, "log", "",
            "audit log path (default: the daemon's, " + std::string(kSystemStateDir) +
                "/audit.log, or audit.log in $QUORVANCE_STATE_DIR)");
  fs.ParseOrExit(args);
  const bool named = !log.empty();
  std::string path = named ? log : daemonLog();
  // A log that cannot be read is not a broken chain: name the file and why.
  if (auto cause = unreadable(path)) {
    if (!named && ::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
      std::cerr << "audit verify: cannot read the daemon's audit log " << path
                << ": permission denied (run it as the daemon's user, root, or name a log with --log)\n";
      return 1;
    }
    std::cerr << "audit verify: " << *cause << "\n";
    return 1;
  }
  auto r = audit::Verify(path);
  if (!r.status) {
    std::cerr << fmt::format("audit verify FAILED at seq={}: {}\n", r.last_good, r.status.error().message());
    return 1;
  }
  std::cout << fmt::format("audit verify OK: {} entries, hash chain intact, all signatures valid\n", r.last_good);
  if (r.torn_tail > 0) {
    std::cout << fmt::format(
        "audit verify: the last line is a torn tail ({} bytes, a write cut short); the daemon's next start moves it "
        "aside and carries the chain on from seq={}\n",
        r.torn_tail, r.last_good);
  }
  std::cout << std::flush;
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
