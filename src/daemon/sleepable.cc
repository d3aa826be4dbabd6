/*
 * Starts the FUSE wait file, answers requests on it and offers it to the kernel module.
 * MaybeStartSleepableFUSE settles the mode and mounts the file with a FuseDecider behind it; the
 * server it returns is then passed to MaybeRegisterKmod, which accepts null when nothing was
 * mounted. Mode "on" turns a failure to start into an error, while the other active modes fall
 * back to a null server. The module step has no error result: it logs and returns an empty
 * handshake.
 */
#include "daemon/sleepable.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "posture/posture.h"

namespace quorvance::daemon {

using namespace std::chrono_literals;

// Neither branch allows anything. A request with both a pid and a target gets an error instead of
// a verdict byte; one lacking either gets the byte 0 and just a debug line.
base::Result<uint8_t> FuseDecider::Decide(const base::Context&, const wait_fuse::Request& r) {
  if (r.PID != 0 && !r.Target.empty()) {
    log_.Info("sleepable verdict deny (placeholder)",
              {{"pid", r.PID}, {"target", r.Target}, {"kind", r.Kind}, {"session", r.SessionID}});
    return base::Fail("sleepable decider is a placeholder; broker dispatch is not yet available");
  }
  log_.Debug("sleepable verdict deny (empty request)", {{"req_id", r.ID}});
  return uint8_t{0};
}

base::Error SleepableUnsupported(const std::string& reason) {
  return base::Error("sleepable LSM not supported on this kernel: " + reason);
}

base::Result<std::unique_ptr<wait_fuse::Server>> MaybeStartSleepableFUSE(const base::Context& ctx,
                                                                         const std::string& raw_mode,
                                                                         broker::Server* srv, const base::Logger& log,
                                                                         const SleepableOptions& opts) {
  // Case and outer blanks do not count, so " OFF " is off. A word other than "off" or "on", such
  // as "Sometimes", behaves as auto.
  std::string mode = base::ToLower(base::TrimSpace(raw_mode));
  if (mode == "off" || mode.empty()) return nullptr;
  // A probe set in the options replaces the posture test entirely, which lets tests choose the
  // answer on any host.
  auto [ready, reason] = opts.ready ? opts.ready() : posture::SleepableLSMReady();
  if (!ready) {
    if (mode == "on") {
      log.Error("--sleepable=on requested but kernel lacks support", {{"reason", reason}});
      return std::unexpected(SleepableUnsupported(reason));
    }
    // Null without a log line: on a host that is not ready, auto mode leaves no trace from here.
    return nullptr;
  }
  base::Logger flog = log.Component("sleepable-fuse");
  auto srv_r = wait_fuse::Server::New(opts.mountpoint, std::make_shared<FuseDecider>(srv, flog), 60s, &flog);
  if (!srv_r) {
    // From here on the same rule holds for setup and mount: "on" passes the error up, the other
    // modes warn and return null.
    if (mode == "on") return base::Fail(srv_r.error());
    log.Warn("sleepable FUSE setup failed; using synchronous-EPERM", {base::ErrAttr(srv_r.error())});
    return nullptr;
  }
  auto server = std::move(*srv_r);
  if (auto st = server->Start(ctx); !st) {
    if (mode == "on") return base::Fail(st.error());
    log.Warn("sleepable FUSE mount failed; using synchronous-EPERM", {base::ErrAttr(st.error())});
    return nullptr;
  }
  log.Info("sleepable LSM FUSE wait file ready",
           {{"path", server->WaitFilePath()},
            {"note", "wait file mounted; the kernel side does not call it yet (synchronous EPERM stays in force)"}});
  return server;
}

KmodHandshake MaybeRegisterKmod(const base::Context& ctx, wait_fuse::Server* server, const base::Logger& log,
                                const SleepableOptions& opts) {
  // Starts with a null loader and wait_fd -1, and stays so on each early return; callers can test
  // either one.
  KmodHandshake out;
  if (!server) {
    log.Debug("kmod handshake skipped — no FUSE wait file (sleepable disabled or unsupported kernel)");
    return out;
  }
  // The module is looked for before the wait file is opened: a file of our
  // own mount is closed through our own serving threads, and a process
  // killed while such a close waits can never exit (the kernel holds that
  // wait against every signal), leaving the mount hung. Without the module
  // the daemon never opens it.
  auto loader = wait_kmod::Loader::Open(ctx, log, opts.kmod);
  if (!loader) {
    log.Warn("kmod handshake: quorvance.ko unavailable; sleepable round-trip disabled",
             {base::ErrAttr(loader.error()), {"behavior", "daemon falls back to synchronous EPERM"}});
    return out;
  }
  // Tidies the path as text, without touching the file system: "/run//a/./b" becomes "/run/a/b".
  std::string path = std::filesystem::path(server->WaitFilePath()).lexically_normal().string();
  // Close-on-exec keeps programs the daemon starts from inheriting the descriptor and holding the
  // wait file open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log.Warn("kmod handshake: failed to open FUSE wait file",
             {{"path", path},
              base::ErrAttr(base::ErrnoError("open " + path, errno).error()),
              {"hint", "fuseServer reported mounted but path isn't reachable; falling back to synchronous EPERM"}});
    (void)(*loader)->Close();
    return out;
  }
  // On failure the loader and the descriptor are both given up here, since the caller gets
  // neither.
  if (auto st = (*loader)->RegisterFD(fd); !st) {
    log.Warn("kmod handshake: ioctl SET_WAIT_FD failed; sleepable round-trip disabled",
             {base::ErrAttr(st.error()), {"behavior", "daemon falls back to synchronous EPERM"}});
    (void)(*loader)->Close();
    ::close(fd);
    return out;
  }
  log.Info("kmod handshake complete — sleepable LSM round-trip plumbing ready",
           {{"wait_path", path},
            {"note", "the attribute round trip is not in place yet; the kernel side only acquires and releases the "
                     "wait file"}});
  // Both are handed over together, only after registration succeeded. wait_fd is a plain int that
  // nothing closes by itself, so the caller now answers for it.
  out.loader = std::move(*loader);
  out.wait_fd = fd;
  return out;
}

}  // namespace quorvance::daemon
