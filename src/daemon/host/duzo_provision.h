#pragma once
// Provisioning of duzo data programs, the host doctor's
// "provision-duzo-object" fix: the user duzo, its work directory and the
// program's eBPF object built for the running kernel.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::daemon::host {

base::Status ProvisionDuzoObjectFor(const base::Context& ctx, const std::string& program);

}  // namespace quorvance::daemon::host
