/*
 * Tests the credential store, the rendered page and the approval server, the last over real HTTP
 * on a loopback port with a software authenticator signing the ceremonies. The fixture tests
 * follow one path: a prompt or registration blocks on its own thread, the test polls Pending() for
 * its id, loads the page once for its key, posts begin for a challenge, posts a signed finish,
 * then reads the future. Fixture prompts wait on a background context, so a test has to finish
 * each one it opens, or its future never becomes ready.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <future>

#include "auth/browser/approver.h"
#include "auth/browser/page.h"
#include "auth/browser/store.h"
#include "auth/browser/webauthn/soft_authenticator.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testing.h"

namespace quorvance::auth::browser {
namespace {

using Json = nlohmann::json;
using webauthn::testing::Bend;
using webauthn::testing::SoftAuthenticator;

mode_t modeOf(const std::string& p) {
  // Zeroed first, so a path that stat cannot read gives mode 0, which matches none of the expected
  // modes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file that stat reports as 0100600 compares as
  // 0600.
  return st.st_mode & 0777;
}

// The public key is plain text that could verify no signature, so this record suits only tests
// that store and compare.
webauthn::Credential someCred(std::string id) {
  webauthn::Credential c;
  c.id = std::move(id);
  c.public_key = "key";
  c.flags.user_present = true;
  return c;
}

TEST(Store, OpensSavesAndMergesWithAnotherWriter) {
  base::TempDir dir;
  std::string path = dir.Join("quorvance/credentials.json");
  // Two Store objects on one path play the two processes. This one opens before the file exists
  // and never calls Open again.
  auto daemon = Store::Open(path);
  ASSERT_TRUE(daemon) << daemon.error().message();
  EXPECT_EQ((*daemon)->Count(), 0u);
  EXPECT_FALSE(base::FileExists(path));  // nothing written before the first Add

  // `register` adds a passkey while the daemon runs; the daemon's later save
  // keeps it.
  ASSERT_TRUE((*daemon)->Add(someCred("one")));
  // Opened after the first Add, so it starts from "one". The passkey it adds next is one that the
  // daemon's store was never told of.
  auto reg = Store::Open(path);
  ASSERT_TRUE(reg);
  ASSERT_TRUE((*reg)->Add(someCred("two")));
  auto one = someCred("one");
  // The count marks the record: finding 9 in the file shows that Update replaced "one", and a size
  // of 2 that it neither appended a copy nor dropped "two".
  one.authenticator.sign_count = 9;
  ASSERT_TRUE((*daemon)->Update(one));
  auto text = base::ReadFile(path);
  auto all = DecodeCredentials(*text);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].authenticator.sign_count, 9u);
  EXPECT_EQ((*all)[1].id, "two");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Join("quorvance")), 0700u);
  // The layout on disk is pinned too: an indented JSON array that ends in a newline.
  EXPECT_TRUE(text->ends_with("}\n]\n"));
  EXPECT_NE(text->find("\n  {\n    \"id\""), std::string::npos);

  // Update with an id one byte off writes nothing.
  auto before = base::ReadFile(path);
  // "onf" has the length of "one" and differs only in its last byte, so a match on length or
  // prefix would show up here.
  auto r = (*daemon)->Update(someCred("onf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "credential not found");
  EXPECT_EQ(*base::ReadFile(path), *before);
}

// What the authenticator signed at registration says whether it derives
// secrets: the "hmac-secret" extension output of its authenticator data.
TEST(Store, DerivesSecretFromTheSignedExtensions) {
  // Lays out authenticator data as WebAuthn defines it: 32 bytes of RP id hash, one flags byte, a
  // four-byte big-endian counter (here 1), then the extensions. Flag 0x80 announces extensions and
  // 0x01 user presence, so 0x81 sets both. The counter literal needs its explicit length, because
  // it begins with NUL bytes.
  auto authData = [](uint8_t flags, std::string ext) {
    return std::string(32, 'h') + static_cast<char>(flags) + std::string("\0\0\0\1", 4) + ext;
  };
  // A CBOR text string: 0x60 plus the length 11 gives the head 0x6b. In the cases 0xa1 opens a map
  // of one pair, 0xf5 is true, 0xf4 is false and 0x01 is the integer 1, which must not pass for
  // true.
  const std::string key = "\x6bhmac-secret";
  struct Case {
    const char* name;
    std::string auth_data;
    // Goes into secret_capable. The last case sets it without any signed extension, so the
    // recorded flag has to be enough by itself.
    bool recorded;
    bool want;
  } kCases[] = {
      {"extension true", authData(0x81, "\xa1" + key + "\xf5"), false, true},
      {"extension false", authData(0x81, "\xa1" + key + "\xf4"), false, false},
      {"no extensions", authData(0x01, ""), false, false},
      {"not a boolean", authData(0x81, "\xa1" + key + "\x01"), false, false},
      {"malformed", authData(0x81, "\xa1"), false, false},
      {"recorded at registration", authData(0x01, ""), true, true},
  };
  for (const auto& c : kCases) {
    webauthn::Credential cred;
    cred.attestation.authenticator_data = c.auth_data;
    cred.secret_capable = c.recorded;
    EXPECT_EQ(DerivesSecret(cred), c.want) << c.name;
  }
}

TEST(Store, OpenRefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    // Compared only when the open succeeds.
    size_t count;
  } kCases[] = {
      {"empty array", "[]", true, 0},
      {"older record form", R"([{"id":"AQ==","publicKey":"Ag==","attestationType":"none"}])", true, 1},
      {"malformed JSON", "[{", false, 0},
      {"object", "{}", false, 0},
      {"bad base64", R"([{"id":"!!","publicKey":"Ag=="}])", false, 0},
      {"too large", std::string(kMaxStoreBytes + 1, ' '), false, 0},
  };
  for (auto& c : kCases) {
    // A new directory for each case, so Open meets only that case's content.
    base::TempDir dir;
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("c.json"), c.content));
    auto s = Store::Open(dir.Join("c.json"));
    ASSERT_EQ(s.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ((*s)->Count(), c.count) << c.name;
      // The older record names only an attestationType, yet it must load with attestation_format
      // filled in.
      if (c.count) EXPECT_EQ((*s)->All()[0].attestation_format, "none");
    }
  }
  // A store whose file turned unreadable keeps it rather than overwrite it.
  base::TempDir dir;
  // Opened while there is no file, so the open succeeds and the garbage is first met by Add, which
  // must fail and leave those bytes alone.
  auto s = Store::Open(dir.Join("c.json"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("c.json"), "garbage"));
  EXPECT_FALSE((*s)->Add(someCred("x")));
  EXPECT_EQ(*base::ReadFile(dir.Join("c.json")), "garbage");
}

TEST(Page, EscapesInputsAndPicksTheMode) {
  // The title carries a script tag and also the text {{DETAIL}}. That text must come out
  // literally, which shows that inserted values are not searched for placeholders again.
  PageInputs in{"abc", "assert", "admin", "<script>alert(1)</script>{{DETAIL}}", "a & b </script>", "n0nce", "k3y", ""};
  std::string html = RenderPage(in);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;{{DETAIL}}"), std::string::npos);
  EXPECT_NE(html.find("a &amp; b &lt;/script&gt;"), std::string::npos);
  // The exact text matters: the brace right after the mode shows that an empty code adds no member
  // to the page's data.
  EXPECT_NE(html.find(R"({"id":"abc","key":"k3y","kind":"assert","mode":"admin"})"), std::string::npos);
  EXPECT_NE(html.find("<script nonce=\"n0nce\">"), std::string::npos);
  // The policy and the script tag must carry the same nonce, or the browser refuses to run the
  // page's script.
  EXPECT_NE(PagePolicy("n0nce").find("script-src 'nonce-n0nce'"), std::string::npos);
}

TEST(Origins, SwapLocalhostAndLoopback) {
  EXPECT_EQ(BuildRPOrigins("localhost:7425"),
            (std::vector<std::string>{"http://localhost:7425", "http://127.0.0.1:7425"}));
  EXPECT_EQ(BuildRPOrigins("127.0.0.1:9"), (std::vector<std::string>{"http://127.0.0.1:9", "http://localhost:9"}));
  // A host that is neither name has no counterpart and yields a single origin.
  EXPECT_EQ(BuildRPOrigins("host.lan:9"), (std::vector<std::string>{"http://host.lan:9"}));
}

// An approver on a loopback port with a software authenticator in front.
class ApproverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is picked before the approver exists, because the origin the software authenticator
    // signs must equal one the approver builds from the same address.
    port_ = base::testing::FreePort();
    addr_ = "localhost:" + std::to_string(port_);
    bend_.origin = "http://" + addr_;
    sink_ = std::make_shared<base::MemoryLogSink>();
    start();
  }
  void start() {
    // Destroying an earlier approver stops its server and joins its thread, which releases the
    // port before the new one binds it.
    approver_.reset();
    // The empty RP id becomes "localhost", the opener that does nothing keeps a real browser from
    // starting, and the null admin handler leaves the admin routes out.
    auto a = Authenticator::New(Config{addr_, "", dir_.Join("credentials.json"),
                                       base::Logger(sink_, base::Level::kDebug),
                                       [](const std::string&) -> base::Status { return {}; }, nullptr});
    ASSERT_TRUE(a) << a.error().message();
    approver_ = std::move(*a);
    ASSERT_TRUE(approver_->Start(base::Context::Background()));
    // Start returns success after a failed bind as well and leaves the port at 0, so this check is
    // what proves that the server is up.
    ASSERT_EQ(approver_->Port(), port_);
  }

  // Opens the page of id once, as a browser would; its key is kept for the
  // posts of that id.
  httplib::Result load(const std::string& id) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/auth/" + id, httplib::Headers{{"Host", addr_}});
    if (r && r->status == 200) {
      size_t at = r->body.find("\"key\":\"");
      // The marker "key":" is 7 characters long, and the key after it is 16 random bytes in hex,
      // so 32 characters.
      if (at != std::string::npos) keys_[id] = r->body.substr(at + 7, 32);
    }
    return r;
  }
  // A post of the page of the id in path (opened first when it was not).
  httplib::Result post(const std::string& path, const std::string& body = "") {
    // "/auth/" takes 6 characters and the id the next 32, whichever action follows.
    std::string id = path.substr(6, 32);
    if (!keys_.contains(id)) (void)load(id);
    // When the load was refused, the lookup inserts an empty key. It goes out as an empty header,
    // which the approver refuses, and later posts for that id do not load again.
    return postWith(path, body, {{std::string(kPageKeyHeader), keys_[id]}});
  }
  // Adds no page key of its own, so a test can leave the key out or send a wrong one.
  httplib::Result postWith(const std::string& path, const std::string& body, httplib::Headers h) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    h.emplace("Host", addr_);
    return c.Post(path, h, body, "application/json");
  }
  // The id of the one open prompt, once it is open.
  std::string waitPending() {
    std::string id;
    EXPECT_TRUE(base::testing::Eventually([&] {
      auto p = approver_->Pending();
      // The id is taken only when exactly one prompt is open, so a test must see the previous
      // prompt end before it asks for the next. An empty id after the wait means the expectation
      // above has failed.
      if (p.size() == 1) id = p[0].id;
      return !id.empty();
    }));
    return id;
  }
  // Starts a new ceremony on every call. It replaces the one an earlier begin left, so only the
  // latest challenge can be finished. The result is the raw challenge, decoded from unpadded
  // base64url; opts receives the whole publicKey object.
  std::string challengeOf(const std::string& id, Json* opts = nullptr) {
    auto r = post("/auth/" + id + "/begin");
    EXPECT_TRUE(r && r->status == 200);
    Json j = Json::parse(r->body)["publicKey"];
    if (opts) *opts = j;
    return *base::Base64Decode(j["challenge"].get<std::string>(), base::Base64::kRawUrl);
  }
  void enrol() {
    // RegisterPrompt blocks until a finish arrives, so it needs a thread other than the one that
    // posts.
    auto done = std::async(std::launch::async, [&] {
      return approver_->RegisterPrompt(base::Context::Background(), [](auto&, auto&) { return true; });
    });
    std::string id = waitPending();
    // The body is an argument, so it is built before the post is sent: challengeOf loads the page
    // and begins the ceremony first.
    auto r = post("/auth/" + id + "/finish", soft_.MakeCredential(challengeOf(id), bend_).dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Finish answers 200 before anything is stored. The passkey is added on the RegisterPrompt
    // thread after the confirmation, so only this wait guarantees that later prompts find it.
    ASSERT_TRUE(done.get());
  }
  std::future<base::Result<Assertion>> prompt(PromptRequest req = {}) {
    // The request is captured by value, since the caller's argument may be gone by the time the
    // thread reads it.
    return std::async(std::launch::async, [this, req] { return approver_->Prompt(base::Context::Background(), req); });
  }

  // Declared before approver_, and members are destroyed in reverse order, so the approver has
  // stopped before its directory goes.
  base::TempDir dir_;
  int port_ = 0;
  std::string addr_;
  std::shared_ptr<base::MemoryLogSink> sink_;
  std::unique_ptr<Authenticator> approver_;
  SoftAuthenticator soft_;
  // The honest settings. Cases that need a wrong origin, type or counter change their own copy.
  Bend bend_;
  std::map<std::string, std::string> keys_;  // page key by prompt id
};

// Port 0 leaves the choice to the kernel; Port() reports the port it gave,
// which answers.
TEST_F(ApproverTest, PortZeroReportsTheBoundPort) {
  auto a = Authenticator::New(Config{"127.0.0.1:0", "", dir_.Join("other.json"), base::Logger(sink_, base::Level::kDebug),
                                     [](const std::string&) -> base::Status { return {}; }, nullptr});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE((*a)->Start(base::Context::Background()));
  // 0 would mean that the bind had failed.
  ASSERT_GT((*a)->Port(), 1);
  httplib::Client c("127.0.0.1", (*a)->Port());
  // No route serves "/", but any HTTP answer, a 404 included, proves that the reported port is the
  // one being served.
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  (*a)->Stop();
}

TEST_F(ApproverTest, WithoutPasskeyPromptFailsAtOnce) {
  EXPECT_FALSE(approver_->Available());
  auto r = approver_->Prompt(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no registered passkeys — stop the daemon, run `quorvance register`, then restart");
  // The refusal comes before a session is created, so nothing is left in the listing.
  EXPECT_TRUE(approver_->Pending().empty());
}

TEST_F(ApproverTest, VerdictWordsAndTheSecretReachTheCaller) {
  enrol();
  EXPECT_TRUE(approver_->Available());
  auto rec = DecodeCredentials(*base::ReadFile(dir_.Join("credentials.json")));
  ASSERT_EQ(rec->size(), 1u);
  EXPECT_EQ((*rec)[0].id, soft_.id());
  struct Case {
    // Held as JSON rather than a string, so that a case can send the number 42.
    Json policy;
    std::string secret;  // as the page sends it
    std::string want_policy;
    // Text that does not decode counts as no secret: the approval stands with its verdict word,
    // the secret is empty and a warning is logged.
    std::string want_secret;
    const char* warning;
  } kCases[] = {
      {"block", "", "block", "", nullptr},
      {"quarantine", "", "quarantine", "", nullptr},
      {"", "", "", "", nullptr},
      {"bogus", "", "deny", "", "unknown policy value from browser; coercing to default"},
      {42, "", "deny", "", "unknown policy value from browser; coercing to default"},
      {"once", webauthn::testing::B64u(std::string(32, 's')), "once", std::string(32, 's'), nullptr},
      {"once", "not base64url!", "once", "", "hmac-secret requested but not returned by authenticator"},
  };
  for (auto& c : kCases) {
    // A salt in every case makes begin ask for the secret output, which the two extension checks
    // below rely on.
    auto fut = prompt(PromptRequest{.title = "t", .hmac_secret_salt = std::string(32, 'x')});
    std::string id = waitPending();
    Json opts;
    std::string ch = challengeOf(id, &opts);
    std::string salt = webauthn::testing::B64u(std::string(32, 'x'));
    EXPECT_EQ(opts["extensions"]["hmacGetSecret"]["salt1"], salt);
    EXPECT_EQ(opts["extensions"]["prf"]["eval"]["first"], salt);
    Json body = soft_.GetAssertion(ch, bend_);
    body["policy"] = c.policy;
    body["hmac_secret"] = c.secret;
    body["hmac_source"] = "prf";
    auto r = post("/auth/" + id + "/finish", body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, R"({"ok":true})");
    auto got = fut.get();
    ASSERT_TRUE(got) << got.error().message();
    // Known words and the empty word pass through unchanged, while "bogus" and 42 both arrive as
    // "deny".
    EXPECT_EQ(got->policy, c.want_policy) << c.policy.dump();
    EXPECT_EQ(got->hmac_secret, c.want_secret);
    EXPECT_EQ(got->authenticator_kind, "hybrid");
    EXPECT_EQ(got->credential_id, soft_.id());
    if (c.warning) EXPECT_TRUE(sink_->Contains(c.warning)) << c.warning;
  }
  // The counter went back to the file.
  rec = DecodeCredentials(*base::ReadFile(dir_.Join("credentials.json")));
  // Finish updates the store before it hands over the result, so the file is current once the
  // future has been read.
  EXPECT_EQ((*rec)[0].authenticator.sign_count, soft_.counter());
}

TEST_F(ApproverTest, EachRefusalAnswers400AndDeniesThePrompt) {
  enrol();
  // Filled in only after the table is built; the last case captures it by reference and so sends
  // the later value.
  Json replay;
  struct Case {
    const char* name;
    // The settings are passed by value, so what one case bends does not carry over to the next.
    std::function<Json(SoftAuthenticator&, const std::string& ch, Bend b)> body;
  } kCases[] = {
      {"create type", [](auto& s, auto& ch, Bend b) { b.type = "webauthn.create"; return s.GetAssertion(ch, b); }},
      {"foreign challenge", [](auto& s, auto&, Bend b) { return s.GetAssertion(std::string(32, 'z'), b); }},
      {"foreign origin", [](auto& s, auto& ch, Bend b) { b.origin = "http://localhost:1"; return s.GetAssertion(ch, b); }},
      {"other rp id", [](auto& s, auto& ch, Bend b) { b.rp_id = "evil.test"; return s.GetAssertion(ch, b); }},
      {"no presence", [](auto& s, auto& ch, Bend b) { b.flags = 0; return s.GetAssertion(ch, b); }},
      {"unknown credential", [](auto&, auto& ch, Bend b) { SoftAuthenticator other; return other.GetAssertion(ch, b); }},
      {"bad signature", [](auto& s, auto& ch, Bend b) { b.corrupt_signature = true; return s.GetAssertion(ch, b); }},
      {"counter not above", [](auto& s, auto& ch, Bend b) { b.counter = 0; return s.GetAssertion(ch, b); }},
      {"foreign user handle", [](auto& s, auto& ch, Bend b) { b.user_handle = "root"; return s.GetAssertion(ch, b); }},
      {"replayed body", [&](auto&, auto&, Bend) { return replay; }},
  };
  // A valid body of an earlier prompt, for the replay.
  {
    auto fut = prompt();
    std::string id = waitPending();
    replay = soft_.GetAssertion(challengeOf(id), bend_);
    ASSERT_EQ(post("/auth/" + id + "/finish", replay.dump())->status, 200);
    // The prompt is removed from the pending map before Prompt returns, so after this wait the
    // repeated post is certain to find nothing.
    ASSERT_TRUE(fut.get());
    // The same body again: that session is gone.
    EXPECT_EQ(post("/auth/" + id + "/finish", replay.dump())->status, 404);
  }
  for (auto& c : kCases) {
    auto fut = prompt();
    std::string id = waitPending();
    // Begin is needed even for the cases that ignore the challenge, because a finish without a
    // ceremony answers 404, not 400. For the replay it also sets a new challenge, which the old
    // body does not contain.
    std::string ch = challengeOf(id);
    auto r = post("/auth/" + id + "/finish", c.body(soft_, ch, bend_).dump());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name << ": " << r->body;
    EXPECT_FALSE(fut.get()) << c.name;
    // A second finish never blocks and finds the session gone.
    EXPECT_EQ(post("/auth/" + id + "/finish", "{}")->status, 404) << c.name;
  }
  auto rec = DecodeCredentials(*base::ReadFile(dir_.Join("credentials.json")));
  // Set by the case whose counter is 0. The record is written back even though that ceremony is
  // refused, so the warning outlives the prompt.
  EXPECT_TRUE((*rec)[0].authenticator.clone_warning);
}

TEST_F(ApproverTest, MalformedBodiesLeaveThePromptOpen) {
  enrol();
  auto fut = prompt();
  std::string id = waitPending();
  // Before any begin a finish is unknown, and the prompt waits on.
  EXPECT_EQ(post("/auth/" + id + "/finish", "{}")->status, 404);

  // A CBOR byte string head that promises 0x25 = 37 bytes, followed by just one. The three bytes
  // are also far short of the 37 that authenticator data has at least.
  std::string truncated_cbor = webauthn::testing::B64u("\x58\x25\x01");
  struct Case {
    const char* name;
    std::function<std::string(const std::string& ch)> body;
    int status;
  } kCases[] = {
      {"not JSON", [](auto&) { return std::string("{nope"); }, 400},
      {"padded base64url",
       [&](auto& ch) {
         Json b = soft_.GetAssertion(ch, bend_);
         // The signature itself is good; only the padding is wrong, as the fields must be
         // base64url without it.
         b["response"]["signature"] = b["response"]["signature"].template get<std::string>() + "==";
         return b.dump();
       },
       400},
      {"truncated authenticator data",
       [&](auto& ch) {
         Json b = soft_.GetAssertion(ch, bend_);
         b["response"]["authenticatorData"] = truncated_cbor;
         return b.dump();
       },
       400},
      {"over 64 KiB", [](auto&) { return std::string(kMaxBodyBytes + 1, ' '); }, 413},
  };
  for (auto& c : kCases) {
    // A new ceremony for each case, since finish takes the challenge before it parses the body.
    std::string ch = challengeOf(id);
    auto r = post("/auth/" + id + "/finish", c.body(ch));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // A wait of zero only polls: "timeout" means that Prompt is still blocked and the bad body has
    // not decided it.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.name;
  }
  // The challenge of a failed finish is spent: a valid body for it is refused.
  std::string spent = challengeOf(id);
  // An empty object is valid JSON, so this gets as far as parsing the assertion, and by then the
  // challenge has been taken.
  ASSERT_EQ(post("/auth/" + id + "/finish", "{}")->status, 400);
  EXPECT_EQ(post("/auth/" + id + "/finish", soft_.GetAssertion(spent, bend_).dump())->status, 404);
  // A fresh ceremony still approves.
  auto r = post("/auth/" + id + "/finish", soft_.GetAssertion(challengeOf(id), bend_).dump());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(fut.get());
}

TEST_F(ApproverTest, PageServesModesOnlyUnderItsOwnHost) {
  enrol();
  struct Case {
    std::string title;
    std::string salt;
    // The title is looked at first, then the salt. The prefix is case-sensitive: with a capital Q
    // it does not match, and without a salt the mode falls to "exec". A salt under any other title
    // gives "unseal".
    std::string mode;
  } kCases[] = {{"quorvance admin: add trust", "", "admin"},
                {"Quorvance admin: add trust", "", "exec"},
                {"quorvance: unseal daemon config", std::string(32, 's'), "unseal"}};
  for (auto& c : kCases) {
    auto fut = prompt(PromptRequest{.title = c.title, .hmac_secret_salt = c.salt});
    std::string id = waitPending();
    httplib::Client cl("127.0.0.1", port_);
    auto r = load(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"mode\":\"" + c.mode + "\""), std::string::npos) << c.title;
    // Keeps other sites from showing the approval page inside a frame.
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    // The same page under a rebound host name, and an unknown id.
    EXPECT_EQ(cl.Get("/auth/" + id, httplib::Headers{{"Host", "evil.test:" + std::to_string(port_)}})->status, 404);
    // 32 zeros fit the route's pattern, so it is the lookup of the id that refuses, not the
    // routing.
    EXPECT_EQ(cl.Get("/auth/" + std::string(32, '0'), httplib::Headers{{"Host", addr_}})->status, 404);
    auto fin = post("/auth/" + id + "/finish", soft_.GetAssertion(challengeOf(id), bend_).dump());
    ASSERT_TRUE(fut.get());
    // The link of a prompt that is over says so.
    auto over = cl.Get("/auth/" + id, httplib::Headers{{"Host", addr_}});
    EXPECT_EQ(over->status, 404);
    EXPECT_TRUE(over->body.starts_with("this approval prompt is no longer pending:")) << over->body;
  }
}

// A prompt's page opens once: a second load, a HEAD aside, is refused, and
// begin and finish need the key of that one load.
TEST_F(ApproverTest, APageOpensOnceAndOnlyItsLoadAnswers) {
  enrol();
  auto fut = prompt();
  std::string id = waitPending();
  httplib::Client cl("127.0.0.1", port_);
  // The GET route also receives HEAD requests. This one must not count as the page's load, or the
  // load below would get 409.
  EXPECT_EQ(cl.Head("/auth/" + id, httplib::Headers{{"Host", addr_}})->status, 405);
  // Nothing before the page's load is answered.
  EXPECT_EQ(postWith("/auth/" + id + "/begin", "", {})->status, 403);
  ASSERT_EQ(load(id)->status, 200);
  std::string key = keys_[id];
  ASSERT_EQ(key.size(), 32u);
  auto again = cl.Get("/auth/" + id, httplib::Headers{{"Host", addr_}});
  EXPECT_EQ(again->status, 409) << again->body;
  // The refusal must not give away the key of the first load.
  EXPECT_EQ(again->body.find(key), std::string::npos);
  EXPECT_TRUE(sink_->Contains("approval page opened a second time; refused"));
  struct Case {
    const char* name;
    httplib::Headers h;
  } kCases[] = {
      {"no key", {}},
      {"another load's key", {{std::string(kPageKeyHeader), std::string(32, 'a')}}},
      {"key with a byte more", {{std::string(kPageKeyHeader), key + "0"}}},
  };
  for (auto& c : kCases) {
    EXPECT_EQ(postWith("/auth/" + id + "/begin", "", c.h)->status, 403) << c.name;
    // The key is checked before finish takes the challenge or reads the JSON, so these attempts
    // cost the prompt nothing.
    EXPECT_EQ(postWith("/auth/" + id + "/finish", "{}", c.h)->status, 403) << c.name;
  }
  // The refusals spent nothing: the page's own ceremony approves.
  auto r = post("/auth/" + id + "/finish", soft_.GetAssertion(challengeOf(id), bend_).dump());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(fut.get());
}

// The registration page shows the code the operator is asked about; the
// passkey is stored only when the operator says it matched.
TEST_F(ApproverTest, RegistrationIsStoredOnlyWhenTheCodeIsConfirmed) {
  // The refused round runs first: once a passkey is stored, Available() and the file's existence
  // could no longer show that "no" stored nothing.
  for (bool yes : {false, true}) {
    std::string asked;
    auto done = std::async(std::launch::async, [&] {
      return approver_->RegisterPrompt(base::Context::Background(), [&](auto&, const std::string& code) {
        asked = code;
        return yes;
      });
    });
    std::string id = waitPending();
    auto page = load(id);
    ASSERT_EQ(page->status, 200);
    auto r = post("/auth/" + id + "/finish", soft_.MakeCredential(challengeOf(id), bend_).dump());
    // The browser gets 200 in both rounds, as the operator is asked only after the ceremony has
    // verified.
    ASSERT_EQ(r->status, 200) << r->body;
    // The callback writes asked on the other thread, so it may be read only after this wait.
    auto st = done.get();
    EXPECT_EQ(st.has_value(), yes) << (st ? "" : st.error().message());
    // Three digits, a dash and three digits, with leading zeros kept: 42 would show as "000-042".
    ASSERT_EQ(asked.size(), 7u);
    EXPECT_EQ(asked[3], '-');
    EXPECT_NE(page->body.find("\"code\":\"" + asked + "\""), std::string::npos);
    EXPECT_EQ(approver_->Available(), yes);
    EXPECT_EQ(base::FileExists(dir_.Join("credentials.json")), yes);
    if (!yes) {
      EXPECT_EQ(st.error().message(), "passkey not stored: the code was not confirmed on the terminal");
    }
    keys_.clear();
  }
}

// Whether a passkey can seal is kept from its registration: what the
// browser reported of the extensions, and it survives a reopen of the store.
TEST_F(ApproverTest, RegistrationKeepsWhetherTheKeyDerivesSecrets) {
  // Only a JSON true in one of the two extension results marks the passkey as capable; the text
  // "true" does not.
  struct Case {
    const char* name;
    Json results;
    bool want;
  } kCases[] = {
      {"no extensions", Json::object(), false},
      {"prf not enabled", {{"prf", {{"enabled", false}}}}, false},
      {"a text is no yes", {{"hmacCreateSecret", "true"}}, false},
      {"prf enabled", {{"prf", {{"enabled", true}}}}, true},
      {"hmac-secret created", {{"hmacCreateSecret", true}}, true},
  };
  // The approver's answer covers all stored passkeys, which pile up over the rounds, so it stays
  // true after the first capable one. The cases that expect false come first for that reason.
  bool any = false;
  for (auto& c : kCases) {
    // A new authenticator each round, so that every round enrols a passkey of its own.
    SoftAuthenticator key;
    auto done = std::async(std::launch::async, [&] {
      return approver_->RegisterPrompt(base::Context::Background(), [](auto&, auto&) { return true; });
    });
    std::string id = waitPending();
    Json body = key.MakeCredential(challengeOf(id), bend_);
    body["clientExtensionResults"] = c.results;
    auto r = post("/auth/" + id + "/finish", body.dump());
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    ASSERT_TRUE(done.get()) << c.name;
    any = any || c.want;
    EXPECT_EQ(approver_->DerivesSecret(), any) << c.name;
    // Kept on disk: another process reading the file sees the same.
    auto st = Store::Open(dir_.Join("credentials.json"));
    ASSERT_TRUE(st);
    // The newest record is last in the file, and asking it directly tests this round's passkey
    // alone.
    EXPECT_EQ(DerivesSecret((*st)->All().back()), c.want) << c.name;
    keys_.clear();
  }
}

// Without an opener of its own the approver runs xdg-open on a private file
// that forwards to the page: the page's address is on no command line.
TEST(Opener, HandsTheAddressOverInAPrivateFile) {
  base::TempDir dir;
  std::string seen = dir.Join("seen");
  // The script records its arguments, then the file's mode, then the content. The content is moved
  // into place last, so once the file "seen" exists, all three are complete.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("xdg-open"),
                                    "#!/bin/sh\necho \"$*\" > " + seen + ".args\nstat -c %a \"$1\" > " + seen +
                                        ".mode\ncat \"$1\" > " + seen + ".tmp && mv " + seen + ".tmp " + seen + "\n",
                                    0755));
  // The script's directory goes first on PATH so that it is found as xdg-open; the system
  // directories stay for the tools the script calls. The old value is kept to be put back.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  int port = base::testing::FreePort();
  // The null opener is what sends the approver down the path that writes the private file and
  // starts xdg-open.
  auto a = Authenticator::New(Config{"localhost:" + std::to_string(port), "", dir.Join("credentials.json"),
                                     base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug), nullptr, nullptr});
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Start(base::Context::Background()));
  // Nobody answers this registration, so cancelling its context is the only thing that ends it.
  auto cancellable = base::WithCancel(base::Context::Background());
  base::Context ctx = cancellable.first;
  auto cancel = cancellable.second;
  auto done = std::async(std::launch::async, [&] { return (*a)->RegisterPrompt(ctx, [](auto&, auto&) { return false; }); });
  // PATH may be restored only after this, because both the lookup of xdg-open and the script
  // itself depend on it.
  ASSERT_TRUE(base::testing::Eventually([&] { return base::FileExists(seen); }));
  ::setenv("PATH", path.c_str(), 1);
  auto pending = (*a)->Pending();
  ASSERT_EQ(pending.size(), 1u);
  std::string args = base::ReadFile(seen + ".args").value_or("");
  // The id is what opens the prompt's page, so the command line must show the file's path and no
  // trace of the id.
  EXPECT_EQ(args.find(pending[0].id), std::string::npos) << args;
  EXPECT_TRUE(args.starts_with(dir.path() + "/quorvance-open-")) << args;
  EXPECT_EQ(base::ReadFile(seen + ".mode").value_or(""), "600\n");
  std::string html = base::ReadFile(seen).value_or("");
  EXPECT_NE(html.find("content=\"0;url=" + pending[0].url + "\""), std::string::npos) << html;
  // The file goes with the prompt.
  std::string file(base::TrimSpace(args));
  EXPECT_TRUE(base::FileExists(file));
  cancel();
  EXPECT_FALSE(done.get());
  // The forwarding file is removed before RegisterPrompt returns, so no polling is needed once the
  // future has been read.
  EXPECT_FALSE(base::FileExists(file));
  (*a)->Stop();
}

}  // namespace
}  // namespace quorvance::auth::browser
