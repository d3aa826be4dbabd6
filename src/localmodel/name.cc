/*
 * Decides by length, first character and remaining characters whether a trimmed text can serve as
 * a model name.
 */
#include "localmodel/name.h"

#include "base/strings.h"

namespace quorvance::localmodel {

bool IsOllamaModel(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty() || name.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // front() needs the empty check above.
  if (!alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

}  // namespace quorvance::localmodel
