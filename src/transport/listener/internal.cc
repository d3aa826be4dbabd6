#include "transport/listener/internal.h"

#include "base/json.h"

namespace quorvance::transport::listener::detail {
namespace {

constexpr int kMaxNesting = 32;

}  // namespace

std::optional<nlohmann::json> DecodeObject(std::string_view payload) {
  if (!base::JsonNestingWithin(payload, kMaxNesting)) return std::nullopt;
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string StringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace quorvance::transport::listener::detail
