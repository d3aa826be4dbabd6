#pragma once
// The daemon's telemetry: the registry of its sources, built once at start,
// and the server of each operator link's telemetry streams.

#include <functional>
#include <memory>

#include "base/log.h"
#include "bpfsvc/bpfsvc.h"
#include "inference/streamconn.h"
#include "telemetry/sources.h"
#include "telemetry/telemetry.h"

namespace quorvance::daemon {

// The duzo data programs whose rows telemetry offers, each as "duzo." + name.
inline constexpr const char* kDuzoDataPrograms[] = {"dialout", "dnssnoop", "morvix", "sysgraph"};

// "tick" and "audit.tail" always; the duzo sources with a duzo data source,
// "bpf.trace" with a trace source.
std::shared_ptr<telemetry::Registry> BuildTelemetryRegistry(std::shared_ptr<telemetry::DuzoDataSource> duzo,
                                                            std::shared_ptr<telemetry::BpfTraceSource> trace);

// The eBPF service's live traces as a telemetry trace source.
std::shared_ptr<telemetry::BpfTraceSource> BpfTraceFrom(std::shared_ptr<bpfsvc::Builder> b);

// Serves the streams an admin link hands to listener with the published
// registry; the returned function stops it at once (the link has gone).
// Without a published registry the streams are closed.
std::function<void()> ServeTelemetryStreams(std::shared_ptr<inference::StreamConnListener> listener,
                                            const base::Logger& log);

}  // namespace quorvance::daemon
