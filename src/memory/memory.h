#pragma once
// Agent memory: short texts sealed with a pool key before they reach a
// store, kept beside an unsealed embedding of the plaintext by which they are
// recalled. Neither store ever holds plaintext.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::memory {

// Given to Forget: every scope of the agent. A zero byte first, so no
// session id can ever equal it.
inline const std::string kAllScopes{"\0all", 4};

struct Entry {
  std::string id;
  std::string agent_id;
  std::string scope;
  std::string kind;
  int64_t created_at = 0;
  std::string origin;
  std::vector<float> vector;
  std::string sealed;  // envelope bytes
};

struct Query {
  std::string agent_id;
  std::string scope;
  std::vector<float> vector;
  int64_t k = 0;  // below 1: 5
  bool include_long_lived = false;
};

struct Hit {
  Entry entry;
  float score = 0;
};

struct Recalled {
  std::string text, kind, scope;
  int64_t created_at = 0;
  float score = 0;
};

struct Exported {
  std::string id, text, kind, scope, origin;
  int64_t created_at = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<int64_t> Forget(const base::Context& ctx, std::string_view agent_id,
                                       std::string_view scope) = 0;
  virtual base::Result<std::vector<Hit>> Recall(const base::Context& ctx, const Query& q) = 0;
  virtual base::Status Save(const base::Context& ctx, const Entry& e) = 0;
};

// Offered by stores that can hand out an agent's entries of one scope
// (export and curation need it).
class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view agent_id,
                                                std::string_view scope) = 0;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual int Dim() const = 0;
  virtual base::Result<std::vector<float>> Embed(const base::Context& ctx, std::string_view text) = 0;
};

// Bag-of-words vectors: lower-cased letter/number runs hashed into dim
// components, normalised to unit length.
class HashEmbedder : public Embedder {
 public:
  explicit HashEmbedder(int dim) : dim_(dim) {}
  int Dim() const override { return dim_; }
  base::Result<std::vector<float>> Embed(const base::Context& ctx, std::string_view text) override;

 private:
  int dim_;
};

// An OpenAI-compatible POST <base>/embeddings.
class EndpointEmbedder : public Embedder {
 public:
  EndpointEmbedder(std::string base_url, std::string model, std::string key, int dim = 1536)
      : base_url_(std::move(base_url)), model_(std::move(model)), key_(std::move(key)), dim_(dim) {}
  int Dim() const override { return dim_; }
  base::Result<std::vector<float>> Embed(const base::Context& ctx, std::string_view text) override;

 private:
  std::string base_url_, model_, key_;
  int dim_;
};

// The tokens the hash embedder counts (exposed for tests).
std::vector<std::string> Tokenize(std::string_view text);

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> New(std::unique_ptr<Store> store, std::unique_ptr<Embedder> embedder,
                                                    std::vector<std::string> keys);
  ~Service();

  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  base::Result<std::string> Remember(const base::Context& ctx, std::string_view agent_id, std::string_view scope,
                                     std::string_view kind, std::string_view text);
  base::Result<std::vector<Recalled>> Recall(const base::Context& ctx, std::string_view agent_id,
                                             std::string_view scope, std::string_view query, int64_t k,
                                             bool include_long_lived);
  base::Result<std::vector<Exported>> Export(const base::Context& ctx, std::string_view agent_id,
                                             std::string_view scope);
  base::Result<int64_t> Forget(const base::Context& ctx, std::string_view agent_id, std::string_view scope);
  base::Status Close();

  // The plaintext of an entry when one of the keys opens it for agent_id.
  std::optional<std::string> OpenEntry(std::string_view sealed, std::string_view agent_id) const;
  Store& store() { return *store_; }

 private:
  Service() = default;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Embedder> embedder_;
  std::vector<std::string> keys_;
  std::string origin_;
  bool closed_ = false;
};

// Seals text for agent_id under key (the label every entry is bound to).
base::Result<std::string> SealFor(std::string_view key, std::string_view agent_id, std::string_view text);

// Local store over one JSON file ("" keeps it in memory only).
base::Result<std::unique_ptr<Store>> OpenLocal(const std::string& path);

float Cosine(const std::vector<float>& a, const std::vector<float>& b);
// Higher score first, then newer first; NaN never ahead. Keeps at most k.
void RankHits(std::vector<Hit>& hits, int64_t k);

// JSON of entries as the local file holds them, and back.
std::string EncodeEntries(const std::vector<Entry>& entries);
base::Result<std::vector<Entry>> DecodeEntries(std::string_view json);
std::string EncodeRecalled(const std::vector<Recalled>& items);
std::string EncodeExported(const std::vector<Exported>& items);
// Replicated store over rqlite nodes: the first URL, then the others tried
// in turn when a node fails. ca_pem, when set, is the cluster's own
// certificate, trusted for its HTTPS nodes.
base::Result<std::unique_ptr<Store>> OpenRqlite(const std::string& url, const std::string& user,
                                                const std::string& password, const std::vector<std::string>& more,
                                                const std::string& ca_pem = "");
// FNV-1a 64 over the id from the store's fixed start value, low 53 bits.
int64_t VectorRowID(std::string_view id);

// "401 Unauthorized": a status code with its reason phrase.
std::string HttpStatusText(int code);
// Shortest text that reads back as the same 32-bit float.
void AppendFloat(std::string& out, float f);

}  // namespace quorvance::memory
