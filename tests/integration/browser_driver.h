#pragma once
// A Node driver of headless Chromium (tests/integration/*_browser.js), spoken
// to one JSON line each way. It runs in its own process group, with the
// browser it starts: the group goes as a whole at the end, whatever the
// driver left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "base/testing.h"

namespace quorvance::testing {

class BrowserDriver {
 public:
  using Json = nlohmann::json;

  // script: a file name under tests/integration.
  explicit BrowserDriver(const std::string& script) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("NODE_PATH", (std::string(QV_SOURCE_DIR) + "/tests/node_modules").c_str(), 1);
      execlp("node", "node", (std::string(QV_SOURCE_DIR) + "/tests/integration/" + script).c_str(),
             profile_.path().c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
    ready_ = readLine().value("ready", false);
  }
  ~BrowserDriver() {
    if (to_ >= 0) close(to_);  // end of input: the driver closes the browser and quits
    if (from_) fclose(from_);
    if (pid_ > 0) {
      bool reaped = base::testing::Eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(30));
      kill(-pid_, SIGKILL);
      if (!reaped) waitpid(pid_, nullptr, 0);
    }
  }
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  bool ready() const { return ready_; }
  // Sends one command and reads its answer; the driver bounds every wait.
  Json Do(const Json& cmd) {
    std::string line = cmd.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"error", "write"}};
    return readLine();
  }

 private:
  Json readLine() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = from_ ? getline(&buf, &cap, from_) : -1;
    Json j = n > 0 ? Json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false) : Json();
    free(buf);
    return j.is_object() ? j : Json{{"error", "driver ended"}};
  }
  base::TempDir profile_;  // removed once the whole group is gone
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

}  // namespace quorvance::testing
