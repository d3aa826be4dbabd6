#pragma once
// An enforcer that touches no kernel: it observes and blocks nothing, never
// fails, and logs every call so an operator can see what would have happened.

#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "enforcer/enforcer.h"

namespace quorvance::enforcer::noop {

class Enforcer final : public enforcer::Enforcer {
 public:
  Enforcer();  // logs through the process's default logger
  explicit Enforcer(base::Logger log);

  base::Status Close() override;
  base::Status PreAuthorize(const PreAuth& p) override;
  base::Status QuarantineBinary(const std::string& path) override;
  base::Status Respond(const std::string& event_id, Decision d) override;
  base::Status SetStopProtect(bool on) override;
  // Sends nothing; closes `events` once ctx ends.
  base::Status Start(const base::Context& ctx, std::shared_ptr<EventChannel> events) override;
  base::Status Unlock(base::Duration window) override;
  base::Status UnquarantineBinary(const std::string& path) override;
  base::Status Unwatch(uint32_t pid) override;
  base::Status Watch(uint32_t pid) override;

  // Every pre-authorisation received, in arrival order.
  std::vector<PreAuth> PreAuths() const;

 private:
  base::Logger log_;
  mutable std::mutex mu_;
  std::vector<PreAuth> preauth_;                      // guarded by mu_
  std::vector<base::Context::Registration> closers_;  // guarded by mu_
};

}  // namespace quorvance::enforcer::noop
