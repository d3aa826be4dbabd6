#pragma once
// The sleepable wait file: a one-file FUSE file system whose attribute
// "quorvance.verdict", when read, blocks in user space until a Decider
// answers, and whose open descriptor the kernel module hands to the
// sleepable BPF programs. Spoken directly over /dev/fuse (no helper
// program), mounted by the mount system call.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvance::enforcer::linux::fuse {

inline constexpr std::string_view kMountpoint = "/run/quorvance/fuse-wait";
inline constexpr std::string_view kXattr = "quorvance.verdict";

struct Request {
  uint64_t ID = 0;
  uint32_t PID = 0;
  std::string Kind;
  uint64_t TargetHash = 0;
  std::string Target;
  std::string SessionID;
};

class Decider {
 public:
  virtual ~Decider() = default;
  // Verdict 0 denies. Must return once ctx ends.
  virtual base::Result<uint8_t> Decide(const base::Context& ctx, const Request& r) = 0;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(std::string mountpoint, std::shared_ptr<Decider> decider,
                                                   base::Duration tap_timeout, const base::Logger* log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status Start(const base::Context& ctx);
  // Unmounts (lazily when the mount is busy), stops the serving threads and
  // returns; bounded whatever the mount's state. Always no error.
  base::Status Close();
  const std::string& Mountpoint() const { return mountpoint_; }
  std::string WaitFilePath() const { return mountpoint_ + "/wait"; }

 private:
  Server(std::string mountpoint, std::shared_ptr<Decider> decider, base::Duration tap_timeout, base::Logger log);
  void serve();
  // One request; false when the connection is gone.
  void handle(const char* buf, size_t n);
  void reply(uint64_t unique, int err, const void* data, size_t len);
  uint8_t dispatch(const Request& r);

  const std::string mountpoint_;
  const std::shared_ptr<Decider> decider_;
  const base::Duration tap_timeout_;
  const base::Logger log_;

  std::mutex mu_;  // guards the fields below (Start and Close)
  bool mounted_ = false;
  bool closed_ = false;
  int dev_ = -1;   // /dev/fuse, open while mounted
  int stop_ = -1;  // eventfd that ends the serving threads
  int lock_ = -1;  // "<mountpoint>.lock", held while mounted
  std::vector<std::jthread> workers_;
  base::Context serve_ctx_;
  base::CancelFunc serve_cancel_;
};

}  // namespace quorvance::enforcer::linux::fuse
