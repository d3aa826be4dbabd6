// Audit export through the real binary: an S3 store (s3rver behind a
// recording proxy, with aws4 checking the signatures), OTLP and webhook
// receivers, all node programs from tests/peers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include "base/jsonlib.h"
#include <thread>

#include "audit/log.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/time.h"
#include "runner.h"

namespace quorvance::it_audit_export {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kPeers = std::string(QV_SOURCE_DIR) + "/tests/peers";

// Peers and the daemon start and export in the background; waits are long
// so a loaded machine only makes them slower.
template <class F>
bool eventually(F cond) {
  return testing::Eventually(cond, 90s, 20ms);
}

// Empty pieces are dropped, so the newline that ends a file adds no entry and the result's size is
// the number of records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// One node peer from tests/peers, its files in a private directory.
class Peer {
 public:
  // The script gets the private directory as its argument and reports the port it listens on in a
  // file there. The constructor waits for that file; if it never appears, the expectation fails,
  // port ends up 0, and the test carries on unless it checks port itself.
  explicit Peer(const std::string& script) {
    pid_ = testing::Spawn({"node", kPeers + "/" + script, dir.path()}, {}, dir.Join("stderr"));
    EXPECT_TRUE(eventually([&] { return base::FileExists(dir.Join("port")); })) << Stderr();
    port = std::atoi(base::ReadFile(dir.Join("port")).value_or("0").c_str());
  }
  ~Peer() { testing::Kill(pid_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Only whole lines: the peer may be halfway through appending a large one.
  std::vector<json> Requests() const {
    std::string text = base::ReadFile(dir.Join("requests.ndjson")).value_or("");
    // Cuts the text just after its last newline: of "{}\n{\"a" the first three characters stay.
    // With no newline at all nothing is left and the result is empty. Without the cut, json::parse
    // would throw on a half-written line.
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::vector<json> out;
    for (auto& l : lines(text)) out.push_back(json::parse(l));
    return out;
  }
  // Changes how the peer answers while it is running; the tests here write "500", "stall" and
  // "close".
  void Mode(const std::string& m) const { (void)base::WriteFileAtomic(dir.Join("mode"), m); }
  std::string Stderr() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }

  base::TempDir dir;
  int port = 0;

 private:
  pid_t pid_;
};

// The daemon on a fixed state directory, so that it can be restarted on it.
class Daemon {
 public:
  // The state directory belongs to the caller and outlives this object, while port, home and
  // stderr file are new for each instance. So Log() holds only this instance's output, even after
  // a restart on the same state.
  Daemon(const std::string& state, std::map<std::string, std::string> env = {}) {
    port = testing::FreePort();
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    // Set after the caller's entries, so these three win over entries of the same name in env.
    env["QUORVANCE_STATE_DIR"] = state;
    env["HOME"] = dir.Join("home");
    env["QUORVANCE_SERVE_CONFIG"] = dir.Join("serve.yaml");
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"}, env, dir.Join("stderr"));
    // The tests read Log() for start-up messages right after construction, which relies on this
    // wait.
    EXPECT_TRUE(eventually([&] { return Log().find("quorvance serve listening") != std::string::npos; })) << Log();
  }
  ~Daemon() { testing::Kill(pid); }
  // Gives the exit status, or -1 if a signal ended the daemon, so a test that expects 0 demands an
  // orderly exit.
  int Stop() {
    int st = testing::Terminate(pid);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }

  // n decisions through /v0/permission on exec of target, in one client run.
  void Decide(int n, const std::string& target) const {
    std::vector<std::string> argv = {"curl", "-sS"};
    // The pid sent is the test's own, which is why the webhook text is later expected to name
    // getpid().
    std::string body = R"({"pid":)" + std::to_string(getpid()) + R"(,"scope":"exec","target":")" + target + "\"}";
    for (int i = 0; i < n; i++) {
      // curl runs the requests one after another, so the records get their sequence numbers in
      // request order. --next resets the options, so output, header and body are given again for
      // each request.
      if (i > 0) argv.push_back("--next");
      for (std::string a : {"-o", "/dev/null", "-H", "Content-Type: application/json", "-d"}) argv.push_back(a);
      argv.push_back(body);
      argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/v0/permission");
    }
    // curl runs without --fail, so an HTTP error status for a denied request still counts as
    // success; only a request that could not be carried out fails here. The assertion leaves
    // Decide alone, not the test that called it.
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .timeout = 120s});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  }

  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
};

std::string hostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so the name is
  // terminated even if it was cut short.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Ends in a newline at the top level, so that a test can append an audit_sinks section. The rule
// name no-tools shows up again in the webhook text as policy.deny:no-tools.
const char* kRules =
    "policy:\n"
    "  - {name: no-tools, kind: exec, target_glob: '/tmp/qv-denied-*', action: deny}\n"
    "  - {name: fine-tools, kind: exec, target_glob: '/tmp/qv-allowed-*', action: auto-allow}\n";

// Searches by the end of the key, because the front holds the host name and a time. A failed curl
// and a missing object both give null, so the call can be polled.
json objectNamed(const Peer& s3, const std::string& suffix) {
  auto r = base::RunProcess(base::RunOptions{.argv = {"curl", "-sS", s3.url() + "/__objects"}, .timeout = 60s});
  if (!r || !r->ok()) return nullptr;
  for (auto& o : json::parse(r->out)) {
    if (o["key"].get<std::string>().ends_with(suffix)) return o;
  }
  return nullptr;
}

// Searches the requests the peer recorded, not the objects it stored, so refused uploads are found
// too; down tells an attempt made during the outage from one made outside it.
json putNamed(const Peer& s3, const std::string& suffix, bool down) {
  for (auto& r : s3.Requests()) {
    if (r["method"] == "PUT" && r["url"].get<std::string>().ends_with(suffix) && r["down"] == down) return r;
  }
  return nullptr;
}

// The store is down while the decisions are made, so that every upload
// attempt, whenever the sink's timer fires, holds exactly the records made so
// far: the object keys do not depend on how fast this machine is.
TEST(AuditExport, S3ObjectsMatchTheLogAndSurviveStopAndOutage) {
  Peer s3("s3_store.js");
  ASSERT_GT(s3.port, 0) << s3.Stderr();
  base::TempDir state;
  std::string sinks = std::string(kRules) +
                      "audit_sinks:\n  s3:\n    enabled: true\n    endpoint: " + s3.url() +
                      "\n    bucket: audit\n    region: us-east-1\n    access_key_id: S3RVER\n"
                      "    secret_access_key: S3RVER\n";
  ASSERT_TRUE(base::WriteFileAtomic(state.Join("config.yaml"), sinks));
  std::string log_path = state.Join("audit.log");
  const std::string down = s3.dir.Join("down");
  auto logLines = [&] { return lines(*base::ReadFile(log_path)); };
  // Takes sequence numbers, counted from 1 and both included: linesOf(201, 205) joins the entries
  // at index 200 to 204. Each line gets its newline back, so the result can be compared byte for
  // byte with an object's body. A log that is too short gives a shorter text, and the comparison
  // fails.
  auto linesOf = [&](size_t first, size_t last) {
    auto all = logLines();
    std::string out;
    for (size_t i = first - 1; i < last && i < all.size(); i++) out += all[i] + "\n";
    return out;
  };
  {
    // This daemon lives only in this block; the one after it continues the same log, so its first
    // record is number 206.
    Daemon d(state.path());
    EXPECT_NE(d.Log().find("msg=\"audit sinks reloaded\" component=audit-sink count=1"), std::string::npos) << d.Log();
    ASSERT_TRUE(base::WriteFileAtomic(down, ""));
    // The store must already be down here, or a timer tick in the middle could upload part of the
    // 200 under another key.
    d.Decide(200, "/tmp/qv-denied-tool");
    // The full batch is tried at once, refused, and held.
    ASSERT_TRUE(eventually([&] { return !putNamed(s3, "-seq1-200.ndjson", true).is_null(); })) << d.Log();
    // The daemon logs the refusal once the store's answer reaches it, which
    // may be after the store has recorded the attempt.
    EXPECT_TRUE(eventually([&] { return d.Log().find("s3 audit sink upload failed — will retry") != std::string::npos; }))
        << d.Log();
    // The store returns: the held records come out as one object at the next tick.
    ASSERT_EQ(::unlink(down.c_str()), 0);
    json obj;
    // The condition assigns obj on each try, so the last answer is at hand for the checks below.
    ASSERT_TRUE(eventually([&] { return !(obj = objectNamed(s3, "-seq1-200.ndjson")).is_null(); })) << d.Log();
    EXPECT_EQ(obj["body"], linesOf(1, 200));
    std::string at = json::parse(logLines()[0])["at"];  // 2026-12-14T17:00:00.1Z
    // Picks the digits out of the first record's time and drops the fraction:
    // 2026-12-14T17:00:00.1Z becomes 20261214T170000Z. The key carries the time of the first
    // record, not that of the upload, so the retry after the outage does not change it.
    std::string t = at.substr(0, 4) + at.substr(5, 2) + at.substr(8, 2) + "T" + at.substr(11, 2) + at.substr(14, 2) +
                    at.substr(17, 2) + "Z";
    EXPECT_EQ(obj["key"], "audit/" + hostName() + "/" + t + "-seq1-200.ndjson");
    EXPECT_EQ(obj["meta"]["x-amz-meta-audit-pubkey"], base::Base64Encode(*audit::LoadPubKey(log_path)));
    EXPECT_EQ(obj["meta"]["x-amz-meta-audit-source"], hostName());
    EXPECT_EQ(obj["meta"]["x-amz-meta-audit-seq-first"], "1");
    EXPECT_EQ(obj["meta"]["x-amz-meta-audit-seq-last"], "200");
    json put = putNamed(s3, "-seq1-200.ndjson", false);
    ASSERT_FALSE(put.is_null());
    // The second value is the signature aws4 worked out for the same request, so equality means
    // the daemon signed what it really sent.
    EXPECT_EQ(put["headers"]["authorization"], put["aws4Authorization"]);
    EXPECT_FALSE(put["headers"].contains("x-amz-object-lock-mode"));
    EXPECT_FALSE(put["headers"].contains("content-md5"));

    // A clean stop uploads what the open batch holds.
    ASSERT_TRUE(base::WriteFileAtomic(down, ""));
    // Made during an outage so that the five stay together. Should the timer fire between the
    // store's return and the stop, it uploads the same five under the same key.
    d.Decide(5, "/tmp/qv-denied-tool");
    ASSERT_EQ(::unlink(down.c_str()), 0);
    EXPECT_EQ(d.Stop(), 0) << d.Log();
    // Needs no polling: Stop() has waited for the daemon to exit, and the upload has to be
    // finished by then.
    obj = objectNamed(s3, "-seq201-205.ndjson");
    ASSERT_FALSE(obj.is_null()) << d.Log();
    EXPECT_EQ(obj["body"], linesOf(201, 205));
  }

  // Under object lock: the retention headers and a correct Content-MD5 are signed.
  ASSERT_TRUE(base::WriteFileAtomic(state.Join("config.yaml"), sinks + "    retention_days: 1\n"));
  // The configuration was rewritten while no daemon ran, so this one reads it at start. The added
  // line lands in the s3 section because the text ends inside it at the same indentation.
  Daemon d(state.path());
  ASSERT_TRUE(base::WriteFileAtomic(down, ""));
  d.Decide(3, "/tmp/qv-denied-tool");
  ASSERT_EQ(::unlink(down.c_str()), 0);
  EXPECT_EQ(d.Stop(), 0) << d.Log();
  json obj = objectNamed(s3, "-seq206-208.ndjson");
  ASSERT_FALSE(obj.is_null()) << d.Log();
  EXPECT_EQ(obj["body"], linesOf(206, 208));
  json put = putNamed(s3, "-seq206-208.ndjson", false);
  ASSERT_FALSE(put.is_null());
  EXPECT_EQ(put["headers"]["authorization"], put["aws4Authorization"]);
  EXPECT_EQ(put["md5Ok"], true);
  EXPECT_EQ(put["headers"]["x-amz-object-lock-mode"], "COMPLIANCE");
  std::string until = put["headers"]["x-amz-object-lock-retain-until-date"];
  std::string date = put["headers"]["x-amz-date"];
  // The header has the compact form 20261214T170000Z; the separators are put back to give
  // 2026-12-14T17:00:00Z, skipping the T at index 8. One retention day must then end exactly 24
  // hours after the signing time.
  auto signed_at = base::ParseRFC3339(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" +
                                      date.substr(9, 2) + ":" + date.substr(11, 2) + ":" + date.substr(13, 2) + "Z");
  ASSERT_TRUE(signed_at);
  EXPECT_EQ(until, base::FormatRFC3339(*signed_at + std::chrono::hours(24)));
  std::string auth = put["headers"]["authorization"];
  // Signature Version 4 lists the signed names in sorted order. The comma at the end closes the
  // list, so an extra signed header fails the check as surely as a missing one.
  EXPECT_NE(auth.find("SignedHeaders=content-md5;content-type;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-meta-audit-pubkey;x-amz-meta-audit-seq-first;x-amz-meta-audit-seq-last;"
                      "x-amz-meta-audit-source;x-amz-object-lock-mode;x-amz-object-lock-retain-until-date,"),
            std::string::npos)
      << auth;
}

TEST(AuditExport, WebhookAndOTLPReceiveEachEntry) {
  Peer hook("receiver.js"), otlp_env("receiver.js"), otlp_cfg("receiver.js");
  base::TempDir state;
  ASSERT_TRUE(base::WriteFileAtomic(
      state.Join("config.yaml"),
      std::string(kRules) + "audit_sinks:\n  webhook: {enabled: true, url: '" + hook.url() + "/hook'}\n" +
          "  otlp: {enabled: true, endpoint: '" + otlp_cfg.url() + "', kinds: [denied]}\n"));
  const std::string token = "Zq8tokenZq8tokenZq8";
  // The blanks and the trailing slash around the endpoint are deliberate: the requests must still
  // arrive at /v1/logs.
  Daemon d(state.path(), {{"QUORVANCE_AUDIT_OTLP_ENDPOINT", " " + otlp_env.url() + "/ "},
                          {"QUORVANCE_AUDIT_OTLP_TOKEN", token}});
  // Three sinks: the webhook, the OTLP endpoint from the configuration and the one from the
  // environment, which adds to the configured one and does not replace it.
  EXPECT_NE(d.Log().find("msg=\"audit sinks reloaded\" component=audit-sink count=3"), std::string::npos) << d.Log();
  d.Decide(1, "/tmp/qv-denied-tool");
  d.Decide(1, "/tmp/qv-allowed-tool");
  ASSERT_TRUE(eventually([&] {
    return hook.Requests().size() == 2 && otlp_env.Requests().size() == 2 && otlp_cfg.Requests().size() == 1;
  })) << d.Log();
  auto log_lines = lines(*base::ReadFile(state.Join("audit.log")));
  ASSERT_EQ(log_lines.size(), 2u);
  json denial = json::parse(log_lines[0]);
  ASSERT_EQ(denial["kind"], "denied");

  std::string want_text = "\U0001F6D1 *quorvance* `" + hostName() + "`: *denied* exec `/tmp/qv-denied-tool` (pid=" +
                          std::to_string(getpid()) + ", policy.deny:no-tools) \u00B7 seq 1 \u00B7 " +
                          denial["hash"].get<std::string>().substr(0, 12);
  EXPECT_EQ(json::parse(hook.Requests()[0]["body"].get<std::string>())["text"], want_text);
  EXPECT_FALSE(hook.Requests()[0]["headers"].contains("authorization"));

  // The order matters, as the attributes are compared by position.
  const char* keys[] = {"audit.kind",  "audit.scope", "audit.target",    "audit.actor",
                        "audit.auth_kind", "session.id", "session.label", "audit.seq",
                        "audit.hash",  "audit.prev_hash", "audit.sig",   "audit.pubkey"};
  struct Want {
    size_t line;
    std::string severity;
    // In OpenTelemetry's numbering WARN starts at 13 and INFO at 9.
    int number;
  } wants[] = {{0, "WARN", 13}, {1, "INFO", 9}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.line);
    // Uses the log's line index for the request as well, so records must arrive one per request
    // and in log order.
    auto req = otlp_env.Requests()[w.line];
    EXPECT_EQ(req["path"], "/v1/logs");
    EXPECT_EQ(req["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(req["shapeErrors"], json::array());
    auto rec = json::parse(req["body"].get<std::string>())["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0];
    ASSERT_EQ(rec["attributes"].size(), 12u);
    for (size_t i = 0; i < 12; i++) EXPECT_EQ(rec["attributes"][i]["key"], keys[i]);
    // Compared as text, so an entry that was parsed and written out again with other spacing or
    // key order would fail.
    EXPECT_EQ(rec["body"]["stringValue"], log_lines[w.line]);
    EXPECT_EQ(rec["severityText"], w.severity);
    EXPECT_EQ(rec["severityNumber"], w.number);
  }
  // The kind filter let only the denial through.
  auto only = json::parse(otlp_cfg.Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(only["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["body"]["stringValue"], log_lines[0]);
  // The token from the environment must go only to the endpoint that was given with it.
  EXPECT_FALSE(otlp_cfg.Requests()[0]["headers"].contains("authorization"));

  // A webhook that answers 500 is tried four times for the record.
  hook.Mode("500");
  d.Decide(1, "/tmp/qv-denied-tool");
  // Waiting for the message that gives up on record 3 means no further attempt is due when the
  // requests are counted.
  ASSERT_TRUE(eventually([&] {
    return d.Log().find("msg=\"audit sink emit failed — giving up on record\" component=audit-sink sink=webhook seq=3") !=
           std::string::npos;
  })) << d.Log();
  size_t failed = 0;
  // The peer notes the mode in force with each request, which leaves out the two answered before
  // the switch.
  for (auto& r : hook.Requests()) failed += r["mode"] == "500";
  EXPECT_EQ(failed, 4u);
  EXPECT_EQ(d.Log().find(token), std::string::npos);

  // A receiver that never answers holds no decision up, nor the stop.
  hook.Mode("stall");
  otlp_env.Mode("close");
  d.Decide(20, "/tmp/qv-denied-tool");
  // The 3 earlier records and these 20. The log is read without polling, so each record must be
  // written by the time its decision is answered.
  EXPECT_EQ(lines(*base::ReadFile(state.Join("audit.log"))).size(), 23u);
  EXPECT_EQ(d.Stop(), 0);
}

TEST(AuditQueryCommand, ReportsOverTheLogADaemonWrote) {
  base::TempDir state;
  ASSERT_TRUE(base::WriteFileAtomic(state.Join("config.yaml"), kRules));
  {
    Daemon d(state.path());
    d.Decide(3, "/tmp/qv-denied-tool");
    d.Decide(2, "/tmp/qv-allowed-tool");
    EXPECT_EQ(d.Stop(), 0);
  }
  const std::string fakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";
  base::TempDir empty_state;
  // Runs the query command with the given arguments and PATH; PATH decides whether a duckdb
  // program is found. An empty dir stands for the state the daemon wrote.
  auto query = [&](std::vector<std::string> args, const std::string& path, const std::string& dir = "") {
    args.insert(args.begin(), {testing::kBinary, "query"});
    std::string sd = dir.empty() ? state.path() : dir;
    auto r = base::RunProcess(base::RunOptions{
        .argv = args, .env = std::map<std::string, std::string>{{"QUORVANCE_STATE_DIR", sd},
                                                                 {"HOME", sd}, {"PATH", path}},
        .timeout = 120s});
    EXPECT_TRUE(r.has_value());
    return r.value_or(base::RunResult{});
  };
  const std::string with_duckdb = fakes + ":/usr/bin:/bin";

  auto r = query({}, with_duckdb);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without arguments the command gives the by-kind report.
  EXPECT_EQ(r.out, "kind | n\ndenied | 3\napproved | 2\n");

  r = query({"denials"}, with_duckdb);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto rows = lines(r.out);
  // A header and the three denials.
  ASSERT_EQ(rows.size(), 4u) << r.out;
  for (size_t i = 1; i < rows.size(); i++) EXPECT_NE(rows[i].find(" | denied | "), std::string::npos) << rows[i];
  EXPECT_TRUE(rows[1].starts_with("3 | ")) << rows[1];  // newest first

  // A path with a quote runs against that file.
  std::string quoted = state.Join("it's \"here\".log");
  // Holds only the first log line, so the count of 1 below cannot come from the default log, which
  // has three denials.
  ASSERT_TRUE(base::WriteFileAtomic(quoted, lines(*base::ReadFile(state.Join("audit.log")))[0] + "\n"));
  r = query({"--file", quoted, "by-kind"}, with_duckdb);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "kind | n\ndenied | 1\n");

  // A statement names its own source: no audit file is needed.
  r = query({"--sql", "  WITH x AS (SELECT 41 + 1 AS n) SELECT n FROM x"}, with_duckdb, empty_state.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "n\n42\n");

  // err needs only to occur somewhere in the error output, so the install hint may go on
  // differently after "install it:". Status 2 goes with arguments the command rejects, 1 with a
  // missing file or program or a failing statement.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string err;
    std::string dir = "";
  } cases[] = {
      {{}, with_duckdb, 1,
       "query: audit file not found: " + empty_state.Join("audit.log") +
           "\n  pass one with --file, or run the daemon to generate one.\n",
       empty_state.path()},
      {{}, "/usr/bin:/bin", 1,
       "query: the `duckdb` CLI is required but was not found on PATH.\n  install it:  "},
      {{"--sql", "  DELETE FROM x"}, with_duckdb, 2,
       "query: --sql must be a read-only SELECT (or WITH ...) in this prototype\n"},
      {{"weekly"}, with_duckdb, 2, "query: unknown report \"weekly\" (known: by-kind, denials, recent)\n"},
      {{"--file", state.Join("none.log")}, with_duckdb, 1,
       "query: audit file not found: " + state.Join("none.log") +
           "\n  pass one with --file, or run the daemon to generate one.\n"},
      {{"--sql", "select nonsense from"}, with_duckdb, 1, "query: duckdb: exit status 1\n"},
  };
  for (const auto& c : cases) {
    // Names the arguments of the case in each failure message, since the checks are shared by the
    // whole table.
    SCOPED_TRACE(base::Join(c.args, " "));
    r = query(c.args, c.path, c.dir);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quorvance::it_audit_export
