#include "daemon/shutdown_watch.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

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

 private:
  base::TempDir dir_;
  std::string addr_;
  int pid_ = 0;
};

// One more connection to the private bus, which may take a well-known name
// and send PrepareForShutdown to all or to one connection.
class BusPeer {
 public:
  explicit BusPeer(const std::string& addr) {
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, addr.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      bus_ = sd_bus_unref(bus_);
    }
  }
  ~BusPeer() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return bus_ != nullptr; }
  bool Own(const char* name) { return sd_bus_request_name(bus_, name, 0) >= 0; }
  std::string Name() const {
    const char* n = nullptr;
    return sd_bus_get_unique_name(bus_, &n) >= 0 && n ? n : "";
  }
  // The unique names of every other connection.
  std::vector<std::string> Others() const {
    std::vector<std::string> out;
    char** names = nullptr;
    if (sd_bus_list_names(bus_, &names, nullptr) < 0) return out;
    for (char** n = names; *n; ++n) {
      if ((*n)[0] == ':' && *n != Name()) out.emplace_back(*n);
      std::free(*n);
    }
    std::free(names);
    return out;
  }
  void Announce(bool value, const std::string& destination = "") {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus_, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForShutdown"),
              0);
    if (!destination.empty()) {
      ASSERT_GE(sd_bus_message_set_destination(m, destination.c_str()), 0);
    }
    ASSERT_GE(sd_bus_message_append(m, "b", static_cast<int>(value)), 0);
    ASSERT_GE(sd_bus_send(bus_, m, nullptr), 0);
    sd_bus_message_unref(m);
    ASSERT_GE(sd_bus_flush(bus_), 0);
  }

 private:
  sd_bus* bus_ = nullptr;
};

// Only the owner of logind's name opens the window, and only with true: a
// forged announcement from any other connection, broadcast or sent to the
// watch by name, is ignored.
TEST(ShutdownWatch, CallsBackOnlyForLogindsTrue) {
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
  BusPeer logind(bus.addr()), forger(bus.addr());
  ASSERT_TRUE(logind.ok() && forger.ok());
  ASSERT_TRUE(logind.Own("org.freedesktop.login1"));

  auto ignored = [&] {
    size_t n = 0;
    for (const auto& l : sink->Lines()) {
      n += l.find("ignoring a shutdown announcement not sent by logind") != std::string::npos;
    }
    return n;
  };
  // The forger's broadcast, then the same sent to every other connection by
  // name: once the watch has logged the second, it has seen the first too.
  auto forge = [&](size_t seen) {
    forger.Announce(true);
    for (const auto& name : forger.Others()) {
      if (name != logind.Name()) forger.Announce(true, name);
    }
    ASSERT_TRUE(base::testing::Eventually([&] { return ignored() > seen; }, 20s)) << sink->Text();
  };
  forge(0);
  logind.Announce(false);
  logind.Announce(true);
  logind.Announce(true);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return calls >= 2; }));
  }
  // The false announcement came first and was ignored; the forged ones
  // after logind's open nothing either.
  logind.Announce(false);
  forge(ignored());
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
