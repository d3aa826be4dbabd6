// A watched root agent and the system bus: through it a client asks systemd
// to start units, which run as unwatched root. Its connect is decided like
// any other socket's, while an unwatched process still reaches it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "escape_helpers.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;

// The daemon's floor names fixed paths, so the stand-in bus listens at the
// real one, on a folder of the guest's own; a guest whose bus runs is left
// alone.
constexpr const char* kBusDir = "/run/dbus";
constexpr const char* kBus = "/run/dbus/system_bus_socket";

// A listener at the bus's path that counts the connections it accepts.
class StandInBus {
 public:
  StandInBus() {
    if (::mkdir(kBusDir, 0755) == 0) {
      made_dir_ = true;
    } else if (errno != EEXIST) {
      return;
    }
    // The guest's /run is this host's, read-only: a folder of the guest's
    // own goes over the bus's, and nothing reaches the host.
    if (::mount("tmpfs", kBusDir, "tmpfs", 0, "mode=0755") != 0) return;
    mounted_ = true;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kBus, sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(kBus, 0666) != 0 ||
        ::listen(fd_, 16) != 0) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        accepted_++;
        ::close(c);
      }
    });
  }
  ~StandInBus() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (ok_) ::unlink(kBus);
    if (mounted_) ::umount2(kBusDir, MNT_DETACH);
    if (made_dir_) ::rmdir(kBusDir);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  bool made_dir_ = false, mounted_ = false, ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Connects to the bus; prints "bus=<errno>" (0 when it connected).
constexpr const char* kConnect = R"(import socket
s = socket.socket(socket.AF_UNIX)
try:
    s.connect("/run/dbus/system_bus_socket")
    r = 0
except OSError as e:
    r = e.errno
print(f"bus={r}", flush=True)
)";

TEST(EscapeBus, AWatchedAgentsConnectToTheSystemBusIsRefusedWithAnEvent) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(kBus, ec))) {
    GTEST_SKIP() << "this guest has a system bus of its own";
  }
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("connect.py"), kConnect, 0644));
  testing::EscapeDaemon& daemon = testing::TheEscapeDaemon();
  ASSERT_NE(daemon.Log().find("noise listener up"), std::string::npos) << daemon.Log();
  ASSERT_EQ(daemon.Log().find("ENFORCER INIT FAILED"), std::string::npos) << daemon.Log();
  StandInBus bus;
  ASSERT_TRUE(bus.ok());

  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", daemon.addr, "--log", dir.Join("run.log"), "--",
               "/usr/bin/python3", dir.Join("connect.py")},
      // The leak checker cannot run in a traced process.
      .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
      .timeout = 600s});
  ASSERT_TRUE(r) << r.error().message();
  const std::string why = r->out + "\n--- run log\n" + base::ReadFile(dir.Join("run.log")).value_or("") +
                          "\n--- err\n" + r->err;
  EXPECT_NE(r->out.find("bus=1\n"), std::string::npos) << why;
  EXPECT_EQ(bus.accepted(), 0) << why;
  EXPECT_TRUE(daemon.Logged(std::string("target=") + kBus)) << daemon.Log();

  // Unwatched processes are untouched.
  auto direct = base::RunProcess(base::RunOptions{.argv = {"/usr/bin/python3", dir.Join("connect.py")}, .timeout = 60s});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->out, "bus=0\n") << direct->err;
  EXPECT_TRUE(testing::Eventually([&] { return bus.accepted() == 1; }, 30s, 20ms));
}

}  // namespace
}  // namespace quorvance
