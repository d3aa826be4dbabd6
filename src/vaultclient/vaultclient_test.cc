// The vault client against the fake vault of tests/fakes/vault, and its key
// schedule and encryption strings on known values.

#include "vaultclient/vaultclient.h"

#include <gtest/gtest.h>
#include <time.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "base/testing.h"
#include "vaultclient/testing.h"

namespace quorvance::vaultclient {
namespace {

using nlohmann::json;
using testing::FakeVault;

// Pins derivation, hash and stretching to fixed bytes. A change in any of these steps shows here,
// and such a client could no longer unlock the keys of existing accounts.
TEST(VaultCrypto, KnownAnswer) {
  std::string master = DeriveMasterKey("correct horse", " Admin@Example.org ", 600000);
  EXPECT_EQ(base::HexEncode(master), "667351e876e2f72418581d17781d3d1cdfa92d9bfef6d035f5f2fd0179834ad6");
  EXPECT_EQ(MasterPasswordHash(master, "correct horse"), "QJ/ATb5Cg+D9Aja24iDDUL259/QcupL8CswWH4LFSOO=");
  Keys k = StretchKey(master);
  EXPECT_EQ(base::HexEncode(k.enc), "6ba6354e3a16345cfb5805458c02b5019d4099434c87524fe332b312eca966a8");
  EXPECT_EQ(base::HexEncode(k.mac), "7feadf680effae010605ff8b4a79b174964696ea2d7f8d0c088dd3e37141dc2b");
}

// Covers a round trip, then malformed strings that each fail at a different check, then the
// unpadding by itself.
TEST(VaultCrypto, EncryptionStrings) {
  Keys k{.enc = std::string(32, 'e'), .mac = std::string(32, 'm')};
  auto s = EncString(std::string(32, 'v'), k);
  ASSERT_TRUE(s);
  // Dropping the leading "2." leaves IV, ciphertext and MAC, each in Base64.
  auto parts = base::Split(s->substr(2), "|");
  ASSERT_EQ(parts.size(), 3u);
  // 32 bytes fill two cipher blocks exactly, so the padding adds a third: 48 bytes.
  EXPECT_EQ(base::Base64Decode(parts[0])->size(), 16u);
  EXPECT_EQ(base::Base64Decode(parts[1])->size(), 48u) << "a whole block of padding";
  EXPECT_EQ(*DecString(*s, k), std::string(32, 'v'));
  EXPECT_EQ(*DecString(*EncString("", k), k), "");

  std::string tampered = *s;
  // Changes the MAC itself: its 32 bytes encode to 43 characters and one "=". The last of the 43
  // carries two unused bits, so the one before it, whose bits all count, is swapped.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  auto iv = base::Base64Encode(std::string(16, 'i'));
  // Half the usual IV length. Paired with a matching MAC, it shows that the length is checked as
  // well.
  auto iv8 = base::Base64Encode(std::string(8, 'i'));
  auto block = base::Base64Encode(std::string(16, 'c'));
  // Computes the MAC over the raw IV followed by the raw ciphertext, so that a case can pass the
  // MAC check and fail at a later one.
  auto macOf = [&](const std::string& ivb, const std::string& ct) {
    return base::Base64Encode(crypto::HmacSha256(k.mac, *base::Base64Decode(ivb) + *base::Base64Decode(ct)));
  };
  // err needs to be only a part of the message. An unsupported type is quoted with at most four
  // characters of the input: "0.abc|def|ghi" appears as "0.ab".
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {tampered, "vaultclient: MAC mismatch (wrong key or tampered)"},
      {"2." + iv + "|" + block, "vaultclient: malformed enc string (2 parts)"},
      {"0.abc|def|ghi", R"(vaultclient: unsupported enc string type: "0.ab")"},
      {"0.", R"(vaultclient: unsupported enc string type: "0.")"},
      {"2." + iv + "||" + macOf(iv, ""), "vaultclient: bad ciphertext length"},
      {"2." + iv8 + "|" + block + "|" + macOf(iv8, block), "vaultclient: malformed enc string"},
      {"2.***|" + block + "|" + macOf(iv, block), "base64"},
      // A MAC that holds over a block whose padding is wrong.
      {"2." + iv + "|" + block + "|" + macOf(iv, block), "vaultclient: bad padding"},
  };
  for (auto& c : cases) {
    auto r = DecString(c.in, k);
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.in << " -> " << r.error().message();
  }

  // The last byte gives the padding length and must lie within 1 to 16, so 0 and 0x11 (17) fail.
  // With 0x04 at the end the last four bytes must all be 0x04, and the 0x03 among them fails.
  // Fourteen bytes of 0x0e leave 16 - 14 = 2 bytes, "ab".
  struct Pad {
    std::string in;
    const char* err;  // nullptr: the unpadded text "ab"
  } pads[] = {
      {"", "vaultclient: bad padded length"},
      {std::string(15, 'a'), "vaultclient: bad padded length"},
      {std::string(15, 'a') + '\0', "vaultclient: bad padding"},
      {std::string(15, 'a') + '\x11', "vaultclient: bad padding"},
      {std::string(12, 'a') + "\x03\x04\x04\x04", "vaultclient: bad padding bytes"},
      {"ab" + std::string(14, '\x0e'), nullptr},
  };
  for (auto& p : pads) {
    auto r = Pkcs7Unpad(p.in);
    if (p.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), p.err);
    } else {
      // value_or turns an unexpected error into a failed comparison instead of reading a result
      // that is not there.
      EXPECT_EQ(r.value_or("?"), "ab");
    }
  }
}

// All tests share one fake vault, so its switches and request list carry over from test to test,
// while clients are made anew in each.
class VaultClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir();
    // Each account serves one path: reader belongs to two organisations, slow matches the client's
    // default iteration count, lonely has no organisation and keyless has no private key. The
    // doubled "pi:openai" shows which of two equal names wins.
    json cfg = {
        {"accounts",
         {{{"email", "reader@example.org"}, {"password", "pw-read"}, {"iterations", 1000}, {"orgs", {"o1", "o2"}}},
          {{"email", "slow@example.org"}, {"password", "pw-slow"}, {"iterations", 600000}, {"orgs", {"o1"}}},
          {{"email", "lonely@example.org"}, {"password", "pw-lonely"}, {"iterations", 1000}, {"orgs", json::array()}},
          {{"email", "keyless@example.org"},
           {"password", "pw"},
           {"iterations", 1000},
           {"orgs", {"o1"}},
           {"noPrivateKey", true}}}},
        {"orgs",
         {{{"id", "o1"},
           {"collections", {"other", "provider-keys"}},
           {"items", json::array({json::array({"pi:openai", "sk-first"}), json::array({"pi:openai", "sk-second"}),
                                 json::array({"pi:google", "g-key"})})}},
          {{"id", "o2"}, {"collections", {"provider-keys"}}, {"items", json::array({json::array({"pi:anthropic", "o2-key"})})}}}},
    };
    vault_ = new FakeVault(*dir_, cfg);
  }
  // The vault was built on the directory, so it goes first.
  static void TearDownTestSuite() {
    delete vault_;
    delete dir_;
  }
  // A failed assertion here keeps the test body from running against a vault that did not start.
  void SetUp() override { ASSERT_TRUE(vault_->ok()); }
  // Runs even when a test stops at an ASSERT, so a stalled or altered reply cannot spill into the
  // next test. A switch newly used by a test has to be reset here too.
  void TearDown() override {
    vault_->Control({{"switches",
                      {{"prelogin404", false},
                       {"kdf1", false},
                       {"emptyToken", false},
                       {"bigSync", false},
                       {"tamperMac", false},
                       {"badTypes", false},
                       {"shortKey", false},
                       {"stall", ""},
                       {"iterations", nullptr}}}});
  }
  std::unique_ptr<Client> client() const {
    return std::make_unique<Client>(vault_->url(), Transport{.ca_pem = vault_->ca_pem()});
  }
  // EXPECT is used because ASSERT returns without a value and would not compile here. The client
  // is logged in but has no organisation loaded yet.
  std::unique_ptr<Client> loggedIn() const {
    auto c = client();
    EXPECT_TRUE(c->Login(ctx_, "reader@example.org", "pw-read"));
    return c;
  }

  static base::TempDir* dir_;
  static FakeVault* vault_;
  base::Context ctx_ = base::testing::Bounded();
};
base::TempDir* VaultClient::dir_ = nullptr;
FakeVault* VaultClient::vault_ = nullptr;

TEST_F(VaultClient, LoginLoadsTheFirstOrganisationAndReadsFirstOfDuplicates) {
  // Both trailing slashes go: every path follows the port directly.
  Client c(vault_->url() + "//", Transport{.ca_pem = vault_->ca_pem()});
  EXPECT_EQ(c.BaseURL(), vault_->url());
  ASSERT_TRUE(c.Login(ctx_, "  Reader@Example.org ", "pw-read"));
  EXPECT_TRUE(c.HasPrivateKey());
  EXPECT_FALSE(c.PublicKeyDER().empty());
  // A login alone does not open the items: both item calls refuse until LoadOrg has run.
  auto before = c.GetOrgSecret(ctx_, "pi:openai");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "vaultclient: no org loaded (call LoadOrg)");
  EXPECT_EQ(c.PutOrgSecretInCollection(ctx_, "x", "n", "v").error().message(),
            "vaultclient: no org loaded (call EnsureOrg/LoadOrg)");
  ASSERT_EQ(c.LoadOrg(ctx_).value_or(false), true);
  EXPECT_EQ(c.OrgID(), "o1") << "two organisations: the first listed";
  EXPECT_FALSE(c.DefaultCollectionID().empty());
  auto s = c.GetOrgSecret(ctx_, "pi:openai");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->found);
  EXPECT_EQ(s->value, "sk-first");
  // "Not found" is a successful result, so the ASSERT passes and the flag alone carries the
  // answer.
  auto other_org = c.GetOrgSecret(ctx_, "pi:anthropic");
  ASSERT_TRUE(other_org);
  EXPECT_FALSE(other_org->found) << "items of the second organisation are not this one's";
  // r[1] is the path of a request; a base URL that kept a slash would show up as "//api/sync".
  for (auto& r : vault_->Requests()) {
    EXPECT_TRUE(r[1].get<std::string>().starts_with("/")) << r;
    EXPECT_EQ(r[1].get<std::string>().find("//"), std::string::npos) << r;
  }
}

TEST_F(VaultClient, PutCreatesThenUpdatesWithoutCollection) {
  auto cp = loggedIn();
  Client& c = *cp;
  ASSERT_TRUE(c.LoadOrg(ctx_).value_or(false));
  // An item under a key of no one here is skipped, not an error.
  vault_->Control({{"foreign", {{"org", "o1"}, {"name", "agent-key:m:a1"}}}});
  // The shared list already holds requests of earlier steps and tests, so only those after this
  // position are examined.
  size_t seen = vault_->Requests().size();
  // The foreign item bears this very name. Had it been matched, this put would be an update, and
  // the first write below would not be a POST.
  ASSERT_TRUE(c.PutOrgSecretInCollection(ctx_, "col-9", "agent-key:m:a1", "first"));
  ASSERT_TRUE(c.PutOrgSecretInCollection(ctx_, "col-9", "agent-key:m:a1", "second"));
  auto got = c.GetOrgSecret(ctx_, "agent-key:m:a1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->value, "second");
  auto reqs = vault_->Requests();
  std::vector<json> writes;
  for (size_t i = seen; i < reqs.size(); ++i) {
    // Each put first fetches the sync reply; without those GETs exactly the two writes remain.
    if (reqs[i][0] != "GET") writes.push_back(reqs[i]);
  }
  ASSERT_EQ(writes.size(), 2u) << reqs;
  EXPECT_EQ(writes[0][0], "POST");
  EXPECT_EQ(writes[0][1], "/api/ciphers/create");
  EXPECT_EQ(writes[0][2]["collectionIds"], json::array({"col-9"}));
  EXPECT_EQ(writes[0][2]["cipher"]["type"], 2);
  EXPECT_EQ(writes[0][2]["cipher"]["secureNote"]["type"], 0);
  EXPECT_EQ(writes[0][2]["cipher"]["organizationId"], "o1");
  EXPECT_EQ(writes[1][0], "PUT");
  EXPECT_TRUE(writes[1][1].get<std::string>().starts_with("/api/ciphers/")) << writes[1];
  EXPECT_FALSE(writes[1][2].contains("collectionIds")) << writes[1];
  // The id is checked before any lookup, so it is refused whether or not the item exists.
  EXPECT_EQ(c.PutOrgSecretInCollection(ctx_, "", "n", "v").error().message(), "vaultclient: no collection id");
  // Of two items with one name, the first is the one a put updates.
  ASSERT_TRUE(c.PutOrgSecretInCollection(ctx_, "col-9", "pi:google", "g-2"));
  EXPECT_EQ(c.GetOrgSecret(ctx_, "pi:google")->value, "g-2");
}

TEST_F(VaultClient, AccountOutsideAnyOrganisation) {
  auto cp = client();
  Client& c = *cp;
  ASSERT_TRUE(c.Login(ctx_, "lonely@example.org", "pw-lonely"));
  auto r = c.LoadOrg(ctx_);
  // Belonging to no organisation is a success whose value is false, so result and value are
  // checked separately.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto kp = client();
  Client& k = *kp;
  ASSERT_TRUE(k.Login(ctx_, "keyless@example.org", "pw"));
  EXPECT_FALSE(k.HasPrivateKey());
  // keyless does belong to o1, so LoadOrg gets as far as unwrapping the organisation key and fails
  // there, although the login went through.
  auto o = k.LoadOrg(ctx_);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "unwrap org key: no account private key");
}

TEST_F(VaultClient, PreloginFallsBackTo600000) {
  vault_->Switch("prelogin404", true);
  auto cp = client();
  Client& c = *cp;
  // The account was set up with 600000 iterations, so the login works only if the fallback uses
  // exactly that number.
  ASSERT_TRUE(c.Login(ctx_, "slow@example.org", "pw-slow")) << "a missing prelogin logs in at 600,000";
  vault_->Switch("prelogin404", false);
  // Another kdf kind: 600,000 as well, and the vault's refusal is the error.
  vault_->Switch("kdf1", true);
  // reader was set up with 1000 iterations, so the fallback produces a hash the vault refuses. The
  // HTTP 400 from the token path shows that the login went on after the prelogin error.
  auto r = client()->Login(ctx_, "reader@example.org", "pw-read");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("login: POST /identity/connect/token: HTTP 400: ")) << r.error().message();
}

TEST_F(VaultClient, HostileVaultReplies) {
  struct Case {
    const char* name;
    const char* sw;
    json value;
    std::string err;
  } cases[] = {
      {"empty token body", "emptyToken", true, "login: no access token ()"},
      {"tampered user key", "tamperMac", true, "login: unlock user key: vaultclient: MAC mismatch (wrong key or tampered)"},
      {"3,000,000 iterations", "iterations", 3000000, "login: kdf iterations 3000000 out of range"},
      {"token of the wrong type", "badTypes", true, "login: reply member access_token is not a text"},
      {"32-byte user key", "shortKey", true, "login: unexpected user key size 32"},
  };
  // Each case turns on one switch and uses a fresh client, so no session state passes between
  // cases.
  for (auto& c : cases) {
    vault_->Switch(c.sw, c.value);
    // Taken before the attempt, so that the iterations case can show that no token request
    // followed.
    int logins = vault_->Logins();
    auto r = client()->Login(ctx_, "reader@example.org", "pw-read");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    if (std::string(c.sw) == "iterations") {
      EXPECT_EQ(vault_->Logins(), logins) << "refused before the token request";
    }
    // Puts the switch back at once so that cases do not add up: boolean ones to false, the
    // iteration count to null.
    vault_->Switch(c.sw, c.value.is_boolean() ? json(false) : json(nullptr));
  }
  // A sync over 1 MiB fails clearly rather than being decoded.
  auto cp = loggedIn();
  // The login happens before the switch goes on, so the failure belongs to the sync alone.
  Client& c = *cp;
  vault_->Switch("bigSync", true);
  auto big = c.LoadOrg(ctx_);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("GET /api/sync"), std::string::npos) << big.error().message();
  EXPECT_NE(big.error().message().find("larger than 1048576 bytes"), std::string::npos) << big.error().message();
  vault_->Switch("bigSync", false);
  // A vault that stalls is cut at the caller's deadline.
  vault_->Switch("stall", "/api/sync");
  // One second is far below the transport's default of 20 s, so the context's deadline ends the
  // request and the error has to be recognisable as such.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(1));
  auto stalled = c.LoadOrg(short_ctx);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(base::kDeadlineExceeded)) << stalled.error().message();
  cancel();
  // A prelogin cut at the caller's deadline ends the login there: no key is
  // derived at the default 600,000 iterations (seconds of this thread's CPU
  // under the sanitizers) for a token request that cannot be made.
  vault_->Switch("stall", "/identity/accounts/prelogin");
  auto [pre_ctx, pre_cancel] = base::WithTimeout(ctx_, std::chrono::seconds(1));
  // Measures this thread's CPU time, not elapsed time: waiting for the stalled reply costs almost
  // nothing, while a derivation would stand out.
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  auto cut = client()->Login(pre_ctx, "reader@example.org", "pw-read");
  const auto cpu_used = cpu() - cpu_before;
  pre_cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::kDeadlineExceeded)) << cut.error().message();
  // The bound is half a derivation's cost as measured here and now (a tenth
  // of one, times five), so a busy host stretches both sides alike.
  const auto tenth_before = cpu();
  (void)DeriveMasterKey("pw-read", "reader@example.org", kDefaultIterations / 10);
  const auto tenth = cpu() - tenth_before;
  // If a full derivation takes 2 s of CPU, tenth is 0.2 s and the limit 1 s, so a login that
  // derived a key would use about twice what is allowed.
  EXPECT_LT(cpu_used, 5 * tenth) << "a key was derived after the deadline";
}

// Without ca_pem the system's roots apply, and the fake vault's certificate is not among them.
// Prelogin fails first, but Login answers that with the default count, so the reported error is
// that of the token request.
TEST_F(VaultClient, UntrustedCertificateIsRefused) {
  Client c(vault_->url(), Transport{});
  auto r = c.Login(ctx_, "reader@example.org", "pw-read");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("login: POST /identity/connect/token: ")) << r.error().message();
}

}  // namespace
}  // namespace quorvance::vaultclient
