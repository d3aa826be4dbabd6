#pragma once
// The daemon's open-file limit. Under a service manager's usual soft limit
// of 1,024 the peer listener could hold only a few hundred silent
// connections; the hard limit is what the host lets the daemon have.

#include <sys/resource.h>

#include "base/error.h"
#include "base/log.h"

namespace quorvance::daemon {

struct OpenFileLimit {
  rlim_t before = 0;  // the soft limit found
  rlim_t now = 0;     // the soft limit in force afterwards
  rlim_t hard = 0;
};

// Raises the soft limit on open files to the hard limit and logs what it
// got: info when raised, a warning when it could not be.
base::Result<OpenFileLimit> RaiseOpenFileLimit(const base::Logger& log);

}  // namespace quorvance::daemon
