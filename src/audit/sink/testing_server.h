/*
 * Runs a small HTTP server on its own thread and lets the test thread script it while requests
 * arrive. The handler stores each PUT or POST, then answers from fields the test sets; one mutex
 * guards that shared state and one condition variable parks stalled handlers. A test points its
 * sink at url(), picks a reply or a stall, then polls with eventually, since delivery happens on
 * other threads.
 */
#pragma once
// A loopback HTTP receiver for the sink tests: records every request and
// answers with what the test sets, or holds the request until released.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace quorvance::audit::sink::testing {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it runs at least once even with a zero limit.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Receiver {
 public:
  Receiver() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      seen_.push_back(Seen{req.method, req.path, req.body, req.headers});
      cv_.notify_all();
      // The request is already recorded here, so a test can count one that is still held. Waiting
      // gives up the mutex, and the reply fields are read after waking, so an Answer made during
      // the stall decides the reply.
      cv_.wait(lock, [&] { return !stall_ || stopping_; });
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(reply_, "text/plain");
    };
    svr_.Put(".*", handler);
    svr_.Post(".*", handler);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Receiver() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so a handler about to sleep cannot miss the wake-up; a handler left
      // stalled would keep the server thread from being joined.
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Answer(int status, std::string body = "", std::string location = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
    location_ = std::move(location);
  }
  void Stall(bool on) {
    {
      std::lock_guard lock(mu_);
      stall_ = on;
    }
    cv_.notify_all();
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string reply_, location_;
  bool stall_ = false, stopping_ = false;
  // Declared last, so it is destroyed and joined first, while the server, mutex and reply fields
  // that handlers use still exist.
  std::jthread thread_;
};

struct Logs {
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  base::Logger logger{sink, base::Level::kDebug};
  size_t count(std::string_view needle) const {
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (auto& l : sink->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace quorvance::audit::sink::testing
