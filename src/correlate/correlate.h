#pragma once
// Compares what the kernel saw an agent do with what the agent declared
// beforehand through the intent plane: a live declaration of the same class
// that covers the resource matches (and is used up); anything else is a
// divergence with a recommended verdict for the broker.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "enforcer/enforcer.h"
#include "intent/intent.h"

namespace quorvance::correlate {

struct ObservedAction {
  std::string session_id;
  int64_t pid = 0;
  std::string cls;  // "exec", "read", "write", "delete", "network" or empty
  std::string resource;
  std::string syscall;
  base::Time at{};
};

struct Assessment {
  std::string divergence;  // "matched", "injected_origin", "class_mismatch", "expired", "scope_creep", "undeclared"
  std::string recommend;   // "allow_once", "deny_once", "quarantine" or empty
  bool silent = false;
  std::string reason;
  std::shared_ptr<const intent::Intent> matched;
};

class Sensitivity {
 public:
  virtual ~Sensitivity() = default;
  virtual bool Sensitive(const ObservedAction& a) const = 0;
};

// Network, credential and transaction classes, and the built-in secret-file
// globs.
class DefaultSensitivity : public Sensitivity {
 public:
  bool Sensitive(const ObservedAction& a) const override;
};

// The class of a kernel event kind. The kernel reports a file open only when
// it is a write-mode open (read-only opens of watched processes pass before
// the report), so kind 2 is a write.
std::string ClassForKind(enforcer::EventKind k);
ObservedAction FromEvent(const std::string& session_id, const enforcer::Event& ev);

class Engine {
 public:
  explicit Engine(std::shared_ptr<intent::Log> log, std::shared_ptr<Sensitivity> sens = nullptr);

  base::Status Declare(const base::Context& ctx, intent::Intent in);
  // Never fails.
  Assessment Evaluate(const base::Context& ctx, const ObservedAction& a);

  void setClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  Assessment classify(const ObservedAction& a, bool sensitive, base::Time now) const;
  std::shared_ptr<intent::Log> log_;
  std::shared_ptr<Sensitivity> sens_;
  std::function<base::Time()> now_;
};

}  // namespace quorvance::correlate
