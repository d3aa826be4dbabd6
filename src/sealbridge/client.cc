/*
 * Sends one JSON request line to the helper over a fresh socket and turns the answer into a
 * Response or an error. Client::New checks and splits the address once; Do then opens a new
 * connection per call, checks who is behind a Unix socket, writes the request and reads until a
 * JSON value is complete. The public operations fill a Request, go through Do and check or decode
 * the fields they need. The sockets are non-blocking and their pauses go through Waiter, so a
 * deadline or an ended context cuts connect, send and receive alike.
 */
#include "sealbridge/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace quorvance::sealbridge {
namespace {

using base::Clock;

// Bounds the connect step alone; an earlier deadline of the whole exchange still wins.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kAvailableLimit = std::chrono::seconds(2);

// The end of one exchange's waits: a deadline and the caller's context.
struct Waiter {
  Clock::time_point deadline;
  const base::Context* ctx;
  int wake_fd;  // readable once ctx is done

  // Waits until fd is ready for events, the deadline passes or ctx ends.
  base::Status wait(int fd, short events, Clock::time_point until) const {
    // A poll that merely times out matches neither revents check and loops, so expiry is decided
    // in one place. With 90 s left it sleeps 60 s, then about 30 s.
    for (;;) {
      if (ctx->Done()) return base::Fail(ctx->Err());
      auto now = Clock::now();
      if (now >= until) {
        // The caller's deadline may pass before its context notices.
        if (auto d = ctx->Deadline(); d && now >= *d) return base::Fail(base::kDeadlineExceeded);
        return base::Fail("i/o timeout");
      }
      // Rounding up matters: 0.4 ms left becomes 1 ms, where truncation would give 0 and spin
      // until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(ms, 60'000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("poll", errno);
      }
      // Checked before fd, so an ended context wins even when the socket is ready too.
      if (p[1].revents) return base::Fail(ctx->Err());
      // Also taken for POLLERR and POLLHUP, which poll reports unasked; the caller's next socket
      // call then yields the actual error.
      if (p[0].revents) return base::Ok();
    }
  }
};

// Fills sa and len for connect as a side effect of the check, so they are usable only when this
// returns true. Names are not resolved: apart from "localhost", host must be a numeric address, so
// "example.com" is refused without a DNS lookup.
bool isLoopback(const std::string& host, sockaddr_storage* sa, socklen_t* len, uint16_t port) {
  std::memset(sa, 0, sizeof *sa);
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(sa);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(sa);
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// host:port with an optional [IPv6] host.
base::Status splitHostPort(std::string_view hp, std::string* host, uint16_t* port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:7000"
  // gives "[::1]" and "7000", and the brackets are then stripped.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port");
  std::string_view h = hp.substr(0, colon), p = hp.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return base::Fail("missing host");
  // At most five digits keeps the value within 99999, so atoi cannot overflow; the range check
  // below then turns down 0 and 65536 to 99999.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(fmt::format("bad port {}", base::Quote(p)));
  }
  int v = std::atoi(std::string(p).c_str());
  if (v < 1 || v > 65535) return base::Fail(fmt::format("bad port {}", base::Quote(p)));
  *host = std::string(h);
  *port = static_cast<uint16_t>(v);
  return base::Ok();
}

// Empty fields are left out, so a ping is just {"op":"ping"} and a line feed. The result holds the
// PIN in clear; Do overwrites it once sent.
std::string encodeRequest(const Request& r) {
  base::JsonWriter w;
  w.BeginObject().Member("op", r.op);
  auto opt = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Member(k, v);
  };
  opt("rp_id", r.rp_id);
  opt("user_name", r.user_name);
  opt("pin", r.pin);
  opt("credential_id", r.credential_id);
  opt("salt", r.salt);
  w.EndObject();
  return w.Take() + "\n";
}

// Missing or null fields stay empty and unknown keys are ignored, but a known key of the wrong
// type fails the whole answer. A filled error field is not a failure here; Do acts on it.
base::Result<Response> decodeResponse(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("not a JSON object");
  Response r;
  auto text = [&](const char* k, std::string* out) -> base::Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(fmt::format("\"{}\" is not a string", k));
    *out = it->get<std::string>();
    return base::Ok();
  };
  for (auto [k, out] : {std::pair{"error", &r.error}, {"credential_id", &r.credential_id},
                        {"hmac_secret", &r.hmac_secret}, {"version", &r.version}}) {
    if (auto st = text(k, out); !st) return base::Fail(st.error());
  }
  if (auto it = j.find("devices"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"devices\" is not a list");
    for (const auto& d : *it) {
      if (!d.is_object()) return base::Fail("a device is not a JSON object");
      DeviceInfo info;
      for (auto [k, out] : {std::pair{"path", &info.path}, {"manufacturer", &info.manufacturer},
                            {"product", &info.product}}) {
        auto f = d.find(k);
        if (f == d.end() || f->is_null()) continue;
        if (!f->is_string()) return base::Fail(fmt::format("device \"{}\" is not a string", k));
        *out = f->get<std::string>();
      }
      r.devices.push_back(std::move(info));
    }
  }
  return r;
}

// Parses buf as one JSON value; nullopt when it is not (yet) one.
std::optional<nlohmann::json> tryParse(std::string_view buf, std::string* err) {
  try {
    return nlohmann::json::parse(buf.begin(), buf.end());
  } catch (const nlohmann::json::exception& e) {
    *err = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::string SocketPath() {
  return base::JoinPath(base::JoinPath(base::JoinPath(paths::UserHomeDir(), ".config"), "quorvance"),
                        "fido-bridge.sock");
}

// Text without a known prefix is taken as a socket path, so "localhost:7000" means a file of that
// name, not a TCP address. Path length and the directory's permissions are left to Do, as they
// concern the moment of connecting.
base::Result<Client> Client::New(std::string_view addr) {
  Client c;
  c.raw_addr_ = std::string(addr);
  if (addr.starts_with("tcp:")) {
    c.network_ = "tcp";
    c.address_ = std::string(addr.substr(4));
    std::string host;
    uint16_t port = 0;
    if (auto st = splitHostPort(c.address_, &host, &port); !st) {
      return base::Wrap(st.error(), fmt::format("bridge address {}", base::Quote(addr)));
    }
    // Only the verdict is used here; Do parses address_ again to get the socket address.
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!isLoopback(host, &sa, &len, port)) {
      return base::Fail(fmt::format(
          "bridge address {} is not a loopback address: the helper receives the PIN, so reach a helper on "
          "another machine through an SSH forward (ssh -L {}:127.0.0.1:<port>) and use tcp:127.0.0.1:{}",
          addr, port, port));
    }
  } else {
    c.network_ = "unix";
    c.address_ = std::string(addr.starts_with("unix:") ? addr.substr(5) : addr);
    if (c.address_.empty()) return base::Fail("bridge address: empty socket path");
  }
  return c;
}

// Keeps no state between calls: descriptor, buffers and wake-up are local. Failures to reach the
// helper read "connect to bridge at", failed ownership checks "refusing bridge at", and later ones
// name the step, "send request" or "read response".
base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  auto deadline = ctx.Deadline().value_or(Clock::now() + timeout_);
  // Nothing reads this eventfd, so once written it stays readable and ends later waits as well.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::ErrnoError("eventfd", errno);
  // Ends every wait below once the caller's context ends.
  auto reg = ctx.OnDone([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  Waiter w{deadline, &ctx, wake.get()};
  const std::string where = fmt::format("{}://{}", network_, address_);
  auto connectErr = [&](const base::Error& e) {
    return base::Fail(fmt::format(
        "connect to bridge at {}: {} (is `quorvance-fido-bridge` running and listening at that address?)",
        where, e.message()));
  };

  sockaddr_storage sa{};
  socklen_t len = 0;
  uid_t dir_owner = 0;
  if (network_ == "unix") {
    // Only root and the directory's owner can have put a socket into a
    // directory that nobody else may write.
    std::string dir = base::DirName(address_);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return connectErr(base::ErrnoError("stat " + dir, errno).error());
    // Tests mode bits 0022: 0770 leaves 0020 and is refused, 0711 leaves 0 and passes. This runs
    // before the socket is created, and the owner read here is what the peer's uid is compared
    // with after connecting.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return base::Fail(fmt::format("refusing bridge at {}: its directory {} is writable by group or others",
                                    where, dir));
    }
    dir_owner = st.st_uid;
    auto* un = reinterpret_cast<sockaddr_un*>(&sa);
    // The >= keeps one byte for the terminating NUL, which the zeroed sa supplies and the + 1 in
    // len counts.
    if (address_.size() >= sizeof un->sun_path) return connectErr(base::Error("socket path too long"));
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address_.data(), address_.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  } else {
    std::string host;
    uint16_t port = 0;
    if (auto st = splitHostPort(address_, &host, &port); !st || !isLoopback(host, &sa, &len, port)) {
      return connectErr(base::Error("not a loopback address"));
    }
  }

  base::UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return connectErr(base::ErrnoError("socket", errno).error());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return connectErr(base::ErrnoError("dial", errno).error());
    // A context that ends in 2 s cuts the connect at 2 s; one that ends in 90 s still leaves it
    // only 5 s.
    auto until = std::min(deadline, Clock::now() + kConnectLimit);
    if (auto st = w.wait(fd.get(), POLLOUT, until); !st) return connectErr(st.error());
    // POLLOUT also fires when the connect failed, so the outcome has to be fetched from SO_ERROR.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return connectErr(base::ErrnoError("dial", soerr).error());
  }
  if (network_ == "unix") {
    // The kernel reports these credentials, not the helper. The check has to stay ahead of the
    // send below, because the request may carry the PIN.
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
      return base::Fail(fmt::format("refusing bridge at {}: {}", where, base::ErrnoText(errno)));
    }
    if (cred.uid != 0 && cred.uid != dir_owner) {
      return base::Fail(fmt::format(
          "refusing bridge at {}: it runs as uid {}, not root or the owner of its directory (uid {})", where,
          cred.uid, dir_owner));
    }
  }

  std::string out = encodeRequest(req);
  for (size_t off = 0; off < out.size();) {
    // May take only part of the data, hence the offset. MSG_NOSIGNAL makes a closed peer an EPIPE
    // error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Wrap(base::ErrnoError("write", errno).error(), "send request");
    if (auto st = w.wait(fd.get(), POLLOUT, deadline); !st) return base::Wrap(st.error(), "send request");
  }
  // Wipe the copy that carried the PIN.
  std::fill(out.begin(), out.end(), '\0');

  std::string buf;
  // Offset just past the last line feed tried, so each line feed triggers one parse attempt.
  size_t scanned = 0;
  // Stands when the helper closes without sending a byte; a failed parse replaces it with the
  // parser's message.
  std::string perr = "unexpected end of JSON input";
  for (;;) {
    char chunk[4096];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Wrap(base::ErrnoError("read", errno).error(), "read response");
      if (auto st = w.wait(fd.get(), POLLIN, deadline); !st) return base::Wrap(st.error(), "read response");
      continue;
    }
    // End of stream also completes an answer, so a final line feed is optional.
    if (n == 0) {
      auto j = buf.empty() ? std::nullopt : tryParse(buf, &perr);
      if (!j) return base::Fail("read response: " + perr);
      auto r = decodeResponse(*j);
      if (!r) return base::Wrap(r.error(), "read response");
      // Error text wins over any other field, even if a secret came with it.
      if (!r->error.empty()) return base::Fail(r->error);
      return r;
    }
    buf.append(chunk, static_cast<size_t>(n));
    // Checked before parsing: 65536 bytes pass, 65537 fail even if they hold a complete value.
    if (buf.size() > kMaxResponse) {
      return base::Fail(fmt::format("read response: answer larger than {} bytes", kMaxResponse));
    }
    // A helper may keep the connection open after its answer: a complete
    // value ends at a line feed.
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
      scanned = nl + 1;
      if (auto j = tryParse(std::string_view(buf).substr(0, nl), &perr)) {
        auto r = decodeResponse(*j);
        if (!r) return base::Wrap(r.error(), "read response");
        if (!r->error.empty()) return base::Fail(r->error);
        return r;
      }
    }
  }
}

base::Result<std::string> Client::Ping(const base::Context& ctx) const {
  auto r = Do(ctx, Request{.op = "ping"});
  if (!r) return base::Fail(r.error());
  return r->version;
}

base::Result<std::vector<DeviceInfo>> Client::List(const base::Context& ctx) const {
  auto r = Do(ctx, Request{.op = "list"});
  if (!r) return base::Fail(r.error());
  return std::move(r->devices);
}

base::Result<std::string> Client::Register(const base::Context& ctx, const std::string& rp_id,
                                           const std::string& user_name, const std::string& pin) const {
  auto r = Do(ctx, Request{.op = "register", .rp_id = rp_id, .user_name = user_name, .pin = pin});
  if (!r) return base::Fail(r.error());
  auto id = base::Base64Decode(r->credential_id, base::Base64::kRawUrl);
  if (!id) return base::Fail(id.error());
  // An empty id would be useless to a later HMACSecret call, so it fails here.
  if (id->empty()) return base::Fail("bridge returned an empty credential_id");
  return id;
}

base::Result<std::string> Client::HMACSecret(const base::Context& ctx, const std::string& rp_id,
                                             std::string_view credential_id, std::string_view salt,
                                             const std::string& pin) const {
  // Checked before Do, so a bad salt never opens a connection or sends the PIN.
  if (salt.size() != 32) return base::Fail("salt must be 32 bytes");
  auto r = Do(ctx, Request{.op = "hmac-secret",
                           .rp_id = rp_id,
                           .pin = pin,
                           .credential_id = base::Base64Encode(credential_id, base::Base64::kRawUrl),
                           .salt = base::Base64Encode(salt, base::Base64::kRawUrl)});
  if (!r) return base::Fail(r.error());
  auto out = base::Base64Decode(r->hmac_secret, base::Base64::kRawUrl);
  if (!out) return base::Wrap(out.error(), "decode hmac_secret");
  // Guards callers that rely on a fixed size; 32 bytes arrive as 43 base64url characters without
  // padding.
  if (out->size() != 32) return base::Fail(fmt::format("bridge returned {} bytes, want 32", out->size()));
  return out;
}

// Every failure of the ping counts as unavailable, including a helper refused for its uid or its
// directory's mode.
bool Client::Available(const base::Context& ctx) const {
  if (network_ == "unix") {
    struct stat st{};
    if (::stat(address_.c_str(), &st) != 0) return false;
  }
  // This shorter deadline reaches Do through the context and so also undercuts the 5 s connect
  // limit.
  auto [c, cancel] = base::WithTimeout(ctx, kAvailableLimit);
  bool ok = Ping(c).has_value();
  cancel();
  return ok;
}

}  // namespace quorvance::sealbridge
