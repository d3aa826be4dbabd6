#pragma once
// Byte streams inside one peer link: any number of two-way streams, each
// named by a text id, carried as pushes of stream.open (0x60), stream.data
// (0x61) and stream.close (0x62). One hub per end of a link owns the
// streams; the link's incoming-frame handler passes the three ops to
// HandleFrame.
//
// The link has no flow control of its own, so each stream bounds what it
// holds unread. Both ends of this implementation pace a stream by credit:
// the opener names its receive window in stream.open ("window"), the
// acceptor answers with its own, and each reader returns what it consumed
// as "credit" on an empty stream.data, which ends that know nothing of it
// ignore. A writer waits while its window is spent (up to its write
// deadline). A sender that ignores the window and passes the receive limit
// gets the stream reset (its reader kErrStreamOverflow, the sender a
// stream.close) rather than growing it without bound or stalling the
// link's read loop, which never waits here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "transport/mux/frame.h"

namespace quorvance::transport::mux {

// Largest data chunk of one stream.data push, before base64.
inline constexpr size_t kStreamChunkBytes = 32768;
inline constexpr size_t kStreamReceiveLimit = 1 << 20;
inline constexpr size_t kStreamAcceptBacklog = 8;
// How long an opener paces itself by the default window before it hears
// whether the other end grants credit; an end that never does is then
// written to unpaced.
inline constexpr std::chrono::seconds kStreamCreditGrace{2};

inline constexpr base::Sentinel kErrStreamEOF{"EOF"};
inline constexpr base::Sentinel kErrStreamClosed{"use of closed network connection"};
inline constexpr base::Sentinel kErrStreamTimeout{"muxstream: i/o timeout"};
inline constexpr base::Sentinel kErrHubClosed{"muxstream: hub closed"};
inline constexpr base::Sentinel kErrStreamOverflow{"stream: receive buffer full"};
inline constexpr base::Sentinel kErrStreamReset{"stream: reset by peer"};

// The one thing a hub needs of its link: send a push.
using StreamSender = std::function<base::Status(Op op, std::string_view payload)>;

class StreamHub;

class Stream {
 public:
  Stream(std::weak_ptr<StreamHub> hub, std::string id, std::string kind);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to max bytes into out (replacing its content). Buffered bytes come
  // before any end condition; then kErrStreamClosed after Close,
  // kErrStreamOverflow after a reset for overflow, kErrStreamEOF after the
  // other end closed its side, kErrStreamTimeout past the read deadline.
  base::Result<size_t> Read(std::string& out, size_t max);
  // Sends data in chunks of at most kStreamChunkBytes, each when the other
  // end's window has room; returns the bytes of the chunks sent.
  // kErrStreamTimeout when the write deadline passes while waiting.
  base::Result<size_t> Write(std::string_view data);
  // Ends this side's sending; the stream can still be read.
  base::Status CloseWrite();
  base::Status Close();
  void SetDeadline(base::Clock::time_point t);
  void SetReadDeadline(base::Clock::time_point t);  // time_point{}: none
  void SetWriteDeadline(base::Clock::time_point t);

  const std::string& ID() const { return id_; }
  const std::string& Kind() const { return kind_; }
  // Received bytes not yet read.
  size_t Buffered() const;

 private:
  friend class StreamHub;
  enum class Credit { kUnknown, kGranted, kNone };
  enum class Delivery { kKept, kAfterClose, kOverflow };
  // From the link's read loop; never waits. kOverflow: this delivery reset
  // the stream (the caller sends the close).
  Delivery deliver(std::string data, size_t limit);
  void peerClosed(bool reset);
  // The other end consumed n more bytes; window, when >= 0, is its receive
  // window (it paces by credit).
  void credited(uint64_t n, int64_t window);
  void setCredit(Credit c, size_t window);
  // Waits for room for n bytes in the other end's window; mu_ held.
  base::Status waitForRoom(std::unique_lock<std::mutex>& lock, size_t n);
  // Marks the stream closed without sending; true when it was open.
  bool markClosed();

  const std::weak_ptr<StreamHub> hub_;  // a stream outliving its hub can only fail
  const std::string id_;
  const std::string kind_;

  mutable std::mutex mu_;
  // Readers and writers wait apart: a writer's per-chunk deadline or credit
  // must not wake a reader waiting for data, nor the other way round.
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;
  std::deque<std::string> buf_;      // guarded by mu_: chunks received, not yet read
  size_t buf_front_ = 0;             // guarded by mu_: bytes of buf_.front() already read
  size_t buffered_ = 0;              // guarded by mu_
  bool read_closed_ = false;         // guarded by mu_: the other end closed its side
  bool write_closed_ = false;        // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool overflowed_ = false;          // guarded by mu_
  bool reset_ = false;               // guarded by mu_: the other end dropped the stream
  base::Clock::time_point read_deadline_{};   // guarded by mu_
  base::Clock::time_point write_deadline_{};  // guarded by mu_
  // Pacing of this end's writes by the other end's credit.
  Credit credit_ = Credit::kUnknown;                  // guarded by mu_
  size_t send_window_ = kStreamReceiveLimit;          // guarded by mu_
  uint64_t in_flight_ = 0;                            // guarded by mu_: sent, not yet credited
  base::Clock::time_point credit_grace_{};            // guarded by mu_: end of kUnknown
  uint64_t unacked_ = 0;                              // guarded by mu_: read, not yet credited back
  bool grant_credit_ = true;                          // guarded by mu_: the other end reads credits
  size_t ack_every_ = kStreamReceiveLimit / 4;        // set once by the hub before use
};

class StreamHub : public std::enable_shared_from_this<StreamHub> {
 public:
  struct Options {
    size_t receive_limit = kStreamReceiveLimit;
    size_t accept_backlog = kStreamAcceptBacklog;
    // When set, each inbound stream goes to it, on the link's read loop
    // (it must not wait), instead of the accept queue.
    std::function<void(std::shared_ptr<Stream>)> on_open;
    std::optional<base::Logger> log;  // warnings about dropped frames
  };
  // prefix starts the id of every stream opened here; the two ends of one
  // link use different prefixes.
  static std::shared_ptr<StreamHub> New(StreamSender send, std::string prefix, Options o);
  static std::shared_ptr<StreamHub> New(StreamSender send, std::string prefix) {
    return New(std::move(send), std::move(prefix), Options{});
  }
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Opens a stream; usable at once (the other end is not waited for).
  base::Result<std::shared_ptr<Stream>> Dial(std::string_view kind);
  // The incoming stream pushes; any other op is ignored. Never waits.
  void HandleFrame(const Frame& f);
  // The next inbound stream; kErrStreamEOF once the hub is closed, the
  // context's error when it ends first.
  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  // Closes every stream; later opens are ignored, Dial fails.
  void Close();
  size_t Open() const;

 private:
  friend class Stream;
  StreamHub(StreamSender send, std::string prefix, Options o);
  void forget(const std::string& id);
  base::Status pushClose(const std::string& id, std::string_view reason);
  std::shared_ptr<Stream> find(const std::string& id) const;
  void warn(std::string_view msg, const std::string& id) const;

  const StreamSender send_;
  const std::string prefix_;
  const Options o_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> conns_;  // guarded by mu_
  uint64_t next_id_ = 0;                                              // guarded by mu_
  bool closed_ = false;                                               // guarded by mu_
  std::deque<std::shared_ptr<Stream>> backlog_;                        // guarded by mu_
  std::condition_variable accept_cv_;
};

// Payload of the three stream ops, decoded without a general JSON parser
// (data chunks are the bulk of the link's traffic). Unknown members are
// skipped; false when it is not a JSON object of that shape.
struct StreamMessage {
  std::string stream_id;
  std::string kind;
  std::string data;  // still base64
  std::string reason;
  int64_t window = -1;  // -1: absent
  int64_t credit = -1;
};
bool DecodeStreamMessage(std::string_view payload, StreamMessage& out);

}  // namespace quorvance::transport::mux
