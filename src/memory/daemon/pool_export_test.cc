/*
 * Calls the export handler against real stores in a temporary state directory, with a key hook
 * that answers by pool name. Memories are written through a separate service first and then read
 * back through the handler. The directory is shared by the tests in this process, so they use
 * different agent ids to keep their memories apart.
 */
#include "memory/daemon/pool_export.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "keybroker/hooks.h"
#include "memory/memory.h"
#include "memory/runenv.h"

namespace quorvance::memory::daemon {
namespace {

// The host-state directory is resolved once per process: one for the file.
const std::string& stateDir() {
  // Held by a pointer that is not deleted, so the path stays valid until the process ends.
  static base::TempDir* d = [] {
    auto* t = new base::TempDir();
    ::setenv("QUORVANCE_STATE_DIR", t->path().c_str(), 1);
    return t;
  }();
  return d->path();
}

const std::string kPoolA(32, 'A');
const std::string kPoolB(32, 'B');

class PoolExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first store is opened, because that fixes the directory for the
    // process.
    stateDir();
    keybroker::Hooks h;
    h.memory_key = [](const base::Context&, std::string_view agent, std::string_view pool, std::string_view member,
                      bool admin) -> base::Result<std::string> {
      // These run inside the handler's call and check that it asks as an admin and for no
      // particular member.
      EXPECT_TRUE(admin);
      EXPECT_EQ(member, "");
      // One pool's key is given in hex and the other's in base64, so both accepted forms are
      // decoded.
      if (pool == "org") return base::HexEncode(kPoolA);
      if (pool == "team:b") return base::Base64Encode(kPoolB);
      // An empty string with no error is how the hook says that the pool has no key.
      if (pool == "team:none") return std::string();
      // Neither form of a 32-byte key. The expected reply below also shows that the value is not
      // echoed to the peer.
      if (pool == "team:raw") return std::string("mem-SECRET-4");
      return base::Fail("broker: no grant for " + std::string(agent));
    };
    keybroker::InstallHooks(std::move(h));
  }
  void TearDown() override { keybroker::RemoveHooks(); }

  // The key given here decides which pool can read the memory later. The service is destroyed on
  // return, before the handler opens the same store.
  static void remember(const std::string& agent, const std::string& key, const std::string& text) {
    auto store = OpenAgentStore(agent);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto svc = Service::New(std::move(*store), std::make_unique<HashEmbedder>(8), {key});
    ASSERT_TRUE((*svc)->Remember(base::Context::Background(), agent, "", "fact", text).has_value());
  }
};

TEST_F(PoolExport, RepliesForEachRequest) {
  remember("a1", kPoolA, "pool a knows this");
  auto bg = base::Context::Background();
  auto items = HandlePoolExport(bg, R"({"agentID":"a1","scope":"org"})");
  // The id and the time differ from run to run, so just the parts around them are compared.
  EXPECT_EQ(items.rfind(R"({"items":[{"id":")", 0), 0u) << items;
  EXPECT_NE(items.find(R"("text":"pool a knows this","kind":"fact","createdAt":)"), std::string::npos) << items;

  struct Case {
    std::string payload, want;
  } cases[] = {
      {R"({"agentID":"a1","scope":"team:b"})", R"({"items":[]})"},
      {R"({"agentID":"nobody","scope":"org"})", R"({"items":[]})"},
      {"not json", R"({"error":"bad request"})"},
      {R"({"agentID":7,"scope":"org"})", R"({"error":"bad request"})"},
      {R"(["a1"])", R"({"error":"bad request"})"},
      {std::string(100, '[') + std::string(100, ']'), R"({"error":"bad request"})"},
      {R"({"agentID":"  ","scope":"org"})", R"({"error":"agentID and scope required"})"},
      {R"({"agentID":"a1"})", R"({"error":"agentID and scope required"})"},
      {R"({"agentID":"a1","scope":"team:none"})", R"({"error":"no memory key provisioned for this pool"})"},
      {R"({"agentID":"a1","scope":"team:raw"})",
       R"x({"error":"decode pool key: QUORVANCE_MEMORY_KEY must be a 32-byte key (hex or base64)"})x"},
      {R"({"agentID":"a1","scope":"team:other"})", R"({"error":"broker: no grant for a1"})"},
      {R"({"agentID":"a/../x","scope":"org"})",
       R"({"error":"memory: agent id \"a/../x\" cannot name a memory file"})"},
  };
  // Agent a1 has a memory, but it is sealed under pool A's key, so "team:b" gets an empty list and
  // not an error. An agent with no memories is answered the same way.
  for (const auto& c : cases) EXPECT_EQ(HandlePoolExport(bg, c.payload), c.want) << c.payload;

  // The handler looks the hooks up on each request, so removing them takes effect on the next
  // call.
  keybroker::RemoveHooks();
  EXPECT_EQ(HandlePoolExport(bg, R"({"agentID":"a1","scope":"org"})"),
            R"({"error":"memory keys are unavailable on this daemon"})");
}

TEST_F(PoolExport, ForgetsNothingAndShowsOnlyLongLivedMemories) {
  remember("a2", kPoolA, "long lived");
  auto store = OpenAgentStore("a2");
  auto svc = Service::New(std::move(*store), std::make_unique<HashEmbedder>(8), {kPoolA});
  // Sealed with the same key as the long-lived memory, so the scope is the one thing that can keep
  // it out of the reply.
  ASSERT_TRUE((*svc)->Remember(base::Context::Background(), "a2", "sess-1", "", "session only").has_value());
  auto reply = HandlePoolExport(base::Context::Background(), R"({"agentID":"a2","scope":"org"})");
  EXPECT_NE(reply.find("long lived"), std::string::npos);
  EXPECT_EQ(reply.find("session only"), std::string::npos);
}

}  // namespace
}  // namespace quorvance::memory::daemon
