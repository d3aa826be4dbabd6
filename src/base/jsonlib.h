#pragma once
// nlohmann-json, with the code nearly every user of it instantiates (the
// value type, its parser for the usual inputs, its serializer, its
// containers) compiled once, in base/jsonlib.cc, rather than in every
// translation unit: under the sanitizers that code was a quarter of all the
// code the build emitted. Include this instead of <nlohmann/json.hpp>.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#define QV_JSON_INSTANCES(X)                                                                          \
  X class nlohmann::basic_json<>;                                                                      \
  X class nlohmann::detail::serializer<nlohmann::json>;                                                \
  X class nlohmann::detail::iter_impl<const nlohmann::json>;                                           \
  X class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                       \
  X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                              \
  X class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  X class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  X class nlohmann::detail::lexer<nlohmann::json,                                                      \
                                  nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  X class nlohmann::detail::parser<nlohmann::json,                                                     \
                                   nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  X class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::input_stream_adapter>;             \
  X class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::input_stream_adapter>;            \
  X class std::vector<nlohmann::json>;                                                                 \
  X class std::map<std::string, nlohmann::json, std::less<>>;

QV_JSON_INSTANCES(extern template)

namespace quorvance::base {

// The member named key of an object: an exact match first, else one equal
// but for ASCII letter case, as peers may spell request members either way.
// Null when there is none or j is not an object.
const nlohmann::json* FindMemberFold(const nlohmann::json& j, std::string_view key);

}  // namespace quorvance::base
