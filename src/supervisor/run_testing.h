#pragma once
// What the supervisor's tests share: `quorvance run` through the real
// binary against a fake broker. Included by tests only.

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/jsonlib.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::supervisor {

using namespace std::chrono_literals;

inline const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

// Answers the routes `run` calls, recording what it was asked.
class FakeBroker {
 public:
  FakeBroker() {
    using json = nlohmann::json;
    srv_.Get("/v0/policy", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      json j = json::object();
      if (!trust.empty()) j["trust_paths"] = trust;
      if (!quarantine.empty()) j["quarantine"] = quarantine;
      res.set_content(j.dump(), "application/json");
    });
    srv_.Post("/v0/watch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      watched.push_back(json::parse(req.body));
      if (!watched.back().value("session_id", "").empty()) root_pid = watched.back()["pid"].get<int>();
      res.status = 204;
    });
    // Held while the run lasts, as the daemon's broker holds it.
    srv_.Get("/v0/watch-hold", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (!sink.write("held\n", 5)) return false;
        std::unique_lock lock(mu_);
        while (!closing_ && !cv_.wait_for(lock, 50ms, [this] { return closing_; })) {
          lock.unlock();
          bool open = sink.is_writable();
          lock.lock();
          if (!open) break;
        }
        return false;
      });
    });
    srv_.Post("/v0/unwatch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      unwatched.push_back(json::parse(req.body)["pid"].get<int>());
      res.status = 204;
    });
    srv_.Post("/v0/refused", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      refused.push_back(json::parse(req.body));
      res.status = 204;
    });
    srv_.Post("/v0/permission", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto j = json::parse(req.body);
      std::string target = j["target"];
      asked.push_back(target);
      bool ok = approve.contains(target);
      if (on_ask) on_ask(target);
      res.status = ok ? 200 : 403;
      res.set_content(json{{"approved", ok}, {"reason", ok ? "allow-once" : "rule:deny-tools"}}.dump(),
                      "application/json");
    });
    srv_.Get("/v0/wait-verdict", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      std::string mode;
      int pid = std::stoi(req.get_param_value("pid"));
      const bool own_act = req.get_param_value("own_act") == "1";
      {
        std::unique_lock lock(mu_);
        if (own_act && !numbered) {  // as a broker whose enforcer numbers no act
          unnumbered_asks++;
          res.status = 409;
          return;
        }
        verdict_pids.push_back(pid);
        verdict_tids.push_back({pid, req.has_param("tid") ? std::stoi(req.get_param_value("tid")) : 0});
        verdict_own_act.push_back(own_act);
        verdict_ports.push_back(req.remote_port);
        mode = verdict_mode;
        hook = before_verdict;
        // A wait for the thread's own numbered act takes its verdict however
        // the kernel reported it.
        if (mode == "root only" && pid != root_pid && !own_act) {
          // As the kernel does for a process that inherited its watch: the
          // verdict is addressed to the root alone, other waits run out.
          cv_.wait_for(lock, 30s, [this] { return closing_; });
          res.status = 504;
          return;
        }
      }
      if (hook) hook();
      if (mode == "timeout") {
        res.status = 504;
        return;
      }
      if (mode == "prompt open") {  // the wait ran out, the daemon's prompt did not
        res.status = 504;
        res.set_content(R"({"prompt":{"open_ms":240000,"approver":"daemon-terminal"}})", "application/json");
        return;
      }
      bool ok = mode == "allow" || mode == "root only";
      res.set_content(json{{"allowed", ok}, {"reason", ok ? "allow-once" : "deny-once"}}.dump(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    // bind_to_any_port already listens: connections queue until the loop runs.
  }
  ~FakeBroker() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    srv_.stop();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::mutex mu_;
  std::vector<std::string> trust;
  std::vector<std::string> quarantine;
  std::set<std::string> approve;
  std::vector<nlohmann::json> watched;
  std::vector<int> unwatched;
  std::vector<std::string> asked;
  std::vector<nlohmann::json> refused;  // what run recorded of its own refusals
  std::vector<int> verdict_pids;
  std::vector<int> verdict_ports;  // the supervisor's end of each wait's connection
  std::vector<std::pair<int, int>> verdict_tids;  // each wait's pid and the thread it named (0: none)
  std::vector<bool> verdict_own_act;              // each wait's: for the thread's own act alone
  // Whether the broker numbers acts: else a wait for a thread's own act is
  // answered 409 (counted in unnumbered_asks, not with the waits).
  bool numbered = true;
  int unnumbered_asks = 0;
  std::string verdict_mode = "allow";
  std::function<void()> before_verdict;
  // Called (under mu_) as each permission is asked, after its answer is
  // settled: what happens while the operator is asked.
  std::function<void(const std::string&)> on_ask;
  int root_pid = 0;

 private:
  std::condition_variable cv_;
  bool closing_ = false;
  httplib::Server srv_;
  int port_;
  std::jthread thread_;
};

inline base::RunResult runUnder(const std::string& broker, std::vector<std::string> cmd,
                         std::map<std::string, std::string> env = {}, std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {kBinary, "run", "--broker-addr", broker, "--log", "-", "--"});
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = env, .timeout = 60s});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(base::RunResult{});
}

// The roads a run may take, as the prefix of its command line: as root and
// as an unprivileged user the filter spares the tree most stops; under a
// full filter chain (what a kernel that refuses the filter does) every call
// of the tree is traced.
struct Road {
  std::string name;
  std::vector<std::string> prefix;
  bool filtered;
};
inline std::vector<Road> runRoads() {
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> refused = {std::string(QV_BINARY_DIR) + "/qv_run_escape_probe", "fill"};
  refused.insert(refused.end(), nobody.begin(), nobody.end());
  return {{"as root", {}, true}, {"as nobody", nobody, true}, {"with the filter refused", refused, false}};
}

// A copy of /bin/true outside the system folders, so the exec gate asks.
inline std::string tool(const base::TempDir& dir, const std::string& name) {
  std::string p = dir.Join(name);
  auto data = base::ReadFile("/bin/true");
  EXPECT_TRUE(base::WriteFileAtomic(p, *data, 0755).has_value());
  return p;
}

}  // namespace quorvance::supervisor
