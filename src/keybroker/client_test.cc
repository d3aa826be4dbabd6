// The key broker clients against relays written here: one that answers as
// told, one that never answers; and rosters without a usable relay.

#include "keybroker/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include "base/jsonlib.h"
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "keybroker/hooks.h"
#include "org/roster.h"
#include "org/sign.h"
#include "org/testing.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"

namespace quorvance::keybroker {
namespace {

using nlohmann::json;
using transport::mux::Op;

// Signed last, once the address and relay fields are set, so that the signature is made over the
// record as it will be saved.
org::Machine relayMachine(const org::testing::OrgFixture& f, std::string key, std::string addr) {
  org::Machine m = f.MakeMachine("relay", std::move(key), f.admin);
  m.addr = std::move(addr);
  m.relay_url = "https://relay.example.org";
  m.relay_leader = true;
  (void)org::Sign(m, f.admin.private_key);
  return m;
}

class Clients : public ::testing::Test {
 protected:
  // Each call starts from a fresh fixture, which hides the member f, so a relay added for one case
  // does not carry over to the next.
  std::shared_ptr<org::store::RosterStore> rosterWith(std::optional<org::Machine> relay) {
    org::testing::OrgFixture f;
    if (relay) f.roster.machines->push_back(*relay);
    // A new file name for each call, so no earlier roster is on disk to be merged with this one.
    std::string path = dir.Join("roster-" + std::to_string(++n) + ".cbor");
    EXPECT_TRUE(org::MergeSave(path, f.roster));
    return std::make_shared<org::store::RosterStore>(path);
  }
  base::TempDir dir;
  int n = 0;
  transport::noise::Identity self = *transport::noise::GenerateIdentity();
  org::testing::OrgFixture f;
};

// Exact messages tell the checks apart. The 31-byte key comes with an address, so only its length
// can fail; the last relay has a valid key and fails on its empty address. A dial attempt would
// give a different error.
TEST_F(Clients, RosterWithoutUsableRelayFailsBeforeDialling) {
  struct Case {
    const char* name;
    std::optional<org::Machine> relay;
    std::string err;
  } cases[] = {
      {"no relay", std::nullopt, "no Passway host elected to broker keys"},
      {"31-byte key", relayMachine(f, std::string(31, 'r'), "127.0.0.1:1"), "no Passway host elected to broker keys"},
      {"no address", relayMachine(f, std::string(32, 'r'), ""), "Passway host address unknown in roster"},
  };
  for (auto& c : cases) {
    auto roster = rosterWith(c.relay);
    auto r = FetchProviderKey(base::testing::Bounded(), *roster, "openai", std::string(32, 'm'), false, self);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

// Sends the same canned reply to all three calls, to check how it is read, and keeps the requests,
// to check what was sent. For unusable replies the outcomes differ only in the message each call
// supplies.
TEST_F(Clients, RepliesBecomeKeysOrErrors) {
  struct Case {
    const char* name;
    std::string reply;
    std::string provider, agent, memory;  // result or "error: ..."
  } cases[] = {
      {"key", R"({"key":"k-1"})", "k-1", "k-1", "k-1"},
      {"both set", R"({"key":"k-1","error":"vault login: no"})", "error: vault login: no", "error: vault login: no",
       "error: vault login: no"},
      {"not JSON", "<html>", "error: broker returned no key", "error: broker returned no agent key",
       "error: broker returned no memory key"},
      {"both empty", R"({"key":"","error":""})", "error: broker returned no key", "error: broker returned no agent key",
       "error: broker returned no memory key"},
      {"gate refusal", R"({"error":"broker: authenticated org daemons only","code":"forbidden"})",
       "error: broker: authenticated org daemons only", "error: broker: authenticated org daemons only",
       "error: broker: authenticated org daemons only"},
  };
  for (auto& c : cases) {
    std::vector<json> asked;
    std::mutex mu;
    auto id = *transport::noise::GenerateIdentity();
    auto l = std::move(*transport::dial::Listen("tcp", "127.0.0.1:0", id, [] { return transport::noise::AllowedKeys(); }));
    // Accepts one connection per fetch until the listener is closed. The routers are kept until
    // then, since one must stay alive to read the request and send its reply.
    std::jthread server([&] {
      std::vector<std::unique_ptr<transport::mux::Router>> routers;
      for (;;) {
        auto a = l->Accept();
        if (!a) break;
        std::shared_ptr<transport::mux::Router*> self_ref = std::make_shared<transport::mux::Router*>(nullptr);
        auto router = transport::mux::NewRouter(transport::mux::New(std::move(a->conn)), [&, self_ref](transport::mux::Frame fr) {
          {
            // The frame handler runs apart from the test's thread, so asked is filled under mu.
            std::lock_guard lock(mu);
            asked.push_back(json{{"op", static_cast<int>(fr.op)}, {"payload", json::parse(fr.payload, nullptr, false)}});
          }
          while (!*self_ref) std::this_thread::yield();
          (void)(*self_ref)->Reply(fr.stream_id, fr.op, c.reply);
        });
        *self_ref = router.get();
        routers.push_back(std::move(router));
      }
      for (auto& r : routers) (void)r->Close();
    });
    // Port 0 lets the system choose a free port, so the roster gets the address the listener
    // reports, along with the key it really uses.
    auto roster = rosterWith(relayMachine(f, id.public_key, l->Addr()));
    // Puts key and error into one text, so that a table cell can state either.
    auto show = [](const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); };
    auto ctx = base::testing::Bounded();
    EXPECT_EQ(show(FetchProviderKey(ctx, *roster, "openai", std::string(32, 'm'), true, self)), c.provider) << c.name;
    EXPECT_EQ(show(FetchAgentKey(ctx, *roster, "a1", std::string(32, 'm'), false, self)), c.agent) << c.name;
    EXPECT_EQ(show(FetchMemoryKey(ctx, *roster, "a1", "org", "", true, self)), c.memory) << c.name;
    (void)l->Close();
    // Closing the listener ends the accept loop; joining here makes sure the server has finished
    // before asked is read.
    server.join();
    std::lock_guard lock(mu);
    // The fetches run one after another and none is retried, so there are three requests, in the
    // order of the calls.
    ASSERT_EQ(asked.size(), 3u) << c.name;
    EXPECT_EQ(asked[0]["op"], 0x39);
    // Compares the whole payload, so an extra member would fail too.
    EXPECT_EQ(asked[0]["payload"], json({{"provider", "openai"},
                                         {"memberKey", base::Base64Encode(std::string(32, 'm'))},
                                         {"admin", true}}));
    EXPECT_EQ(asked[1]["op"], 0x3f);
    EXPECT_EQ(asked[1]["payload"]["agentID"], "a1");
    EXPECT_EQ(asked[2]["op"], 0x45);
    // The empty member key given to this call arrives as null.
    EXPECT_EQ(asked[2]["payload"], json({{"agentID", "a1"}, {"scope", "org"}, {"memberKey", nullptr}, {"admin", true}}));
  }
}

// A relay that completes the handshake and never answers: the call ends
// with the deadline's error, and the connection is closed. The caller's
// deadline, earlier than the client's own, ends it here.
TEST_F(Clients, SilentRelayIsCutAtTheDeadline) {
  auto id = *transport::noise::GenerateIdentity();
  auto l = std::move(*transport::dial::Listen("tcp", "127.0.0.1:0", id, [] { return transport::noise::AllowedKeys(); }));
  // Declared before the thread that sets it, so it is still there when that thread is joined.
  std::atomic<bool> closed{false};
  std::jthread server([&] {
    auto a = l->Accept();
    if (!a) return;
    // Reads until the client takes the connection down.
    for (;;) {
      // The first read returns the request, which is ignored; a later one fails once the client
      // hangs up.
      auto r = a->conn->Recv();
      if (!r) break;
    }
    closed = true;
  });
  auto roster = rosterWith(relayMachine(f, id.public_key, l->Addr()));
  // Five seconds, well under the client's own 25, so the caller's deadline is the one that
  // strikes.
  auto r = FetchProviderKey(base::testing::Bounded(std::chrono::seconds(5)), *roster, "openai", std::string(32, 'm'),
                            false, self);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // The server thread notices the closed connection a little after the call returns, so this waits
  // instead of checking once.
  EXPECT_TRUE(base::testing::Eventually([&] { return closed.load(); })) << "the connection is closed";
  (void)l->Close();
}

// The hooks are shared by the whole process, so the test clears them first, in case something was
// installed earlier, and again at the end.
TEST(KeyHooks, AbsentUntilInstalled) {
  RemoveHooks();
  // Without an installation CurrentHooks still gives an object that can be read; its functions are
  // empty, and callers must test them before use.
  EXPECT_FALSE(CurrentHooks()->provider_key);
  EXPECT_FALSE(CurrentHooks()->bind_agent);
  base::TempDir dir;
  // The file does not exist. The store treats that as a roster with nothing in it, which is why
  // the errors below speak of no elected host and an unknown agent, not of an unavailable roster.
  auto roster = std::make_shared<org::store::RosterStore>(dir.Join("none.cbor"));
  InstallHooks(MakeHooks(roster, *transport::noise::GenerateIdentity()));
  auto h = CurrentHooks();
  ASSERT_TRUE(h->provider_key && h->agent_key && h->memory_key && h->bind_agent && h->memory_pools);
  auto r = h->provider_key(base::testing::Bounded(), "openai", std::string(32, 'm'), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no Passway host elected to broker keys");
  EXPECT_EQ(h->bind_agent("a1", std::string(32, 'm'), false).error().message(), R"(unknown agent "a1")");
  RemoveHooks();
  EXPECT_FALSE(CurrentHooks()->memory_key);
}

}  // namespace
}  // namespace quorvance::keybroker
