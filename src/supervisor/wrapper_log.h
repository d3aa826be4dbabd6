#pragma once
// The wrapper log: the supervisor's own lines, kept apart from the agent's
// terminal unless the operator asks for them there too.

#include <chrono>
#include <cstdint>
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
  // Set before the tracer starts: whether the daemon's configuration is
  // sealed, which decides where a program is trusted.
  void SetConfigSealed(bool sealed) { config_sealed_ = sealed; }
  // How to let a program run unasked on this host ("list it under
  // `trust:` in ..."): config.yaml, or on a sealed host the admin page's
  // Trust tab or a console.
  std::string TrustHint() const;
  // The broker refused a registration or an approval because the daemon's
  // audit log cannot be written: a Notice naming the log and its file
  // system, the first time and then at most once a minute.
  void AuditRefused(const std::string& broker_addr);

 private:
  std::mutex mu_;  // keeps lines whole
  int fd_;
  bool tee_;
  std::string inbox_;
  std::string session_place_;
  bool config_sealed_ = false;
  std::mutex audit_mu_;                                 // guards the three below
  std::chrono::steady_clock::time_point audit_said_{};  // the last audit notice
  bool audit_told_ = false;
  uint64_t audit_unsaid_ = 0;  // refusals since the last notice
};

// Whether a broker's refusal is for its audit log that cannot be written.
inline bool IsAuditRefusal(std::string_view why) { return why.find("audit log cannot be written") != std::string_view::npos; }

// Where the daemon's audit log fails, as its broker reports it: "PATH on
// the file system at MOUNT: ERROR". Empty when the broker reports none.
std::string AuditLogWhere(const std::string& broker_addr);

}  // namespace quorvance::supervisor
