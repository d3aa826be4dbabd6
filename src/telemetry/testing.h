#pragma once
// A C++ telemetry client for tests and benchmarks: a gRPC channel over a
// connected socket, and the commands and reads a test makes.

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry.grpc.pb.h"
#include "telemetry/server.h"

namespace quorvance::telemetry::testing {

namespace pb = ::telemetry;

// One Stream call of a client whose channel runs over fd (taken over).
class Call {
 public:
  explicit Call(int fd) : Call(Channel(fd)) {}
  // A call on a channel that may carry others.
  explicit Call(std::shared_ptr<grpc::Channel> ch) : channel_(std::move(ch)), stub_(pb::Telemetry::NewStub(channel_)) {
    rw_ = stub_->Stream(&ctx_);
  }
  static std::shared_ptr<grpc::Channel> Channel(int fd) {
    setNonBlocking(fd);
    return grpc::CreateInsecureChannelFromFd("telemetry", fd);
  }
  bool Subscribe(const std::string& id, const std::string& source, const Params& params = {}) {
    pb::Command c;
    auto* s = c.mutable_subscribe();
    s->set_sub_id(id);
    s->set_source(source);
    for (const auto& [k, v] : params) (*s->mutable_params())[k] = v;
    return rw_->Write(c);
  }
  bool Unsubscribe(const std::string& id) {
    pb::Command c;
    c.mutable_unsubscribe()->set_sub_id(id);
    return rw_->Write(c);
  }
  bool Write(const pb::Command& c) { return rw_->Write(c); }
  std::optional<pb::Event> Read() {
    pb::Event e;
    if (!rw_->Read(&e)) return std::nullopt;
    return e;
  }
  // Events until one satisfies stop (included), or the call ends.
  template <class F>
  std::vector<pb::Event> ReadUntil(F stop) {
    std::vector<pb::Event> out;
    while (auto e = Read()) {
      out.push_back(*e);
      if (stop(*e)) break;
    }
    return out;
  }
  bool HalfClose() { return rw_->WritesDone(); }
  grpc::Status Finish() { return rw_->Finish(); }
  grpc::ClientContext& context() { return ctx_; }

 private:
  static void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Telemetry::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::Command, pb::Event>> rw_;
};

// A server of its own; each call gets a connection of its own over a
// socket pair.
struct Direct {
  std::unique_ptr<GRPCServer> server;

  explicit Direct(std::shared_ptr<const Registry> reg, std::vector<ServerOption> opts = {})
      : server(NewGRPCServer(std::move(reg), opts)) {}
  ~Direct() { server->Stop(); }
  std::unique_ptr<Call> Open() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    server->AddConnection(sv[0]);
    return std::make_unique<Call>(sv[1]);
  }
};

// A byte stream of a link as a connected socket for a gRPC client: the
// client's end is fd (taken by the Call it is given to).
class StreamSocket {
 public:
  explicit StreamSocket(std::shared_ptr<transport::mux::Stream> st) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    mine_ = sv[0];
    fd = sv[1];
    pump_ = std::jthread([st, m = mine_] { PumpStream(st, m); });
  }
  ~StreamSocket() {
    if (pump_.joinable()) pump_.join();
    if (mine_ >= 0) ::close(mine_);
  }
  int fd = -1;

 private:
  int mine_ = -1;
  std::jthread pump_;
};

inline bool IsNote(const pb::Event& e, const std::string& note) { return e.level() != pb::DATA && e.note() == note; }

}  // namespace quorvance::telemetry::testing
