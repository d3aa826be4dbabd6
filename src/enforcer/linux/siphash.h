#pragma once
// SipHash-2-4 with a 64-bit result, byte for byte what the kernel object
// computes over a target.

#include <cstdint>
#include <string_view>

namespace quorvance::enforcer::linux {

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace quorvance::enforcer::linux
