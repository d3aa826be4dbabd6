#include "daemon/ambient_service.h"

#include "terminal/exempt.h"

#include <unistd.h>

#include "base/strings.h"

namespace quorvance::daemon {

using namespace std::chrono_literals;

base::Duration SweepInterval(std::string_view text) {
  auto d = base::ParseDuration(base::TrimSpace(text));
  if (!d || *d <= base::Duration::zero()) return 30s;
  return *d;
}

void SetLevelFromConfig(EnforcementLevel& level, const clicfg::ServeConfig& sc) {
  level.machine = base::ToLower(base::TrimSpace(sc.EnforcementLevel)) == "machine";
  level.ssh_blocked = sc.SSHBlocked;
}

AmbientAdoption::AmbientAdoption(const base::Context& root, const clicfg::ServeConfig& sc,
                                 std::shared_ptr<EnforcementLevel> level, std::function<base::Status(uint32_t)> watch,
                                 const base::Logger& parent) {
  base::Logger log = parent.Component("ambient");
  sweeper_.Set = std::make_shared<ambient::AgentSet>(
      ambient::NewAgentSet(sc.AmbientAgentWatch ? sc.AgentBinaries : std::vector<std::string>{}));
  sweeper_.MachineWide = [level] { return level->machine.load(); };
  sweeper_.Watch = std::move(watch);
  sweeper_.Self = ::getpid();
  sweeper_.Log = log;
  sweeper_.Cache = std::make_shared<ambient::DigestCache>();
  sweeper_.AdoptTTYless = sc.AmbientAdoptTTYless;
  // Admin consoles and coding-agent terminals are not adopted.
  sweeper_.Exempt = terminal::IsTerminalExempt;
  base::Duration interval = SweepInterval(sc.AmbientSweepInterval);
  log.Info("ambient adopt sweep enabled", {{"level", level->Text()},
                                           {"agent_watch", sc.AmbientAgentWatch},
                                           {"binaries", sc.AgentBinaries.size()},
                                           {"interval", interval},
                                           {"adopt_ttyless", sc.AmbientAdoptTTYless}});
  sweep_ = std::jthread([this, root, interval, log, level] {
    do {
      auto n = sweeper_.Sweep();
      if (!n) {
        log.Warn("ambient adopt sweep failed", {base::ErrAttr(n.error())});
      } else if (*n > 0) {
        log.Info("ambient adopt sweep", {{"adopted", *n}, {"level", level->Text()}});
      }
    } while (!root.WaitFor(interval));
  });
  feed_ = std::jthread([this, root, log] {
    ambient::ExecFeeder feeder{&sweeper_, log};
    auto st = feeder.Run(root);
    if (!st && !root.Done()) {
      log.Warn("ambient exec feeder unavailable; falling back to the periodic sweep", {base::ErrAttr(st.error())});
    }
  });
}

void AmbientAdoption::Join() {
  if (sweep_.joinable()) sweep_.join();
  if (feed_.joinable()) feed_.join();
}

}  // namespace quorvance::daemon
