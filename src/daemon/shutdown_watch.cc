#include "daemon/shutdown_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace quorvance::daemon {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
// Only logind may open the unlock window: any process on the bus can emit a
// signal of this shape.
constexpr char kMatch[] =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForShutdown',path='/org/freedesktop/login1'";

// Whether m was sent by the connection that owns logind's name now. The bus
// applies the match's sender when it routes a broadcast, but a signal sent to
// this connection by its unique name reaches it whatever the match says.
bool fromLogind(sd_bus* bus, sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  bool same = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", &err, &reply, "s", kLogind) >= 0 &&
              sd_bus_message_read_basic(reply, 's', &owner) > 0 && owner && std::strcmp(owner, sender) == 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return same;
}

}  // namespace

std::unique_ptr<ShutdownWatch> ShutdownWatch::Start(const base::Context& ctx, const base::Logger& log,
                                                    std::function<void()> on_shutdown) {
  std::unique_ptr<ShutdownWatch> w(new ShutdownWatch());
  w->ctx_ = ctx;
  w->log_ = log;
  w->on_shutdown_ = std::move(on_shutdown);
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    log.Warn("logind watch unavailable (no system bus) — reboots may stall under --stop-protect; run `quorvance "
             "unlock` first",
             {{"err", std::string(strerror(-r))}});
    return w;
  }
  if (int r = sd_bus_add_match(bus, nullptr, kMatch, nullptr, nullptr); r < 0) {
    log.Warn("logind watch: add-match failed — reboots may stall under --stop-protect",
             {{"err", std::string(strerror(-r))}});
    sd_bus_unref(bus);
    return w;
  }
  w->bus_ = bus;
  w->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  log.Info("watching logind PrepareForShutdown for clean reboots under --stop-protect");
  ShutdownWatch* self = w.get();
  w->reg_ = ctx.OnDone([self] {
    uint64_t one = 1;
    (void)::write(self->wake_fd_, &one, sizeof one);
  });
  w->thread_ = std::jthread([self](std::stop_token st) { self->run(st); });
  return w;
}

void ShutdownWatch::run(std::stop_token st) {
  while (!st.stop_requested() && !ctx_.Done()) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_process(bus_, &m);
    if (r < 0) {
      // The connection is gone and no signal can arrive any more: end the
      // watch rather than spin; the daemon itself runs on.
      log_.Warn("logind watch ended: bus connection lost", {{"err", std::string(strerror(-r))}});
      return;
    }
    if (m) {
      int value = 0;
      if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForShutdown") > 0 &&
          sd_bus_message_read_basic(m, 'b', &value) > 0 && sd_bus_message_at_end(m, true) > 0 && value) {
        if (fromLogind(bus_, m)) {
          on_shutdown_();
        } else {
          const char* sender = sd_bus_message_get_sender(m);
          log_.Debug("ignoring a shutdown announcement not sent by logind", {{"sender", sender ? sender : ""}});
        }
      }
      sd_bus_message_unref(m);
      continue;
    }
    if (r > 0) continue;  // more work queued
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_fd_, POLLIN, 0}};
    uint64_t usec = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) timeout = 1000;
    ::poll(fds, 2, timeout);
  }
}

void ShutdownWatch::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

ShutdownWatch::~ShutdownWatch() {
  Stop();
  reg_.Reset();
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

}  // namespace quorvance::daemon
