#pragma once
// Writing to a terminal without waiting on it: a terminal whose output is
// stopped (Ctrl-S) or a pipe nobody reads takes nothing, and a writer that
// waited would hold up whatever waits on the writer.

#include <sys/types.h>

#include <chrono>
#include <string_view>

namespace quorvance::base {

class NonBlockingOut {
 public:
  // Writes go to the file fd names. A terminal or a pipe is opened anew
  // with O_NONBLOCK: the description fd holds is shared with the shell and
  // the other processes of the terminal, and its flags stay theirs. A
  // socket is written with MSG_DONTWAIT; any other file (a regular file
  // does not stall) through fd itself. fd is not owned.
  explicit NonBlockingOut(int fd);
  ~NonBlockingOut();
  NonBlockingOut(const NonBlockingOut&) = delete;
  NonBlockingOut& operator=(const NonBlockingOut&) = delete;

  // Writes what the file takes at once: the count written (0 when it
  // takes nothing now), or -1 when it cannot be written at all.
  ssize_t WriteSome(std::string_view s);
  // Writes s whole, waiting for room until `until` or until wake_fd (when
  // not -1) is readable. False when some of s was not written.
  bool WriteAll(std::string_view s, std::chrono::steady_clock::time_point until, int wake_fd = -1);
  // The descriptor to poll for room (POLLOUT).
  int PollFd() const { return own_ >= 0 ? own_ : fd_; }

 private:
  const int fd_;
  int own_ = -1;        // the new open of fd's terminal or pipe
  bool socket_ = false;  // written with MSG_DONTWAIT
};

}  // namespace quorvance::base
