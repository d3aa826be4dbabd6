// The key broker of a real relay daemon against the fake vault: consoles act
// as the admin who stores the vault credentials, the organisation machine
// that asks for keys on a member's behalf, and a member; the clients dial
// the relay as that machine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/jsonlib.h"
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "keybroker/client.h"
#include "keybroker/testing.h"
#include "org/roster.h"
#include "org/sign.h"
#include "org/testing.h"
#include "org_daemon.h"
#include "vaultclient/testing.h"

namespace quorvance::it_keybroker {
namespace {

using nlohmann::json;
using org::testing::Transport;
using testing::Console;
using testing::OrgDaemon;
using transport::mux::Op;
using namespace keybroker::testing;

// The raw requests carry memberKey as Base64 text, while the keybroker::Fetch* calls near the end
// take the same Transport(n) value unencoded.
std::string b64(const std::string& s) { return base::Base64Encode(s); }

// The steps build on one another within one daemon: roster, stored credentials, releases, client
// calls, recovery, then a second daemon started from the saved file. Audit counts are running
// totals, so a release added early changes the numbers expected after it.
TEST(KeyBroker, ReleasesThroughTheRelayDaemon) {
  base::TempDir dir;
  vaultclient::testing::FakeVault vault(dir, VaultConfig());
  ASSERT_TRUE(vault.ok());
  // Identity and address are fixed before any daemon exists because the roster entry for the relay
  // must name both, and the second daemon reuses them so that the entry stays true.
  auto relay_id = *transport::noise::GenerateIdentity();
  std::string relay_addr = "127.0.0.1:" + std::to_string(base::testing::FreePort());
  Console admin, machine, member;

  org::testing::OrgFixture f;
  org::Roster roster = Roster(f);
  // Start from no machines, so that the only ones listed are box1, which holds the machine
  // console's key, and the relay.
  roster.machines->clear();
  roster.machines->push_back(f.MakeMachine("box1", machine.key(), f.admin));
  org::Machine relay = f.MakeMachine("relay", relay_id.public_key, f.admin);
  relay.addr = relay_addr;
  relay.relay_url = "https://relay.example.org";
  relay.relay_leader = true;
  // Signed once the address, URL and leader flag are set, so that the signature is made over the
  // finished entry; a field changed after this needs another signing.
  ASSERT_TRUE(org::Sign(relay, f.admin.private_key));
  roster.machines->push_back(relay);
  roster.members->push_back(f.MakeMember("dave", org::testing::KeyFromSeed(4), member.key()));

  // Both daemons get their state directory from this. An ASSERT in here leaves only the lambda:
  // the failure is recorded, but the test body runs on.
  auto prepare = [&](const std::string& s) {
    testing::Pin(s, admin, "admin");
    ASSERT_TRUE(org::MergeSave(s + "/org-roster.cbor", roster));
  };
  // Listening on the address written in the roster is what lets the Fetch* clients, which are
  // given no address, reach this daemon.
  auto d = std::make_unique<OrgDaemon>(OrgDaemon::Options{.identity = relay_id, .prepare = prepare, .noise_addr = relay_addr});
  ASSERT_TRUE(admin.Dial(d->Addr(), d->key)) << d->Log();
  ASSERT_TRUE(machine.Dial(d->Addr(), d->key)) << d->Log();
  ASSERT_TRUE(member.Dial(d->Addr(), d->key)) << d->Log();

  // The admin console stores both credentials; members are refused.
  json cfg = {{"vaultUrl", vault.url()}, {"readEmail", kReadEmail}, {"readMaster", kReadMaster}, {"caCert", vault.ca_pem()}};
  // This refusal is about the kind of connection. The member's kBrokerRelease in the table below
  // gets a different text, from the broker's own check for machines.
  EXPECT_EQ(testing::Ask(member, Op::kBrokerConfig, cfg.dump()),
            json::parse(R"({"error":"member connection: only org sync is permitted","code":"forbidden"})"));
  EXPECT_EQ(testing::Ask(admin, Op::kBrokerConfig, cfg.dump()), json({{"ok", true}})) << d->Log();
  // The empty vaultUrl must not wipe the one stored just before: kBrokerRecover further down still
  // expects vault.url().
  EXPECT_EQ(testing::Ask(admin, Op::kBrokerConfigAgentKeys,
                         json{{"vaultUrl", ""}, {"agentColID", "agent-col"}, {"agentEmail", kAgentEmail},
                              {"agentMaster", kAgentMaster}}
                             .dump()),
            json({{"ok", true}}));

  // The admin field is only what the request claims. The third and fourth rows show that the
  // roster decides: a false claim gains nothing, and a real admin needs no claim.
  struct Case {
    const char* name;
    Console* from;
    std::string provider;
    std::string member_key;
    bool admin;
    std::string reply;
    bool reaches_vault;
  } cases[] = {
      {"member with the grants", &machine, "openai", Transport(1), false, json({{"key", kOpenAIKey}}).dump(), true},
      {"member without pi:openai", &machine, "openai", Transport(2), false, R"({"error":"not permitted by roster"})",
       false},
      {"admin claimed for a non-admin", &machine, "openai", Transport(2), true,
       R"({"error":"not permitted by roster"})", false},
      {"roster admin without the flag", &machine, "openai", Transport(9), false, json({{"key", kOpenAIKey}}).dump(),
       true},
      {"provider in other letters", &machine, "OpenAI", Transport(1), false, R"({"error":"unsupported provider"})",
       false},
      {"a member is no machine", &member, "openai", Transport(1), false,
       R"({"error":"broker: authenticated org daemons only","code":"forbidden"})", false},
  };
  for (auto& c : cases) {
    // Taken afresh for each case, so a refusal has to come before any vault login, and each of the
    // two releases has to log in again rather than lean on an earlier one.
    int logins = vault.Logins();
    json req = {{"provider", c.provider}, {"memberKey", b64(c.member_key)}, {"admin", c.admin}};
    EXPECT_EQ(testing::Ask(*c.from, Op::kBrokerRelease, req.dump()), json::parse(c.reply)) << c.name << d->Log();
    EXPECT_EQ(vault.Logins() > logins, c.reaches_vault) << c.name;
  }
  // Of the six cases only the first and the fourth release a key, hence 2; refusals add nothing to
  // this event.
  EXPECT_EQ(d->CountAudit("agent.key.released", "box1"), 2u);

  // Agent keys: the read account's fallback, and an admin's seal read back
  // by the owner's release.
  auto agentKey = [&](const std::string& agent) {
    return testing::Ask(machine, Op::kBrokerReleaseAgent,
                        json{{"agentID", agent}, {"memberKey", b64(Transport(1))}, {"admin", false}}.dump());
  };
  EXPECT_EQ(agentKey("a-read"), json({{"key", kReadOnlyAgentKey}}));
  EXPECT_EQ(testing::Ask(admin, Op::kBrokerSealAgent, json{{"agentID", "a1"}, {"privB64", "c2WefEPhUGqkhC=="}}.dump()),
            json({{"ok", true}}));
  EXPECT_EQ(agentKey("a1"), json({{"key", "c2WefEPhUGqkhC=="}}));
  // An agent ID with a colon is turned down as malformed, and it leaves no release entry in the
  // count below.
  EXPECT_EQ(agentKey("a:1"), json({{"error", "bad request"}}));
  // The padded " a1 " and "org " must still find the key, so surrounding spaces are dropped from
  // both fields. The request also leaves out admin, which is accepted.
  EXPECT_EQ(testing::Ask(machine, Op::kBrokerReleaseMemory,
                         json{{"agentID", " a1 "}, {"scope", "org "}, {"memberKey", b64(Transport(1))}}.dump()),
            json({{"key", kMemoryKey}}));
  EXPECT_EQ(d->CountAudit("agent.memory-key.released"), 1u);
  EXPECT_EQ(d->CountAudit("agent.identity.sealed"), 1u);
  // One each for a-read and a1. The count stands before the client calls because those go to the
  // same daemon.
  EXPECT_EQ(d->CountAudit("agent.identity.released"), 2u);

  // The clients, called as the machine, dial the relay the roster names.
  org::store::RosterStore local(d->state + "/org-roster.cbor");
  auto ctx = base::testing::Bounded();
  auto key = keybroker::FetchProviderKey(ctx, local, "openai", Transport(1), false, machine.identity());
  EXPECT_EQ(key.value_or("error: " + key.error().message()), kOpenAIKey);
  auto refused = keybroker::FetchAgentKey(ctx, local, "a-shared", Transport(3), false, machine.identity());
  ASSERT_FALSE(refused);
  // The request was made with a key alone, so the name in the message shows that the key was
  // matched to its roster member.
  EXPECT_EQ(refused.error().message(), R"(requester "carol" may not run agent "a-shared")");
  auto mem = keybroker::FetchMemoryKey(ctx, local, "a1", "org", Transport(1), false, machine.identity());
  EXPECT_EQ(mem.value_or("error: " + mem.error().message()), kMemoryKey);

  // The read credential comes back to an admin, audited.
  EXPECT_EQ(testing::Ask(admin, Op::kBrokerRecover, "{}"),
            json({{"vaultUrl", vault.url()}, {"readEmail", kReadEmail}, {"readMaster", kReadMaster}}));
  EXPECT_EQ(d->CountAudit("broker.credential.recovered"), 1u);

  // The configuration survives a restart; the file is the owner's alone.
  std::string file = d->state + "/passway-broker.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = base::ReadFile(file);
  ASSERT_TRUE(saved);
  // The first daemon's log and audit trail are kept here for the secret scan at the end, which
  // covers both daemons.
  std::string log = d->Log(), audit_log = base::ReadFile(d->state + "/audit.log").value_or("");
  // The first daemon has to be gone before the next starts, as both listen on relay_addr.
  d->Stop();
  OrgDaemon again({.identity = relay_id,
                   .prepare =
                       [&](const std::string& s) {
                         prepare(s);
                         ASSERT_TRUE(base::WriteFileAtomic(s + "/passway-broker.json", *saved, 0600));
                       },
                   .noise_addr = relay_addr});
  EXPECT_TRUE(again.WaitLog("vault broker credential loaded")) << again.Log();
  ASSERT_TRUE(machine.Dial(again.Addr(), again.key)) << again.Log();
  // No console sends credentials to this daemon, so a released key proves that the copied file
  // alone is enough.
  EXPECT_EQ(testing::Ask(machine, Op::kBrokerRelease,
                         json{{"provider", "openai"}, {"memberKey", b64(Transport(1))}}.dump()),
            json({{"key", kOpenAIKey}}));

  // No secret reached a log line or an audit entry.
  log += again.Log();
  audit_log += base::ReadFile(again.state + "/audit.log").value_or("");
  // The list covers the keys handed out, the sealed key and both master passwords; a new secret
  // used in this test is checked only if it is added here.
  for (const char* secret : {kOpenAIKey, kReadOnlyAgentKey, kMemoryKey, kReadMaster, kAgentMaster, "c2WefEPhUGqkhC=="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(audit_log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quorvance::it_keybroker
