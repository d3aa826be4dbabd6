#pragma once
// Who asked for the mutation running on this thread: the peer's 32-byte
// transport key and whether its link is an admin link. The peer layer sets
// it around a mutation's dispatch; a local call, and any code off that
// thread, sees no key and no admin flag, which grants the least.

#include <string>

namespace quorvance::admin::core {

struct Requester {
  std::string key;  // 32 bytes, or empty
  bool admin = false;
};

// The requester of the mutation on this thread.
const Requester& CurrentRequester();

// Sets the thread's requester for its lifetime, restoring the previous one.
class RequesterScope {
 public:
  RequesterScope(std::string key, bool admin);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  Requester prev_;
};

}  // namespace quorvance::admin::core
