/*
 * Tests the PIN failure phrases, the cache's expiry and the approver's whole prompt path. The
 * approver runs against fake helpers on Unix sockets in a temporary directory, while a scripted
 * prompter supplies the PIN and counts how often it was asked. Expected signatures are computed
 * locally, so a test can tell whether the caller's nonce really served as the salt. The last test
 * holds a prompt open on a second thread to look at the pending list while it runs.
 */
#include "auth/hwkey/hwkey.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "sealbridge/testing.h"

namespace quorvance::auth::hwkey {
namespace {

using sealbridge::testing::FakeBridge;

const std::string kCred = std::string("\x01\x02\x03\x04credential-id", 17);

// The answer expected from the fake helper: a key derived from a fixed label and the credential
// ID, then an HMAC of the salt under that key. It must stay in step with the fake's own
// derivation.
std::string fakeSecret(std::string_view salt) {
  return crypto::HmacSha256(crypto::HmacSha256("fake-fido-bridge", kCred), salt);
}

// The ID is stored base64url-encoded without padding, so a successful prompt must decode it back
// to the raw kCred bytes.
seal::SealCred sealCred() {
  return {.credential_id = base::Base64Encode(kCred, base::Base64::kRawUrl), .rp_id = "quorvance-h.local",
          .user_name = "op"};
}

// Scripted PIN source that records each call. The function from fn() captures this object by
// pointer, so the Prompter must outlive the approver that holds it.
struct Prompter {
  std::string pin = "1234";
  bool fail = false;
  std::atomic<int> calls{0};
  std::vector<std::string> texts;
  PINPrompter fn() {
    return [this](const std::string& text) -> base::Result<std::string> {
      ++calls;
      texts.push_back(text);
      if (fail) return base::Fail("terminal closed");
      return pin;
    };
  }
};

// Gives null when no client can be made for the address, which the approver treats as unavailable.
std::shared_ptr<const sealbridge::Client> clientFor(const std::string& addr) {
  auto c = sealbridge::Client::New(addr);
  return c ? std::make_shared<const sealbridge::Client>(*c) : nullptr;
}

TEST(IsPINFailure, Phrases) {
  struct Case {
    std::string text;
    bool want;
  };
  // Mixed case and surrounding text must still match. "pinned" is the near miss: it contains "pin"
  // but none of the full phrases.
  const Case kCases[] = {{"PIN_INVALID", true},        {"fido: Wrong PIN entered", true},
                         {"pin blocked", true},        {"PIN auth failed", true},
                         {"pin retries exhausted", true}, {"pin required", true},
                         {"touch timed out", false},   {"no credentials", false},
                         {"pinned", false}};
  for (const auto& c : kCases) {
    base::Error e(c.text);
    EXPECT_EQ(IsPINFailure(&e), c.want) << c.text;
  }
  EXPECT_FALSE(IsPINFailure(nullptr));
}

TEST(PINCache, ExpiresJustAfterTtl) {
  base::Time now = base::Now();
  // The clock reads the local variable by reference, so the test moves time by changing now,
  // without sleeping.
  PINCache cache(std::chrono::seconds(900), [&] { return now; });
  EXPECT_FALSE(cache.Get());
  cache.Set("1234");
  now += std::chrono::seconds(900);
  EXPECT_EQ(cache.Get(), "1234");  // exactly at expiry
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(cache.Get());
  // The clock is now at 890 s and 1 ns after Set, before the old expiry of 900 s, so a PIN that
  // was still stored would be returned again.
  now -= std::chrono::seconds(10);  // the expired PIN was dropped, not hidden
  EXPECT_FALSE(cache.Get());
  cache.Set("5678");
  cache.Invalidate();
  EXPECT_FALSE(cache.Get());
}

// The salt, the PIN's source and the cache's life over one prompt each.
TEST(BridgeApprover, PromptAgainstHelper) {
  base::TempDir dir;
  FakeBridge fake(dir, "unix:" + dir.Join("b.sock"), {"--pin", "1234"});
  ASSERT_TRUE(fake.ok());
  // This second helper fails the HMAC operation with a message that matches no PIN phrase, which
  // separates a PIN refusal from other failures.
  FakeBridge refusing(dir, "unix:" + dir.Join("r.sock"), {"--fail-op", "hmac-secret", "--fail-text", "touch timed out"});
  ASSERT_TRUE(refusing.ok());
  const std::string nonce32(32, 'n');
  struct Case {
    std::string name;
    bool refusing_helper = false;
    std::string nonce;
    std::optional<std::string> cached;  // PIN in the cache before
    std::string typed = "1234";
    bool prompter_fails = false;
    std::string want_error;  // prefix; "" for approval
    int want_prompts;
    std::optional<std::string> want_cached;  // PIN in the cache after
    bool nonce_is_salt = false;
  };
  // Rows that start with a cached PIN leave typed empty, so a needless question to the prompter
  // shows up in the call count. Rows that omit the last field expect a signature that was not made
  // from the nonce.
  const Case kCases[] = {
      {"32-byte nonce is the salt", false, nonce32, std::nullopt, "1234", false, "", 1, "1234", true},
      {"31-byte nonce: random salt", false, std::string(31, 'n'), std::nullopt, "1234", false, "", 1, "1234"},
      {"33-byte nonce: random salt", false, std::string(33, 'n'), std::nullopt, "1234", false, "", 1, "1234"},
      {"cached PIN, no prompt", false, nonce32, "1234", "", false, "", 0, "1234", true},
      {"typed wrong PIN is not cached", false, nonce32, std::nullopt, "9999", false,
       "bridge approval: pin_invalid", 1, std::nullopt},
      {"cached wrong PIN is dropped", false, nonce32, "9999", "", false, "bridge approval: pin_invalid", 0,
       std::nullopt},
      {"other failure keeps the cache", true, nonce32, "1234", "", false, "bridge approval: touch timed out", 0,
       "1234"},
      {"prompter error is an empty PIN", false, nonce32, std::nullopt, "", true, "PIN entry cancelled or empty", 1,
       std::nullopt},
      {"empty typed PIN", false, nonce32, std::nullopt, "", false, "PIN entry cancelled or empty", 1, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new cache for each row keeps one case's PIN from answering the next.
    auto cache = std::make_shared<PINCache>(std::chrono::seconds(900));
    if (c.cached) cache->Set(*c.cached);
    Prompter p;
    p.pin = c.typed;
    p.fail = c.prompter_fails;
    BridgeApprover a(clientFor(c.refusing_helper ? refusing.addr() : fake.addr()), sealCred(), cache, p.fn());
    EXPECT_EQ(a.Kind(), "hardware-key");
    auto r = a.Prompt(base::Context::Background(), {.title = "exec /opt/x", .nonce = c.nonce});
    EXPECT_EQ(p.calls, c.want_prompts);
    if (c.want_prompts > 0) {
      EXPECT_EQ(p.texts[0], "exec /opt/x");
    }
    // Compares optionals, so nullopt in the table means the cache must hold nothing afterwards.
    EXPECT_EQ(cache->Get(), c.want_cached);
    // Checked before the error branch, so failed prompts must leave the pending list too.
    EXPECT_TRUE(a.Pending().empty());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->authenticator_kind, "hardware-key");
    EXPECT_EQ(r->credential_id, kCred);
    EXPECT_EQ(r->signature.size(), 32u);
    // For the 31- and 33-byte rows the comparison uses nonce32, and the expected result is false:
    // a random salt must not give the secret of the 32-byte nonce. For 32-byte rows the two must
    // be equal.
    EXPECT_EQ(r->signature == fakeSecret(c.nonce.size() == 32 ? c.nonce : nonce32), c.nonce_is_salt);
    EXPECT_TRUE(r->policy.empty());
    EXPECT_TRUE(r->hmac_secret.empty());
  }
}

TEST(BridgeApprover, UnavailableOrBadCredential) {
  base::TempDir dir;
  FakeBridge fake(dir, "unix:" + dir.Join("b.sock"));
  ASSERT_TRUE(fake.ok());
  Prompter p;
  auto bad = sealCred();
  // "+" is not in the base64url alphabet, so decoding fails. Available only checks that a
  // credential is present, which is why this row is available and yet its prompt fails.
  bad.credential_id = "not+base64url";
  struct Case {
    std::string name;
    std::shared_ptr<const sealbridge::Client> client;
    std::optional<seal::SealCred> cred;
    bool prompter;
    bool available;
    std::string want;
  };
  const Case kCases[] = {
      {"no socket", clientFor("unix:" + dir.Join("none.sock")), sealCred(), true, false,
       "bridge approver unavailable: bridge unreachable or seal-cred missing"},
      {"no seal credential", clientFor(fake.addr()), std::nullopt, true, false,
       "bridge approver unavailable: bridge unreachable or seal-cred missing"},
      {"no client", nullptr, sealCred(), true, false,
       "bridge approver unavailable: bridge unreachable or seal-cred missing"},
      {"no prompter", clientFor(fake.addr()), sealCred(), false, false,
       "bridge approver unavailable: bridge unreachable or seal-cred missing"},
      {"bad credential id", clientFor(fake.addr()), bad, true, true, "decode seal-cred credential_id: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A default-made PINPrompter is empty and tests false, which stands for a missing prompter.
    BridgeApprover a(c.client, c.cred, nullptr, c.prompter ? p.fn() : PINPrompter{});
    EXPECT_EQ(a.Available(), c.available);
    auto r = a.Prompt(base::Context::Background(), {.title = "t"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // The bad-credential row was listed before decoding failed, so here the entry must have been
    // removed again; the other rows fail before being listed.
    EXPECT_TRUE(a.Pending().empty());
  }
  // In each row the failure comes before the PIN step, so the operator is not asked for a PIN that
  // could not be used.
  EXPECT_EQ(p.calls, 0);
}

TEST(BridgeApprover, PendingListsOnlyRunningPrompts) {
  base::TempDir dir;
  FakeBridge fake(dir, "unix:" + dir.Join("b.sock"));
  ASSERT_TRUE(fake.ok());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Stops Prompt in the middle of its PIN step. The wait gives up mu, so the main thread can lock
  // it to see entered and later set release.
  PINPrompter blocking = [&](const std::string&) -> base::Result<std::string> {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return std::string("1234");
  };
  // With no cache the approver has to call the blocking prompter.
  BridgeApprover a(clientFor(fake.addr()), sealCred(), nullptr, blocking);
  base::Result<Assertion> r = base::Fail("not run");
  std::jthread t([&] {
    r = a.Prompt(base::Context::Background(),
                 {.title = "exec /opt/x", .detail = "d", .session_id = "s1", .session_label = "lbl"});
  });
  {
    std::unique_lock l(mu);
    // Prompt lists its entry before it asks for the PIN, so once entered is true the entry must be
    // visible.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return entered; }));
  }
  auto pending = a.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id.size(), 16u);
  EXPECT_EQ(pending[0].kind, "hardware-key");
  EXPECT_EQ(pending[0].title, "exec /opt/x");
  EXPECT_EQ(pending[0].session_id, "s1");
  EXPECT_EQ(pending[0].session_label, "lbl");
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  // The other thread writes r, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(a.Pending().empty());
}

}  // namespace
}  // namespace quorvance::auth::hwkey
