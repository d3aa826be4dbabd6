#pragma once
// Trace capture: the output of a freshly attached eBPF program as a stream of
// text lines. A program with a ring buffer has its records rendered one per
// line; otherwise the kernel's shared trace pipe carries its bpf_printk lines.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bpfload/bpfload.h"

namespace quorvance::bpflines {

// A readable, closable byte stream of lines ending in a line feed. Close may
// be called from another thread than the reader's; it wakes a blocked Read.
class LineStream {
 public:
  virtual ~LineStream() = default;
  // Bytes read, 0 at the end of the stream, or an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Close() = 0;
};

struct Opened {
  std::string source;  // "ringbuf" or "trace_pipe"
  std::string caveat;
  std::unique_ptr<LineStream> stream;
};

inline constexpr std::string_view kTracePipeCaveat =
    "the kernel trace pipe is shared across the host — lines from other bpf_printk programs on this machine may "
    "interleave";

const std::vector<std::string>& TracePipePaths();

// The first ring buffer of the held object when it has one, else the trace pipe.
base::Result<Opened> OpenBpfTrace(bpfload::Held& held);
// "open trace_pipe: <last error>" when no path opens.
base::Result<std::unique_ptr<LineStream>> OpenTracePipe(const std::vector<std::string>& paths = TracePipePaths());
// "open ringbuf: ..." when the reader cannot be made on the map.
base::Result<std::unique_ptr<LineStream>> NewRingbufLineReader(int map_fd);

// "%3dB  <hex of the first 32 bytes>[ …]  |<printable>|".
std::string FormatRecord(std::string_view rec);

}  // namespace quorvance::bpflines
