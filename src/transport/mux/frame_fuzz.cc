// Feeds arbitrary bytes to the frame decoder; a frame it accepts must encode
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/mux/frame.h"

namespace mux = quorvance::transport::mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = mux::UnmarshalFrame(in);
  if (!f) return 0;
  if (f->payload.size() > mux::kMaxPayloadBytes) return 0;
  auto back = mux::Marshal(f->op, f->stream_id, f->payload);
  if (!back || *back != in) std::abort();
  (void)mux::String(f->op);
  return 0;
}
