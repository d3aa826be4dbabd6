#include "admin/core/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include "base/jsonlib.h"
#include <thread>

#include "admin/core/internal.h"
#include "admin/core/testing.h"
#include "base/fs.h"
#include "seal/keychain.h"

namespace quorvance::admin::core {
namespace {

using testing::Rig;

const base::Context kCtx = base::Context::Background();

void appendN(audit::Log& log, int n, const std::string& kind = "exec", size_t reason_bytes = 0) {
  for (int i = 0; i < n; ++i) {
    audit::Entry e;
    e.kind = kind;
    e.target = "/bin/t" + std::to_string(i);
    e.reason = std::string(reason_bytes, 'r');
    ASSERT_TRUE(log.Append(std::move(e)));
  }
}

// The same entries as appendN's, in one write and one sync: a log of
// thousands at the cost of one append.
void appendTogether(audit::Log& log, int n, const std::string& kind = "exec") {
  std::vector<audit::Entry> es(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    es[static_cast<size_t>(i)].kind = kind;
    es[static_cast<size_t>(i)].target = "/bin/t" + std::to_string(i);
  }
  ASSERT_TRUE(log.AppendAll(std::move(es)));
}

nlohmann::json get(Rig& rig, const std::string& body) {
  std::string r = rig.svc.DispatchGet(kCtx, body);
  auto j = nlohmann::json::parse(r);
  EXPECT_TRUE(j.contains("data")) << r.substr(0, 200);
  return j["data"];
}

TEST(AuditRead, LimitsFiltersAndNewestFirstTrimming) {
  Rig rig;
  appendTogether(*rig.log, 6000);
  appendN(*rig.log, 3, "admin.approved");
  struct Case {
    std::string params;
    size_t want;
    uint64_t last_seq;
  } kCases[] = {
      {"", 200, 6003},
      {R"({"limit":0})", 200, 6003},
      {R"({"limit":-5})", 200, 6003},
      {R"({"limit":10})", 10, 6003},
      {R"({"kind":"admin.approved","limit":2})", 2, 6003},
      {R"({"kind":"exec","from":"not a time"})", 200, 6000},
      {R"({"kind":"nothing"})", 0, 0},
  };
  for (const auto& c : kCases) {
    std::string body = R"({"method":"Audit.Read")" + (c.params.empty() ? "" : ",\"params\":" + c.params) + "}";
    auto d = get(rig, body);
    // 200 entries of this size pass 60,000 bytes: the reply keeps the newest.
    size_t got = d["entries"].size();
    EXPECT_EQ(d["total"], got) << c.params;
    EXPECT_LE(got, c.want) << c.params;
    EXPECT_GE(got, std::min<size_t>(c.want, 150)) << c.params;
    if (c.want) {
      EXPECT_EQ(d["entries"].back()["seq"], c.last_seq);
      EXPECT_EQ(d["entries"].front()["seq"], c.last_seq - got + 1);
    }
  }
  auto two_hundred = rig.svc.audit->Read(kCtx, std::nullopt, std::nullopt, "", 0, "");
  EXPECT_EQ(two_hundred->size(), 200u);
  EXPECT_EQ(two_hundred->front().seq, 5804u);
  // A large limit is capped at 5000 by the service; the reply then keeps the
  // newest entries that fit in 60,000 bytes.
  auto all = rig.svc.audit->Read(kCtx, std::nullopt, std::nullopt, "", 100000, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5000u);
  EXPECT_EQ(all->back().seq, 6003u);
  std::string enc = EncodeAuditRead(*all);
  EXPECT_LE(enc.size(), kMaxAuditResultBytes);
  auto d = nlohmann::json::parse(enc);
  size_t n = d["entries"].size();
  EXPECT_EQ(d["total"], n);
  EXPECT_EQ(d["entries"].back()["seq"], 6003u);
  // One more entry would not have fitted.
  std::vector<audit::Entry> more(all->end() - static_cast<long>(n) - 1, all->end());
  std::string over;
  over = "{\"total\":" + std::to_string(more.size()) + ",\"entries\":[";
  for (size_t i = 0; i < more.size(); ++i) over += (i ? "," : "") + audit::EncodeEntry(more[i]);
  over += "]}";
  EXPECT_GT(over.size(), kMaxAuditResultBytes);
  // Time bounds.
  auto bounded = rig.svc.audit->Read(kCtx, (*all)[10].at, (*all)[12].at, "", 0, "");
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 3u);
}

TEST(AuditRead, SessionAndKindFiltersAndBigEntries) {
  Rig rig;
  audit::Entry e;
  e.kind = "admin.approved";
  e.session_id = "s1";
  ASSERT_TRUE(rig.log->Append(e));
  e.session_id = "s2";
  ASSERT_TRUE(rig.log->Append(e));
  e.kind = "exec";
  e.session_id = "s1";
  ASSERT_TRUE(rig.log->Append(e));
  auto r = rig.svc.audit->Read(kCtx, std::nullopt, std::nullopt, "admin.approved", 0, "s1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].seq, 1u);

  // A single entry over 60,000 bytes is sent alone when it fits a frame, and
  // answered with the fixed failure when it does not.
  appendN(*rig.log, 1, "big", 61000);
  auto d = get(rig, R"({"method":"Audit.Read","params":{"kind":"big"}})");
  EXPECT_EQ(d["total"], 1);
  appendN(*rig.log, 1, "huge", 70000);
  EXPECT_EQ(rig.svc.DispatchGet(kCtx, R"({"method":"Audit.Read","params":{"kind":"huge"}})"),
            R"({"error":"reply too large","code":"internal_error"})");
}

TEST(AuditRead, NoLogAndMissingFile) {
  Audit none;
  EXPECT_TRUE(none.Read(kCtx, std::nullopt, std::nullopt, "", 0, "")->empty());
  Audit missing{"/nonexistent-qv/audit.log"};
  EXPECT_TRUE(missing.Read(kCtx, std::nullopt, std::nullopt, "", 0, "")->empty());
  auto t = none.Tail(kCtx, 42, 0);
  EXPECT_TRUE(t->entries.empty());
  EXPECT_EQ(t->next_offset, 42);
}

TEST(AuditTail, StaysInsideTheWindow) {
  Rig rig;
  appendTogether(*rig.log, 300);
  auto size = base::ReadFile(rig.audit_path)->size();
  auto one = rig.svc.audit->Tail(kCtx, 0, 1);
  ASSERT_EQ(one->entries.size(), 1u);  // at least one entry, even past a tiny window
  auto t = rig.svc.audit->Tail(kCtx, 0, 5000);
  ASSERT_FALSE(t->entries.empty());
  EXPECT_LE(t->next_offset, 5000);
  // The next entry would have overrun the window.
  auto t2 = rig.svc.audit->Tail(kCtx, 0, 0);
  EXPECT_LE(t2->next_offset, kAuditTailMaxWindow);
  EXPECT_LT(t2->next_offset, static_cast<int64_t>(size));
  // A negative offset reads from the start; an offset at the end reads nothing.
  auto neg = rig.svc.audit->Tail(kCtx, -7, 0);
  EXPECT_EQ(neg->entries.front().seq, 1u);
  auto end = get(rig, R"({"method":"Audit.Tail","params":{"offset":)" + std::to_string(size) + "}}");
  EXPECT_EQ(end["total"], 0);
  EXPECT_EQ(end["next_offset"], size);
}

TEST(AuditTail, FollowingNextOffsetDuringAppendsLosesAndRepeatsNothing) {
  Rig rig;
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    appendN(*rig.log, 2000, "exec", 100);
    done = true;
  });
  uint64_t want = 1;
  int64_t offset = 0;
  for (;;) {
    bool finished = done.load();
    auto d =
        get(rig, R"({"method":"Audit.Tail","params":{"offset":)" + std::to_string(offset) + R"(,"max_bytes":3000}})");
    for (const auto& e : d["entries"]) {
      ASSERT_EQ(e["seq"], want);
      ++want;
    }
    EXPECT_EQ(d["total"], d["entries"].size());
    offset = d["next_offset"];
    if (finished && d["total"] == 0) break;
  }
  EXPECT_EQ(want, 2001u);
}

TEST(AuditTail, TrimmedTailKeepsTheOldestAndResumesAfterThem) {
  // Entries of ~30 kB: a 50,000-byte window would take two and overrun, so
  // only one comes back per call and the next call picks up the second.
  Rig rig;
  appendN(*rig.log, 3, "big", 30000);
  int64_t offset = 0;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    auto d = get(rig, R"({"method":"Audit.Tail","params":{"offset":)" + std::to_string(offset) + "}}");
    ASSERT_EQ(d["total"], 1) << seq;
    EXPECT_EQ(d["entries"][0]["seq"], seq);
    offset = d["next_offset"];
  }
  // The encoder drops the newest entries over 60,000 bytes and resumes after
  // the last one kept.
  auto t = rig.svc.audit->Tail(kCtx, 0, 0);
  TailResult three = *t;
  auto more = rig.svc.audit->Tail(kCtx, three.next_offset, 0);
  three.entries.insert(three.entries.end(), more->entries.begin(), more->entries.end());
  three.ends.insert(three.ends.end(), more->ends.begin(), more->ends.end());
  three.next_offset = more->next_offset;
  ASSERT_EQ(three.entries.size(), 2u);
  auto d = nlohmann::json::parse(EncodeAuditTail(three));
  EXPECT_EQ(d["total"], 1);
  EXPECT_EQ(d["entries"][0]["seq"], 1u);
  EXPECT_EQ(d["next_offset"], three.ends[0]);
}

TEST(AuditSink, SecretsNeedASealedDocument) {
  Rig rig;
  const auto& s = *rig.svc.audit_sink;
  int changes = 0;
  AuditSink counted{rig.store, [&] { ++changes; }};
  config::S3SinkSettings s3{.Enabled = true, .Endpoint = "https://s3.example", .Bucket = "logs"};
  ASSERT_TRUE(counted.SetS3(kCtx, s3));  // no secret: fine unsealed
  EXPECT_EQ(changes, 1);
  s3.SecretAccessKey = "sekrit";
  auto st = counted.SetS3(kCtx, s3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSinkSecretUnsealed));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(rig.Doc().AuditSinks->S3->SecretAccessKey.empty());
  config::OTLPSinkSettings otlp{.Endpoint = "otel:4317", .Token = "t"};
  EXPECT_TRUE(s.SetOTLP(kCtx, otlp).error().Is(kErrSinkSecretUnsealed));

  // Sealed: the secret is stored, kept on an empty update, and never shown.
  ASSERT_TRUE(rig.store->AttachKeychain(std::make_shared<const seal::Keychain>(*seal::Derive(std::string(32, 'k')))));
  ASSERT_TRUE(s.SetS3(kCtx, s3));
  s3.SecretAccessKey.clear();
  s3.Bucket = "logs2";
  ASSERT_TRUE(s.SetS3(kCtx, s3));
  EXPECT_EQ(rig.Doc().AuditSinks->S3->SecretAccessKey, "sekrit");
  EXPECT_EQ(rig.Doc().AuditSinks->S3->Bucket, "logs2");
  EXPECT_EQ(rig.svc.DispatchGet(kCtx, R"({"method":"AuditSink.Get"})"),
            R"({"data":{"sinks":{"s3":{"enabled":true,"endpoint":"https://s3.example","bucket":"logs2"}},)"
            R"("has_s3_secret":true,"has_otlp_token":false}})");
}

TEST(AuditSink, SetEnabledNamesAndUnsealedCarryOver) {
  Rig rig;
  const auto& s = *rig.svc.audit_sink;
  EXPECT_TRUE(s.SetEnabled(kCtx, "s3", true).error().Is(kErrSinkNotConfigured));
  ASSERT_TRUE(s.SetWebhook(kCtx, {.Enabled = false, .URL = "https://hook", .Kinds = {"block"}}));
  struct Case {
    const char* name;
    const base::Sentinel* err;
  } kCases[] = {{"S3", &kErrSinkUnknown}, {"s3", &kErrSinkNotConfigured}, {"webhook", nullptr}, {"", &kErrSinkUnknown}};
  for (const auto& c : kCases) {
    auto st = s.SetEnabled(kCtx, c.name, true);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.err)) << c.name;
    } else {
      EXPECT_TRUE(st);
    }
  }
  EXPECT_TRUE(rig.Doc().AuditSinks->Webhook->Enabled);

  // A secret stored while sealed cannot be carried into an unsealed save:
  // written by hand here, as a plain document holding one.
  config::Config doc = rig.Doc();
  doc.AuditSinks->S3 = config::S3SinkSettings{.Bucket = "b", .SecretAccessKey = "old"};
  ASSERT_TRUE(rig.store->Save(doc));
  EXPECT_TRUE(s.SetS3(kCtx, {.Bucket = "b2"}).error().Is(kErrSinkSecretUnsealed));
  EXPECT_EQ(rig.Doc().AuditSinks->S3->Bucket, "b");
}

}  // namespace
}  // namespace quorvance::admin::core

namespace quorvance::admin::core {
namespace {

// An append caught half-written is left for the next call, by both readers;
// damage before it is reported.
TEST(AuditRead, HalfWrittenLastLineAndDamage) {
  testing::Rig rig;
  appendN(*rig.log, 3);
  ASSERT_TRUE(rig.log->Close());
  std::string whole = *base::ReadFile(rig.audit_path);
  ASSERT_TRUE(base::WriteFileAtomic(rig.audit_path, whole + R"({"seq":4,"kind":"ex)"));
  auto r = rig.svc.audit->Read(base::Context::Background(), std::nullopt, std::nullopt, "", 0, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  auto t = rig.svc.audit->Tail(base::Context::Background(), 0, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entries.size(), 3u);
  EXPECT_EQ(t->next_offset, static_cast<int64_t>(whole.size()) - 1);
  auto again = rig.svc.audit->Tail(base::Context::Background(), t->next_offset, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
  EXPECT_EQ(again->next_offset, t->next_offset);

  ASSERT_TRUE(base::WriteFileAtomic(rig.audit_path, "not json\n" + whole));
  EXPECT_FALSE(rig.svc.audit->Read(base::Context::Background(), std::nullopt, std::nullopt, "", 0, ""));
  auto reply = rig.svc.DispatchGet(base::Context::Background(), R"({"method":"Audit.Read"})");
  EXPECT_TRUE(reply.starts_with(R"({"error":")")) << reply;
  EXPECT_TRUE(reply.ends_with(R"(","code":"internal_error"})")) << reply;
}

}  // namespace
}  // namespace quorvance::admin::core
