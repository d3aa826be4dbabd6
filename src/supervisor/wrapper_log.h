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
  // to give it: the place the broker named for its approver, else the
  // session's.
  void Waiting(const std::string& what, std::string_view place = {}) {
    Notice(what + " — answer " + WhereToAnswer(place));
  }
  // Where a prompt waits, from the broker's word for its approver
  // ("daemon-terminal", "paired-console", "passkey-page", "security-key");
  // the session's place for a missing word, and every place it may be when
  // that is not known either. "at the daemon's terminal (...)".
  std::string WhereToAnswer(std::string_view place) const;
  // Set before the tracer starts: the admin page's address (its inbox) and
  // the place the broker named for the session's prompts.
  void SetInbox(std::string approval_addr) { inbox_ = std::move(approval_addr); }
  void SetSessionPlace(std::string place) { session_place_ = std::move(place); }

 private:
  std::mutex mu_;  // keeps lines whole
  int fd_;
  bool tee_;
  std::string inbox_;
  std::string session_place_;
};

}  // namespace quorvance::supervisor
