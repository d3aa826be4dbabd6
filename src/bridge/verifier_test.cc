/*
 * Runs ApprovalVerifier against a fake key helper on a Unix socket, with a real client and PIN
 * cache in between, so a case can check the returned status, what reached the helper and what the
 * cache kept. helperAt and sealCred supply the working parts of a KeyAccess, while typist plays
 * the person at the PIN prompt and records the labels. The table covers single calls. The two
 * tests after it follow state across several calls to one helper, whose running salt count shows
 * which calls got through.
 */
#include "bridge/verifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "sealbridge/testing.h"

namespace quorvance::bridge {
namespace {

using namespace std::chrono_literals;
using sealbridge::testing::FakeBridge;

constexpr std::string_view kWrongCacheError = "hardware-key tap: pin_invalid: wrong PIN";
// Compared as a prefix with the verifier's own message, so a change to that text has to be made
// here too.
constexpr std::string_view kEmptyPIN =
    "bridge PIN cache empty or expired — stop and restart the bridge to re-enter PIN: `/stop bridge` then "
    "`/bridge serve`";

// The id has to decode, since VerifyApprove returns on a decoding error before it looks for a PIN
// or calls the helper.
std::shared_ptr<const seal::SealCred> sealCred() {
  return std::make_shared<const seal::SealCred>(
      seal::SealCred{.credential_id = "AARBQzMONluMUJxQMD0THd", .rp_id = "quorvance-test.local"});
}

// Has to succeed even with no helper listening: the "helper down" row builds its client this way
// and expects the failure from the tap.
std::shared_ptr<HMACSecretDeriver> helperAt(const std::string& addr) {
  auto c = sealbridge::Client::New(addr);
  EXPECT_TRUE(c) << c.error().message();
  return HelperDeriver(std::move(*c));
}

// The labels the prompter was asked with, and what it types.
struct typist {
  std::optional<std::string> pin;  // nullopt: no prompter
  std::vector<std::string> asked;
  // The returned function keeps a pointer to this object, so the typist must outlive the verifier
  // and stay where it is. Without a PIN the result is an empty function, which VerifyApprove
  // skips; a PIN of "" still gives a prompter that is asked and answers with nothing.
  PINPrompter fn() {
    if (!pin) return {};
    return [this](const std::string& label) -> base::Result<std::string> {
      asked.push_back(label);
      return *pin;
    };
  }
};

// One verification per row against the fake helper: its calls, the PIN
// cache after, and who was asked for the PIN.
TEST(ApprovalVerifier, OneTapAgainstTheHelper) {
  base::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> helper;  // flags; empty list: no helper at all
    std::optional<std::string> cached;
    std::optional<std::string> typed;
    std::string prompt_id;
    std::string want_error;  // prefix; "" for success
    std::string want_ops;    // the helper's log without salts
    std::optional<std::string> want_cached;
    std::vector<std::string> want_asked;
  };
  const std::vector<std::string> kGood = {"--pin", "1234"};
  // The PINs tell the sources apart. In the first row the prompter would type 9999, which this
  // helper refuses, so success shows that the cached 1234 was used. In the control-byte row the
  // first 8 bytes are a, escape, [, 2, J, b, c and d, which the prompt shows as a?[2Jbcd.
  const Case kCases[] = {
      {"cached PIN used", kGood, "1234", "9999", "p-1", "", "conn op=hmac-secret\n", "1234", {}},
      {"typed PIN cached once accepted", kGood, std::nullopt, "1234", "0123456789abcdef", "",
       "conn op=hmac-secret\n", "1234", {"confirm prompt 01234567"}},
      {"short id shown whole", kGood, std::nullopt, "1234", "ab", "", "conn op=hmac-secret\n", "1234",
       {"confirm prompt ab"}},
      {"control bytes of an id not shown", kGood, std::nullopt, "1234", "a\x1b[2Jbcdefg", "",
       "conn op=hmac-secret\n", "1234", {"confirm prompt a?[2Jbcd"}},
      {"typed wrong PIN never cached", kGood, std::nullopt, "9999", "p-2", "hardware-key tap: pin_invalid",
       "conn op=hmac-secret\n", std::nullopt, {"confirm prompt p-2"}},
      {"rejected cached PIN dropped", kGood, "0000", std::nullopt, "p-3", std::string(kWrongCacheError),
       "conn op=hmac-secret\n", std::nullopt, {}},
      {"helper error text keeps the cache", {"--fail-op", "hmac-secret", "--fail-text", "touch timed out"}, "1234",
       std::nullopt, "p-4", "hardware-key tap: touch timed out", "conn op=hmac-secret\n", "1234", {}},
      {"not JSON", {"--garbage-op", "hmac-secret", "--garbage", "notjson"}, "1234", std::nullopt, "p-5",
       "hardware-key tap: ", "conn op=hmac-secret\n", "1234", {}},
      {"31 bytes", {"--garbage-op", "hmac-secret", "--garbage", "short"}, "1234", std::nullopt, "p-6",
       "hardware-key tap: bridge returned 31 bytes, want 32", "conn op=hmac-secret\n", "1234", {}},
      {"helper down keeps the cache", {}, "1234", std::nullopt, "p-7", "hardware-key tap: ", "", "1234", {}},
      {"empty cache, no prompter: no connection", kGood, std::nullopt, std::nullopt, "p-8", std::string(kEmptyPIN),
       "", std::nullopt, {}},
      {"empty typed PIN: no connection", kGood, std::nullopt, "", "p-9", std::string(kEmptyPIN), "", std::nullopt,
       {"confirm prompt p-9"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter gives each row its own socket path (h1.sock, h2.sock and so on), so a row
    // without a helper cannot reach an earlier row's.
    std::string sock = dir.Join("h" + std::to_string(++n) + ".sock");
    std::unique_ptr<FakeBridge> fake;
    if (!c.helper.empty()) {
      fake = std::make_unique<FakeBridge>(dir, "unix:" + sock, c.helper);
      ASSERT_TRUE(fake->ok());
    }
    // The long lifetime keeps expiry out of the test: a PIN gone after the call was dropped by the
    // verifier.
    auto cache = std::make_shared<auth::hwkey::PINCache>(24h);
    if (c.cached) cache->Set(*c.cached);
    typist t{.pin = c.typed};
    ApprovalVerifier v(KeyAccess{.client = helperAt("unix:" + sock), .sc = sealCred(), .prompt_pin = t.fn(),
                                 .pin_cache = cache});
    auto st = v.VerifyApprove(base::testing::Bounded(), c.prompt_id);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
    }
    if (fake) {
      EXPECT_EQ(fake->Ops(), c.want_ops);
    }
    // Get returns an optional, so nullopt in a row demands an empty cache and not merely a
    // different PIN.
    EXPECT_EQ(cache->Get(), c.want_cached);
    EXPECT_EQ(t.asked, c.want_asked);
  }
}

// Three calls on one verifier: the first fails on the cached 0000 and drops it, the second prompts
// and caches 1234, the third uses that without asking.
TEST(ApprovalVerifier, FreshSaltsAndAPromptAfterARejectedPIN) {
  base::TempDir dir;
  FakeBridge fake(dir, "unix:" + dir.Join("h.sock"), {"--pin", "1234"});
  ASSERT_TRUE(fake.ok());
  auto cache = std::make_shared<auth::hwkey::PINCache>(24h);
  cache->Set("0000");
  typist t{.pin = "1234"};
  ApprovalVerifier v(KeyAccess{.client = helperAt(fake.addr()), .sc = sealCred(), .prompt_pin = t.fn(),
                               .pin_cache = cache});
  auto first = v.VerifyApprove(base::testing::Bounded(), "prompt-0001-xyz");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), kWrongCacheError);
  EXPECT_TRUE(t.asked.empty()) << "the cached PIN was tried first";
  EXPECT_FALSE(cache->Get());
  ASSERT_TRUE(v.VerifyApprove(base::testing::Bounded(), "prompt-0001-xyz"));
  EXPECT_EQ(t.asked, std::vector<std::string>{"confirm prompt prompt-0"});
  ASSERT_TRUE(v.VerifyApprove(base::testing::Bounded(), "prompt-0001-xyz"));
  EXPECT_EQ(t.asked.size(), 1u) << "the accepted PIN was cached";
  EXPECT_EQ(cache->Get(), "1234");

  auto salts = fake.Salts();
  // The refused call counts too: its salt had reached the helper along with the wrong PIN.
  ASSERT_EQ(salts.size(), 3u) << fake.Log();
  EXPECT_EQ(std::set<std::string>(salts.begin(), salts.end()).size(), 3u) << "a new salt for every call";
  for (const auto& s : salts) {
    auto raw = base::Base64Decode(s, base::Base64::kRawUrl);
    ASSERT_TRUE(raw) << s;
    EXPECT_EQ(raw->size(), 32u);
  }
}

// A helper that never answers is cut by the tap's limit or by the caller's
// context (the HTTP client left); either way the cached PIN stays.
TEST(ApprovalVerifier, SilentHelperCutByLimitOrCaller) {
  base::TempDir dir;
  FakeBridge fake(dir, "unix:" + dir.Join("h.sock"), {"--hang-op", "hmac-secret"});
  ASSERT_TRUE(fake.ok());
  auto cache = std::make_shared<auth::hwkey::PINCache>(24h);
  cache->Set("1234");
  // No prompter is set, so the cached PIN is the only source, and losing it would make the later
  // calls fail before the tap.
  ApprovalVerifier limited(
      KeyAccess{.client = helperAt(fake.addr()), .sc = sealCred(), .pin_cache = cache, .timeout = 1s});
  auto st = limited.VerifyApprove(base::testing::Bounded(), "p");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("hardware-key tap: ")) << st.error().message();
  EXPECT_EQ(cache->Get(), "1234");

  ApprovalVerifier v(KeyAccess{.client = helperAt(fake.addr()), .sc = sealCred(), .pin_cache = cache});
  auto [ctx, cancel] = base::WithCancel(base::testing::Bounded());
  std::jthread leaver([&, cancel = cancel] {
    // The first salt came from the limited call above, so a count of 2 means this call has reached
    // the helper. Cancelling earlier could end it before the tap and test nothing about a hanging
    // one.
    base::testing::Eventually([&] { return fake.Salts().size() == 2; });
    cancel();
  });
  auto left = v.VerifyApprove(ctx, "p");
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().message().starts_with("hardware-key tap: ")) << left.error().message();
  EXPECT_EQ(cache->Get(), "1234");

  ApprovalVerifier unwired(KeyAccess{.client = helperAt(fake.addr())});
  EXPECT_EQ(unwired.VerifyApprove(base::testing::Bounded(), "p").error().message(),
            "approval verifier not wired (missing client or seal-cred)");
  auto bad = std::make_shared<const seal::SealCred>(seal::SealCred{.credential_id = "AA==", .rp_id = "r"});
  // The client and the cached PIN are both usable here, which leaves the credential id as the only
  // cause of failure.
  ApprovalVerifier badcred(KeyAccess{.client = helperAt(fake.addr()), .sc = bad, .pin_cache = cache});
  EXPECT_TRUE(badcred.VerifyApprove(base::testing::Bounded(), "p").error().message().starts_with("decode credential_id: "));
  EXPECT_EQ(fake.Salts().size(), 2u) << "neither reached the helper";
}

}  // namespace
}  // namespace quorvance::bridge
