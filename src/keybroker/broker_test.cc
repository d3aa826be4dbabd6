// The key broker's handlers against a signed roster on disk and the fake
// vault of tests/fakes/vault; its configuration file; its bound on vault
// requests in flight.

#include "keybroker/broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "keybroker/testing.h"
#include "org/roster.h"
#include "vaultclient/testing.h"

namespace quorvance::keybroker {
namespace {

using nlohmann::json;
using org::testing::Transport;
using namespace testing;

// In-memory audit log handed to the broker, which may append from its own tasks, so mu guards
// entries. While full is set, Append fails before it stores anything, so a refused entry never
// shows in Count.
struct Recorder : audit::Appender {
  base::Status Append(audit::Entry e) override {
    if (full) return base::Fail("write audit log: No space left on device");
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
    return base::Ok();
  }
  std::atomic<bool> full{false};  // every append fails while set
  // Takes mu, which is not recursive: a test that locks mu to read entries must be done with Count
  // first, or it deadlocks.
  size_t Count(const std::string& kind) {
    std::lock_guard lock(mu);
    return std::count_if(entries.begin(), entries.end(), [&](auto& e) { return e.kind == kind; });
  }
  std::mutex mu;
  std::vector<audit::Entry> entries;
};

// Keeps the log in memory, one newline after each line, so a test can look for a message or check
// that no master password was logged. Text hands out a copy made under mu, since a broker task may
// still be writing.
struct Lines : base::LogSink {
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text.append(line).append("\n");
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

std::string b64(const std::string& s) { return base::Base64Encode(s); }

// The fake vault is made once for the suite and outlives each test, while the roster file,
// configuration file, audit log and captured lines are new for each test. Tests should therefore
// compare vault counts with an earlier reading and use item names that do not clash with those of
// other tests.
class BrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The vault is built on this directory, so the directory is made first and deleted last.
    dir_ = new base::TempDir();
    vault_ = new vaultclient::testing::FakeVault(*dir_, VaultConfig());
  }
  static void TearDownTestSuite() {
    delete vault_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(vault_->ok());
    org::testing::OrgFixture f;
    // Saved before the store is opened on it. The roster's people are named in the tests by number
    // through Transport: 1 is alice, 2 is bob, 3 is carol and 9 is a roster admin.
    ASSERT_TRUE(org::MergeSave(dir.Join("roster.cbor"), Roster(f)));
    roster = std::make_shared<org::store::RosterStore>(dir.Join("roster.cbor"));
  }
  // Turns both switches off again, because the vault is shared: a stall or a verify mismatch left
  // on would fail whichever test runs next.
  void TearDown() override { vault_->Control({{"switches", {{"verifyMismatch", false}, {"stall", ""}}}}); }

  // The configuration path is the same on each call within a test, and the constructor reads that
  // file, so a second call acts as a restart of the broker. Without a sealer the file is written
  // plain.
  std::unique_ptr<Broker> make(std::shared_ptr<seal::Sealer> sealer = nullptr) {
    return std::make_unique<Broker>(base::Context::Background(),
                                    Deps{.path = dir.Join("passway-broker.json"),
                                         .sealer = std::move(sealer),
                                         .roster = roster,
                                         .audit = audit,
                                         .log = base::Logger(lines, base::Level::kDebug)});
  }
  // The order matters: ConfigureAgentKeys gets an empty URL here and keeps the one stored by
  // Configure, so Configure must come first. The fake vault's own certificate goes in as the
  // trusted root.
  void configure(Broker& b) {
    ASSERT_TRUE(b.Configure(vault_->url(), kReadEmail, kReadMaster, vault_->ca_pem()));
    ASSERT_TRUE(b.ConfigureAgentKeys("", "agent-col", kAgentEmail, kAgentMaster));
  }

  // Belongs to the vault for the whole suite; the member dir below is a separate directory, new
  // for each test.
  static base::TempDir* dir_;
  static vaultclient::testing::FakeVault* vault_;
  base::TempDir dir;
  std::shared_ptr<org::store::RosterStore> roster;
  std::shared_ptr<Recorder> audit = std::make_shared<Recorder>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  base::Context ctx = base::testing::Bounded();
};
base::TempDir* BrokerTest::dir_ = nullptr;
vaultclient::testing::FakeVault* BrokerTest::vault_ = nullptr;

// Each case gives the exact reply and says whether the vault may be contacted. Malformed requests
// and roster refusals must be settled before any login; only a request that passes both checks
// costs a vault exchange, even if the item then turns out empty.
TEST_F(BrokerTest, ProviderReleases) {
  auto b = make();
  configure(*b);
  struct Case {
    const char* name;
    std::string payload;
    std::string peer;
    std::string reply;
    bool reaches_vault;
  } cases[] = {
      {"granted member", json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}, {"admin", false}}.dump(),
       kMachine, json{{"key", kOpenAIKey}}.dump(), true},
      {"no pi grant", json{{"provider", "openai"}, {"memberKey", b64(Transport(2))}}.dump(), kMachine,
       R"({"error":"not permitted by roster"})", false},
      {"admin claimed for a non-admin", json{{"provider", "openai"}, {"memberKey", b64(Transport(2))}, {"admin", true}}.dump(),
       kMachine, R"({"error":"not permitted by roster"})", false},
      {"roster admin without the flag", json{{"provider", "openai"}, {"memberKey", b64(Transport(9))}, {"admin", false}}.dump(),
       kMachine, json{{"key", kOpenAIKey}}.dump(), true},
      {"another machine", json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}}.dump(), std::string(32, 'Z'),
       R"({"error":"not permitted by roster"})", false},
      {"letter case", json{{"provider", "OpenAI"}, {"memberKey", b64(Transport(1))}}.dump(), kMachine,
       R"({"error":"unsupported provider"})", false},
      {"empty item", json{{"provider", "google"}, {"memberKey", b64(Transport(1))}}.dump(), kMachine,
       R"({"error":"no vault item stocked for \"pi:google\""})", true},
      {"not JSON", "{nope", kMachine, R"({"error":"bad request"})", false},
      {"wrong type", R"({"provider":7,"memberKey":null})", kMachine, R"({"error":"bad request"})", false},
      {"admin not a boolean", json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}, {"admin", "yes"}}.dump(),
       kMachine, R"({"error":"bad request"})", false},
      {"31-byte member key", json{{"provider", "openai"}, {"memberKey", b64(std::string(31, 'T'))}}.dump(), kMachine,
       R"({"error":"bad request"})", false},
      {"no member key", json{{"provider", "openai"}, {"admin", true}}.dump(), kMachine, R"({"error":"bad request"})",
       false},
      {"member key not base64", R"({"provider":"openai","memberKey":"***"})", kMachine, R"({"error":"bad request"})",
       false},
  };
  for (auto& c : cases) {
    // The broker logs in anew for each request, so a higher count afterwards means this request
    // reached the vault. The count is read per case because it keeps growing across cases and
    // tests.
    int before = vault_->Logins();
    EXPECT_EQ(b->HandleRelease(ctx, c.payload, c.peer), c.reply) << c.name;
    EXPECT_EQ(vault_->Logins() > before, c.reaches_vault) << c.name;
  }
  // Two entries, for the granted member and the roster admin. The empty google item reached the
  // vault too, but nothing was handed out, so it is not recorded as released.
  EXPECT_EQ(audit->Count("agent.key.released"), 2u);
  std::lock_guard lock(audit->mu);
  // The first entry belongs to the first case, which also shows that configuring the broker
  // appended nothing before it. The target is the machine's roster name, not its key.
  auto& first = audit->entries.front();
  EXPECT_EQ(first.scope, "openai");
  EXPECT_EQ(first.target, "box1");
  EXPECT_EQ(first.actor, "alice");
  EXPECT_EQ(first.reason, "provider key released to member alice for a pi run");
}

// Follows agent keys both ways. A release tries the agent-key account and falls back to the read
// account; a seal writes through the agent-key account. Both use item names of the form
// agent-key:owner:id, so what is sealed for an owner is what that owner's release finds.
TEST_F(BrokerTest, AgentKeysAndSeals) {
  auto b = make();
  configure(*b);
  auto release = [&](const std::string& agent, int member) {
    return b->HandleReleaseAgent(ctx, json{{"agentID", agent}, {"memberKey", b64(Transport(member))}}.dump(), kMachine);
  };
  // Only the read account holds it, or the agent account holds it empty.
  EXPECT_EQ(release("a-read", 1), json({{"key", kReadOnlyAgentKey}}).dump());
  // The agent account's empty item counts as missing, so the value comes from the read account.
  EXPECT_EQ(release("a-empty", 1), json({{"key", kFallbackAgentKey}}).dump());
  // Neither account holds this item yet; the seal further down stocks it and the same release then
  // succeeds.
  EXPECT_EQ(release("a1", 1), R"({"error":"no vault item stocked for \"agent-key:alice:a1\""})");
  EXPECT_EQ(release("a-shared", 3), R"({"error":"requester \"carol\" may not run agent \"a-shared\""})");
  // The colon separates the parts of an item name, so an id that contains one is refused before a
  // name is built from it.
  EXPECT_EQ(release("x:y", 1), R"({"error":"bad request"})");

  // An admin peer's seal lands under the owner's name, which the owner's release reads.
  auto seal = [&](const std::string& agent, const std::string& peer, bool admin) {
    return b->HandleSeal(ctx, json{{"agentID", agent}, {"privB64", "c2VhbGVkLWtleQ=="}}.dump(), peer, admin);
  };
  // This peer key belongs to nobody in the roster; the admin flag alone lets the seal through.
  EXPECT_EQ(seal("a1", std::string(32, 'P'), true), R"({"ok":true})");
  EXPECT_EQ(release("a1", 1), R"({"key":"c2VhbGVkLWtleQ=="})");
  // A member seals under its own id; one without the permission cannot.
  EXPECT_EQ(seal(" c-new ", Transport(3), false), R"({"ok":true})");
  // The refusal names bob, so the peer key was found in the roster and it is the permission that
  // is lacking.
  EXPECT_EQ(seal("c-new", Transport(2), false), R"({"error":"requester \"bob\" lacks perm:enroll-agent"})");
  EXPECT_EQ(seal("a:b", Transport(3), false), R"({"error":"bad request"})");
  // Ids are trimmed before they are checked, so one made of blanks is the same as none.
  EXPECT_EQ(seal("  ", Transport(3), false), R"({"error":"no agent id"})");
  EXPECT_EQ(b->HandleSeal(ctx, R"({"agentID":"a1"})", Transport(3), false), R"({"error":"no key to seal"})");
  bool carol_item = false;
  json state = vault_->State();
  // Reads the vault's own state to see the name that was really written: the id went in as " c-new
  // " and must be stored without its spaces, under carol.
  for (auto& row : state["items"]["o-agent"]) carol_item = carol_item || row[0] == "agent-key:carol:c-new";
  EXPECT_TRUE(carol_item);
  // Makes the read-back after a write return something other than what was sent. In the reply,
  // found=true means that the item was there but its value did not match.
  vault_->Switch("verifyMismatch", true);
  EXPECT_EQ(seal("a1", Transport(3), false), R"x({"error":"agent key written but verify failed (found=true)"})x");
  // A seal is recorded before the vault is written, and again when it fails.
  EXPECT_EQ(audit->Count("agent.identity.sealed"), 3u);
  EXPECT_EQ(audit->Count("agent.identity.seal_failed"), 1u);
  // The releases of a-read, a-empty and, after its seal, a1. The first try at a1 found nothing and
  // is not counted.
  EXPECT_EQ(audit->Count("agent.identity.released"), 3u);
}

// With the audit log unwritable no key is handed out and none is sealed.
TEST_F(BrokerTest, NothingIsReleasedOrSealedUnrecorded) {
  auto b = make();
  configure(*b);
  // Set only after the broker is configured. From here on each append fails, while the requests
  // below are otherwise acceptable, so the audit log is the one thing that can stop them.
  audit->full = true;
  struct Case {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"provider key",
       [&] {
         return b->HandleRelease(ctx, json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}}.dump(), kMachine);
       }},
      {"agent key",
       [&] {
         return b->HandleReleaseAgent(ctx, json{{"agentID", "a-read"}, {"memberKey", b64(Transport(1))}}.dump(),
                                      kMachine);
       }},
      {"memory key",
       [&] {
         return b->HandleReleaseMemory(
             ctx, json{{"agentID", "a1"}, {"scope", "org"}, {"memberKey", b64(Transport(1))}}.dump(), kMachine);
       }},
      {"read credential", [&] { return b->HandleRecover(std::string(32, 'P')); }},
      {"seal",
       [&] {
         // No other test uses this id, so finding it in the shared vault afterwards could only
         // mean that this call wrote it.
         return b->HandleSeal(ctx, json{{"agentID", "c-unrecorded"}, {"privB64", "c2VhbGVkLWtleQ=="}}.dump(),
                              Transport(3), false);
       }},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.call(), R"({"error":"audit log cannot be written; refusing to release or seal keys unrecorded"})")
        << c.name;
  }
  json state = vault_->State();
  // The reply alone would not show whether the write happened before the refusal, so the vault
  // itself is searched.
  for (auto& row : state["items"]["o-agent"]) EXPECT_NE(row[0], "agent-key:carol:c-unrecorded");
}

// A memory release depends on two things: the requester must be within the pool's scope, and a key
// must be stocked for that pool. Each has its own error, so the cases vary them separately.
TEST_F(BrokerTest, MemoryKeys) {
  auto b = make();
  configure(*b);
  auto release = [&](const std::string& agent, const std::string& scope, int member) {
    return b->HandleReleaseMemory(
        ctx, json{{"agentID", agent}, {"scope", scope}, {"memberKey", b64(Transport(member))}}.dump(), kMachine);
  };
  EXPECT_EQ(release(" a1 ", " org ", 1), json({{"key", kMemoryKey}}).dump()) << "trimmed names are the ones used";
  EXPECT_EQ(release("a1", "team:t1", 1), R"({"error":"not in this memory pool's scope"})");
  // The roster admin passes the scope check that stopped alice, and so gets as far as the missing
  // key.
  EXPECT_EQ(release("a1", "team:t2", 9), R"({"error":"no memory key provisioned for this pool"})");
  EXPECT_EQ(release(" ", "org", 1), R"({"error":"agentID and scope required"})");
  EXPECT_EQ(release("a:1", "org", 1), R"({"error":"bad request"})");
  EXPECT_EQ(audit->Count("agent.memory-key.released"), 1u);
  std::lock_guard lock(audit->mu);
  // The one successful release is also the last entry. Its agent and scope are the trimmed forms
  // of " a1 " and " org ".
  auto& e = audit->entries.back();
  EXPECT_EQ(e.agent_id, "a1");
  EXPECT_EQ(e.scope, "org");
  EXPECT_EQ(e.reason.find(kMemoryKey), std::string::npos);
}

// Starts with no configuration file, goes through configurations that must be refused, then stores
// a good one and checks what release and recovery give back.
TEST_F(BrokerTest, UnconfiguredAndRecover) {
  auto b = make();
  auto rel = json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}}.dump();
  // The request itself is valid, so the missing configuration is what it fails on.
  EXPECT_EQ(b->HandleRelease(ctx, rel, kMachine), R"({"error":"vault broker not configured on this host"})");
  EXPECT_EQ(b->HandleRecover(std::string(32, 'P')), R"({"error":"this machine holds no broker credential"})");
  EXPECT_EQ(b->HandleConfigAgentKeys(R"({"agentColID":"c","agentEmail":"e"})"),
            R"({"error":"agent-keys broker: colID, email, master all required"})");
  EXPECT_EQ(b->HandleConfig(R"({"vaultUrl":"https://v","readEmail":"e"})"),
            R"({"error":"broker config: url, email, master all required"})");
  EXPECT_EQ(b->HandleConfig(R"({"vaultUrl":"http://v","readEmail":"e","readMaster":"m"})"),
            R"({"error":"broker config: vaultUrl must be an https URL"})");
  // The error names the member with the wrong type but does not repeat its value, which here would
  // be the password.
  EXPECT_EQ(b->HandleConfig(R"({"vaultUrl":"https://v","readEmail":"e","readMaster":7})"),
            R"({"error":"bad config: member readMaster is not a text"})");
  // The refused text is not quoted back, since it may hold a secret.
  EXPECT_EQ(b->HandleConfig(R"(["secret-pw"])"), R"({"error":"bad config: not a JSON object"})");
  EXPECT_EQ(b->HandleConfig(json{{"vaultUrl", vault_->url()}, {"readEmail", kReadEmail}, {"readMaster", kReadMaster},
                                 {"caCert", vault_->ca_pem()}}
                                .dump()),
            R"({"ok":true})");
  EXPECT_EQ(b->HandleRelease(ctx, json{{"agentID", "a1"}}.dump(), kMachine), R"({"error":"bad request"})");
  EXPECT_EQ(b->HandleReleaseAgent(ctx, json{{"agentID", "a-read"}, {"memberKey", b64(Transport(1))}}.dump(), kMachine),
            json({{"key", kReadOnlyAgentKey}}).dump())
      << "without the agent-key account the read account answers";
  // The whole object is compared, so recovery must return these three members and no others: the
  // caCert stored just above is left out.
  EXPECT_EQ(json::parse(b->HandleRecover(std::string(32, 'P'))),
            json({{"vaultUrl", vault_->url()}, {"readEmail", kReadEmail}, {"readMaster", kReadMaster}}));
  // The recovery refused before anything was configured is not recorded, which leaves one entry.
  EXPECT_EQ(audit->Count("broker.credential.recovered"), 1u);
  for (auto& e : audit->entries) EXPECT_EQ(e.reason.find(kReadMaster), std::string::npos);
}

// Writes the file through one broker, then reads it back through others, with and without the
// sealer, to check what is kept, how it is protected on disk and what stays out of the log.
TEST_F(BrokerTest, ConfigurationFile) {
  auto sealer = std::make_shared<seal::EnvelopeSealer>(std::string(32, 'k'));
  {
    auto b = make(sealer);
    // This host name is reserved for examples and leads to no vault, so success here means that
    // configuring saves the credential without trying to log in.
    ASSERT_TRUE(b->Configure("https://vault.example:8443", kReadEmail, kReadMaster, ""));
    ASSERT_TRUE(b->ConfigureAgentKeys("", "col-1", kAgentEmail, kAgentMaster));
    // Agent-key members of broker.config are not used; an empty vaultUrl keeps the stored one.
    EXPECT_EQ(b->HandleConfig(json{{"vaultUrl", "https://vault.example:8443/"},
                                   {"readEmail", kReadEmail},
                                   {"readMaster", kReadMaster},
                                   {"agentEmail", "intruder@example.org"},
                                   {"agentMaster", "x"},
                                   {"agentColID", "other"}}
                                  .dump()),
              R"({"ok":true})");
  }
  std::string path = dir.Join("passway-broker.json");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable and writable by the owner alone, sealed or not, because the content is a vault login.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = base::ReadFile(path);
  ASSERT_TRUE(raw);
  // The sealed form begins with this marker, and the password must not be found in the clear
  // behind it.
  EXPECT_TRUE(raw->starts_with("QVE1"));
  EXPECT_EQ(raw->find(kReadMaster), std::string::npos);
  auto b = make(sealer);
  EXPECT_NE(lines->Text().find("vault broker credential loaded"), std::string::npos) << lines->Text();
  auto cfg = b->Snapshot();
  ASSERT_TRUE(cfg);
  // The URL is kept as last given, slash included, while the agent account set earlier survives
  // the later broker.config.
  EXPECT_EQ(cfg->vault_url, "https://vault.example:8443/");
  EXPECT_EQ(cfg->agent_email, kAgentEmail);
  EXPECT_EQ(cfg->agent_col_id, "col-1");
  EXPECT_EQ(cfg->agent_master, kAgentMaster);
  EXPECT_EQ(lines->Text().find(kReadMaster), std::string::npos);
  EXPECT_EQ(lines->Text().find(kAgentMaster), std::string::npos);

  // Without the key the sealed file is not read; a plain file still is.
  EXPECT_FALSE(make()->Snapshot());
  ASSERT_TRUE(base::WriteFileAtomic(path, cfg->ToJSON(), 0600));
  // Having a sealer does not rule out a plain file, so a configuration written without one stays
  // readable once a key is introduced.
  EXPECT_EQ(make(sealer)->Snapshot()->read_master, kReadMaster);
  // A configuration with no vault URL is none.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"vaultUrl":"","readEmail":"e","readMaster":"m"})", 0600));
  EXPECT_FALSE(make()->Snapshot());
}

// Four releases wait on a stalled vault; the fifth is answered at once.
TEST_F(BrokerTest, AtMostFourInFlight) {
  // Declared before the broker, whose end joins the tasks that write here.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> replies;
  // Built by hand to shorten the budget from 20 seconds to 3, so that the stalled requests end
  // soon. No audit log is given, so nothing is audited.
  auto b = std::make_unique<Broker>(base::Context::Background(),
                                    Deps{.path = dir.Join("passway-broker.json"),
                                         .roster = roster,
                                         .log = base::Logger(lines, base::Level::kDebug),
                                         .request_budget = std::chrono::seconds(3)});
  configure(*b);
  transport::listener::OpTable table;
  b->Register(table);
  // Switched on after configuring. Prelogin belongs to the login, so each release hangs before it
  // can ask for its item.
  vault_->Switch("stall", "/identity/accounts/prelogin");
  auto request = [&](uint32_t stream) {
    transport::listener::Request r;
    r.peer.key = kMachine;
    r.frame.op = transport::mux::Op::kBrokerRelease;
    r.frame.stream_id = stream;
    r.frame.payload = json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}}.dump();
    // Called from the broker's tasks as well as for the immediate refusal, so replies is filled
    // under mu and the waiting test is woken.
    r.link.reply = [&](uint32_t, transport::mux::Op, std::string_view p) -> base::Status {
      std::lock_guard lock(mu);
      replies.emplace_back(p);
      cv.notify_all();
      return base::Ok();
    };
    return r;
  };
  const auto* h = table.Find(transport::mux::Op::kBrokerRelease);
  ASSERT_TRUE(h);
  // The handlers return without waiting for the vault, so one thread can start all five: four take
  // the slots of kMaxInFlight and the fifth finds none free.
  for (uint32_t i = 1; i <= 5; ++i) (*h)(request(i));
  // Declared after the broker, so on any exit it is released before the broker's destructor joins
  // tasks that may still need mu to reply.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return replies.size() >= 1; }));
  // The stalled four cannot answer until their 3 seconds are over, so the first reply has to be
  // the refusal.
  EXPECT_EQ(replies[0], kBusyReply);
  // The others end within their budget with the deadline's error.
  // Broker tasks run below normal priority: on a loaded machine the four
  // may take long past their budget to be scheduled again.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(300), [&] { return replies.size() == 5; }))
      << replies.size() << " replies";
  // Starts at 1 because the refusal is at 0.
  for (size_t i = 1; i < 5; ++i) EXPECT_NE(replies[i].find("deadline"), std::string::npos) << replies[i];
}

}  // namespace
}  // namespace quorvance::keybroker
