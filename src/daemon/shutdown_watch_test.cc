#include "daemon/shutdown_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace quorvance::daemon {
namespace {

using namespace std::chrono_literals;

// A private bus standing in for the system bus.
class PrivateBus {
 public:
  PrivateBus() {
    std::string conf = dir_.Join("bus.conf");
    std::string sock = dir_.Join("bus.sock");
    (void)base::WriteFileAtomic(conf,
                                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>system</type><listen>unix:path=" +
                                    sock +
                                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/><allow send_type=\"signal\"/></policy></busconfig>\n",
                                0644);
    auto r = base::RunProcess(base::RunOptions{
        .argv = {"dbus-daemon", "--config-file=" + conf, "--fork", "--print-pid", "--print-address"},
        .timeout = 10s});
    if (!r || r->exit_code != 0) return;
    auto lines = base::Split(std::string(base::TrimSpace(r->out)), "\n");
    if (lines.size() < 2) return;
    addr_ = lines[0];
    pid_ = std::stoi(lines[1]);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool ok() const { return !addr_.empty(); }
  const std::string& addr() const { return addr_; }
  void prepareForShutdown(const std::string& value) {
    auto r = base::RunProcess(base::RunOptions{.argv = {"dbus-send", "--bus=" + addr_, "--type=signal",
                                                        "/org/freedesktop/login1",
                                                        "org.freedesktop.login1.Manager.PrepareForShutdown",
                                                        "boolean:" + value},
                                               .timeout = 10s});
    ASSERT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error().message());
  }

 private:
  base::TempDir dir_;
  std::string addr_;
  int pid_ = 0;
};

TEST(ShutdownWatch, CallsBackOnlyForTrue) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.addr().c_str(), 1);
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kDebug);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto w = ShutdownWatch::Start(ctx, log, [&] {
    std::lock_guard lock(mu);
    calls++;
    cv.notify_all();
  });
  ASSERT_TRUE(w->Active()) << sink->Text();
  EXPECT_TRUE(sink->Contains("watching logind PrepareForShutdown for clean reboots under --stop-protect"));
  bus.prepareForShutdown("false");
  bus.prepareForShutdown("true");
  bus.prepareForShutdown("true");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return calls >= 2; }));
  }
  // The false announcement came first and was ignored; nothing else arrives.
  bus.prepareForShutdown("false");
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 2);
  }
  cancel();
  w.reset();  // joins the task
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(ShutdownWatch, NoBusLogsAndRunsOn) {
  base::TempDir dir;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.Join("none")).c_str(), 1);
  auto sink = std::make_shared<base::MemoryLogSink>();
  auto w = ShutdownWatch::Start(base::Context::Background(), base::Logger(sink, base::Level::kDebug), [] {});
  EXPECT_FALSE(w->Active());
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(sink->Contains("logind watch unavailable (no system bus)"));
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvance::daemon
