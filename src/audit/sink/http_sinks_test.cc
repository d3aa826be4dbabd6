#include "audit/sink/http_sinks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "audit/log.h"
#include "audit/sink/http_send.h"
#include "audit/sink/s3.h"
#include "audit/sink/testing_server.h"

namespace quorvance::audit::sink {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Logs;
using testing::Receiver;

Record record(std::string kind) {
  Record r;
  r.entry.seq = 7;
  r.entry.at = base::FromUnixNanos(1773479702123456789);
  r.entry.kind = std::move(kind);
  r.entry.scope = "file.write";
  r.entry.target = "/etc/passwd";
  r.entry.actor = "alice:build01";
  r.entry.session_id = "s-id";
  r.entry.session_label = "s1";
  r.entry.prev_hash = std::string(64, 'p');
  r.entry.hash = "0123456789abcdef" + std::string(48, 'h');
  r.entry.sig = "c2ln";
  r.pub_key = std::string(32, '\x01');
  return r;
}

TEST(OTLPBody, ShapeAttributesAndSeverity) {
  struct Case {
    std::string kind, severity;
    int number;
  } cases[] = {
      {"denied.once", "WARN", 13}, {"blocklist.add", "WARN", 13}, {"quarantine.add", "WARN", 13},
      {"approved.once", "INFO", 9}, {"trust.add", "INFO", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Record r = record(c.kind);
    auto j = nlohmann::json::parse(OTLPBody(r, "host1"));
    auto& rl = j["resourceLogs"][0];
    EXPECT_EQ(rl["resource"]["attributes"].dump(),
              R"([{"key":"service.name","value":{"stringValue":"quorvance"}},)"
              R"({"key":"host.name","value":{"stringValue":"host1"}}])");
    EXPECT_EQ(rl["scopeLogs"][0]["scope"]["name"], "quorvance.audit");
    auto& lr = rl["scopeLogs"][0]["logRecords"][0];
    EXPECT_EQ(lr["timeUnixNano"], "1773479702123456789");
    EXPECT_EQ(lr["severityText"], c.severity);
    EXPECT_EQ(lr["severityNumber"], c.number);
    EXPECT_EQ(lr["body"]["stringValue"], EncodeEntry(r.entry));
    const char* keys[] = {"audit.kind",   "audit.scope",     "audit.target", "audit.actor",
                          "audit.auth_kind", "session.id",   "session.label", "audit.seq",
                          "audit.hash",   "audit.prev_hash", "audit.sig",    "audit.pubkey"};
    ASSERT_EQ(lr["attributes"].size(), 12u);
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(lr["attributes"][i]["key"], keys[i]);
    EXPECT_EQ(lr["attributes"][4]["value"]["stringValue"], "");  // empty stays present
    EXPECT_EQ(lr["attributes"][7]["value"].dump(), R"({"intValue":"7"})");
    EXPECT_EQ(lr["attributes"][11]["value"]["stringValue"], "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  }
  // Members in byte order of their names.
  std::string body = OTLPBody(record("x"), "h");
  EXPECT_LT(body.find("\"attributes\":[{\"key\":\"audit.kind\""), body.find("\"body\""));
  EXPECT_LT(body.find("\"severityNumber\""), body.find("\"severityText\""));
  EXPECT_LT(body.find("\"logRecords\""), body.find("\"scope\":{"));
}

TEST(WebhookText, Pieces) {
  struct Case {
    std::string what;
    std::function<void(Entry&)> edit;
    std::string want;
  } cases[] = {
      {"denial with every detail", [](Entry& e) { e.pid = 42; e.reason = "r"; },
       "\U0001F6D1 *quorvance* `host1`: *denied.once* file.write `/etc/passwd` (session=s1, pid=42, r)"
       " \u00B7 seq 7 \u00B7 0123456789ab"},
      {"approval with a reason only",
       [](Entry& e) { e.kind = "approved.once"; e.session_label = ""; e.reason = "r"; },
       "\u2705 *quorvance* `host1`: *approved.once* file.write `/etc/passwd` (r) \u00B7 seq 7 \u00B7 0123456789ab"},
      {"other kind, no details, no hash",
       [](Entry& e) { e.kind = "trust.add"; e.session_label = ""; e.scope = ""; e.target = ""; e.hash = ""; },
       "\U0001F6E1\uFE0F *quorvance* `host1`: *trust.add*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = record("denied.once");
    c.edit(r.entry);
    EXPECT_EQ(WebhookText(r.entry, "host1"), c.want);
  }
  EXPECT_EQ(WebhookText(Entry{.kind = "blocklist.add"}, ""), "\U0001F6D1 *quorvance*: *blocklist.add*");
}

TEST(OTLPSink, TokenNeverGoesInClearToAnotherHost) {
  struct Case {
    std::string endpoint, token;
    bool built;
  } cases[] = {
      {"http://collector.example:4318", "Zq8secretZq8secret", false},
      {"http://10.0.0.5:4318/", "Zq8secretZq8secret", false},
      {"http://collector.example:4318", "", true},
      {"https://collector.example:4318", "Zq8secretZq8secret", true},
      {"http://127.0.0.1:4318", "Zq8secretZq8secret", true},
      {"http://[::1]:4318", "Zq8secretZq8secret", true},
      {"http://localhost:4318", "Zq8secretZq8secret", true},
      {"ftp://collector.example", "", false},
      {"https://collector.example", "Zq8secret\r\nX-Evil: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto s = OTLPSink::New(c.endpoint, c.token, "h", {}, 0s, false);
    EXPECT_EQ(s.has_value(), c.built);
    if (!s) {
      EXPECT_NE(s.error().message().find(c.endpoint.substr(0, c.endpoint.find('/', 8))), std::string::npos);
      EXPECT_EQ(s.error().message().find("Zq8secret"), std::string::npos) << s.error().message();
    }
  }
  auto s = *OTLPSink::New("https://c.example//", "", "h", {}, 0s, false);
  EXPECT_EQ(s->url(), "https://c.example/v1/logs");
}

TEST(HttpSinks, PostsFiltersAndFailures) {
  Receiver rx;
  auto otlp = *OTLPSink::New(rx.url() + "/", "tok-1234567890abcdef", "host1", {"denied.once"}, 0s, false);
  auto hook = *WebhookSink::New(rx.url() + "/services/T000/SECRETPATH", "host1", {});

  ASSERT_TRUE(otlp->Emit({}, record("approved.once")));  // filtered: nothing sent
  EXPECT_EQ(rx.Count(), 0u);
  ASSERT_TRUE(otlp->Emit({}, record("denied.once")));
  ASSERT_TRUE(hook->Emit({}, record("denied.once")));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/logs");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1234567890abcdef");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/services/T000/SECRETPATH");
  EXPECT_EQ(reqs[1].header("Authorization"), "");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["text"], WebhookText(record("denied.once").entry, "host1"));

  rx.Answer(500, std::string(1 << 20, 'x'));
  auto st = otlp->Emit({}, record("denied.once"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "otlp " + rx.url() + "/v1/logs: HTTP 500");
  st = hook->Emit({}, record("denied.once"));
  ASSERT_FALSE(st);
  // The webhook's address is its credential: only the origin is named.
  EXPECT_EQ(st.error().message(), "webhook " + rx.url() + ": HTTP 500");
}

TEST(HttpSinks, AStalledReceiverIsCutByTheTimeLimitOrTheContext) {
  Receiver rx;
  rx.Stall(true);
  auto otlp = *OTLPSink::New(rx.url(), "", "h", {}, 1s, false);
  auto st = otlp->Emit({}, record("x"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Timeout was reached"), std::string::npos) << st.error().message();

  auto hook = *WebhookSink::New(rx.url() + "/hook", "h", {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    eventually([&] { return rx.Count() == 2; });
    cancel();
  });
  st = hook->Emit(ctx, record("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  rx.Stall(false);
}

TEST(HttpSend, UrlHelpers) {
  EXPECT_EQ(Origin("https://u:p@hooks.example:8443/services/x?y"), "https://hooks.example:8443");
  EXPECT_TRUE(IsLoopbackHost("127.5.0.1"));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example"));
  EXPECT_EQ(ParseUrl("http://user@[::1]:80/x")->host, "::1");
}

}  // namespace
}  // namespace quorvance::audit::sink

namespace quorvance::audit::sink {
namespace {

// A receiver in a child process of the given uid on a loopback port: it
// writes every byte it is sent to a pipe the test reads, and answers 200.
// Only async-signal-safe calls after the fork.
class ChildReceiver {
 public:
  explicit ChildReceiver(uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(seen_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The listener is made by the child's own user, on a port the kernel
      // picks; the port goes back through the pipe.
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      int l = ::socket(AF_INET, SOCK_STREAM, 0);
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
          ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::_exit(1);
      }
      uint16_t port = ntohs(a.sin_port);
      (void)!::write(ready[1], &port, sizeof port);
      for (;;) {
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) continue;
        // One request per connection: its head, then Content-Length bytes.
        char buf[16384];
        size_t got = 0, want = 0;
        bool whole = false;
        while (!whole && got < sizeof buf) {
          ssize_t n = ::read(c, buf + got, sizeof buf - got);
          if (n <= 0) break;
          (void)!::write(seen_[1], buf + got, static_cast<size_t>(n));
          got += static_cast<size_t>(n);
          for (size_t i = 0; want == 0 && i + 3 < got; i++) {
            if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') {
              size_t body = 0;
              static const char kLen[] = "ontent-Length: ";
              for (size_t k = 0; k + sizeof kLen - 1 < i; k++) {
                if (__builtin_memcmp(buf + k, kLen, sizeof kLen - 1) != 0) continue;
                for (size_t d = k + sizeof kLen - 1; d < i && buf[d] >= '0' && buf[d] <= '9'; d++) {
                  body = body * 10 + static_cast<size_t>(buf[d] - '0');
                }
              }
              want = i + 4 + body;
            }
          }
          whole = want > 0 && got >= want;
        }
        if (whole) {
          static const char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!::write(c, kOK, sizeof kOK - 1);
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(seen_[1]);
    uint16_t port = 0;
    ok_ = ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    port_ = port;
    ::close(ready[0]);
    ::fcntl(seen_[0], F_SETFL, O_NONBLOCK);
  }
  ~ChildReceiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(seen_[0]);
  }
  bool listening() const { return ok_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything sent to it so far.
  std::string Seen() {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(seen_[0], buf, sizeof buf)) > 0) seen_text_.append(buf, static_cast<size_t>(n));
    return seen_text_;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  int seen_[2] = {-1, -1};
  bool ok_ = false;
  std::string seen_text_;
};

// A receiver's port held by another user, or by a watched process of the
// daemon's own, gets neither the token nor the record; the daemon's own
// unwatched receiver gets both.
TEST(HttpSinks, OnlyTheDaemonsOwnUnwatchedReceiverOnLoopbackGetsAnything) {
  const std::string token = "tok-Zq8secretZq8secret";
  struct Case {
    std::string name;
    uid_t uid;
    bool watched;
    std::string refusal;  // empty: delivered
  } cases[] = {
      {"another user's", 65534, false, "its port is held by uid 65534, neither root nor this daemon's user"},
      {"a watched process of root's", 0, true, "a watched process"},
      {"the daemon's own", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildReceiver rx(c.uid);
    ASSERT_TRUE(rx.listening());
    const pid_t held_by = rx.pid();
    SetWatchedTest([&](int64_t pid) { return c.watched && pid == held_by; });
    auto otlp = *OTLPSink::New(rx.url(), token, "host1", {}, 5s, false);
    auto hook = *WebhookSink::New(rx.url() + "/hook/SECRETPATH", "host1", {});
    for (Sink* s : std::initializer_list<Sink*>{otlp.get(), hook.get()}) {
      SCOPED_TRACE(s->Name());
      auto st = s->Emit(base::Context::Background(), record("denied.once"));
      if (c.refusal.empty()) {
        EXPECT_TRUE(st) << st.error().message();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrHeldPort)) << st.error().message();
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << st.error().message();
      EXPECT_EQ(st.error().message().find("Zq8secret"), std::string::npos);
    }
    // S3 records and signature go the same way.
    Logs logs;
    auto s3 = *S3Sink::New(logs.logger, S3Config{.endpoint = rx.url(), .bucket = "b", .access_key_id = "AK",
                                                 .secret_access_key = "Zq8secretS3", .source = "host1"});
    ASSERT_TRUE(s3->Emit(base::Context::Background(), record("denied.once")));
    (void)s3->Close();
    if (c.refusal.empty()) {
      ASSERT_TRUE(eventually([&] { return rx.Seen().find("PUT /b/") != std::string::npos; })) << rx.Seen();
      EXPECT_NE(rx.Seen().find("Bearer " + token), std::string::npos);
      EXPECT_NE(rx.Seen().find("SECRETPATH"), std::string::npos);
    } else {
      EXPECT_TRUE(logs.count("s3 audit sink upload failed") >= 1);
      EXPECT_EQ(rx.Seen(), "");
    }
  }
  SetWatchedTest({});
}

}  // namespace
}  // namespace quorvance::audit::sink
