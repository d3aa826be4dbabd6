// The duzo data collector of a real daemon: a console switches a program
// on, the daemon runs it as the user duzo through the stand-in tool, keeps
// its rows, answers for them, pushes them, and watches again after a
// restart. The daemon runs with /etc, /var/lib, /home and /usr/local/bin
// of its own, so the host's users and files stay untouched.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "org/roster.h"
#include "org/testing.h"
#include "org_daemon.h"
#include "transport/peers/peers.h"

namespace quorvance::it_duzo_data_test {
namespace {

using json = nlohmann::json;
using testing::Ask;
using testing::Console;
using testing::OrgDaemon;
using Op = transport::mux::Op;

constexpr int kDuzoUID = 64123;
const std::string kRowLine = R"({"pid":4242,"comm":"fakeproc","ppid":1,"uid":0,"state":"S","cmdline":"fake --row"})";

// The host the daemon sees: /etc a copy holding the user duzo, /home and
// /var/lib empty but for the duzo work directory, and the stand-in tool
// with its sysgraph fixture, list of runs and log in /usr/local/bin. Kept
// across daemons, as a host is across restarts.
struct DuzoHost {
  base::TempDir dir;
  std::string etc = dir.Join("etc"), localbin = dir.Join("localbin"), varlib = dir.Join("quorvance"),
              home = dir.Join("home");

  // host_etc: the /etc the host has, copied.
  explicit DuzoHost(const std::string& host_etc = "/etc") {
    auto cp = base::RunProcess(base::RunOptions{.argv = {"cp", "-a", host_etc, etc}});
    EXPECT_TRUE(cp && cp->ok());
    // The user duzo is this test's, whatever the host has: a duzo of the
    // host's own, or any entry holding the test's id, is left out of the
    // copy, and users are looked up in these files only.
    const std::string id = std::to_string(kDuzoUID);
    for (auto [file, line] : {std::pair{"passwd", "duzo:x:" + id + ":" + id + "::/home/duzo:/bin/sh\n"},
                              std::pair{"group", "duzo:x:" + id + ":\n"},
                              std::pair{"shadow", std::string("duzo:!:19000::::::\n")},
                              std::pair{"gshadow", std::string("duzo:!::\n")}}) {
      const bool with_ids = file == std::string("passwd") || file == std::string("group");
      std::string kept;
      for (const auto& l : base::Split(base::ReadFile(etc + "/" + file).value_or(""), "\n")) {
        auto fields = base::Split(l, ":");
        if (l.empty() || fields[0] == "duzo" || (with_ids && fields.size() > 2 && fields[2] == id)) continue;
        kept += l + "\n";
      }
      const mode_t mode = file == std::string("passwd") || file == std::string("group") ? 0644 : 0640;
      EXPECT_TRUE(base::WriteFileAtomic(etc + "/" + file, kept + line, mode));
    }
    std::string nss;
    for (const auto& l : base::Split(base::ReadFile(etc + "/nsswitch.conf").value_or(""), "\n")) {
      if (l.empty() || l.starts_with("passwd:") || l.starts_with("group:") || l.starts_with("shadow:") ||
          l.starts_with("gshadow:")) {
        continue;
      }
      nss += l + "\n";
    }
    EXPECT_TRUE(base::WriteFileAtomic(etc + "/nsswitch.conf",
                                      nss + "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n", 0644));
    EXPECT_TRUE(base::MakeDirs(varlib + "/duzo", 0750));
    EXPECT_EQ(::chmod(varlib.c_str(), 0755), 0);
    EXPECT_EQ(::chown((varlib + "/duzo").c_str(), kDuzoUID, kDuzoUID), 0);
    EXPECT_TRUE(base::MakeDirs(home + "/duzo", 0700));
    EXPECT_EQ(::chown((home + "/duzo").c_str(), kDuzoUID, kDuzoUID), 0);
    EXPECT_TRUE(base::MakeDirs(localbin + "/duzo-fixtures", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(localbin + "/duzo",
                                      base::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fakes/duzo").value_or(""),
                                      0755));
    EXPECT_TRUE(base::WriteFileAtomic(localbin + "/duzo-fixtures/sysgraph.consumer.js", kRowLine + "\n", 0644));
    EXPECT_TRUE(base::MakeDirs(localbin + "/duzo-runs", 0777));
    EXPECT_EQ(::chmod((localbin + "/duzo-runs").c_str(), 0777), 0);
    // Written by the tool as the user duzo.
    EXPECT_TRUE(base::WriteFileAtomic(localbin + "/duzo.log", "", 0666));
    // The mount points below must reach the daemon's user duzo.
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  // Run in the daemon's process before its exec.
  std::function<void()> Enter() const {
    return [etc = etc, localbin = localbin, varlib = varlib, home = home] {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
      if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
      if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
      if (::mkdir("/var/lib/quorvance", 0755) != 0) ::_exit(124);
      if (::mount(varlib.c_str(), "/var/lib/quorvance", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
      if (::mount(home.c_str(), "/home", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
      if (::mount(localbin.c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
    };
  }

  // The stand-in's calls in order: arguments, and the cwd, uid and env lines.
  struct Call {
    std::vector<std::string> args;
    std::string cwd, uid;
    std::vector<std::string> env;
  };
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    auto lines = base::Split(base::ReadFile(localbin + "/duzo.log").value_or(""), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("duzo ")) continue;
      Call c;
      size_t n = std::stoul(lines[i].substr(5));
      for (size_t k = 1; k <= n && i + k < lines.size(); ++k) {
        c.args.push_back(lines[i + k].substr(lines[i + k].find(':') + 1));
      }
      for (size_t j = i + n + 1; j < lines.size() && !lines[j].starts_with("duzo "); ++j) {
        if (lines[j].starts_with("cwd:")) c.cwd = lines[j].substr(4);
        if (lines[j].starts_with("uid:")) c.uid = lines[j].substr(4);
        if (lines[j].starts_with("env:")) c.env.push_back(lines[j].substr(4));
      }
      calls.push_back(std::move(c));
    }
    return calls;
  }
  // Index of the first call with exactly these arguments, or -1.
  int Find(const std::vector<std::string>& args, int from = 0) const {
    auto calls = Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].args == args) return static_cast<int>(i);
    }
    return -1;
  }
};

const std::vector<std::string> kRun = {"run", "-q", "-y", "./sysgraph.consumer.js"};

json duzoData(Console& c) {
  return Ask(c, Op::kAdminGet, R"({"method":"Monitor.DuzoData","params":{"program":"sysgraph"}})");
}

bool hasFakeRow(const json& reply) {
  const json& rows = reply["data"]["rows"];
  if (!rows.is_array()) return false;
  return std::any_of(rows.begin(), rows.end(), [](const json& r) {
    return r.value("pid", 0) == 4242 && r.value("name", "") == "fake --row" && r.value("comm", "") == "fakeproc";
  });
}

TEST(DuzoData, AWatchRunsAsDuzoServesAndPushesRowsAndSurvivesARestart) {
  DuzoHost host;
  // A run an earlier daemon left behind, as `duzo ps` lists it.
  ASSERT_TRUE(base::WriteFileAtomic(host.localbin + "/duzo-runs/42", "- ./sysgraph.consumer.js\n", 0666));
  std::string flag;
  {
    Console admin, plain, sys;
    auto id = *transport::noise::GenerateIdentity();
    OrgDaemon d(OrgDaemon::Options{.identity = id,
                                   .prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); },
                                   .before_exec = host.Enter()});
    ASSERT_TRUE(admin.Dial(d.Addr(), d.key));
    // Two members of the organisation: one may use this machine only, the
    // other may also see its system programs.
    org::testing::OrgFixture f;
    auto bob = org::testing::KeyFromSeed(1), carol = org::testing::KeyFromSeed(2);
    f.roster.machines->push_back(f.MakeMachine("box1", id.public_key, f.admin));
    f.roster.members->push_back(f.MakeMember("bob", bob, plain.key()));
    f.roster.members->push_back(f.MakeMember("carol", carol, sys.key()));
    f.roster.grants->push_back(f.MakeGrant({bob.public_key}, {"machine:box1"}));
    f.roster.grants->push_back(f.MakeGrant({carol.public_key}, {"machine:box1", "duzo:sys"}));
    auto pushed = Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
    ASSERT_EQ(pushed.value("members", -1), 2) << pushed;
    // Registered before the member with the grant, so its pushes would be
    // sent first.
    ASSERT_TRUE(plain.Dial(d.Addr(), d.key)) << d.Log();
    ASSERT_TRUE(sys.Dial(d.Addr(), d.key)) << d.Log();

    auto bad = Ask(admin, Op::kAdminMutate, R"({"method":"Monitor.DuzoWatch","params":{"program":"foo","enabled":true}})");
    EXPECT_EQ(bad, json({{"error", "not a duzo data program: \"foo\""}, {"code", "bad_request"}}));
    EXPECT_FALSE(base::FileExists(d.state + "/duzo-watch"));

    auto on = Ask(admin, Op::kAdminMutate,
                  R"({"method":"Monitor.DuzoWatch","params":{"program":"sysgraph","enabled":true}})");
    EXPECT_EQ(on, json::object());
    EXPECT_EQ(base::ReadFile(d.state + "/duzo-watch").value_or(""), "sysgraph\n");

    ASSERT_TRUE(base::testing::Eventually([&] { return hasFakeRow(duzoData(admin)); })) << d.Log();
    auto data = duzoData(admin)["data"];
    EXPECT_EQ(data["enabled"], true);
    EXPECT_EQ(data["degraded"], false);

    // The run: as duzo, in the work directory, with a bare environment.
    int run = host.Find(kRun);
    ASSERT_GE(run, 0);
    auto call = host.Calls()[run];
    EXPECT_EQ(call.uid, std::to_string(kDuzoUID));
    EXPECT_EQ(call.cwd, "/var/lib/quorvance-duzo/duzo");
    auto has = [&](const std::string& e) { return std::find(call.env.begin(), call.env.end(), e) != call.env.end(); };
    EXPECT_TRUE(has("HOME=/home/duzo"));
    EXPECT_TRUE(has("BPFTOOL=bpftool"));
    for (const auto& e : call.env) EXPECT_FALSE(e.starts_with("QUORVANCE_")) << "a daemon variable reached the run: " << e;
    // The stale run was ended before it.
    int killed = host.Find({"kill", "42"});
    EXPECT_GE(killed, 0);
    EXPECT_LT(killed, run);
    EXPECT_FALSE(base::FileExists(host.localbin + "/duzo-runs/42"));

    // The rows reach the admin console unasked, within the frame limit.
    auto push = admin.WaitPush(Op::kDuzoPush);
    ASSERT_TRUE(push) << d.Log();
    EXPECT_EQ(push->stream_id, 0u);
    auto p = json::parse(push->payload);
    EXPECT_EQ(p["fp"], transport::peers::Fingerprint(d.key));
    EXPECT_EQ(p["program"], "sysgraph");
    ASSERT_TRUE(p["rows"].is_array());
    EXPECT_EQ(p["rows"][0]["pid"], 4242);
    for (const auto& f : admin.Pushes(Op::kDuzoPush)) EXPECT_LE(f.payload.size(), transport::mux::kMaxPayloadBytes);
    // The member with a duzo grant gets the same rows; the one without
    // none: its link carries a later reply, so any push sent before it
    // would have arrived.
    auto granted = sys.WaitPush(Op::kDuzoPush);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->payload, push->payload);
    ASSERT_TRUE(plain.router().Request(base::testing::Bounded(), Op::kHealth, "sync"));
    EXPECT_TRUE(plain.Pushes(Op::kDuzoPush).empty());
    flag = base::ReadFile(d.state + "/duzo-watch").value_or("");
  }

  // A daemon started on the same host and watch file runs the program again.
  size_t before = host.Calls().size();
  Console admin;
  OrgDaemon again(OrgDaemon::Options{.prepare =
                                         [&](const std::string& state) {
                                           testing::Pin(state, admin, "admin");
                                           ASSERT_TRUE(base::WriteFileAtomic(state + "/duzo-watch", flag, 0644));
                                         },
                                     .before_exec = host.Enter()});
  ASSERT_TRUE(base::testing::Eventually([&] { return host.Find(kRun, static_cast<int>(before)) >= 0; }))
      << again.Log();
  ASSERT_TRUE(admin.Dial(again.Addr(), again.key));
  EXPECT_TRUE(base::testing::Eventually([&] { return hasFakeRow(duzoData(admin)); })) << again.Log();

  // A program whose object must be built, on a daemon without its source
  // settings: the watch says at once which settings are missing, and
  // nothing is built or run.
  auto on = Ask(admin, Op::kAdminMutate, R"({"method":"Monitor.DuzoWatch","params":{"program":"dialout","enabled":true}})");
  EXPECT_EQ(on, json::object());
  const std::string why =
      "provisioning dialout failed: build dialout.bpf.o: : no pinned source: QUORVANCE_DUZO_DIALOUT_REPO must name a "
      "git repository and QUORVANCE_DUZO_DIALOUT_COMMIT its full commit id in the daemon's environment";
  auto dialout = [&] {
    return Ask(admin, Op::kAdminGet, R"({"method":"Monitor.DuzoData","params":{"program":"dialout"}})")["data"];
  };
  ASSERT_TRUE(base::testing::Eventually([&] { return dialout().value("reason", "") == why; })) << dialout();
  EXPECT_EQ(dialout()["degraded"], true);
  EXPECT_FALSE(base::FileExists(host.varlib + "/duzo/dialout-src"));
  for (const auto& c : host.Calls()) {
    for (const auto& a : c.args) EXPECT_EQ(a.find("dialout"), std::string::npos) << a;
  }
}

// A host /etc with a user duzo of its own, as a machine where the tool was
// installed before has it.
struct HostWithDuzo {
  base::TempDir dir;
  std::string etc = dir.Join("etc");
  HostWithDuzo() {
    auto cp = base::RunProcess(base::RunOptions{.argv = {"cp", "-a", "/etc", etc}});
    EXPECT_TRUE(cp && cp->ok());
    for (auto [file, line] : {std::pair{"passwd", "duzo:x:994:994::/var/lib/duzo:/usr/sbin/nologin\n"},
                              std::pair{"group", "duzo:x:994:\n"}}) {
      auto old = base::ReadFile(etc + "/" + file).value_or("");
      EXPECT_TRUE(base::WriteFileAtomic(etc + "/" + file, old + line, 0644));
    }
  }
};

const json kGrantsRefused = {{"error", "member connection: not permitted by your grants"}, {"code", "forbidden"}};

// Members of the organisation on the daemon's machine "box1", each with the
// machine and the given duzo grants.
void pushRoster(Console& admin, const std::string& machine_key,
                const std::vector<std::pair<const Console*, std::string>>& members) {
  org::testing::OrgFixture f;
  f.roster.machines->push_back(f.MakeMachine("box1", machine_key, f.admin));
  int seed = 1;
  for (const auto& [c, grant] : members) {
    auto k = org::testing::KeyFromSeed(seed);
    f.roster.members->push_back(f.MakeMember("m" + std::to_string(seed), k, c->key()));
    f.roster.grants->push_back(f.MakeGrant({k.public_key}, {"machine:box1", grant}));
    ++seed;
  }
  auto pushed = Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_EQ(pushed.value("members", -1), static_cast<int>(members.size())) << pushed;
}

TEST(DuzoData, ANarrowGrantReadsWatchesAndReceivesOnlyItsCategory) {
  // The host has a user duzo of its own; the daemon still runs the test's.
  HostWithDuzo real;
  DuzoHost host(real.etc);
  Console admin, net, sys;
  auto id = *transport::noise::GenerateIdentity();
  OrgDaemon d(OrgDaemon::Options{.identity = id,
                                 .prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); },
                                 .before_exec = host.Enter()});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key));
  ASSERT_NO_FATAL_FAILURE(pushRoster(admin, id.public_key, {{&net, "duzo:net"}, {&sys, "duzo:sys"}}));
  // The member without sysgraph's category registers first, so a push of
  // its rows would reach it before the other.
  ASSERT_TRUE(net.Dial(d.Addr(), d.key)) << d.Log();
  ASSERT_TRUE(sys.Dial(d.Addr(), d.key)) << d.Log();

  // sysgraph (system) runs and makes rows; dnssnoop (network) has no
  // object here and stays degraded.
  for (const char* p : {"sysgraph", "dnssnoop"}) {
    auto on = Ask(admin, Op::kAdminMutate,
                  json{{"method", "Monitor.DuzoWatch"}, {"params", {{"program", p}, {"enabled", true}}}}.dump());
    ASSERT_EQ(on, json::object()) << p;
  }
  const std::string all = R"({"method":"Monitor.DuzoData"})";
  // Without its source settings dnssnoop's build fails at once, and says why.
  const std::string building =
      "provisioning dnssnoop failed: build dnssnoop.bpf.o: : no pinned source: QUORVANCE_DUZO_DNSSNOOP_REPO must name "
      "a git repository and QUORVANCE_DUZO_DNSSNOOP_COMMIT its full commit id in the daemon's environment";
  std::string seen;
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto a = Ask(admin, Op::kAdminGet, all);
    seen = a["data"].value("reason", "");
    return hasFakeRow(a) && seen == building;
  })) << seen << "\n" << d.Log();
  EXPECT_EQ(Ask(admin, Op::kAdminGet, all)["data"]["programs"], json::array({"dnssnoop", "sysgraph"}));
  int run = host.Find(kRun);
  ASSERT_GE(run, 0);
  EXPECT_EQ(host.Calls()[run].uid, std::to_string(kDuzoUID)) << "the test's user duzo, not the host's";

  // Every program at once: each member sees its own category's programs,
  // their rows and their state, as if no other were watched.
  auto mine = Ask(sys, Op::kAdminGet, all);
  EXPECT_EQ(mine["data"]["programs"], json::array({"sysgraph"})) << mine.dump().substr(0, 300);
  EXPECT_EQ(mine["data"]["program"], "sysgraph");
  EXPECT_EQ(mine["data"]["degraded"], false);
  EXPECT_FALSE(mine["data"].contains("reason"));
  EXPECT_TRUE(hasFakeRow(mine));
  auto theirs = Ask(net, Op::kAdminGet, all);
  EXPECT_EQ(theirs["data"],
            json({{"enabled", true}, {"program", "dnssnoop"}, {"programs", {"dnssnoop"}}, {"degraded", true},
                  {"reason", building}, {"rows", nullptr}}));
  EXPECT_TRUE(hasFakeRow(duzoData(sys)));

  // Another category's program, by name, is refused; so is switching it
  // (or every program) off.
  auto watchOff = [](const std::string& p) {
    return json{{"method", "Monitor.DuzoWatch"}, {"params", {{"program", p}, {"enabled", false}}}};
  };
  struct Refused {
    Console* c;
    Op op;
    json req;
  };
  const std::vector<Refused> refused = {
      {&net, Op::kAdminGet, {{"method", "Monitor.DuzoData"}, {"params", {{"program", "sysgraph"}}}}},
      {&sys, Op::kAdminGet, {{"method", "Monitor.DuzoData"}, {"params", {{"program", "dnssnoop"}}}}},
      {&net, Op::kAdminMutate, watchOff("sysgraph")},
      {&sys, Op::kAdminMutate, watchOff("dnssnoop")},
      {&sys, Op::kAdminMutate, watchOff("")},
  };
  for (const auto& r : refused) EXPECT_EQ(Ask(*r.c, r.op, r.req.dump()), kGrantsRefused) << r.req;
  EXPECT_EQ(base::ReadFile(d.state + "/duzo-watch").value_or(""), "dnssnoop\nsysgraph\n");

  // Pushes: the system rows reach the member with that category only; the
  // other's link carries a later reply, so a push sent before it would
  // have arrived.
  auto push = sys.WaitPush(Op::kDuzoPush);
  ASSERT_TRUE(push) << d.Log();
  for (const auto& f : sys.Pushes(Op::kDuzoPush)) EXPECT_EQ(json::parse(f.payload)["program"], "sysgraph");
  ASSERT_TRUE(net.router().Request(base::testing::Bounded(), Op::kHealth, "sync"));
  EXPECT_TRUE(net.Pushes(Op::kDuzoPush).empty());
}

TEST(DuzoData, ANarrowGrantOpensNeitherTheConsoleNorABundle) {
  DuzoHost host;
  Console admin, sys;
  auto id = *transport::noise::GenerateIdentity();
  OrgDaemon d(OrgDaemon::Options{.identity = id,
                                 .prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); },
                                 .before_exec = host.Enter()});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key));
  ASSERT_NO_FATAL_FAILURE(pushRoster(admin, id.public_key, {{&sys, "duzo:sys"}}));
  ASSERT_TRUE(sys.Dial(d.Addr(), d.key)) << d.Log();
  const std::string passwd = base::ReadFile(host.etc + "/passwd").value_or("");

  auto closes = [](Console& c, const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& f : c.Pushes(Op::kPtyClose)) {
      auto j = json::parse(f.payload, nullptr, false);
      if (j.value("stream_id", "") == sid) out.push_back(j.value("reason", ""));
    }
    return out;
  };
  const json bundle = json::array({{{"name", "main.js"}, {"content", "console.log(1)"}}});
  const std::string grants = "not permitted by your grants";
  struct Case {
    Console* c;
    json open;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {&sys, {{"kind", "duzo"}}, grants},  // the tool's console
      {&sys, {{"Kind", "duzo"}}, grants},  // read as the relay reads it
      {&sys, {{"kind", "duzo"}, {"program", "mine"}, {"bundle", bundle}}, grants},
      {&sys, {{"kind", "duzo"}, {"program", "sysgraph"}, {"bundle", bundle}}, grants},
      {&sys, {{"kind", "duzo"}, {"program", "sysgraph"}, {"BUNDLE", bundle}}, grants},
      {&sys, {{"kind", "duzo"}, {"program", "dnssnoop"}}, grants},  // another category
      // Not even an admin's bundle passes for a program.
      {&admin, {{"kind", "duzo"}, {"program", "sysgraph"}, {"bundle", bundle}},
       R"(duzo bundle: "sysgraph" is the name of a duzo program; give the bundle a name of its own)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    json open = cases[i].open;
    open["stream_id"] = "s" + std::to_string(i);
    ASSERT_TRUE(cases[i].c->router().Push(Op::kPtyOpen, open.dump()));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string sid = "s" + std::to_string(i);
    EXPECT_TRUE(base::testing::Eventually([&] { return !closes(*cases[i].c, sid).empty(); })) << cases[i].open;
    EXPECT_EQ(closes(*cases[i].c, sid), std::vector<std::string>{cases[i].reason}) << cases[i].open;
  }
  // Nothing ran, nothing was written for the user duzo (its login profile
  // comes before any bundle is staged).
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_FALSE(base::FileExists(host.etc + "/profile.d/duzo-seed.sh"));
  EXPECT_EQ(base::ReadFile(host.etc + "/passwd").value_or(""), passwd);

  // A program of the member's own category opens.
  ASSERT_TRUE(
      sys.router().Push(Op::kPtyOpen, json{{"stream_id", "own"}, {"kind", "duzo"}, {"program", "sysgraph"}}.dump()));
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto calls = host.Calls();
    return std::any_of(calls.begin(), calls.end(), [](const DuzoHost::Call& c) {
      return c.args.size() >= 2 && c.args.front() == "run" && c.args.back() == "duzo-project/programs/sysgraph";
    });
  })) << ::testing::PrintToString(closes(sys, "own")) << d.Log();
}

}  // namespace
}  // namespace quorvance::it_duzo_data_test
