#pragma once
// The fake vault of tests/fakes/vault as a child process of a test: HTTPS
// under a CA made for the run, accounts and items from a JSON description,
// and its control routes (switches, stocking, the login counter).

#include <spawn.h>
#include <unistd.h>

#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/testing.h"
#include "net/http_client.h"

extern char** environ;

namespace quorvance::vaultclient::testing {

class FakeVault {
 public:
  FakeVault(const base::TempDir& dir, const nlohmann::json& config) {
    static int seq = 0;
    std::string base = dir.Join("vault-" + std::to_string(++seq));
    (void)base::MakeDirs(base, 0700);
    std::string cfg = base + "/config.json";
    ca_path_ = base + "/ca.pem";
    std::string ready = base + "/port";
    (void)base::WriteFileAtomic(cfg, config.dump(), 0600);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(QV_SOURCE_DIR) + "/tests/fakes/vault/fake_vault.py",
                                     "--config",
                                     cfg,
                                     "--ca-out",
                                     ca_path_,
                                     "--ready",
                                     ready};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Key generation for each account takes a moment on a loaded machine.
    ok_ = pid_ > 0 && base::testing::Eventually([&] { return base::FileExists(ready); });
    if (ok_) {
      url_ = "https://127.0.0.1:" + base::ReadFile(ready).value_or("");
      ca_pem_ = base::ReadFile(ca_path_).value_or("");
    }
  }
  ~FakeVault() { base::testing::Kill(pid_); }
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }
  const std::string& ca_pem() const { return ca_pem_; }

  nlohmann::json Control(const nlohmann::json& req) const { return call("POST", "/_control", req.dump()); }
  void Switch(const std::string& name, const nlohmann::json& value) const { Control({{"switches", {{name, value}}}}); }
  void Stock(const std::string& org, const std::string& name, const std::string& value) const {
    Control({{"stock", {{"org", org}, {"name", name}, {"value", value}}}});
  }
  nlohmann::json State() const { return call("GET", "/_state", ""); }
  int Logins() const { return State().value("logins", -1); }
  // The requests the vault saw: [method, path, JSON body or null].
  nlohmann::json Requests() const { return State()["requests"]; }

 private:
  nlohmann::json call(const char* method, const char* path, std::string body) const {
    net::HttpRequest req{.method = method, .url = url_ + path, .body = std::move(body)};
    req.ca_file = ca_path_;
    req.max_response_bytes = 64 << 20;
    auto r = net::Do(req);
    if (!r) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  std::string url_, ca_path_, ca_pem_;
};

}  // namespace quorvance::vaultclient::testing
