#pragma once
// What the broker may ask of the network policy at run time: a verdict for a
// resource, the default, and (each optional) resolving, trusting and
// persisting an allowed resource.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::broker {

struct NetworkPolicyHook {
  // "deny", "allow" or empty (no entry matches).
  std::function<std::string(const std::string& resource)> Verdict;
  std::function<std::string()> Default;
  std::function<base::Result<std::vector<std::string>>(const std::string& resource)> Resolve;
  std::function<base::Status(const std::vector<std::string>& targets)> Trust;
  std::function<base::Status(const std::string& resource)> PersistAllow;
};

}  // namespace quorvance::broker
