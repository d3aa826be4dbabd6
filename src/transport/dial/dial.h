#pragma once
// The Noise channel on TCP: a listener that runs the responder handshake on
// each accepted connection under a deadline, and a dialler that runs the
// initiator handshake towards a known static key.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/noise/noise.h"

namespace quorvance::transport::dial {

inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(5);
// Handshakes that may run at once on one listener; a connection beyond them
// is closed at once.
inline constexpr int kMaxConcurrentHandshakes = 64;
// Of those, the ones one source address may hold: a single host cannot
// take every slot from the others.
inline constexpr int kMaxHandshakesPerSource = 8;

// Returns the initiator keys allowed at this moment (absent: any key).
using AllowedFn = std::function<noise::AllowedKeys()>;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed, or the error of one that
  // failed ("dial.Accept handshake: ..."); after Close, noise::kErrClosed.
  // Handshakes run on a task per connection, so a silent client never holds
  // up the others.
  base::Result<noise::Accepted> Accept();
  std::string Addr() const { return addr_; }
  base::Status Close();

  // 0: kDefaultHandshakeTimeout; negative: no deadline. Set before the first
  // Accept.
  base::Duration handshake_timeout{0};
  // Where connections refused over kMaxConcurrentHandshakes are counted (a
  // warning on the first and every hundredth). Set before the first Accept.
  base::Logger log;
  // Key confirmation (noise::AcceptOptions): a handshake ends only with the
  // initiator's first transport message, within the same deadline and caps.
  // Set before the first Accept.
  bool confirm_key = false;

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(std::string_view, std::string_view, const noise::Identity&,
                                                        AllowedFn);
  Listener(int fd, std::string addr, noise::Identity local, AllowedFn allowed);
  void acceptLoop();
  void startHandshake(std::shared_ptr<noise::FdConn> raw, std::string source, noise::AllowedKeys allowed);
  void reapFinished();

  const int fd_;
  const std::string addr_;
  const noise::Identity local_;
  const AllowedFn allowed_fn_;

  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::Channel<base::Result<noise::Accepted>> results_{16};
  std::once_flag start_once_;
  std::jthread loop_;  // the accept loop; started by the first Accept

  std::mutex mu_;
  bool closed_ = false;                                          // guarded by mu_
  uint64_t next_task_ = 0;                                       // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;                       // guarded by mu_
  std::map<uint64_t, std::shared_ptr<noise::FdConn>> in_flight_;  // guarded by mu_
  std::vector<uint64_t> finished_;                               // guarded by mu_
  int running_ = 0;       // handshake tasks not yet returned; guarded by mu_
  std::map<std::string, int> running_by_source_;  // the same by source address; guarded by mu_
  uint64_t refused_ = 0;  // connections closed over the cap; guarded by mu_
  std::once_flag close_once_;
  base::Status close_result_;
};

// network: "" or "tcp", "tcp4", "tcp6".
base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address,
                                               const noise::Identity& local, AllowedFn allowed);

struct Dialer {
  base::Duration timeout{0};            // TCP connect limit; 0: only the context
  base::Duration handshake_timeout{0};  // 0: kDefaultHandshakeTimeout; negative: none
  noise::Identity local;
  std::string remote_static;  // the 32-byte key the responder must hold

  base::Result<std::unique_ptr<noise::Conn>> Dial(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const;
};

base::Result<std::unique_ptr<noise::Conn>> Dial(const base::Context& ctx, std::string_view address,
                                                const noise::Identity& local, std::string_view remote_static);

// The dial step log; unset (nullopt) by default.
void SetDebugLogger(std::optional<base::Logger> logger);

}  // namespace quorvance::transport::dial
