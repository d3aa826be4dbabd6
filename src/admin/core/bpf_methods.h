/*
 * Nine handlers share one signature, taking the service, the caller's context and the decoded
 * request, and returning a complete JSON reply. Failures come back in that same string as error
 * replies, so callers have no separate status to check.
 */
#pragma once
// The "Bpf." rows of the read and mutation tables.

#include <string>

#include "admin/core/codec.h"
#include "admin/core/core.h"

namespace quorvance::admin::core::bpfmethods {

std::string Get(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string List(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string Live(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string Trace(const Service& s, const base::Context& ctx, const detail::Request& r);
// From here on the methods are dispatched as mutations; the four above are reads.
std::string Build(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string Save(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string Load(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string Delete(const Service& s, const base::Context& ctx, const detail::Request& r);
std::string Detach(const Service& s, const base::Context& ctx, const detail::Request& r);

}  // namespace quorvance::admin::core::bpfmethods
