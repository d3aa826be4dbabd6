#pragma once
// Decoding of peer payloads, shared by the files of this package.

#include "base/jsonlib.h"
#include <optional>
#include <string>
#include <string_view>

namespace quorvance::transport::listener::detail {

// One JSON object nesting at most 32 deep; nullopt for anything else, so a
// hostile payload is refused before it is parsed.
std::optional<nlohmann::json> DecodeObject(std::string_view payload);

// A string member, or "" when absent or not a string.
std::string StringMember(const nlohmann::json& j, const char* key);

}  // namespace quorvance::transport::listener::detail
