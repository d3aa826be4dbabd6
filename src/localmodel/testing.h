#pragma once
// The fake model server of tests/fakes/ollama as a child process of a test,
// on a loopback port of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/testing.h"

namespace quorvance::localmodel::testing {

class FakeOllama {
 public:
  // script: the fake's script (see tests/fakes/ollama); port 0: any.
  explicit FakeOllama(const nlohmann::json& script = nlohmann::json::object(), int port = 0) {
    SetScript(script);
    std::string port_file = dir_.Join("port");
    std::string fake = std::string(QV_SOURCE_DIR) + "/tests/fakes/ollama";
    std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      execl(fake.c_str(), fake.c_str(), "--port", port_text.c_str(), "--port-file", port_file.c_str(), "--script",
            script_.c_str(), "--log", log_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = base::testing::Eventually([&] { return !base::testing::detail::readSmall(port_file).empty(); });
    EXPECT_TRUE(up) << "fake model server did not start";
    port_ = std::atoi(base::testing::detail::readSmall(port_file).c_str());
  }
  ~FakeOllama() { Stop(); }
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  void SetScript(const nlohmann::json& script) {
    ASSERT_TRUE(base::WriteFileAtomic(script_, script.dump(), 0644));
  }
  void Stop() {
    if (pid_ > 0) base::testing::Kill(pid_);
    pid_ = -1;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string Dir() const { return dir_.path(); }
  // Every request so far: method, path, headers, body.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    auto text = base::ReadFile(log_);
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      if (nl == std::string::npos) break;
      out.push_back(nlohmann::json::parse(text->substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }

 private:
  base::TempDir dir_;
  std::string script_ = dir_.Join("script.json");
  std::string log_ = dir_.Join("requests.log");
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvance::localmodel::testing
