/*
 * Checks signing on its own through SignPut, then the whole sink against a test receiver that can
 * answer with chosen statuses or stall. Uploads run on the sink's thread, so the tests poll with
 * eventually, or call Close, before they rely on requests, logs or held counts. The flush interval
 * is an hour, which leaves a full batch or Close as the triggers, so no timer adds a request.
 */
#include "audit/sink/s3.h"

#include <gtest/gtest.h>

#include "audit/log.h"
#include "audit/sink/testing_server.h"
#include "base/strings.h"

namespace quorvance::audit::sink {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Logs;
using testing::Receiver;

Record record(uint64_t seq) {
  Record r;
  r.entry.seq = seq;
  // The sequence number adds only nanoseconds, so the records here share one second and their keys
  // one time stamp, 20260314T091502Z.
  r.entry.at = base::FromUnixNanos(1773479702000000000 + static_cast<int64_t>(seq));  // 2026-03-14T09:15:02Z
  r.entry.kind = "approved.once";
  r.entry.target = "/tmp/f" + std::to_string(seq);
  r.entry.hash = std::string(64, 'a');
  r.pub_key = std::string(32, '\x01');
  return r;
}

S3Config config(const std::string& endpoint) {
  S3Config c;
  c.endpoint = endpoint;
  c.bucket = "audit-bucket";
  c.access_key_id = "AKID";
  c.secret_access_key = "secret";
  c.source = "host1";
  c.batch_flush = 1h;  // no tick during a test: uploads come from full batches and Close
  return c;
}

std::string header(const SignedPut& p, const std::string& name) {
  for (auto& [k, v] : p.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// SignPut is called without New, so region is set by hand. The key has a space and a plus to show
// %20 and %2B, while its slashes stay. The cases cover the https default, a dropped trailing
// slash, and the bucket as part of the host.
TEST(S3Sign, AddressForms) {
  struct Case {
    std::string endpoint;
    bool path_style;
    std::string url, host, uri;
  } cases[] = {
      {"store.example:9000", true, "https://store.example:9000/b/audit/h/k%20x%2B.ndjson", "store.example:9000",
       "/b/audit/h/k%20x%2B.ndjson"},
      {"http://store.example:9000/", true, "http://store.example:9000/b/audit/h/k%20x%2B.ndjson",
       "store.example:9000", "/b/audit/h/k%20x%2B.ndjson"},
      {"https://s3.example", false, "https://b.s3.example/audit/h/k%20x%2B.ndjson", "b.s3.example",
       "/audit/h/k%20x%2B.ndjson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    S3Config cfg = config(c.endpoint);
    cfg.bucket = "b";
    cfg.region = "auto";
    cfg.use_path_style = c.path_style;
    SignedPut p = SignPut(cfg, "audit/h/k x+.ndjson", "", {}, base::Now());
    EXPECT_EQ(p.url, c.url);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.canonical_uri, c.uri);
  }
}

// The half second in now must vanish from both dates. Thirty days from 14 March is 13 April: 17
// days reach 31 March and 13 more follow. The digest is the MD5 of "abc" in base64.
TEST(S3Sign, ObjectLockHeadersAreSignedOnlyWithARetention) {
  base::Time now = *base::ParseRFC3339("2026-03-14T09:15:02.5Z");
  struct Case {
    int64_t days;
    std::string md5, mode, until;
  } cases[] = {
      {0, "<none>", "<none>", "<none>"},
      {30, "kAFQmDzST7DWlj99KOF/cg==", "COMPLIANCE", "2026-04-13T09:15:02Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    S3Config cfg = config("http://h");
    cfg.region = "auto";
    cfg.object_lock_mode = "COMPLIANCE";
    cfg.retention_days = c.days;
    SignedPut p = SignPut(cfg, "k", "abc", {{"audit-source", "host1"}}, now);
    EXPECT_EQ(header(p, "content-md5"), c.md5);
    EXPECT_EQ(header(p, "x-amz-object-lock-mode"), c.mode);
    EXPECT_EQ(header(p, "x-amz-object-lock-retain-until-date"), c.until);
    EXPECT_EQ(header(p, "x-amz-date"), "20260314T091502Z");
    EXPECT_EQ(header(p, "x-amz-meta-audit-source"), "host1");
    std::string auth = header(p, "authorization");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20260314/auto/s3/aws4_request, SignedHeaders="))
        << auth;
    // Sorting puts the two lock headers side by side and content-md5 ahead of content-type, so one
    // substring each proves both presence and order in the signed list.
    bool signed_lock = auth.find("x-amz-object-lock-mode;x-amz-object-lock-retain-until-date") != std::string::npos;
    bool signed_md5 = auth.find("SignedHeaders=content-md5;content-type;host;") != std::string::npos;
    EXPECT_EQ(signed_lock, c.days > 0) << auth;
    EXPECT_EQ(signed_md5, c.days > 0) << auth;
  }
}

// Each case spoils one value of a config that otherwise builds, so the failure comes from that
// value alone. A line feed in the lock mode would end its header and begin another.
TEST(S3Sink, UnusableHeaderValuesBuildNoSink) {
  struct Case {
    std::string what;
    std::function<void(S3Config&)> set;
  } cases[] = {
      {"region blank", [](S3Config& c) { c.region = "us east"; }},
      {"lock mode line feed", [](S3Config& c) { c.object_lock_mode = "COMPLIANCE\r\nx-evil: 1"; }},
      {"endpoint host blank", [](S3Config& c) { c.endpoint = "http://store .example"; }},
      {"endpoint host control", [](S3Config& c) { c.endpoint = std::string("http://store\x01.example"); }},
      {"endpoint scheme", [](S3Config& c) { c.endpoint = "ftp://store.example"; }},
      {"bucket slash", [](S3Config& c) { c.bucket = "a/b"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    S3Config cfg = config("http://127.0.0.1:1");
    c.set(cfg);
    EXPECT_FALSE(S3Sink::New(base::Logger(), cfg).has_value());
  }
}

TEST(S3Sink, FullBatchUploadsOneObjectWithTheLogLines) {
  Receiver store;
  Logs logs;
  // batch_max is left at 0, so New makes it 200: 199 records must send nothing, and the next one
  // completes the batch.
  auto sink = *S3Sink::New(logs.logger, config(store.url()));
  std::string want_body;
  for (uint64_t i = 1; i <= 199; i++) {
    ASSERT_TRUE(sink->Emit(base::Context::Background(), record(i)));
    want_body += EncodeEntry(record(i).entry) + "\n";
  }
  EXPECT_EQ(store.Count(), 0u);
  ASSERT_TRUE(sink->Emit(base::Context::Background(), record(200)));
  want_body += EncodeEntry(record(200).entry) + "\n";
  ASSERT_TRUE(eventually([&] { return store.Count() == 1; }));
  auto req = store.Requests()[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/audit-bucket/audit/host1/20260314T091502Z-seq1-200.ndjson");
  EXPECT_EQ(req.body, want_body);
  EXPECT_EQ(req.header("x-amz-meta-audit-seq-first"), "1");
  EXPECT_EQ(req.header("x-amz-meta-audit-seq-last"), "200");
  EXPECT_EQ(req.header("x-amz-meta-audit-source"), "host1");
  EXPECT_EQ(req.header("x-amz-meta-audit-pubkey"), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_EQ(req.header("Content-Type"), "application/x-ndjson");
  // The sink logs after the reply has come back, so the receiver can have the request before this
  // line exists.
  EXPECT_TRUE(eventually([&] { return logs.count("s3 audit object uploaded") == 1; }));
  ASSERT_TRUE(sink->Close());
  ASSERT_TRUE(sink->Close());
  EXPECT_EQ(store.Count(), 1u);  // nothing was left for Close
}

// In each case the store refuses records 1 and 2, the logged error is checked, and then the store
// recovers. The reply text is trimmed, a 301 is not followed, and 65,536 bytes of the 1 MiB body
// are kept.
TEST(S3Sink, RefusedUploadsAreRetriedMergedAndBoundedReplies) {
  struct Case {
    std::string what;
    int status;
    std::string body, location, want_err;
  } cases[] = {
      {"error text between blank lines", 403, "\n\nAccessDenied\n\n", "", ": HTTP 403: AccessDenied\""},
      {"a redirect is a failure", 301, "", "http://127.0.0.1:1/", ": HTTP 301: \""},
      {"a long body is cut", 500, std::string(1 << 20, 'x'), "", ": HTTP 500: " + std::string(64 << 10, 'x') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver store;
    store.Answer(c.status, c.body, c.location);
    Logs logs;
    S3Config cfg = config(store.url());
    cfg.batch_max = 2;
    auto sink = *S3Sink::New(logs.logger, cfg);
    ASSERT_TRUE(sink->Emit({}, record(1)));
    ASSERT_TRUE(sink->Emit({}, record(2)));
    ASSERT_TRUE(eventually([&] { return logs.count("s3 audit sink upload failed — will retry") == 1; }));
    std::string key = "audit/host1/20260314T091502Z-seq1-2.ndjson";
    EXPECT_EQ(logs.count("entries=2 err=\"s3 PUT " + key + c.want_err), 1u) << logs.sink->Text().substr(0, 2000);
    // The warning comes before the records are put back, so their return has to be awaited. Record
    // 3 sent earlier would find an empty batch, count as 1 of 2 and trigger no flush.
    ASSERT_TRUE(eventually([&] { return sink->Held() == 2; }));
    // The store comes back: the next object starts with the held records.
    store.Answer(200);
    // One record is enough: with the two held ones the batch has 3, above batch_max of 2, so Emit
    // asks for a flush.
    ASSERT_TRUE(sink->Emit({}, record(3)));
    ASSERT_TRUE(eventually([&] { return logs.count("s3 audit object uploaded") == 1; }));
    auto reqs = store.Requests();
    EXPECT_EQ(reqs.back().path, "/audit-bucket/audit/host1/20260314T091502Z-seq1-3.ndjson");
    EXPECT_EQ(std::ranges::count(reqs.back().body, '\n'), 3);
    ASSERT_TRUE(sink->Close());
  }
}

// Emits 2150 records against a cap of 50 * 2 = 100, so 2051 to 2150 remain and 2050 go. The way
// emits and failing uploads interleave changes the number of requests, but not these totals.
TEST(S3Sink, HeldRecordsAreCappedDroppingTheOldest) {
  Receiver store;
  store.Answer(503, "SlowDown");
  Logs logs;
  S3Config cfg = config(store.url());
  cfg.batch_max = 2;
  auto sink = *S3Sink::New(logs.logger, cfg);
  const uint64_t n = 1000 * 2 + 150;  // past the cap of 100 by 2050: the warning repeats once at 1000 and 2000
  for (uint64_t i = 1; i <= n; i++) ASSERT_TRUE(sink->Emit({}, record(i)));
  // Every failed batch is merged back within the cap: the final upload at
  // Close carries the newest 100, and they stay held when it fails too.
  ASSERT_TRUE(sink->Close());
  auto reqs = store.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/audit-bucket/audit/host1/20260314T091502Z-seq" + std::to_string(n - 99) + "-" +
                                  std::to_string(n) + ".ndjson");
  EXPECT_EQ(std::ranges::count(reqs.back().body, '\n'), 100);
  EXPECT_EQ(sink->Held(), 100u);
  // 2050 dropped in all: warned at the first drop and on passing 1000 and 2000.
  EXPECT_EQ(logs.count("s3 audit sink holds too many records — dropping the oldest"), 3u);
}

TEST(S3Sink, AStalledStoreNeverHoldsEmitAndCloseIsBounded) {
  Receiver store;
  store.Stall(true);
  Logs logs;
  S3Config cfg = config(store.url());
  cfg.batch_max = 2;
  cfg.request_timeout = 1h;  // only Close's own bound can end the stall
  cfg.in_flight_grace = 1s;
  cfg.final_upload_bound = 3s;
  auto sink = *S3Sink::New(logs.logger, cfg);
  ASSERT_TRUE(sink->Emit({}, record(1)));
  ASSERT_TRUE(sink->Emit({}, record(2)));
  // Waits until the loop is inside its request, so that the records below pile up behind it.
  ASSERT_TRUE(eventually([&] { return store.Count() == 1; }));
  // The upload hangs; appends go on.
  for (uint64_t i = 3; i <= 500; i++) ASSERT_TRUE(sink->Emit({}, record(i)));
  auto t0 = std::chrono::steady_clock::now();
  // After the 1 s grace the hung upload is cut. Records 1 and 2 go back to the front of a full
  // batch and are dropped at once as the oldest. The final upload of 401 to 500 stalls too and is
  // cut after 3 s.
  ASSERT_TRUE(sink->Close());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 60s);  // the grace and the final bound, far below the hour the client would wait
  // After the cut the loop sees closed_ and leaves, so it makes no further attempt of its own.
  EXPECT_EQ(store.Count(), 2u);  // the cut upload and the final one
  EXPECT_EQ(sink->Held(), static_cast<size_t>(kHeldBatches) * 2);  // what the cap lets it hold
  store.Stall(false);
}

// A batch of one lets a single record start an upload. The stall ends through the request's own
// limit of 1 s, not through Close.
TEST(S3Sink, RequestTimeLimitCutsAStalledUpload) {
  Receiver store;
  store.Stall(true);
  Logs logs;
  S3Config cfg = config(store.url());
  cfg.batch_max = 1;
  cfg.request_timeout = 1s;
  auto sink = *S3Sink::New(logs.logger, cfg);
  ASSERT_TRUE(sink->Emit({}, record(1)));
  ASSERT_TRUE(eventually([&] { return logs.count("s3 audit sink upload failed — will retry") == 1; }));
  EXPECT_EQ(logs.count("Timeout was reached"), 1u) << logs.sink->Text();
  store.Stall(false);
  store.Answer(200);
  // No Emit or tick follows the failure, so the held record goes out in the final upload. Close
  // joins the loop first, so the record is back in the batch by then even if the warning was seen
  // earlier.
  ASSERT_TRUE(sink->Close());
  EXPECT_EQ(sink->Held(), 0u);
}

}  // namespace
}  // namespace quorvance::audit::sink
