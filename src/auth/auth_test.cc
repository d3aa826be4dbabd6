/*
 * Pins the word tables as data: which approver kind satisfies which tier, and what each verdict
 * word means to the functions that interpret it. Each verdict row goes through all four functions,
 * so a change to one that leaves the others behind shows up. The log sink gathers the warnings of
 * the whole loop, which is why it is examined afterwards.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

namespace quorvance::auth {
namespace {

// Besides the accepted pairs, the rows hold near misses: "LOW" and "medium " with a trailing space
// must be refused, as tiers match exactly. The low tier takes any kind, even an empty one.
TEST(Tier, AcceptsKinds) {
  struct Case {
    const char* tier;
    const char* kind;
    bool want;
  } cases[] = {
      {"low", "devconfirm", true},     {"low", "none", true},          {"low", "", true},
      {"low", "hardware-key", true},   {"LOW", "devconfirm", false},   {"LOW", "hybrid", false},
      {"", "hybrid", false},           {"", "", false},                {"medium", "hybrid", true},
      {"medium", "platform", true},    {"medium", "hardware-key", true}, {"medium", "devconfirm", false},
      {"high", "hybrid", true},        {"high", "hardware-key", true}, {"high", "platform", false},
      {"high", "devconfirm", false},   {"headless", "hybrid", true},   {"headless", "hardware-key", false},
      {"headless", "platform", false}, {"critical", "hybrid", false},  {"medium ", "hybrid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Accepts(c.tier, c.kind), c.want) << c.tier << "/" << c.kind;
}

TEST(VerdictWords, CanonicalValidApprovedAndActedOn) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kDebug);
  // The columns differ on purpose. "grants:" counts as approved for a paired device, yet has no
  // canonical form and acts as deny-once; the empty word acts as allow-once but is not an approved
  // device answer.
  struct Case {
    const char* word;
    const char* canonical;
    bool approved;  // as a paired device's answer
    const char* acted;
  } cases[] = {
      {"", "allow-once", false, "allow-once"},
      {"once", "allow-once", true, "allow-once"},
      {"allow-once", "allow-once", true, "allow-once"},
      {"deny", "deny-once", false, "deny-once"},
      {"deny-once", "deny-once", false, "deny-once"},
      {"block", "quarantine", false, "quarantine"},
      {"quarantine", "quarantine", false, "quarantine"},
      {"trust", "trust", true, "trust"},
      {"always", "trust", true, "trust"},
      {"trust-dir", "trust-dir", true, "trust-dir"},
      {"approve", "", true, "allow-once"},
      {"grants:", "", true, "deny-once"},
      {"grants:[]", "", true, "deny-once"},
      {"Always", "", false, "deny-once"},
      {"Deny", "", false, "deny-once"},
      {"reject", "", false, "deny-once"},
      {"once ", "", false, "deny-once"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalPolicy(c.word), c.canonical) << c.word;
    // A word is valid just when its canonical form is not empty, so the first character of the
    // expected literal is enough to tell.
    EXPECT_EQ(ValidPolicy(c.word), *c.canonical != '\0') << c.word;
    EXPECT_EQ((RemotePromptOutcome{.policy = c.word}.Approved()), c.approved) << c.word;
    EXPECT_EQ(VerdictOf(c.word, log), c.acted) << c.word;
  }
  // Only the refused unknown words are logged, each with the word.
  EXPECT_TRUE(sink->Contains("level=WARN msg=\"unrecognised verdict word; refusing\" word=reject")) << sink->Text();
  // "Deny" is logged because matching is case-sensitive, while "deny" is a known word.
  EXPECT_TRUE(sink->Contains("word=Deny"));
  // "approve" lacks a canonical form too, but is accepted before the warning is reached.
  EXPECT_FALSE(sink->Contains("word=approve"));
  EXPECT_FALSE(sink->Contains("word=deny-once"));
}

TEST(PromptID, SixteenLowerHex) {
  std::string a = NewPromptID();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 8 random bytes match with a chance of 1 in 2^64, so equality would mean the
  // identifier is not random.
  EXPECT_NE(a, NewPromptID());
}

}  // namespace
}  // namespace quorvance::auth
