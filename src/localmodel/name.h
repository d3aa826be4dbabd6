#pragma once
// Model names as the local model server and the coding agent's model file
// take them.

#include <string_view>

namespace quorvance::localmodel {

// After trimming white space: 1 to 128 characters, an ASCII letter or digit
// first, then letters, digits, ".", "_", ":", "/" or "-". A leading "-"
// can therefore never reach a command line as an option.
bool IsOllamaModel(std::string_view name);

}  // namespace quorvance::localmodel
