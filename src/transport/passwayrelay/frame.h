#pragma once
// WebSocket text frames framed by hand, for writes that carry several
// messages behind the one the WebSocket library writes.

#include <cstddef>
#include <cstdint>

namespace quorvance::transport::passwayrelay {

// Length of the header of a final text frame of n payload bytes, mask key
// not counted.
inline size_t TextFrameHeaderBytes(size_t n) { return n < 126 ? 2 : n <= 0xffff ? 4 : 10; }

// Writes that header into h (10 bytes of room), with the mask bit set for a
// client's frame; returns its length.
inline size_t TextFrameHeader(char* h, size_t n, bool masked) {
  const char mask = masked ? static_cast<char>(0x80) : 0;
  h[0] = static_cast<char>(0x81);
  if (n < 126) {
    h[1] = static_cast<char>(mask | static_cast<char>(n));
    return 2;
  }
  if (n <= 0xffff) {
    h[1] = static_cast<char>(mask | 126);
    h[2] = static_cast<char>(n >> 8);
    h[3] = static_cast<char>(n);
    return 4;
  }
  h[1] = static_cast<char>(mask | 127);
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
  return 10;
}

}  // namespace quorvance::transport::passwayrelay
