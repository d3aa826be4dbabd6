#pragma once
// An HTTP server for the daemon's local listeners that no one caller can
// starve. Each accepted connection is counted against the uid of the
// process at its other end (known on loopback) and refused at once, with a
// short reply, past a cap per uid or in all, rather than queued behind the
// others. A request head must arrive whole within a deadline (not per read)
// and within a bound of header lines and bytes; past either it is answered
// 408 or 431 and the connection is closed.
//
// A request body, chunked, with a length or with neither, takes no more
// bytes off the wire than set_payload_max_length allows (and its framing):
// past that the request is answered 413 and the connection closed, rather
// than the library reading a chunked or unbounded body whole.
//
// A request body must arrive whole within its own deadline from the end
// of the head (not per read); past it the request is answered 408.
//
// At a cap, the connection that has waited longest for its next request
// head (a kept connection idling, a head never finished) is closed to make
// room for the newcomer, and failing that the one that has waited longest
// past a short grace for the rest of a body. A connection whose request
// bytes wait unread is never closed this way: it is answered. Only
// connections in the middle of a request (a handler at work, a body still
// coming within its grace) hold their place, so neither idle nor slow
// holders can lock a user, or everyone, out.
//
// Part of the cap in all may be kept in reserve for some peers (root) and
// some requests (ones bearing a token): others are admitted past the rest
// only on trial, and a request on such a connection that the reserve is
// not for is answered 503 from its head, before any body is read.
//
// A drop-in for httplib::Server: routes, handlers and the library's other
// settings are used as they are; listen_after_bind, stop and is_running are
// this server's own.

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvance::net {

// The listening socket's options: the address may be reused after a
// restart (SO_REUSEADDR), but the port is never shared with a second
// listener (no SO_REUSEPORT, which the HTTP library sets by default).
void ListenerSocketOptions(int sock);

struct ServerLimits {
  // Connections open at once in all; each holds a worker while open.
  size_t connections = 256;
  // Connections open at once per peer uid; peers of no known uid share one.
  size_t connections_per_uid = 64;
  // A request head, from when the server starts waiting for it.
  std::chrono::milliseconds head_timeout{10'000};
  // Header lines of one request (the request line and the blank line aside).
  size_t max_header_lines = 100;
  // Bytes of one request head: request line, headers and the blank line.
  size_t max_head_bytes = 64 * 1024;
  // A request body, from the end of its head.
  std::chrono::milliseconds body_timeout{60'000};
  // How long a connection may wait for the rest of a body before, at a
  // cap, it may be closed to make room.
  std::chrono::milliseconds body_grace{2'000};
  // Places of the cap in all kept for reserve_peer and reserve_request.
  size_t reserve = 0;
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ServerLimits limits = {});
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Serves the socket bound by bind_to_port or bind_to_any_port until stop;
  // blocks. False when nothing is bound.
  bool listen_after_bind();
  bool listen(const std::string& host, int port, int socket_flags = 0);
  // Stops accepting and ends connections waiting for a request; requests in
  // progress still answer, and listen_after_bind returns once every
  // connection has ended. Any thread, any time, more than once; a stop
  // before listening makes listen_after_bind return at once.
  void stop();
  bool is_running() const;

  // Open connections in all, and of one peer uid (nullopt: unidentified).
  size_t Open() const;
  size_t OpenOf(std::optional<uid_t> uid) const;

  // The uid of the process at the other end of an accepted connection,
  // nullopt when unknown. Defaults to the owner of the loopback peer socket.
  // Set before listening.
  std::function<std::optional<uid_t>(int fd)> peer_uid;

  // Whether a connection whose peer has this uid (nullopt: unidentified) is
  // served at all; one it refuses is answered 403 with refused_body at
  // accept and counts against no cap. Unset: every peer is served. Set
  // before listening.
  std::function<bool(std::optional<uid_t>)> admit_peer;
  std::string refused_body;  // application/json; set before listening

  // Told of each connection refused at accept for a cap (429, 503) with
  // the reply's text and the peer's uid; it must return at once. Set before
  // listening.
  std::function<void(int status, const std::string& why, std::optional<uid_t> uid)> on_refused;

  // Whether a peer may take a place kept in reserve (unset: none may).
  // Set before listening.
  std::function<bool(std::optional<uid_t>)> reserve_peer;
  // Whether a request may be served on a connection admitted on trial into
  // the reserve (unset: no connection is admitted on trial). Given the
  // head only; it must return at once. Set before listening.
  std::function<bool(const httplib::Request&)> reserve_request;

  // In a handler: counts the connection this thread serves against budget
  // name, of at most cap connections, instead of its uid's, until it
  // closes. False, changing nothing, when that budget is full (an idle
  // connection of it makes room first) or no connection is served here.
  bool CountAgainst(const std::string& name, size_t cap);
  // Open connections counted against budget name.
  size_t OpenIn(const std::string& name) const;
  // Open connections whose server waits on the client for a request body.
  size_t Stalled() const;

  // In a handler: the uid found at accept for the connection whose request
  // this thread serves (the connection's own, for its whole life); nullopt
  // when it was not identified or the thread serves no connection here.
  static std::optional<uid_t> ConnectionPeerUid();
  // In a handler or content provider: the socket of the connection this
  // thread serves, -1 when none. Bytes written to it past the server's back
  // must keep the reply well formed; the server closes it when the
  // connection ends.
  static int ConnectionSocket();

  // The server's refusals of a request head (408, 431) are answered by the
  // server; every other error reply goes to the handler as with httplib.
  BoundedServer& set_error_handler(HandlerWithResponse handler);
  BoundedServer& set_error_handler(Handler handler);
  // As httplib's; a reply whose body is ready goes out with its head in
  // one send.
  BoundedServer& set_post_routing_handler(Handler handler);
  // As httplib's; a request on a trial connection the reserve is not for
  // is refused before it runs.
  BoundedServer& set_pre_routing_handler(HandlerWithResponse handler);

 private:
  class Conn;
  bool process_and_close_socket(socket_t sock) override;
  // The payload limit with room for chunk framing (an eighth more and 4 KiB).
  uint64_t maxBodyOnWire() const;
  // Closes a connection counted against key (any when nullopt) to make
  // room and gives its place back: the one that has waited longest for a
  // request head, else the one that has waited longest past the grace for
  // a body; never one with request bytes unread. False when there is none.
  // Called with mu_ held.
  bool evict(std::optional<std::string_view> key);
  // Marks the connection on sock as waiting for a request head or not.
  void setWaiting(int sock, bool waiting);
  // Marks the connection on sock as in a request whose head ended at
  // since (or not, with the epoch), and as blocked reading its body or not.
  void setBody(int sock, std::chrono::steady_clock::time_point since);
  void setReading(int sock, bool reading);
  // Gives back the place of the connection on sock, if it holds one.
  // Called with mu_ held.
  void release(int sock);
  // Refuses fd at accept with a short reply; nothing of it is served.
  static void refuse(int fd, int status, const std::string& text,
                     std::string_view content_type = "text/plain; charset=utf-8");

  const ServerLimits limits_;
  HandlerWithResponse error_handler_;  // set before listening
  Handler after_routing_;              // set before listening
  HandlerWithResponse before_routing_;  // set before listening

  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool stopping_ = false;                     // guarded by mu_
  bool serving_ = false;                      // guarded by mu_
  struct OpenConn {
    int64_t uid;           // -1 unidentified
    std::string key;       // the budget it counts against: "uid <n>", "unidentified" or a handler's
    uint64_t waiting = 0;  // order it began waiting for a head; 0 while in a request
    std::chrono::steady_clock::time_point body_since{};  // end of the head of the request in progress
    bool reading = false;  // blocked on the client's bytes within that request
    bool trial = false;    // admitted into the reserve on trial
  };
  std::map<int, OpenConn> conns_;               // guarded by mu_; open fd -> its state
  uint64_t wait_order_ = 0;                   // guarded by mu_
  std::map<std::string, size_t, std::less<>> per_key_;  // guarded by mu_; open connections per budget
  int wake_fd_ = -1;                          // wakes the accept loop at stop
};

}  // namespace quorvance::net
