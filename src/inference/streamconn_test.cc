/*
 * Checks the serving end of a link by writing raw HTTP/1.1 bytes into a stream and reading the raw
 * answer back. Two hubs in one process pass frames to each other by direct calls; behind the
 * serving hub a StreamConn forwards to a fake model server, which records the requests it gets.
 * The tests compare both ends: what the requester reads and what the fake recorded. Files named by
 * hold_last keep an answer unfinished for as long as a test needs it, and the last test covers
 * streams of other kinds.
 */
#include "inference/streamconn.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "fmt/format.h"
#include "base/testing.h"
#include "localmodel/testing.h"

namespace quorvance::inference {
namespace {

using localmodel::testing::FakeOllama;
using nlohmann::json;
using transport::mux::Frame;
using transport::mux::Op;
using transport::mux::Stream;
using transport::mux::StreamHub;

// The two ends of one link in memory: the requester's hub and the serving
// hub behind a StreamConn.
struct Link {
  std::shared_ptr<StreamHub> client, server;
  std::unique_ptr<StreamConn> conn;

  Link(ServeOptions o, bool admin, std::shared_ptr<StreamConnListener> tel = nullptr) {
    // server is still null at this point. The callback reads the member when a frame is sent, and
    // deliver drops frames that have no target yet.
    client = StreamHub::New([this](Op op, std::string_view p) { return deliver(server, op, p); }, "infc");
    server = StreamHub::New([this](Op op, std::string_view p) { return deliver(client, op, p); }, admin ? "dae" : "infs");
    conn = admin ? StreamConn::NewAdmin(server, std::move(o), std::move(tel))
                 : StreamConn::NewInferenceServe(server, std::move(o));
  }
  ~Link() {
    // Joins the serving tasks while the client hub still exists, since their last frames are
    // delivered to it. A test may have closed conn already; the second call does nothing.
    conn->Close();
    client->Close();
  }
  static base::Status deliver(const std::shared_ptr<StreamHub>& to, Op op, std::string_view p) {
    if (to) to->HandleFrame(Frame{op, 0, std::string(p)});
    return base::Ok();
  }
  std::shared_ptr<Stream> Dial(const char* kind = kStreamKind) { return *client->Dial(kind); }
};

// Requests go to host and port, where the fake listens. server_url differs on purpose: it is the
// address the error messages are expected to name.
ServeOptions toFake(const FakeOllama& f) {
  return ServeOptions{.server_url = "http://localhost:11434", .host = "127.0.0.1", .port = f.port()};
}

// Blocks until Read fails, so returning at all shows that the stream has ended, and "" means it
// ended without a byte.
std::string readAll(Stream& s) {
  std::string all, chunk;
  while (s.Read(chunk, 1 << 16)) all += chunk;
  return all;
}

TEST(InferenceServe, ForwardsPathQueryAndHeadersAndStreamsTheAnswer) {
  base::TempDir dir;
  FakeOllama fake(json{{"routes",
                        {{"POST /v1/chat/completions",
                          {{"headers", {{"Content-Type", "text/event-stream"}}},
                           {"chunks", {"data: first\n\n", "data: last\n\n"}},
                           {"hold_last", dir.Join("go")}}}}}});
  Link link(toFake(fake), true);
  auto s = link.Dial();
  std::string body = R"({"model":"m"})";
  ASSERT_TRUE(s->Write("POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: inference.invalid\r\n"
                       "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nX-Agent: a\r\nAuthorization: Bearer k\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The first chunk arrives while the server still holds the last.
  std::string got, chunk;
  // The head and the first chunk may come in separate reads, so the bytes are gathered until the
  // chunk shows up.
  ASSERT_TRUE(base::testing::Eventually([&] {
    if (s->Read(chunk, 1 << 16)) got += chunk;
    return got.find("data: first") != std::string::npos;
  }));
  EXPECT_TRUE(got.starts_with("HTTP/1.")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  // An answer collected whole before being passed on would fail here, or not arrive at all, as the
  // last chunk waits for the file "go".
  EXPECT_EQ(got.find("data: last"), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("go"), ""));
  got += readAll(*s);
  EXPECT_NE(got.find("data: last"), std::string::npos);
  // The zero-length chunk that ends a chunked body has to reach the requester too, or it could not
  // tell a full answer from a broken one.
  EXPECT_TRUE(got.ends_with("0\r\n\r\n"));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions?x=1");
  EXPECT_EQ(reqs[0]["body"], body);
  std::map<std::string, std::string> h;
  for (const auto& kv : reqs[0]["headers"]) h[kv[0]] = kv[1];
  EXPECT_EQ(h["X-Agent"], "a");
  EXPECT_EQ(h["Authorization"], "Bearer k");
  EXPECT_EQ(h.count("Keep-Alive"), 0u);
  EXPECT_EQ(h["Connection"], "close");  // the forwarder's own, not the requester's keep-alive
  EXPECT_EQ(h["Host"], "127.0.0.1:" + std::to_string(fake.port()));
}

// A listener of another user on the model server's port gets nothing of a
// request, and a host name is not resolved to whichever family comes first.
TEST(InferenceServe, ASquattedPortOrAHostNameIsRefused) {
  localmodel::testing::Squatter squatter;
  if (!squatter.Start()) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    const char* name;
    std::string host;
    // Compared as a prefix, because the text after the lookup error comes from the resolver.
    std::string message;
  } cases[] = {
      {"squatted", "127.0.0.1",
       fmt::format("refusing the model server at 127.0.0.1:{}: its port is held by uid 65534, not by root or the "
                   "service user \"ollama\"",
                   squatter.port())},
      {"host name", "localhost", "dial tcp: lookup localhost: "},
  };
  for (const auto& c : cases) {
    Link link(ServeOptions{.server_url = "http://localhost:11434", .host = c.host, .port = squatter.port()}, true);
    auto s = link.Dial();
    std::string body = R"({"model":"m","messages":[{"role":"user","content":"secret"}]})";
    ASSERT_TRUE(s->Write("POST /api/chat HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body));
    std::string got = readAll(*s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << c.name << ": " << got;
    // Parsing starts 4 bytes after the blank line is found, at the body. The last argument turns
    // exceptions off.
    json err = json::parse(got.substr(got.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_TRUE(err["error"]["message"].get<std::string>().starts_with(
        "inference host has no reachable local runtime at http://localhost:11434: " + c.message))
        << c.name << ": " << got;
    EXPECT_EQ(got.find("squatted"), std::string::npos) << c.name;
  }
}

TEST(InferenceServe, RefusalsAndErrors) {
  FakeOllama fake(json{{"routes", {{"GET /api/tags", {{"body", "{\"models\":[]}"}}}}}});
  // Builds the whole expected answer, so a refusal is compared byte for byte, with its header
  // order and Content-Length.
  auto refusal = [](int status, const std::string& msg) {
    std::string body = InferenceErrorBody(msg);
    return "HTTP/1.1 " + std::to_string(status) + " " + (status == 403 ? "Forbidden" : "Bad Gateway") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Requests that cannot be parsed, are too long or give two framings for the body are closed
  // without an answer, while a well-formed request for something not served gets a 403. The path
  // rule holds on admin links as well, as the pull case shows; the model rule is tried on the
  // other kind of link.
  struct Case {
    const char* name;
    bool admin;
    std::string request;
    std::string want;  // "" : closed with no bytes
    // Checked before want, so the empty want of that case does not stand for silence.
    bool stopped = false;
  } cases[] = {
      {"garbage", true, "\x16\x03\x01 hello\r\n\r\n", ""},
      {"head over 4096", true, "GET /api/tags HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", ""},
      {"length and chunked", true,
       "POST /api/chat HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"pull refused", true, post("/api/pull", R"({"model":"m"})"), refusal(403, "POST /api/pull is not served here")},
      {"delete refused", false, "DELETE /api/delete HTTP/1.1\r\n\r\n", refusal(403, "DELETE /api/delete is not served here")},
      {"model not served", false, post("/api/chat", R"({"model":"llama3:8b"})"), refusal(403, "model not served here")},
      {"no model", false, post("/api/chat", "{}"), refusal(403, "model not served here")},
      {"tags allowed", false, "GET /api/tags HTTP/1.1\r\n\r\n", "{\"models\":[]}"},
      {"stopped server", true, "GET /api/tags HTTP/1.1\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    // The fake stays stopped from here on, so a stopped case has to come last.
    if (c.stopped) fake.Stop();
    ServeOptions o = toFake(fake);
    // Model names are compared with their tag: a list holding "llama3" does not admit "llama3:8b".
    if (!c.admin) o.served_models = [] { return std::vector<std::string>{"llama3"}; };
    Link link(o, c.admin);
    auto s = link.Dial();
    ASSERT_TRUE(s->Write(c.request)) << c.name;
    std::string got = readAll(*s);
    if (c.stopped) {
      json err = json::parse(got.substr(got.find("\r\n\r\n") + 4));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
      EXPECT_EQ(err["error"]["type"], "inference_host");
      EXPECT_TRUE(err["error"]["message"].get<std::string>().starts_with(
          "inference host has no reachable local runtime at http://localhost:11434: "));
    } else if (c.want.starts_with("HTTP/")) {
      EXPECT_EQ(got, c.want) << c.name;
    } else if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // Only the end is compared, since the head before it is the model server's and not fixed
      // here.
      EXPECT_TRUE(got.ends_with(c.want)) << c.name << ": " << got;
    }
  }
  // Quotes, the backslash and the newline are escaped, while the é stays as it is.
  EXPECT_EQ(InferenceErrorBody("a \"q\" \\ é\n"),
            R"({"error":{"message":"a \"q\" \\ é\n","type":"inference_host"}})");
}

TEST(InferenceServe, ASilentRequesterIsClosedWithoutAnAnswer) {
  FakeOllama fake;
  ServeOptions o = toFake(fake);
  // Short, so that the test need not sit out the default idle time.
  o.request_idle = std::chrono::milliseconds(200);
  Link link(o, true);
  auto s = link.Dial();
  ASSERT_TRUE(s->Write("POST /api/chat HTTP/1.1\r\n"));  // and nothing more
  EXPECT_EQ(readAll(*s), "");
  // Polled, because the requester can see the close before the serving task has let go of its
  // stream.
  EXPECT_TRUE(base::testing::Eventually([&] { return link.server->Open() == 0; }));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(InferenceServe, ServedModelsAndTheWildcard) {
  FakeOllama fake(json{{"routes", {{"POST /api/chat", {{"body", "ok"}}}}}});
  // The wildcard admits a model it does not name; the second list has the match in second place,
  // so the search must go past the first entry.
  for (auto served : {std::vector<std::string>{"*"}, std::vector<std::string>{"x", "llama3:8b"}}) {
    ServeOptions o = toFake(fake);
    o.served_models = [served] { return served; };
    Link link(o, false);
    auto s = link.Dial();
    std::string body = R"({"model":"llama3:8b"})";
    // The chunk size is in hex: the body has 21 bytes, so its chunk starts with "15". The model
    // name must be found in a chunked body as well as in one with a length.
    ASSERT_TRUE(s->Write("POST /api/chat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)));
    std::string got = readAll(*s);
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  }
  // The recorded body is the bare JSON, without chunk sizes.
  EXPECT_EQ(fake.Requests().back()["body"], R"({"model":"llama3:8b"})");
}

TEST(InferenceServe, RequesterLeavingOrTheLinkClosingEndsTheLocalRequest) {
  base::TempDir dir;
  // The file "never" is not created, so the fake does not finish its answer by itself and the
  // request can end only by being cut off.
  FakeOllama fake(json{{"routes",
                        {{"POST /api/generate", {{"chunks", {"a", "b"}}, {"hold_last", dir.Join("never")}}}}}});
  for (bool close_link : {false, true}) {
    Link link(toFake(fake), true);
    auto s = link.Dial();
    ASSERT_TRUE(s->Write("POST /api/generate HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
    std::string got, chunk;
    ASSERT_TRUE(base::testing::Eventually([&] {
      if (s->Read(chunk, 1 << 16)) got += chunk;
      // The chunk "a" with its size line. Once it is here, the serving task is known to be in the
      // middle of the answer.
      return got.find("\r\n1\r\na\r\n") != std::string::npos;
    }));
    if (close_link) {
      link.conn->Close();  // waits for the serving task
      std::string rest = readAll(*s);
      (void)rest;
      // No polling is needed here: Close has joined the serving tasks, and a stream still open
      // would be a leak.
      EXPECT_EQ(link.server->Open(), 0u);
    } else {
      // Only the requester's end is closed; the link stays up, so the serving task has to notice
      // this by itself.
      ASSERT_TRUE(s->Close());
      // The serving task ends (and drops its stream) though the server still holds.
      EXPECT_TRUE(base::testing::Eventually([&] { return link.server->Open() == 0; }));
    }
  }
}

TEST(StreamConn, OtherKindsGoToTheListenerOnAdminLinksOnly) {
  // Shared, so that the listener outlives the link below and can be asked about its state
  // afterwards.
  auto tel = std::make_shared<StreamConnListener>();
  EXPECT_EQ(tel->Network(), "muxstream");
  EXPECT_EQ(tel->String(), "muxstream");
  {
    Link link(ServeOptions{}, true, tel);
    auto s = link.Dial("grpc");
    // The accept loop waits in Offer until this call takes the stream.
    auto acc = tel->Accept(base::testing::Bounded());
    ASSERT_TRUE(acc);
    EXPECT_EQ((*acc)->Kind(), "grpc");
    ASSERT_TRUE(s->Write("ping"));
    std::string got;
    ASSERT_TRUE((*acc)->Read(got, 16));
    EXPECT_EQ(got, "ping");
  }
  // The link ended: the listener is done.
  EXPECT_TRUE(tel->Done());
  // This context sets no time limit, so the call returns because the listener is done.
  EXPECT_FALSE(tel->Accept(base::Context::Background()));
  // An organisation machine's other kinds, and an admin link without a
  // listener, are closed at once.
  for (bool admin : {false, true}) {
    Link link(ServeOptions{}, admin);
    // ServeOptions{} is enough, as a stream of this kind does not reach the model server.
    auto s = link.Dial("grpc");
    EXPECT_EQ(readAll(*s), "");
  }
  EXPECT_EQ(DialInference(nullptr, base::Context::Background()).error().message(),
            "no inference bridge on this connection");
}

}  // namespace
}  // namespace quorvance::inference
