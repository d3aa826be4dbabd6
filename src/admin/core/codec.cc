/*
 * Turns the raw bytes of an admin request into a Request and copies single fields out of its
 * params, wording failures for the client. DecodeRequest bounds size and nesting before it parses,
 * then picks out method and params. The field readers expect a holder that RequireObject has let
 * through, and look members up through member. An absent or null field counts as success and
 * leaves the output as the caller set it, so defaults must be in place beforehand.
 */
#include "admin/core/codec.h"

#include <limits>

#include "admin/core/core.h"
#include "base/json.h"
#include "base/jsonlib.h"

namespace quorvance::admin::core::detail {
namespace {

using nlohmann::json;

// The library prefixes its messages with an exception tag; the reader's own
// words are enough for a client.
std::string libraryMessage(const std::exception& e) {
  std::string m = e.what();
  if (m.starts_with("[json.exception.")) {
    size_t close = m.find("] ");
    // Erases the closing bracket and its space too: "[json.exception.parse_error.101] parse error"
    // becomes "parse error".
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  // The reader quotes the text it stopped at, which a client controls.
  constexpr size_t kMaxMessage = 200;
  // At most 203 bytes leave here, the dots included.
  if (m.size() > kMaxMessage) m = m.substr(0, kMaxMessage) + "...";
  return m;
}

const char* typeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

base::Status wrongType(const char* key, const json& v, const char* want) {
  return base::Fail(std::string("cannot decode ") + typeName(v) + " into field \"" + key + "\" of type " + want);
}

// Request members match whatever their letter case, as the peer link's
// gate in front of these methods reads them.
const json* member(const json& j, const char* key) {
  const json* v = base::FindMemberFold(j, key);
  // Absent and null both become nullptr, so the readers below need one test.
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view bytes) {
  if (bytes.size() > kMaxRequestBytes) {
    return base::Fail("request is larger than " + std::to_string(kMaxRequestBytes) + " bytes");
  }
  // Runs on the raw bytes, before the parser builds a tree from them.
  if (!base::JsonNestingWithin(bytes, kMaxNesting)) {
    return base::Fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  json doc;
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return base::Fail(libraryMessage(e));
  }
  if (!doc.is_object()) return base::Fail(std::string("cannot decode ") + typeName(doc) + " into a request object");
  Request r;
  // A missing or null method leaves the name empty, which is no decoding failure.
  if (auto* it = base::FindMemberFold(doc, "method"); it && !it->is_null()) {
    if (!it->is_string()) return base::Fail(wrongType("method", *it, "string").error());
    r.method = it->get<std::string>();
  }
  // Unlike member, this keeps a null: has_params turns true and params_raw becomes "null", so
  // callers can tell it from absent params.
  if (auto* it = base::FindMemberFold(doc, "params")) {
    r.has_params = true;
    r.params = *it;
    r.params_raw = r.params.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return r;
}

base::Status RequireObject(const json& j) {
  if (j.is_null() || j.is_object()) return base::Ok();
  return base::Fail(std::string("cannot decode ") + typeName(j) + " into a parameter object");
}

base::Status GetString(const json& j, const char* key, std::string& out) {
  const json* v = member(j, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return wrongType(key, *v, "string");
  out = v->get<std::string>();
  return base::Ok();
}

base::Status GetBool(const json& j, const char* key, bool& out) {
  const json* v = member(j, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return wrongType(key, *v, "bool");
  out = v->get<bool>();
  return base::Ok();
}

base::Status GetInt(const json& j, const char* key, int64_t& out) {
  const json* v = member(j, key);
  if (!v) return base::Ok();
  // The library calls unsigned numbers integers as well, and parses 5 as unsigned but -5 as
  // signed, so the signed branch must exclude them.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775808 fits uint64_t but would not survive the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(std::string("number out of range for field \"") + key + "\"");
    }
    out = static_cast<int64_t>(u);
    return base::Ok();
  }
  // Fractions land here, 1.0 included, since the parser stores it as a float.
  return wrongType(key, *v, "integer");
}

base::Status GetStrings(const json& j, const char* key, std::vector<std::string>& out) {
  const json* v = member(j, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return wrongType(key, *v, "list of strings");
  // A given list replaces the caller's. A wrong element further on leaves those before it in out,
  // so out is meaningful just on success.
  out.clear();
  for (const auto& el : *v) {
    if (el.is_null()) {
      // A null element keeps its position as an empty string.
      out.emplace_back();
    } else if (el.is_string()) {
      out.push_back(el.get<std::string>());
    } else {
      return wrongType(key, el, "string");
    }
  }
  return base::Ok();
}

}  // namespace quorvance::admin::core::detail
