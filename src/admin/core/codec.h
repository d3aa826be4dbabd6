#pragma once
// Request decoding and parameter records of the admin method layer.

#include <cstdint>
#include "base/jsonlib.h"
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::admin::core::detail {

struct Request {
  std::string method;
  bool has_params = false;  // "params" present, JSON null included
  nlohmann::json params;
  std::string params_raw;  // compact text of params, empty when absent
};

// One JSON object: at most kMaxRequestBytes, nesting at most kMaxNesting,
// valid UTF-8, nothing but white space after it.
base::Result<Request> DecodeRequest(std::string_view bytes);

// The decoding failure of a method that needs parameters and got none.
inline constexpr std::string_view kNoParams = "unexpected end of JSON input";

// Parameter fields. The holder must be an object or null (null leaves every
// field empty); a member of JSON null leaves its field empty too.
base::Status RequireObject(const nlohmann::json& j);
base::Status GetString(const nlohmann::json& j, const char* key, std::string& out);
base::Status GetBool(const nlohmann::json& j, const char* key, bool& out);
base::Status GetInt(const nlohmann::json& j, const char* key, int64_t& out);
base::Status GetStrings(const nlohmann::json& j, const char* key, std::vector<std::string>& out);

}  // namespace quorvance::admin::core::detail
