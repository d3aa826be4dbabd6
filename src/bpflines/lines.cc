// The two routes of trace capture and the record format.

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bpflines/bpflines.h"

namespace quorvance::bpflines {
namespace {

// Wakes a thread blocked in poll(2) on its descriptor.
class Waker {
 public:
  // Non-blocking, and nothing reads the counter back, so after one Wake the descriptor stays
  // readable and later polls return at once too.
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  void Wake() {
    uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads the trace pipe straight into the caller's buffer, with no thread of its own. Close only
// signals the waker; the descriptor stays open until destruction, so a Read in progress never
// polls a closed or reused number.
class TracePipe : public LineStream {
 public:
  explicit TracePipe(int fd) : fd_(fd) {}
  ~TracePipe() override { close(fd_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("read trace_pipe", errno);
      }
      // Tested before the pipe, so a closed stream fails even when more trace lines are ready.
      if (fds[1].revents) return base::Fail("read trace_pipe: stream closed");
      ssize_t got = read(fd_, buf, n);
      if (got < 0) {
        // The descriptor is non-blocking: another reader of the shared pipe may have taken the
        // lines between poll and read, which gives EAGAIN and another wait.
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::ErrnoError("read trace_pipe", errno);
      }
      return static_cast<size_t>(got);
    }
  }
  base::Status Close() override {
    waker_.Wake();
    return base::Ok();
  }

 private:
  int fd_;
  Waker waker_;
};

// The pump hands each rendered record over only as the reader takes it, so
// records wait in the kernel's ring buffer while the reader is busy.
class RingbufLineReader : public LineStream {
 public:
  // The pump starts last because it uses rb_ at once. If ring_buffer__new fails, r is destroyed
  // with no thread to join and no buffer to free.
  static base::Result<std::unique_ptr<LineStream>> Make(int map_fd) {
    std::unique_ptr<RingbufLineReader> r(new RingbufLineReader());
    r->rb_ = ring_buffer__new(map_fd, &RingbufLineReader::onRecord, r.get(), nullptr);
    if (!r->rb_) {
      char buf[256] = {};
      libbpf_strerror(errno, buf, sizeof buf);
      return base::Fail(std::string("open ringbuf: ") + buf);
    }
    r->pump_ = std::jthread([p = r.get()] { p->pump(); });
    return std::unique_ptr<LineStream>(std::move(r));
  }
  // The order matters: Close releases a pump blocked in poll or in onRecord, the join waits for it
  // to leave rb_, and only then is rb_ freed.
  ~RingbufLineReader() override {
    (void)Close();
    if (pump_.joinable()) pump_.join();
    if (rb_) ring_buffer__free(rb_);
  }

  // Blocks until there are unread bytes, the pump has ended or the stream is closed. Close
  // discards unread bytes, whereas after the pump ends they are handed out before its error is
  // reported.
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ended_ || pos_ < pending_.size(); });
    if (closed_) return base::Fail("read ringbuf: stream closed");
    if (pos_ >= pending_.size()) {
      if (end_error_.empty()) return size_t{0};
      return base::Fail(end_error_);
    }
    size_t before = pending_.size() - pos_;
    size_t k = std::min(n, before);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    // Wakes the pump only when this read crosses the limit: with 65536 bytes unread, taking 100
    // leaves 65436 and lets onRecord go on. Below the limit the pump is not waiting for room.
    if (before >= kPending && pending_.size() - pos_ < kPending) cv_.notify_all();
    return k;
  }

  // Both wake-ups are needed: the condition variable reaches Read and onRecord, the waker reaches
  // the pump in poll. closed_ is set under the lock so that a waiter cannot miss it between its
  // test and its sleep.
  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
    }
    cv_.notify_all();
    waker_.Wake();
    return base::Ok();
  }

 private:
  RingbufLineReader() = default;

  // Rendered lines gather up to kPending bytes; beyond that the pump waits
  // for the reader, and further records wait in the kernel's ring buffer.
  static constexpr size_t kPending = 64 << 10;

  // Called by libbpf on the pump thread, from within ring_buffer__consume. Blocking here is what
  // holds the kernel's records back; the line is rendered before the lock is taken, so a reader
  // isn't kept waiting for that.
  static int onRecord(void* ctx, void* data, size_t size) {
    auto* self = static_cast<RingbufLineReader*>(ctx);
    std::string line = FormatRecord(std::string_view(static_cast<const char*>(data), size));
    std::unique_lock lock(self->mu_);
    // The test comes before the append, so unread text may pass the limit by one line: with 65535
    // bytes waiting, a whole line is still added.
    self->cv_.wait(lock, [&] { return self->closed_ || self->pending_.size() - self->pos_ < kPending; });
    // A negative return stops the consume call, which hands it on to pump as an error.
    if (self->closed_) return -1;
    // The text is reset once the reader has taken all of it; until then pos_ marks the start of
    // the unread part.
    if (self->pos_ == self->pending_.size()) {
      self->pending_.clear();
      self->pos_ = 0;
    }
    bool was_empty = self->pos_ == self->pending_.size();
    self->pending_ += line;
    self->pending_ += '\n';
    // The reader sleeps only when nothing is unread, so other appends need no wake-up.
    if (was_empty) self->cv_.notify_all();
    return 0;
  }

  // Waits on the ring buffer and the waker together, and drains records through onRecord until an
  // error or Close. Whatever ended it is stored for Read to report.
  void pump() {
    std::string err;
    while (true) {
      pollfd fds[2] = {{ring_buffer__epoll_fd(rb_), POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = "read ringbuf: " + std::string(strerror(errno));
        break;
      }
      // Checked first, so no further records are consumed after Close.
      if (fds[1].revents) {
        err = "read ringbuf: reader closed";
        break;
      }
      int got = ring_buffer__consume(rb_);
      if (got < 0) {
        err = "read ringbuf: " + std::string(strerror(-got));
        break;
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    end_error_ = err;
    cv_.notify_all();
  }

  ring_buffer* rb_ = nullptr;
  Waker waker_;
  std::mutex mu_;  // guards pending_, pos_, closed_, ended_, end_error_
  std::condition_variable cv_;
  std::string pending_;
  size_t pos_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  std::string end_error_;
  std::jthread pump_;
};

}  // namespace

const std::vector<std::string>& TracePipePaths() {
  static const std::vector<std::string> kPaths = {"/sys/kernel/tracing/trace_pipe",
                                                  "/sys/kernel/debug/tracing/trace_pipe"};
  return kPaths;
}

// Returns the first path that opens. O_NONBLOCK leaves the waiting to poll, where Close can
// interrupt it. An empty list fails with "no path".
base::Result<std::unique_ptr<LineStream>> OpenTracePipe(const std::vector<std::string>& paths) {
  std::string last = "no path";
  for (const auto& p : paths) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return std::unique_ptr<LineStream>(new TracePipe(fd));
    last = fmt::format("open {}: {}", p, base::ErrnoText(errno));
  }
  return base::Fail("open trace_pipe: " + last);
}

base::Result<std::unique_ptr<LineStream>> NewRingbufLineReader(int map_fd) { return RingbufLineReader::Make(map_fd); }

// A ring buffer that cannot be opened is an error; it does not fall back to the trace pipe, which
// would carry other output than the program's records.
base::Result<Opened> OpenBpfTrace(bpfload::Held& held) {
  if (auto* rl = dynamic_cast<bpfload::RingbufLister*>(&held)) {
    auto fds = rl->Ringbufs();
    if (!fds.empty()) {
      auto s = NewRingbufLineReader(fds.front());
      if (!s) return std::unexpected(s.error());
      return Opened{"ringbuf", "", std::move(*s)};
    }
  }
  auto s = OpenTracePipe();
  if (!s) return std::unexpected(s.error());
  return Opened{"trace_pipe", std::string(kTracePipeCaveat), std::move(*s)};
}

// The hex part stops after 32 bytes but the printable part covers the whole record. A 40-byte
// record shows 32 hex pairs, an ellipsis and 40 characters.
std::string FormatRecord(std::string_view rec) {
  std::string printable;
  printable.reserve(rec.size());
  for (unsigned char c : rec) printable += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
  std::string hex;
  size_t shown = std::min<size_t>(rec.size(), 32);
  for (size_t i = 0; i < shown; ++i) {
    if (i) hex += ' ';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(rec[i]));
  }
  if (rec.size() > 32) hex += " …";
  return fmt::format("{:3d}B  {}  |{}|", rec.size(), hex, printable);
}

}  // namespace quorvance::bpflines
