#pragma once
// base64 (standard and URL-safe, padded and raw) and lower-case hex.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::base {

enum class Base64 { kStd, kRawStd, kUrl, kRawUrl };

std::string Base64Encode(std::string_view data, Base64 kind = Base64::kStd);
Result<std::string> Base64Decode(std::string_view text, Base64 kind = Base64::kStd);

std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

}  // namespace quorvance::base
