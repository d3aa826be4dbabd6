#pragma once
// Host-side operations the daemon's deployments share (the collector host,
// the vault, the memory cluster): an outside program run with a time limit
// and its output folded into the error, a TCP port opened and closed in the
// host firewall, the container runtime installed from the host's package
// manager and removed again, and the machine's memory for status replies.
// Everything runs as root and acts through outside programs given as
// argument lists; nothing goes through a shell. No operation keeps state.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvance::hostdeploy {

// Output a failed command carries in its error: the last this many bytes.
inline constexpr size_t kMaxCmdOutput = 64 << 10;

// Runs argv (argv[0] looked up on PATH unless it holds a '/') with the
// daemon's environment and working directory, no standard input, standard
// output and error collected together. Ends at limit or with ctx, killing
// the program's process group. A failure reads "<cause>: <output>", the
// cause "exit status N", "signal: killed" (time-out or ctx) or the start
// failure, the output the last kMaxCmdOutput bytes trimmed of white space.
base::Status RunCmd(const base::Context& ctx, base::Duration limit, std::vector<std::string> argv);

// Opens TCP port in the host firewall: a ufw rule when ufw is active, else
// an iptables rule at the head of INPUT unless one is there. Best effort:
// failures are not reported.
void OpenFirewallPort(const base::Context& ctx, int port, const base::Logger& log);
// Removes both kinds of rule for port (ufw's when ufw is active, iptables'
// when present), so a rule added while ufw was inactive goes too.
void CloseFirewallPort(const base::Context& ctx, int port, const base::Logger& log);

// The command that installs the container runtime and its compose tool
// from the host's package manager (its signed sources); empty when the host
// has none this knows.
std::vector<std::string> DockerInstallCommand();
// Runs DockerInstallCommand, first telling step the command as "$ <argv>".
base::Status InstallDocker(const base::Context& ctx, const std::function<void(std::string)>& step);
// Stops and disables the runtime, removes the packages InstallDocker puts
// on (with apt-get, dnf or yum, the first found) and the runtime's state
// directories /var/lib/docker and /var/lib/containerd. Best effort.
void UninstallDocker(const base::Context& ctx, const base::Logger& log);

// MiB from the first "MemTotal:" line of meminfo text; 0 when there is none
// or its number does not parse.
int64_t MemTotalMB(std::string_view meminfo);
// The machine's memory from /proc/meminfo in MiB; 0 when unknown.
int64_t TotalMemMB();

// The HTTP status of one GET of path on a deployment's local web server over
// TLS (server name "localhost" pinned to 127.0.0.1, its internally issued
// certificate accepted unverified), within 4 s or until ctx ends; 0 when
// nothing answered.
long LocalHTTPSStatus(const base::Context& ctx, int port, std::string_view path);

}  // namespace quorvance::hostdeploy
