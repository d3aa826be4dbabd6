#include "net/bounded_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvance::net {
namespace {

using namespace std::chrono_literals;

// The peer's uid is faked from its loopback source address: 127.0.0.1 is
// uid 0, 127.0.0.2 uid 1000, 127.0.0.3 uid 2000, 127.0.0.9 unidentified.
std::optional<uid_t> fakeUID(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  switch (ntohl(a.sin_addr.s_addr) & 0xff) {
    case 1: return 0;
    case 2: return 1000;
    case 3: return 2000;
    default: return std::nullopt;
  }
}

struct Served {
  // setup runs before the server listens: routes and settings of a test.
  explicit Served(ServerLimits limits, const std::function<void(BoundedServer&)>& setup = {}) : srv(limits) {
    srv.peer_uid = fakeUID;
    if (setup) setup(srv);
    srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
    srv.Post("/body", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()) + "\n", "text/plain");
    });
    srv.Get("/uid", [](const httplib::Request&, httplib::Response& res) {
      auto uid = BoundedServer::ConnectionPeerUid();
      res.set_content(uid ? std::to_string(*uid) : "none", "text/plain");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    loop = std::jthread([this] { srv.listen_after_bind(); });
  }
  ~Served() {
    srv.stop();
    loop.join();
  }
  BoundedServer srv;
  int port = 0;
  std::jthread loop;
};

// A connection from 127.0.0.<from> with `sent` written, or -1.
int dial(int port, int from, const std::string& sent = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000000 | static_cast<uint32_t>(from));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  for (size_t off = 0; off < sent.size();) {
    ssize_t n = send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return fd;
}

struct Reply {
  int status = -1;
  std::string body;
};

// Reads until the server closes (or 60 s pass: a hang is a failure).
Reply readReply(int fd) {
  std::string got;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.size() < 12) return {};
  size_t body = got.find("\r\n\r\n");
  return {std::stoi(got.substr(9, 3)), body == std::string::npos ? "" : got.substr(body + 4)};
}

const std::string kSlowHead = "GET /ok HTTP/1.1\r\nHost: x\r\n";  // never finished
const std::string kGet = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

bool eventually(const std::function<bool()>& f) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A request that stays in its handler until the test lets it go.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  std::atomic<int> inside{0};
  void Route(BoundedServer& srv) {
    srv.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      ++inside;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      res.set_content("held\n", "text/plain");
    });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

const std::string kHold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Whether the server has closed fd (read end of stream) within 60 s.
bool closedByServer(int fd) {
  char buf[256];
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

enum class Holding { kHandler, kHead, kBody };

// A body announced and never sent whole.
const std::string kSlowBody = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nfirst bytes";

// Connections count against their uid and in all. Past a cap the one that
// has waited longest for a request head (a head never finished) is closed
// to make room, and else the one that has waited longest past the grace for
// the rest of a body; only when every connection there is in a request is
// the newcomer refused at accept, while others are served.
TEST(BoundedServer, ConnectionsAreCappedPerUidAndInAll) {
  struct Case {
    const char* name;
    ServerLimits limits;
    Holding how;               // what each holder is in
    std::vector<int> holders;  // source address of each holding connection, in order
    int newcomer;              // source of the connection made at the cap
    int refusal_status;        // 0: the newcomer is served and the oldest holder closed
    std::string refusal;
    std::vector<int> still_served;  // sources whose request is answered meanwhile
  } cases[] = {
      {"one uid over its cap", {.connections = 16, .connections_per_uid = 3}, Holding::kHandler, {2, 2, 2}, 2, 429,
       "too many open connections for uid 1000\n", {1, 3}},
      {"unidentified peers share one cap", {.connections = 16, .connections_per_uid = 2}, Holding::kHandler, {9, 9},
       9, 429, "too many open connections from unidentified peers\n", {1, 2}},
      {"the cap in all", {.connections = 4, .connections_per_uid = 3}, Holding::kHandler, {2, 2, 2, 3}, 3, 503,
       "too many open connections\n", {}},
      {"idle holders of one uid make room", {.connections = 16, .connections_per_uid = 3}, Holding::kHead, {2, 2, 2},
       2, 0, "", {1, 3}},
      {"idle holders make room in all", {.connections = 4, .connections_per_uid = 3}, Holding::kHead, {2, 2, 3, 3}, 1,
       0, "", {}},
      {"stalled bodies of one uid make room past the grace",
       {.connections = 16, .connections_per_uid = 3, .body_grace = 0ms}, Holding::kBody, {2, 2, 2}, 2, 0, "", {1, 3}},
      {"stalled bodies make room in all past the grace",
       {.connections = 4, .connections_per_uid = 3, .body_grace = 0ms}, Holding::kBody, {2, 2, 3, 3}, 1, 0, "", {}},
      {"stalled bodies within the grace hold their place",
       {.connections = 16, .connections_per_uid = 3, .body_grace = 600s}, Holding::kBody, {2, 2, 2}, 2, 429,
       "too many open connections for uid 1000\n", {1, 3}},
  };
  for (const auto& c : cases) {
    Holds holds;
    auto served = std::make_unique<Served>(c.limits, [&](BoundedServer& srv) { holds.Route(srv); });
    Served& s = *served;
    std::vector<int> held;
    for (int from : c.holders) {
      int fd = dial(s.port, from, c.how == Holding::kHandler ? kHold : c.how == Holding::kHead ? kSlowHead : kSlowBody);
      ASSERT_GE(fd, 0) << c.name;
      held.push_back(fd);
      // Admitted (in its handler, waiting on its body) before the next one
      // is made, so which waited longest is known.
      ASSERT_TRUE(eventually([&] {
        return s.srv.Open() == held.size() &&
               (c.how != Holding::kHandler || holds.inside == static_cast<int>(held.size())) &&
               (c.how != Holding::kBody || s.srv.Stalled() == held.size());
      })) << c.name;
    }
    const size_t cap = held.size();
    if (c.refusal_status != 0) {
      int fd = dial(s.port, c.newcomer, kGet);
      Reply r = readReply(fd);
      close(fd);
      EXPECT_EQ(r.status, c.refusal_status) << c.name;
      EXPECT_EQ(r.body, c.refusal) << c.name;
    } else {
      int fd = dial(s.port, c.newcomer, kGet);
      Reply r = readReply(fd);
      close(fd);
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_TRUE(closedByServer(held.front())) << c.name;
      for (size_t i = 1; i < held.size(); ++i) {
        pollfd p{held[i], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << c.name << ": holder " << i << " kept";
      }
      close(held.front());
      held.erase(held.begin());
    }
    for (int from : c.still_served) {
      int fd = dial(s.port, from, kGet);
      Reply r = readReply(fd);
      close(fd);
      EXPECT_EQ(r.status, 200) << c.name << " from 127.0.0." << from;
      EXPECT_EQ(r.body, "ok\n") << c.name;
    }
    EXPECT_TRUE(eventually([&] { return s.srv.Open() == held.size(); })) << c.name;
    // A closed connection gives its place back.
    holds.Release();
    close(held.back());
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return s.srv.Open() <= held.size(); })) << c.name << " of " << cap;
    for (int fd : held) close(fd);
    served.reset();
  }
}

// A peer the server does not admit is answered 403 at accept, however many
// connections it makes, and never takes a place of the admitted ones.
TEST(BoundedServer, PeersNotAdmittedTakeNoPlace) {
  Served s({.connections = 2, .connections_per_uid = 2}, [](BoundedServer& srv) {
    srv.admit_peer = [](std::optional<uid_t> uid) { return uid && *uid != 2000; };
    srv.refused_body = "{\"code\":\"not_yours\"}\n";
  });
  for (int from : {3, 3, 3, 3, 9, 9}) {
    int fd = dial(s.port, from, kSlowHead);
    ASSERT_GE(fd, 0);
    Reply r = readReply(fd);
    close(fd);
    EXPECT_EQ(r.status, 403) << "from 127.0.0." << from;
    EXPECT_EQ(r.body, "{\"code\":\"not_yours\"}\n");
    EXPECT_EQ(s.srv.Open(), 0u);
  }
  // The admitted fill both places, and are answered there.
  int held = dial(s.port, 2, kSlowHead);
  ASSERT_TRUE(eventually([&] { return s.srv.Open() == 1; }));
  int fd = dial(s.port, 1, kGet);
  Reply r = readReply(fd);
  close(fd);
  EXPECT_EQ(r.status, 200);
  close(held);
}

// The head is bounded as a whole: its time (a byte every few milliseconds
// never resets it), its header lines and its bytes; a body's time too.
TEST(BoundedServer, RequestHeadsAndBodiesAreBounded) {
  std::string many_lines = "GET /ok HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) many_lines += "X-" + std::to_string(i) + ": a\r\n";
  many_lines += "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool trickle;  // sends one more header byte every 20 ms until answered
    int status;
    std::string body_prefix;
  } cases[] = {
      {"20,000 header lines", many_lines, false, 431, "request head is over 100 header lines"},
      {"101 header lines", "GET /ok HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": a\r\n";
         return h;
       }() + "\r\n", false, 431, "request head is over"},
      {"100 header lines", "GET /ok HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 99; ++i) h += "X-" + std::to_string(i) + ": a\r\n";
         return h;
       }() + "Connection: close\r\n\r\n", false, 200, "ok"},
      {"one 70 KB header", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", false, 431,
       "request head is over"},
      {"a 70 KB request line", "GET /" + std::string(70 << 10, 'a') + " HTTP/1.1\r\n\r\n", false, 431,
       "request head is over"},
      {"a head trickled a byte at a time", kSlowHead, true, 408, "request head not received within 500 ms"},
      {"a body trickled a byte at a time", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", true,
       408, "request body not received within 700 ms"},
      {"a chunked body trickled a byte at a time",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", true, 408,
       "request body not received within 700 ms"},
      {"a body sent whole", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde",
       false, 200, "5\n"},
  };
  for (const auto& c : cases) {
    Served s({.head_timeout = 500ms, .body_timeout = 700ms});
    int fd = dial(s.port, 1, c.head);
    ASSERT_GE(fd, 0) << c.name;
    std::jthread trickle;
    if (c.trickle) {
      trickle = std::jthread([fd](std::stop_token stop) {
        while (!stop.stop_requested() && send(fd, "X", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
      });
    }
    Reply r = readReply(fd);
    if (trickle.joinable()) {
      trickle.request_stop();
      trickle.join();
    }
    close(fd);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.name << ": " << r.body;
  }
}

// A kept connection serves one request after another; stop ends the ones
// idling and returns.
TEST(BoundedServer, KeptConnectionsAndStop) {
  auto s = std::make_unique<Served>(ServerLimits{});
  httplib::Client c("127.0.0.1", s->port);
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/ok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(s->srv.Open(), 1u);
  int idle = dial(s->port, 1);
  ASSERT_TRUE(eventually([&] { return s->srv.Open() == 2; }));
  s.reset();  // stops and joins while both connections are open
  char b;
  EXPECT_EQ(recv(idle, &b, 1, 0), 0);
  close(idle);
}

// Replies of every shape, pipelined on one kept connection, come back whole
// and in order: a body ready with its head, a HEAD's bare head, no body, a
// streamed body and one larger than the socket's buffers; a post-routing
// handler set by the user still runs.
TEST(BoundedServer, RepliesOfEveryShapeComeBackWholeInOrder) {
  const std::string big(4 << 20, 'b');
  Served s(ServerLimits{}, [&](BoundedServer& srv) {
    srv.set_keep_alive_max_count(10);
    srv.Get("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
    srv.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("one", 3);
        sink.write("two", 3);
        sink.done();
        return true;
      });
    });
    srv.set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { res.set_header("X-Seen", "yes"); });
  });
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/ok", 200, "ok\n"},        {"HEAD", "/ok", 200, ""},   {"GET", "/none", 204, ""},
      {"GET", "/stream", 200, "onetwo"}, {"GET", "/big", 200, big}, {"GET", "/ok", 200, "ok\n"},
  };
  std::string sent;
  for (size_t i = 0; i < cases.size(); ++i) {
    sent += cases[i].method + " " + cases[i].path + " HTTP/1.1\r\nHost: x\r\n";
    if (i + 1 == cases.size()) sent += "Connection: close\r\n";
    sent += "\r\n";
  }
  int fd = dial(s.port, 1, sent);
  ASSERT_GE(fd, 0);
  std::string got;
  {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 60'000), 0) << got.size();
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    size_t end = got.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string head = got.substr(at, end + 4 - at);
    at = end + 4;
    EXPECT_EQ(std::stoi(head.substr(9, 3)), c.status);
    EXPECT_NE(head.find("X-Seen: yes\r\n"), std::string::npos);
    std::string body;
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol = got.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        size_t n = std::stoul(got.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (n == 0) {
          at = got.find("\r\n", at) + 2;  // no trailers
          break;
        }
        body += got.substr(at, n);
        at += n + 2;
      }
    } else if (c.method != "HEAD") {
      size_t len = head.find("Content-Length: ");
      size_t n = len == std::string::npos ? 0 : std::stoul(head.substr(len + 16));
      body = got.substr(at, n);
      at += n;
    }
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body);
  }
  EXPECT_EQ(at, got.size());
}

// Each request sees the uid found at accept for its own connection, across
// the requests of a kept connection and with other callers' connections
// interleaved; outside a served connection there is none.
TEST(BoundedServer, HandlersSeeTheirConnectionsUid) {
  Served s(ServerLimits{});
  struct Case {
    int from;
    std::string want;
  };
  const Case cases[] = {{2, "1000"}, {3, "2000"}, {9, "none"}, {1, "0"}};
  std::vector<int> fds;
  for (const auto& c : cases) {
    fds.push_back(dial(s.port, c.from));
    ASSERT_GE(fds.back(), 0);
  }
  const std::string get = "GET /uid HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) {
      SCOPED_TRACE(cases[i].from);
      ASSERT_EQ(send(fds[i], get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
      std::string got;
      char buf[1024];
      auto whole = [&] {
        size_t head = got.find("\r\n\r\n"), len = got.find("Content-Length: ");
        return head != std::string::npos && len < head && got.size() >= head + 4 + std::stoul(got.substr(len + 16));
      };
      while (!whole()) {
        pollfd p{fds[i], POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 60'000), 0) << got;
        ssize_t n = recv(fds[i], buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), cases[i].want);
    }
  }
  for (int fd : fds) close(fd);
  EXPECT_FALSE(BoundedServer::ConnectionPeerUid());
}

// A connection whose request was sent and not yet read is not taken for an
// idle one at a cap: it is answered, and the newcomer is refused instead.
TEST(BoundedServer, RequestsWaitingToBeReadAreNotEvicted) {
  Holds holds;
  Served s({.connections = 16, .connections_per_uid = 2}, [&](BoundedServer& srv) {
    holds.Route(srv);
    // One worker: the second connection's request waits unread behind the
    // first's.
    srv.new_task_queue = [] { return new httplib::ThreadPool(1); };
  });
  int busy = dial(s.port, 2, kHold);
  ASSERT_TRUE(eventually([&] { return holds.inside == 1; }));
  int queued = dial(s.port, 2, kGet);
  ASSERT_TRUE(eventually([&] { return s.srv.Open() == 2; }));
  int fd = dial(s.port, 2, kGet);
  Reply r = readReply(fd);
  close(fd);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many open connections for uid 1000\n");
  holds.Release();
  Reply answered = readReply(queued);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "ok\n");
  close(queued);
  close(busy);
}

// Places kept in reserve go to the peers and requests they are for: past
// the shared places, root comes in, a request bearing the token is served
// on trial, and any other is refused from its head, its body unread.
TEST(BoundedServer, ReservedPlacesAreKeptForTheirPeersAndRequests) {
  struct Case {
    const char* name;
    int from;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"another uid", 3, kGet, 503, "too many open connections\n"},
      {"root", 1, kGet, 200, "ok\n"},
      {"a request bearing the token", 3, "GET /ok HTTP/1.1\r\nHost: x\r\nX-Token: yes\r\nConnection: close\r\n\r\n",
       200, "ok\n"},
      {"a body without the token", 3, kSlowBody, 503, "too many open connections\n"},
  };
  for (bool trial : {false, true}) {
    Holds holds;
    Served s({.connections = 3, .connections_per_uid = 3, .reserve = 1}, [&](BoundedServer& srv) {
      holds.Route(srv);
      srv.reserve_peer = [](std::optional<uid_t> uid) { return uid == 0u; };
      if (trial) srv.reserve_request = [](const httplib::Request& req) { return req.has_header("X-Token"); };
    });
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(dial(s.port, 2, kHold));
      ASSERT_TRUE(eventually([&] { return holds.inside == static_cast<int>(held.size()); }));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (trial ? ", with trials" : ""));
      int fd = dial(s.port, c.from, c.request);
      Reply r = readReply(fd);
      close(fd);
      const bool token = c.request.find("X-Token") != std::string::npos;
      EXPECT_EQ(r.status, token && !trial ? 503 : c.status);
      EXPECT_EQ(r.body, token && !trial ? "too many open connections\n" : c.body);
      EXPECT_TRUE(eventually([&] { return s.srv.Open() == held.size(); }));
    }
    holds.Release();
    for (int fd : held) close(fd);
  }
}

// A handler may count its connection against a budget of its own: it then
// takes no place of its uid's, and past the budget's cap it is told so.
TEST(BoundedServer, ConnectionsMayCountAgainstABudgetOfTheirOwn) {
  Holds holds;
  std::atomic<int> refused{0};
  Served s({.connections = 16, .connections_per_uid = 2}, [&](BoundedServer& srv) {
    holds.Route(srv);
    srv.Get("/budget", [&](const httplib::Request&, httplib::Response& res) {
      if (!srv.CountAgainst("agent", 2)) {
        ++refused;
        res.status = 429;
        return;
      }
      ++holds.inside;
      std::unique_lock lock(holds.mu);
      holds.cv.wait(lock, [&] { return holds.released; });
      res.set_content("held\n", "text/plain");
    });
  });
  const std::string budget = "GET /budget HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(dial(s.port, 2, budget));
    ASSERT_TRUE(eventually([&] { return holds.inside == static_cast<int>(held.size()); }));
  }
  EXPECT_EQ(s.srv.OpenIn("agent"), 2u);
  EXPECT_EQ(s.srv.OpenOf(1000), 0u);
  // The uid's own places are all free.
  for (int i = 0; i < 2; ++i) {
    int fd = dial(s.port, 2, kGet);
    EXPECT_EQ(readReply(fd).status, 200);
    close(fd);
  }
  // The budget is full.
  int fd = dial(s.port, 2, budget);
  EXPECT_EQ(readReply(fd).status, 429);
  close(fd);
  EXPECT_EQ(refused, 1);
  holds.Release();
  for (int h : held) {
    EXPECT_EQ(readReply(h).status, 200);
    close(h);
  }
  EXPECT_TRUE(eventually([&] { return s.srv.OpenIn("agent") == 0; }));
}

}  // namespace
}  // namespace quorvance::net
