#pragma once
// The wrapper log: the supervisor's own lines, kept apart from the agent's
// terminal unless the operator asks for them there too.

#include <mutex>
#include <string>
#include <string_view>

namespace quorvance::supervisor {

// Thread-safe line writer for the wrapper log.
class WrapperLog {
 public:
  WrapperLog(int fd, bool tee) : fd_(fd), tee_(tee) {}
  void Line(const std::string& msg);

 private:
  std::mutex mu_;  // keeps lines whole
  int fd_;
  bool tee_;
};

}  // namespace quorvance::supervisor
