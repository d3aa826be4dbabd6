/*
 * Takes pushed memory settings through their life in one test: bad payloads are refused without a
 * trace, good ones reach files and run environments, and a reload brings them back. The current
 * settings are shared by the process and later steps build on earlier ones, so the order matters.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "memory/clientcfg.h"
#include "memory/runenv.h"

namespace quorvance::memory::daemon {
namespace {

TEST(MemoryConfigOps, ClusterAndEmbedderSettingsReachRuns) {
  // The state directory is set before the first handler runs, as the handlers keep their files
  // there. Memory URLs from the caller's environment are removed so that the pushed settings are
  // what the run sees.
  base::TempDir dir;
  ::setenv("QUORVANCE_STATE_DIR", dir.path().c_str(), 1);
  ::unsetenv("QUORVANCE_MEMORY_RQLITE_URL");
  ::unsetenv("QUORVANCE_MEMORY_EMBED_URL");
  std::string client = dir.Join("memory-client.json"), embed = dir.Join("memory-embed.json");

  struct Case {
    std::string payload, want_prefix;
  } cases[] = {
      {"nope", R"({"error":"bad config: )"},
      {R"({"rqliteUrl":5})", R"({"error":"bad config: \"rqliteUrl\" is not a string"})"},
      {R"({"rqliteUrl":"https://a","rqliteUrls":"b"})", R"({"error":"bad config: \"rqliteUrls\" is not a list"})"},
      {R"({"rqliteUrl":"  ","user":"u"})", R"({"error":"rqliteUrl required"})"},
  };
  for (const auto& c : cases) {
    // Compared as a prefix because the first case ends in the parser's own wording; the other
    // replies are given whole.
    EXPECT_EQ(HandleMemoryConfig(c.payload).rfind(c.want_prefix, 0), 0u) << c.payload;
  }
  // A refused payload must change neither the file nor the settings in memory.
  EXPECT_FALSE(base::FileExists(client));
  EXPECT_FALSE(CurrentClientConfig().has_value());

  // Before any cluster, a run's memory is its local file.
  auto env = BuildRunEnv("ag", {"k1", "k2"}, "", "sess");
  // Fatal on a wrong size, since the indexes below would read past a shorter list.
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[1], "QUORVANCE_MEMORY_KEYS=k1,k2");
  EXPECT_EQ(env[4], "QUORVANCE_MEMORY_STORE=" + dir.Join("memory/ag.json"));

  EXPECT_EQ(HandleMemoryConfig(
                R"({"rqliteUrl":"https://n1:4001","rqliteUrls":["https://n2:4001"],"user":"u","pass":"p","caCert":"PEM"})"),
            R"({"ok":true})");
  EXPECT_EQ(*base::ReadFile(client),
            "{\n  \"rqliteUrl\": \"https://n1:4001\",\n  \"rqliteUrls\": [\n    \"https://n2:4001\"\n  ],\n"
            "  \"user\": \"u\",\n  \"pass\": \"p\",\n  \"caCert\": \"PEM\"\n}");
  struct stat sb{};
  ASSERT_EQ(::stat(client.c_str(), &sb), 0);
  // The file holds the cluster password, so only its owner may read it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  EXPECT_EQ(HandleEmbedConfig(R"({"url":"https://e/v1"})"), R"({"error":"model required"})");
  EXPECT_EQ(HandleEmbedConfig(R"({"url":"https://e/v1","model":"m"})"), R"({"ok":true})");
  EXPECT_EQ(*base::ReadFile(embed), "{\n  \"url\": \"https://e/v1\",\n  \"model\": \"m\"\n}");

  // With a cluster set, the list has its address and credentials in place of the local store path.
  // Comparing the whole list also fixes its order.
  env = BuildRunEnv("ag", {"k1"}, "sess", "sess");
  EXPECT_EQ(env, (std::vector<std::string>{
                     "QUORVANCE_AGENT=ag", "QUORVANCE_MEMORY_KEYS=k1", "QUORVANCE_MEMORY_SCOPE=sess",
                     "QUORVANCE_MEMORY_ORIGIN=sess", "QUORVANCE_MEMORY_REQUIRED=1",
                     "QUORVANCE_MEMORY_RQLITE_URL=https://n1:4001", "QUORVANCE_MEMORY_RQLITE_USER=u",
                     "QUORVANCE_MEMORY_RQLITE_PASS=p", "QUORVANCE_MEMORY_RQLITE_URLS=https://n2:4001",
                     "QUORVANCE_MEMORY_RQLITE_CA=PEM", "QUORVANCE_MEMORY_EMBED_URL=https://e/v1",
                     "QUORVANCE_MEMORY_EMBED_MODEL=m"}));

  // A restart loads both again; an empty url drops the embedder.
  InstallClientConfig(std::nullopt);
  // Clearing the settings in memory leaves the files alone, so the loads below find what was
  // pushed.
  InstallEmbedConfig(std::nullopt);
  LoadClientConfig();
  LoadEmbedConfig();
  EXPECT_EQ(CurrentClientConfig()->rqlite_urls, std::vector<std::string>{"https://n2:4001"});
  EXPECT_EQ(CurrentEmbedConfig()->model, "m");
  // The url is trimmed first, so a single blank counts as empty and needs no model.
  EXPECT_EQ(HandleEmbedConfig(R"({"url":" "})"), R"({"ok":true})");
  EXPECT_FALSE(base::FileExists(embed));
  EXPECT_FALSE(CurrentEmbedConfig().has_value());
  EXPECT_TRUE(EmbedEnv().empty());
  // Leaves the process without a cluster for the tests that follow.
  InstallClientConfig(std::nullopt);
}

}  // namespace
}  // namespace quorvance::memory::daemon
