#include "localmodel/model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/jsonlib.h"

#include "base/fs.h"

namespace quorvance::localmodel {
namespace {

using Doc = nlohmann::ordered_json;

// Serialises every read-modify-write of the file, so terminals opening and
// closing together never lose each other's entries.
std::mutex g_model_file_mu;

// Bounds what is read of a file the agent's user may have grown.
constexpr size_t kMaxModelFile = 16 << 20;

std::string agentDir(std::string_view home) { return base::JoinPath(base::JoinPath(home, ".pi"), "agent"); }

// Reads and decodes the file. An absent file is an empty document; the
// returned flag says whether it existed.
base::Result<std::pair<Doc, bool>> readModelFile(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_RDONLY);
  if (!fd) {
    if (fd.error().Is(base::kNotExist)) return std::pair{Doc::object(), false};
    return base::Fail(fd.error());
  }
  base::UniqueFd own(*fd);
  auto raw = base::ReadAll(own.get(), "read " + path);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() > kMaxModelFile) return base::Fail("decode " + path + ": file too large");
  Doc doc = Doc::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("decode " + path + ": not a JSON object");
  auto it = doc.find("providers");
  if (it != doc.end() && !it->is_object() && !it->is_null()) {
    return base::Fail("decode " + path + ": \"providers\" is not an object");
  }
  return std::pair{std::move(doc), true};
}

// Provider names in ascending byte order, the rest of the document in the
// order it was found.
base::Status writeModelFile(const std::string& path, Doc doc) {
  Doc& providers = doc["providers"];
  std::vector<std::pair<std::string, Doc>> items;
  for (auto& [k, v] : providers.items()) items.emplace_back(k, std::move(v));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Doc sorted = Doc::object();
  for (auto& [k, v] : items) sorted[k] = std::move(v);
  providers = std::move(sorted);
  return base::WriteFileAtomic(path, doc.dump(2) + "\n", 0644);
}

}  // namespace

std::string ModelsFilePath(std::string_view home) { return base::JoinPath(agentDir(home), "models.json"); }

base::Status WriteOllamaModelsJSONAt(const std::string& home, std::string_view provider, std::string_view model,
                                     std::string_view base_url) {
  std::lock_guard lock(g_model_file_mu);
  if (auto st = base::MakeDirs(agentDir(home), 0755); !st) return st;
  std::string path = ModelsFilePath(home);
  auto read = readModelFile(path);
  if (!read) return base::Fail(read.error());
  Doc doc = std::move(read->first);
  if (!doc.contains("providers") || doc["providers"].is_null()) doc["providers"] = Doc::object();
  Doc entry = Doc::object();
  entry["baseUrl"] = std::string(base_url);
  entry["apiKey"] = "ollama";
  entry["api"] = "openai-completions";
  entry["models"] = Doc::array({Doc{{"id", std::string(model)}}});
  doc["providers"][std::string(provider)] = std::move(entry);
  return writeModelFile(path, std::move(doc));
}

void RemoveOllamaProvider(const std::string& home, std::string_view provider) {
  if (provider.empty() || provider == kSharedProvider) return;
  std::lock_guard lock(g_model_file_mu);
  std::string path = ModelsFilePath(home);
  auto read = readModelFile(path);
  if (!read || !read->second) return;
  Doc& doc = read->first;
  auto it = doc.find("providers");
  if (it == doc.end() || !it->is_object() || !it->contains(std::string(provider))) return;
  it->erase(std::string(provider));
  (void)writeModelFile(path, std::move(doc));
}

}  // namespace quorvance::localmodel
