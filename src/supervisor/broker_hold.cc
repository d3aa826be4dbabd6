/*
 * Holds an HTTP connection to the broker open for a pid and reports when it ends. Open dials
 * through CheckBrokerEnd, writes the request by hand and returns an object only after status 200
 * and the text "held". Watch then blocks on the socket and an eventfd in its own thread, calling
 * lost when the wait ends without a stop. Stop sets stopping_, wakes that thread through the
 * eventfd, joins it and closes both descriptors.
 */
#include "supervisor/broker_hold.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "net/kept_client.h"
#include "net/listen.h"
#include "supervisor/broker_end.h"

namespace quorvance::supervisor {
namespace {

// The head and the first line of a confirmed hold, or the head and body of
// a refusal, are far below this.
constexpr size_t kMaxAnswer = 16 * 1024;

// Reads until done(buffer) holds, the peer closes, or the deadline passes.
bool readAnswerUntil(int fd, std::string* buf, base::Clock::time_point deadline,
                     const std::function<bool(const std::string&)>& done) {
  char chunk[4096];
  // Tested before reading, so when "held" came in together with the head no further data is
  // awaited.
  while (!done(*buf)) {
    if (buf->size() > kMaxAnswer) return false;
    // Worked out anew on each pass, so a peer that sends a byte at a time cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<BrokerHold>> BrokerHold::Open(const std::string& broker_addr, uint32_t pid,
                                                            base::Duration timeout) {
  // Taken before dialling, so time spent connecting is deducted from the reads.
  const auto deadline = base::Clock::now() + timeout;
  auto hp = net::SplitHostPort(broker_addr);
  if (!hp) return base::Fail(hp.error());
  auto fd = net::DialChecked(hp->first, hp->second, timeout, CheckBrokerEnd);
  if (!fd) return base::Fail(fd.error());
  // Owns the descriptor's cleanup until BrokerHold takes it over. The message is built before the
  // call, so close cannot disturb the errno it quotes.
  auto fail = [&](std::string msg) {
    ::close(*fd);
    return base::Fail(std::move(msg));
  };
  std::string req = fmt::format("GET /v0/watch-hold?pid={} HTTP/1.1\r\nHost: {}\r\nAccept: text/plain\r\n\r\n", pid,
                                broker_addr);
  for (size_t off = 0; off < req.size();) {
    // May take only part of the request, hence the offset. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE.
    ssize_t n = ::send(*fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("send: " + base::ErrnoText(errno));
    off += static_cast<size_t>(n);
  }
  std::string buf;
  auto head_end = [](const std::string& b) { return b.find("\r\n\r\n"); };
  if (!readAnswerUntil(*fd, &buf, deadline, [&](const std::string& b) { return head_end(b) != std::string::npos; })) {
    return fail("no answer from the broker");
  }
  int status = 0;
  // In "HTTP/1.1 200" the code occupies bytes 9 to 11, so 12 bytes are the least that can be
  // parsed.
  if (buf.size() < 12 || buf.compare(0, 5, "HTTP/") != 0 || std::sscanf(buf.c_str() + 9, "%3d", &status) != 1) {
    return fail("bad answer from the broker");
  }
  const size_t body = head_end(buf) + 4;
  if (status != 200) {
    // A refusal is a short plain text with its length: whatever of it came
    // in time is quoted.
    std::string lower = base::ToLower(buf.substr(0, body));
    size_t want = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the searched text, CR and LF included; strtoul skips the space after
      // the colon. Without the header want stays 0 and only what came with the head is quoted.
      want = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    (void)readAnswerUntil(*fd, &buf, std::min(deadline, base::Clock::now() + std::chrono::seconds(1)),
                          [&](const std::string& b) { return b.size() >= body + std::min(want, kMaxAnswer); });
    return fail(fmt::format("HTTP {}: {}", status, base::TrimSpace(buf.substr(body))));
  }
  if (!readAnswerUntil(*fd, &buf, deadline,
                       [&](const std::string& b) { return b.find("held\n", body) != std::string::npos; })) {
    return fail("the broker did not confirm the hold");
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail("eventfd: " + base::ErrnoText(errno));
  return std::unique_ptr<BrokerHold>(new BrokerHold(*fd, wake));
}

void BrokerHold::Watch(std::function<void()> lost) {
  thread_ = std::jthread([this, lost = std::move(lost)] {
    // POLLRDHUP also reports a peer that has closed just its sending side.
    pollfd p[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {wake_, POLLIN, 0}};
    while (true) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    // Nothing more is sent while the broker serves: anything on the
    // connection, its end above all, is the hold's end.
    if (!stopping_) lost();
  });
}

void BrokerHold::Stop() {
  // Only the first call goes on, so the descriptors are closed once.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  // Joining before the closes keeps the thread from polling a closed descriptor. It also means
  // lost must not call Stop, since a thread cannot join itself. Without a Watch there is nothing
  // to join.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
}

}  // namespace quorvance::supervisor
