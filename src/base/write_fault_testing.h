#pragma once
// A save that cannot complete, for tests of what a failed write leaves
// behind: directory modes do not stop root, and no name beside a state file
// can be occupied beforehand, so the file size limit does it.

#include <signal.h>
#include <sys/resource.h>

namespace quorvance::base::testing {

// While this lives, every write of data to a regular file by this process
// fails with EFBIG (and raises no SIGXFSZ).
class FileWritesFail {
 public:
  FileWritesFail() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    rlimit none{0, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FileWritesFail() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileWritesFail(const FileWritesFail&) = delete;
  FileWritesFail& operator=(const FileWritesFail&) = delete;

 private:
  rlimit old_{};
  struct sigaction old_action_ {};
};

}  // namespace quorvance::base::testing
