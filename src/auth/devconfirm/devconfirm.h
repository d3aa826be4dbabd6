#pragma once
// The terminal confirmer: asks on the daemon's own terminal and reads a yes or
// no. It proves no factor, so only tier "low" accepts it.

#include "auth/auth.h"
#include <memory>

#include "base/term_out.h"

namespace quorvance::auth::devconfirm {

// The end of the input stream.
inline constexpr base::Sentinel kErrEOF{"EOF"};
// The terminal cannot be asked: the daemon is in the background of it, or
// has no input to read an answer from.
inline constexpr base::Sentinel kErrCannotAsk{"the daemon's terminal cannot be asked"};

// How long a question that has just been drawn takes no answer: what is
// typed in that time was meant for what was on screen before.
inline constexpr base::Duration kSettle = std::chrono::seconds(1);

class Authenticator final : public auth::Authenticator {
 public:
  // Reads answers from in_fd and writes the question to out_fd (standard
  // input and standard error by default). The descriptors are not owned.
  explicit Authenticator(int in_fd = 0, int out_fd = 2, base::Duration settle = kSettle)
      : in_fd_(in_fd), settle_(settle), out_(std::make_shared<base::NonBlockingOut>(out_fd)) {}

  bool Available() override { return true; }
  std::string Kind() const override { return std::string(kKindDevConfirm); }
  // Only the question on screen (the last one asked of those open) takes
  // an answer; an earlier one asks again once it ends. What was typed
  // before a question appeared, and in the settling time after it is drawn
  // (or drawn again), is discarded; "Approve? [y/N]: " appears when it
  // takes answers. "y" or "yes" (any case, blanks around) approves once,
  // and the question keeps the screen until the assertion's outcome is told
  // (or dropped: then "approved once" is its end); any other line refuses
  // with kErrUserDenied; end of input fails with
  // kErrEOF. A daemon in the background of its terminal fails at once with
  // kErrCannotAsk. Every end is written under the question. The request's
  // texts are shown with their control characters escaped; writes to the
  // terminal never wait on it past the prompt's own end.
  base::Result<Assertion> Prompt(const base::Context& ctx, const PromptRequest& req) override;

 private:
  // Each waits for in_fd (or out_fd) and for wake_fd, which is readable
  // once ctx has ended.
  base::Result<std::string> readLine(const base::Context& ctx, int wake_fd);
  base::Status settle(const base::Context& ctx, int wake_fd);
  bool show(std::string_view text, int wake_fd);
  // An end line: what the terminal takes within a short bound.
  void say(std::string_view text);

  const int in_fd_;
  const base::Duration settle_;
  // Shared with the approvals whose end lines wait for their decisions.
  const std::shared_ptr<base::NonBlockingOut> out_;
};

}  // namespace quorvance::auth::devconfirm
