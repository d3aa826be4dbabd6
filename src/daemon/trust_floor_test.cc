/*
 * Checks the policy layers, the daemon's secret list and the event drain, mostly against fakes: an
 * enforcer that records its list calls as strings, a config store in a temporary folder and
 * in-memory log sinks. Tests of the manager call Install first, because that registers the hook
 * through which a later store change reaches the enforcer; they then read the recorded calls,
 * where order is often part of the check. The rule-engine test uses real files and forked
 * processes instead, since its answers depend on owners, modes and uids, and so it runs in full
 * only as root.
 */
#include "daemon/trust_floor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/daemon_events.h"
#include "daemon/own_secrets.h"
#include "daemon/profiles.h"
#include "enforcer/noop/noop.h"
#include "seal/keychain.h"

namespace quorvance::daemon {
namespace {

using enforcer::EventKind;
using policy::Action;

// The fixed pid 42 shows up in the log line the drain test looks for. Cases that need a live
// process overwrite pid after the call.
enforcer::Event ev(EventKind k, std::string target, int64_t uid = 1000) {
  enforcer::Event e;
  e.kind = k;
  e.target = std::move(target);
  e.pid = 42;
  e.uid = uid;
  return e;
}

// Positions are checked as well as names, because the narrow allowances have to stand before
// etc-deny: /etc/resolv.conf is allowed by etc-resolv only if that rule is reached first.
TEST(TrustFloor, FloorRulesOrderAndHomes) {
  auto rules = FloorRules({"/home/a", "/home/b"}, {"/opt/pi/bin/pi"}, {});
  std::vector<std::string> names;
  for (const auto& r : rules) names.push_back(r.name);
  // Asserted rather than expected: the fixed indexes below go up to 18 and would read past the end
  // of a shorter list.
  ASSERT_GE(names.size(), 20u);
  EXPECT_EQ(names[0], "etc-nsswitch");
  EXPECT_EQ(names[15], "etc-deny");
  // There is one ssh rule for each home, so two homes fill 16 and 17 and the next rule starts at
  // 18.
  EXPECT_EQ(names[16], "ssh-require-high");
  EXPECT_EQ(rules[16].target_glob, "/home/a/.ssh/**");
  EXPECT_EQ(rules[17].target_glob, "/home/b/.ssh/**");
  EXPECT_EQ(names[18], "tmp-auto-allow");
  // Per-home groups are emitted whole for one home before the next.
  auto it = std::find(names.begin(), names.end(), "agent-runtime-cache");
  // The index i is where the group of /home/a begins. That group fills i to i + 4, so i + 5 must
  // already belong to /home/b.
  ASSERT_NE(it, names.end());
  size_t i = static_cast<size_t>(it - names.begin());
  EXPECT_EQ(names[i + 4], "agent-tools-pi-exec");
  EXPECT_EQ(rules[i + 4].target_glob, "/home/a/.pi/agent/bin/**");
  EXPECT_EQ(rules[i + 5].target_glob, "/home/b/.cache/claude-cli-nodejs/**");
  // The pi rule follows the one path passed in, while the toolchain rule appears once for each
  // home even though the duzo table is empty.
  EXPECT_EQ(std::count(names.begin(), names.end(), "pi-floor-exec"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "duzo-toolchain-exec"), 2);

  auto bare = FloorRules({}, {}, {});
  // With no homes and no profile paths 25 rules remain: the sixteen at indexes 0 to 15, ending
  // with etc-deny, and nine more that depend on neither.
  EXPECT_EQ(bare.size(), 16u + 2 + 7);
}

// A process that waits with the given real, effective and saved uids until
// the object goes: an agent's process as the rules read it.
class Actor {
 public:
  // The child changes its uids first and only then writes one byte to the pipe. The parent waits
  // for that byte, so no rule can read the process while it still has the test's own uids.
  Actor(uid_t r, uid_t e, uid_t s) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Uses _exit so that the child does not run the test program's exit handlers or flush
      // buffers copied by the fork.
      if (::setresuid(r, e, s) != 0) ::_exit(1);
      (void)!::write(ready[1], "R", 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // If the child died before writing, both write ends are closed by now, so the read returns 0
    // and the expectation fails instead of hanging.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  // The child never leaves its pause loop, so it has to be killed. Waiting for it afterwards keeps
  // a zombie from holding the pid.
  ~Actor() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Builds one engine from configured rules plus the floor and runs a table of events through it.
// The fixture homes differ in one respect each (folder mode, file owner, home owner or an operator
// rule), so a changed answer points to one check.
TEST(TrustFloor, RuleEngineDecisions) {
  config::Resolved r;
  // Three homes of the user 65534: in one only root can change the tool
  // folders, in another they are open to every user, as an agent's own home
  // is to it; the third is like the first, and the operator denies its
  // cache's programs. A fourth home, root's, is kept like the first.
  base::TempDir tmp;
  // Sets the mode outright so that the results do not depend on how the temporary folder was
  // created.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string kept = tmp.path() + "/kept", open = tmp.path() + "/open", ruled = tmp.path() + "/ruled",
                    rooted = tmp.path() + "/rooted";
  // Each entry gives name, event kind, path pattern, action and tier. Two are odd on purpose:
  // "weird" has a kind the engine does not take and is skipped, while "empty-action" still becomes
  // a rule and ends up as require-auth at medium. An empty tier also comes out as medium, as the
  // "tools" row shows.
  r.Policy = {{"tools", "file.write", "/srv/tools/**", "deny", ""},
              {"weird", "signal", "/x", "deny", ""},
              {"empty-action", "exec", "/opt/x", "", "whatever"},
              {"no-duzo-cache", "exec", ruled + "/.cache/duzo/**", "deny", ""},
              {"tmp-secrets", "file.read", "/tmp/secret/**", "deny", ""},
              {"ask-hosts", "file.open", "/etc/hosts", "require-auth", "high"}};
  for (const auto& h : {kept, open, ruled, rooted}) {
    // Parents come before children because mkdir makes one level at a time; the empty entry makes
    // the home folder itself.
    for (const char* d : {"", "/.pi", "/.pi/agent", "/.pi/agent/bin", "/.cache", "/.cache/duzo"}) {
      ASSERT_EQ(::mkdir((h + d).c_str(), 0755), 0);
    }
    for (const char* f : {"/.pi/agent/bin/tool", "/.pi/agent/bin/planted", "/.cache/duzo/tc"}) {
      ASSERT_TRUE(base::WriteFileAtomic(h + f, "#!/bin/sh\n", 0755).has_value());
    }
  }
  // Done with chmod because the umask would trim the mode given to mkdir, and the folder has to be
  // writable by others for its rows to mean anything.
  ASSERT_EQ(::chmod((open + "/.pi/agent/bin").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open + "/.cache/duzo").c_str(), 0777), 0);
  // Giving files to another user and taking on other uids in Actor both need root, so a plain user
  // stops here, before any decision is tested.
  if (::geteuid() != 0) GTEST_SKIP() << "the tool folder's owner check needs root-owned fixtures";
  // Only the file changes hands; its folder stays root's. "tool" and "planted" then differ in
  // owner alone, which isolates the check on the program file itself.
  ASSERT_EQ(::chown((kept + "/.pi/agent/bin/planted").c_str(), 65534, 65534), 0);
  // The fourth home, "rooted", is left out so that it stays root's. It serves the rows where the
  // session's user is not the home's owner.
  for (const auto& h : {kept, open, ruled}) ASSERT_EQ(::chown(h.c_str(), 65534, 65534), 0);
  auto sink = std::make_shared<base::MemoryLogSink>();
  // The list includes /home/u, which this test never creates: its rules exist while its tool does
  // not, which gives the row for a missing program.
  auto engine = BuildRuleEngine(&r, FloorRules({"/home/u", kept, open, ruled, rooted}, {}, {}),
                                base::Logger(sink, base::Level::kDebug));
  // The agent's process: of uid 65534 alone, of 65534 with root's effective
  // or saved uid, and of another user.
  Actor agent(65534, 65534, 65534), root_effective(65534, 0, 65534), root_saved(65534, 65534, 0),
      other(1000, 1000, 1000);
  // An exec by the process of a session started as session_uid.
  auto run = [&](const std::string& target, const Actor& by, int64_t session_uid = 65534) {
    // The event's own uid is the same -1 in each of these rows, so differences between them can
    // only come from the target, the live process behind pid and session_uid.
    enforcer::Event e = ev(EventKind::kExec, target, -1);
    e.pid = by.pid();
    e.session_uid = session_uid;
    return e;
  };
  // An empty rule name with require-auth at medium is the answer when no rule takes the event, as
  // for /var/data. The floor's etc-deny keeps its empty tier, whereas a configured deny without a
  // tier reports medium.
  struct Case {
    enforcer::Event e;
    Action action;
    std::string tier, rule;
  } cases[] = {
      {ev(EventKind::kFileOpen, "/etc/resolv.conf"), Action::kAutoAllow, "low", "etc-resolv"},
      {ev(EventKind::kFileOpen, "/etc/shadow"), Action::kDeny, "", "etc-deny"},
      {ev(EventKind::kFileOpen, "/home/u/.ssh/id_ed25519"), Action::kRequireAuth, "high", "ssh-require-high"},
      {run(kept + "/.pi/agent/bin/tool", agent), Action::kAutoAllow, "low", "agent-tools-pi-exec"},
      // A tool another user owns, in a folder anyone may write, or that is
      // not there at all, is decided like any other program.
      {run(kept + "/.pi/agent/bin/planted", agent), Action::kRequireAuth, "medium", ""},
      {run(open + "/.pi/agent/bin/tool", agent), Action::kRequireAuth, "medium", ""},
      {run("/home/u/.pi/agent/bin/tool", agent), Action::kRequireAuth, "medium", ""},
      // The toolchain cache likewise.
      {run(kept + "/.cache/duzo/tc", agent), Action::kAutoAllow, "low", "duzo-toolchain-exec"},
      {run(open + "/.cache/duzo/tc", agent), Action::kRequireAuth, "medium", ""},
      // A process root by its effective or saved uid can change any of them,
      // whatever its real uid shows; so can a session started as root.
      {run(kept + "/.pi/agent/bin/tool", root_effective), Action::kRequireAuth, "medium", ""},
      {run(kept + "/.cache/duzo/tc", root_saved), Action::kRequireAuth, "medium", ""},
      {run(kept + "/.pi/agent/bin/tool", agent, 0), Action::kRequireAuth, "medium", ""},
      // Only for a session of the home's own user: a root agent's home or
      // another user's holds no tools for it, nor one whose user is unknown.
      {run(rooted + "/.pi/agent/bin/tool", agent), Action::kRequireAuth, "medium", ""},
      {run(rooted + "/.cache/duzo/tc", agent), Action::kRequireAuth, "medium", ""},
      {run(kept + "/.pi/agent/bin/tool", other, 1000), Action::kRequireAuth, "medium", ""},
      {run(kept + "/.pi/agent/bin/tool", agent, -1), Action::kRequireAuth, "medium", ""},
      // The operator's rules come before the floor's allowances.
      {run(ruled + "/.cache/duzo/tc", agent), Action::kDeny, "medium", "no-duzo-cache"},
      {ev(EventKind::kFileOpen, "/tmp/secret/key"), Action::kDeny, "medium", "tmp-secrets"},
      {ev(EventKind::kFileOpen, "/tmp/other"), Action::kAutoAllow, "low", "tmp-auto-allow"},
      {ev(EventKind::kFileOpen, "/etc/hosts"), Action::kRequireAuth, "high", "ask-hosts"},
      // Only under a real home folder, never a lookalike path.
      {ev(EventKind::kExec, "/tmp/x/.pi/agent/bin/evil"), Action::kRequireAuth, "medium", ""},
      // A configured file.write rule applies to the kernel's file-open events.
      {ev(EventKind::kFileOpen, "/srv/tools/a"), Action::kDeny, "medium", "tools"},
      {ev(EventKind::kExec, "/opt/x"), Action::kRequireAuth, "medium", "empty-action"},
      {ev(EventKind::kFileOpen, "/var/data"), Action::kRequireAuth, "medium", ""},
  };
  for (const auto& c : cases) {
    auto d = engine->Evaluate(c.e);
    EXPECT_EQ(d.action, c.action) << c.e.target;
    EXPECT_EQ(d.tier, c.tier) << c.e.target;
    EXPECT_EQ(d.RuleName(), c.rule) << c.e.target;
  }
  // One unusable rule is dropped with a log line and does not spoil the rest: the rows above still
  // matched the entries listed after it.
  EXPECT_TRUE(sink->Contains("msg=\"skipping unparseable policy rule from config\" name=weird kind=signal action=deny"));
}

TEST(TrustFloor, ComposeAndMatch) {
  config::Resolved r;
  r.TrustPaths = {"/opt/tool"};
  r.Untrust = {"/cli/b", "/floor/x"};
  // Untrust acts on the command-line part only. Here /cli/b goes, but /floor/x stays although it
  // is listed as untrusted too, because the floor is appended after the filtering.
  auto list = ComposeTrust({"/cli/a", "/cli/b"}, &r, {"/floor/x"});
  EXPECT_EQ(list, (std::vector<std::string>{"/cli/a", "/opt/tool", "/floor/x"}));
  // A null configuration is allowed and leaves just the command-line entries followed by the
  // floor.
  EXPECT_EQ(ComposeTrust({"/cli/a"}, nullptr, {"/f"}), (std::vector<std::string>{"/cli/a", "/f"}));
  std::vector<std::string> pats = {"/usr/bin/*", "/exact", "[bad"};
  EXPECT_TRUE(TrustListMatches(pats, "/usr/bin/git"));
  EXPECT_FALSE(TrustListMatches(pats, "/usr/bin/x/y"));
  EXPECT_TRUE(TrustListMatches(pats, "/exact"));
  EXPECT_TRUE(TrustListMatches(pats, "[bad"));  // equal, though not a valid pattern
  // A malformed pattern matches nothing but its own exact text; it neither fails the call nor
  // matches loosely.
  EXPECT_FALSE(TrustListMatches({"[bad"}, "b"));
  EXPECT_FALSE(TrustListMatches(pats, ""));
  // A folder that does not exist keeps the machine's own motd entries out of the list, and its
  // absence is no error.
  auto floor = SystemTrustFloor("/nonexistent");
  EXPECT_EQ(floor.front(), "/run/systemd/notify");
  // The bus and systemd's private socket start services: never trusted.
  for (const char* bus : {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket", "/run/systemd/private"}) {
    EXPECT_EQ(std::find(floor.begin(), floor.end(), bus), floor.end()) << bus;
  }
  EXPECT_EQ(floor.back(), "/var/lib/quorvance/.perm-check");
}

// An enforcer that offers trust and quarantine control and records calls.
class RecordingEnforcer : public enforcer::Enforcer, public enforcer::TrustControl,
                          public enforcer::QuarantinePathControl {
 public:
  // The methods that return success without recording are those whose use these tests do not look
  // at.
  base::Status Close() override { return {}; }
  base::Status PreAuthorize(const enforcer::PreAuth&) override { return {}; }
  base::Status QuarantineBinary(const std::string&) override { return {}; }
  base::Status Respond(const std::string&, enforcer::Decision) override { return {}; }
  base::Status SetStopProtect(bool) override { return {}; }
  base::Status Start(const base::Context&, std::shared_ptr<enforcer::EventChannel>) override { return {}; }
  base::Status Unlock(base::Duration) override { return {}; }
  base::Status UnquarantineBinary(const std::string&) override { return {}; }
  base::Status Unwatch(uint32_t) override { return {}; }
  base::Status Watch(uint32_t) override { return {}; }
  // A call with an empty list is recorded as well, as a bare "trust:", so a test can tell an empty
  // call from no call.
  base::Status Trust(const std::vector<std::string>& t) override {
    calls.push_back("trust:" + base::Join(t, ","));
    return {};
  }
  base::Status Untrust(const std::vector<std::string>& t) override {
    calls.push_back("untrust:" + base::Join(t, ","));
    return {};
  }
  // A refused path returns its error before anything is recorded, so a "q:" entry stands for a
  // quarantine that succeeded.
  base::Status QuarantinePath(const std::string& p) override {
    if (p == refused) return base::Fail("no room");
    calls.push_back("q:" + p);
    return {};
  }
  base::Status UnquarantinePath(const std::string& p) override {
    calls.push_back("uq:" + p);
    return {};
  }
  // The recorder keeps no table of quarantined paths; tests read the history in calls instead.
  bool PathQuarantined(const std::string&) override { return false; }
  // Returning the object itself is how an enforcer offers a control. Without this, ApplyTrust
  // would leave the enforcer alone and no call would be seen.
  enforcer::TrustControl* AsTrust() override { return this; }
  enforcer::QuarantinePathControl* AsQuarantinePaths() override { return this; }
  std::vector<std::string> calls;
  std::string refused;  // a path whose quarantine fails
};

// Follows one manager from start-up through later store changes and checks that each change sends
// the enforcer only what differs from the lists already installed.
TEST(TrustFloor, ManagerReappliesByDifference) {
  base::TempDir dir;
  auto store = std::shared_ptr<config::Store>(
      *config::Store::New(dir.Join("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles()));
  ASSERT_TRUE(store->Mutate([](config::Config& c) -> base::Status {
    c.Trust = {"/opt/a", "/opt/b"};
    c.Quarantine = {"/srv/secret"};
    return {};
  }));
  auto enf = std::make_shared<RecordingEnforcer>();
  TrustManager m(enf, store, {"/cli"}, {"/floor"}, base::Logger());
  ASSERT_TRUE(m.Install());
  // Guards the indexes below and also shows that Install makes no further calls on an enforcer
  // without network control.
  ASSERT_EQ(enf->calls.size(), 3u);
  // Nothing was installed before, so there is nothing to remove, yet the call is still made, and
  // before the additions.
  EXPECT_EQ(enf->calls[0], "untrust:");
  EXPECT_EQ(enf->calls[1], "trust:/cli,/opt/a,/opt/b,/floor");
  EXPECT_EQ(enf->calls[2], "q:/srv/secret");
  EXPECT_TRUE(m.IsTrusted("/opt/b"));

  enf->calls.clear();
  // The path is written to the stored configuration, not just to the kernel list: once /opt/a is
  // dropped below, the configured trust paths read /opt/b and /opt/c.
  ASSERT_TRUE(m.OnAlwaysTrust("/opt/c"));
  ASSERT_TRUE(store->Mutate([](config::Config& c) -> base::Status {
    c.Trust.erase(c.Trust.begin());  // drop /opt/a
    c.Quarantine.clear();
    return {};
  }));
  // The whole string is compared, so the removal names /opt/a alone; entries present both before
  // and after the change are not taken out and put back.
  EXPECT_NE(std::find(enf->calls.begin(), enf->calls.end(), "untrust:/opt/a"), enf->calls.end())
      << base::Join(enf->calls, " | ");
  // Quarantine changes follow trust changes, which is why the removal is the last call.
  EXPECT_EQ(enf->calls.back(), "uq:/srv/secret");
  EXPECT_FALSE(m.IsTrusted("/opt/a"));
  EXPECT_TRUE(m.IsTrusted("/opt/c"));
  EXPECT_TRUE(m.IsTrusted("/floor"));
  // The view for the broker lists the configured paths only; /cli and /floor are trusted but do
  // not appear in it.
  EXPECT_EQ(m.PolicyView().trust_paths, (std::vector<std::string>{"/opt/b", "/opt/c"}));

  // Two trust-dir calls store one rule and add two to the running engine.
  auto engine = policy::NewEngine({});
  ASSERT_TRUE(m.OnTrustDir("/work/proj//", *engine));
  ASSERT_TRUE(m.OnTrustDir("/work/proj", *engine));
  auto snap = store->Snapshot();
  EXPECT_EQ(std::count_if(snap.config->Policy.begin(), snap.config->Policy.end(),
                          [](const config::PolicyRule& p) { return p.TargetGlob == "/work/proj/**"; }),
            1);
  // The engine was created empty and is not rebuilt here, so the match proves that OnTrustDir adds
  // its rule to the engine it is handed.
  EXPECT_EQ(engine->Evaluate(ev(EventKind::kFileOpen, "/work/proj/x")).RuleName(), "trust-folder");
}

// The daemon's own secrets are quarantined before the operator's list and
// stay so when the operator adds and then removes the same path.
TEST(TrustFloor, BuiltinQuarantineOutlivesTheOperatorsList) {
  base::TempDir dir;
  auto store = std::shared_ptr<config::Store>(
      *config::Store::New(dir.Join("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles()));
  auto enf = std::make_shared<RecordingEnforcer>();
  TrustManager m(enf, store, {}, {}, base::Logger());
  m.SetBuiltinQuarantine({"/state/admin-token", "/state/transport-identity"});
  // Before Install the path is only remembered: the call succeeds while the enforcer has seen
  // nothing.
  ASSERT_TRUE(m.AddBuiltinQuarantine("/state/named-early"));
  EXPECT_TRUE(enf->calls.empty()) << base::Join(enf->calls, " | ");
  ASSERT_TRUE(m.Install());
  // Built-in paths go in by the order they were named, with named-early after the two given to
  // SetBuiltinQuarantine.
  EXPECT_EQ(base::Join(enf->calls, " | "),
            "untrust: | trust: | q:/state/admin-token | q:/state/transport-identity | q:/state/named-early");
  // A file the daemon makes later is covered the moment it is named.
  enf->calls.clear();
  ASSERT_TRUE(m.AddBuiltinQuarantine("/state/named-late"));
  // Naming a path again succeeds without a second call to the enforcer.
  ASSERT_TRUE(m.AddBuiltinQuarantine("/state/named-late"));
  EXPECT_EQ(base::Join(enf->calls, " | "), "q:/state/named-late");

  // The first round puts two built-in paths on the operator's list as well, and the second empties
  // that list. A plain difference would then release both; only /srv/x may go.
  for (auto list : {std::vector<std::string>{"/state/admin-token", "/state/named-late", "/srv/x"},
                    std::vector<std::string>{}}) {
    enf->calls.clear();
    ASSERT_TRUE(store->Mutate([&](config::Config& c) -> base::Status {
      c.Quarantine = list;
      return {};
    }));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // call begins with that prefix.
    for (const auto& c : enf->calls) EXPECT_NE(c.rfind("uq:/state/", 0), 0u) << base::Join(enf->calls, " | ");
  }
  // The record is cleared at the start of each round, so this sees the second change alone.
  EXPECT_NE(std::find(enf->calls.begin(), enf->calls.end(), "uq:/srv/x"), enf->calls.end());
  // The operator's list shows what the operator wrote, nothing built in.
  EXPECT_TRUE(store->Snapshot().resolved.QuarantinePaths.empty());
}

TEST(OwnSecrets, NamesTheDaemonsCredentialsOnlyAtAbsolutePlaces) {
  // The state folder ends in a slash here, yet the expected names below have a single one, so
  // joining must not double it.
  OwnSecretPlaces p{.state_dir = "/var/lib/quorvance/",
                    .user_config_dir = "/root/.config",
                    .homes = {"/home/ana", "/root"},
                    .memory_node_dir = "/var/lib/quorvance/memory-host"};
  auto files = OwnSecretFiles(p);
  for (const char* want : {"/var/lib/quorvance/transport-identity", "/var/lib/quorvance/audit.log.key",
                           "/var/lib/quorvance/admin-token", "/var/lib/quorvance/config.yaml",
                           "/var/lib/quorvance/config.yaml.prev", "/var/lib/quorvance/config.yaml.sealed",
                           "/var/lib/quorvance/peers.yaml", "/var/lib/quorvance/saml-sp-key.pem",
                           "/var/lib/quorvance/passway-broker.json", "/root/.config/quorvance/credentials.json",
                           "/root/.config/quorvance/seal-cred.json", "/var/lib/quorvance/memory-host/key.pem",
                           "/home/ana/.config/quorvance/bridge/transport-identity"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), want), files.end()) << want;
  }
  // These sit in the same folder as the private files, so the list has to name files one by one
  // and cannot simply cover the folder.
  for (const char* public_file : {"/var/lib/quorvance/audit.log", "/var/lib/quorvance/audit.pubkey",
                                  "/var/lib/quorvance/config.yaml.pub", "/var/lib/quorvance/saml-sp-cert.pem"}) {
    EXPECT_EQ(std::find(files.begin(), files.end(), public_file), files.end()) << public_file;
  }
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // Only neighbours are compared, so this proves there are no duplicates because the list was just
  // shown to be sorted.
  EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());

  // A place that is not absolute (no state directory yet, no home) adds nothing.
  auto none = OwnSecretFiles(OwnSecretPlaces{.state_dir = ".", .user_config_dir = "", .homes = {"rel"}});
  EXPECT_TRUE(none.empty()) << base::Join(none, " ");
}

// A plain configuration set aside by sealing is a daemon secret like the
// others: listed at start when it is there, quarantined before its move when
// made later, and kept through the operator's changes.
TEST(OwnSecrets, SetAsideConfigurationsAreQuarantined) {
  base::TempDir dir;
  const std::string p = dir.Join("config.yaml");
  const std::string earlier = p + ".unsealed-20261201T100000Z";
  // The name carries a time stamp, so it cannot be listed in advance; OwnSecretFiles has to find
  // such files in the state folder when it runs.
  ASSERT_TRUE(base::WriteFileAtomic(earlier, "trust: [/opt/a]\n"));
  auto files = OwnSecretFiles(OwnSecretPlaces{.state_dir = dir.path()});
  EXPECT_NE(std::find(files.begin(), files.end(), earlier), files.end()) << base::Join(files, " ");

  ASSERT_TRUE(base::WriteFileAtomic(p, "# by hand\ntrust: [/opt/b]\n"));
  auto store = std::shared_ptr<config::Store>(*config::Store::New(p, BuiltinProfiles(), BuiltinQuarantineProfiles()));
  auto enf = std::make_shared<RecordingEnforcer>();
  TrustManager m(enf, store, {}, {}, base::Logger());
  m.SetBuiltinQuarantine(files);
  ASSERT_TRUE(m.Install());
  std::string moved;
  // Registered after Install added the manager's own hook. The first function runs before the move
  // and must already see the manager's quarantine call for the new name; the second gets the
  // result of the move.
  store->OnSetAside({[&](const std::string& to) {
                       // The kernel knows the name before the file has it.
                       EXPECT_NE(std::find(enf->calls.begin(), enf->calls.end(), "q:" + to), enf->calls.end());
                       EXPECT_FALSE(base::FileExists(to));
                       return base::Ok();
                     },
                     [&](const config::Store::SetAside& a) { moved = a.to; }});
  // Attaching a keychain makes the store seal the hand-written file and set the plain one aside.
  // Both hooks have run by the time it returns, so moved can be read straight away.
  ASSERT_TRUE(store->AttachKeychain(std::make_shared<const seal::Keychain>(*seal::Derive(std::string(32, 'k')))));
  ASSERT_FALSE(moved.empty());
  // The content is moved as it was, down to the hand-written comment line, which writing the
  // configuration out afresh could lose.
  EXPECT_EQ(base::ReadFile(moved).value_or(""), "# by hand\ntrust: [/opt/b]\n");

  enf->calls.clear();
  ASSERT_TRUE(store->Mutate([&](config::Config& c) -> base::Status {
    c.Quarantine = {moved, earlier};
    return {};
  }));
  // Emptying the list is the step that would release both files if they counted as the operator's
  // alone.
  ASSERT_TRUE(store->Mutate([](config::Config& c) -> base::Status {
    c.Quarantine.clear();
    return {};
  }));
  // The search text ends with the configuration's own path, so it catches a release of any file
  // whose path begins that way, whatever stamp follows.
  for (const auto& c : enf->calls) EXPECT_EQ(c.find("uq:" + p), std::string::npos) << base::Join(enf->calls, " | ");
}

// Also offers egress control by host name.
class NetworkRecordingEnforcer : public RecordingEnforcer, public enforcer::NetworkPolicyControl {
 public:
  // The network lists are sent whole, not as a difference: after new.test is added the record
  // reads "deny:evil.test,new.test".
  void UpdateNetworkDeny(const std::vector<std::string>& g) override { calls.push_back("deny:" + base::Join(g, ",")); }
  void UpdateNetworkAllow(const std::vector<std::string>& g) override {
    calls.push_back("allow:" + base::Join(g, ","));
  }
  void EvictAllowedFromDeny(const std::vector<std::string>& g) override {
    calls.push_back("evict:" + base::Join(g, ","));
  }
  void SetDNSContainment(bool) override {}
  enforcer::NetworkPolicyControl* AsNetworkPolicy() override { return this; }
};

TEST(TrustFloor, NetworkPolicyReachesTheEnforcerAndTheRules) {
  base::TempDir dir;
  auto store = std::shared_ptr<config::Store>(
      *config::Store::New(dir.Join("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles()));
  ASSERT_TRUE(store->Mutate([](config::Config& c) -> base::Status {
    c.Network = config::NetworkPolicy{"", {"10.0.0.1:443", "api.test"}, {"evil.test"}};
    return {};
  }));
  auto enf = std::make_shared<NetworkRecordingEnforcer>();
  // A fixed answer in place of the system resolver keeps the test off the network; a host it does
  // not know resolves to no addresses.
  auto lookup = [](const std::string& host) {
    return host == "api.test" ? std::vector<std::string>{"10.0.0.7"} : std::vector<std::string>{};
  };
  TrustManager m(enf, store, {}, {"/floor"}, base::Logger(), lookup);
  ASSERT_TRUE(m.Install());
  EXPECT_EQ(base::Join(enf->calls, " | "),
            "untrust: | trust:10.0.0.1:443,10.0.0.1:443,api.test,/floor,10.0.0.7:443,10.0.0.7:80 | "
            "deny:evil.test | allow:10.0.0.1:443,api.test | evict:10.0.0.1:443,api.test");

  // A change of the network policy alone is enforced at once.
  enf->calls.clear();
  ASSERT_TRUE(store->Mutate([](config::Config& c) -> base::Status {
    c.Network->Deny.push_back("new.test");
    return {};
  }));
  EXPECT_NE(std::find(enf->calls.begin(), enf->calls.end(), "deny:evil.test,new.test"), enf->calls.end())
      << base::Join(enf->calls, " | ");

  // A change whose quarantine fails (its table full) still applies its
  // network policy.
  enf->refused = "/srv/full";
  enf->calls.clear();
  (void)store->Mutate([](config::Config& c) -> base::Status {
    c.Quarantine = {"/srv/full"};
    c.Network->Deny.push_back("later.test");
    return {};
  });
  EXPECT_NE(std::find(enf->calls.begin(), enf->calls.end(), "deny:evil.test,new.test,later.test"), enf->calls.end())
      << base::Join(enf->calls, " | ");

  // Network rules come before the floor.
  auto v = store->Snapshot();
  // A copy, so the extra deny reaches only the engine built here and not the store.
  config::Resolved r = v.resolved;
  r.Network->Deny.push_back("10.9.9.9:22");
  auto engine = BuildRuleEngine(&r, {policy::Rule{"floor-all", EventKind::kNetConnect, "", Action::kAutoAllow, "low"}},
                                base::Logger());
  EXPECT_EQ(engine->Evaluate(ev(EventKind::kNetConnect, "10.9.9.9:22")).RuleName(), "net-deny:10.9.9.9:22");
  EXPECT_EQ(engine->Evaluate(ev(EventKind::kNetConnect, "10.0.0.1:443")).RuleName(), "net-allow:10.0.0.1:443");
  EXPECT_EQ(engine->Evaluate(ev(EventKind::kNetConnect, "10.0.0.2:443")).RuleName(), "floor-all");
}

// The four plain events show which kinds reach the handler, a refused one shows the exception, and
// a null one shows that the drain skips it and carries on.
TEST(EventDrain, ForwardsGuardedKindsOnly) {
  // Room for far more than the six sends below, so none can fail because the channel is full.
  auto events = std::make_shared<enforcer::EventChannel>(64);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handled;
  auto sink = std::make_shared<base::MemoryLogSink>();
  EventDrain drain(base::Logger(sink, base::Level::kDebug), events,
                   [&](const base::Context&, const enforcer::EventPtr& e) -> std::optional<PendingPrompt> {
                     // The handler runs outside the test's thread, so the list is guarded and the
                     // waiting test is woken after each entry. Returning nothing means no prompt
                     // is left pending.
                     std::lock_guard lock(mu);
                     handled.push_back(e->target);
                     cv.notify_all();
                     return std::nullopt;
                   });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  drain.Start(ctx);
  for (auto [k, t] : std::vector<std::pair<EventKind, std::string>>{{EventKind::kExec, "/bin/x"},
                                                                     {EventKind::kNetConnect, "1.2.3.4:443"},
                                                                     {EventKind::kSignal, "signal:9:pid=1"},
                                                                     {EventKind::kFileOpen, "/tmp/f"}}) {
    ASSERT_TRUE(events->TrySend(std::make_shared<enforcer::Event>(ev(k, t))));
  }
  // A refusal the kernel made for good is recorded whatever its kind.
  auto dropped = std::make_shared<enforcer::Event>(ev(EventKind::kNetConnect, "9.9.9.9:443"));
  dropped->refused = "quic.udp-443-dropped";
  ASSERT_TRUE(events->TrySend(dropped));
  ASSERT_TRUE(events->TrySend(nullptr));
  {
    std::unique_lock lock(mu);
    // Three are expected: the exec, the file open and the refused connection. The time limit turns
    // a lost event into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return handled.size() == 3; }));
  }
  cancel();
  // Once the drain has been joined no handler can still be running, so handled is read below
  // without the lock.
  drain.Join();
  // Sorted because the order in which events are handled is not part of the check.
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<std::string>{"/bin/x", "/tmp/f", "9.9.9.9:443"}));
  EXPECT_TRUE(sink->Contains("msg=event kind=net.connect pid=42"));
  // One line for each of the five real events, including the two that were not forwarded; the null
  // adds none.
  EXPECT_EQ(sink->Lines().size(), 5u);
}

TEST(EventDrain, PickEnforcer) {
  // A factory that always fails shows how each name treats the error: "auto" logs it and falls
  // back to noop, "linux" passes it on unchanged, and "noop" succeeds regardless.
  EnforcerFactory failing = [](const base::Logger&) -> base::Result<std::unique_ptr<enforcer::Enforcer>> {
    return base::Fail("no bpf lsm");
  };
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kDebug);
  EXPECT_TRUE(PickEnforcer("noop", log, failing).has_value());
  EXPECT_TRUE(PickEnforcer("auto", log, failing).has_value());
  EXPECT_TRUE(sink->Contains("linux enforcer init failed; falling back to noop"));
  EXPECT_EQ(PickEnforcer("linux", log, failing).error().message(), "no bpf lsm");
  // Names are compared with case, so "Linux" is unknown and is reported before the factory's own
  // error can appear.
  EXPECT_EQ(PickEnforcer("Linux", log, failing).error().message(), "unknown enforcer kind: \"Linux\"");
}

}  // namespace
}  // namespace quorvance::daemon
