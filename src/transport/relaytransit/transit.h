#pragma once
// Byte streams between daemons that cannot reach each other, carried as
// numbered chunks through mailboxes on the organisation relay. Each daemon
// listens on a mailbox named from its transport key; a caller makes a
// fresh connection mailbox and announces it there. The stream carries the
// Noise channel unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "transport/noise/noise.h"
#include "transport/noise/stream.h"

namespace quorvance::transport::relaytransit {

inline constexpr base::Sentinel kErrTimeout{"relaytransit: i/o timeout"};
inline constexpr base::Sentinel kErrListenerClosed{"relaytransit: listener closed"};
inline constexpr base::Sentinel kErrPinMismatch{"relaytransit: relay cert does not match the pinned certificate"};
inline constexpr base::Sentinel kErrOutOfWindow{"relaytransit: chunk too far ahead of the stream"};
inline constexpr base::Sentinel kErrRelayRefused{"relaytransit: relay refused the stream"};

inline constexpr std::string_view kAppID = "quorvance.dev/relay-transit/v1";
inline constexpr size_t kChunkBytes = 8192;
// How far ahead of the next expected chunk one may arrive; a peer that
// runs further ahead is broken or hostile.
inline constexpr uint64_t kReadWindow = 1024;
inline constexpr size_t kEventQueue = 64;
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(10);

// "quorvance-mx-" and 32 hex characters, the same on every machine.
std::string MailboxFor(std::string_view public_key);

class Mailbox;

// One end of a relayed stream.
class Conn : public noise::RawConn {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Conn(std::shared_ptr<Mailbox> mb);
  ~Conn() override;

  // kErrEOF when the relay connection ends, the peer's relay reports an
  // error or the stream is closed; kErrTimeout past the read deadline.
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  // Idempotent; a waiting Read returns end-of-stream.
  base::Status Close() override;
  std::string RemoteAddr() const override { return "relay:"; }
  std::string LocalAddr() const;

  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetDeadline(std::optional<Clock::time_point> t) { SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point>) {}

 private:
  const std::shared_ptr<Mailbox> mb_;

  std::mutex write_mu_;
  uint64_t write_seq_ = 0;  // guarded by write_mu_

  std::mutex read_mu_;
  std::string read_buf_;                     // guarded by read_mu_
  size_t read_off_ = 0;                      // guarded by read_mu_
  uint64_t read_seq_ = 0;                    // guarded by read_mu_
  std::map<uint64_t, std::string> pending_;  // guarded by read_mu_
  std::optional<base::Error> read_err_;      // guarded by read_mu_: a protocol error ends the stream
  std::optional<std::string> peer_side_;     // guarded by read_mu_: the far end, once it has sent

  std::atomic<int64_t> deadline_ns_{0};  // steady-clock ticks; 0: none
};

// Opens a stream to the daemon whose transport key is target_key. The
// context bounds only the opening.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view relay_url,
                                         std::string_view target_key, std::string_view pin_pem);

// Dial, then the Noise initiator handshake towards target_key under the
// peer link's handshake limit: what the organisation-machine dialler uses
// for machines it cannot reach directly.
base::Result<std::unique_ptr<noise::Conn>> DialNoise(const base::Context& ctx, std::string_view relay_url,
                                                     std::string_view target_key, std::string_view pin_pem,
                                                     const noise::Identity& local);

struct ListenLimits {
  size_t max_joins = 16;         // connection mailboxes being opened at once
  size_t max_remembered = 4096;  // announcements remembered to ignore repeats
  size_t accept_queue = 8;
};

class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Listen(const base::Context& ctx, std::string_view relay_url,
                                                        std::string_view own_key, std::string_view pin_pem,
                                                        ListenLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next joined stream; kErrListenerClosed after Close or once the
  // caller's context ends.
  base::Result<std::unique_ptr<Conn>> Accept();
  // Stops listening and joining, closes streams not yet accepted and joins
  // every task. Idempotent.
  base::Status Close();
  // False once the relay connection of the listen mailbox is lost.
  bool Alive() const;

 private:
  Listener(base::Context ctx, base::CancelFunc cancel, std::string url, std::string pin, ListenLimits limits,
           std::shared_ptr<Mailbox> listen);
  void loop();
  void join(uint64_t task, std::string name);
  void reapFinished();

  base::Context ctx_;
  base::CancelFunc cancel_;
  const std::string url_;
  const std::string pin_;
  const ListenLimits limits_;
  const std::shared_ptr<Mailbox> listen_;
  base::Channel<std::unique_ptr<Conn>> accepted_ch_;
  std::jthread loop_;
  std::once_flag close_once_;
  std::atomic<bool> alive_{true};

  std::mutex mu_;
  std::set<std::string> seen_;            // guarded by mu_
  std::deque<std::string> seen_order_;    // guarded by mu_: oldest first, for eviction
  std::map<uint64_t, std::jthread> joins_;  // guarded by mu_
  std::vector<uint64_t> finished_;        // guarded by mu_
  uint64_t next_join_ = 0;                // guarded by mu_
  uint64_t ignored_ = 0;                  // guarded by mu_: announcements over the join limit
};

}  // namespace quorvance::transport::relaytransit
