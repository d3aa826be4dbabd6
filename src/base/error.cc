#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quorvance::base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s;
}

std::unexpected<Error> ErrnoError(std::string_view step, int err) {
  std::string msg(step);
  msg += ": ";
  msg += ErrnoText(err);
  if (err == ENOENT) return std::unexpected(Error(std::move(msg), kNotExist));
  return std::unexpected(Error(std::move(msg)));
}

}  // namespace quorvance::base
