/*
 * Gives tests two child processes to talk to on loopback: a scripted fake model server, and a
 * listener owned by a different user. Both are forked, and both report the port they got back to
 * the parent, one through a file and the other through a pipe, so port 0 can be asked for and
 * tests need no fixed number. Each object owns its child and kills it at the latest in its
 * destructor.
 */
#pragma once
// The fake model server of tests/fakes/ollama as a child process of a test,
// on a loopback port of its own.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/jsonlib.h"
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/testing.h"

namespace quorvance::localmodel::testing {

class FakeOllama {
 public:
  // script: the fake's script (see tests/fakes/ollama); port 0: any.
  explicit FakeOllama(const nlohmann::json& script = nlohmann::json::object(), int port = 0) {
    // The script must be on disk before the fork, since the child is given its path at once.
    SetScript(script);
    std::string port_file = dir_.Join("port");
    std::string fake = std::string(QV_SOURCE_DIR) + "/tests/fakes/ollama";
    std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      execl(fake.c_str(), fake.c_str(), "--port", port_text.c_str(), "--port-file", port_file.c_str(), "--script",
            script_.c_str(), "--log", log_.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the destructors and exit handlers that this
      // copy of the test process inherited, so the parent's temporary folder stays.
      _exit(127);
    }
    // A port file with content is the sign that the server is up. If it stays empty, the
    // expectation fails and atoi turns the empty text into port 0.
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
    // Makes a second call harmless: the destructor calls Stop again, and by then the old pid may
    // belong to another process.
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
      // A last line without its newline may still be in the middle of being written, so it is left
      // for a later call.
      if (nl == std::string::npos) break;
      out.push_back(nlohmann::json::parse(text->substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }

 private:
  // dir_ must stay declared before script_ and log_, whose initialisers use it.
  base::TempDir dir_;
  std::string script_ = dir_.Join("script.json");
  std::string log_ = dir_.Join("requests.log");
  pid_t pid_ = -1;
  int port_ = 0;
};

// A listener on a loopback port of its own held by another user (uid
// nobody), as a local user squatting the model server's port would: it
// answers every request with a model list naming "squatted", which no
// caller must ever see. Start() is false where the test cannot change uid.
class Squatter {
 public:
  static constexpr uid_t kNobody = 65534;
  bool Start(const char* addr = "127.0.0.1", int port = 0) {
    if (::geteuid() != 0) return false;
    int p[2];
    if (::pipe(p) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(p[0]);
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups or gid.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      sockaddr_storage ss{};
      socklen_t len;
      if (std::string_view(addr).find(':') == std::string_view::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
      }
      int ln = ::socket(ss.ss_family, SOCK_STREAM, 0);
      if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(ln, 16) != 0) _exit(1);
      // With port 0 the kernel picks the port at bind, and only getsockname tells which. The
      // socket already listens here, so a client that connects as soon as Start returns is queued
      // until accept.
      if (::getsockname(ln, reinterpret_cast<sockaddr*>(&ss), &len) != 0) _exit(1);
      port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
      if (::write(p[1], &port, sizeof port) != sizeof port) _exit(1);
      ::close(p[1]);
      static const char kAnswer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
          "{\"models\":[{\"name\":\"squatted\"}]}";
      for (;;) {
        int c = ::accept(ln, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        if (::read(c, buf, sizeof buf) > 0) (void)!::write(c, kAnswer, sizeof kAnswer - 1);
        ::close(c);
      }
    }
    ::close(p[1]);
    // The parent has closed its own write end by now, so a child that exits early makes read
    // return 0 instead of blocking for ever. Anything short of a whole int counts as a failed
    // start.
    bool ok = pid_ > 0 && ::read(p[0], &port_, sizeof port_) == sizeof port_;
    if (!ok && pid_ > 0) {
      base::testing::Kill(pid_);
      pid_ = -1;
    }
    ::close(p[0]);
    return ok;
  }
  ~Squatter() {
    if (pid_ > 0) base::testing::Kill(pid_);
  }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvance::localmodel::testing
