// The "Bpf." methods over a recording eBPF service.

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "admin/core/bpf.h"
#include "admin/core/testing.h"
#include "base/encoding.h"

namespace quorvance::admin::core {
namespace {

const base::Context kBpfCtx = base::Context::Background();

// Stands in for the eBPF service: it returns fixed or preset results and keeps enough of what it
// was given for the tests to check decoding and call order.
class FakeBpf : public BpfBuilder {
 public:
  // The params of the last Build that did not fail; a Build that fails leaves it unchanged.
  BpfBuildParams built;
  BpfTraceResult trace;
  // When not empty, Build fails with this text. The other methods ignore it.
  std::string fail;
  int calls = 0;  // of Load and Detach
  base::Result<BpfBuildResult> Build(const base::Context&, const BpfBuildParams& p) override {
    if (!fail.empty()) return base::Fail(fail);
    built = p;
    BpfBuildResult r;
    // Far over the 32,768-byte budget, so each successful Build reply goes through the cut.
    r.compile_log = std::string(100000, 'x');
    r.summary = "s";
    return r;
  }
  base::Result<BpfDeleteResult> Delete(const base::Context&, const BpfDeleteParams& p) override {
    return BpfDeleteResult{p.name, true};
  }
  base::Result<BpfDetachResult> Detach(const base::Context&, const BpfDetachParams& p) override {
    ++calls;
    // Only "live" counts as attached, which lets a test get a false result without an error.
    return BpfDetachResult{p.name, p.name == "live"};
  }
  base::Result<BpfGetResult> Get(const base::Context&, const BpfGetParams& p) override {
    return BpfGetResult{false, p.name, "", {}, "", "", ""};
  }
  base::Result<BpfListResult> List(const base::Context&) override { return BpfListResult{}; }
  base::Result<BpfLiveResult> Live(const base::Context&) override { return BpfLiveResult{}; }
  base::Result<BpfLoadResult> Load(const base::Context&, const BpfLoadParams& p) override {
    ++calls;
    BpfLoadResult r;
    r.name = p.name;
    // Loads here succeed, so the handler has no reason to add an admin.failed entry.
    r.attached = true;
    r.decision = "allow";
    r.note = "attached + live: [x]";
    return r;
  }
  base::Result<BpfSaveResult> Save(const base::Context&, const BpfSaveParams& p) override {
    return BpfSaveResult{p.name, true, {}};
  }
  base::Result<BpfTraceResult> Trace(const base::Context&, const BpfTraceParams& p) override {
    // Works on a copy so that the preset trace keeps its own values between calls; only the name
    // follows the request.
    BpfTraceResult t = trace;
    t.name = p.name;
    return t;
  }
};

// Throws when the reply is an error and has no "data", so a test stops there instead of comparing
// nulls.
nlohmann::json replyData(const std::string& reply) { return nlohmann::json::parse(reply).at("data"); }

TEST(BpfMethods, NotWiredBeforeParams) {
  Service svc;
  testing::RecordingIssuer issuer;
  for (const char* m : {"Bpf.Get", "Bpf.List", "Bpf.Live", "Bpf.Trace"}) {
    // An array is not valid params, so getting the not-wired answer shows that wiring is checked
    // before decoding.
    std::string body = std::string(R"({"method":")") + m + R"(","params":[1]})";
    auto r = nlohmann::json::parse(svc.DispatchGet(kBpfCtx, body));
    EXPECT_EQ(r.value("code", ""), "not_implemented") << m;
    EXPECT_EQ(r.value("error", ""), "Bpf service not wired on this daemon") << m;
  }
  for (const char* m : {"Bpf.Build", "Bpf.Save", "Bpf.Load", "Bpf.Delete", "Bpf.Detach"}) {
    std::string body = std::string(R"({"method":")") + m + R"(","params":[1]})";
    auto r = nlohmann::json::parse(svc.DispatchMutate(kBpfCtx, &issuer, body));
    EXPECT_EQ(r.value("error", ""), "Bpf service not wired on this daemon") << m;
    // Without an issuer the approval channel's text comes first.
    auto no = nlohmann::json::parse(svc.DispatchMutate(kBpfCtx, nullptr, body));
    EXPECT_EQ(no.value("error", ""), "daemon has no operator approval channel wired for Noise mutations") << m;
  }
  // None of these mutations went to the issuer for approval.
  EXPECT_TRUE(issuer.asked().empty());
}

TEST(BpfMethods, ParamsAndResults) {
  Service svc;
  auto fake = std::make_shared<FakeBpf>();
  svc.bpf = fake;
  testing::RecordingIssuer issuer;
  // The explicit length is needed: the literal begins with a NUL, and without the 8 the string
  // would be empty. The NUL and 0xff bytes show that file data survives base64 unchanged.
  std::string bytes("\x00\xff\x01probe", 8);
  std::string body = R"({"method":"Bpf.Build","params":{"files":[{"name":"a.c","data":")" +
                     base::Base64Encode(bytes) + R"("}],"profileJson":"{}"}})";
  auto r = svc.DispatchMutate(kBpfCtx, &issuer, body);
  ASSERT_EQ(fake->built.files.size(), 1u) << r;
  EXPECT_EQ(fake->built.files[0].data, bytes);
  EXPECT_EQ(fake->built.profile_json, "{}");
  // The compile log is cut to fit one frame, and the cut is marked.
  std::string log = replyData(r).at("compileLog");
  // The kept 32,768 bytes plus a 58-byte marker make 32,826.
  EXPECT_LT(log.size(), 33000u);
  EXPECT_TRUE(log.starts_with(std::string(1000, 'x')));
  EXPECT_NE(log.find("[compile log cut: the first 32768 of 100000 bytes shown]"), std::string::npos);
  EXPECT_EQ(replyData(r).at("programs"), nlohmann::json::array());
  EXPECT_TRUE(issuer.asked().empty());

  struct Bad {
    std::string method, body;
    bool mutate;
  };
  // Each row fails at a different step: no params, a string for an integer, bad base64, a string
  // for a list, and a string for a boolean. The mutate flag picks the dispatcher, since reads and
  // mutations are reached separately.
  const std::vector<Bad> bad = {
      {"Bpf.Get", R"({"method":"Bpf.Get"})", false},
      {"Bpf.Trace", R"({"method":"Bpf.Trace","params":{"since":"x"}})", false},
      {"Bpf.Build", R"({"method":"Bpf.Build","params":{"files":[{"name":"a.c","data":"@@@"}]}})", true},
      {"Bpf.Build", R"({"method":"Bpf.Build","params":{"files":"a.c"}})", true},
      {"Bpf.Load", R"({"method":"Bpf.Load","params":{"name":"x","stream":"yes"}})", true},
  };
  for (const auto& b : bad) {
    std::string reply = b.mutate ? svc.DispatchMutate(kBpfCtx, &issuer, b.body) : svc.DispatchGet(kBpfCtx, b.body);
    auto j = nlohmann::json::parse(reply);
    EXPECT_EQ(j.value("code", ""), "bad_request") << b.body;
    EXPECT_TRUE(j.value("error", "").starts_with("decode params: ")) << reply;
  }
  EXPECT_EQ(svc.DispatchGet(kBpfCtx, R"({"method":"Bpf.Get","params":{"name":"never"}})"),
            R"({"data":{"found":false,"name":"never","files":null}})");
  // List has no params to decode, so a request without them succeeds, where Get above is refused.
  EXPECT_EQ(svc.DispatchGet(kBpfCtx, R"({"method":"Bpf.List"})"), R"({"data":{"total":0,"programs":null}})");
  EXPECT_EQ(svc.DispatchMutate(kBpfCtx, &issuer, R"({"method":"Bpf.Detach","params":{"name":"gone"}})"),
            R"({"data":{"name":"gone","detached":false}})");
  // The empty files list decodes, so the failure comes from the service. Its text is cut to 32,768
  // bytes plus a short mark, well under the 40,000 checked.
  fake->fail = std::string(100000, 'v');
  auto failed = nlohmann::json::parse(
      svc.DispatchMutate(kBpfCtx, &issuer, R"({"method":"Bpf.Build","params":{"files":[]}})"));
  EXPECT_EQ(failed.value("code", ""), "internal_error");
  EXPECT_LT(failed.value("error", "").size(), 40000u);
}

// A reply never exceeds one frame: the oldest lines that fit, and "latest"
// the last one sent.
TEST(BpfMethods, TraceFitsOneFrame) {
  Service svc;
  auto fake = std::make_shared<FakeBpf>();
  svc.bpf = fake;
  fake->trace.streaming = true;
  fake->trace.source = "ringbuf";
  // Each 0x01 byte becomes a six-character escape, so one line's text takes 49,152 encoded bytes
  // and 500 of them come to over 24 million. A budget based on the raw size would be six times too
  // low.
  for (int i = 1; i <= 500; ++i) fake->trace.lines.push_back({i, 1700000000, std::string(8192, '\x01')});
  fake->trace.latest = 500;
  std::string reply = svc.DispatchGet(kBpfCtx, R"({"method":"Bpf.Trace","params":{"name":"p","since":0}})");
  EXPECT_LE(reply.size(), kMaxReplyBytes);
  auto d = replyData(reply);
  ASSERT_FALSE(d.at("lines").empty());
  EXPECT_EQ(d.at("latest"), d.at("lines").back().at("seq"));
  // Together with the check on latest, this shows that lines are dropped from the new end, so
  // asking again from latest continues the trace.
  EXPECT_EQ(d.at("lines").front().at("seq"), 1);
  EXPECT_LT(d.at("latest").get<int64_t>(), 500);

  // Three short lines fit, so nothing is trimmed and latest must stay at the service's 500 rather
  // than drop to 3, the last line's seq.
  fake->trace.lines.resize(3);
  for (auto& l : fake->trace.lines) l.text = "a";
  d = replyData(svc.DispatchGet(kBpfCtx, R"({"method":"Bpf.Trace","params":{"name":"p"}})"));
  EXPECT_EQ(d.at("latest"), 500);
  EXPECT_EQ(d.at("lines").size(), 3u);
  // An empty trace gives null lines and no source or caveat. The negative since is accepted by
  // decoding and left to the service.
  fake->trace = BpfTraceResult{};
  EXPECT_EQ(svc.DispatchGet(kBpfCtx, R"({"method":"Bpf.Trace","params":{"name":"q","since":-5}})"),
            R"({"data":{"name":"q","streaming":false,"lines":null,"latest":0}})");
}

TEST(BpfMethods, LoadAndDetachAreAudited) {
  // The rig brings a working audit log and an actor callback, which supplies the "member-1"
  // checked below.
  testing::Rig rig;
  rig.svc.bpf = std::make_shared<FakeBpf>();
  testing::RecordingIssuer issuer;
  ASSERT_NE(rig.svc.DispatchMutate(kBpfCtx, &issuer, R"({"method":"Bpf.Load","params":{"name":"live"}})")
                .find("\"attached\":true"),
            std::string::npos);
  (void)rig.svc.DispatchMutate(kBpfCtx, &issuer, R"({"method":"Bpf.Detach","params":{"name":"live"}})");
  (void)rig.svc.DispatchMutate(kBpfCtx, &issuer, R"({"method":"Bpf.Save","params":{"name":"s","files":[]}})");
  auto entries = rig.Entries();
  // Three mutations but two entries: Save adds none, and a load that attaches adds only the one
  // written beforehand.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "bpf.load");
  EXPECT_EQ(entries[0].target, "live");
  EXPECT_EQ(entries[0].actor, "member-1");
  EXPECT_EQ(entries[1].kind, "bpf.detach");
  EXPECT_EQ(entries[1].target, "live");
  EXPECT_TRUE(issuer.asked().empty());

  // On record before they act: with the audit log unwritable neither runs.
  auto fake = std::make_shared<FakeBpf>();
  // A fresh fake starts its call count at zero, so the loads and detaches made above do not count.
  rig.svc.bpf = fake;
  rig.svc.audit_writer = std::make_shared<testing::UnwritableAudit>();
  for (const char* req : {R"({"method":"Bpf.Load","params":{"name":"live"}})",
                          R"({"method":"Bpf.Detach","params":{"name":"live"}})"}) {
    SCOPED_TRACE(req);
    EXPECT_EQ(rig.svc.DispatchMutate(kBpfCtx, &issuer, req),
              R"({"error":"audit log cannot be written; refusing changes unrecorded","code":"internal_error"})");
  }
  // Zero calls prove the refusal came before the service was reached, not after the program had
  // already been changed.
  EXPECT_EQ(fake->calls, 0);
}

}  // namespace
}  // namespace quorvance::admin::core
