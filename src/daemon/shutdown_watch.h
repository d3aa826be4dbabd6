#pragma once
// Watches the login manager's shutdown announcement on the D-Bus system bus,
// so that a daemon under stop protection can open its unlock window in time.

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/context.h"
#include "base/log.h"

struct sd_bus;

namespace quorvance::daemon {

class ShutdownWatch {
 public:
  // Sets up the watch and starts its task; on a missing bus or a refused
  // match it logs why and returns a watch that does nothing.
  static std::unique_ptr<ShutdownWatch> Start(const base::Context& ctx, const base::Logger& log,
                                              std::function<void()> on_shutdown);
  ~ShutdownWatch();
  // Ends the task; also done when the context ends.
  void Stop();
  bool Active() const { return bus_ != nullptr; }

 private:
  ShutdownWatch() = default;
  void run(std::stop_token st);

  ::sd_bus* bus_ = nullptr;
  std::function<void()> on_shutdown_;
  base::Context ctx_;
  base::Logger log_;
  int wake_fd_ = -1;  // written to end the task
  base::Context::Registration reg_;
  std::jthread thread_;
};

}  // namespace quorvance::daemon
