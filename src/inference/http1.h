#pragma once
// The small part of HTTP/1.1 that split inference speaks: one request head
// read through a bounded buffer, its body framing, and the hop-by-hop
// headers a forwarder drops.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvance::inference {

// The request head is read through a buffer of this size: a longer head is
// refused.
inline constexpr size_t kHeadBytes = 4096;

struct Head {
  std::string method, target, version;  // request: "GET", "/v1/x?y", "HTTP/1.1"
  int status = 0;                       // response
  std::string reason;                   // response
  // Names canonicalised ("content-type" -> "Content-Type"), values trimmed,
  // in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> Get(std::string_view name) const;
  // The path without its query.
  std::string Path() const;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name);
bool HopByHop(std::string_view canonical_name);

// Reads into buf (which may already hold bytes) until a whole head is there,
// at most kHeadBytes. read(out) appends more bytes and fails at the end of
// input. On success buf keeps the bytes after the head.
base::Result<Head> ReadHead(std::string& buf, const std::function<base::Status(std::string&)>& read, bool response);

// The body of a request: Content-Length or chunked; none when neither. At
// most max bytes; read as for ReadHead.
base::Result<std::string> ReadBody(const Head& h, std::string& buf,
                                   const std::function<base::Status(std::string&)>& read, size_t max);

// The standard reason phrase of a status code.
std::string_view ReasonPhrase(int status);

}  // namespace quorvance::inference
