#pragma once
// The fleet's log collector on this host: on an admin peer's request, deploys
// an OpenTelemetry Collector behind a TLS reverse proxy as two containers,
// waits until it answers, reports progress, and recovers the collector's
// address and token from the deployment's files.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/listener/dispatch.h"

namespace quorvance::otelhost {

struct Options {
  std::string deploy_dir = "/var/lib/quorvance/otel";
  base::Duration health_limit = std::chrono::seconds(240);
  base::Duration health_pause = std::chrono::seconds(3);
};

class Manager {
 public:
  static constexpr size_t kMaxSteps = 60;

  // ctx ends running commands and the health wait.
  Manager(base::Context ctx, const base::Logger& logger, Options opts = {});
  // Waits for a deploy in flight (it ends with ctx).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The reply bytes of the peer ops "otel.probe", "otel.enable" and "otel.recover".
  std::string Probe();
  std::string Enable(std::string_view request);
  std::string Recover() const;

  // Adds one progress line, keeping the last kMaxSteps.
  void Step(std::string line);

 private:
  void deploy(int port, std::string domain, std::string token);
  void fail(std::string_view what, const base::Error& err);

  base::Context ctx_;
  base::Logger log_;
  Options opts_;

  std::mutex mu_;  // guards state_, steps_, url_, port_, err_
  std::string state_;
  std::deque<std::string> steps_;
  std::string url_;
  int port_ = 0;
  std::string err_;

  std::mutex thread_mu_;  // guards thread_
  std::jthread thread_;
};

// The handlers as the peer router calls them: without a manager they answer
// {"error": "otel manager unavailable"}.
std::string HandleProbe(Manager* m);
std::string HandleEnable(Manager* m, std::string_view request);
std::string HandleRecover(const Manager* m);

// Sets the handlers of otel.probe, otel.enable and otel.recover (m may be
// null). Requests sent as pushes are not handled.
void RegisterOps(transport::listener::OpTable& t, std::shared_ptr<Manager> m);

}  // namespace quorvance::otelhost
