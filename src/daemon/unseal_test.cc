/*
 * Runs whole starts through Unseal against a temporary directory, a fake passkey and fake helpers,
 * then checks exit status, log text, keychain and the bytes on disk. Host holds the state of one
 * machine: a test arranges files and answers in it, calls run, and reads the results from the
 * outcome, the log sink and the fake. A bundle has to be sealed before run, and sealing reopens
 * the store so that the start finds no keychain attached. Most checks are tables whose rows each
 * get a new Host, so no row sees what another left.
 */
#include "daemon/unseal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "config/sealed.h"
#include "daemon/profiles.h"
#include "seal/sealcred.h"
#include "sealbridge/testing.h"

namespace quorvance::daemon {
namespace {

// The browser approver as the unseal step sees it.
class FakePasskey : public auth::Authenticator {
 public:
  bool available = true;
  base::Result<auth::Assertion> answer = auth::Assertion{};
  // Stays default-built until a prompt comes, so an empty title shows that the passkey was not
  // asked.
  auth::PromptRequest asked;
  // The one moment at which a test can see the wait file in place, or stop the daemon in the
  // middle of its wait.
  std::function<void()> during;  // runs while the prompt is open
  bool until_end = false;         // no one answers: the prompt ends with its context
  bool Available() override { return available; }
  std::string Kind() const override { return "hybrid"; }
  base::Result<auth::Assertion> Prompt(const base::Context& ctx, const auth::PromptRequest& req) override {
    asked = req;
    if (during) during();
    // Blocks until the caller's context ends, by its deadline or by a cancel, and returns that
    // error; answer is then not used.
    if (until_end) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    return answer;
  }
};

// The default policy passes the refusal check; a row that wants a refusal passes its own, such as
// "deny".
auth::Assertion secret(std::string s, std::string policy = "once") {
  auth::Assertion a;
  a.hmac_secret = std::move(s);
  a.policy = std::move(policy);
  return a;
}

struct Host {
  // Declared first because the paths below are built from it, and so destroyed last, after the
  // store that works in it.
  base::TempDir dir;
  std::string config = dir.Join("config.yaml");
  std::string cred = dir.Join("seal-cred.json");
  // Shared by every run of this Host, so the text of a second start is added to that of the first.
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  FakePasskey passkey;
  std::unique_ptr<config::Store> store;
  std::string told;
  std::optional<bool> seals;  // what the registered passkeys can do; absent: not said
  std::string wait_file = dir.Join("unseal-wait.json");

  Host() { open(); }
  // Acts as a restart: the new store reads the same files and has no keychain until a start
  // attaches one.
  void open() {
    auto s = config::Store::New(config, BuiltinProfiles(), BuiltinQuarantineProfiles());
    EXPECT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  // A sealed bundle made with this secret.
  void seal(const std::string& secret) {
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    auto kc = seal::Derive(secret);
    ASSERT_TRUE(store->AttachKeychain(std::make_shared<const seal::Keychain>(*kc)));
    ASSERT_TRUE(config::SealedExists(config));
    // Drops the store that holds the keychain; otherwise a later check for one could pass without
    // any unseal.
    open();
  }
  // A missing bundle reads as an empty string, so comparing before and after also notices one that
  // appears or vanishes.
  std::string bundle() const {
    auto r = base::ReadFile(config::SealedPath(config));
    return r ? *r : std::string();
  }
  // The default bridge address is one nobody listens on. An empty one would select the default
  // helper socket, and the result could then depend on the machine the test runs on.
  UnsealOutcome run(bool no_seal = false, std::string bridge = "unix:/nonexistent/quorvance-test.sock",
                    const base::Context& root = base::Context::Background()) {
    // These values go by position, in the order of the fields in UnsealInputs; a field added among
    // them must be added here as well. The later ones are set by name.
    UnsealInputs in{no_seal,
                    bridge,
                    cred,
                    store.get(),
                    &passkey,
                    base::Logger(sink, base::Level::kDebug),
                    [](const std::string&) -> base::Result<std::string> { return std::string("1234"); },
                    [this](const std::string& s) { told += s; }};
    // Left empty when seals is absent, which is the "not said" case: the start then assumes that
    // the passkey can seal.
    if (seals) in.passkey_seals = [v = *seals] { return v; };
    in.approval_url = "http://localhost:7425/admin";
    in.wait_file = wait_file;
    return Unseal(root, in);
  }
};

// 32 bytes, the one length the passkey route takes as a secret.
const std::string kKey(32, 'k');

TEST(Unseal, PasskeyAndPlainPaths) {
  struct Case {
    const char* name;
    bool bundle;  // sealed beforehand with kKey
    bool no_seal;
    bool available;
    base::Result<auth::Assertion> answer;
    // Empty: the start goes on.
    std::optional<int> exit;
    // A part of the log that must appear; it tells apart rows that share an exit status.
    const char* log;
    bool sealed_after;
  } kCases[] = {
      {"no-seal keeps the bundle", true, true, true, secret(kKey), {}, "unseal ceremony skipped (--no-seal)", false},
      {"no passkey, no bundle", false, false, false, secret(kKey), {}, "no registered passkey — running in plaintext mode.", false},
      {"no passkey, bundle", true, false, false, secret(kKey), 1, "sealed config exists but no passkey registered", false},
      {"first seal", false, false, true, secret(kKey), {}, "config unsealed (key derived by the passkey's hmac-secret or PRF)", true},
      {"reopen with the same key", true, false, true, secret(kKey), {}, "config unsealed (key derived by the passkey", true},
      {"another key", true, false, true, secret(std::string(32, 'o')), 1, "attach keychain (config unseal/migrate failed)", false},
      {"16 bytes, bundle", true, false, true, secret(std::string(16, 'k')), 1, "authenticator returned no hmac-secret output (extension unsupported?) but sealed config exists", false},
      {"empty, bundle", true, false, true, secret(""), 1, "but sealed config exists", false},
      {"16 bytes, no bundle", false, false, true, secret(std::string(16, 'k')), {}, "running in plaintext mode. Sealing needs a passkey", false},
      {"ceremony fails", true, false, true, base::Fail("context deadline exceeded"), 1, "unseal ceremony failed", false},
      {"operator denies", false, false, true, secret(kKey, "deny"), 1, "unseal ceremony failed", false},
  };
  // The answers are chosen to reach different checks. 32 bytes of 'o' have the right length and
  // fail only when attached to a bundle made with 'k'; 16 bytes fail on length, which is fatal
  // with a bundle and plain mode without. The denied row carries the right key, so it shows that
  // the refusal outweighs it.
  for (auto& c : kCases) {
    Host h;
    if (c.bundle) h.seal(kKey);
    std::string before = h.bundle();
    h.passkey.available = c.available;
    h.passkey.answer = c.answer;
    // No seal credential file is written in this test, so the helper route is not taken in any
    // row.
    auto out = h.run(c.no_seal);
    EXPECT_EQ(out.exit, c.exit) << c.name;
    EXPECT_TRUE(h.sink->Contains(c.log)) << c.name << "\n" << h.sink->Text();
    // A failed start stops the daemon; the store's state then no longer matters.
    if (!c.exit) {
      EXPECT_EQ(h.store->Keychain() != nullptr, c.sealed_after) << c.name;
    }
    // The hardware approver comes from the helper route alone.
    EXPECT_EQ(out.hardware, nullptr) << c.name;
    if (c.bundle) {
      // Holds for the successful reopening too: opening a bundle must not rewrite it.
      EXPECT_EQ(h.bundle(), before) << c.name << ": the sealed bundle changed";
    }
    // In these rows the prompt is held whatever becomes of the answer, so the request is checked
    // for failing starts as well.
    if (c.available && !c.no_seal) {
      EXPECT_EQ(h.passkey.asked.title, "quorvance: unseal daemon config") << c.name;
      EXPECT_EQ(h.passkey.asked.hmac_secret_salt, config::UnsealSalt()) << c.name;
    }
  }
}

// The start waits for the passkey only when the ceremony has something to
// open or to seal; while it waits, the wait is logged and recorded for
// `status`, and the page names the bundle where it really is.
TEST(Unseal, HeldOnlyWhenThereIsSomethingToOpenOrSeal) {
  struct Case {
    const char* name;
    const char* on_disk;  // "bundle", "kept copy" or "" (nothing sealed)
    std::optional<bool> seals;
    // Whether the prompt is expected. The log line and the wait record must agree with it, as all
    // three belong to the same ceremony.
    bool asked;
    std::optional<int> exit;
    const char* log;
    bool sealed_after;
  } kCases[] = {
      {"nothing sealed, no passkey that seals", "", false, false, {},
       "unseal ceremony skipped: nothing is sealed and no registered passkey can derive a sealing key", false},
      {"nothing sealed, a passkey that seals", "", true, true, {}, "config unsealed (key derived by the passkey", true},
      {"nothing sealed, not said", "", std::nullopt, true, {}, "config unsealed (key derived by the passkey", true},
      {"bundle, no passkey said it seals", "bundle", false, true, {}, "config unsealed (key derived by the passkey", true},
      {"only a kept copy of a bundle", "kept copy", false, true, 1, "attach keychain (config unseal/migrate failed)",
       false},
  };
  for (auto& c : kCases) {
    Host h;
    std::string on_disk = c.on_disk;
    if (on_disk == "bundle") h.seal(kKey);
    if (on_disk == "kept copy") {
      // A leftover beside the bundle's path counts as something sealed, so the passkey is asked
      // although seals is false. The text "old" is no bundle, hence the attach fails and the exit
      // status is 1.
      ASSERT_TRUE(base::WriteFileAtomic(config::SealedPath(h.config) + ".prev", "old"));
    }
    h.seals = c.seals;
    h.passkey.answer = secret(kKey);
    // A file a killed daemon left is gone whatever this start does.
    ASSERT_TRUE(base::WriteFileAtomic(h.wait_file, "{\"pid\":1}"));
    std::optional<UnsealWait> seen;
    // Read back with the function that also checks pid and end, while the prompt is open. The pid
    // is this test's own, so the process is found running.
    h.passkey.during = [&] { seen = ReadUnsealWait(h.wait_file, base::Now()); };
    auto out = h.run();
    EXPECT_EQ(out.exit, c.exit) << c.name;
    EXPECT_TRUE(h.sink->Contains(c.log)) << c.name << "\n" << h.sink->Text();
    if (!c.exit) {
      EXPECT_EQ(h.store->Keychain() != nullptr, c.sealed_after) << c.name;
    }
    EXPECT_EQ(!h.passkey.asked.title.empty(), c.asked) << c.name;
    EXPECT_EQ(h.sink->Contains("waiting for passkey unseal (up to 300 s) at http://localhost:7425/admin"), c.asked)
        << c.name;
    // Without a prompt the callback does not run and seen stays empty, in spite of the file
    // planted above.
    EXPECT_EQ(seen.has_value(), c.asked) << c.name;
    if (seen) {
      EXPECT_EQ(seen->pid, ::getpid()) << c.name;
      EXPECT_EQ(seen->url, "http://localhost:7425/admin") << c.name;
      // The wait is 300 s; asking for more than 200 leaves 100 s of slack for a slow machine.
      EXPECT_GT(seen->until, base::Now() + std::chrono::seconds(200)) << c.name;
      EXPECT_NE(h.passkey.asked.detail.find(config::SealedPath(h.config)), std::string::npos)
          << c.name << ": " << h.passkey.asked.detail;
      // The path shown has to be the one in the temporary directory, not a fixed text for the
      // usual folder.
      EXPECT_EQ(h.passkey.asked.detail.find("~/.config"), std::string::npos) << c.name;
      // A passkey is asked for, whatever kind of authenticator holds it.
      EXPECT_TRUE(h.passkey.asked.detail.starts_with("Use your passkey to derive the master key that "))
          << c.name << ": " << h.passkey.asked.detail;
    }
    // Covers both removals: the one after the prompt and, in the row that skips it, the one at the
    // beginning of the start.
    EXPECT_FALSE(base::FileExists(h.wait_file)) << c.name << ": the wait file outlived the wait";
  }
}

// Only a wait that ran out names the next step; the real wait is 300 s, so
// the start's own context ends it here.
TEST(Unseal, OnlyAWaitThatRanOutNamesTheNextStep) {
  // Written as the log prints an attribute, name and quoted value. It stops at the backtick
  // because the command that follows depends on whether the test runs as root.
  const std::string next = "next=\"no one unsealed within 300 s: start the daemon again and, while it waits, open the "
                           "address `";
  struct Case {
    const char* name;
    const char* root;  // "deadline": the start's context runs out; "stop": it is cancelled during the wait
    bool until_end;
    base::Result<auth::Assertion> answer;
    bool named;
  } kCases[] = {
      {"the wait runs out", "deadline", true, secret(kKey), true},
      {"the daemon is stopped while it waits", "stop", true, secret(kKey), false},
      {"the page fails", "", false, base::Fail("browser auth: listener ended"), false},
  };
  for (auto& c : kCases) {
    Host h;
    h.seal(kKey);
    h.passkey.until_end = c.until_end;
    h.passkey.answer = c.answer;
    std::string root_kind = c.root;
    // The prompt's context is a child of this one, so a root that ends after 50 ms gives it the
    // same deadline error as its own 300 s would.
    auto [root, cancel] = root_kind == "deadline" ? base::WithTimeout(base::Context::Background(),
                                                                      std::chrono::milliseconds(50))
                                                  : base::WithCancel(base::Context::Background());
    // The callback takes a copy of cancel, as the original is called again after the run. It fires
    // before the fake starts to wait, so the wait ends at once with a cancellation.
    if (root_kind == "stop") h.passkey.during = [cancel = cancel] { cancel(); };
    auto out = h.run(false, "unix:/nonexistent/quorvance-test.sock", root);
    cancel();
    EXPECT_EQ(out.exit, 1) << c.name;
    EXPECT_TRUE(h.sink->Contains("unseal ceremony failed")) << c.name << "\n" << h.sink->Text();
    // Checked both ways: the hint must be there after a time-out and must be absent after a stop
    // or a failure of the page.
    EXPECT_EQ(h.sink->Contains(next), c.named) << c.name << "\n" << h.sink->Text();
    EXPECT_FALSE(base::FileExists(h.wait_file)) << c.name;
  }
}

TEST(Unseal, HelperPaths) {
  base::TempDir bridge_dir;
  // Port 0 lets the system choose a free port, so the three fakes can listen side by side; addr()
  // gives the address to use.
  sealbridge::testing::FakeBridge ok(bridge_dir, "tcp:127.0.0.1:0");
  sealbridge::testing::FakeBridge refusing(bridge_dir, "tcp:127.0.0.1:0", {"--fail-op", "hmac-secret"});
  sealbridge::testing::FakeBridge short_answer(bridge_dir, "tcp:127.0.0.1:0",
                                               {"--garbage-op", "hmac-secret", "--garbage", "short"});
  ASSERT_TRUE(ok.ok() && refusing.ok() && short_answer.ok());
  // 16 bytes become 22 characters without padding. The bad id in the table has a '*', which is in
  // no base64 alphabet.
  std::string good_id = base::Base64Encode(std::string(16, 'c'), base::Base64::kRawUrl);
  struct Case {
    const char* name;
    std::string bridge;
    std::string cred_id;
    // What the helper's own step leads to. In the first row that is success, but the foreign
    // bundle in the loop turns it into a failed attach.
    std::optional<int> exit;
    const char* log;
  } kCases[] = {
      {"helper unseals", ok.addr(), good_id, {}, "config unsealed (hardware-rooted via quorvance-fido-bridge)"},
      {"bad credential id", ok.addr(), "not*base64", 1, "decode credential_id in seal-cred.json"},
      {"helper refuses", refusing.addr(), good_id, 1, "bridge unseal failed"},
      {"short answer", short_answer.addr(), good_id, 1, "bridge unseal failed"},
      {"helper down", "unix:/nonexistent/quorvance-test.sock", good_id, 1,
       "seal credential present but quorvance-fido-bridge unreachable; cannot unseal"},
  };
  for (auto& c : kCases) {
    Host h;
    h.seal(std::string(32, 'x'));  // a bundle the helper's key cannot open must stay as it is
    std::string before = h.bundle();
    ASSERT_TRUE(seal::SaveSealCred(h.cred, seal::SealCred{c.cred_id, "quorvance-test.local", "op", ""}));
    auto out = h.run(false, c.bridge);
    // True for the first row alone, which therefore expects exit 1 and the attach message instead
    // of its own columns.
    bool helper_opened = c.exit == std::nullopt;
    if (helper_opened) {
      // The helper's key is not the bundle's: the bundle is refused.
      EXPECT_EQ(out.exit, 1) << c.name;
      EXPECT_TRUE(h.sink->Contains("attach keychain (bridge unseal)")) << c.name;
    } else {
      EXPECT_EQ(out.exit, c.exit) << c.name;
      EXPECT_TRUE(h.sink->Contains(c.log)) << c.name << "\n" << h.sink->Text();
    }
    // No outcome of the helper, a working key included, may touch a bundle made with another
    // secret.
    EXPECT_EQ(h.bundle(), before) << c.name;
    EXPECT_EQ(h.passkey.asked.title, "") << c.name << ": the passkey must not be asked";
  }

  // With no bundle yet the helper seals the configuration, the approver is
  // built with the PIN cached, and a restart opens the bundle again.
  Host h;
  ASSERT_TRUE(seal::SaveSealCred(h.cred, seal::SealCred{good_id, "quorvance-test.local", "op", ""}));
  auto out = h.run(false, ok.addr());
  ASSERT_EQ(out.exit, std::nullopt) << h.sink->Text();
  EXPECT_TRUE(h.sink->Contains("config unsealed (hardware-rooted via quorvance-fido-bridge)"));
  EXPECT_NE(h.told.find(">>> TOUCH your YubiKey to unseal the daemon config"), std::string::npos);
  ASSERT_NE(out.hardware, nullptr);
  EXPECT_TRUE(out.hardware->Available());
  EXPECT_TRUE(config::SealedExists(h.config));
  // Same credential and salt, so the fake must give the same secret again and the bundle just
  // written opens.
  h.open();
  out = h.run(false, ok.addr());
  EXPECT_EQ(out.exit, std::nullopt) << h.sink->Text();

  // The unreachable message carries its six attributes in order.
  Host d;
  // Nothing is sealed on this Host, which is why the "or" attribute with --no-seal is expected;
  // with a sealed file the start leaves it out.
  ASSERT_TRUE(seal::SaveSealCred(d.cred, seal::SealCred{good_id, "quorvance-test.local", "op", ""}));
  d.passkey.available = true;
  (void)d.run(false, "unix:/nonexistent/quorvance-test.sock");
  std::string text = d.sink->Text();
  size_t at = text.find("bridge_addr=");
  ASSERT_NE(at, std::string::npos) << text;
  // Each search begins at the previous hit, so the loop proves the order and not just the
  // presence.
  for (const char* k : {"why=", "fix_1=", "fix_2=", "fix_3=", "or="}) {
    size_t next = text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    at = next;
  }
  // The passkey was available and still not asked: an unreachable helper does not lead to the
  // other route.
  EXPECT_EQ(d.passkey.asked.title, "");
}

TEST(Unseal, ApproverAsksForThePINWithItsLeadIn) {
  std::string asked;
  auto prompter = ApproverPINPrompter([&](const std::string& p) -> base::Result<std::string> {
    asked = p;
    return std::string("1234");
  });
  auto pin = prompter("quorvance: approve exec /usr/bin/curl");
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, "1234");
  // Compared whole, so the lead-in, the dash and the unchanged title are all fixed by this line.
  EXPECT_EQ(asked, "YubiKey FIDO2 PIN — quorvance: approve exec /usr/bin/curl");
}

}  // namespace
}  // namespace quorvance::daemon
