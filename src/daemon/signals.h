#pragma once

#include <thread>

#include "base/context.h"

namespace quorvance::daemon {

// The root context, cancelled by the first SIGINT or SIGTERM; later ones are
// absorbed until Stop. SIGTTIN and SIGTTOU are blocked for good.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext() { Stop(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  void Stop();
  const base::Context& ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace quorvance::daemon
