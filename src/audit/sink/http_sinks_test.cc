#include "audit/sink/http_sinks.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "audit/log.h"
#include "audit/sink/http_send.h"
#include "audit/sink/testing_server.h"

namespace quorvance::audit::sink {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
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
