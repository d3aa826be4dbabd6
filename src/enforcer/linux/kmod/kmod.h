#pragma once
// Client of the kernel module `quorvance`: opens its character device
// (loading the module with modprobe when the device is missing) and hands it
// the wait file's descriptor, which the module keeps for the sleepable BPF
// programs.

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvance::enforcer::linux::kmod {

inline constexpr std::string_view kDevice = "/dev/quorvance-kmod";
inline constexpr std::string_view kModule = "quorvance";
inline constexpr unsigned long kSetWaitFD = 0x40044901;  // _IOW('I', 1, int)
inline constexpr unsigned long kClearWait = 0x4902;      // _IO('I', 2)

struct Options {
  std::string device = std::string(kDevice);
  std::string modprobe = "modprobe";
};

class Loader {
 public:
  static base::Result<std::unique_ptr<Loader>> Open(const base::Context& ctx, const base::Logger& log,
                                                    const Options& opts = {});
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  base::Status RegisterFD(int fd);
  // CLEAR_WAIT when registered, then closes the device; idempotent.
  base::Status Close();

 private:
  Loader(base::Logger log, int dev) : log_(std::move(log)), dev_(dev) {}
  const base::Logger log_;
  std::mutex mu_;  // serialises RegisterFD and Close; guards dev_, regd_
  int dev_ = -1;
  bool regd_ = false;
};

// RegisterFD through a possibly absent loader: "kmod.Loader: not open".
base::Status RegisterFD(Loader* l, int fd);

}  // namespace quorvance::enforcer::linux::kmod
