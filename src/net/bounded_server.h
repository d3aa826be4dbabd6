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
// At a cap, the connection that has waited longest for its next request
// head (a kept connection idling, a head never finished) is closed to make
// room for the newcomer: only connections in the middle of a request hold
// their place, so idle holders cannot lock a user, or everyone, out.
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

 private:
  class Conn;
  bool process_and_close_socket(socket_t sock) override;
  // The payload limit with room for chunk framing (an eighth more and 4 KiB).
  uint64_t maxBodyOnWire() const;
  // Closes the connection of key (any key when nullopt) that has waited
  // longest for a request head and gives its place back; false when every
  // such connection is in a request. Called with mu_ held.
  bool evictWaiting(std::optional<int64_t> key);
  // Marks the connection on sock as waiting for a request head or not.
  void setWaiting(int sock, bool waiting);
  // Refuses fd at accept with a short reply; nothing of it is served.
  static void refuse(int fd, int status, const std::string& text,
                     std::string_view content_type = "text/plain; charset=utf-8");

  const ServerLimits limits_;
  HandlerWithResponse error_handler_;  // set before listening
  Handler after_routing_;              // set before listening

  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool stopping_ = false;                     // guarded by mu_
  bool serving_ = false;                      // guarded by mu_
  struct OpenConn {
    int64_t key;           // uid, -1 unidentified
    uint64_t waiting = 0;  // order it began waiting for a head; 0 while in a request
  };
  std::map<int, OpenConn> conns_;               // guarded by mu_; open fd -> its state
  uint64_t wait_order_ = 0;                   // guarded by mu_
  std::map<int64_t, size_t> per_uid_;         // guarded by mu_
  int wake_fd_ = -1;                          // wakes the accept loop at stop
};

}  // namespace quorvance::net
