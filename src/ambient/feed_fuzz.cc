// Feeds arbitrary datagrams to the exec feed's walker: no input may read
// out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ambient/ambient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvance::ambient::ExecFeeder f;
  (void)f.handle(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  return 0;
}
