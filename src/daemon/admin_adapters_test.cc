/*
 * Runs the admin adapters against real broker, store, sealer and audit-log objects and compares
 * their answers with literal JSON, file text or error messages, so a change in key order or
 * spelling fails here. Session rows are checked against processes that really run or have ended,
 * under a clock the test moves by hand. The level test works on a temporary serve.yaml and records
 * its SSH callback. The last test sends requests through the assembled service, then has the built
 * program verify the log they left.
 */
#include "daemon/admin_adapters.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/syncfile.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "proc/lineage.h"
#include "proc/sockets.h"
#include "seal/envelope.h"
#include "seal/keychain.h"

extern char** environ;

namespace quorvance::daemon {
namespace {

const base::Context kCtx = base::Context::Background();
// The build passes the directory in as a macro; the last test runs this program, so it must be
// built before that test starts.
const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

// A real process to take a pid and start time from. It sleeps for 300 seconds, and the destructor
// ends it even when an ASSERT leaves the test early.
class Child {
 public:
  Child() {
    const char* argv[] = {"/bin/sleep", "300", nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  ~Child() { Reap(); }
  void Reap() {
    // Makes a second call do nothing: one child is reaped in the test body and again by its
    // destructor, by which time the system may have given its pid to another process.
    if (pid_ <= 0) return;
    base::testing::Kill(pid_);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(SessionsJSON, LiveOnlyWhileTheRecordedProcessRuns) {
  auto srv = std::make_shared<broker::Server>();
  srv->sessions = std::make_shared<broker::SessionStore>();
  srv->catalog = std::make_shared<broker::SessionCatalog>("");
  // 1765000000 seconds is 2025-12-06T05:46:40Z, so ticks 1 to 3 date the catalog rows :41, :42 and
  // :43.
  base::Time t0 = base::FromUnixNanos(int64_t{1765000000} * 1000000000);
  int tick = 0;
  srv->catalog->setClock([&] { return t0 + std::chrono::seconds(tick); });

  Child live, dead, reused;
  uint64_t live_start = proc::processStartTime(live.pid());
  // Read while the child still runs, since a reaped process has no start time to ask for. The pid
  // is copied for the same reason: Reap resets it to -1.
  uint64_t dead_start = proc::processStartTime(dead.pid());
  ASSERT_NE(live_start, 0u);
  pid_t dead_pid = dead.pid();
  dead.Reap();

  // Three cases of one check: a running pid whose recorded start is off by one, as when the number
  // has passed to another process; a pid that has ended; and a pid and start that both match.
  struct Row {
    const char* id;
    uint32_t pid;
    uint64_t start;
  } rows[] = {
      {"s-reused", static_cast<uint32_t>(reused.pid()), proc::processStartTime(reused.pid()) + 1},
      {"s-dead", static_cast<uint32_t>(dead_pid), dead_start},
      {"s-live", static_cast<uint32_t>(live.pid()), live_start},
  };
  for (const auto& r : rows) {
    ++tick;
    srv->catalog->UpsertForAgent(r.id, std::string("label ") + r.id, "pi", "", "agent-7");
    srv->catalog->SetRoot(r.id, r.pid, r.start);
  }
  // A store session the catalog does not know is appended as it is.
  srv->sessions->setClock([&] { return t0; });
  srv->sessions->Register(4242424, "s-store", "store only");

  auto got = SessionsJSON(srv).JSON(kCtx);
  ASSERT_TRUE(got);
  // A root that is no longer the recorded process is expected as pid 0 and "paused". The epoch in
  // closed_at stands for a session that has not been closed.
  auto row = [&](const char* id, const std::string& created, uint32_t pid, const char* state) {
    return std::string(R"({"id":")") + id + R"(","label":"label )" + id + R"(","root_pid":)" + std::to_string(pid) +
           R"(,"started_at":")" + created + R"(","closed_at":"1970-01-01T00:00:00Z","state":")" + state +
           R"(","provider":"pi","agent_id":"agent-7"})";
  };
  // Catalog rows come newest first, the reverse of the order they were added in, with the store's
  // row after them; total is 3 + 1.
  std::string want = R"({"total":4,"sessions":[)" + row("s-live", "2025-12-06T05:46:43Z", live.pid(), "live") + "," +
                     row("s-dead", "2025-12-06T05:46:42Z", 0, "paused") + "," +
                     row("s-reused", "2025-12-06T05:46:41Z", 0, "paused") + "," +
                     R"({"id":"s-store","label":"store only","root_pid":4242424,"started_at":"2025-12-06T05:46:40Z",)"
                     R"("closed_at":"1970-01-01T00:00:00Z","state":"live"}]})";
  EXPECT_EQ(*got, want);

  // Without a broker the reader answers an empty list, not an error.
  EXPECT_EQ(*SessionsJSON(nullptr).JSON(kCtx), R"({"total":0,"sessions":[]})");
}

// Members are initialised in declaration order: path needs dir, and adapter needs lvl and path.
// The callback writes to applied, which must stay declared before adapter so that it outlives it.
class LevelTest : public ::testing::Test {
 protected:
  base::TempDir dir;
  std::string path = dir.Join("serve.yaml");
  std::shared_ptr<EnforcementLevel> lvl = std::make_shared<EnforcementLevel>();
  std::vector<bool> applied;
  EnforcementLevelAdapter adapter{lvl, path, base::Logger(), [this](bool on) {
                                    applied.push_back(on);
                                    return base::Ok();
                                  }};
};

TEST_F(LevelTest, PersistsInPlaceAndRefusesUnknownWords) {
  const std::string original =
      "# launch settings for this host\n"
      "broker_addr: 127.0.0.1:7421  # keep local\n"
      "enforcement_level: agents # set by the admin page\n"
      "agent_binaries:\n"
      "  - claude\n"
      "ssh_blocked: false\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, original, 0640));
  // The word is trimmed and lower-cased before it is matched, so " Machine " is stored as machine
  // in the file and in memory.
  ASSERT_TRUE(adapter.SetLevel({" Machine ", true}));
  EXPECT_EQ(*base::ReadFile(path),
            "# launch settings for this host\n"
            "broker_addr: 127.0.0.1:7421  # keep local\n"
            "enforcement_level: machine # set by the admin page\n"
            "agent_binaries:\n"
            "  - claude\n"
            "ssh_blocked: true\n");
  EXPECT_EQ(adapter.GetLevel().level, "machine");
  EXPECT_TRUE(adapter.GetLevel().ssh_blocked);
  // The block goes on because the level is machine and the toggle is set; the agents case below
  // shows that the toggle alone is not enough.
  EXPECT_EQ(applied, std::vector<bool>{true});

  std::string before = *base::ReadFile(path);
  // A refused word must change nothing: file and level are compared here, and the list of applied
  // values further down has no entry for this call.
  auto st = adapter.SetLevel({"bogus", false});
  EXPECT_EQ(st.error().message(), "unknown enforcement level \"bogus\" (want agents|machine)");
  EXPECT_EQ(*base::ReadFile(path), before);
  EXPECT_EQ(adapter.GetLevel().level, "machine");

  // "agents" keeps the SSH toggle stored but lifts the block.
  ASSERT_TRUE(adapter.SetLevel({"", true}));
  // An empty level counts as agents.
  EXPECT_EQ(adapter.GetLevel().level, "agents");
  EXPECT_TRUE(adapter.GetLevel().ssh_blocked);
  EXPECT_EQ(applied, (std::vector<bool>{true, false}));
  EXPECT_NE(base::ReadFile(path)->find("enforcement_level: agents # set by the admin page\n"), std::string::npos);
}

TEST(SetYAMLScalars, AppendsMissingKeysAndRefusesWhatItCannotEdit) {
  EXPECT_EQ(*SetYAMLScalars("", {{"a", "b"}}), "a: b\n");
  // A last line without a newline is ended first, or the new key would run into it as "x: 1a: b".
  EXPECT_EQ(*SetYAMLScalars("x: 1", {{"a", "b"}}), "x: 1\na: b\n");
  // The indented lines of a replaced key go with it; left behind, they would hang under a scalar
  // and break the YAML.
  EXPECT_EQ(*SetYAMLScalars("a:\n  nested: 1\nz: 2\n", {{"a", "b"}}), "a: b\nz: 2\n");
  // A sequence or a flow mapping has no top-level key lines to rewrite, so the text is refused
  // instead of being appended to.
  EXPECT_FALSE(SetYAMLScalars("- a\n- b\n", {{"a", "b"}}));
  EXPECT_FALSE(SetYAMLScalars("{a: c}\n", {{"a", "b"}}));
}

TEST(Deferral, GetAndSetThroughTheBroker) {
  auto srv = std::make_shared<broker::Server>();
  DeferralAdapter d(srv);
  // A new server has no deferral settings of its own, which reads back as inherit.
  EXPECT_TRUE(d.GetDeferral().inherit);
  ASSERT_TRUE(d.SetDeferral({.sync_window_sec = 7, .max_pending_ttl_sec = 90, .defer_scopes = {" exec ", "", "net"}}));
  auto g = d.GetDeferral();
  EXPECT_FALSE(g.inherit);
  EXPECT_EQ(g.sync_window_sec, 7);
  EXPECT_EQ(g.max_pending_ttl_sec, 90);
  // Sorted so that the check depends on which scopes were kept, not on their order. Names come
  // back trimmed, and the blank one is dropped.
  std::sort(g.defer_scopes.begin(), g.defer_scopes.end());
  EXPECT_EQ(g.defer_scopes, (std::vector<std::string>{"exec", "net"}));
  // Blank names only: an empty set, deferring nothing.
  ASSERT_TRUE(d.SetDeferral({.sync_window_sec = -3, .defer_scopes = {" "}}));
  // An empty set differs from no set: the optional must hold a value here, while an untouched
  // broker reports null scopes.
  EXPECT_TRUE(srv->GetDeferral().defer_scopes && srv->GetDeferral().defer_scopes->empty());
  EXPECT_EQ(d.GetDeferral().sync_window_sec, 5);  // the broker's default for a negative window
  // The largest window must be accepted too; the call after it drops the settings, and the broker
  // inherits again.
  ASSERT_TRUE(d.SetDeferral({.sync_window_sec = INT64_MAX}));
  ASSERT_TRUE(d.SetDeferral({.inherit = true}));
  EXPECT_TRUE(d.GetDeferral().inherit);
}

TEST(TransportIdentitySealer, RefusesAnotherLabel) {
  std::string kek(32, 'k');
  TransportIdentitySealer s(kek);
  auto sealed = s.Seal("identity bytes");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*s.Open(*sealed), "identity bytes");
  // Same key and same text, so the label is the one difference and the refusal cannot come from
  // the key.
  auto other = seal::Seal(kek, "identity bytes", "quorvance quarantine list v1");
  EXPECT_EQ(s.Open(*other).error().message(),
            "transport identity: AAD mismatch — refusing to open ciphertext from a different envelope");
  // The reverse case: the right label under a different key.
  EXPECT_FALSE(TransportIdentitySealer(std::string(32, 'x')).Open(*sealed));
}

// Approves at once, so DispatchMutate goes on to the change without a person or a device.
class Approve : public admin::core::PromptIssuer {
 public:
  base::Result<admin::core::PromptOutcome> IssuePrompt(const base::Context&, std::string_view, const std::string&,
                                                       const std::string&) override {
    return admin::core::PromptOutcome{"p", "approve", "test"};
  }
};

// The daemon's assembly: real store, audit log and broker parts; changes are
// signed into the log that `quorvance audit verify` accepts.
TEST(BuildAdminService, ServesTheDaemonsPartsAndAuditsChanges) {
  base::TempDir dir;
  // Paths derived from these two variables now land in the temporary directory. They stay set for
  // the rest of the test process.
  setenv("QUORVANCE_STATE_DIR", dir.path().c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  std::shared_ptr<config::Store> store = std::move(*config::Store::New(dir.Join("config.yaml"), {}, {}));
  auto log = std::shared_ptr<audit::Log>(
      std::move(*audit::Log::Open(dir.Join("audit.log"), crypto::Ed25519Generate().private_key)));
  auto srv = std::make_shared<broker::Server>();
  srv->block = std::make_shared<broker::Block>(nullptr, base::Logger());
  srv->block->AddBinary("/usr/bin/evil");
  srv->sessions = std::make_shared<broker::SessionStore>();
  auto lvl = std::make_shared<EnforcementLevel>();
  int sink_changes = 0;  // the daemon rebuilds its audit sinks on this hook
  auto svc = BuildAdminService(store, {}, log, srv, lvl, dir.Join("serve.yaml"), base::Logger(),
                               [&sink_changes] { ++sink_changes; });
  Approve ok;

  std::string block = svc->DispatchGet(kCtx, R"({"method":"Block.List"})");
  // Compared by prefix, because the hash and the block time that follow are not fixed by the test.
  EXPECT_TRUE(block.starts_with(R"({"data":{"total":1,"entries":[{"binary":"/usr/bin/evil","binary_hash":")")) << block;
  EXPECT_EQ(svc->DispatchGet(kCtx, R"({"method":"EnforcementLevel.Get"})"),
            R"({"data":{"level":"agents","sshBlocked":false}})");
  EXPECT_EQ(svc->DispatchGet(kCtx, R"({"method":"Deferral.Get"})"),
            R"({"data":{"syncWindowSec":5,"maxPendingTtlSec":300,"deferScopes":null,"inherit":true}})");
  // The path is stored cleaned: the two ".." steps cancel /opt/x and leave /srv, as the config
  // view below shows.
  EXPECT_EQ(svc->DispatchMutate(kCtx, &ok, R"({"method":"Trust.Add","params":{"path":"/opt/x/../../srv"}})"), "{}");
  EXPECT_EQ(svc->DispatchMutate(kCtx, &ok, R"({"method":"EnforcementLevel.Set","params":{"level":"machine"}})"), "{}");
  // Neither the trust change nor the level change may fire the hook; the webhook change fires it
  // once.
  EXPECT_EQ(sink_changes, 0);
  EXPECT_EQ(svc->DispatchMutate(kCtx, &ok, R"({"method":"AuditSink.SetWebhook","params":{"url":"https://h"}})"), "{}");
  EXPECT_EQ(sink_changes, 1);
  // Lists that were not set show as null, and the webhook is disabled because the request gave a
  // url and nothing else.
  EXPECT_EQ(
      svc->DispatchGet(kCtx, R"({"method":"Config.Get"})"),
      R"({"data":{"path":")" + dir.Join("config.yaml") +
          R"(","config":{"Profiles":null,"Trust":["/srv"],"Untrust":null,"Policy":null,"QuarantineProfiles":null,)"
          R"("Quarantine":null,"Unquarantine":null,"FleetTrust":null,"FleetQuarantine":null,"FleetNetwork":null,)"
          R"("Network":null,"AuditSinks":{"webhook":{"enabled":false,"url":"https://h"}}},"resolved":{"TrustPaths":["/srv"],)"
          R"("Untrust":null,"provenance":{"/srv":["user-added"]},"Policy":null,"Network":null,"Warnings":null,)"
          R"("QuarantinePaths":null}}})");
  // Sealed, the raw view names the bundle the document lives in from now on.
  ASSERT_TRUE(store->AttachKeychain(std::make_shared<const seal::Keychain>(*seal::Derive(std::string(32, 'k')))));
  std::string sealed = svc->DispatchGet(kCtx, R"({"method":"Config.Get"})");
  EXPECT_TRUE(sealed.starts_with(R"({"data":{"path":")" + dir.Join("config.yaml.sealed") + R"(","config":{)"))
      << sealed;
  // BuildAdminService was given no pending service, so the method answers with an error code the
  // caller can tell apart.
  EXPECT_EQ(svc->DispatchGet(kCtx, R"({"method":"Pending.List"})"),
            R"({"error":"Pending service not wired on this daemon","code":"not_implemented"})");
  // Closed before a second process reads the file.
  ASSERT_TRUE(log->Close());

  auto r = base::RunProcess({.argv = {kBinary, "audit", "verify", "--log", dir.Join("audit.log")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // Three DispatchMutate calls at two entries each make 6; the reads add none.
  EXPECT_EQ(r->out, "audit verify OK: 6 entries, hash chain intact, all signatures valid\n");  // each change after its approval
}

}  // namespace
}  // namespace quorvance::daemon
