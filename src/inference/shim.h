#pragma once
// Loopback HTTP shims a coding agent talks to instead of a model server.
// The inference shim turns each connection into one new "inference" stream;
// the endpoint shim forwards to a remote OpenAI-compatible endpoint and adds
// its key, which the agent never sees. Both serve only the callers they are
// given (root, the agent's user): another local user cannot spend the key
// or the operator's model.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "transport/mux/stream.h"

namespace quorvance::inference {

// The host name the inference shim puts into every request; never resolved.
inline constexpr const char* kShimHost = "inference.invalid";
inline constexpr size_t kMaxShimConnections = 64;
// Silence of the model in the middle of an answer that ends the exchange: a
// local model on a CPU may think for minutes.
inline constexpr std::chrono::minutes kShimAnswerIdle{10};

using StreamDialFn = std::function<base::Result<std::shared_ptr<transport::mux::Stream>>(const base::Context&)>;

struct ShimOptions {
  std::set<uid_t> callers = {0};  // socket owners served
  base::Logger log;
};

class Shim {
 public:
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const;
  int port() const { return port_; }
  // Ends the server, its connections and the listener; idempotent.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Shim>> StartInferenceShim(StreamDialFn dial, ShimOptions o);
  friend base::Result<std::unique_ptr<Shim>> StartEndpointShim(std::string_view endpoint, std::string api_key,
                                                              ShimOptions o);
  using Handler = std::function<void(int fd, const std::atomic<bool>& closing)>;
  Shim(int ln, int port, ShimOptions o, Handler h);
  void acceptLoop();
  bool callerAllowed(int fd) const;

  const int ln_;
  const int port_;
  const ShimOptions o_;
  const Handler handler_;
  std::atomic<bool> closing_{false};
  base::TaskGroup conns_{kMaxShimConnections};
  std::mutex mu_;
  std::set<int> open_;  // guarded by mu_: connections being served
  std::jthread loop_;
  std::once_flag close_once_;
};

base::Result<std::unique_ptr<Shim>> StartInferenceShim(StreamDialFn dial, ShimOptions o = {});
base::Result<std::unique_ptr<Shim>> StartEndpointShim(std::string_view endpoint, std::string api_key,
                                                      ShimOptions o = {});

// Closing an absent shim does nothing.
inline void CloseShim(Shim* s) {
  if (s) s->Close();
}

}  // namespace quorvance::inference
