#include "terminal/relay.h"

#include "terminal/duzo.h"
#include "terminal/pi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/testing.h"
#include "paths/paths.h"

namespace quorvance::terminal {
namespace {

using namespace std::chrono_literals;
namespace mux = transport::mux;

// A member's terminals as the relay reports them to the link, and judged
// again by the relay itself: a second open naming a running terminal is
// refused without the link being told it ended, and once the member's
// grants no longer permit it the relay ends it; an admin console's
// terminal is never judged.
TEST(RelayRejudge, EndsWhatTheGrantsNoLongerPermit) {
  std::atomic<bool> permitted{true};
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  // A helper that stays up whatever it is given: what it prints is dropped.
  Relays relays(root, Deps{.self_exe = "/usr/bin/yes",
                           .base_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; },
                           .permitted = [&](std::string_view, std::string_view) { return permitted.load(); }});
  struct Link {
    std::mutex mu;
    std::vector<std::string> closes, started, ended;  // guarded by mu
    base::Context done;
    base::CancelFunc end;
  };
  auto request = [](Link& l, uint64_t id, bool admin, const std::string& key, mux::Op op, std::string payload) {
    transport::listener::Request r;
    r.peer = {.key = key, .admin = admin};
    r.frame = mux::Frame{.op = op, .stream_id = 0, .payload = std::move(payload)};
    r.link.id = id;
    r.link.done = l.done;
    r.link.push = [&l](mux::Op o, std::string_view p) -> base::Status {
      if (o == mux::Op::kPtyClose) {
        std::lock_guard lock(l.mu);
        l.closes.emplace_back(p);
      }
      return base::Ok();
    };
    r.link.terminal_started = [&l](std::string_view sid, std::string_view) {
      std::lock_guard lock(l.mu);
      l.started.emplace_back(sid);
    };
    r.link.terminal_ended = [&l](std::string_view sid) {
      std::lock_guard lock(l.mu);
      l.ended.emplace_back(sid);
    };
    return r;
  };
  Link member, admin;
  std::tie(member.done, member.end) = base::WithCancel(root);
  std::tie(admin.done, admin.end) = base::WithCancel(root);
  const std::string open = R"({"stream_id":"t1","kind":"sandbox","agent":"a"})";
  relays.Handle(request(member, 1, false, std::string(32, 'm'), mux::Op::kPtyOpen, open));
  relays.Handle(request(admin, 2, true, std::string(32, 'a'), mux::Op::kPtyOpen, R"({"stream_id":"c1","kind":"admin"})"));
  relays.Handle(request(member, 1, false, std::string(32, 'm'), mux::Op::kPtyOpen, open));
  {
    std::lock_guard lock(member.mu);
    ASSERT_EQ(member.started, std::vector<std::string>{"t1"});
    EXPECT_TRUE(member.ended.empty()) << "the refused second open ended nothing";
    EXPECT_EQ(member.closes, std::vector<std::string>{R"({"stream_id":"t1","reason":"stream id in use"})"});
  }
  EXPECT_TRUE(relays.Rejudge().empty()) << "still permitted";
  permitted = false;
  auto ended = relays.Rejudge();
  EXPECT_EQ(ended, (std::vector<std::pair<std::string, std::string>>{{std::string(32, 'm'), "t1"}}));
  {
    std::lock_guard lock(member.mu);
    EXPECT_EQ(member.ended, std::vector<std::string>{"t1"});
    ASSERT_GE(member.closes.size(), 2u);
    EXPECT_EQ(member.closes[1], R"({"stream_id":"t1","reason":"not permitted by your grants"})");
  }
  {
    std::lock_guard lock(admin.mu);
    EXPECT_TRUE(admin.ended.empty()) << "an admin console is not judged";
  }
  member.end();
  admin.end();
  relays.Stop();
}

// An admin console's shell is exempt from enforcement, so it starts only
// once its opening is on record: with the audit failing the terminal is
// refused and never started; with it working the opening is recorded
// first and the closing after.
TEST(RelayConsole, OpensOnlyOnceRecorded) {
  class Audit : public audit::Appender {
   public:
    base::Status Append(audit::Entry e) override {
      std::lock_guard lock(mu);
      if (failing) return base::Fail("write audit log: No space left on device");
      kinds.push_back(e.kind + " " + e.session_id);
      return base::Ok();
    }
    std::mutex mu;
    bool failing = true;             // guarded by mu
    std::vector<std::string> kinds;  // guarded by mu
  };
  auto rec = std::make_shared<Audit>();
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  Relays relays(root, Deps{.audit = rec,
                           .self_exe = "/usr/bin/yes",
                           .base_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; }});
  std::mutex mu;
  std::vector<std::string> closes, started, ended;  // guarded by mu
  auto [done, end] = base::WithCancel(root);
  auto open = [&](const std::string& id) {
    transport::listener::Request r;
    r.peer = {.key = std::string(32, 'a'), .admin = true};
    r.frame = mux::Frame{.op = mux::Op::kPtyOpen,
                         .stream_id = 0,
                         .payload = R"({"stream_id":")" + id + R"(","kind":"admin"})"};
    r.link.id = 1;
    r.link.done = done;
    r.link.push = [&](mux::Op o, std::string_view p) -> base::Status {
      std::lock_guard lock(mu);
      if (o == mux::Op::kPtyClose) closes.emplace_back(p);
      return base::Ok();
    };
    r.link.terminal_started = [&](std::string_view sid, std::string_view) {
      std::lock_guard lock(mu);
      started.emplace_back(sid);
    };
    r.link.terminal_ended = [&](std::string_view sid) {
      std::lock_guard lock(mu);
      ended.emplace_back(sid);
    };
    relays.Handle(std::move(r));
  };
  open("c1");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(started.empty()) << "no shell without its record";
    EXPECT_EQ(closes, std::vector<std::string>{
                          R"({"stream_id":"c1","reason":"audit log cannot be written; refusing the console unrecorded"})"});
  }
  {
    std::lock_guard lock(rec->mu);
    EXPECT_TRUE(rec->kinds.empty());
    rec->failing = false;
  }
  open("c2");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, std::vector<std::string>{"c2"});
  }
  end();
  relays.Stop();
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->kinds, (std::vector<std::string>{"console.opened c2", "console.closed c2"}));
  cancel_root();
}

TEST(RelayParts, ConsoleDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{3723s, "1h2m3s"}, {60s, "1m0s"}, {45s, "45s"}, {0s, "0s"}, {1499ms, "1s"}, {1500ms, "2s"},
               {3600s, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatConsoleDuration(c.d), c.want) << c.want;
}

TEST(RelayParts, ShellQuoting) {
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b;$(x)"), "'a b;$(x)'");
}

// Uploads follow the host state folder when QUORVANCE_STATE_DIR names
// one, and stay in the system's folder otherwise.
TEST(RelayParts, DropDirFollowsTheStateFolder) {
  base::TempDir d;
  const char* was = std::getenv("QUORVANCE_STATE_DIR");
  const std::string saved = was ? was : "";
  ASSERT_EQ(::setenv("QUORVANCE_STATE_DIR", d.Join("state").c_str(), 1), 0);
  paths::detail::ResetForTest("/var/lib/quorvance");
  EXPECT_EQ(Deps{}.drop_dir, d.Join("state") + "/drops");
  ASSERT_EQ(::unsetenv("QUORVANCE_STATE_DIR"), 0);
  paths::detail::ResetForTest("/var/lib/quorvance");
  EXPECT_EQ(Deps{}.drop_dir, kDropDir);
  if (was) (void)::setenv("QUORVANCE_STATE_DIR", saved.c_str(), 1);
  paths::detail::ResetForTest("/var/lib/quorvance");
}

TEST(RelayParts, LandSessionDrop) {
  base::TempDir d;
  std::string root = d.Join("drops");
  // An open umask and directories made looser before change nothing: the
  // upload is the operator's alone.
  mode_t old_umask = ::umask(0);
  ASSERT_TRUE(base::MakeDirs(root + "/loose", 0777));
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Case {
    std::string session, name, want_error;
  } cases[] = {
      {"s1", "a.txt", ""},
      {"loose", "secrets.env", ""},
      {"", "a.txt", "no live session for this terminal"},
      {"s1", "", "unsafe file name"},
      {"s1", "..", "unsafe file name"},
      {"s1", "a..b", "unsafe file name"},
      {"s1", "x/y", "unsafe file name"},
      {"s1", "x\\y", "unsafe file name"},
      {"s1", std::string(256, 'n'), "unsafe file name"},
      {"..", "a.txt", "unsafe file name"},
      {"s/1", "a.txt", "unsafe file name"},
  };
  for (const auto& c : cases) {
    auto r = LandSessionDrop(root, c.session, c.name, "bytes");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, root + "/" + c.session + "/" + c.name);
    EXPECT_EQ(base::ReadFile(*r).value_or(""), "bytes");
    struct stat st{};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& dir : {root + "/" + c.session, root}) {
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
  }
  ::umask(old_umask);
  // A link planted at the name is replaced, not followed.
  std::string victim = d.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), (root + "/s1/link").c_str()), 0);
  ASSERT_TRUE(LandSessionDrop(root, "s1", "link", "new"));
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep");
  // A directory that cannot be made is reported.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/file", "x", 0600));
  auto r = LandSessionDrop(root + "/file", "s1", "a", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("prepare drop dir: ")) << r.error().message();
}

// What a terminal launches reaches this daemon's broker: `run` by its flag,
// the memory command by QUORVANCE_BROKER.
TEST(RelayParts, LinesNameThisDaemonsBroker) {
  EXPECT_EQ(RunBrokerFlag(""), "");
  EXPECT_EQ(RunBrokerFlag("127.0.0.1:7555"), " --broker-addr '127.0.0.1:7555'");
  EXPECT_EQ(BrokerEnv(""), "");
  EXPECT_EQ(BrokerEnv("[::1]:7555"), "QUORVANCE_BROKER=http://[::1]:7555");
  auto open = PiOpener(PiDeps{.base_env = [] { return std::vector<std::string>{}; }, .broker_addr = "127.0.0.1:7555"});
  auto l = open(base::Context::Background(),
                PtyOpen{.stream_id = "s1", .kind = "pi", .provider = "gemini", .api_key = "gk"}, PeerView{});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->line.starts_with("quorvance run --broker-addr '127.0.0.1:7555' --label pi pi --provider google"))
      << l->line;
  for (auto& f : l->release) f();
}

TEST(RelayParts, PayloadDecoding) {
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {R"({"stream_id":"a","kind":"pi","cols":80,"rows":24})", true},
      {R"({"STREAM_ID":"a","Kind":"pi"})", true},
      {R"({"stream_id":"a","cols":"80"})", false},
      {R"({"stream_id":"a","cols":1.5})", false},
      {R"({"stream_id":"a","cols":18446744073709551615})", false},
      {R"({"stream_id":null,"kind":null})", true},
      {R"({"stream_id":"a","bundle":[{"name":"n","content":"c"}]})", true},
      {R"({"stream_id":"a","bundle":[{"name":3}]})", false},
      {R"({"stream_id":"a","bundle":{}})", false},
      {R"(["stream_id"])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePtyOpen(c.payload).has_value(), c.ok) << c.payload;
  auto o = DecodePtyOpen(R"({"STREAM_ID":"a","Kind":"pi","cols":80})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stream_id, "a");
  EXPECT_EQ(o->kind, "pi");
  EXPECT_EQ(o->cols, 80);
  EXPECT_FALSE(DecodePtyData(R"({"stream_id":"a","data":"not base64!"})"));
  auto data = DecodePtyData(R"({"stream_id":"a","data":"aGk="})");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, "hi");
  EXPECT_FALSE(DecodePtyFilePush(R"({"push_id":"p","eof":"yes"})"));
  EXPECT_EQ(EncodePtyClose("a", ""), R"({"stream_id":"a"})");
  EXPECT_EQ(EncodePtyFileResult("a", "p", "", "e"), R"({"stream_id":"a","push_id":"p","error":"e"})");
}

TEST(RelayParts, InheritedEnvironmentDropsSecrets) {
  for (const auto& name : SecretVariables()) ASSERT_EQ(::setenv(name.c_str(), "secret", 1), 0);
  ASSERT_EQ(::setenv("QV_RELAY_TEST_KEEP", "kept", 1), 0);
  auto env = InheritedEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "QV_RELAY_TEST_KEEP=kept"), env.end());
  for (const auto& e : env) EXPECT_EQ(e.find("=secret"), std::string::npos) << e;
  for (const auto& name : SecretVariables()) ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace quorvance::terminal

namespace quorvance::terminal {
namespace {

TEST(DuzoKey, Selection) {
  const std::string peer(32, 'p');
  DuzoKeyFetch ok = [](const base::Context&, std::string_view) -> base::Result<std::string> { return "vault-key"; };
  DuzoKeyFetch blank = [](const base::Context&, std::string_view) -> base::Result<std::string> { return "  "; };
  DuzoKeyFetch refused = [](const base::Context&, std::string_view) -> base::Result<std::string> {
    return base::Fail("not sealed");
  };
  const std::string none = "no duzo key configured — seal one under \"duzo\" in the Vault";
  struct Case {
    std::string given, peer;
    DuzoKeyFetch fetch;
    std::string key, error;
  } cases[] = {
      {" given ", peer, refused, "given", ""},
      {"", peer, ok, "vault-key", ""},
      {"", "short", ok, "", none},
      {"", peer, nullptr, "", none},
      {"", peer, blank, "", none},
      {"", peer, refused, "", "broker duzo key: not sealed"},
  };
  for (const auto& c : cases) {
    auto r = SelectDuzoKey(base::Context::Background(), c.given, c.peer, c.fetch);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.key);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(PiNames, SessionProviderAndIDs) {
  EXPECT_EQ(OllamaSessionProvider("a:b/c"), "ollama-abc");
  EXPECT_EQ(OllamaSessionProvider("T-1_x y"), "ollama-T-1xy");
  for (std::string id : std::vector<std::string>{"a", "A-b_9", std::string(64, 'z')}) EXPECT_TRUE(ValidSessionID(id)) << id;
  for (std::string id : std::vector<std::string>{"", "a b", "a;b", "../x", std::string(65, 'z')}) EXPECT_FALSE(ValidSessionID(id)) << id;
}

}  // namespace
}  // namespace quorvance::terminal
