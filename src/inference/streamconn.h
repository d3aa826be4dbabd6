#pragma once
// The byte streams of one peer link as the daemon serves them. On an
// operator's admin link, "inference" streams go to the local model server
// and every other kind to a stream listener (the telemetry server's); on a
// link from an organisation machine only "inference" streams are served.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "inference/serve.h"
#include "transport/mux/stream.h"

namespace quorvance::inference {

inline constexpr base::Sentinel kErrNoBridge{"no inference bridge on this connection"};
// Streams of one link served at once; the hub's accept queue holds more.
inline constexpr size_t kMaxServedStreams = 64;

// Hands the streams of an admin link to a stream server: Accept takes the
// next one offered (a rendezvous, nothing is queued here), or fails with
// EOF once the listener is closed.
class StreamConnListener {
 public:
  base::Result<std::shared_ptr<transport::mux::Stream>> Accept(const base::Context& ctx);
  std::string Network() const { return "muxstream"; }
  std::string String() const { return "muxstream"; }
  // Raises done; idempotent, safe from several threads.
  void Close();
  bool Done() const;
  // Waits until Accept takes s (true) or the listener is closed (false).
  bool Offer(std::shared_ptr<transport::mux::Stream> s);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<transport::mux::Stream> offered_;  // guarded by mu_
  bool done_ = false;                                // guarded by mu_
};

class StreamConn {
 public:
  // An admin link: "inference" streams are served, others offered to
  // telemetry (closed when it is null).
  static std::unique_ptr<StreamConn> NewAdmin(std::shared_ptr<transport::mux::StreamHub> hub, ServeOptions o,
                                              std::shared_ptr<StreamConnListener> telemetry);
  // A link from an organisation machine: "inference" streams only.
  static std::unique_ptr<StreamConn> NewInferenceServe(std::shared_ptr<transport::mux::StreamHub> hub, ServeOptions o);
  ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  // A new outgoing "inference" stream on this link.
  base::Result<std::shared_ptr<transport::mux::Stream>> DialInference(const base::Context& ctx);
  // Stops the listener, closes the hub (every stream of the link) and waits
  // for the tasks. Idempotent.
  void Close();

 private:
  StreamConn(std::shared_ptr<transport::mux::StreamHub> hub, ServeOptions o,
             std::shared_ptr<StreamConnListener> telemetry, bool admin);
  void acceptLoop();

  const std::shared_ptr<transport::mux::StreamHub> hub_;
  const ServeOptions o_;
  const std::shared_ptr<StreamConnListener> tel_;
  const bool admin_;
  base::TaskGroup served_{kMaxServedStreams};
  std::jthread loop_;
  std::once_flag close_once_;
};

// DialInference of a link that may have no StreamConn.
base::Result<std::shared_ptr<transport::mux::Stream>> DialInference(StreamConn* c, const base::Context& ctx);

}  // namespace quorvance::inference
