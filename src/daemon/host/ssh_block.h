#pragma once
// The SSH block: at the machine-wide level an sshd drop-in forces every
// session to print a refusal and exit, so no un-gated shell is reached
// through sshd. ApplySSHBlock makes the host match the wanted state and
// keeps a drop-in only after `sshd -t` accepts it.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "daemon/host/host_ops.h"

namespace quorvance::daemon::host {

inline constexpr std::string_view kSSHDropInDir = "/etc/ssh/sshd_config.d";
inline constexpr std::string_view kSSHDropIn = "/etc/ssh/sshd_config.d/00-quorvance-ssh-block.conf";

// The drop-in's exact 290 bytes.
const std::string& SSHBlockDropIn();

// log may be null.
base::Status ApplySSHBlock(const HostOps& h, bool blocked, const base::Logger* log);
// Asks systemd to reload "ssh", else "sshd"; never fails.
void ReloadSSHD(const HostOps& h, const base::Logger* log);

}  // namespace quorvance::daemon::host
