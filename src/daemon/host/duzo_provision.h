#pragma once
// Provisioning of duzo data programs, the host doctor's
// "provision-duzo-object" fix. The duzo build is not part of this daemon
// yet: known names fail with a not-built error, others as unknown.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::daemon::host {

base::Status ProvisionDuzoObjectFor(const base::Context& ctx, const std::string& program);

}  // namespace quorvance::daemon::host
