#pragma once
// Writing the policy document back into the operator's own text: only the
// top-level sections whose content changed are replaced, so comments, blank
// lines, the order of sections and keys this build does not read stay as
// the operator wrote them.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quorvance::config {

// The text of original with every top-level section that differs from c
// re-emitted in place, new sections placed after their neighbour in the
// document's own order and emptied ones removed. nullopt when the text is
// not laid out so that this can be done safely (flow style at the top,
// directives or several documents, keys it cannot place, carriage returns)
// or when the result would not read back as exactly c.
std::optional<std::string> SpliceYAML(std::string_view original, const Config& c);

}  // namespace quorvance::config
