/*
 * Hands the provisioning of a duzo program to duzodata and returns its status unchanged.
 */
#include "daemon/host/duzo_provision.h"

#include "duzodata/provision.h"

namespace quorvance::daemon::host {

base::Status ProvisionDuzoObjectFor(const base::Context& ctx, const std::string& program) {
  return duzodata::ProvisionDuzoObjectFor(ctx, program);
}

}  // namespace quorvance::daemon::host
