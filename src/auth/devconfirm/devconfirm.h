#pragma once
// The terminal confirmer: asks on the daemon's own terminal and reads a yes or
// no. It proves no factor, so only tier "low" accepts it.

#include "auth/auth.h"

namespace quorvance::auth::devconfirm {

// The end of the input stream.
inline constexpr base::Sentinel kErrEOF{"EOF"};

class Authenticator final : public auth::Authenticator {
 public:
  // Reads answers from in_fd and writes the question to out_fd (standard
  // input and standard error by default). The descriptors are not owned.
  explicit Authenticator(int in_fd = 0, int out_fd = 2) : in_fd_(in_fd), out_fd_(out_fd) {}

  bool Available() override { return true; }
  std::string Kind() const override { return std::string(kKindDevConfirm); }
  // Only the question on screen (the last one asked of those open) takes
  // an answer; an earlier one asks again once it ends, and what was typed
  // before a question appeared is discarded. "y" or "yes" (any case, blanks
  // around) approves once; any other line refuses with kErrUserDenied; end
  // of input fails with kErrEOF. Every end is written under the question.
  base::Result<Assertion> Prompt(const base::Context& ctx, const PromptRequest& req) override;

 private:
  base::Result<std::string> readLine(const base::Context& ctx);
  void write(std::string_view text);

  const int in_fd_;
  const int out_fd_;
};

}  // namespace quorvance::auth::devconfirm
