/*
 * Turns text into sealed, searchable memory entries and back. Remember embeds the text, seals it
 * under a label naming the agent and hands the entry to the store; Recall embeds the query, lets
 * the store pick hits and opens them with the pool keys. Tokenize and the hash embedder give
 * vectors without a network, while the endpoint embedder asks an HTTP service. Cosine and RankHits
 * are free functions for scoring and ordering hits. Stored vectors and queries must come from the
 * same embedding, or their scores mean nothing.
 */
#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/json.h"
#include "memory/memory.h"
#include "net/http_client.h"
#include "seal/envelope.h"

namespace quorvance::memory {

namespace {

// Every entry's envelope label: this prefix, then the agent id. Changing it
// makes every stored memory unreadable.
constexpr std::string_view kLabelPrefix = "quorvance-memory:";
// Catches an accidental edit of the prefix, though only one that changes its length.
static_assert(kLabelPrefix.size() == 17);

// Embedder answers beyond this are refused rather than buffered.
constexpr size_t kMaxEmbedResponse = size_t{16} << 20;

std::string labelFor(std::string_view agent_id) {
  std::string l(kLabelPrefix);
  l.append(agent_id);
  return l;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until all 16 are filled. The id is their 32 hex digits.
base::Result<std::string> newEntryID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("memory: entry id", errno);
    }
    got += static_cast<size_t>(n);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// Picks the bucket of a token in HashEmbedder. "a" hashes to 0xe40c292c, which is bucket 44 of
// 256. Vectors already stored depend on this function: a change would move words to other buckets
// and spoil their scores.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Gives an empty string, not null, for an unlisted code, because HttpStatusText reads the first
// character.
const char* reasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// 503 becomes "503 Service Unavailable"; an unlisted code such as 599 stays "599".
std::string HttpStatusText(int code) {
  std::string st = std::to_string(code);
  if (const char* r = reasonPhrase(code); *r) st.append(" ").append(r);
  return st;
}

// Splits text into lower-cased runs of Unicode letters and numbers: "Hello, hello!" gives "hello"
// twice. Everything else ends a word, including combining marks and malformed UTF-8. Stored hash
// vectors depend on these rules as well.
std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // The ICU macros index with int32_t, so text beyond INT32_MAX bytes is ignored.
  int32_t len = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    // Advances i past the character and sets c negative for an ill-formed sequence, which then
    // acts as a separator.
    U8_NEXT(s, i, len, c);
    bool word = false;
    if (c >= 0) {
      c = u_tolower(c);
      word = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    }
    if (!word) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      cur.clear();
      continue;
    }
    // The UNSAFE macro checks no bounds; four bytes are the most one code point needs in UTF-8.
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    cur.append(buf, static_cast<size_t>(n));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Result<std::vector<float>> HashEmbedder::Embed(const base::Context&, std::string_view text) {
  // At least one bucket, since the size is the divisor in the modulo below.
  std::vector<float> v(static_cast<size_t>(std::max(dim_, 1)), 0.0f);
  for (const auto& tok : Tokenize(text)) v[fnv1a(tok) % v.size()] += 1.0f;
  double sum = 0;
  for (float f : v) sum += double(f) * double(f);
  // Scales to length 1: a single word seen twice has sum 4, so its 2 becomes 1. Text without words
  // keeps the zero vector, for which Cosine gives 0.
  if (sum > 0) {
    double inv = 1.0 / std::sqrt(sum);
    for (float& f : v) f = static_cast<float>(double(f) * inv);
  }
  return v;
}

base::Result<std::vector<float>> EndpointEmbedder::Embed(const base::Context& ctx, std::string_view text) {
  base::JsonWriter w;
  w.BeginObject().Member("model", model_).Member("input", text).EndObject();
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + "/embeddings";
  req.body = w.Take();
  req.headers["Content-Type"] = "application/json";
  if (!key_.empty()) req.headers["Authorization"] = "Bearer " + key_;
  req.timeout = std::chrono::seconds(30);
  req.max_response_bytes = kMaxEmbedResponse;
  // Holds ctx by reference, so the request must not be kept beyond this call.
  req.cancelled = [&ctx] { return ctx.Done(); };
  auto resp = net::Do(req);
  if (!resp) return base::Wrap(resp.error(), "memory embed");
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail("memory embed: endpoint returned " + HttpStatusText(resp->status));
  }
  // Nesting is bounded before the parser builds a tree from the reply.
  if (!base::JsonNestingWithin(resp->body, 16)) return base::Fail("memory embed: decode: nesting too deep");
  std::vector<float> out;
  // The type checks throw so that they share one exit with the parser's own errors. A missing or
  // null "data" or "embedding", or an empty list, does not throw; it leaves out empty and ends in
  // "no vector" below.
  try {
    auto j = nlohmann::json::parse(resp->body);
    if (!j.is_object()) throw std::runtime_error("body is not an object");
    auto it = j.find("data");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("\"data\" is not a list");
      if (!it->empty()) {
        // One input was sent, so only the first item is read.
        const auto& first = (*it)[0];
        if (!first.is_object()) throw std::runtime_error("\"data\" item is not an object");
        auto e = first.find("embedding");
        if (e != first.end() && !e->is_null()) {
          if (!e->is_array()) throw std::runtime_error("\"embedding\" is not a list");
          out.reserve(e->size());
          for (const auto& x : *e) {
            if (!x.is_number()) throw std::runtime_error("\"embedding\" holds a non-number");
            out.push_back(x.get<float>());
          }
        }
      }
    }
  } catch (const std::exception& ex) {
    return base::Fail(std::string("memory embed: decode: ") + ex.what());
  }
  if (out.empty()) return base::Fail("memory embed: endpoint returned no vector");
  return out;
}

// The label binds the entry to its agent; OpenEntry compares it after opening.
base::Result<std::string> SealFor(std::string_view key, std::string_view agent_id, std::string_view text) {
  return seal::Seal(key, text, labelFor(agent_id));
}

base::Result<std::unique_ptr<Service>> Service::New(std::unique_ptr<Store> store, std::unique_ptr<Embedder> embedder,
                                                    std::vector<std::string> keys) {
  // The checks come before anything is moved into the Service. On failure the store and embedder
  // are destroyed, as the caller has already given them up.
  if (!store || !embedder) return base::Fail("memory: store and embedder required");
  if (keys.empty()) return base::Fail("memory: at least one pool key required");
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() != 32) {
      return base::Fail("memory: pool key " + std::to_string(i) + " must be 32 bytes, got " +
                        std::to_string(keys[i].size()));
    }
  }
  std::unique_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->embedder_ = std::move(embedder);
  // Order matters: the first key seals new entries, and all are tried in turn when opening. A new
  // key goes in front, with the old ones kept behind it for as long as their entries must stay
  // readable.
  s->keys_ = std::move(keys);
  return s;
}

Service::~Service() {
  if (!closed_ && store_) (void)store_->Close();
  for (auto& k : keys_) std::fill(k.begin(), k.end(), '\0');
}

base::Status Service::Close() {
  // Set before the store is closed, so the destructor does not close again even if this attempt
  // fails.
  closed_ = true;
  return store_->Close();
}

// Nothing is saved until embedding, sealing and the id have all succeeded, so a failure before
// Save leaves the store untouched. Returns the new entry's id.
base::Result<std::string> Service::Remember(const base::Context& ctx, std::string_view agent_id,
                                            std::string_view scope, std::string_view kind, std::string_view text) {
  if (agent_id.empty()) return base::Fail("memory: agent id required");
  if (text.empty()) return base::Fail("memory: nothing to remember");
  auto vec = embedder_->Embed(ctx, text);
  if (!vec) return base::Wrap(vec.error(), "memory: embed");
  auto sealed = SealFor(keys_.front(), agent_id, text);
  if (!sealed) return base::Wrap(sealed.error(), "memory: seal");
  auto id = newEntryID();
  if (!id) return base::Fail(id.error());
  Entry e;
  e.id = *id;
  e.agent_id = agent_id;
  e.scope = scope;
  e.kind = kind;
  e.created_at = static_cast<int64_t>(::time(nullptr));
  e.origin = origin_;
  e.vector = std::move(*vec);
  e.sealed = std::move(*sealed);
  if (auto st = store_->Save(ctx, e); !st) return base::Fail(st.error());
  return e.id;
}

// Gives nothing both when no key opens the entry and when it belongs to another agent. An entry of
// "b" returned for "a" carries the label "quorvance-memory:b" and is refused although the key
// fits.
std::optional<std::string> Service::OpenEntry(std::string_view sealed, std::string_view agent_id) const {
  std::string want = labelFor(agent_id);
  for (const auto& k : keys_) {
    auto o = seal::Open(k, sealed);
    if (!o) continue;
    // The first key that opens decides: a label for another agent means the
    // entry was moved, and no other key makes it this agent's.
    if (o->label != want) return std::nullopt;
    return std::move(o->plaintext);
  }
  return std::nullopt;
}

base::Result<std::vector<Recalled>> Service::Recall(const base::Context& ctx, std::string_view agent_id,
                                                    std::string_view scope, std::string_view query, int64_t k,
                                                    bool include_long_lived) {
  if (agent_id.empty()) return base::Fail("memory: agent id required");
  auto vec = embedder_->Embed(ctx, query);
  if (!vec) return base::Wrap(vec.error(), "memory: embed");
  Query q;
  q.agent_id = agent_id;
  q.scope = scope;
  q.vector = std::move(*vec);
  q.k = k;
  q.include_long_lived = include_long_lived;
  auto hits = store_->Recall(ctx, q);
  if (!hits) return base::Fail(hits.error());
  std::vector<Recalled> out;
  for (auto& h : *hits) {
    auto text = OpenEntry(h.entry.sealed, agent_id);
    // Skipped without an error. The store has already applied k, so the caller can get fewer than
    // k results even when more entries exist.
    if (!text) continue;
    out.push_back(Recalled{std::move(*text), h.entry.kind, h.entry.scope, h.entry.created_at, h.score});
  }
  return out;
}

base::Result<std::vector<Exported>> Service::Export(const base::Context& ctx, std::string_view agent_id,
                                                    std::string_view scope) {
  if (agent_id.empty()) return base::Fail("memory: agent id required");
  // Listing is an optional interface of a store, found at run time.
  auto* lister = dynamic_cast<Lister*>(store_.get());
  if (!lister) return base::Fail("memory: this store does not support export");
  auto entries = lister->List(ctx, agent_id, scope);
  if (!entries) return base::Fail(entries.error());
  std::vector<Exported> out;
  for (auto& e : *entries) {
    auto text = OpenEntry(e.sealed, agent_id);
    if (!text) continue;
    out.push_back(Exported{e.id, std::move(*text), e.kind, e.scope, e.origin, e.created_at});
  }
  // Newest first. Times are in whole seconds and std::sort is not stable, so entries of the same
  // second come in no fixed order.
  std::sort(out.begin(), out.end(), [](const Exported& a, const Exported& b) { return a.created_at > b.created_at; });
  return out;
}

base::Result<int64_t> Service::Forget(const base::Context& ctx, std::string_view agent_id, std::string_view scope) {
  if (agent_id.empty()) return base::Fail("memory: agent id required");
  // Works without opening anything, so the count can include entries that Recall and Export skip.
  return store_->Forget(ctx, agent_id, scope);
}

float Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different lengths, as after a change of embedder, score 0 instead of failing.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  // A zero vector would otherwise give 0/0, which is NaN.
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

// Keeps the best k hits in order, with 5 standing in for a k below 1. Scores NaN, 0.2 and 0.9 with
// k = 2 leave 0.9 and 0.2. Equal scores, and two NaNs, fall back to the newer entry.
void RankHits(std::vector<Hit>& hits, int64_t k) {
  if (k < 1) k = 5;
  auto better = [](const Hit& a, const Hit& b) {
    // NaN compares false with everything, which would break the strict weak ordering partial_sort
    // requires, so it gets a fixed place at the end.
    bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;  // a number ranks ahead of NaN
    if (!an && a.score != b.score) return a.score > b.score;
    return a.entry.created_at > b.entry.created_at;
  };
  // k is at least 1 here, so the cast cannot turn a negative number into a huge one.
  size_t keep = std::min(hits.size(), static_cast<size_t>(k));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), better);
  hits.resize(keep);
}

}  // namespace quorvance::memory
