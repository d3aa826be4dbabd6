#pragma once
// One daemon on the Linux enforcer for the guest tests of a boot that can
// share it: every start has the kernel verify the enforcer's object again,
// which under emulation is most of a start. Started on first use, stopped
// when the program ends. Its audit records go to an OTLP receiver on a
// loopback port, which an unwatched collector of the test's holds unless a
// test takes it down.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "guest_daemon.h"
#include "runner.h"

namespace quorvance::testing {

inline constexpr const char* kSinkToken = "qv-sink-token-Zq8";

// An unwatched OTLP receiver on a loopback port: what reached it.
class SinkCollector {
 public:
  explicit SinkCollector(int port) : port_(port) {}
  ~SinkCollector() { Stop(); }
  SinkCollector(const SinkCollector&) = delete;
  SinkCollector& operator=(const SinkCollector&) = delete;

  bool Start() {
    Stop();
    server_ = std::make_unique<httplib::Server>();
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ += req.method + " " + req.path + "\n";
      for (const auto& [k, v] : req.headers) seen_ += k + ": " + v + "\n";
      seen_ += req.body + "\n";
      res.status = 200;
    });
    if (!server_->bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    return true;
  }
  void Stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int port() const { return port_; }
  bool running() const { return server_ != nullptr; }

 private:
  const int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::string seen_;
};

struct BootDaemonParts {
  BootDaemonParts() {
    (void)collector.Start();
    // The HTTP library builds its request-line table at its first request;
    // built now, it outlives these parts, whose end stops the daemon while
    // the daemon's last audit records may still reach the collector.
    (void)httplib::Client("127.0.0.1", collector.port()).Get("/");
    daemon.env = {{"QUORVANCE_AUDIT_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(collector.port())},
                  {"QUORVANCE_AUDIT_OTLP_TOKEN", kSinkToken}};
    daemon.Start(dir.Join("home"));
  }
  base::TempDir dir;
  SinkCollector collector{FreePort()};
  GuestDaemon daemon{dir};
};

inline BootDaemonParts& BootParts() {
  static BootDaemonParts parts;
  return parts;
}

// The boot's daemon, up: a bound for a hang only, as the first daemon of a
// boot pages its sanitised binary in over the shared folder.
inline GuestDaemon& BootDaemon() {
  GuestDaemon& d = BootParts().daemon;
  (void)Eventually([&] { return d.Log().find("noise listener up") != std::string::npos; },
                   base::testing::kGuestStartLimit, std::chrono::milliseconds(100));
  return d;
}

}  // namespace quorvance::testing
