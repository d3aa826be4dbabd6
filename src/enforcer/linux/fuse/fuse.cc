/*
 * Mounts a tiny FUSE file system and answers the kernel's requests from a few threads. Start
 * claims the mount point, mounts it and launches workers running serve, which polls the device and
 * a stop eventfd and passes each message to handle. Handle answers through reply, and asks
 * dispatch for a verdict when the attribute is read with room for its value. The workers read the
 * descriptors and the serving context without a lock, so Start sets them before launching threads
 * and Close joins the threads before closing them. Start succeeds at most once per Server.
 */
#include "enforcer/linux/fuse/fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace quorvance::enforcer::linux::fuse {
namespace {

// Must differ from FUSE_ROOT_ID, which is 1.
constexpr uint64_t kWaitNode = 2;
// A decision holds its worker until the Decider returns, so at most four run at once; with all
// four busy, further requests wait in the kernel.
constexpr int kWorkers = 4;
constexpr uint32_t kMaxWrite = 4096;
// The kernel refuses reads into buffers below FUSE_MIN_READ_BUFFER.
constexpr size_t kReadBuf = 64 << 10;

// Builds the attributes from the node number alone. Any number but the root's is described as the
// wait file, so FUSE_GETATTR checks the number before calling.
fuse_attr attrFor(uint64_t node) {
  fuse_attr a{};
  a.ino = node;
  if (node == FUSE_ROOT_ID) {
    a.mode = S_IFDIR | 0755;
    a.nlink = 2;
  } else {
    a.mode = S_IFREG | 0400;
    a.size = 1;
    a.nlink = 1;
  }
  a.blksize = 4096;
  return a;
}

}  // namespace

Server::Server(std::string mountpoint, std::shared_ptr<Decider> decider, base::Duration tap_timeout,
               base::Logger log)
    : mountpoint_(std::move(mountpoint)),
      decider_(std::move(decider)),
      tap_timeout_(tap_timeout),
      log_(std::move(log)) {}

Server::~Server() { (void)Close(); }

// The checks come before construction, so dispatch can use the decider and the logger without
// testing for them.
base::Result<std::unique_ptr<Server>> Server::New(std::string mountpoint, std::shared_ptr<Decider> decider,
                                                  base::Duration tap_timeout, const base::Logger* log) {
  if (!log) return base::Fail("fuse.New: Logger is required");
  if (!decider) return base::Fail("fuse.New: Decider is required");
  return std::unique_ptr<Server>(new Server(std::move(mountpoint), std::move(decider), tap_timeout, *log));
}

// A step that fails closes what the earlier ones opened and leaves the fields untouched, so Start
// may be tried again.
base::Status Server::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("fuse.Server: Start after Close");
  if (mounted_) return base::Fail("fuse.Server: already started");

  // The mount point is the host's, not one state directory's: a daemon
  // holds this lock for as long as it serves the mount, and one that cannot
  // take it leaves the live daemon's mount alone.
  if (auto s = base::MakeDirs(base::DirName(mountpoint_), 0755); !s) {
    return base::Wrap(s.error(), "mkdir " + base::DirName(mountpoint_));
  }
  const std::string lock_path = mountpoint_ + ".lock";
  int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (held < 0) return base::Wrap(base::ErrnoError("open " + lock_path, errno).error(), "fuse mount " + mountpoint_);
  // The lock belongs to this open file: the kernel drops it once the descriptor is closed, even
  // when the daemon is killed, so a lock file left on disk blocks nobody.
  if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(held);
    if (err == EWOULDBLOCK) {
      return base::Fail("the sleepable wait file at " + mountpoint_ + " is served by another running daemon");
    }
    return base::Wrap(base::ErrnoError("lock " + lock_path, err).error(), "fuse mount " + mountpoint_);
  }
  auto release = [&] { ::close(held); };
  // A lazy detach of whatever a prior instance left on the mount point is
  // tried first, without looking at it: a mount whose server died answers
  // ENOTCONN, but one whose server hangs would hang any look.
  if (::umount2(mountpoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    log_.Info("reclaimed a stale sleepable wait-file mount from a prior instance", {{"path", mountpoint_}});
  }
  // Comes after the detach, since touching the path under a dead or hanging mount could fail or
  // block.
  if (auto s = base::MakeDirs(mountpoint_, 0755); !s) {
    release();
    return base::Wrap(s.error(), "mkdir mountpoint " + mountpoint_);
  }
  // One request can wake several workers from poll. With O_NONBLOCK those that come too late get
  // EAGAIN; a blocking read would hold them where the stop descriptor cannot wake them.
  int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (dev < 0) return release(), base::Wrap(base::ErrnoError("open /dev/fuse", errno).error(), "fuse mount " + mountpoint_);
  // The fd option ties the mount to this descriptor; rootmode is octal, and 40000 is S_IFDIR.
  std::string opts = "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=" + std::to_string(::geteuid()) +
                     ",group_id=" + std::to_string(::getegid());
  if (::mount("quorvance-wait", mountpoint_.c_str(), "fuse.quorvance", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              opts.c_str()) != 0) {
    int err = errno;
    ::close(dev);
    release();
    return base::Wrap(base::ErrnoError("mount", err).error(), "fuse mount " + mountpoint_);
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    (void)::umount2(mountpoint_.c_str(), MNT_DETACH);
    ::close(dev);
    release();
    return base::Wrap(base::ErrnoError("eventfd", err).error(), "fuse mount " + mountpoint_);
  }
  dev_ = dev;
  stop_ = stop;
  lock_ = held;
  // Derived from the caller's context, so decisions end when either that context or Close cancels
  // them.
  auto [sctx, cancel] = base::WithCancel(ctx);
  serve_ctx_ = sctx;
  serve_cancel_ = cancel;
  mounted_ = true;
  for (int i = 0; i < kWorkers; i++) workers_.emplace_back([this] { serve(); });
  log_.Info("sleepable LSM wait file mounted", {{"path", WaitFilePath()}, {"xattr", std::string(kXattr)}});
  return base::Ok();
}

// Holds mu_ throughout, joins included; this cannot deadlock because the workers never take it. A
// Close before any Start still sets closed_, and a later Start is refused.
base::Status Server::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (!mounted_) return base::Ok();
  if (::umount2(mountpoint_.c_str(), UMOUNT_NOFOLLOW) != 0) {
    int err = errno;
    log_.Warn("fuse unmount failed", {{"path", mountpoint_}, base::ErrAttr(base::ErrnoError("unmount", err).error())});
    // A busy mount is detached now and goes away with its last user; the
    // connection is aborted below, so that user gets an error, not a hang.
    (void)::umount2(mountpoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  // The workers wait on the stop descriptor beside the device, and a
  // decision in progress ends with the serving context: joining is bounded.
  serve_cancel_();
  // Nobody reads the eventfd, so this one write keeps it readable and wakes every worker, whenever
  // each gets back to poll.
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  // The last descriptor of the connection: closing it aborts whatever the
  // kernel still holds for a detached mount.
  ::close(dev_);
  ::close(stop_);
  ::close(lock_);
  dev_ = stop_ = lock_ = -1;
  mounted_ = false;
  return base::Ok();
}

void Server::serve() {
  std::string buf(kReadBuf, '\0');
  for (;;) {
    pollfd p[2] = {{dev_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the device, so a stream of requests cannot delay stopping.
    if (p[1].revents & POLLIN) return;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The connection ended (unmounted): wait for the stop signal only.
      pollfd s{stop_, POLLIN, 0};
      // An ended connection keeps reporting its error, so polling the device again would spin.
      while (::poll(&s, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    ssize_t n = ::read(dev_, buf.data(), buf.size());
    if (n < 0) {
      // EAGAIN means another worker took the request, ENOENT that it was aborted before it could
      // be read; the next one may be fine.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      // ENODEV means the file system was unmounted. Any other error ends this worker alone.
      if (errno == ENODEV) {
        pollfd s{stop_, POLLIN, 0};
        while (::poll(&s, 1, -1) < 0 && errno == EINTR) {
        }
      }
      return;
    }
    handle(buf.data(), static_cast<size_t>(n));
  }
}

// Sends header and payload in a single write, as the device takes one whole reply at a time. err
// is a positive errno, negated for the protocol; an error reply carries no payload.
void Server::reply(uint64_t unique, int err, const void* data, size_t len) {
  fuse_out_header h{};
  // Must equal the bytes written: 16 + 1 = 17 for a verdict, 16 for an error.
  h.len = static_cast<uint32_t>(sizeof h + (err == 0 ? len : 0));
  h.error = -err;
  h.unique = unique;
  iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(data), err == 0 ? len : 0}};
  // A write error means the request was interrupted or the connection went
  // away; either way there is nobody left to answer.
  (void)!::writev(dev_, iov, err == 0 && len > 0 ? 2 : 1);
}

// Asks the Decider with at most tap_timeout_ to answer, less if the serving context ends first. An
// error, a timeout reported as one included, becomes verdict 0, so failure denies.
uint8_t Server::dispatch(const Request& r) {
  auto [ctx, cancel] = base::WithTimeout(serve_ctx_, tap_timeout_);
  auto v = decider_->Decide(ctx, r);
  cancel();
  if (!v) {
    log_.Info("sleepable verdict deny (placeholder: this build does not route verdicts through the wait file)",
              {{"req_id", r.ID}, base::ErrAttr(v.error())});
    return 0;
  }
  return *v;
}

void Server::handle(const char* buf, size_t n) {
  if (n < sizeof(fuse_in_header)) return;
  fuse_in_header in;
  std::memcpy(&in, buf, sizeof in);
  if (in.len > n) return;
  const char* arg = buf + sizeof in;
  size_t arglen = in.len - sizeof in;
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in ii{};
      // Kernels differ in how much they send here; fields past the end of a shorter message stay
      // zero.
      std::memcpy(&ii, arg, std::min(arglen, sizeof ii));
      fuse_init_out o{};
      o.major = FUSE_KERNEL_VERSION;
      // Both sides speak the older minor: a kernel at 31 and a header at 38 settle on 31.
      o.minor = std::min<uint32_t>(ii.minor, FUSE_KERNEL_MINOR_VERSION);
      o.max_readahead = ii.max_readahead;
      o.max_background = 16;
      o.congestion_threshold = 12;
      o.max_write = kMaxWrite;
      o.time_gran = 1;
      if (ii.major != FUSE_KERNEL_VERSION) {
        reply(in.unique, EPROTO, nullptr, 0);
        return;
      }
      reply(in.unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_LOOKUP: {
      std::string_view name(arg, strnlen(arg, arglen));
      if (in.nodeid != FUSE_ROOT_ID || name != "wait") {
        reply(in.unique, ENOENT, nullptr, 0);
        return;
      }
      fuse_entry_out e{};
      e.nodeid = kWaitNode;
      e.generation = 1;
      // The kernel may cache the name and the attributes for one second before asking again.
      e.entry_valid = 1;
      e.attr_valid = 1;
      e.attr = attrFor(kWaitNode);
      reply(in.unique, 0, &e, sizeof e);
      return;
    }
    case FUSE_GETATTR: {
      if (in.nodeid != FUSE_ROOT_ID && in.nodeid != kWaitNode) {
        reply(in.unique, ENOENT, nullptr, 0);
        return;
      }
      fuse_attr_out a{};
      a.attr_valid = 1;
      a.attr = attrFor(in.nodeid);
      reply(in.unique, 0, &a, sizeof a);
      return;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      // The zero handle is enough: opens keep no state, so the release requests below have nothing
      // to free.
      fuse_open_out o{};
      reply(in.unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_READDIR:
      // An empty reply marks the end of the directory, so a listing shows nothing although looking
      // up "wait" works.
      reply(in.unique, 0, nullptr, 0);
      return;
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_ACCESS:
      reply(in.unique, 0, nullptr, 0);
      return;
    case FUSE_STATFS: {
      fuse_statfs_out s{};
      s.st.namelen = 255;
      s.st.bsize = 4096;
      reply(in.unique, 0, &s, sizeof s);
      return;
    }
    case FUSE_GETXATTR: {
      if (arglen < sizeof(fuse_getxattr_in)) {
        reply(in.unique, EINVAL, nullptr, 0);
        return;
      }
      fuse_getxattr_in gi;
      std::memcpy(&gi, arg, sizeof gi);
      // The name follows the fixed struct; strnlen keeps the scan inside the message if the
      // terminator is missing.
      std::string_view name(arg + sizeof gi, strnlen(arg + sizeof gi, arglen - sizeof gi));
      if (in.nodeid != kWaitNode || name != kXattr) {
        reply(in.unique, ENODATA, nullptr, 0);
        return;
      }
      // Size 0 asks only how long the value is. That is answered without the Decider, so a caller
      // that probes first and then reads causes one decision, not two.
      if (gi.size == 0) {
        fuse_getxattr_out o{};
        o.size = 1;
        reply(in.unique, 0, &o, sizeof o);
        return;
      }
      // Blocks this worker until the verdict is in. The size is at least 1 here, so the single
      // byte fits.
      uint8_t v = dispatch(Request{});
      reply(in.unique, 0, &v, 1);
      return;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
    case FUSE_DESTROY:
      return;  // never answered
    default:
      // An unknown request still needs an answer, or its caller would keep waiting.
      reply(in.unique, ENOSYS, nullptr, 0);
      return;
  }
}

}  // namespace quorvance::enforcer::linux::fuse
