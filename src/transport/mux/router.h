#pragma once
// Turns one framed connection into a full-duplex request, reply and push
// channel: the router owns the only reader, hands each reply to the request
// waiting for it and every other frame to the incoming-frame handler.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "transport/mux/frame.h"

namespace quorvance::transport::mux {

inline constexpr base::Sentinel kErrRouterClosed{"mux: router closed"};
inline constexpr base::Sentinel kErrStreamIdsExhausted{"mux: stream id space exhausted"};
inline constexpr base::Sentinel kErrReplyStreamZero{"mux: Reply with stream id 0 (use Push for unsolicited)"};

// Runs on the read loop; a handler that may block must hand its work to a
// task of its own, or it stalls every later frame of the link.
using IncomingHandler = std::function<void(Frame)>;

class Router {
 public:
  // Starts reading at once. handler may be empty: unmatched frames are dropped.
  Router(std::unique_ptr<FramedConn> fc, IncomingHandler handler);
  // Closes and waits for the read loop; never call from the handler.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Sends a request under a fresh stream id and waits for its reply, the
  // router's shutdown or the end of ctx.
  base::Result<Frame> Request(const base::Context& ctx, Op op, std::string_view payload);
  base::Status Reply(uint32_t stream_id, Op op, std::string_view payload);
  base::Status Push(Op op, std::string_view payload);
  // Shuts down once; returns the close error, or the read loop's error when
  // the link had already ended.
  base::Status Close();
  // Done at shutdown.
  const base::Context& Done() const { return done_; }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Frame> frame;  // guarded by mu
    bool closed = false;         // guarded by mu
    std::atomic<bool> settled{false};  // frame or closed is set
  };

  void readLoop();
  void dispatch(Frame f);
  void shutdown(std::optional<base::Error> cause);

  std::unique_ptr<FramedConn> fc_;
  IncomingHandler on_incoming_;

  std::mutex stream_mu_;
  // Absent after shutdown, which is how a late Request learns it.
  std::optional<std::unordered_map<uint32_t, std::shared_ptr<Waiter>>> streams_;  // guarded by stream_mu_
  std::atomic<uint32_t> next_id_{0};

  base::Context done_;
  base::CancelFunc raise_done_;
  std::once_flag close_once_;
  base::Status close_err_;  // written once under close_once_
  std::jthread reader_;
};

inline std::unique_ptr<Router> NewRouter(std::unique_ptr<FramedConn> fc, IncomingHandler handler) {
  return std::make_unique<Router>(std::move(fc), std::move(handler));
}

}  // namespace quorvance::transport::mux
