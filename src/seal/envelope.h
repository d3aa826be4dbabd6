#pragma once
// The at-rest envelope ("QVE1", version 1): the data is encrypted under a
// fresh data key, the data key under the caller's key-encryption key, and
// the caller's label is bound to both as associated data.
//
// Layout (integers little-endian): magic[4] version[2] label_len[2]
// label[n] wrap_nonce[24] wrapped_dek[48] data_nonce[24] payload[m+16].

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::seal {

inline constexpr size_t kKEKSize = 32;
inline constexpr size_t kEnvelopeOverhead = 120;  // every byte but label and plaintext

struct Opened {
  std::string plaintext;
  std::string label;
};

base::Result<std::string> Seal(std::string_view kek, std::string_view plaintext, std::string_view label);
// Open does not judge the label: the caller compares it with the label it
// sealed under and refuses a mismatch.
base::Result<Opened> Open(std::string_view kek, std::string_view envelope);

}  // namespace quorvance::seal
