#pragma once
// Errors are values. An Error carries its message and, optionally, the
// identity of a fixed error value (a Sentinel) that callers test with Is().

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvance::base {

// A fixed error value compared by identity; define one per failure that
// callers need to tell apart: `inline constexpr Sentinel kErrNotFound{"not found"};`
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Sentinel& s) : message_(s.text), sentinel_(&s) {}  // NOLINT: implicit by design
  Error(std::string message, const Sentinel& s) : message_(std::move(message)), sentinel_(&s) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // True when this error is, or wraps, the given sentinel.
  bool Is(const Sentinel& s) const { return sentinel_ == &s; }
  const Sentinel* sentinel() const { return sentinel_; }

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected(Error(s)); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Wrap gives "step: inner" and keeps the inner sentinel for Is().
inline std::unexpected<Error> Wrap(const Error& inner, std::string_view step) {
  std::string msg;
  msg.reserve(step.size() + 2 + inner.message().size());
  msg.append(step).append(": ").append(inner.message());
  if (inner.sentinel()) return std::unexpected(Error(std::move(msg), *inner.sentinel()));
  return std::unexpected(Error(std::move(msg)));
}

inline Status Ok() { return {}; }

// Carried by errors of system calls that failed with ENOENT, so callers can
// tell a missing file from other failures.
inline constexpr Sentinel kNotExist{"file does not exist"};

// Errno text as strerror gives it ("no such file or directory" style is not
// used: keep the C library's wording).
std::string ErrnoText(int err);
// "step: <strerror(errno)>" for a failed system call (kNotExist for ENOENT).
std::unexpected<Error> ErrnoError(std::string_view step, int err);

}  // namespace quorvance::base
