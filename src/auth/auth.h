#pragma once
// The approvers' shared vocabulary: the approver interface, the request and
// answer records, kinds, tiers and what each tier accepts, and verdict words.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace quorvance::auth {

// Approver kinds: how an approver proves presence.
inline constexpr std::string_view kKindHardwareKey = "hardware-key";
inline constexpr std::string_view kKindHybrid = "hybrid";
inline constexpr std::string_view kKindPlatform = "platform";
inline constexpr std::string_view kKindDevConfirm = "devconfirm";

// Tiers: how strong an approval a rule demands.
inline constexpr std::string_view kTierLow = "low";
inline constexpr std::string_view kTierMedium = "medium";
inline constexpr std::string_view kTierHigh = "high";
inline constexpr std::string_view kTierHeadless = "headless";

// Whether an approver of `kind` may answer a prompt of `tier`. Exact,
// case-sensitive words; an unknown tier accepts nothing.
bool Accepts(std::string_view tier, std::string_view kind);

// What the human says no with; callers test for it with Is().
inline constexpr base::Sentinel kErrUserDenied{"user denied"};

struct PromptRequest {
  std::string title;
  std::string detail;
  std::string scope;
  std::string nonce;  // bytes
  std::string session_id;
  std::string session_label;
  std::string hmac_secret_salt;  // bytes
  std::vector<std::string> accepted_methods;
};

// What became of an approval, told by whoever makes the decision final (the
// broker, once the approval is recorded and in effect, or refused after
// all) to the approver that drew the prompt: its end line says what really
// happened, not what was answered.
class Outcome {
 public:
  virtual ~Outcome() = default;
  // end: how the prompt ended, as AnsweredEnd words it ("approved once",
  // "REFUSED: ..."). Only the first call counts.
  virtual void Tell(std::string_view end) = 0;
};

struct Assertion {
  std::string authenticator_kind;
  std::string credential_id;  // bytes
  std::string signature;      // bytes
  base::Time at{};
  // Verdict word; empty means approve once.
  std::string policy;
  std::string hmac_secret;  // bytes
  std::string method;
  // Set by an approver whose end line waits for the decision; dropped
  // untold, the approver ends the prompt by the answer itself.
  std::shared_ptr<Outcome> outcome;
};

// Tells a's approver the decision its approval came to, if it waits to be told.
inline void TellOutcome(const Assertion& a, std::string_view end) {
  if (a.outcome) a.outcome->Tell(end);
}

// One open prompt of an approver, for listings.
struct PendingInfo {
  std::string id;
  std::string kind;
  std::string title;
  std::string detail;
  base::Time created_at{};
  std::string session_id;
  std::string session_label;
  std::vector<std::string> accepted_methods;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Available() = 0;
  virtual std::string Kind() const = 0;
  // Blocks until an answer, a failure or the end of ctx. Any error means
  // "not approved".
  virtual base::Result<Assertion> Prompt(const base::Context& ctx, const PromptRequest& req) = 0;
};

// Normal verdict of a word: "allow-once", "deny-once", "quarantine", "trust",
// "trust-dir", or "" for a word that has none ("approve" and "grants:..."
// included).
std::string_view CanonicalPolicy(std::string_view word);
bool ValidPolicy(std::string_view word);

// The verdict a decision acts on for an approver's word: its normal verdict,
// "allow-once" for "approve", and "deny-once" for any other word (logged at
// warn), so a garbled answer refuses rather than approves.
std::string_view VerdictOf(std::string_view word, const base::Logger& log);

// How a prompt asked at `asked` ended without an answer, for the terminal
// it was announced on: its bound ran out ("no answer within 60 s"), or the
// cause it was withdrawn for ("session ended", "withdrawn").
std::string PromptEnd(const base::Context& ctx, base::Clock::time_point asked);

// The end of a prompt that got an answer: "approved once", "refused",
// "trusted", "quarantined", ...
std::string AnsweredEnd(std::string_view word);

// A paired device's answer.
struct RemotePromptOutcome {
  std::string prompt_id;
  std::string policy;
  std::string method;

  // True for "grants:..." and the approving words "once", "trust", "always",
  // "approve", "trust-dir", "allow-once".
  bool Approved() const;
};

// One prompt as pushed to a paired device.
struct RemotePrompt {
  std::string id;
  std::string kind;
  std::string title;
  std::string detail;
  std::string session_id;
  std::string session_label;
  std::vector<std::string> accepted_methods;
};

// One paired device. Must be safe for concurrent use.
class RemotePromptChannel {
 public:
  virtual ~RemotePromptChannel() = default;
  // Pushes the prompt and waits for that device's resolution or the end of
  // ctx (then the context's error).
  virtual base::Result<RemotePromptOutcome> IssuePrompt(const base::Context& ctx, const RemotePrompt& p) = 0;
};

// The set of connected paired devices. Must be safe for concurrent use.
class RemotePromptIssuer {
 public:
  virtual ~RemotePromptIssuer() = default;
  virtual bool ApprovalExclusive(const std::string& session_id) = 0;
  virtual int Connected() = 0;
  // Any one connected device, or null.
  virtual std::shared_ptr<RemotePromptChannel> Pick() = 0;
  virtual std::vector<std::shared_ptr<RemotePromptChannel>> PickAllForSession(const std::string& session_id) = 0;
  // The session owner's device, or null.
  virtual std::shared_ptr<RemotePromptChannel> PickForSession(const std::string& session_id) = 0;
};

// Asks for a PIN with the given prompt text.
using PINPrompter = std::function<base::Result<std::string>(const std::string& prompt)>;

// 8 random bytes as 16 lower-case hexadecimal characters.
std::string NewPromptID();

}  // namespace quorvance::auth
