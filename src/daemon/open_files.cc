/*
 * Raises the process's soft open-file limit as far as the hard limit and reports the values before
 * and after. A failed read or raise is logged as a warning and also returned as an error, so the
 * caller decides whether to go on.
 */
#include "daemon/open_files.h"

#include <cerrno>
#include <string>

namespace quorvance::daemon {
namespace {

std::string limitText(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

}  // namespace

base::Result<OpenFileLimit> RaiseOpenFileLimit(const base::Logger& log) {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    // errno is captured before logging, which could overwrite it.
    auto err = base::ErrnoError("getrlimit", errno);
    log.Warn("open file limit unknown; left as it is", {base::ErrAttr(err.error())});
    return base::Wrap(err.error(), "open file limit");
  }
  // now starts at the old soft limit and changes only once setrlimit has succeeded.
  OpenFileLimit out{.before = nofile.rlim_cur, .now = nofile.rlim_cur, .hard = nofile.rlim_max};
  if (nofile.rlim_cur >= nofile.rlim_max) {
    log.Info("open file limit", {{"soft", limitText(out.now)}, {"hard", limitText(out.hard)}});
    return out;
  }
  // Raising the soft limit up to the hard one needs no privilege.
  nofile.rlim_cur = nofile.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    auto err = base::ErrnoError("setrlimit", errno);
    log.Warn("open file limit not raised; the peer listener holds fewer waiting connections",
             {{"soft", limitText(out.before)}, {"hard", limitText(out.hard)}, base::ErrAttr(err.error())});
    return base::Wrap(err.error(), "open file limit");
  }
  out.now = nofile.rlim_cur;
  log.Info("open file limit raised to the hard limit", {{"from", limitText(out.before)}, {"to", limitText(out.now)}});
  return out;
}

}  // namespace quorvance::daemon
