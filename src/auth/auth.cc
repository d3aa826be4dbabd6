/*
 * Maps the words approvers send to the verdicts, yes-or-no answers and end lines the rest of the
 * program acts on. CanonicalPolicy is the shared table: validation, the acted-on verdict and the
 * end line build on it, and each adds its own handling of words it does not know. Approved keeps a
 * separate list for paired devices.
 */
#include "auth/auth.h"

#include <chrono>

#include <fmt/format.h>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace quorvance::auth {

// The tiers do not form a simple ladder: a hardware key passes high but not headless, which takes
// hybrid alone.
bool Accepts(std::string_view tier, std::string_view kind) {
  if (tier == kTierLow) return true;
  if (tier == kTierMedium) return kind == kKindHybrid || kind == kKindPlatform || kind == kKindHardwareKey;
  if (tier == kTierHigh) return kind == kKindHybrid || kind == kKindHardwareKey;
  if (tier == kTierHeadless) return kind == kKindHybrid;
  return false;
}

// The results are string literals, so they stay valid after the word is gone.
std::string_view CanonicalPolicy(std::string_view word) {
  if (word.empty() || word == "once" || word == "allow-once") return "allow-once";
  if (word == "deny" || word == "deny-once") return "deny-once";
  if (word == "block" || word == "quarantine") return "quarantine";
  if (word == "trust" || word == "always") return "trust";
  if (word == "trust-dir") return "trust-dir";
  return "";
}

bool ValidPolicy(std::string_view word) { return !CanonicalPolicy(word).empty(); }

std::string_view VerdictOf(std::string_view word, const base::Logger& log) {
  std::string_view v = CanonicalPolicy(word);
  if (!v.empty()) return v;
  // "approve" has no canonical form, so it must be caught here before the fallback refuses it.
  if (word == "approve") return "allow-once";
  log.Warn("unrecognised verdict word; refusing", {{"word", word}});
  return "deny-once";
}

std::string PromptEnd(const base::Context& ctx, base::Clock::time_point asked) {
  const base::Error cause = ctx.Cause();
  if (cause.Is(base::kDeadlineExceeded)) {
    if (auto d = ctx.Deadline()) {
      // The bound was set just before the prompt was asked: rounded up.
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*d - asked).count();
      // Adding one less than the unit rounds up: 59,999,200 us gives 60 s, where plain division
      // would say 59. Exactly 1,000,000 us falls to the next line and reads 1000 ms.
      if (us > 1'000'000) return fmt::format("no answer within {} s", (us + 999'999) / 1'000'000);
      return fmt::format("no answer within {} ms", (us + 999) / 1000);
    }
    return "no answer in time";
  }
  if (cause.Is(base::kCanceled)) return "withdrawn";
  std::string_view why = cause.message();
  // 11 is the length of the prefix just tested.
  if (why.starts_with("quorvance: ")) why.remove_prefix(11);
  return std::string(why);
}

std::string AnsweredEnd(std::string_view word) {
  // Tested first because CanonicalPolicy knows no "grants:" words and they would end as refused.
  if (word.starts_with("grants:")) return "approved (grants)";
  std::string_view v = CanonicalPolicy(word);
  if (v.empty() && word == "approve") v = "allow-once";
  if (v == "allow-once") return "approved once";
  if (v == "trust") return "approved: trusted from now on";
  if (v == "trust-dir") return "approved: folder trusted from now on";
  if (v == "quarantine") return "REFUSED: quarantined";
  return "REFUSED";
}

// The words are matched exactly, and an empty policy does not count as approval here, although
// CanonicalPolicy reads it as allow-once.
bool RemotePromptOutcome::Approved() const {
  if (policy.starts_with("grants:")) return true;
  for (std::string_view w : {"once", "trust", "always", "approve", "trust-dir", "allow-once"}) {
    if (policy == w) return true;
  }
  return false;
}

std::string NewPromptID() { return base::HexEncode(crypto::RandomBytes(8)); }

}  // namespace quorvance::auth
