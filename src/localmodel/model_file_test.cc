/*
 * Drives the two calls that change the agent's model file against temporary home directories and
 * checks the result on disk. look takes a snapshot of a path's bytes, inode and mode, and the
 * tests compare snapshots or parse the text again. An unchanged inode matters as much as unchanged
 * bytes, because an atomic write puts a new file in place by rename. The cases cover a first
 * write, entries the operator wrote, files that must stay as they are, a symbolic link and
 * parallel writers.
 */
#include "localmodel/model_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace quorvance::localmodel {
namespace {

// What one path looked like at one moment. A path that cannot be examined keeps the defaults: no
// text, inode 0, mode 0.
struct Seen {
  std::optional<std::string> text;
  ino_t ino = 0;
  mode_t mode = 0;
};

// Follows symbolic links, since it uses stat. It also serves for directories, where the caller
// reads just the mode.
Seen look(const std::string& path) {
  Seen s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.ino = st.st_ino;
  // Drops the file type bits, so that a regular file's 0100644 compares equal to 0644.
  s.mode = st.st_mode & 07777;
  auto r = base::ReadFile(path);
  if (r) s.text = *r;
  return s;
}

constexpr const char* kLocal = "http://localhost:11434/v1";

// Compared byte for byte, so it pins the two-space indent, the order in which the members are
// inserted and the final line feed.
const char* const kOneEntry = R"({
  "providers": {
    "ollama": {
      "baseUrl": "http://localhost:11434/v1",
      "apiKey": "ollama",
      "api": "openai-completions",
      "models": [
        {
          "id": "llama3.2:3b"
        }
      ]
    }
  }
}
)";

TEST(ModelFile, FirstWriteMakesTheDirectoryAndTheEntry) {
  base::TempDir home;
  ASSERT_TRUE(WriteOllamaModelsJSONAt(home.path(), "ollama", "llama3.2:3b", kLocal));
  auto s = look(ModelsFilePath(home.path()));
  EXPECT_EQ(s.text, kOneEntry);
  EXPECT_EQ(s.mode, 0644u);
  EXPECT_EQ(look(home.Join(".pi/agent")).mode, 0755u);
  // The temporary file must be gone once the rename has put it in place.
  EXPECT_FALSE(base::FileExists(ModelsFilePath(home.path()) + ".tmp"));
  // The same provider again replaces its entry whole.
  ASSERT_TRUE(WriteOllamaModelsJSONAt(home.path(), "ollama", "qwen3:8b", "http://127.0.0.1:9/v1"));
  auto doc = nlohmann::ordered_json::parse(*look(ModelsFilePath(home.path())).text);
  ASSERT_EQ(doc["providers"].size(), 1u);
  EXPECT_EQ(doc["providers"]["ollama"]["baseUrl"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(doc["providers"]["ollama"]["models"], nlohmann::ordered_json::parse(R"([{"id":"qwen3:8b"}])"));
}

// The operator's own providers and members survive ours coming and going,
// and providers are written in byte order.
TEST(ModelFile, KeepsWhatTheOperatorWrote) {
  base::TempDir home;
  ASSERT_TRUE(base::MakeDirs(home.Join(".pi/agent"), 0755));
  // "zeta" stands before "Alpha" here, so the write has to reorder them. "headers" and
  // "contextWindow" are members our writer does not produce itself, which shows that foreign data
  // is carried through.
  const std::string mine = R"({"theme":"dark","providers":{"zeta":{"baseUrl":"https://z/v1","apiKey":"k","api":"x",)"
                           R"("models":[{"id":"m","contextWindow":8}],"headers":{"a":"b"}},"Alpha":{"api":"y"}}})";
  ASSERT_TRUE(base::WriteFileAtomic(ModelsFilePath(home.path()), mine, 0644));
  ASSERT_TRUE(WriteOllamaModelsJSONAt(home.path(), "ollama-abc", "m:1", "http://127.0.0.1:5/v1"));
  auto doc = nlohmann::ordered_json::parse(*look(ModelsFilePath(home.path())).text);
  EXPECT_EQ(doc["theme"], "dark");
  std::vector<std::string> names;
  for (auto& [k, v] : doc["providers"].items()) names.push_back(k);
  // Byte order puts capitals first: 'A' is 65, 'o' is 111, 'z' is 122.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ollama-abc", "zeta"}));
  auto orig = nlohmann::ordered_json::parse(mine);
  EXPECT_EQ(doc["providers"]["zeta"], orig["providers"]["zeta"]);

  RemoveOllamaProvider(home.path(), "ollama-abc");
  doc = nlohmann::ordered_json::parse(*look(ModelsFilePath(home.path())).text);
  // Ordered JSON objects compare equal only with their members in the same order, so this checks
  // the order after the removal too.
  EXPECT_EQ(doc["providers"], nlohmann::ordered_json::parse(R"({"Alpha":{"api":"y"},"zeta":)" +
                                                             orig["providers"]["zeta"].dump() + "}"));
  EXPECT_EQ(doc["theme"], "dark");
}

// Files we cannot take apart, and removals with nothing to remove, leave the
// file as it was: same bytes, same inode.
TEST(ModelFile, LeavesFilesItDoesNotChangeUntouched) {
  struct Case {
    const char* name;
    std::string content;  // empty: the one-entry file written by us
    bool write_fails;
    const char* remove;
  } cases[] = {
      {"truncated", R"({"providers":{"a":)", true, "a"},
      {"not an object", "[1,2]", true, "a"},
      {"providers a list", R"({"providers":[]})", true, "a"},
      {"shared entry", "", false, "ollama"},
      {"absent provider", "", false, "ollama-x"},
      {"empty name", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir home;
    std::string path = ModelsFilePath(home.path());
    if (c.content.empty()) {
      ASSERT_TRUE(WriteOllamaModelsJSONAt(home.path(), "ollama", "llama3.2:3b", kLocal));
    } else {
      ASSERT_TRUE(base::MakeDirs(home.Join(".pi/agent"), 0755));
      // Mode 0600 differs from the 0644 of our own writes, so a rewrite would show in the mode as
      // well.
      ASSERT_TRUE(base::WriteFileAtomic(path, c.content, 0600));
    }
    auto before = look(path);
    if (c.write_fails) {
      auto st = WriteOllamaModelsJSONAt(home.path(), "b", "m", kLocal);
      ASSERT_FALSE(st);
      // The path in the message shows that decoding failed, not an earlier step such as making the
      // directory.
      EXPECT_NE(st.error().message().find("decode " + path), std::string::npos) << st.error().message();
    }
    RemoveOllamaProvider(home.path(), c.remove);
    auto after = look(path);
    EXPECT_EQ(after.text, before.text);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mode, before.mode);
  }
}

TEST(ModelFile, RefusesASymbolicLinkInPlaceOfTheFile) {
  base::TempDir home, elsewhere;
  ASSERT_TRUE(base::MakeDirs(home.Join(".pi/agent"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere.Join("secret.json"), R"({"providers":{"k":{"apiKey":"s3"}}})", 0600));
  ASSERT_EQ(::symlink(elsewhere.Join("secret.json").c_str(), ModelsFilePath(home.path()).c_str()), 0);
  EXPECT_FALSE(WriteOllamaModelsJSONAt(home.path(), "b", "m", kLocal));
  // lstat looks at the link itself: a write by rename would have left a regular file in its place.
  struct stat st;
  ASSERT_EQ(::lstat(ModelsFilePath(home.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Terminals opening together each find their entry afterwards.
TEST(ModelFile, ConcurrentWritersKeepEveryEntry) {
  base::TempDir home;
  constexpr int kWriters = 16;
  {
    // The block's end destroys the threads and so joins them; the file is parsed after the last
    // writer has returned.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kWriters; ++i) {
      ts.emplace_back([&, i] {
        EXPECT_TRUE(WriteOllamaModelsJSONAt(home.path(), "p" + std::to_string(i), "m", kLocal));
      });
    }
  }
  auto doc = nlohmann::ordered_json::parse(*look(ModelsFilePath(home.path())).text);
  EXPECT_EQ(doc["providers"].size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace quorvance::localmodel
