/*
 * Runs the memory service end to end over the local file store with hash embeddings, then checks
 * ranking, JSON encoding, the client config decoders and the HTTP embedder on their own. Most
 * service tests write through one instance and read through another opened on the same path, so
 * what they see has been through the file. Expected error texts, hash positions and JSON bytes are
 * written out literally, so a change to the stored format or a message fails here. One test forks
 * processes that share a file, and the embedder test talks to an in-process HTTP server on its own
 * thread.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "memory/clientcfg.h"
#include "memory/memory.h"

namespace quorvance::memory {
namespace {

// The context is a function-local static because callers receive a reference to it, which must
// stay valid after this returns.
const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// The length matters: Service::New is expected to refuse 31 and 33 bytes.
std::string key(char c) { return std::string(32, c); }

// Opens the path afresh on each call, so two calls with one path share only the file. EXPECT is
// used because ASSERT can return only from a void function.
std::unique_ptr<Service> service(const std::string& path, std::vector<std::string> keys) {
  auto st = OpenLocal(path);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto s = Service::New(std::move(*st), std::make_unique<HashEmbedder>(256), std::move(keys));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

TEST(MemoryService, NewRefusesBadArguments) {
  struct Case {
    bool store, embedder;
    std::vector<std::string> keys;
    // In the last case the third key is bad as well, yet the message names key 1: keys are checked
    // in order and the first bad one is reported.
    std::string want;
  } cases[] = {
      {false, true, {key('a')}, "memory: store and embedder required"},
      {true, false, {key('a')}, "memory: store and embedder required"},
      {true, true, {}, "memory: at least one pool key required"},
      {true, true, {std::string(31, 'a')}, "memory: pool key 0 must be 32 bytes, got 31"},
      {true, true, {key('a'), std::string(33, 'b'), ""}, "memory: pool key 1 must be 32 bytes, got 33"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Store> st;
    if (c.store) st = std::move(*OpenLocal(""));
    std::unique_ptr<Embedder> em;
    if (c.embedder) em = std::make_unique<HashEmbedder>(8);
    auto s = Service::New(std::move(st), std::move(em), c.keys);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(MemoryService, HashEmbedderFoldsCaseAndSplitsOnNonWords) {
  HashEmbedder h(256);
  auto v = h.Embed(bg(), "Hello, hello!");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 256u);
  // Both words fold to "hello" and add to one component, so the count of 2 becomes exactly 1 after
  // normalising.
  EXPECT_EQ((*v)[171], 1.0f);
  // Text without any word character has no length to divide by; the vector has to stay zero rather
  // than turn into NaN.
  for (const char* t : {"", "?!, ... --"}) {
    auto z = h.Embed(bg(), t);
    for (float f : *z) ASSERT_EQ(f, 0.0f) << t;
  }
  // Letters and numbers of any script are word characters; case folds.
  EXPECT_EQ(Tokenize("ÄPFEL über-9 Ω٣x"), (std::vector<std::string>{"äpfel", "über", "9", "ω٣x"}));
  // Pinned: a non-ASCII token lands where its UTF-8 bytes hash.
  auto u = h.Embed(bg(), "Über");
  // Stays -1 if no component is exactly 1, which would mean the word was split into several
  // tokens.
  int hot = -1;
  for (int i = 0; i < 256; ++i) {
    if ((*u)[i] == 1.0f) hot = i;
  }
  // With 256 components the low byte of the hash gives the position: 0xcf is 207.
  EXPECT_EQ(hot, 207);  // FNV-1a of "über" is 0x7ba3e4cf
}

TEST(MemoryService, RememberAndRecallThroughTheLocalFile) {
  base::TempDir dir;
  // Neither "memory" nor "sub" exists yet, so the first save has to create both levels.
  std::string path = dir.Join("memory/sub/agent-1.json");
  auto s = service(path, {key('a')});
  s->SetOrigin("sess-9");
  auto id = s->Remember(bg(), "agent-1", "", "fact", "Hello, hello!");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat sb{};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The folders it made, parents included, are private.
  for (const std::string& d : {base::DirName(path), dir.Join("memory")}) {
    ASSERT_EQ(::stat(d.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u) << d;
  }
  auto text = base::ReadFile(path);
  EXPECT_EQ(text->front(), '[');
  EXPECT_EQ(text->back(), ']');
  // The file is one compact array with no newline, not even at its end.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // The text must not be readable on disk, while the origin is stored in the clear.
  EXPECT_EQ(text->find("Hello"), std::string::npos);
  EXPECT_NE(text->find("\"origin\":\"sess-9\""), std::string::npos);

  auto r = s->Recall(bg(), "agent-1", "", "hello", 5, false);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text, "Hello, hello!");
  EXPECT_EQ((*r)[0].kind, "fact");
  // Query and entry both reduce to the single token "hello", so their vectors are equal and the
  // cosine is 1.
  EXPECT_FLOAT_EQ((*r)[0].score, 1.0f);
  // The 42 characters pin the member order and stop inside the third name, before the time, which
  // differs on each run.
  EXPECT_EQ(EncodeRecalled(*r).substr(0, 42), R"([{"text":"Hello, hello!","kind":"fact","cr)");
}

TEST(MemoryService, KeysOpenInOrderAndLabelsBindTheAgent) {
  base::TempDir dir;
  std::string path = dir.Join("m.json");
  // The temporary service is gone at the end of this statement; the next lines depend on the file
  // alone.
  ASSERT_TRUE(service(path, {key('A')})->Remember(bg(), "x", "", "", "pool A memory").has_value());
  // Key B fails to open the entry and key A, tried after it, succeeds.
  EXPECT_EQ(service(path, {key('B'), key('A')})->Recall(bg(), "x", "", "memory", 5, false)->size(), 1u);
  // An entry no key opens is left out; the call itself still succeeds.
  EXPECT_TRUE(service(path, {key('B')})->Recall(bg(), "x", "", "memory", 5, false)->empty());
  EXPECT_EQ(EncodeRecalled({}), "[]");

  // The same envelope filed under another agent opens but is not theirs.
  auto entries = DecodeEntries(*base::ReadFile(path));
  ASSERT_EQ(entries->size(), 1u);
  Entry moved = (*entries)[0];
  // A new id keeps the copy apart from the original, which x must still be able to export below.
  moved.id = std::string(32, 'f');
  moved.agent_id = "y";
  auto s = service(path, {key('A'), key('B')});
  // Saving through the store goes past Remember, so the envelope stays sealed for x while the row
  // says y.
  ASSERT_TRUE(s->store().Save(bg(), moved).has_value());
  EXPECT_TRUE(s->Recall(bg(), "y", "", "memory", 5, false)->empty());
  EXPECT_TRUE(s->Export(bg(), "y", "")->empty());
  EXPECT_EQ(s->Export(bg(), "x", "")->size(), 1u);
}

TEST(MemoryService, EmptyArgumentsAreRefusedInOrder) {
  auto s = service("", {key('a')});
  // Agent id and text are both empty here; the agent id is the one reported.
  EXPECT_EQ(s->Remember(bg(), "", "", "", "").error().message(), "memory: agent id required");
  EXPECT_EQ(s->Remember(bg(), "a", "", "", "").error().message(), "memory: nothing to remember");
  EXPECT_EQ(s->Recall(bg(), "", "", "q", 1, false).error().message(), "memory: agent id required");
  EXPECT_EQ(s->Export(bg(), "", "").error().message(), "memory: agent id required");
  EXPECT_EQ(s->Forget(bg(), "", "").error().message(), "memory: agent id required");
}

TEST(LocalStore, ScopesForgetAndRanking) {
  base::TempDir dir;
  std::string path = dir.Join("m.json");
  auto s = service(path, {key('k')});
  // Seven entries exceed the default limit of five, so the recall with k 0 below has something to
  // cut.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(s->Remember(bg(), "a", "", "", "long " + std::to_string(i)).has_value());
  ASSERT_TRUE(s->Remember(bg(), "a", "s1", "", "session one").has_value());
  ASSERT_TRUE(s->Remember(bg(), "b", "", "", "other agent").has_value());

  // An empty query scores all zero; k 0 means 5.
  EXPECT_EQ(s->Recall(bg(), "a", "", "", 0, false)->size(), 5u);
  EXPECT_EQ(s->Recall(bg(), "a", "s1", "session", 10, false)->size(), 1u);
  // One session entry plus seven long-lived ones makes eight, below the limit of ten.
  auto both = s->Recall(bg(), "a", "s1", "session", 10, true);
  EXPECT_EQ(both->size(), 8u);
  EXPECT_EQ((*both)[0].text, "session one");

  // Forgetting nothing must not rewrite the file. The inode is compared too, since a file replaced
  // by rename could carry the same time on a coarse clock.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(*s->Forget(bg(), "a", "nope"), 0);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  EXPECT_EQ(*s->Forget(bg(), "a", "s1"), 1);
  // The session entry is already gone, leaving the seven; agent b's entry must survive, as the
  // reopened file shows next.
  EXPECT_EQ(*s->Forget(bg(), "a", kAllScopes), 7);
  EXPECT_EQ(service(path, {key('k')})->Recall(bg(), "b", "", "", 5, false)->size(), 1u);
}

TEST(LocalStore, CosineAndRankEdges) {
  // Empty, unequal and zero-length vectors all score 0 instead of dividing by zero or reading past
  // the shorter one.
  EXPECT_EQ(Cosine({}, {}), 0.0f);
  EXPECT_EQ(Cosine({1, 0}, {1}), 0.0f);
  EXPECT_EQ(Cosine({0, 0}, {1, 0}), 0.0f);
  EXPECT_FLOAT_EQ(Cosine({1, 1}, {2, 2}), 1.0f);
  std::vector<Hit> hits;
  // The time doubles as a label by which the checks below recognise each hit.
  auto hit = [](float score, int64_t at) {
    Hit h;
    h.score = score;
    h.entry.created_at = at;
    return h;
  };
  // The NaN hit is the newest, yet must end up last; the two hits at 0.5 are told apart by time, 3
  // before 1.
  hits = {hit(NAN, 9), hit(0.5f, 1), hit(0.5f, 3), hit(0.9f, 0)};
  RankHits(hits, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].entry.created_at, 0);
  EXPECT_EQ(hits[1].entry.created_at, 3);
  EXPECT_EQ(hits[2].entry.created_at, 1);
  EXPECT_TRUE(std::isnan(hits[3].score));
}

TEST(LocalStore, FilesThatAreNotArraysStopTheOpenUntouched) {
  base::TempDir dir;
  struct Case {
    std::string content;
    // Empty content and null count as an empty store; the hundred open brackets must give an error
    // like any other bad input.
    bool ok;
  } cases[] = {{"", true},      {"null", true},         {"[]", true},
               {"{}", false},   {"[1]", false},         {"[{\"sealed\":\"***\"}]", false},
               {"[", false},    {std::string(100, '['), false}};
  for (const auto& c : cases) {
    std::string path = dir.Join("f.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content).has_value());
    auto st = OpenLocal(path);
    EXPECT_EQ(st.has_value(), c.ok) << c.content;
    if (!c.ok) {
      // rfind with position 0 is a prefix test; the parser's own wording after it is left open.
      EXPECT_EQ(st.error().message().rfind("memory: parse store: ", 0), 0u) << st.error().message();
      // A refused file keeps its bytes, so its owner can still repair it.
      EXPECT_EQ(*base::ReadFile(path), c.content);
    }
  }
  // A missing file and directory are an empty store; nothing is written by reading.
  auto st = OpenLocal(dir.Join("none/x.json"));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(base::FileExists(dir.Join("none")));
}

TEST(LocalStore, ConcurrentProcessesKeepEverySave) {
  base::TempDir dir;
  std::string path = dir.Join("memory/a.json");
  constexpr int kN = 20;
  std::vector<pid_t> kids;
  for (int i = 0; i < kN; ++i) {
    // Processes rather than threads, so a lock held only inside one process cannot make this pass.
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      auto st = OpenLocal(path);
      // _exit ends the child without unwinding, so its copy of dir is never destroyed. Code 3
      // marks a failed open, 4 a failed save.
      if (!st) ::_exit(3);
      auto s = Service::New(std::move(*st), std::make_unique<HashEmbedder>(16), {key('k')});
      auto id = (*s)->Remember(base::Context::Background(), "a", "", "", "note " + std::to_string(i));
      ::_exit(id ? 0 : 4);
    }
    kids.push_back(p);
  }
  for (pid_t p : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto entries = DecodeEntries(*base::ReadFile(path));
  ASSERT_TRUE(entries.has_value());
  // A save that overwrote another's work would leave fewer than 20 entries.
  EXPECT_EQ(entries->size(), size_t{kN});
}

TEST(LocalStore, EntriesRoundTrip) {
  Entry e;
  e.id = "0123";
  e.agent_id = "a\"b";
  e.kind = "note";
  e.created_at = -5;
  // Covers the number forms: 0.1f must print as 0.1 and not 0.100000001, and both exponent signs
  // occur.
  e.vector = {0.1f, -2.5f, 1e-7f, 3e22f, 0};
  // The explicit length keeps the leading zero byte; the bytes 00 ff encode to AP8=.
  e.sealed = std::string("\0\xff", 2);
  // Scope and origin are empty and therefore absent from the expected text.
  std::string json = EncodeEntries({e});
  EXPECT_EQ(json,
            R"([{"id":"0123","agent_id":"a\"b","kind":"note","created_at":-5,"vector":[0.1,-2.5,1e-7,3e+22,0],"sealed":"AP8="}])");
  auto back = DecodeEntries(json);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].vector, e.vector);
  EXPECT_EQ((*back)[0].sealed, e.sealed);
  EXPECT_EQ((*back)[0].scope, "");
}

// Answers embedding requests on a loopback port through fn and keeps the latest Authorization
// header and body for the test to read.
class FakeEmbeddings {
 public:
  explicit FakeEmbeddings(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    srv_.Post("/v1/embeddings", [this, fn](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        auth_ = req.get_header_value("Authorization");
        body_ = req.body;
      }
      fn(req, res);
    });
    // Binding happens before the thread starts, so port_ is set by the time url() can be called;
    // the constructor then waits until the server runs.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeEmbeddings() {
    // stop() makes the listening call return; joining first would wait forever.
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string auth() {
    // The handler writes these strings on a server thread, so they are copied out under the lock.
    std::lock_guard lk(mu_);
    return auth_;
  }
  std::string body() {
    std::lock_guard lk(mu_);
    return body_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::string auth_, body_;
};

// Request members match whatever their letter case; an exact name wins over
// one that differs only in case.
TEST(MemoryClientConfig, MembersMatchWithoutRegardToCase) {
  // In the third case the lower-case name comes first in the text, yet the exact one is taken.
  struct Case {
    const char* json;
    std::string url, user, pass, ca;
    std::vector<std::string> urls;
  } cases[] = {
      {R"({"rqliteUrl":"https://a","user":"u","pass":"p","caCert":"C","rqliteUrls":["https://b"]})", "https://a", "u",
       "p", "C", {"https://b"}},
      {R"({"RQLITEURL":"https://a","User":"u","PASS":"p","cacert":"C","RqliteURLs":["https://b"]})", "https://a", "u",
       "p", "C", {"https://b"}},
      {R"({"rqliteurl":"https://lower","rqliteUrl":"https://exact"})", "https://exact", "", "", "", {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeClientConfig(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(got->rqlite_url, c.url) << c.json;
    EXPECT_EQ(got->user, c.user) << c.json;
    EXPECT_EQ(got->pass, c.pass) << c.json;
    EXPECT_EQ(got->ca_cert, c.ca) << c.json;
    EXPECT_EQ(got->rqlite_urls, c.urls) << c.json;
  }
  auto bad = DecodeClientConfig(R"({"RqliteUrls":"x"})");
  ASSERT_FALSE(bad);
  // The message uses the canonical spelling, not the one the request had.
  EXPECT_EQ(bad.error().message(), "\"rqliteUrls\" is not a list");
  auto embed = DecodeEmbedConfig(R"({"URL":"https://e","Model":"m","KEY":"k"})");
  ASSERT_TRUE(embed);
  EXPECT_EQ(embed->url, "https://e");
  EXPECT_EQ(embed->model, "m");
  EXPECT_EQ(embed->key, "k");
}

TEST(EndpointEmbedder, AnswersAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string want_err;  // empty: success
  } cases[] = {
      {200, R"({"data":[{"embedding":[0.5,1,2]}]})", ""},
      {200, R"({"data":[]})", "memory embed: endpoint returned no vector"},
      {200, R"({"data":[{"embedding":[]}]})", "memory embed: endpoint returned no vector"},
      {401, R"({"error":"no"})", "memory embed: endpoint returned 401 Unauthorized"},
      {200, R"([1])", "memory embed: decode: body is not an object"},
  };
  for (const auto& c : cases) {
    FakeEmbeddings fake([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // The key is set only in the success case, so the failing cases also cover an embedder without
    // one.
    EndpointEmbedder e(fake.url(), "m1", c.want_err.empty() ? "sk-1" : "");
    auto v = e.Embed(bg(), "a \"text\"");
    if (c.want_err.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(*v, (std::vector<float>{0.5f, 1, 2}));
      EXPECT_EQ(fake.auth(), "Bearer sk-1");
      // Pins the member order and the escaping of the quotes.
      EXPECT_EQ(fake.body(), R"({"model":"m1","input":"a \"text\""})");
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.want_err);
      // A missing header reads as an empty string: without a key no Authorization is sent.
      EXPECT_EQ(fake.auth(), "");
    }
  }
}

}  // namespace
}  // namespace quorvance::memory
