// Any bytes as a captured DNS response: the parser must stop at the first
// bad record without reading past the message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "enforcer/linux/dns_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) size = 512;
  std::vector<uint8_t> msg(data, data + size);  // exact size, so an overread is caught
  auto answers = quorvance::enforcer::linux::ParseDnsAnswers(msg);
  for (const auto& a : answers) {
    if (a.name.size() > 255) __builtin_trap();
  }
  return 0;
}
