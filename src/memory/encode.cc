/*
 * Builds JSON arrays of recalled and exported memories by appending to a string in a fixed member
 * order. Empty kind, scope and origin are left out, while text and creation time are written even
 * when empty or zero. An empty list gives "[]".
 */
#include "base/json.h"
#include "memory/memory.h"

namespace quorvance::memory {

std::string EncodeRecalled(const std::vector<Recalled>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& r = items[i];
    if (i) out.push_back(',');
    out += "{\"text\":";
    base::AppendJsonString(out, r.text);
    if (!r.kind.empty()) {
      out += ",\"kind\":";
      base::AppendJsonString(out, r.kind);
    }
    if (!r.scope.empty()) {
      out += ",\"scope\":";
      base::AppendJsonString(out, r.scope);
    }
    out += ",\"createdAt\":" + std::to_string(r.created_at) + ",\"score\":";
    // std::to_string would cut the score to six decimals.
    AppendFloat(out, r.score);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The result is a complete array, which the pool export places into its reply without encoding it
// again.
std::string EncodeExported(const std::vector<Exported>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& x = items[i];
    if (i) out.push_back(',');
    out += "{\"id\":";
    base::AppendJsonString(out, x.id);
    out += ",\"text\":";
    base::AppendJsonString(out, x.text);
    if (!x.kind.empty()) {
      out += ",\"kind\":";
      base::AppendJsonString(out, x.kind);
    }
    if (!x.scope.empty()) {
      out += ",\"scope\":";
      base::AppendJsonString(out, x.scope);
    }
    if (!x.origin.empty()) {
      out += ",\"origin\":";
      base::AppendJsonString(out, x.origin);
    }
    out += ",\"createdAt\":" + std::to_string(x.created_at) + "}";
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvance::memory
