#pragma once
// The daemon's side of the sleepable wait path: the off/on/auto choice, the
// decider behind the wait file (it denies every request: enforcement stays
// on the synchronous-EPERM path), and the hand-shake that gives the wait
// file to the kernel module.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "enforcer/linux/fuse/fuse.h"
#include "enforcer/linux/kmod/kmod.h"

namespace quorvance::broker {
struct Server;
}

namespace quorvance::daemon {

namespace wait_fuse = enforcer::linux::fuse;
namespace wait_kmod = enforcer::linux::kmod;

struct SleepableOptions {
  std::string mountpoint = std::string(wait_fuse::kMountpoint);
  // Readiness of the host (kernel, BTF, FUSE); unset: posture's test.
  std::function<std::pair<bool, std::string>()> ready;
  wait_kmod::Options kmod;
};

class FuseDecider : public wait_fuse::Decider {
 public:
  FuseDecider(broker::Server* srv, base::Logger log) : srv_(srv), log_(std::move(log)) {}
  base::Result<uint8_t> Decide(const base::Context& ctx, const wait_fuse::Request& r) override;

 private:
  broker::Server* srv_;  // held for the broker dispatch to come; not consulted
  base::Logger log_;
};

// "sleepable LSM not supported on this kernel: <reason>".
base::Error SleepableUnsupported(const std::string& reason);

// Null (and no error) when the path is off or not available in auto mode.
base::Result<std::unique_ptr<wait_fuse::Server>> MaybeStartSleepableFUSE(const base::Context& ctx,
                                                                         const std::string& mode,
                                                                         broker::Server* srv, const base::Logger& log,
                                                                         const SleepableOptions& opts = {});

struct KmodHandshake {
  std::unique_ptr<wait_kmod::Loader> loader;
  int wait_fd = -1;  // open for the life of the daemon once registered
};
KmodHandshake MaybeRegisterKmod(const base::Context& ctx, wait_fuse::Server* server, const base::Logger& log,
                                const SleepableOptions& opts = {});

}  // namespace quorvance::daemon
