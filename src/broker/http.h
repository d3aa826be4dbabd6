#pragma once
// The broker's local HTTP API under "/v0/": health, watch and unwatch,
// permission, wait-verdict, policy view, memory configuration and the
// pairing window. Routes that act on a process or on the host identify the
// calling process from the loopback connection and refuse callers that may
// not act.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "broker/server.h"

namespace quorvance::broker {

class HTTPServer {
 public:
  // The server must outlive this object.
  explicit HTTPServer(Server& s);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the bound port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop; blocks.
  base::Status Serve();
  // Ends open long polls and prompts, then stops serving. Safe to call from
  // any thread, more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvance::broker
