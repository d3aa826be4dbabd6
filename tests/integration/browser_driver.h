#pragma once
// A Node driver of headless Chromium (tests/integration/*_browser.js), spoken
// to one JSON line each way. It runs in its own process group, with the
// browser it starts: the group goes as a whole at the end, whatever the
// driver left behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include "base/jsonlib.h"
#include <string>

#include "base/fs.h"
#include "base/testing.h"
#include "child_exec.h"

namespace quorvance::testing {

class BrowserDriver {
 public:
  using Json = nlohmann::json;

  // script: a file name under tests/integration.
  explicit BrowserDriver(const std::string& script) {
    ChildExec exec({"node", std::string(QV_SOURCE_DIR) + "/tests/integration/" + script, profile_.path()},
                   {{"NODE_PATH", std::string(QV_SOURCE_DIR) + "/tests/node_modules"}});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      exec.Exec();
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = readLine().value("ready", false);
  }
  ~BrowserDriver() {
    if (to_ >= 0) close(to_);  // end of input: the driver closes the browser and quits
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      bool reaped = base::testing::Eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(30));
      kill(-pid_, SIGKILL);
      if (!reaped) base::testing::Kill(pid_);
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
  // The driver's own waits end within a minute or two; a page promise that
  // never settles (a fetch to a hung daemon) would block it for good, so the
  // answer has a bound of its own.
  Json readLine(std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t nl;
    while ((nl = buffered_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (from_ < 0) return {{"error", "driver ended"}};
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0) {
        ADD_FAILURE() << "browser driver gave no answer within " << limit.count() << "s";
        return {{"error", "driver timed out"}};
      }
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return {{"error", "driver ended"}};
      buffered_.append(buf, static_cast<size_t>(n));
    }
    Json j = Json::parse(buffered_.substr(0, nl), nullptr, false);
    buffered_.erase(0, nl + 1);
    return j.is_object() ? j : Json{{"error", "driver ended"}};
  }
  base::TempDir profile_;  // removed once the whole group is gone
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;  // read past the last answer
  bool ready_ = false;
};

}  // namespace quorvance::testing
