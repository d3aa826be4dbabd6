#pragma once
// Preflight checks: can this host (or a sandbox's kernel) run the kernel
// enforcer, why not, and how to fix it. Each check inspects the host through
// a posture::Host and returns one Result; checks never fail in another way.

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "posture/host.h"

namespace quorvance::preflight {

using posture::Host;

// SeverityInfo reports something the daemon does not depend on: it neither
// passes nor fails the host, and counts in no summary or exit status.
enum Severity : int { SeverityOK = 0, SeverityWarn = 1, SeverityFail = 2, SeverityInfo = 3 };

struct Fixer {
  std::string description;  // shown before asking
  std::function<base::Status()> run;
  bool requires_root = false;  // skipped (not asked) for a non-root user
  bool reboot_after = false;   // takes effect only after a reboot
};

struct Result {
  std::string name;
  Severity status = SeverityOK;
  std::string detail;
  std::string reason;    // shown only when not OK
  std::string fix_hint;  // shown only when not OK
  std::shared_ptr<Fixer> fixer;
};

using Check = Result (*)(const Host&);

Result checkKernelVersion(const Host& h);
Result checkBpfInLsm(const Host& h);
Result checkBtfAvailable(const Host& h);
Result checkBpfFsMounted(const Host& h);
Result checkPrivileges(const Host& h);
Result checkSleepableLSM(const Host& h);
Result checkConfigBPF(const Host& h);
Result checkConfigBPFSyscall(const Host& h);
Result checkConfigBPFJIT(const Host& h);
Result checkConfigBPFLSM(const Host& h);
Result checkConfigDebugInfoBTF(const Host& h);
Result checkConfigDebugInfoBTFModules(const Host& h);

// The host-daemon list (run by the enforcer before loading, and by `doctor`)
// and the sandbox audit list (`doctor --sandbox`), in their fixed order.
const std::vector<Check>& HostDaemonChecks();
const std::vector<Check>& SandboxChecks();
std::vector<Result> RunChecks(const std::vector<Check>& checks, const Host& h);

// Prints each result and a summary line.
void Render(std::ostream& w, const std::vector<Result>& results, bool colour);

struct FixOutcome {
  int applied = 0;
  bool reboot = false;
};
// Offers each fixable, non-OK result to the operator; euid is taken once.
FixOutcome InteractiveFix(std::istream& r, std::ostream& w, const std::vector<Result>& results,
                          const Host& h);

// False with NO_COLOR set at all; else whether standard output is a
// character device.
bool DetectColor();

// Internals exposed for tests.
Result checkKernelConfigYes(const Host& h, std::string_view option, bool required, std::string_view hint);
struct KernelConfig {
  std::vector<std::string> lines;
  std::string source;
};
// Loaded at most once per process for each host root; later callers share
// the first outcome, an error included.
base::Result<KernelConfig> loadKernelConfig(const Host& h);
bool hasBpfInLSMList(std::string_view list);
std::string humanSize(long long bytes);
base::Status fixAddBpfToLsm(const Host& h);
// The list written into the boot drop-in: the host's active list with "bpf"
// appended (a fixed default list when the active one cannot be read).
std::string lsmListWithBpf(const Host& h);

}  // namespace quorvance::preflight
