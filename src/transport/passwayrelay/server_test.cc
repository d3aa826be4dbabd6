#include "transport/passwayrelay/server.h"

#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "transport/passwayrelay/cert.h"
#include "transport/passwayrelay/flatjson.h"
#include "transport/passwayrelay/testing.h"

namespace quorvance::transport::passwayrelay {
namespace {

using json = nlohmann::json;
using testing::WsClient;

std::pair<std::string, std::string> Pair() {
  static auto p = *NewSelfSigned();
  return p;
}

std::unique_ptr<Server> StartRelay(Limits l = {}, std::function<int64_t()> now = nullptr) {
  auto [cert, key] = Pair();
  auto tls = TLSConfigFromPEM(cert, key);
  EXPECT_TRUE(tls) << tls.error().message();
  auto s = Server::Start("127.0.0.1:0", "/v1", *tls, l, std::move(now));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

std::unique_ptr<WsClient> Connect(const Server& s) {
  auto c = std::make_unique<WsClient>();
  EXPECT_TRUE(c->Connect(s.Port()));
  auto w = c->Recv();
  EXPECT_TRUE(w);
  if (w) {
    EXPECT_EQ(json::parse(*w), json::parse(R"({"type":"welcome","welcome":{}})"));
  }
  return c;
}

// Every key of want must be in got with the same value; a null in want
// means the key must be absent; "*" accepts any value.
void ExpectMatch(const std::string& got_text, const std::string& want_text, const std::string& where) {
  json got = json::parse(got_text, nullptr, false);
  json want = json::parse(want_text);
  ASSERT_TRUE(got.is_object()) << where << ": " << got_text;
  for (auto& [k, v] : want.items()) {
    if (v.is_null()) {
      EXPECT_FALSE(got.contains(k)) << where << ": key " << k << " in " << got_text;
    } else if (v == "*") {
      EXPECT_TRUE(got.contains(k)) << where << ": key " << k << " missing in " << got_text;
    } else {
      EXPECT_EQ(got.value(k, json()), v) << where << ": key " << k << " in " << got_text;
    }
  }
}

struct Step {
  int client;
  std::string send;    // sent first, when not empty
  std::string expect;  // then the next message must match, when not empty
  int64_t advance = 0;  // seconds added to the relay's clock first
  bool sweep = false;
};

struct Case {
  const char* name;
  int clients;
  std::vector<Step> steps;
};

const std::string kBig(262'144, 'b');
// Names of the relay transit's listen and connection mailboxes.
const std::string kListen = "quorvance-mx-" + std::string(32, 'a');
const std::string kConnBox = "quorvance-cx-" + std::string(24, 'c');
std::string Open(const std::string& name, const std::string& cap = "") {
  json j{{"type", "open"}, {"mailbox", name}};
  if (!cap.empty()) j["cap"] = cap;
  return j.dump();
}

const Case kCases[] = {
    {"forward without echo",
     2,
     {{0, R"({"type":"bind","side":"sa","id":"b1"})", R"({"type":"ack","id":"b1","server_tx":"*"})"},
      {0, R"({"type":"open","mailbox":"m"})", R"({"type":"ack","id":""})"},
      {1, R"({"type":"open","mailbox":"m"})", R"({"type":"ack"})"},
      {0, R"({"type":"add","phase":"0","body":"aa","id":"x"})", R"({"type":"ack","id":"x"})"},
      {1, "", R"({"type":"message","side":"sa","phase":"0","body":"aa","id":"x"})"},
      // The sender's next message is the pong: it never got its own.
      {0, R"({"type":"ping"})", R"({"type":"pong","id":null,"server_tx":null})"}}},
    {"replay to a late opener, then gone with the last member",
     3,
     {{0, R"({"type":"open","mailbox":"m"})", R"({"type":"ack"})"},
      {1, R"({"type":"open","mailbox":"m"})", R"({"type":"ack"})"},
      {0, R"({"type":"add","phase":"p","body":"hi"})", R"({"type":"ack","id":""})"},
      {1, "", R"({"type":"message","side":"","body":"hi","id":null})"},
      {2, R"({"type":"open","mailbox":"m"})", R"({"type":"message","body":"hi"})"},
      {2, "", R"({"type":"ack"})"},
      {0, R"({"type":"close"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"closed","server_tx":"*"})"},
      {1, R"({"type":"close","mailbox":"m"})", R"({"type":"ack"})"},
      {1, "", R"({"type":"closed"})"},
      {2, R"({"type":"close","mailbox":"m"})", R"({"type":"ack"})"},
      {2, "", R"({"type":"closed"})"},
      {2, R"({"type":"open","mailbox":"m"})", R"({"type":"ack"})"}}},
    {"two open mailboxes store one add in both",
     3,
     {{0, R"({"type":"open","mailbox":"m1"})", R"({"type":"ack"})"},
      {0, R"({"type":"open","mailbox":"m2"})", R"({"type":"ack"})"},
      {0, R"({"type":"add","phase":"0","body":"two"})", R"({"type":"ack"})"},
      {1, R"({"type":"open","mailbox":"m1"})", R"({"type":"message","body":"two"})"},
      {2, R"({"type":"open","mailbox":"m2"})", R"({"type":"message","body":"two"})"}}},
    {"nameplates allocate, claim and reuse",
     2,
     {{0, R"({"type":"allocate"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"allocated","nameplate":"1","server_tx":"*"})"},
      {0, R"({"type":"allocate"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"allocated","nameplate":"2"})"},
      {1, R"({"type":"claim","nameplate":""})", R"({"type":"ack"})"},
      {1, "", R"({"type":"claimed","mailbox":"np-"})"},
      {1, R"({"type":"open","mailbox":"np-1"})", R"({"type":"ack"})"},
      {1, R"({"type":"close"})", R"({"type":"ack"})"},
      {1, "", R"({"type":"closed"})"},
      {0, R"({"type":"allocate"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"allocated","nameplate":"1"})"},
      {0, R"({"type":"release","nameplate":"2"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"released"})"},
      {0, R"({"type":"list"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"nameplates","nameplates":[{"id":"1"}]})"}}},
    {"undecodable and unknown requests are ignored",
     1,
     {{0, "not json", ""},
      {0, R"({"type":"drop","mailbox":"d","cap":"c","body":"x","ttl":"30"})", ""},
      {0, R"({"type":"add","ttl":1.5})", ""},
      {0, R"({"type":"frobnicate"})", ""},
      {0, R"([1,2])", ""},
      {0, R"({"type":"ping"})", R"({"type":"pong"})"}}},
    {"drop and fetch",
     2,
     {{0, R"({"type":"drop","mailbox":"d","cap":"c"})",
       R"({"type":"error","error":"drop needs mailbox, cap, and body"})"},
      {0, R"({"type":"fetch","mailbox":"d"})", R"({"type":"error","error":"fetch needs mailbox and cap"})"},
      {0, R"({"type":"fetch","mailbox":"d","cap":"c","cursor":7})", R"({"type":"fetched","msgs":[],"cursor":7})"},
      {0, R"({"type":"drop","mailbox":"d","cap":"c","body":"one","ttl":0})", R"({"type":"dropped","seq":1})"},
      {1, R"({"type":"drop","mailbox":"d","cap":"other","body":"x"})",
       R"({"type":"error","error":"capability mismatch"})"},
      {1, R"({"type":"fetch","mailbox":"d","cap":"other"})", R"({"type":"error","error":"capability mismatch"})"},
      {0, R"({"type":"drop","mailbox":"d","cap":"c","body":"two","ttl":10000000})", R"({"type":"dropped","seq":2})"},
      {1, R"({"type":"fetch","mailbox":"d","cap":"c","cursor":0})",
       R"({"type":"fetched","msgs":[{"seq":1,"body":"one"},{"seq":2,"body":"two"}],"cursor":2})"},
      {1, R"({"type":"fetch","mailbox":"d","cap":"c","cursor":2})", R"({"type":"fetched","msgs":[],"cursor":2})"},
      // ttl 0 lives 30 s; 10,000,000 s is cut to 31 days.
      {1, R"({"type":"fetch","mailbox":"d","cap":"c"})",
       R"({"type":"fetched","msgs":[{"seq":2,"body":"two"}],"cursor":2})", 31},
      {1, R"({"type":"fetch","mailbox":"d","cap":"c"})", R"({"type":"fetched","msgs":[],"cursor":0})", 2'678'400},
      {0, "", "", 0, true},
      {1, R"({"type":"drop","mailbox":"d","cap":"new","body":"x"})", R"({"type":"dropped","seq":1})"}}},
    {"a listen mailbox is read only with the capability its reader bound",
     3,
     {{0, Open(kListen, "c1"), R"({"type":"ack"})"},
      {1, Open(kListen), R"({"type":"ack"})"},
      {1, R"({"type":"add","phase":"connect","body":"x"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"message","phase":"connect","body":"x"})"},
      {2, Open(kListen, "guess"), R"({"type":"error","error":"capability mismatch"})"},
      // Without it a stranger is let in to leave messages, and hears none.
      {2, Open(kListen), R"({"type":"ack"})"},
      {1, R"({"type":"add","phase":"connect","body":"y"})", R"({"type":"ack"})"},
      {2, R"({"type":"ping"})", R"({"type":"pong"})"},
      {0, "", R"({"type":"message","body":"y"})"},
      // Its close takes nobody else out.
      {2, R"({"type":"close","mailbox":")" + kListen + R"("})", R"({"type":"ack"})"},
      {2, "", R"({"type":"closed"})"},
      {1, R"({"type":"add","phase":"connect","body":"z"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"message","body":"z"})"},
      // What comes while the reader is away waits for it, and for no one else.
      {0, R"({"type":"close"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"closed"})"},
      {1, R"({"type":"add","phase":"connect","body":"w"})", R"({"type":"ack"})"},
      {2, Open(kListen), R"({"type":"ack"})"},
      {0, Open(kListen, "c1"), R"({"type":"message","body":"w"})"},
      {0, "", R"({"type":"ack"})"}}},
    {"a connection mailbox is its two parties' alone",
     3,
     {{0, R"({"type":"bind","side":"dialer"})", R"({"type":"ack"})"},
      {0, Open(kConnBox), R"({"type":"ack"})"},
      {0, R"({"type":"add","phase":"0","body":"hello"})", R"({"type":"ack"})"},
      // Kept for the second party only.
      {1, Open(kConnBox), R"({"type":"message","side":"dialer","body":"hello"})"},
      {1, "", R"({"type":"ack"})"},
      {2, Open(kConnBox), R"({"type":"error","error":"mailbox in use"})"},
      {2, R"({"type":"add","phase":"1","body":"evil"})", R"({"type":"ack"})"},
      {2, R"({"type":"close","mailbox":")" + kConnBox + R"("})", R"({"type":"ack"})"},
      {2, "", R"({"type":"closed"})"},
      {0, R"({"type":"add","phase":"1","body":"d"})", R"({"type":"ack"})"},
      {1, "", R"({"type":"message","phase":"1","body":"d"})"},
      {1, R"({"type":"add","phase":"0","body":"back"})", R"({"type":"ack"})"},
      {0, "", R"({"type":"message","body":"back"})"},
      // One party gone, the place stays closed.
      {1, R"({"type":"close"})", R"({"type":"ack"})"},
      {1, "", R"({"type":"closed"})"},
      {2, Open(kConnBox), R"({"type":"error","error":"mailbox in use"})"}}},
    {"drop body limit and topic full until swept",
     1,
     {{0, R"({"type":"drop","mailbox":"big","cap":"c","body":")" + kBig + R"("})", R"({"type":"dropped","seq":1})"},
      {0, R"({"type":"drop","mailbox":"big","cap":"c","body":")" + kBig + R"(b"})",
       R"({"type":"error","error":"blob too large"})"}}},
};

TEST(RelayServer, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> now{1'700'000'000LL * 1'000'000'000};
    auto relay = StartRelay({}, [&] { return now.load(); });
    std::vector<std::unique_ptr<WsClient>> cl;
    for (int i = 0; i < c.clients; ++i) cl.push_back(Connect(*relay));
    int n = 0;
    for (const Step& s : c.steps) {
      std::string where = std::string(c.name) + " step " + std::to_string(n++);
      now += s.advance * 1'000'000'000;
      if (s.sweep) relay->SweepNow();
      if (!s.send.empty()) {
        ASSERT_TRUE(cl[s.client]->Send(s.send)) << where;
      }
      if (!s.expect.empty()) {
        auto got = cl[s.client]->Recv();
        ASSERT_TRUE(got) << where;
        ExpectMatch(*got, s.expect, where);
      }
    }
  }
}

TEST(RelayServer, TopicFullUntilSwept) {
  std::atomic<int64_t> now{1'700'000'000LL * 1'000'000'000};
  auto relay = StartRelay({}, [&] { return now.load(); });
  auto c = Connect(*relay);
  for (int i = 1; i <= 32; ++i) {
    c->Send(R"({"type":"drop","mailbox":"t","cap":"c","body":"x"})");
    ExpectMatch(*c->Recv(), R"({"type":"dropped","seq":)" + std::to_string(i) + "}", "drop");
  }
  now += 31'000'000'000;  // all expired, none swept yet
  c->Send(R"({"type":"drop","mailbox":"t","cap":"c","body":"x"})");
  ExpectMatch(*c->Recv(), R"({"type":"error","error":"topic full"})", "full");
  relay->SweepNow();
  c->Send(R"({"type":"drop","mailbox":"t","cap":"other","body":"x"})");
  ExpectMatch(*c->Recv(), R"({"type":"dropped","seq":1})", "after sweep");
}

TEST(RelayServer, HealthAndCertificate) {
  auto relay = StartRelay();
  auto r = testing::HttpsGet(relay->Port(), "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peer_cert_der, FirstPEMBlockDER(Pair().first));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

TEST(RelayServer, CertificateHelpers) {
  auto [cert, key] = Pair();
  EXPECT_TRUE(TLSConfigFromPEM(cert, key));
  auto [cert2, key2] = *NewSelfSigned();
  auto bad = TLSConfigFromPEM(cert, key2);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("load relay cert/key: "));
  EXPECT_FALSE(TLSConfigFromPEM("junk", "junk"));
  EXPECT_EQ(LeafCertPEM("no pem here"), "no pem here");
  EXPECT_EQ(LeafCertPEM(cert + cert2), cert);
  EXPECT_EQ(FirstPEMBlockDER(LeafCertPEM("x\n" + cert)), FirstPEMBlockDER(cert));
}

// A reader that does not keep up slows the sender down; nothing is lost
// and the relay's queues stay bounded.
TEST(RelayServer, SlowReaderBackpressureLosesNothing) {
  Limits l;
  l.out_queue = 4;
  auto relay = StartRelay(l);
  auto a = Connect(*relay);
  auto b = Connect(*relay);
  a->Send(R"({"type":"open","mailbox":"m"})");
  ExpectMatch(*a->Recv(), R"({"type":"ack"})", "a open");
  b->Send(R"({"type":"open","mailbox":"m"})");
  ExpectMatch(*b->Recv(), R"({"type":"ack"})", "b open");
  // 6 MiB in all: past the mailbox's 4 MiB and the sender's 2 MiB queued,
  // and six times what the queues may hold.
  constexpr int kMsgs = 96;
  const std::string body(64 * 1024, 'z');
  static_assert(kMsgs * 64 * 1024 > 4 << 20);
  std::atomic<size_t> max_queued{0};
  std::jthread sender([&] {
    for (int i = 0; i < kMsgs; ++i) {
      if (!a->Send(R"({"type":"add","phase":")" + std::to_string(i) + R"(","body":")" + body + R"("})")) return;
    }
  });
  // Give the sender every chance to overrun before reading anything.
  ASSERT_TRUE(base::testing::Eventually([&] { return relay->GetStats().queued_bytes > 4 * body.size(); }));
  for (int i = 0; i < kMsgs; ++i) {
    max_queued = std::max(max_queued.load(), relay->GetStats().queued_bytes);
    auto m = b->Recv();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(json::parse(*m).value("phase", ""), std::to_string(i));
  }
  sender.join();
  // a's acks (unread) and b's messages: each queue holds its limit plus what
  // one sender may add before it is paused.
  EXPECT_LT(max_queued.load(), 16 * (body.size() + 100));
  EXPECT_LE(relay->GetStats().stored_messages, l.mailbox_max_messages);
}

// Texts queued behind the one being written leave in the same write, framed
// by the relay itself: a late opener's replay (queued all at once) arrives
// as separate whole messages in order, across the short and 16-bit frame
// lengths and the batch size limit.
TEST(RelayServer, QueuedMessagesArriveWholeAndInOrder) {
  auto relay = StartRelay();
  auto a = Connect(*relay);
  a->Send(R"({"type":"open","mailbox":"m"})");
  ExpectMatch(*a->Recv(), R"({"type":"ack"})", "a open");
  std::vector<std::string> bodies;
  for (size_t n = 40; n <= 110; ++n) bodies.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  for (size_t n : {20'000u, 30'000u, 65'000u, 1u, 70'000u, 2u}) bodies.push_back(std::string(n, 'q'));
  for (size_t i = 0; i < bodies.size(); ++i) {
    a->Send(R"({"type":"add","phase":")" + std::to_string(i) + R"(","body":")" + bodies[i] + R"("})");
    ExpectMatch(*a->Recv(), R"({"type":"ack"})", "a add");
  }
  auto b = Connect(*relay);
  b->Send(R"({"type":"open","mailbox":"m","id":"late"})");
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto m = b->Recv();
    ASSERT_TRUE(m) << i;
    auto j = json::parse(*m);
    ASSERT_EQ(j.value("phase", ""), std::to_string(i));
    ASSERT_EQ(j.value("body", ""), bodies[i]) << i;
  }
  ExpectMatch(*b->Recv(), R"({"type":"ack","id":"late"})", "b open");
}

// Replies to requests that arrive back to back may wait for the last of
// them, but every one comes, in order, and the last is not held back.
TEST(RelayServer, StreamedRequestsGetEveryAckInOrder) {
  auto relay = StartRelay();
  auto a = Connect(*relay);
  a->Send(R"({"type":"open","mailbox":"m"})");
  ExpectMatch(*a->Recv(), R"({"type":"ack"})", "a open");
  constexpr int kAdds = 300;
  for (int i = 0; i < kAdds; ++i) {
    ASSERT_TRUE(a->Send(R"({"type":"add","phase":"p","body":"b","id":")" + std::to_string(i) + R"("})"));
  }
  for (int i = 0; i < kAdds; ++i) {
    auto m = a->Recv();
    ASSERT_TRUE(m) << i;
    ExpectMatch(*m, R"({"type":"ack","id":")" + std::to_string(i) + R"("})", "ack");
  }
}

TEST(RelayServer, StalledReaderIsCutOff) {
  Limits l;
  l.out_queue = 2;
  l.stall_limit = std::chrono::milliseconds(200);
  auto relay = StartRelay(l);
  auto a = Connect(*relay);
  auto b = Connect(*relay);
  a->Send(R"({"type":"open","mailbox":"m"})");
  ExpectMatch(*a->Recv(), R"({"type":"ack"})", "a open");
  b->Send(R"({"type":"open","mailbox":"m"})");
  ExpectMatch(*b->Recv(), R"({"type":"ack"})", "b open");
  const std::string body(256 * 1024, 'z');
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      if (!a->Send(R"({"type":"add","phase":"x","body":")" + body + R"("})")) return;
    }
  });
  ASSERT_TRUE(base::testing::Eventually([&] { return relay->GetStats().conns < 2; }));
  // b sees a clear end once it reads what reached it.
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) ended = !b->Recv();
  EXPECT_TRUE(ended);
  stop = true;
  a->Close();
}

TEST(RelayServer, MailboxBound) {
  Limits l;
  l.mailbox_max_messages = 4;
  auto relay = StartRelay(l);
  // Delivered messages make room.
  auto a = Connect(*relay);
  auto b = Connect(*relay);
  for (auto* c : {a.get(), b.get()}) {
    c->Send(R"({"type":"open","mailbox":"shared"})");
    ExpectMatch(*c->Recv(), R"({"type":"ack"})", "open");
  }
  for (int i = 0; i < 10; ++i) {
    a->Send(R"({"type":"add","phase":"0","body":"x"})");
    ExpectMatch(*a->Recv(), R"({"type":"ack"})", "add shared");
    ExpectMatch(*b->Recv(), R"({"type":"message"})", "forwarded");
  }
  EXPECT_EQ(relay->GetStats().stored_messages, 4u);
  // Messages nobody else has had are kept; past the bound the sender is told
  // and closed.
  auto c = Connect(*relay);
  c->Send(R"({"type":"open","mailbox":"alone"})");
  ExpectMatch(*c->Recv(), R"({"type":"ack"})", "open alone");
  for (int i = 0; i < 4; ++i) {
    c->Send(R"({"type":"add","phase":"0","body":"x"})");
    ExpectMatch(*c->Recv(), R"({"type":"ack"})", "add alone");
  }
  c->Send(R"({"type":"add","phase":"0","body":"x"})");
  ExpectMatch(*c->Recv(), R"({"type":"error","error":"mailbox full"})", "full");
  EXPECT_FALSE(c->Recv());
  a->Send(R"({"type":"ping"})");
  ExpectMatch(*a->Recv(), R"({"type":"pong"})", "others served");
}

// A sender is not read past the bytes its source address may have queued,
// however many connections it spreads them over and whatever the
// per-connection limits allow; a client of another address is still served.
TEST(RelayServer, QueuedBytesBoundedPerAddress) {
  Limits l;
  l.out_queue = 1 << 20;
  l.out_queue_bytes = 64 << 20;
  l.conn_queued_bytes = 64 << 20;
  l.addr_queued_bytes = 1 << 20;
  l.stall_limit = std::chrono::minutes(10);
  auto relay = StartRelay(l);
  constexpr int kPairs = 4;
  const std::string body(64 * 1024, 'f');
  std::vector<std::unique_ptr<WsClient>> senders, readers;
  for (int i = 0; i < kPairs; ++i) {
    senders.push_back(Connect(*relay));
    readers.push_back(Connect(*relay));
    for (auto* c : {senders.back().get(), readers.back().get()}) {
      c->Send(Open("flood" + std::to_string(i)));
      ExpectMatch(*c->Recv(), R"({"type":"ack"})", "open");
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::jthread> floods;
  for (int i = 0; i < kPairs; ++i) {
    floods.emplace_back([&, i] {
      for (int n = 0; n < 200 && !stop; ++n) {
        if (!senders[i]->Send(R"({"type":"add","phase":"x","body":")" + body + R"("})")) return;
      }
    });
  }
  // Each sender may overrun by what it had in hand when it was stopped.
  const size_t bound = l.addr_queued_bytes + kPairs * 2 * (body.size() + 1024);
  ASSERT_TRUE(base::testing::Eventually([&] { return relay->GetStats().queued_bytes >= l.addr_queued_bytes; }));
  size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, relay->GetStats().queued_bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most, bound);
  stop = true;
  for (auto& c : senders) c->Close();
  for (auto& c : readers) c->Close();
  floods.clear();
  ASSERT_TRUE(base::testing::Eventually([&] { return relay->GetStats().conns == 0; }));
  // A forward still being handed over when its connections closed gives its
  // bytes back just after: every byte comes back, none is kept for ever.
  EXPECT_TRUE(base::testing::Eventually([&] { return relay->GetStats().queued_bytes == 0; }))
      << relay->GetStats().queued_bytes;
}

// A connection that holds no mailbox and says nothing is closed; one that
// holds a mailbox stays however quiet it is.
TEST(RelayServer, IdleConnectionsWithoutMailboxClosed) {
  Limits l;
  l.idle_timeout = std::chrono::milliseconds(300);
  auto relay = StartRelay(l);
  auto holder = Connect(*relay);
  holder->Send(Open("kept"));
  ExpectMatch(*holder->Recv(), R"({"type":"ack"})", "open");
  auto idle = Connect(*relay);
  EXPECT_FALSE(idle->Recv());
  auto left = Connect(*relay);
  left->Send(Open("brief"));
  ExpectMatch(*left->Recv(), R"({"type":"ack"})", "open");
  left->Send(R"({"type":"close"})");
  ExpectMatch(*left->Recv(), R"({"type":"ack"})", "close");
  ExpectMatch(*left->Recv(), R"({"type":"closed"})", "closed");
  EXPECT_FALSE(left->Recv());
  holder->Send(R"({"type":"ping"})");
  ExpectMatch(*holder->Recv(), R"({"type":"pong"})", "holder");
}

struct LimitCase {
  const char* name;
  std::function<void(Server&, WsClient&)> offend;
};

TEST(RelayServer, RefusalsCloseOnlyTheOffender) {
  Limits l;
  l.max_open_per_conn = 3;
  const LimitCase kLimitCases[] = {
      {"message over 1 MiB",
       [](Server&, WsClient& c) { c.Send(R"({"type":"add","body":")" + std::string(2 << 20, 'x') + R"("})"); }},
      {"too many open mailboxes",
       [](Server&, WsClient& c) {
         for (int i = 0; i < 4; ++i) c.Send(R"({"type":"open","mailbox":"o)" + std::to_string(i) + R"("})");
       }},
  };
  auto relay = StartRelay(l);
  auto other = Connect(*relay);
  for (const LimitCase& lc : kLimitCases) {
    SCOPED_TRACE(lc.name);
    auto bad = Connect(*relay);
    lc.offend(*relay, *bad);
    bool closed = false;
    for (int i = 0; i < 10 && !closed; ++i) closed = !bad->Recv();
    EXPECT_TRUE(closed);
    other->Send(R"({"type":"ping"})");
    ExpectMatch(*other->Recv(), R"({"type":"pong"})", "other");
  }
}

TEST(RelayServer, ConnectionsPerAddressAndSilentUpgrade) {
  Limits l;
  l.max_conns_per_addr = 2;
  // Long enough for a real client's upgrade on a loaded machine; the raw
  // socket below waits it out once.
  l.upgrade_timeout = std::chrono::seconds(5);
  auto relay = StartRelay(l);
  auto a = Connect(*relay);
  auto b = Connect(*relay);
  WsClient c;
  EXPECT_FALSE(c.Connect(relay->Port()));
  b->Close();
  ASSERT_TRUE(base::testing::Eventually([&] { return relay->GetStats().conns == 1; }));
  // A connection that never finishes its upgrade is closed.
  EXPECT_TRUE(testing::ClosedWithoutReply(relay->Port()));
  a->Send(R"({"type":"ping"})");
  auto pong = a->Recv();
  ASSERT_TRUE(pong);
  ExpectMatch(*pong, R"({"type":"pong"})", "a");
}

TEST(RelayServer, ListenErrorReturned) {
  auto relay = StartRelay();
  auto [cert, key] = Pair();
  auto again = Server::Start("127.0.0.1:" + std::to_string(relay->Port()), "/v1", *TLSConfigFromPEM(cert, key));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("listen tcp"));
}

// The flat reader tests sixteen, then eight bytes at a time: a byte it must
// stop at is found wherever it sits in a block, and anything it cannot hold
// as it is sends the text to the full parser.
TEST(RelayFlatJson, StopsAtEveryByteItCannotHold) {
  struct Case {
    char c;
    bool plain;  // a flat string holds it as it is
  };
  const Case kCases[] = {{'"', false},    {'\\', false},   {'\n', false}, {'\x1f', false}, {'\0', false},
                         {'\x80', false}, {'\xff', false}, {'\x7f', true}, {' ', true},     {'~', true}};
  for (const Case& k : kCases) {
    for (size_t at = 0; at < 44; ++at) {
      std::string body(48, 'a');
      body[at] = k.c;
      SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(k.c)) << " at " << at);
      EXPECT_EQ(flatjson::PlainUntil(body, 0), k.plain ? body.size() : at);
      EXPECT_EQ(flatjson::PlainUntil(body, at), k.plain ? body.size() : at);
      std::string text = R"({"type":"add","body":")" + body + R"("})";
      auto flat = flatjson::Scan(text);
      EXPECT_EQ(flat.has_value(), k.plain);
      if (flat) {
        ASSERT_EQ(flat->size(), 2u);
        EXPECT_EQ((*flat)[1].value, body);
      }
      if (static_cast<unsigned char>(k.c) < 0x80) {
        std::string out;
        flatjson::AppendString(out, body);
        EXPECT_EQ(json::parse(out).get<std::string>(), body);
      }
    }
  }
}

// The core cases again, spoken by an independent WebSocket implementation.
TEST(RelayServer, PythonWebsocketsClient) {
  auto relay = StartRelay();
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("cert.pem"), Pair().first, 0600));
  auto r = base::RunProcess(base::RunOptions{
      .argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/integration/relay_client.py",
               std::to_string(relay->Port()), dir.Join("cert.pem")},
      .timeout = std::chrono::seconds(120),
      .merge_output = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->out;
  EXPECT_EQ(r->out, "ok\n");
}

}  // namespace
}  // namespace quorvance::transport::passwayrelay
