/*
 * Turns a peer's payload into a JSON object and reads strings from it, reporting bad input by an
 * empty result.
 */
#include "transport/listener/internal.h"

#include "base/json.h"
#include "base/jsonlib.h"

namespace quorvance::transport::listener::detail {
namespace {

constexpr int kMaxNesting = 32;

}  // namespace

std::optional<nlohmann::json> DecodeObject(std::string_view payload) {
  if (!base::JsonNestingWithin(payload, kMaxNesting)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into nullopt.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string StringMember(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = base::FindMemberFold(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace quorvance::transport::listener::detail
