#pragma once
// The daemon's ambient adoption: one sweeper over the launch settings, a
// sweep task (at once, then every interval) and the exec-feed task, both
// ending with the root context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "ambient/ambient.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "clicfg/clicfg.h"
#include "daemon/admin_adapters.h"

namespace quorvance::daemon {

// The sweep interval: the duration text, or 30 s when absent, unparsable,
// zero or negative.
base::Duration SweepInterval(std::string_view text);

// The level and SSH flags from the launch settings ("machine" in any case,
// blanks around it, selects the machine level; anything else "agents").
void SetLevelFromConfig(EnforcementLevel& level, const clicfg::ServeConfig& sc);

class AmbientAdoption {
 public:
  // Builds the sweeper, logs the settings and starts both tasks.
  AmbientAdoption(const base::Context& root, const clicfg::ServeConfig& sc, std::shared_ptr<EnforcementLevel> level,
                  std::function<base::Status(uint32_t)> watch, const base::Logger& log);
  ~AmbientAdoption() { Join(); }
  // Waits for both tasks, which end with the root context.
  void Join();
  const ambient::Sweeper& sweeper() const { return sweeper_; }

 private:
  ambient::Sweeper sweeper_;
  std::jthread sweep_, feed_;
};

}  // namespace quorvance::daemon
