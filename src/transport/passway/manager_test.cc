/*
 * Runs the relay role end to end over loopback, with real files in a temporary directory and real
 * sockets. Rig supplies the directory, an in-memory log and a list of the streams handed over, and
 * Make builds a manager on them. Building a second manager on the same Rig stands in for a daemon
 * restart. Tests drive the manager through its JSON replies, Startup and Reconcile, then check
 * ports, files and log lines. What happens on other threads is awaited with Eventually.
 */
#include "transport/passway/manager.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "org/codec.h"
#include "org/sign.h"
#include "org/testing.h"
#include "transport/passwayrelay/testing.h"

namespace quorvance::transport::passway {
namespace {

using json = nlohmann::json;
using base::testing::Eventually;

using base::testing::FreePort;

// Declare it before the manager in a test, so that it is destroyed after it: the function from
// Serve keeps a bare pointer to this Rig and locks mu when a stream arrives. served owns the
// streams, so they stay open until the Rig goes.
struct Rig {
  base::TempDir dir;
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  std::string own_key = std::string(32, 'B');
  std::mutex mu;
  std::vector<std::unique_ptr<noise::RawConn>> served;  // guarded by mu

  std::unique_ptr<Manager> Make() {
    return std::make_unique<Manager>(base::Context::Background(),
                                     Options{.state_dir = dir.path(),
                                             .roster_path = dir.Join("org-roster.cbor"),
                                             .listen_host = "127.0.0.1",
                                             .log = base::Logger(sink, base::Level::kDebug)});
  }
  ServeFn Serve() {
    return [this](std::unique_ptr<noise::RawConn> c) {
      std::lock_guard lock(mu);
      served.push_back(std::move(c));
    };
  }
  size_t Served() {
    std::lock_guard lock(mu);
    return served.size();
  }
  // A roster naming the machine with key relay_key as the relay at url.
  void WriteRoster(const std::string& relay_key, const std::string& url, const std::string& cert) {
    // The relay fields are filled in before Sign, so that the signature is made over the finished
    // record. The file replaces the one at the roster_path given in Make; a running manager is
    // told of it by calling Reconcile.
    org::testing::OrgFixture f;
    auto m = f.MakeMachine("relay", relay_key, f.admin);
    m.relay_url = url;
    m.relay_cert = cert;
    m.relay_leader = true;
    ASSERT_TRUE(org::Sign(m, f.admin.private_key));
    f.roster.machines->push_back(m);
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("org-roster.cbor"), org::Encode(f.roster), 0600));
  }
  size_t Count(std::string_view msg) {
    size_t n = 0;
    // Adds one for each line that contains msg, however often it occurs in that line.
    for (auto& l : sink->Lines()) n += l.find(msg) != std::string::npos;
    return n;
  }
};

// Permission bits only. A missing file gives 0, so comparing with 0600 also fails when the file
// was never written.
mode_t Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Passway, EnableRefusesBadPorts) {
  Rig rig;
  auto m = rig.Make();
  // Covers values out of range (0, 70000, -1), wrong types (a string, a fraction), text that is no
  // JSON, and an empty payload. The last case has a usable port but a cert that is not base64, and
  // gets the same reply.
  for (std::string payload : {R"({"port":0})", R"({"port":70000})", "not json", R"({"port":"443"})",
                              R"({"port":4.5})", R"({"port":-1})", "", R"({"port":443,"cert":"%%%"})"}) {
    EXPECT_EQ(m->HandleEnable(payload), R"({"error":"invalid port"})") << payload;
  }
  for (auto f : {kHostFile, kCertFile, kKeyFile}) EXPECT_FALSE(base::FileExists(rig.dir.Join(f))) << f;
  EXPECT_EQ(m->HostPort(), 0);
}

TEST(Passway, EnableHostsAndSurvivesRestartThenDisable) {
  Rig rig;
  int port = FreePort();
  std::string cert;
  {
    // The inner scope destroys the client and then this manager, which frees the port for the
    // second one while the three files stay on disk.
    auto m = rig.Make();
    json reply = json::parse(m->HandleEnable(json{{"port", port}}.dump()));
    ASSERT_EQ(reply.value("path", ""), "/v1") << reply.dump();
    cert = *base::Base64Decode(reply.value("cert", ""));
    EXPECT_THAT(cert, ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
    for (auto f : {kHostFile, kCertFile, kKeyFile}) EXPECT_EQ(Mode(rig.dir.Join(f)), 0600u) << f;
    EXPECT_EQ(*base::ReadFile(rig.dir.Join(kHostFile)), "{\"port\":" + std::to_string(port) + "}");
    EXPECT_EQ(m->HostPort(), port);
    EXPECT_TRUE(rig.sink->Contains("passway relay hosted"));
    EXPECT_TRUE(rig.sink->Contains("passway relay key is stored unsealed"));
    passwayrelay::testing::WsClient c;
    EXPECT_TRUE(c.Connect(port));
  }
  // A restart hosts again from the files, with the same certificate.
  auto m = rig.Make();
  m->Startup(rig.own_key, rig.Serve());
  EXPECT_TRUE(rig.sink->Contains("passway relay re-hosted after restart"));
  EXPECT_EQ(m->HostPort(), port);
  // The reply carried only the leaf, so the stored PEM is reduced to its leaf in the same way
  // before the two are compared.
  EXPECT_EQ(passwayrelay::LeafCertPEM(*base::ReadFile(rig.dir.Join(kCertFile))), cert);

  EXPECT_EQ(m->HandleDisable(), "{}");
  for (auto f : {kHostFile, kCertFile, kKeyFile}) EXPECT_FALSE(base::FileExists(rig.dir.Join(f))) << f;
  EXPECT_EQ(m->HostPort(), 0);
  passwayrelay::testing::WsClient c;
  EXPECT_FALSE(c.Connect(port));
}

TEST(Passway, FailedEnableLeavesNothingRunning) {
  Rig rig;
  auto a = *passwayrelay::NewSelfSigned();
  auto b = *passwayrelay::NewSelfSigned();
  int busy_port = 0;
  // This socket keeps listening until the end of the test, so the relay's bind to the same port
  // has to fail.
  int busy = base::testing::ListenLoopback(&busy_port);
  struct Case {
    const char* name;
    int port;
    std::string cert, key;
    std::string error;
  } cases[] = {
      {"mismatched pair", FreePort(), a.first, b.second, "load relay cert/key: "},
      {"port in use", busy_port, a.first, a.second, "listen tcp"},
  };
  auto m = rig.Make();
  // A good enable comes first, so the first failing case starts with a relay running. HostPort of
  // 0 afterwards shows that the old relay was closed and not kept, while the host file is still
  // there.
  ASSERT_EQ(json::parse(m->HandleEnable(json{{"port", FreePort()}}.dump())).value("path", ""), "/v1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = json::parse(m->HandleEnable(json{{"port", c.port},
                                                  {"cert", base::Base64Encode(c.cert)},
                                                  {"key", base::Base64Encode(c.key)}}
                                                     .dump()));
    EXPECT_THAT(reply.value("error", ""), ::testing::HasSubstr(c.error));
    EXPECT_EQ(m->HostPort(), 0);
    EXPECT_TRUE(base::FileExists(rig.dir.Join(kHostFile)));
  }
  EXPECT_TRUE(rig.sink->Contains("passway relay enable failed"));
  ::close(busy);
}

TEST(Passway, ListensThroughTheRosterRelay) {
  Rig rig;
  auto pair = *passwayrelay::NewSelfSigned();
  // Port 0 lets the system choose a free port, which is read back for the URL.
  auto relay = std::move(*passwayrelay::Server::Start("127.0.0.1:0", "/v1",
                                                      *passwayrelay::TLSConfigFromPEM(pair.first, pair.second)));
  std::string url = "wss://127.0.0.1:" + std::to_string(relay->Port()) + "/v1";
  // The key of 32 'A' bytes differs from own_key, 32 'B' bytes, so the roster names another
  // machine and the manager listens through it.
  rig.WriteRoster(std::string(32, 'A'), url, pair.first);
  auto m = rig.Make();
  m->Startup(rig.own_key, rig.Serve());
  ASSERT_TRUE(Eventually([&] { return rig.sink->Contains("passway reachable via relay"); }));
  EXPECT_EQ(m->ListeningVia(), url);
  // The same relay again: nothing reopened.
  m->Reconcile();
  // The count covers the whole log, so a second listen would make it 2 even if the URL stayed the
  // same.
  EXPECT_EQ(rig.Count("passway reachable via relay"), 1u);

  // A stream dialled to this machine's key arrives at the serve function.
  auto c = relaytransit::Dial(base::Context::Background(), url, rig.own_key, pair.first);
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return rig.Served() == 1; }));

  // The roster now names this machine: the listener goes and nothing starts.
  rig.WriteRoster(rig.own_key, url, pair.first);
  m->Reconcile();
  EXPECT_EQ(m->ListeningVia(), "");
  EXPECT_EQ(m->HostPort(), 0);

  // Enabling while listening closes the listener first; disabling listens
  // again where the roster says.
  rig.WriteRoster(std::string(32, 'A'), url, pair.first);
  m->Reconcile();
  ASSERT_EQ(m->ListeningVia(), url);
  ASSERT_EQ(json::parse(m->HandleEnable(json{{"port", FreePort()}}.dump())).value("path", ""), "/v1");
  EXPECT_EQ(m->ListeningVia(), "");
  m->Reconcile();
  EXPECT_EQ(m->ListeningVia(), "");  // hosting: never listens through a relay
  m->HandleDisable();
  // Checked without waiting: HandleDisable has the relay listener back in place by the time it
  // returns.
  EXPECT_EQ(m->ListeningVia(), url);
}

TEST(Passway, ListenFailureIsLogged) {
  Rig rig;
  // Nothing listens on a port from FreePort, so the connection attempt fails. The failure must
  // reach the log and leave no URL recorded.
  rig.WriteRoster(std::string(32, 'A'), "wss://127.0.0.1:" + std::to_string(FreePort()) + "/v1", "");
  auto m = rig.Make();
  m->Startup(rig.own_key, rig.Serve());
  ASSERT_TRUE(Eventually([&] { return rig.sink->Contains("passway reach-via-relay listen failed"); }));
  EXPECT_EQ(m->ListeningVia(), "");
}

}  // namespace
}  // namespace quorvance::transport::passway
