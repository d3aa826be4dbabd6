/*
 * Parses HTTP/1 heads and bodies from a buffer that a caller's read function extends. ReadHead
 * takes the head off the front and leaves later bytes in place, so ReadBody must be called next
 * with the same buffer and the head just returned. ReadBody likewise removes just the bytes of its
 * body, which leaves the buffer at the start of the next message. Header names are stored in
 * canonical case, and the lookups depend on that.
 */
#include "inference/http1.h"

#include <charconv>

#include "base/strings.h"
#include "fmt/format.h"

namespace quorvance::inference {
namespace {

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is refused, so a header line starting with a colon fails.
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Waits until buf holds what want needs; fails past limit bytes.
base::Status fill(std::string& buf, const std::function<base::Status(std::string&)>& read, size_t& at,
                  std::string_view until, size_t limit) {
  // The position is both the start of the search and its result. It does not advance between
  // reads, so a delimiter split over two reads is still found. The read function must append data
  // or fail, as nothing else ends the wait below the limit.
  for (;;) {
    if (size_t p = buf.find(until, at); p != std::string::npos) {
      at = p;
      return base::Ok();
    }
    // Reached only when the delimiter is absent; a longer buffer that already contains it passes.
    if (buf.size() > limit) return base::Fail("too long");
    if (auto st = read(buf); !st) return st;
  }
}

// Drops a chunk extension, so "1a;x=y" gives 26. The whole text must be hex digits, which rules
// out "0x10". At most 15 digits keeps the value below 2^60, so adding to it later cannot wrap a
// 64-bit size.
base::Result<size_t> hexSize(std::string_view s) {
  if (size_t semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  s = base::TrimSpace(s);
  size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || s.size() > 15) return base::Fail("bad chunk size");
  return v;
}

}  // namespace

// Raises the first letter and each one after a hyphen and lowers the rest: "content-LENGTH"
// becomes "Content-Length", and "TE" becomes "Te".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Compares exactly, so the name must already be in canonical form.
bool HopByHop(std::string_view n) {
  return n == "Connection" || n == "Keep-Alive" || n == "Transfer-Encoding" || n == "Proxy-Connection" ||
         n == "Te" || n == "Trailer" || n == "Upgrade" || n == "Proxy-Authenticate" || n == "Proxy-Authorization";
}

// Gives the first of repeated headers; the name must be passed in canonical form.
std::optional<std::string> Head::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Head::Path() const { return target.substr(0, target.find('?')); }

base::Result<Head> ReadHead(std::string& buf, const std::function<base::Status(std::string&)>& read, bool response) {
  size_t at = 0;
  if (auto st = fill(buf, read, at, "\r\n\r\n", kHeadBytes); !st) return std::unexpected(st.error());
  // fill accepts a delimiter found late in a large buffer, so the limit is applied again here,
  // counting the empty line.
  if (at + 4 > kHeadBytes) return base::Fail("head too long");
  std::string head = buf.substr(0, at);
  buf.erase(0, at + 4);
  auto lines = base::Split(head, "\r\n");
  Head h;
  auto parts = base::Split(lines[0], " ");
  if (response) {
    if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) return base::Fail("bad status line");
    h.version = parts[0];
    auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), h.status);
    if (ec != std::errc() || p != parts[1].data() + parts[1].size() || h.status < 100 || h.status > 999) {
      return base::Fail("bad status line");
    }
    // For "HTTP/1.1 404 Not Found" the offset is 8 + 3 + 2 = 13. Without a reason, as in "HTTP/1.1
    // 200", the offset would be one past the end, where substr throws, hence the minimum.
    h.reason = lines[0].substr(std::min(lines[0].size(), parts[0].size() + parts[1].size() + 2));
  } else {
    // Exactly three parts means a doubled space or a space in the target is refused, and so is a
    // target in absolute form, which does not start with a slash.
    if (parts.size() != 3 || !token(parts[0]) || parts[1].empty() || parts[1][0] != '/' ||
        (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
      return base::Fail("bad request line");
    }
    for (char c : parts[1]) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return base::Fail("bad request line");
    }
    h.method = parts[0];
    h.target = parts[1];
    h.version = parts[2];
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    // The token check also refuses a space before the colon and continuation lines that begin with
    // white space.
    if (colon == std::string_view::npos || !token(l.substr(0, colon))) return base::Fail("bad header line");
    std::string_view v = base::TrimSpace(l.substr(colon + 1));
    // Stops a lone CR or LF inside a value from being passed on; bytes above 0x7f are let through.
    for (char c : v) {
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return base::Fail("bad header value");
    }
    h.headers.emplace_back(CanonicalHeader(l.substr(0, colon)), std::string(v));
  }
  return h;
}

base::Result<std::string> ReadBody(const Head& h, std::string& buf,
                                   const std::function<base::Status(std::string&)>& read, size_t max) {
  auto te = h.Get("Transfer-Encoding");
  auto cl = h.Get("Content-Length");
  size_t lengths = 0;
  // Get shows just the first length, so repeats have to be counted separately.
  for (const auto& [k, v] : h.headers) lengths += k == "Content-Length";
  // The two headers could disagree about where the body ends, so neither is preferred.
  if (te && cl) return base::Fail("both a length and a transfer encoding");
  if (lengths > 1) return base::Fail("more than one length");
  std::string body;
  if (te) {
    if (base::ToLower(*te) != "chunked") return base::Fail("unsupported transfer encoding");
    // With "3", "abc", "0" and an empty line, the first round waits for 5 bytes, keeps "abc" and
    // drops its CRLF; the second sees size 0 and returns after the empty line.
    for (;;) {
      size_t at = 0;
      if (auto st = fill(buf, read, at, "\r\n", 1024); !st) return std::unexpected(st.error());
      auto n = hexSize(std::string_view(buf).substr(0, at));
      if (!n) return std::unexpected(n.error());
      buf.erase(0, at + 2);
      if (*n == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          size_t t = 0;
          if (auto st = fill(buf, read, t, "\r\n", kHeadBytes); !st) return std::unexpected(st.error());
          buf.erase(0, t + 2);
          if (t == 0) return body;
        }
      }
      // Checked before waiting for the data, so an oversized chunk is not collected first.
      if (body.size() + *n > max) return base::Fail("body too large");
      while (buf.size() < *n + 2) {
        if (auto st = read(buf); !st) return std::unexpected(st.error());
      }
      if (buf.compare(*n, 2, "\r\n") != 0) return base::Fail("bad chunk");
      body.append(buf, 0, *n);
      buf.erase(0, *n + 2);
    }
  }
  // Neither header means an empty body, for a response too; whatever is in the buffer stays there.
  if (!cl) return body;
  size_t n = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (cl->empty() || ec != std::errc() || p != cl->data() + cl->size()) return base::Fail("bad length");
  if (n > max) return base::Fail("body too large");
  while (buf.size() < n) {
    if (auto st = read(buf); !st) return std::unexpected(st.error());
  }
  body = buf.substr(0, n);
  buf.erase(0, n);
  return body;
}

// Other codes, such as 201, give an empty phrase.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace quorvance::inference
