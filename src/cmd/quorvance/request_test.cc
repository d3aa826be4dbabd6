/*
 * Checks how RunAgentIdentity combines environment variables with its fallback name and key. Each
 * case sets its variables through Env, asks for an identity, and compares the id, the person
 * server and the key with what is expected. The variables belong to the whole process, so each Env
 * must end before the next one starts.
 */
#include "cmd/quorvance/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/encoding.h"

namespace quorvance::cmd {
namespace {

// Sets or clears environment variables for one scope.
struct Env {
  // Clears all three variables first, so values inherited from the shell cannot influence a case.
  explicit Env(std::map<std::string, std::string> vars) {
    for (const char* k : {"QUORVANCE_AGENT_ID", "QUORVANCE_AGENT_KEY", "QUORVANCE_AGENT_NAME"}) ::unsetenv(k);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Leaves the variables unset instead of restoring earlier values.
  ~Env() {
    for (const char* k : {"QUORVANCE_AGENT_ID", "QUORVANCE_AGENT_KEY", "QUORVANCE_AGENT_NAME"}) ::unsetenv(k);
  }
};

TEST(RequestCommand, AgentIdentityFromTheEnvironment) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // A fixed seed gives the same key pair on every run.
  auto kp = *crypto::Ed25519FromSeed(std::string(32, '\x05'));
  const std::string key64 = base::Base64Encode(kp.private_key, base::Base64::kRawUrl);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // The part of the id before "@" and the host. In the first case " a b+c@d " is trimmed and
    // mapped to "a-b-c-d", which appears twice because no display name is set.
    std::string want_name;
    bool env_key;
  } cases[] = {
      {"id, key and no display name", {{"QUORVANCE_AGENT_ID", " a b+c@d "}, {"QUORVANCE_AGENT_KEY", key64}},
       "a-b-c-d-a-b-c-d", true},
      {"display name", {{"QUORVANCE_AGENT_ID", "id1"}, {"QUORVANCE_AGENT_KEY", key64}, {"QUORVANCE_AGENT_NAME", "Claude Code"}},
       "Claude-Code-id1", true},
      {"32-byte key ignored",
       {{"QUORVANCE_AGENT_ID", "id1"}, {"QUORVANCE_AGENT_KEY", base::Base64Encode(kp.public_key, base::Base64::kRawUrl)}},
       "demo-cli", false},
      {"padded key ignored",
       {{"QUORVANCE_AGENT_ID", "id1"}, {"QUORVANCE_AGENT_KEY", base::Base64Encode(kp.private_key, base::Base64::kUrl)}},
       "demo-cli", false},
      {"key without id ignored", {{"QUORVANCE_AGENT_KEY", key64}}, "demo-cli", false},
      {"nothing", {}, "demo-cli", false},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    auto id = RunAgentIdentity("http://127.0.0.1:7421", "demo-cli");
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id->id, c.want_name + "@" + host) << c.name;
    EXPECT_EQ(id->person_server, "http://127.0.0.1:7421") << c.name;
    // Covers both outcomes: the environment's key must be used when env_key is true, and a
    // different one when it is false.
    EXPECT_EQ(id->key.public_key == kp.public_key, c.env_key) << c.name;
    EXPECT_EQ(id->key.private_key.size(), 64u) << c.name;
  }
}

TEST(RequestCommand, AgentKeyPublicHalfIsDerivedNotTrusted) {
  auto kp = *crypto::Ed25519FromSeed(std::string(32, '\x05'));
  // Keeps the 32-byte seed and overwrites the public half that follows it in the 64-byte private
  // key.
  std::string forged = kp.private_key.substr(0, 32) + std::string(32, '\x00');
  Env env({{"QUORVANCE_AGENT_ID", "id1"}, {"QUORVANCE_AGENT_KEY", base::Base64Encode(forged, base::Base64::kRawUrl)}});
  auto id = RunAgentIdentity("http://b", "x");
  ASSERT_TRUE(id);
  // Passes only if the public key is computed from the seed instead of copied from the supplied
  // bytes.
  EXPECT_EQ(id->key.public_key, kp.public_key);
}

}  // namespace
}  // namespace quorvance::cmd
