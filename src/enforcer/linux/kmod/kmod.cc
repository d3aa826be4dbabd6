#include "enforcer/linux/kmod/kmod.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>

#include "base/strings.h"
#include "base/subprocess.h"

namespace quorvance::enforcer::linux::kmod {

base::Result<std::unique_ptr<Loader>> Loader::Open(const base::Context& ctx, const base::Logger& parent,
                                                   const Options& opts) {
  base::Logger log = parent.Component("kmod");
  int dev = ::open(opts.device.c_str(), O_RDWR | O_CLOEXEC);
  if (dev < 0) {
    int err = errno;
    if (err != ENOENT) return base::ErrnoError("open " + opts.device, err);
    log.Debug("attempting modprobe to bring up quorvance.ko", {{"module", std::string(kModule)}});
    base::RunOptions ro;
    ro.argv = {opts.modprobe, std::string(kModule)};
    ro.merge_output = true;
    ro.timeout = std::chrono::seconds(60);
    ro.max_output = 64 << 10;
    auto r = base::RunProcess(ctx, ro);
    if (!r || !r->ok()) {
      std::string why = !r ? r.error().message() : "exit status " + std::to_string(r->exit_code);
      log.Warn("kernel module quorvance not installed",
               {{"err", why},
                {"output", r ? std::string(base::TrimSpace(r->out)) : std::string()},
                {"missing", "no quorvance.ko is installed for this kernel (this build ships none); only the "
                            "sleepable wait path needs it, and verdicts stay synchronous (EPERM) without it"}});
      return base::Fail(
          "quorvance.ko is not loaded; sleepable LSM round-trip unavailable, falling back to synchronous EPERM");
    }
    dev = ::open(opts.device.c_str(), O_RDWR | O_CLOEXEC);
    if (dev < 0) {
      return base::ErrnoError("open " + opts.device + " after modprobe", errno);
    }
  }
  log.Info("quorvance.ko ready", {{"device", opts.device}});
  return std::unique_ptr<Loader>(new Loader(log, dev));
}

Loader::~Loader() { (void)Close(); }

base::Status RegisterFD(Loader* l, int fd) {
  if (!l) return base::Fail("kmod.Loader: not open");
  return l->RegisterFD(fd);
}

base::Status Loader::RegisterFD(int fd) {
  std::lock_guard lock(mu_);
  if (dev_ < 0) return base::Fail("kmod.Loader: not open");
  int arg = fd;
  if (::ioctl(dev_, kSetWaitFD, &arg) != 0) {
    return base::Fail("ioctl SET_WAIT_FD(fd=" + std::to_string(fd) + "): " + base::ErrnoText(errno));
  }
  regd_ = true;
  log_.Info("FUSE wait-file fd registered with quorvance.ko", {{"fd", fd}});
  return base::Ok();
}

base::Status Loader::Close() {
  std::lock_guard lock(mu_);
  if (dev_ < 0) return base::Ok();
  if (regd_) {
    if (::ioctl(dev_, kClearWait, 0) != 0) {
      log_.Warn("ioctl CLEAR_WAIT failed; kernel will clean up on module unload",
                {{"err", base::ErrnoText(errno)}});
    }
    regd_ = false;
  }
  int rc = ::close(dev_);
  dev_ = -1;
  if (rc != 0) return base::ErrnoError("close", errno);
  return base::Ok();
}

}  // namespace quorvance::enforcer::linux::kmod
