// The one place the common nlohmann-json code is compiled (base/jsonlib.h).
#include "base/jsonlib.h"

// Expands to explicit instantiation definitions; the header expands the same list with extern
// template, so each declared type gets its one body here.
QV_JSON_INSTANCES(template)

namespace quorvance::base {

namespace {

// Folds A to Z only, so bytes of other characters must match exactly.
bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const nlohmann::json* FindMemberFold(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  // Objects iterate in key order, so with "ID" and "Id" both stored, a lookup of "id" gives "ID".
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (sameFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace quorvance::base
