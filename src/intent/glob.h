#pragma once
// Resource globs of the intent plane: "**" matches any text, "*" and "?"
// match within one path segment (never "/"), every other character matches
// itself. Globs and resources come from agents, so the matcher walks the
// glob directly: time grows with glob × resource, memory with the glob
// alone, and nothing recurses.

#include <string_view>

namespace quorvance::intent {

// True when the texts are equal or the glob matches the whole resource.
bool MatchResource(std::string_view glob, std::string_view resource);

}  // namespace quorvance::intent
