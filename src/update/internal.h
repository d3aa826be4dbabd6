#pragma once
// Shared by the release listing and the archive apply.

#include <map>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "update/releases.h"

namespace quorvance::update::detail {

// GET url under the client limit and ctx; any status but 200 fails with
// "HTTP %d", a body over max fails, redirects keep the scheme.
base::Result<std::string> HttpGet(const base::Context& ctx, const Settings& s, const std::string& url,
                                  size_t max_bytes, base::Duration limit,
                                  const std::map<std::string, std::string>& headers = {});

}  // namespace quorvance::update::detail
