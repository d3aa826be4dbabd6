/*
 * Accepts enforcement calls, logs them and returns success without acting on the system.
 * Pre-authorisations are also stored, and PreAuths hands them back. Start ties the event queue to
 * the context, and mu_ guards the stored records and the registrations made by Start.
 */
#include "enforcer/noop/noop.h"

#include <time.h>

#include <fmt/format.h>

namespace quorvance::enforcer::noop {

namespace {

// Hours, minutes and seconds of the local wall clock, as operators read logs.
std::string clockText(base::Time t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm tm {};
  // The reentrant form fills a local struct, so concurrent calls share no buffer.
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Enforcer::Enforcer() : Enforcer(base::Logger()) {}
Enforcer::Enforcer(base::Logger log) : log_(std::move(log)) {}

base::Status Enforcer::Close() { return base::Ok(); }

base::Status Enforcer::PreAuthorize(const PreAuth& p) {
  {
    // The lock covers only the append and is released before the record is logged.
    std::lock_guard lock(mu_);
    preauth_.push_back(p);
  }
  log_.Info("preauth recorded", {{"pid", p.pid},
                                 {"kind", String(p.kind)},
                                 {"target", p.target},
                                 {"expires", clockText(p.expires_at)},
                                 {"reason", p.reason}});
  return base::Ok();
}

base::Status Enforcer::QuarantineBinary(const std::string& path) {
  log_.Info("quarantine-binary (noop)", {{"path", path}});
  return base::Ok();
}

base::Status Enforcer::Respond(const std::string& event_id, Decision d) {
  log_.Debug("respond (noop)", {{"event", event_id}, {"decision", String(d)}});
  return base::Ok();
}

base::Status Enforcer::SetStopProtect(bool on) {
  log_.Info("stop-protect (noop)", {{"on", on}});
  return base::Ok();
}

base::Status Enforcer::Start(const base::Context& ctx, std::shared_ptr<EventChannel> events) {
  log_.Info("noop enforcer started — no syscalls observed or blocked");
  // Closing the queue lets a consumer that reads until close end at shutdown.
  auto reg = ctx.OnDone([events] {
    // The callback holds its own reference, so the queue lives until the context ends; a null
    // queue is tolerated.
    if (events) events->Close();
  });
  // Taken after OnDone, so a callback that runs at once, for a context already ended, does not run
  // under mu_.
  std::lock_guard lock(mu_);
  // Storing the registration keeps it alive beyond this call; another Start adds a second one.
  closers_.push_back(std::move(reg));
  return base::Ok();
}

base::Status Enforcer::Unlock(base::Duration window) {
  log_.Info("unlock (noop)", {{"window", window}});
  return base::Ok();
}

base::Status Enforcer::UnquarantineBinary(const std::string& path) {
  log_.Info("unquarantine-binary (noop)", {{"path", path}});
  return base::Ok();
}

base::Status Enforcer::Unwatch(uint32_t pid) {
  log_.Info("unwatch recorded (noop)", {{"pid", pid}});
  return base::Ok();
}

base::Status Enforcer::Watch(uint32_t pid) {
  log_.Info("watch recorded (noop)", {{"pid", pid}});
  return base::Ok();
}

// Returns a copy made under the lock, so the caller can read it while new records arrive.
std::vector<PreAuth> Enforcer::PreAuths() const {
  std::lock_guard lock(mu_);
  return preauth_;
}

}  // namespace quorvance::enforcer::noop
