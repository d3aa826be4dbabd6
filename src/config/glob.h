#pragma once
// Anchored path patterns of "**" expansion: "**" matches any text ("/"
// included), "*" any run within one path element, "?" one character other
// than "/", and every other byte itself ("[" and "]" included). Matching is
// a state-set walk, linear in pattern times text, with no recursion.

#include <string_view>

namespace quorvance::config {

bool MatchDoubleStar(std::string_view pattern, std::string_view text);

}  // namespace quorvance::config
