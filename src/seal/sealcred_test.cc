#include "seal/sealcred.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "paths/paths.h"

namespace quorvance::seal {
namespace {

TEST(SealCred, LoadRefusesIncompleteOrBadFiles) {
  base::TempDir dir;
  struct Case {
    std::string name, content, want;  // want: error prefix, "" for success
  };
  const std::string path = dir.Join("seal-cred.json");
  const Case kCases[] = {
      {"complete", R"({"credential_id":"AAEC","rp_id":"r","user_name":"u","created_at":"x"})", ""},
      {"no rp_id", R"({"credential_id":"AAEC","user_name":"u"})", "seal-cred.json is missing credential_id or rp_id"},
      {"no credential_id", R"({"rp_id":"r"})", "seal-cred.json is missing credential_id or rp_id"},
      {"empty credential_id", R"({"credential_id":"","rp_id":"r"})",
       "seal-cred.json is missing credential_id or rp_id"},
      {"not json", "credential_id=1", "decode " + path + ": "},
      {"wrong type", R"({"credential_id":5,"rp_id":"r"})", "decode " + path + ": "},
      {"too large", std::string(70 * 1024, ' ') + "{}", "decode " + path + ": larger than"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    auto r = LoadSealCred(path);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->credential_id, "AAEC");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  EXPECT_FALSE(LoadSealCred(dir.Join("missing")).has_value());
}

TEST(SealCred, DecodedCredentialID) {
  struct Case {
    std::string id;
    bool ok;
    std::string bytes;
  };
  const Case kCases[] = {{"AAEC", true, std::string("\0\1\2", 3)}, {"_-8", true, "\xff\xef"},
                         {"AAE=", false, ""}, {"a+b/", false, ""}, {"@@", false, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto r = SealCred{.credential_id = c.id, .rp_id = "r"}.DecodedCredentialID();
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

TEST(SealCred, SaveWritesWholePrivateFileAndKeepsCreatedAt) {
  base::TempDir dir;
  std::string path = dir.Join("cfg/quorvance/seal-cred.json");
  ASSERT_TRUE(SaveSealCred(path, {.credential_id = "AAEC", .rp_id = "r", .user_name = "u", .created_at = "then"}));
  auto a = LoadSealCred(path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->created_at, "then");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
  auto text = base::ReadFile(path);
  EXPECT_NE(text->find("{\n  \"credential_id\": \"AAEC\",\n  \"rp_id\""), std::string::npos) << *text;

  ASSERT_TRUE(SaveSealCred(path, {.credential_id = "AAEC", .rp_id = "r", .user_name = "u"}));
  auto b = LoadSealCred(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(base::ParseRFC3339(b->created_at)) << b->created_at;
  EXPECT_TRUE(SealCredExists(path));
  EXPECT_FALSE(SealCredExists(dir.Join("none")));
}

// A service started without HOME looks where its user's `seal-init` wrote,
// never in its working directory.
TEST(SealCred, PathIsAbsoluteWithoutHome) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  std::string p = SealCredPath();
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  EXPECT_EQ(p, paths::UserHomeDir() + "/.config/quorvance/seal-cred.json");
  EXPECT_TRUE(p.starts_with("/")) << p;
}

}  // namespace
}  // namespace quorvance::seal
