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
  // A line the operator must see: also on the terminal (standard error)
  // when the log is a file. Refusals, waits for approval and what is not
  // enforced.
  void Notice(const std::string& msg);
  // A Notice that something waits for the operator's answer, saying where
  // to give it. Set where before the tracer starts.
  void Waiting(const std::string& what) { Notice(what + " — " + where_); }
  void SetWhereToAnswer(std::string where) { where_ = std::move(where); }

 private:
  std::mutex mu_;  // keeps lines whole
  int fd_;
  bool tee_;
  std::string where_ = "answer on a paired console or the admin page's inbox (quorvance admin)";
};

}  // namespace quorvance::supervisor
