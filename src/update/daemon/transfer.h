#pragma once
// Moving the daemon's executable between organisation machines: serving
// pieces of the running executable to a peer that names its digest, and
// pulling another machine's executable in chunks into the updater.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/noise/noise.h"
#include "update/daemon/updater.h"

namespace quorvance::update::daemon {

inline constexpr int64_t kChunkBytes = 40960;

// The reply of artifact.pull, served from /proc/self/exe, whose bytes are
// the ones SelfBinSha digested.
std::string HandleArtifactPull(std::string_view payload);
// The same from an open executable and its digest (tests).
std::string ServeArtifactPull(std::string_view payload, const std::string& path, const std::string& sha);

using OrgDialFn = std::function<base::Result<std::unique_ptr<transport::noise::Conn>>(const base::Context& ctx,
                                                                                      std::string_view key)>;

struct PullOptions {
  OrgDialFn dial;
  std::string sha256;
  std::string from_key;
  std::string self_sha;  // "" never matches
  base::Duration request_timeout = std::chrono::seconds(60);
  std::string actor;  // who confirmed the fetch
  base::Logger log;
};

// Pulls the executable of that digest from the machine and hands every
// chunk to the updater's step; the last one verifies and installs it.
base::Status PullBinaryFromPeer(const base::Context& ctx, Updater& updater, const PullOptions& o);

bool IsSha256Hex(std::string_view s);

}  // namespace quorvance::update::daemon
