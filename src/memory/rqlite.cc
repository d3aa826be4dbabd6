/*
 * Keeps entries in a SQL table on rqlite nodes over HTTP and, when every node has the vector
 * extension, copies their vectors into memory_vec for nearest-neighbour search. Statements are
 * encoded as JSON and go through post, which starts at the node that answered last and moves on
 * when one fails. The memory table is the record; memory_vec is an aid whose failures are dropped,
 * and Recall then scores rows in the client. Open has to run before other calls, as it creates the
 * schema and decides whether vector search is used.
 */
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "memory/memory.h"
#include "net/http_client.h"

namespace quorvance::memory {

namespace {

// Cluster answers beyond this are refused rather than buffered.
constexpr size_t kMaxClusterAnswer = size_t{16} << 20;

using Param = std::variant<std::string, int64_t>;
// One statement; params fill its question marks in order. Text and integers stay distinct so each
// reaches the database as its own type.
struct Stmt {
  std::string sql;
  std::vector<Param> params;
};

// Only the first result is read, so a statement whose outcome matters is sent alone. The one batch
// of two, in Save, has its outcome ignored.
struct Answer {
  bool has_results = false;
  std::string error;  // of the first result
  int64_t rows_affected = 0;
  std::vector<nlohmann::json> rows;  // of the first result
};

// Builds one array per statement, text first and parameters after it, such as [["DELETE FROM
// memory_vec WHERE vid = ?",7]].
std::string encodeStmts(const std::vector<Stmt>& stmts) {
  std::string out = "[";
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    base::AppendJsonString(out, stmts[i].sql);
    for (const auto& p : stmts[i].params) {
      out.push_back(',');
      if (auto* s = std::get_if<std::string>(&p)) {
        base::AppendJsonString(out, *s);
      } else {
        out += std::to_string(std::get<int64_t>(p));
      }
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

base::Result<Answer> decodeAnswer(std::string_view body) {
  Answer a;
  // Checked before parsing, so a deeply nested answer is refused before a tree is built from it.
  if (!base::JsonNestingWithin(body, 16)) return base::Fail("rqlite: answer nests too deep");
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Fail("rqlite: answer is not an object");
    auto res = j.find("results");
    // An answer without results is no error here. Forget counts it as 0 rows, while vecRecall
    // gives up and lets the full scan run.
    if (res == j.end() || !res->is_array() || res->empty()) return a;
    a.has_results = true;
    const auto& first = (*res)[0];
    if (!first.is_object()) return base::Fail("rqlite: result is not an object");
    if (auto e = first.find("error"); e != first.end() && e->is_string()) a.error = e->get<std::string>();
    if (auto r = first.find("rows_affected"); r != first.end() && r->is_number_integer()) {
      a.rows_affected = r->get<int64_t>();
    }
    if (auto v = first.find("values"); v != first.end() && v->is_array()) {
      for (auto& row : *v) {
        if (row.is_array()) a.rows.push_back(row);
      }
    }
  } catch (const std::exception& ex) {
    return base::Fail(std::string("rqlite: decode: ") + ex.what());
  }
  return a;
}

// No vector becomes the text null, which the backfill in ensureVecTable filters out and vectorAt
// reads back as empty.
std::string vectorText(const std::vector<float>& v) {
  if (v.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    AppendFloat(out, v[i]);
  }
  out.push_back(']');
  return out;
}

// A missing column, SQL null or other type reads as empty text, so short rows need no check of
// their own.
std::string textAt(const nlohmann::json& row, size_t i) {
  return i < row.size() && row[i].is_string() ? row[i].get<std::string>() : std::string();
}
int64_t intAt(const nlohmann::json& row, size_t i) {
  if (i >= row.size()) return 0;
  if (row[i].is_number_integer()) return row[i].get<int64_t>();
  if (row[i].is_number_float()) {
    double d = row[i].get<double>();
    // 9.2e18 lies just under the int64 limit of about 9.22e18; casting a larger double would be
    // undefined.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}
std::vector<float> vectorAt(const nlohmann::json& row, size_t i) {
  std::vector<float> v;
  std::string t = textAt(row, i);
  if (t.empty() || !base::JsonNestingWithin(t, 2)) return v;
  try {
    auto j = nlohmann::json::parse(t);
    if (!j.is_array()) return v;
    for (const auto& x : j) {
      // One bad element voids the whole vector, since skipping it would shift the components after
      // it.
      if (!x.is_number()) return {};
      v.push_back(x.get<float>());
    }
  } catch (const std::exception&) {
    return {};
  }
  return v;
}
// Text that is not valid Base64 gives an empty envelope instead of an error, so one bad row does
// not fail the whole read.
std::string sealedAt(const nlohmann::json& row, size_t i) {
  auto raw = base::Base64Decode(textAt(row, i));
  return raw ? *raw : std::string();
}

// Rows of (scope, kind, created_at, vector, sealed), scored in the client
// against the query's vector.
void appendScored(const std::vector<nlohmann::json>& rows, const Query& q, std::vector<Hit>& hits) {
  for (const auto& row : rows) {
    if (row.size() < 5) continue;
    Hit h;
    // The agent comes from the query, whose statement already filtered on it; the entry's id is
    // not selected and stays empty.
    h.entry.agent_id = q.agent_id;
    h.entry.scope = textAt(row, 0);
    h.entry.kind = textAt(row, 1);
    h.entry.created_at = intAt(row, 2);
    h.entry.vector = vectorAt(row, 3);
    h.entry.sealed = sealedAt(row, 4);
    h.score = Cosine(q.vector, h.entry.vector);
    hits.push_back(std::move(h));
  }
}

// Request paths begin with a slash, so a trailing one here would be doubled; trimming also makes
// "n1/" and "n1" count as one node.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

class RqliteStore : public Store, public Lister {
 public:
  RqliteStore(std::vector<std::string> nodes, std::string user, std::string pass, std::string ca_pem)
      : nodes_(std::move(nodes)), user_(std::move(user)), pass_(std::move(pass)), ca_pem_(std::move(ca_pem)) {}

  base::Status Open(const base::Context& ctx) {
    auto st = exec(ctx, {{"CREATE TABLE IF NOT EXISTS memory (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, "
                          "scope TEXT NOT NULL DEFAULT '', kind TEXT, created_at INTEGER, vector TEXT, sealed TEXT)",
                          {}}});
    // Only the table itself is required. The statements after it may fail without stopping the
    // open.
    if (!st) return base::Wrap(st.error(), "memory: rqlite schema");
    // SQLite cannot add a column conditionally, so on later opens the ALTERs fail and are ignored.
    // Each goes out alone because exec runs a batch as a transaction, and the vid index must
    // follow its column.
    for (const char* sql : {"CREATE INDEX IF NOT EXISTS memory_pool ON memory(agent_id, scope)",
                            "ALTER TABLE memory ADD COLUMN vid INTEGER",
                            "CREATE INDEX IF NOT EXISTS memory_vid ON memory(vid)",
                            "ALTER TABLE memory ADD COLUMN origin TEXT"}) {
      (void)exec(ctx, {{sql, {}}});
    }
    bool all = !nodes_.empty();
    // Writes reach every node and failover may send a search to any of them, so one node without
    // the extension rules it out. After the first miss the rest are not asked.
    for (const auto& n : nodes_) all = all && nodeHasVec(ctx, n);
    std::lock_guard lk(vec_mu_);
    vec_ready_ = all;
    return base::Ok();
  }

  base::Status Close() override { return base::Ok(); }

  base::Status Save(const base::Context& ctx, const Entry& e) override {
    if (e.id.empty() || e.agent_id.empty()) return base::Fail("memory: entry needs id + agent id");
    int64_t vid = VectorRowID(e.id);
    std::string vec = vectorText(e.vector);
    auto st = exec(ctx, {{"INSERT OR REPLACE INTO memory (id, agent_id, scope, kind, created_at, vector, sealed, vid, "
                          "origin) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {e.id, e.agent_id, e.scope, e.kind, e.created_at, vec, base::Base64Encode(e.sealed), vid,
                           e.origin}}});
    if (!st) return st;
    // The entry is stored by now, so a failure here still returns Ok and vecRecall finds the entry
    // through its last query. The delete comes first because saving an id again gives the same
    // vid, the table's primary key.
    if (ensureVecTable(ctx, static_cast<int>(e.vector.size()))) {
      (void)exec(ctx, {{"DELETE FROM memory_vec WHERE vid = ?", {vid}},
                       {"INSERT INTO memory_vec (vid, agent_id, scope, embedding) VALUES (?, ?, ?, ?)",
                        {vid, e.agent_id, e.scope, vec}}});
    }
    return base::Ok();
  }

  base::Result<std::vector<Hit>> Recall(const base::Context& ctx, const Query& q) override {
    int64_t k = q.k < 1 ? 5 : q.k;
    bool vec;
    {
      // The flag is copied so that the lock is not held during the requests.
      std::lock_guard lk(vec_mu_);
      vec = vec_ready_;
    }
    if (vec && !q.vector.empty()) {
      // An empty optional means the vector search failed; the scan below then answers instead.
      if (auto hits = vecRecall(ctx, q, k)) return std::move(*hits);
    }
    std::string sql = "SELECT scope, kind, created_at, vector, sealed FROM memory WHERE agent_id = ? AND (scope = ?";
    // An empty scope is already the long-lived one, so the extra condition would add nothing.
    sql += (q.include_long_lived && !q.scope.empty()) ? " OR scope = '')" : ")";
    // The column order must match what appendScored reads by position.
    auto a = query(ctx, {{sql, {q.agent_id, q.scope}}});
    if (!a) return base::Fail(a.error());
    std::vector<Hit> hits;
    appendScored(a->rows, q, hits);
    RankHits(hits, k);
    return hits;
  }

  base::Result<int64_t> Forget(const base::Context& ctx, std::string_view agent_id, std::string_view scope) override {
    bool all = scope == kAllScopes;
    Stmt main = all ? Stmt{"DELETE FROM memory WHERE agent_id = ?", {std::string(agent_id)}}
                    : Stmt{"DELETE FROM memory WHERE agent_id = ? AND scope = ?",
                           {std::string(agent_id), std::string(scope)}};
    // Uses post and not exec because the number of deleted rows is needed.
    auto resp = post(ctx, "/db/execute?transaction", {main});
    if (!resp) return base::Fail(resp.error());
    if (!resp->has_results) return int64_t{0};
    if (!resp->error.empty()) return base::Fail("rqlite: " + resp->error);
    // Vector rows go only once the entries themselves are known gone: a
    // failed delete must not leave entries that vector search cannot find.
    bool vec;
    {
      std::lock_guard lk(vec_mu_);
      vec = vec_ready_;
    }
    if (vec) {
      Stmt v = all ? Stmt{"DELETE FROM memory_vec WHERE agent_id = ?", {std::string(agent_id)}}
                   : Stmt{"DELETE FROM memory_vec WHERE agent_id = ? AND scope = ?",
                          {std::string(agent_id), std::string(scope)}};
      (void)exec(ctx, {v});
    }
    return resp->rows_affected;
  }

  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view agent_id,
                                        std::string_view scope) override {
    // The vector is not selected, so listed entries have an empty one.
    auto a = query(ctx, {{"SELECT id, scope, kind, created_at, sealed, origin FROM memory WHERE agent_id = ? AND "
                          "scope = ?",
                          {std::string(agent_id), std::string(scope)}}});
    if (!a) return base::Fail(a.error());
    std::vector<Entry> out;
    for (const auto& row : a->rows) {
      // A row of five columns is accepted; its origin then reads as empty.
      if (row.size() < 5) continue;
      Entry e;
      e.id = textAt(row, 0);
      e.agent_id = agent_id;
      e.scope = textAt(row, 1);
      e.kind = textAt(row, 2);
      e.created_at = intAt(row, 3);
      e.sealed = sealedAt(row, 4);
      e.origin = textAt(row, 5);
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  net::HttpRequest request(const std::string& url, std::string body, const base::Context& ctx) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(body);
    req.headers["Content-Type"] = "application/json";
    // Either one being set is enough to send the header.
    if (!user_.empty() || !pass_.empty()) {
      req.headers["Authorization"] = "Basic " + base::Base64Encode(user_ + ":" + pass_);
    }
    // Set for each request, so a call that tries several nodes can wait this long at each.
    req.timeout = std::chrono::seconds(20);
    req.max_response_bytes = kMaxClusterAnswer;
    req.ca_pem = ca_pem_;
    // Holds ctx by reference, so the request must not outlive the call it was made for.
    req.cancelled = [&ctx] { return ctx.Done(); };
    return req;
  }

  // Tries each node at most once. A write whose answer was lost is sent again to the next node, so
  // statements passed here must bear being run twice.
  base::Result<Answer> post(const base::Context& ctx, const std::string& path, const std::vector<Stmt>& stmts) {
    std::string body = encodeStmts(stmts);
    size_t start;
    {
      std::lock_guard lk(node_mu_);
      start = last_;
    }
    base::Error last_err("rqlite: no reachable node");
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // With three nodes and a start of 2 the order is 2, 0, 1.
      size_t n = (start + i) % nodes_.size();
      auto resp = net::Do(request(nodes_[n] + path, body, ctx));
      if (!resp) {
        last_err = resp.error();
        continue;
      }
      // A 5xx counts as this node's trouble and the next is tried; other codes outside 2xx, such
      // as 401, end the call at once.
      if (resp->status >= 500) {
        last_err = base::Error("rqlite " + path + ": " + HttpStatusText(resp->status));
        continue;
      }
      if (resp->status >= 200 && resp->status <= 299) {
        {
          std::lock_guard lk(node_mu_);
          last_ = n;
        }
        return decodeAnswer(resp->body);
      }
      return base::Fail("rqlite " + path + ": " + HttpStatusText(resp->status));
    }
    return base::Fail(last_err);
  }

  // A statement can fail inside a 2xx answer, so the error text in the body is checked as well as
  // the request.
  base::Status exec(const base::Context& ctx, const std::vector<Stmt>& stmts) {
    auto a = post(ctx, "/db/execute?transaction", stmts);
    if (!a) return base::Fail(a.error());
    if (!a->error.empty()) return base::Fail("rqlite: " + a->error);
    return base::Ok();
  }

  base::Result<Answer> query(const base::Context& ctx, const std::vector<Stmt>& stmts) {
    auto a = post(ctx, "/db/query", stmts);
    if (!a) return a;
    if (!a->error.empty()) return base::Fail("rqlite: " + a->error);
    return a;
  }

  // With level=none the node answers from its own copy without asking the leader, so the result
  // tells about this node. post is not used, as it could move on to another one.
  bool nodeHasVec(const base::Context& ctx, const std::string& node) {
    auto resp = net::Do(request(node + "/db/query?level=none", encodeStmts({{"SELECT vec_version()", {}}}), ctx));
    if (!resp || resp->status < 200 || resp->status > 299) return false;
    try {
      auto j = nlohmann::json::parse(resp->body);
      const auto& res = j.at("results");
      if (!res.is_array() || res.size() != 1) return false;
      if (auto e = res[0].find("error"); e != res[0].end() && e->is_string() && !e->get<std::string>().empty()) {
        return false;
      }
      auto v = res[0].find("values");
      return v != res[0].end() && v->is_array() && v->size() == 1;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool ensureVecTable(const base::Context& ctx, int dim) {
    // Held through the creation and the backfill, so parallel saves wait and only one of them does
    // the work.
    std::lock_guard lk(vec_mu_);
    if (!vec_ready_ || dim <= 0) return false;
    if (vec_dim_ == dim) return true;
    // The table has one fixed width. After a first vector of 256 components, one of 1536 gets no
    // row here and is left to client-side scoring.
    if (vec_dim_ != 0) return false;
    std::string sql =
        "CREATE VIRTUAL TABLE IF NOT EXISTS memory_vec USING vec0(\n\t\tvid integer primary key, agent_id text "
        "partition key, scope text,\n\t\tembedding float[" +
        std::to_string(dim) + "] distance_metric=cosine)";
    if (!exec(ctx, {{sql, {}}})) {
      // Turns vector search off for as long as this store lives; only Open sets the flag.
      vec_ready_ = false;
      return false;
    }
    vec_dim_ = dim;
    // Entries saved before the table existed (or before the extension was
    // loaded) get their rows now, so vector recall can find them.
    (void)exec(ctx, {{"INSERT INTO memory_vec (vid, agent_id, scope, embedding) SELECT vid, agent_id, scope, vector "
                      "FROM memory WHERE vid IS NOT NULL AND vector IS NOT NULL AND vector != 'null' AND "
                      "json_array_length(vector) = ? AND vid NOT IN (SELECT vid FROM memory_vec)",
                      {int64_t{dim}}}});
    return true;
  }

  // Finds the nearest vids in each scope, loads their entries, then adds entries that have no
  // vector row. Returns nothing when either of the first two steps fails, so Recall can scan
  // instead.
  std::optional<std::vector<Hit>> vecRecall(const base::Context& ctx, const Query& q, int64_t k) {
    std::vector<std::string> scopes{q.scope};
    if (q.include_long_lived && !q.scope.empty()) scopes.push_back("");
    std::string vec = vectorText(q.vector);
    std::unordered_map<int64_t, double> best;
    for (const auto& scope : scopes) {
      // Each scope may return up to k rows, so two scopes can yield 2k candidates until RankHits
      // cuts them. k is an integer written into the text; the other values are bound.
      auto a = query(ctx, {{"SELECT vid, distance FROM memory_vec WHERE embedding MATCH ? AND k = " +
                                std::to_string(k) + " AND agent_id = ? AND scope = ?",
                            {vec, q.agent_id, scope}}});
      if (!a || !a->has_results) return std::nullopt;
      for (const auto& row : a->rows) {
        if (row.size() < 2) continue;
        int64_t vid = intAt(row, 0);
        double d = row[1].is_number() ? row[1].get<double>() : 0;
        // Should a vid turn up twice, the smaller distance is kept.
        auto [it, fresh] = best.emplace(vid, d);
        if (!fresh && d < it->second) it->second = d;
      }
    }
    std::vector<Hit> hits;
    if (!best.empty()) {
      std::string ids;
      for (const auto& [vid, d] : best) {
        if (!ids.empty()) ids.push_back(',');
        ids += std::to_string(vid);
      }
      // A vector row left behind by a deleted entry matches nothing here and drops out.
      auto a = query(ctx, {{"SELECT vid, scope, kind, created_at, sealed FROM memory WHERE agent_id = ? AND vid IN (" +
                                ids + ")",
                            {q.agent_id}}});
      if (!a || !a->has_results) return std::nullopt;
      for (const auto& row : a->rows) {
        if (row.size() < 5) continue;
        Hit h;
        h.entry.agent_id = q.agent_id;
        h.entry.scope = textAt(row, 1);
        h.entry.kind = textAt(row, 2);
        h.entry.created_at = intAt(row, 3);
        h.entry.sealed = sealedAt(row, 4);
        auto it = best.find(intAt(row, 0));
        // Turns cosine distance into the similarity Cosine gives: 0.2 becomes 0.8. A vid without a
        // known distance scores 0.
        h.score = static_cast<float>(1.0 - (it == best.end() ? 1.0 : it->second));
        hits.push_back(std::move(h));
      }
    }
    // Entries of these scopes still without a vector row (saved before the
    // extension was loaded, or whose row failed) are scored here.
    std::string sql =
        "SELECT scope, kind, created_at, vector, sealed FROM memory WHERE agent_id = ? AND (scope = ?";
    sql += scopes.size() > 1 ? " OR scope = '')" : ")";
    sql += " AND (vid IS NULL OR vid NOT IN (SELECT vid FROM memory_vec))";
    auto rest = query(ctx, {{sql, {q.agent_id, q.scope}}});
    // If this query fails, the hits already found are still returned.
    if (rest) appendScored(rest->rows, q, hits);
    // Both kinds of hit carry a cosine similarity, so they can be ranked together.
    RankHits(hits, k);
    return hits;
  }

  // Fixed at construction, so these are read without a lock.
  const std::vector<std::string> nodes_;
  const std::string user_, pass_, ca_pem_;
  // ensureVecTable takes this lock inside post while holding vec_mu_. Taking vec_mu_ while holding
  // this one could deadlock.
  std::mutex node_mu_;
  size_t last_ = 0;  // guarded by node_mu_
  std::mutex vec_mu_;
  bool vec_ready_ = false;  // guarded by vec_mu_
  // 0 until this store has created or confirmed the table.
  int vec_dim_ = 0;         // guarded by vec_mu_
};

}  // namespace

int64_t VectorRowID(std::string_view id) {
  uint64_t h = 1469598103934665603ull;
  // The multiplication wraps modulo 2^64 by design. Stored vids come from this exact loop and
  // start value, so changing either would part old vector rows from their entries.
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The mask is 2^53 - 1, so the id is never negative and a double holds it exactly; intAt can
  // therefore recover it from a floating-point number.
  return static_cast<int64_t>(h & 9007199254740991ull);
}

base::Result<std::unique_ptr<Store>> OpenRqlite(const std::string& url, const std::string& user,
                                                const std::string& password, const std::vector<std::string>& more,
                                                const std::string& ca_pem) {
  std::vector<std::string> nodes;
  std::set<std::string> seen;
  // Drops blank and repeated URLs but keeps the order given, so the main URL is the first one
  // tried.
  auto add = [&](std::string u) {
    u = trimSlashes(std::string(base::TrimSpace(u)));
    if (u.empty() || !seen.insert(u).second) return;
    nodes.push_back(std::move(u));
  };
  add(url);
  for (const auto& m : more) add(m);
  auto s = std::make_unique<RqliteStore>(std::move(nodes), user, password, ca_pem);
  auto bg = base::Context::Background();
  // Makes its requests before returning: with no reachable node, or a table that cannot be
  // created, no store is handed out.
  if (auto st = s->Open(bg); !st) return base::Fail(st.error());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace quorvance::memory
