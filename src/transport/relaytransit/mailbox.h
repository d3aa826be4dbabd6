#pragma once
// One WebSocket connection to the relay with one mailbox open. Its own
// thread runs every socket operation; callers write whole batches and take
// the other sides' messages from a bounded queue. A full queue stops the
// socket being read, so the relay holds the sender back.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::transport::relaytransit {

struct RelayURL {
  bool tls = true;
  std::string host;
  std::string port;
  std::string path;
};
base::Result<RelayURL> ParseRelayURL(std::string_view url);

struct MailboxEvent {
  std::string side, phase, body;
};

class Mailbox {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait { kEvent, kEnd, kTimeout };

  // Connects, binds a fresh side and opens name; fails "relay dial: ...".
  // cap, when given, is the capability of a listen mailbox: the relay lets
  // only connections that open it with the same capability read it.
  static base::Result<std::shared_ptr<Mailbox>> Open(const base::Context& ctx, std::string_view url,
                                                     std::string_view name, std::string_view pin_pem,
                                                     std::string_view cap = {});
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Writes each text as one WebSocket text message, in order; returns once
  // all are written or the first fails.
  base::Status Write(std::vector<std::string> texts);
  // Queues each text as Write does and returns without waiting for them to
  // be written, unless much sent text is still unwritten: then it waits for
  // room. A failed write shows in a later Send or Write.
  base::Status Send(std::vector<std::string> texts);
  // The next message of another side; kEnd once the connection has ended
  // (lost, closed, or an error from the relay) and the queue is drained.
  Wait Next(MailboxEvent& ev, std::optional<Clock::time_point> deadline);
  // Closes the connection (a short close handshake, then the socket) and
  // joins its thread. Idempotent.
  void Close();
  // Why the connection ended, if the relay said.
  std::optional<base::Error> EndError();
  const std::string& Side() const { return side_; }

  struct Impl;

 private:
  explicit Mailbox(std::unique_ptr<Impl> impl, std::string side);
  std::unique_ptr<Impl> impl_;
  const std::string side_;
};

std::string RandomHex(size_t bytes);

}  // namespace quorvance::transport::relaytransit
