// Remote terminals against local ones, on loopback, in one run: `cat` of
// 256 MiB in an admin terminal of a real daemon over its Noise link against
// the same bytes through a local pseudo-terminal (`script -qc`), and the
// keystroke echo of a second terminal while the first floods its output
// against the same echo when the link is idle. Prints the two ratios.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include "base/jsonlib.h"
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"
#include "transport/peers/peers.h"

namespace {

using namespace quorvance;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using transport::mux::Op;

// 256u << 20 is 268,435,456, which still fits a 32-bit unsigned. The flood file has exactly this
// size, and the local rate is computed from it.
constexpr size_t kFileBytes = 256u << 20;
// Marks typed per echo run. With all 40 echoed, the reported value is element 20 of the sorted
// times.
constexpr int kEchoes = 40;

// Binds port 0 so that the kernel picks a port, and reads the choice back with getsockname. The
// socket is closed before returning because the daemon has to bind the same port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// What the console has seen per terminal: output bytes, the last bytes,
// and whether it closed.
struct Seen {
  // Held by the router callback while it changes the maps and by the waits in main while they test
  // them; cv is notified after each PTY frame that parses.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, size_t> bytes;
  // Kept to the last 256 bytes, so a text that arrives split over two frames is still found,
  // without storing the whole flood.
  std::map<std::string, std::string> tail;
  std::map<std::string, bool> closed;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Pins a fresh console key, starts a daemon on a temporary state directory, dials it, and then
// runs the three measurements one after the other: remote cat, local cat, echo. A ratio that
// misses its target is only printed; the exit code is 1 just for setup that failed.
int main() {
  base::TempDir dir;
  std::string state = dir.Join("state");
  (void)base::MakeDirs(state, 0750);
  auto me = *transport::noise::GenerateIdentity();
  {
    // The console's public key goes into the peer store before the fork, so it is already on disk
    // when the daemon starts.
    auto s = transport::peers::Store::Open(state + "/peers.yaml");
    if (!s || !(*s)->Add(transport::peers::Peer{.kind = "bridge", .label = "bench", .pubkey = me.public_key})) {
      std::fprintf(stderr, "pin the console failed\n");
      return 1;
    }
  }
  // Chosen here and not by the daemon, because this process needs the address for its own dial.
  std::string noise = "127.0.0.1:" + std::to_string(freePort());
  (void)base::WriteFileAtomic(dir.Join("serve.yaml"), "enforcer: noop\nnoise_listen: " + noise + "\n", 0644);
  std::string file = dir.Join("flood.txt");
  {
    // Lines of 80 bytes with the newline. 256 MiB is not a multiple of 80, so the resize below
    // leaves a last line of 16 bytes without a newline.
    std::string line(79, 'q');
    line += '\n';
    std::string all;
    all.reserve(kFileBytes);
    while (all.size() < kFileBytes) all += line;
    all.resize(kFileBytes);
    (void)base::WriteFileAtomic(file, all, 0644);
  }

  pid_t daemon = ::fork();
  // The child becomes the daemon. The parent-death signal kills it if the bench dies early, and
  // the environment points it at the temporary state, config and home.
  if (daemon == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("QUORVANCE_STATE_DIR", state.c_str(), 1);
    ::setenv("QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    // The parent polls this file for the listener's message and prints it if the daemon does not
    // come up.
    if (!std::freopen(dir.Join("stderr").c_str(), "w", stderr)) ::_exit(125);
    std::string addr = "127.0.0.1:" + std::to_string(freePort());
    std::string bin = std::string(QV_BINARY_DIR) + "/quorvance";
    ::execl(bin.c_str(), bin.c_str(), "serve", "--addr", addr.c_str(), "--sleepable", "off", nullptr);
    ::_exit(127);
  }
  // Waits for the daemon to exit after the signal, so it is gone before dir is destroyed at the
  // end of main.
  auto stop = [&] {
    ::kill(daemon, SIGTERM);
    int st;
    ::waitpid(daemon, &st, 0);
  };
  std::string key;
  // Polls every 50 ms for up to 120 s. Both the log message and a full 64-byte identity file are
  // needed; if the time runs out, key stays empty and the bench gives up.
  for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
    auto log = base::ReadFile(dir.Join("stderr")).value_or("");
    auto id = base::ReadFile(state + "/transport-identity");
    if (log.find("noise listener up") != std::string::npos && id && id->size() == 64) {
      // The second half of the identity file is the public key that Dial expects of the server.
      key = id->substr(32);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (key.empty()) {
    std::fprintf(stderr, "daemon did not start\n%s", base::ReadFile(dir.Join("stderr")).value_or("").c_str());
    stop();
    return 1;
  }

  // Declared before the router, whose callback refers to it, so that it is destroyed after the
  // router.
  Seen seen;
  auto conn = transport::dial::Dial(base::Context::Background(), noise, me, key);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    stop();
    return 1;
  }
  auto router = transport::mux::NewRouter(transport::mux::New(std::move(*conn)), [&](transport::mux::Frame f) {
    // Parsed without exceptions: a payload that is not a JSON object is dropped.
    auto j = json::parse(f.payload, nullptr, false);
    if (!j.is_object()) return;
    std::string sid = j.value("stream_id", "");
    std::lock_guard lock(seen.mu);
    if (f.op == Op::kPtyData) {
      auto data = base::Base64Decode(j.value("data", "")).value_or("");
      seen.bytes[sid] += data.size();
      std::string& t = seen.tail[sid];
      t += data;
      if (t.size() > 256) t.erase(0, t.size() - 256);
    } else if (f.op == Op::kPtyClose) {
      seen.closed[sid] = true;
    }
    seen.cv.notify_all();
  });
  (void)router->Request(base::Context::Background(), Op::kHealth, "hello");
  auto send = [&](const std::string& sid, const std::string& bytes) {
    (void)router->Push(Op::kPtyData, json{{"stream_id", sid}, {"data", base::Base64Encode(bytes)}}.dump());
  };
  auto open = [&](const std::string& sid) {
    (void)router->Push(Op::kPtyOpen, json{{"stream_id", sid}, {"kind", "admin"}, {"cols", 120}, {"rows", 40}}.dump());
  };
  auto waitTail = [&](const std::string& sid, const std::string& text) {
    std::unique_lock lock(seen.mu);
    return seen.cv.wait_for(lock, std::chrono::seconds(120),
                            [&] { return seen.tail[sid].find(text) != std::string::npos; });
  };

  // The remote cat: from the command to the terminal's end.
  open("flood");
  // The terminal echoes the typed line too, but that holds rea''dy with its quotes. Only the
  // output of the shell that ran the command holds the plain word, so a match means the shell is
  // up.
  send("flood", "echo rea''dy\n");
  waitTail("flood", "ready");
  auto t0 = Clock::now();
  // exec puts cat in the place of the shell, so the terminal closes when cat ends, and that close
  // stops the clock.
  send("flood", "exec cat " + file + "\n");
  {
    std::unique_lock lock(seen.mu);
    seen.cv.wait(lock, [&] { return seen.closed["flood"]; });
  }
  double remote = seconds(Clock::now() - t0);
  size_t remote_bytes = seen.bytes["flood"];

  // The same bytes through a local terminal.
  t0 = Clock::now();
  auto local_run = base::RunProcess(
      base::RunOptions{.argv = {"sh", "-c", "script -qc 'cat " + file + "' /dev/null > /dev/null"}});
  double local = seconds(Clock::now() - t0);
  if (!local_run || local_run->exit_code != 0) std::fprintf(stderr, "local run failed\n");

  // Keystroke echo: a shell at its prompt, idle link, then while another
  // terminal floods the link.
  auto echoes = [&](const std::string& sid) {
    std::vector<double> out;
    for (int i = 0; i < kEchoes; ++i) {
      std::string mark = "k" + std::to_string(i) + "z";
      auto s = Clock::now();
      send(sid, mark);
      if (!waitTail(sid, mark)) break;
      out.push_back(seconds(Clock::now() - s));
    }
    send(sid, "\x15");  // kill the typed line
    std::sort(out.begin(), out.end());
    // The upper median, or 0.0 when no echo came back, which the ratio at the end tests for before
    // dividing.
    return out.empty() ? 0.0 : out[out.size() / 2];
  };
  open("echo");
  send("echo", "echo rea''dy\n");
  waitTail("echo", "ready");
  double idle = echoes("echo");
  open("flow");
  // yes never ends by itself; the close pushed after the second echo run ends this terminal.
  send("flow", "exec yes 'flowing output line of the other terminal'\n");
  {
    std::unique_lock lock(seen.mu);
    // Lets more than 8 MiB through first, so the echo is measured on a link already under load.
    // After 60 s it goes on regardless.
    seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.bytes["flow"] > (8u << 20); });
  }
  double busy = echoes("echo");
  (void)router->Push(Op::kPtyClose, json{{"stream_id", "flow"}}.dump());
  (void)router->Close();
  stop();

  std::printf("remote cat: %.1f MiB in %.2f s (%.0f MiB/s)\n", remote_bytes / 1048576.0, remote,
              remote_bytes / 1048576.0 / remote);
  std::printf("local cat through script -qc: %.2f s (%.0f MiB/s)\n", local, kFileBytes / 1048576.0 / local);
  // Both runs carry the same file, so the inverse ratio of the times is the throughput ratio: 2 s
  // local against 4 s remote gives 0.50.
  std::printf("throughput ratio remote/local: %.2f (target >= 0.5)\n", local / remote);
  std::printf("echo p50 idle: %.2f ms, under flow: %.2f ms\n", idle * 1e3, busy * 1e3);
  std::printf("echo ratio flow/idle: %.2f (target <= 3)\n", idle > 0 ? busy / idle : 0.0);
  return 0;
}
