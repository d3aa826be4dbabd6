#pragma once
// The organisation relay: a mailbox and drop/fetch server over TLS
// WebSocket. Bodies are opaque text; for the peer link they are Noise
// ciphertext. Every store and queue is bounded in bytes, per connection,
// per source address and relay-wide, and a slow reader slows its senders
// (they are not read until it has room) instead of losing messages.
//
// The relay transit's mailboxes are known by their names and kept to
// their parties: a listen mailbox ("quorvance-mx-...") is read only by the
// connections that opened it with the capability its first reader bound;
// everyone else may only leave messages in it. A connection mailbox
// ("quorvance-cx-...") belongs to the two connections that created and
// joined it; a third is refused, and nothing is stored once both are in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "transport/passwayrelay/cert.h"

namespace quorvance::transport::passwayrelay {

inline constexpr std::string_view kHealthPath = "/healthz";

struct Limits {
  size_t max_message_bytes = 1 << 20;  // one WebSocket message
  size_t out_queue = 64;               // messages per connection before its senders wait
  size_t out_queue_bytes = 1 << 20;    // bytes queued to one connection before its senders wait
  // Bytes a connection, all connections of one source address, and all
  // connections together may have waiting in out queues (a forward counts
  // against its sender, a reply against its requester) before the ones
  // over are no longer read.
  size_t conn_queued_bytes = 2 << 20;
  size_t addr_queued_bytes = 32 << 20;
  size_t relay_queued_bytes = 256 << 20;
  // Mailbox messages and drops stored for one source address, and mailbox
  // messages stored relay-wide (drops have max_drop_bytes).
  size_t addr_stored_bytes = 16 << 20;
  size_t relay_stored_bytes = 128 << 20;
  // A connection with no mailbox open that sends nothing this long is closed.
  base::Duration idle_timeout = std::chrono::seconds(60);
  base::Duration stall_limit = std::chrono::seconds(30);  // a queue full this long ends its connection
  size_t mailbox_max_messages = 1024;
  size_t mailbox_max_bytes = 4 << 20;
  size_t max_open_per_conn = 16;
  size_t max_conns_per_addr = 128;  // IPv6 addresses count per /64
  size_t max_conns = 4096;
  size_t max_nameplates = 4096;
  size_t max_drop_bytes = 64 << 20;  // all dropboxes together
  base::Duration upgrade_timeout = std::chrono::seconds(10);
  base::Duration sweep_interval = std::chrono::seconds(60);
  int threads = 2;
};

// What the relay holds at one moment, for tests and benchmarks.
struct Stats {
  size_t conns = 0;
  size_t mailboxes = 0;
  size_t stored_messages = 0;
  size_t stored_bytes = 0;
  size_t queued_bytes = 0;  // in every connection's out queue
  size_t dropboxes = 0;
};

class Server {
 public:
  // Listens on addr ("host:port"), serves the WebSocket path and the health
  // path over TLS. now_ns replaces the clock of drops (tests).
  static base::Result<std::unique_ptr<Server>> Start(std::string_view addr, std::string ws_path, TLSConfig tls,
                                                     Limits limits = {},
                                                     std::function<int64_t()> now_ns = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends every connection and joins the relay's threads.
  // Idempotent.
  base::Status Close();
  uint16_t Port() const;
  Stats GetStats() const;
  // Runs one sweep of expired drops now (tests).
  void SweepNow();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvance::transport::passwayrelay
