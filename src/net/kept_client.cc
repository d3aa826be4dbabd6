/*
 * Posts requests over one TCP connection held open between calls, and reads the answers without an
 * HTTP library. Post connects through DialChecked when it holds no descriptor, sends the request,
 * then reads until parseHead and the count of body bytes say the answer is complete. A negative
 * fd_ means the next attempt has to connect; drop brings that state about, and Post relies on it
 * to start over. The connection is kept only after an answer whose end is known exactly, since
 * leftover bytes would be taken for the start of the next one.
 */
#include "net/kept_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/strings.h"

namespace quorvance::net {

namespace {

// The most a response's head may take.
constexpr size_t kMaxHead = 64 * 1024;

// 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no limit at all, which is why
// callers raise ms to at least 1.
bool setTimeouts(int fd, long ms) {
  timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// What is known of a response once its head is in.
struct Head {
  int status = 0;
  // Tells a declared length of 0, which ends the answer at once, from no length, which means
  // reading to the end of the connection.
  bool has_length = false;
  size_t length = 0;
  bool chunked = false;
  // The server will not take another request on this connection.
  bool close = false;
};

// Takes the head up to and including the line end of its last field, without the blank line.
// Fields go into resp as they are read, so on failure resp may be partly filled.
base::Result<Head> parseHead(std::string_view head, HttpResponse* resp) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 204 No Content"
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return base::Fail("malformed status line");
  }
  // The three digits sit at offsets 9 to 11, which the size check above has made sure of: "204"
  // builds up as 2, 20, 204.
  for (size_t i = 9; i < 12; i++) {
    if (line[i] < '0' || line[i] > '9') return base::Fail("malformed status line");
    h.status = h.status * 10 + (line[i] - '0');
  }
  h.close = line[7] == '0';  // HTTP/1.0 keeps nothing unless asked
  // Without a line end the rest is one last line, and the view is emptied so that the loop below
  // stops.
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "content-length") {
      // Nineteen digits at most reach 9999999999999999999, which fits in 64 unsigned bits, so
      // std::stoull below cannot throw. The digit test also turns away signs, as in "-1".
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return base::Fail("malformed Content-Length");
      }
      h.has_length = true;
      h.length = std::stoull(std::string(value));
    } else if (name == "transfer-encoding") {
      // Every coding but "identity" counts as chunked, and Post refuses it.
      h.chunked = base::ToLower(value) != "identity";
    } else if (name == "connection") {
      std::string v = base::ToLower(value);
      // The field overrides what the version implied: "keep-alive" lets an HTTP/1.0 connection be
      // kept, "close" ends an HTTP/1.1 one.
      if (v == "close") h.close = true;
      if (v == "keep-alive") h.close = false;
    }
    resp->headers[name] = std::string(value);
  }
  // No body after these, whatever the head says.
  if (h.status == 204 || h.status == 304 || (h.status >= 100 && h.status < 200)) {
    // A known length of 0 lets Post finish right after the head. A 304 may declare the length of a
    // body it does not carry, and Post would otherwise wait for those bytes.
    h.has_length = true;
    h.length = 0;
  }
  return h;
}

// The text form and port of a socket's address.
std::pair<std::string, int> endOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return {buf, ntohs(a->sin_port)};
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return {buf, ntohs(a->sin6_port)};
  }
  // Also the result for a zeroed address, as when getpeername has failed and left the family
  // unset.
  return {"", 0};
}

}  // namespace

KeptClient::KeptClient(std::string addr, decltype(HttpRequest::before_send) before_send)
    : before_send_(std::move(before_send)) {
  // The last colon parts host and port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // then come off, as getaddrinfo takes the bare address.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    host_ = addr;
  } else {
    host_ = addr.substr(0, colon);
    port_ = addr.substr(colon + 1);
  }
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
}

KeptClient::~KeptClient() { drop(); }

// Harmless when nothing is open, so error paths and the destructor call it without checking.
void KeptClient::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  timeout_ms_ = -1;
}

base::Result<int> DialChecked(const std::string& host, const std::string& port, base::Duration timeout,
                              const decltype(HttpRequest::before_send)& before_send) {
  // A timeout under a millisecond would round down to 0, which setTimeouts would turn into no
  // limit.
  const long ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Fail("resolve " + host + ": " + ::gai_strerror(rc));
  }
  // Holds the error of the last address that failed, as that is the one reported when none
  // connects.
  int err = ECONNREFUSED, fd = -1;
  // Tries the addresses in the resolver's order and stops at the first that connects. Each attempt
  // has the full limit, so several dead addresses can take several times the timeout.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // The send limit bounds the connect as well.
    int one = 1;
    // The limits have to be in place before connect for them to bound it. TCP_NODELAY sends small
    // requests without waiting for earlier data to be acknowledged.
    if (!setTimeouts(fd, ms) || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return base::Fail("connect " + host + ":" + port + ": " + base::ErrnoText(err));
  if (before_send) {
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    (void)::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
    auto [pip, pport] = endOf(peer);
    auto [lip, lport] = endOf(local);
    if (auto st = before_send(pip, pport, lip, lport); !st) {
      ::close(fd);
      return base::Fail(st.error());
    }
  }
  return fd;
}

base::Status KeptClient::connect(base::Duration timeout) {
  auto fd = DialChecked(host_, port_, timeout, before_send_);
  if (!fd) return base::Fail(fd.error());
  fd_ = *fd;
  timeout_ms_ = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  return {};
}

base::Result<HttpResponse> KeptClient::Post(std::string_view path, std::string_view content_type,
                                            std::string_view body, base::Duration timeout) {
  // Checked before each read. A read begun just before it may still wait its full limit: with 5 s,
  // one begun at 4.9 s can last until 9.9 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const long ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  std::string req;
  req.reserve(128 + path.size() + host_.size() + body.size());
  req.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(host_).append(":").append(port_);
  req.append("\r\nContent-Type: ").append(content_type);
  req.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  const std::string what = "POST http://" + host_ + ":" + port_ + std::string(path);

  // Goes round again only after drop, so the next round opens a new connection, reused is false
  // and stale no longer permits a resend.
  for (int attempt = 0;; attempt++) {
    const bool reused = fd_ >= 0;
    if (!reused) {
      if (auto st = connect(timeout); !st) return base::Fail(what + ": " + st.error().message());
    } else if (timeout_ms_ != ms) {
      // A kept socket that refuses the new limits is replaced, as the wait on it would follow an
      // earlier call's timeout.
      if (!setTimeouts(fd_, ms)) {
        drop();
        continue;
      }
      timeout_ms_ = ms;
    }
    // A kept connection the server has closed shows as a failed write or
    // an end before any byte of the answer; the request never reached it.
    auto stale = [&](int e) { return reused && attempt == 0 && (e == 0 || e == EPIPE || e == ECONNRESET); };
    size_t sent = 0;
    int err = 0;
    while (sent < req.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
      // default end the process. A short write is continued from sent.
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EPIPE;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    if (err != 0) {
      drop();
      if (stale(err)) continue;
      // A send that runs into the socket's limit reports EAGAIN, which is shown as a timeout.
      return base::Fail(what + ": send: " + base::ErrnoText(err == EAGAIN ? ETIMEDOUT : err));
    }

    auto tooLarge = [&]() -> base::Result<HttpResponse> {
      drop();
      return base::Fail(what + ": response body is larger than " + std::to_string(kDefaultMaxResponseBytes) +
                        " bytes");
    };
    HttpResponse resp;
    std::string in;
    size_t head_end = std::string::npos;
    Head h;
    char buf[16384];
    bool eof = false;
    while (true) {
      if (head_end != std::string::npos) {
        // Body bytes held so far. The last read of the head often brings some of them along.
        const size_t have = in.size() - head_end;
        if (h.has_length && have >= h.length) break;
        if (eof) break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        drop();
        return base::Fail(what + ": timed out");
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && head_end == std::string::npos)) {
        int e = n < 0 ? errno : 0;
        drop();
        // Leaves the read loop with fd_ at -1, which the check after the loop takes as the sign to
        // resend.
        if (in.empty() && stale(e)) break;
        if (e == EAGAIN || e == EWOULDBLOCK) return base::Fail(what + ": timed out");
        return base::Fail(what + ": " + (e == 0 ? std::string("connection closed") : base::ErrnoText(e)));
      }
      // The head is already in, so the end of the connection may be the end of the body; whether
      // it came too early is judged after the loop.
      if (n == 0) {
        eof = true;
        continue;
      }
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        // Searches all of in, not just the new piece, because the blank line may be split between
        // two reads.
        size_t at = in.find("\r\n\r\n");
        if (at == std::string::npos) {
          if (in.size() > kMaxHead) {
            drop();
            return base::Fail(what + ": response head is too large");
          }
          continue;
        }
        head_end = at + 4;
        auto parsed = parseHead(std::string_view(in).substr(0, at + 2), &resp);
        if (!parsed) {
          drop();
          return base::Fail(what + ": " + parsed.error().message());
        }
        h = *parsed;
        if (h.chunked) {
          drop();
          return base::Fail(what + ": chunked responses are not read here");
        }
        if (h.has_length && h.length > kDefaultMaxResponseBytes) return tooLarge();
      }
      // Covers a body without a declared length, which is measured only as it arrives.
      if (in.size() - head_end > kDefaultMaxResponseBytes) return tooLarge();
    }
    if (fd_ < 0) continue;  // stale: connect afresh and send again
    resp.status = h.status;
    const size_t have = in.size() - head_end;
    if (h.has_length && have < h.length) {
      drop();
      return base::Fail(what + ": connection closed within the response body");
    }
    if (h.has_length && have > h.length) {
      // Bytes past the answer belong to nothing asked: the connection is
      // not trusted with another request.
      drop();
    } else if (h.close || !h.has_length || eof) {
      drop();
    }
    // With a length of 5 and 7 bytes held, the body is the first 5.
    resp.body = in.substr(head_end, h.has_length ? std::min(h.length, have) : have);
    return resp;
  }
}

}  // namespace quorvance::net
