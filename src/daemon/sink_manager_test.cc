/*
 * Checks the sink manager against a real audit log and configuration store in a temporary
 * directory. The first test walks a table of configurations and environment settings, comparing
 * the names of the running sinks and the log lines. The second appends entries from one thread
 * while another rebuilds the sinks, then reads back what local receivers got to show that no entry
 * fell between two dispatchers. OTLPEnv and Host give each case its own environment and files.
 */
#include "daemon/sink_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "audit/sink/testing_server.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace quorvance::daemon {
namespace {

using audit::sink::testing::eventually;
using audit::sink::testing::Logs;
using audit::sink::testing::Receiver;

// Sets the OTLP variables for one test and clears them after.
struct OTLPEnv {
  // A null argument unsets its variable, so a value inherited from the shell running the tests
  // cannot leak into a case.
  OTLPEnv(const char* endpoint, const char* token, const char* insecure) {
    set("QUORVANCE_AUDIT_OTLP_ENDPOINT", endpoint);
    set("QUORVANCE_AUDIT_OTLP_TOKEN", token);
    set("QUORVANCE_AUDIT_OTLP_INSECURE", insecure);
  }
  ~OTLPEnv() {
    for (auto n : {"QUORVANCE_AUDIT_OTLP_ENDPOINT", "QUORVANCE_AUDIT_OTLP_TOKEN", "QUORVANCE_AUDIT_OTLP_INSECURE"}) {
      ::unsetenv(n);
    }
  }
  static void set(const char* k, const char* v) {
    if (v) {
      ::setenv(k, v, 1);
    } else {
      ::unsetenv(k);
    }
  }
};

// dir is declared first and so destroyed last, after the log and the store that have files in it.
struct Host {
  base::TempDir dir;
  std::shared_ptr<audit::Log> log;
  std::shared_ptr<config::Store> store;
  explicit Host(const std::string& yaml) {
    // With empty yaml no file is written, so the store opens on a path that does not exist.
    if (!yaml.empty()) {
      EXPECT_TRUE(base::WriteFileAtomic(dir.Join("config.yaml"), yaml));
    }
    store = std::move(*config::Store::New(dir.Join("config.yaml"), {}, {}));
    log = std::move(*audit::Log::Open(dir.Join("audit.log"), crypto::Ed25519Generate().private_key));
  }
};

TEST(SinkManager, WhichSinksAreBuilt) {
  // The "all three" row lists its sections as otlp, s3, webhook but wants webhook first: the order
  // comes from BuildSinks, not from the file. Its count of 4 is those three plus the environment's
  // sink. The row without a secret key forbids "not built", which pins the silent skip, and the
  // token rows forbid the token's text in the log.
  struct Case {
    std::string what, yaml;
    const char *env_endpoint, *env_token, *env_insecure;
    std::vector<std::string> want;
    std::vector<std::string> log_has, log_lacks;
  } cases[] = {
      {"nothing configured", "", nullptr, nullptr, nullptr, {}, {"msg=\"audit sinks reloaded\" component=audit-sink count=0"}, {}},
      {"all three in order",
       "audit_sinks:\n  otlp: {enabled: true, endpoint: 'https://c.example:4318'}\n"
       "  s3: {enabled: true, endpoint: 'http://127.0.0.1:1', bucket: b, secret_access_key: k}\n"
       "  webhook: {enabled: true, url: 'https://hooks.example/x'}\n",
       "http://127.0.0.1:4318", nullptr, nullptr, {"webhook", "s3", "otlp", "otlp"}, {"count=4"}, {}},
      {"S3 without a secret key", "audit_sinks:\n  s3: {enabled: true, endpoint: 'http://h', bucket: b}\n", nullptr,
       nullptr, nullptr, {}, {"count=0"}, {"not built"}},
      {"disabled", "audit_sinks:\n  webhook: {enabled: false, url: 'https://hooks.example/x'}\n", nullptr, nullptr,
       nullptr, {}, {"count=0"}, {}},
      {"S3 region with a blank", "audit_sinks:\n  s3: {enabled: true, endpoint: 'http://h', bucket: b, "
       "secret_access_key: k, region: 'us east'}\n", nullptr, nullptr, nullptr, {},
       {"level=ERROR msg=\"s3 audit sink not built\"", "count=0"}, {}},
      {"OTLP token over plain http to another host",
       "audit_sinks:\n  otlp: {enabled: true, endpoint: 'http://c.example:4318', token: Zq8tokenZq8tokenZq8}\n",
       nullptr, nullptr, nullptr, {}, {"level=ERROR msg=\"otlp audit sink not built\" component=audit-sink "
       "endpoint=http://c.example:4318"}, {"Zq8token"}},
      {"insecure with a token warns", "", "https://c.example:4318", "Zq8tokenZq8tokenZq8", "1", {"otlp"},
       {"level=WARN msg=\"otlp audit sink sends its bearer token without verifying"}, {"Zq8token"}},
      {"insecure only as exactly 1", "", "https://c.example:4318", "Zq8tokenZq8tokenZq8", "true", {"otlp"}, {},
       {"without verifying"}},
      {"environment endpoint trimmed", "", "  ", nullptr, nullptr, {}, {"count=0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must be in place before Rebuild, which is when the manager reads the variables.
    OTLPEnv env(c.env_endpoint, c.env_token, c.env_insecure);
    Host h(c.yaml);
    Logs logs;
    SinkManager m(logs.logger, h.log, h.store, "host1");
    m.Rebuild();
    // Compared before Close, which empties the list of names.
    EXPECT_EQ(m.Current(), c.want);
    for (auto& s : c.log_has) EXPECT_EQ(logs.count(s), 1u) << s << "\n" << logs.sink->Text();
    for (auto& s : c.log_lacks) EXPECT_EQ(logs.count(s), 0u) << s << "\n" << logs.sink->Text();
    m.Close();
  }
}

TEST(SinkManager, EveryEntryReachesOldOrNewSinksAcrossRebuilds) {
  // Declared before the manager, so both receivers outlive it and can still take what its sinks
  // send while closing.
  Receiver store, hook;
  // The S3 section has no kind filter and is expected to get every entry; the webhook takes only
  // the kind "keep".
  Host h("audit_sinks:\n  s3: {enabled: true, endpoint: '" + store.url() +
         "', bucket: b, secret_access_key: k, access_key_id: a}\n"
         "  webhook: {enabled: true, url: '" + hook.url() + "/hook', kinds: [keep]}\n");
  Logs logs;
  SinkManager m(logs.logger, h.log, h.store, "host1");
  m.Rebuild();
  const int n = 300;
  std::jthread writer([&] {
    for (int i = 1; i <= n; i++) {
      audit::Entry e;
      // Every tenth entry is "keep": 10, 20 and so on up to 300, which makes 30.
      e.kind = i % 10 == 0 ? "keep" : "other";
      ASSERT_TRUE(h.log->Append(e));
    }
  });
  // These swaps run while the writer appends. With the first Rebuild they make the four reload
  // messages counted below.
  for (int i = 0; i < 3; i++) m.Rebuild();
  // Joined before Close clears the hook; an entry appended after that would reach no sink.
  writer.join();
  m.Close();  // as at shutdown: the last S3 batch goes out
  EXPECT_EQ(logs.count("audit sinks reloaded"), 4u);

  // A multiset keeps duplicates, so an entry delivered by both the old and the new dispatcher
  // shows up as a count of 2.
  std::multiset<uint64_t> seen;
  for (const auto& r : store.Requests()) {
    for (auto& line : base::Split(base::TrimSpace(r.body), "\n")) {
      // The search text is 6 characters long, so pos + 6 is the first digit of the number, and
      // stoull stops at the first character after it.
      auto pos = line.find("\"seq\":");
      seen.insert(std::stoull(line.substr(pos + 6)));
    }
  }
  // Exactly once, unless an upload was cut after the store took it (a store
  // slower than the grace a closing sink gives it): then at least once.
  bool cut = logs.count("s3 audit sink upload failed") > 0;
  // The total also catches a stray number outside 1 to 300, which the loop below would not look
  // at.
  if (!cut) EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << logs.sink->Text();
  for (uint64_t i = 1; i <= n; i++) {
    if (cut) {
      EXPECT_GE(seen.count(i), 1u) << i;
    } else {
      EXPECT_EQ(seen.count(i), 1u) << i;
    }
  }
  // 300 / 10 = 30 requests, one for each kept entry, with none lost or repeated by the rebuilds.
  EXPECT_EQ(hook.Count(), static_cast<size_t>(n / 10));  // the kind filter
}

}  // namespace
}  // namespace quorvance::daemon
