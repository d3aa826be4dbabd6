/*
 * Keeps one requester per thread and swaps it by scope, so nested scopes must end on their own
 * thread, innermost first.
 */
#include "admin/core/requester.h"

#include <utility>

namespace quorvance::admin::core {
namespace {

thread_local Requester t_requester;

}  // namespace

const Requester& CurrentRequester() { return t_requester; }

RequesterScope::RequesterScope(std::string key, bool admin) : prev_(std::move(t_requester)) {
  t_requester = Requester{std::move(key), admin};
}

RequesterScope::~RequesterScope() { t_requester = std::move(prev_); }

}  // namespace quorvance::admin::core
