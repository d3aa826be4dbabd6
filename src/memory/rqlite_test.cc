/*
 * Exercises the rqlite-backed memory store end to end against fake node processes. FakeNode forks
 * the fake server in a directory of its own and learns its port from a file the server writes.
 * clusterService then wraps OpenRqlite in a Service with a fixed key and the hash embedder, so
 * scores can be worked out by hand. Some tests go below the Service, to the bare store or to plain
 * HTTP queries, to see errors and row counts the Service does not expose.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/subprocess.h"
#include "memory/memory.h"
#include "net/http_client.h"

#include "base/jsonlib.h"

namespace quorvance::memory {
namespace {

const std::string kRqlited = std::string(QV_BINARY_DIR) + "/tests/fakes/rqlited/rqlited";

// One fake cluster node in a directory of its own.
class FakeNode {
 public:
  // The work sits in start() because gtest's ASSERT macros return from the enclosing function,
  // which must therefore be void and cannot be a constructor.
  explicit FakeNode(bool tls = false, std::string ext = "") : ext_(std::move(ext)) { start(tls); }
  // Stops the node and starts it again on the same data, with ext loaded.
  void Restart(std::string ext) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(dir_.Join("data/http.port").c_str());
    // The port file had to go first: start() takes its existence as the sign that the node is
    // listening, so a leftover would give the port of the killed process.
    ext_ = std::move(ext);
    // The node comes back on plain HTTP and asks for port 0 again, so a caller must read url()
    // afresh after a restart.
    start(false);
  }
  void start(bool tls) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("users.json"),
                                      R"([{"username":"mem","password":"pw","perms":["all"]}])"));
    std::vector<std::string> args{kRqlited, "-http-addr", "127.0.0.1:0", "-auth", dir_.Join("users.json"),
                                  "-node-id", "n1"};
    if (tls) {
      auto r = base::RunProcess(base::RunOptions{
          .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", dir_.Join("key.pem"), "-out", dir_.Join("cert.pem"), "-days", "2", "-subj",
                   "/CN=memory-node", "-addext", "subjectAltName=IP:127.0.0.1"},
          .timeout = std::chrono::seconds(60)});
      ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
      args.insert(args.end(), {"-http-cert", dir_.Join("cert.pem"), "-http-key", dir_.Join("key.pem")});
    }
    if (!ext_.empty()) args.insert(args.end(), {"-extensions-path", ext_});
    args.push_back(dir_.Join("data"));
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // These pointers reach into the strings of args, so args must be complete by now. execv
      // needs the null at the end; if it fails, no port file appears and the parent's wait runs
      // out.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Wait for the node to say where it listens (generous: a loaded machine).
    for (int i = 0; i < 6000 && !base::FileExists(dir_.Join("data/http.port")); ++i) {
      // 6000 rounds of 10 ms give the node up to 60 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto port = base::ReadFile(dir_.Join("data/http.port"));
    ASSERT_TRUE(port.has_value());
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + *port;
  }
  // pid_ is still -1 when start() stopped before the fork or the fork failed, and kill(-1) would
  // signal every process the user may signal. Members are destroyed after this body, so the node
  // is reaped before dir_ goes.
  ~FakeNode() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  void SetMode(const std::string& m) { ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("data/mode"), m)); }
  std::string Cert() const { return base::ReadFile(dir_.Join("cert.pem")).value_or(""); }

 private:
  base::TempDir dir_;
  std::string ext_;
  pid_t pid_ = -1;
  std::string url_;
};

// Service::New refuses a key that is not exactly 32 bytes.
const std::string kKey(32, 'k');

// Returns null after a recorded failure, since a function with a return value can only use EXPECT;
// callers assert on the result. The result of Service::New is dereferenced unchecked because its
// arguments here meet all its conditions.
std::unique_ptr<Service> clusterService(const std::string& url, std::vector<std::string> more = {},
                                        const std::string& ca = "") {
  auto st = OpenRqlite(url, "mem", "pw", more, ca);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  if (!st) return nullptr;
  return std::move(*Service::New(std::move(*st), std::make_unique<HashEmbedder>(256), {kKey}));
}

TEST(RqliteStore, SaveRecallExportForgetOverHttps) {
  FakeNode node(true);
  auto svc = clusterService(node.url() + "//", {}, node.Cert());
  ASSERT_TRUE(svc);
  auto bg = base::Context::Background();
  svc->SetOrigin("sess-1");
  ASSERT_TRUE(svc->Remember(bg, "a", "", "fact", "Hello, hello!").has_value());
  ASSERT_TRUE(svc->Remember(bg, "a", "s1", "", "session words").has_value());
  ASSERT_TRUE(svc->Remember(bg, "b", "", "", "hello from b").has_value());

  // Only the long-lived entry of "a" may come back: "session words" is in scope s1, and the other
  // hello belongs to "b".
  auto r = svc->Recall(bg, "a", "", "hello", 5, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text, "Hello, hello!");
  // "Hello, hello!" counts 2 in one bucket and is scaled to 1, the same vector as the query
  // "hello", so the cosine is 1.
  EXPECT_FLOAT_EQ((*r)[0].score, 1.0f);
  EXPECT_EQ(svc->Recall(bg, "a", "s1", "words", 5, true)->size(), 2u);
  auto ex = svc->Export(bg, "a", "");
  ASSERT_EQ(ex->size(), 1u);
  EXPECT_EQ((*ex)[0].origin, "sess-1");
  // 16 random bytes written as hex.
  EXPECT_EQ((*ex)[0].id.size(), 32u);

  // A second opening finds the columns there and still works.
  auto again = clusterService(node.url(), {}, node.Cert());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Forget(bg, "a", kAllScopes), 2);
  // An empty query embeds to a zero vector, which is no error. The next line shows that entries
  // are still returned for it.
  EXPECT_TRUE(again->Recall(bg, "a", "s1", "", 5, true)->empty());
  EXPECT_EQ(again->Recall(bg, "b", "", "", 5, false)->size(), 1u);

  // Without the cluster's certificate the node is not trusted.
  EXPECT_FALSE(OpenRqlite(node.url(), "mem", "pw", {}).has_value());
}

// The two nodes have separate data, so an answer also tells which node was reached.
TEST(RqliteStore, NodeFailuresAndRefusals) {
  FakeNode n1, n2;
  auto bg = base::Context::Background();
  // A node refusing connections is passed over.
  auto svc = clusterService("http://127.0.0.1:1", {n2.url(), " ", n2.url() + "/"});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Remember(bg, "a", "", "", "kept on n2").has_value());
  EXPECT_EQ(svc->Recall(bg, "a", "", "kept", 5, false)->size(), 1u);

  // A 400 stops at the node that gave it.
  ASSERT_TRUE(clusterService(n1.url(), {n2.url()}));
  auto st = OpenRqlite(n1.url(), "mem", "pw", {n2.url()});
  ASSERT_TRUE(st.has_value());
  auto store = std::move(*st);
  n1.SetMode("400");
  Query q{.agent_id = "a", .scope = "", .vector = {}, .k = 5, .include_long_lived = false};
  auto hits = store->Recall(bg, q);
  // n2 is healthy here, so a store that moved on after the 400 would have succeeded.
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().message(), "rqlite /db/query: 400 Bad Request");

  // A 503 moves on; when every node fails, the last error stands.
  n1.SetMode("503");
  EXPECT_TRUE(store->Recall(bg, q).has_value());
  n2.SetMode("503");
  n1.SetMode("503");
  EXPECT_EQ(store->Recall(bg, q).error().message(), "rqlite /db/query: 503 Service Unavailable");

  // Wrong credentials are refused at the schema step.
  n1.SetMode("");
  auto bad = OpenRqlite(n1.url(), "mem", "wrong", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "memory: rqlite schema: rqlite /db/execute?transaction: 401 Unauthorized");
  EXPECT_EQ(OpenRqlite("", "", "", {}).error().message(), "memory: rqlite schema: rqlite: no reachable node");
}

const std::string kVec0 = std::string(QV_SOURCE_DIR) + "/tests/node_modules/sqlite-vec-linux-x64/vec0.so";

// Returns -1 when the request fails or the reply has no values, which cannot be confused with a
// real count. For "memory" the body is [["SELECT count(*) FROM memory"]]; the name is pasted in
// unescaped, so pass plain table names.
int64_t countRows(const std::string& url, const std::string& table) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url + "/db/query";
  req.body = R"([["SELECT count(*) FROM )" + table + R"("]])";
  req.headers["Authorization"] = "Basic bWVtOnB3";  // mem:pw
  auto r = net::Do(req);
  if (!r || r->status != 200) return -1;
  auto j = nlohmann::json::parse(r->body);
  if (!j["results"][0].contains("values")) return -1;
  return j["results"][0]["values"][0][0].get<int64_t>();
}

TEST(RqliteStore, VectorSearchWithTheExtension) {
  if (!base::FileExists(kVec0)) GTEST_SKIP() << "sqlite-vec not installed under tests/node_modules";
  FakeNode node;
  auto bg = base::Context::Background();
  // Saved before the node had the extension: no vector row.
  ASSERT_TRUE(clusterService(node.url())->Remember(bg, "a", "", "", "older hello note").has_value());
  node.Restart(kVec0);
  auto svc = clusterService(node.url());
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Remember(bg, "a", "", "", "Hello, hello!").has_value());
  ASSERT_TRUE(svc->Remember(bg, "a", "s1", "", "session hello").has_value());
  EXPECT_EQ(countRows(node.url(), "memory_vec"), 3);  // the older entry was backfilled

  // An entry of another dimension gets no vector row and is still recalled.
  Entry odd;
  // Built by hand and saved through the store, because Remember would give it a 256-dimension
  // vector.
  odd.id = std::string(32, 'd');
  odd.agent_id = "a";
  odd.vector = {1, 0, 0};
  // Sealed with the service's key and the agent's label; otherwise Recall would silently drop the
  // hit.
  odd.sealed = *SealFor(kKey, "a", "odd one");
  ASSERT_TRUE(svc->store().Save(bg, odd).has_value());
  EXPECT_EQ(countRows(node.url(), "memory_vec"), 3);

  auto r = svc->Recall(bg, "a", "", "hello", 10, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The three long-lived entries; "session hello" stays out until s1 is asked for below, which
  // makes four.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].text, "Hello, hello!");
  EXPECT_NEAR((*r)[0].score, 1.0f, 1e-5);
  // Three words against one: with separate buckets the cosine is 1/√3, about 0.58, behind the
  // exact match.
  EXPECT_EQ((*r)[1].text, "older hello note");
  EXPECT_EQ((*r)[2].text, "odd one");
  EXPECT_EQ(svc->Recall(bg, "a", "s1", "hello", 10, true)->size(), 4u);

  EXPECT_EQ(*svc->Forget(bg, "a", "s1"), 1);
  EXPECT_EQ(countRows(node.url(), "memory_vec"), 2);
  // Three entries go though only two had vector rows, as the odd one counts too.
  EXPECT_EQ(*svc->Forget(bg, "a", kAllScopes), 3);
  EXPECT_EQ(countRows(node.url(), "memory_vec"), 0);
  EXPECT_EQ(countRows(node.url(), "memory"), 0);
}

TEST(RqliteStore, VectorRowIDs) {
  // FNV-1a 64 from the store's start value, low 53 bits.
  EXPECT_EQ(VectorRowID(""), static_cast<int64_t>(1469598103934665603ull & 9007199254740991ull));
  // One byte means one XOR and one multiply, wrapping modulo 2^64 before the mask. The mask also
  // keeps the value positive as int64_t.
  EXPECT_EQ(VectorRowID("a"), static_cast<int64_t>(((1469598103934665603ull ^ 'a') * 1099511628211ull) &
                                                   9007199254740991ull));
}

}  // namespace
}  // namespace quorvance::memory
