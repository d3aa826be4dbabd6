#pragma once
// The gRPC face of the telemetry service. The method is served on raw
// messages: commands are decoded leniently (wire.h) so that one bad string
// gets a note instead of ending every subscription of the call.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task_group.h"
#include "telemetry/pump.h"
#include "telemetry/telemetry.h"
#include "transport/mux/stream.h"

namespace quorvance::telemetry {

class Server : public grpc::Service {
 public:
  // now: the clock that stamps events without a time (Unix nanoseconds).
  explicit Server(std::shared_ptr<const Registry> reg, std::function<int64_t()> now = {});
  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* rw);

 private:
  const std::shared_ptr<const Registry> reg_;
  const std::function<int64_t()> now_;
};

using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// A started gRPC server with the Telemetry service and no port: connections
// are handed to it as descriptors.
class GRPCServer {
 public:
  GRPCServer(std::unique_ptr<Server> svc, std::unique_ptr<grpc::Server> srv)
      : svc_(std::move(svc)), srv_(std::move(srv)) {}
  ~GRPCServer() { Stop(); }
  // Serves one connection; gRPC owns fd from here on.
  void AddConnection(int fd);
  // Ends every open call at once (as if its client had gone) and returns
  // once their handlers have. Idempotent.
  void Stop();

 private:
  std::unique_ptr<Server> svc_;
  std::unique_ptr<grpc::Server> srv_;
  std::once_flag stop_once_;
};

std::unique_ptr<GRPCServer> NewGRPCServer(std::shared_ptr<const Registry> reg,
                                          const std::vector<ServerOption>& opts = {});

// What one operator link may hold of the daemon: gRPC threads (and so calls
// at once), calls per byte stream, and telemetry byte streams.
inline constexpr int kLinkThreads = 8;
inline constexpr int kCallsPerConnection = 4;
inline constexpr size_t kLinkConnections = 4;
std::vector<ServerOption> LinkLimits();

// Serves the telemetry byte streams of one operator link: each accepted
// stream becomes a connection of the link's own gRPC server. Stop ends every
// call and stream at once and joins every thread it started.
class LinkServer {
 public:
  using Accept = std::function<base::Result<std::shared_ptr<transport::mux::Stream>>(const base::Context&)>;
  static std::unique_ptr<LinkServer> Start(std::shared_ptr<const Registry> reg, Accept accept, base::Logger log);
  ~LinkServer();
  void Stop();

 private:
  struct Pump;
  LinkServer(std::unique_ptr<GRPCServer> srv, Accept accept, base::Logger log);
  void acceptLoop();
  void pump(std::shared_ptr<Pump> p);

  std::unique_ptr<GRPCServer> srv_;
  const Accept accept_;
  const base::Logger log_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Pump>> pumps_;  // guarded by mu_: live connections
  base::TaskGroup conns_{kLinkConnections};   // one task (of two threads) per connection
  std::jthread loop_;
  std::once_flag stop_once_;
};

}  // namespace quorvance::telemetry
