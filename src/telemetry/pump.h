#pragma once

#include <memory>

#include "transport/mux/stream.h"

namespace quorvance::telemetry {

// Copies bytes both ways between a byte stream and a connected socket until
// both directions have ended; the stream is closed then, fd is not. A
// half-close of the stream reaches the socket's reader as the end of its
// input.
void PumpStream(const std::shared_ptr<transport::mux::Stream>& st, int fd);

}  // namespace quorvance::telemetry
