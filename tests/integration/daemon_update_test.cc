// Pushed daemon updates and binary transfer through real daemons: a console
// written with the project's transport code pushes, confirms and rolls back
// an executable on a daemon run from a copy of the binary, with a stand-in
// systemctl first on its PATH; two daemons of one organisation fetch from
// each other.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "console.h"
#include "crypto/crypto.h"
#include "org/store/store.h"
#include "org/testing.h"
#include "runner.h"

namespace quorvance::it_daemon_update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::Eventually;
using testing::Request;
using transport::mux::Op;

// A program from the source tree that the constructor links as fakebin/systemctl, so the daemon's
// service commands end up as records in fake.log instead of reaching the host's service manager.
const std::string kRecorder = std::string(QV_SOURCE_DIR) + "/tests/fakes/host/recorder";

// `quorvance serve` from its own copy of the binary, with a known transport
// identity, the stand-in systemctl and whatever prepare puts in its state.
class Daemon {
 public:
  // What one test varies. A noise_port of 0 picks a free port, and an absent identity makes the
  // constructor generate one. Both can be fixed beforehand when another daemon's roster has to
  // name this one's key and address before it starts.
  struct Options {
    std::string units;  // the units the stand-in systemctl knows
    int noise_port = 0;
    // Receives the path of the state directory. It runs before the daemon is spawned, so what it
    // writes is there when the process first reads its state.
    std::function<void(const std::string& state)> prepare;
    std::optional<transport::noise::Identity> identity;
  };
  // Builds the whole directory tree first, then spawns the daemon and waits until both its
  // listeners answer. A caller can therefore dial as soon as the constructor returns. Failures are
  // reported with EXPECT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  explicit Daemon(Options o) {
    id = o.identity ? *o.identity : *transport::noise::GenerateIdentity();
    port = testing::FreePort();
    noise_port = o.noise_port ? o.noise_port : testing::FreePort();
    exe = dir.Join("bin/quorvance");
    (void)base::MakeDirs(dir.Join("bin"), 0755);
    (void)base::MakeDirs(dir.Join("fakebin"), 0755);
    (void)base::MakeDirs(dir.Join("state"), 0750);
    // The tests overwrite this file through the daemon and look for a .bak beside it, so it has to
    // be a copy. Running testing::kBinary in place would let one test change the binary for the
    // others.
    std::filesystem::copy_file(testing::kBinary, exe);
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
    std::filesystem::create_symlink(kRecorder, dir.Join("fakebin/systemctl"));
    (void)base::WriteFileAtomic(dir.Join("state/transport-identity"), id.private_key + id.public_key, 0600);
    // Runs after the state directory and the transport identity exist and before Spawn. Pins or
    // rosters written later could be missed by the starting daemon.
    if (o.prepare) o.prepare(dir.Join("state"));
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                "enforcer: noop\nnoise_listen: 127.0.0.1:" + std::to_string(noise_port) + "\n", 0644);
    pid = testing::Spawn({exe, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")},
                          {"PATH", dir.Join("fakebin") + ":/usr/bin:/bin"},
                          {"QV_FAKE_LOG", dir.Join("fake.log")},
                          {"QV_FAKE_UNITS", o.units}},
                         dir.Join("stderr"));
    // The noise listener and the HTTP health endpoint come up separately, so each has its own
    // wait.
    EXPECT_TRUE(WaitLog("noise listener up")) << Log();
    EXPECT_TRUE(Eventually([&] { return Call(port, Request("GET", "/v0/health")).status == 200; }, 60s, 20ms));
    // Taken once, before a test pushes anything. It stays the digest of the image the process runs
    // even after an update puts another file at exe.
    sha = crypto::Sha256Hex(base::ReadFile(exe).value_or(""));
  }
  // The body runs before the members are destroyed, so the process has ended while dir still
  // exists.
  ~Daemon() { Stop(); }
  // Can be called again: the first call sets pid to -1 and keeps the exit status, and later calls
  // return that status. This lets a test stop the daemon and check for 0 before the destructor
  // calls it once more.
  int Stop() {
    if (pid <= 0) return status;
    status = testing::Terminate(pid);
    pid = -1;
    return status;
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  // Searches the whole log from its start, so text that was already written matches at once. To
  // wait for a second event, a caller needs text that the first one did not produce.
  bool WaitLog(const std::string& text) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, 60s, 20ms);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(noise_port); }
  // The stand-in's records as "name arg arg ..." lines.
  std::vector<std::string> Calls() const {
    // A record is a line "name argc" followed by argc arguments, each written as its length, a
    // colon, the bytes and one closing byte. For example "systemctl 2", then "3:cat" and
    // "9:quorvance", becomes "systemctl cat quorvance". Reading by length keeps an argument whole
    // even if it holds a newline or a colon.
    std::vector<std::string> out;
    auto text = base::ReadFile(dir.Join("fake.log")).value_or("");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string head = text.substr(at, nl - at);
      at = nl + 1;
      size_t sp = head.find(' ');
      int argc = std::stoi(head.substr(sp + 1));
      std::string line = head.substr(0, sp);
      for (int i = 0; i < argc; ++i) {
        size_t colon = text.find(':', at);
        size_t len = std::stoul(text.substr(at, colon - at));
        line += " " + text.substr(colon + 1, len);
        // Steps over the colon, the len bytes of the argument and the single byte that closes it,
        // to the next length or the next record's head.
        at = colon + 1 + len + 1;
      }
      out.push_back(line);
    }
    return out;
  }

  base::TempDir dir;
  transport::noise::Identity id;
  int port = 0, noise_port = 0;
  pid_t pid = -1;
  int status = -1;
  std::string exe, sha;
};

// Sends a request that the daemon confirms with the console first: answers
// the prompt with policy and returns (prompt, reply).
std::pair<json, json> confirmed(testing::Console& c, Op op, const std::string& payload, const std::string& policy) {
  // Prompts from earlier requests stay in the console's list. Counting them first makes p[before]
  // the prompt that this request causes, not an old one that has been answered already.
  size_t before = c.Pushes(Op::kPromptPush).size();
  // Request blocks until the daemon replies, and the daemon replies after the prompt is answered.
  // Sending from another thread leaves this one free to find and answer the prompt; done in
  // sequence, the two would wait for each other.
  auto reply = std::async(std::launch::async, [&] { return c.router().Request(base::testing::Bounded(), op, payload); });
  json prompt;
  EXPECT_TRUE(Eventually([&] {
    auto p = c.Pushes(Op::kPromptPush);
    if (p.size() <= before) return false;
    prompt = json::parse(p[before].payload);
    return true;
  }));
  // If no prompt came, prompt is still null and there is no id to answer. The request then ends by
  // its own bound, and the caller's comparisons on the null prompt fail.
  if (!prompt.is_null()) c.Resolve(prompt["prompt_id"], policy);
  auto r = reply.get();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return {prompt, r ? json::parse(r->payload) : json()};
}

// For requests that should be answered without a prompt, since nothing here would resolve one. A
// refusal by the daemon is still a successful reply with an "error" field; the expectation fails
// just when no reply arrives.
json request(testing::Console& c, Op op, const std::string& payload) {
  auto r = c.router().Request(base::testing::Bounded(), op, payload);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? json::parse(r->payload) : json();
}

std::string frame(const std::string& id, const std::string& body, size_t off, size_t n, bool eof = false,
                  bool no_restart = false) {
  // One piece of a pushed binary. substr cuts n to what is left, so offset 3000 with n 1000
  // carries the last 36 bytes of the 3036-byte kNewBinary. The offset is left out when it is 0.
  json j{{"update_id", id}, {"chunk", base::Base64Encode(body.substr(off, n))}};
  if (off) j["offset"] = off;
  if (eof) {
    j["eof"] = true;
    // The digest covers the whole body, not this chunk, because it is checked against the
    // assembled file.
    j["sha256"] = crypto::Sha256Hex(body);
    if (no_restart) j["no_restart"] = true;
  }
  return j.dump();
}

// A shell script, so it can be run with "version" and exit with 0. The padding brings it to 3036
// bytes, which takes three full 1000-byte chunks and a short last one.
const std::string kNewBinary = "#!/bin/sh\necho \"quorvance v3.14.0\"\n" + std::string(3000, '#') + "\n";

TEST(DaemonUpdate, PushConfirmSwapWithoutAUnit) {
  testing::Console c;
  Daemon d({.prepare = [&](const std::string& state) { testing::Pin(state, c, "ops"); }});
  ASSERT_TRUE(c.Dial(d.Addr(), d.id.public_key));
  const std::string original = d.sha;

  EXPECT_EQ(request(c, Op::kMachineInfo, "").dump(),
            R"({"arch":"amd64","binSha":")" + original + R"(","version":"v3.13.1"})");

  // Chunks, a probe, and a resume from where the probe says.
  const std::string& body = kNewBinary;
  EXPECT_EQ(request(c, Op::kDaemonUpdate, frame("u1", body, 0, 1000))["stage"], "received");
  EXPECT_EQ(request(c, Op::kDaemonUpdate, frame("u1", body, 1000, 1000))["stage"], "received");
  // "have" is the number of bytes received so far, which is also the offset to go on from: after
  // 0-999 and 1000-1999 it is 2000.
  auto probe = request(c, Op::kDaemonUpdate, R"({"update_id":"u1","probe":true})");
  EXPECT_EQ(probe.dump(), R"({"have":2000,"ok":true,"stage":"have","update_id":"u1"})");
  EXPECT_EQ(request(c, Op::kDaemonUpdate, frame("u1", body, 2000, 1000))["stage"], "received");

  // Refused: nothing changes, and the transfer starts over.
  auto [p1, refused] = confirmed(c, Op::kDaemonUpdate, frame("u1", body, 3000, 1000, true, true), "deny");
  EXPECT_EQ(p1["kind"], "admin");
  EXPECT_EQ(p1["title"], "install pushed daemon binary");
  // The operator is shown the digest and size of the complete file, 3036 bytes, although the frame
  // that caused the prompt carried 36.
  EXPECT_EQ(p1["detail"], "sha256 " + crypto::Sha256Hex(body) + " size " + std::to_string(body.size()));
  EXPECT_EQ(refused.dump(), R"({"error":"operator declined approval","ok":false,"stage":"error","update_id":"u1"})");
  EXPECT_EQ(crypto::Sha256Hex(*base::ReadFile(d.exe)), original);
  // The default of 0 accepts a reply without "have" as well as one that says 0.
  EXPECT_EQ(request(c, Op::kDaemonUpdate, R"({"update_id":"u1","probe":true})").value("have", 0), 0);

  // A binary whose "version" fails is refused after the approval.
  const std::string broken = "#!/bin/sh\necho nope\nexit 4\n";
  // The whole script fits in one frame at offset 0 with eof set. The reply quotes both the exit
  // status and the script's output, and the executable at the path stays the original.
  auto [p2, bad] = confirmed(c, Op::kDaemonUpdate, frame("u2", broken, 0, broken.size(), true), "approve");
  EXPECT_EQ(bad["error"], "validate: the pushed binary did not run: exit status 4: nope");
  EXPECT_EQ(crypto::Sha256Hex(*base::ReadFile(d.exe)), original);

  // Without a final digest nothing is staged for install.
  auto nosha = request(c, Op::kDaemonUpdate, json{{"update_id", "u3"}, {"eof", true}}.dump());
  EXPECT_EQ(nosha["error"], "verify: sha256 required");
  // Input that is not JSON and a chunk that is not base64 get the same error, as do a negative
  // offset and one that is too large. Each is answered with a reply, so the connection stays
  // usable for the next case.
  struct Bad {
    std::string payload, error;
  } bads[] = {{"not json", "bad update frame"},
              {R"({"update_id":"u4","chunk":"***"})", "bad update frame"},
              {R"({"update_id":"u4","offset":-5,"chunk":"aGk="})", "write: offset out of range"},
              {R"({"update_id":"u4","offset":536870913,"chunk":"aGk="})", "write: offset out of range"}};
  for (const auto& b : bads) EXPECT_EQ(request(c, Op::kDaemonUpdate, b.payload)["error"], b.error) << b.payload;

  // Approved: swapped with a backup; no unit, so the restart fails.
  for (size_t off = 0; off + 1000 < body.size(); off += 1000) {
    ASSERT_EQ(request(c, Op::kDaemonUpdate, frame("u5", body, off, 1000))["stage"], "received");
  }
  size_t last = body.size() / 1000 * 1000;
  auto [p3, swapped] = confirmed(c, Op::kDaemonUpdate, frame("u5", body, last, 1000, true), "approve");
  // "ok" is true beside an error because the swap itself succeeded; "stage" tells that it got no
  // further than that.
  EXPECT_EQ(swapped.dump(),
            R"({"error":"restart: no quorvance or quorvance-serve unit","ok":true,"stage":"swapped","update_id":"u5"})");
  EXPECT_EQ(*base::ReadFile(d.exe), body);
  EXPECT_EQ(crypto::Sha256Hex(*base::ReadFile(d.exe + ".bak")), original);
  auto calls = d.Calls();
  // Both names are looked up in this order, and with units empty neither is found. The records are
  // complete by now, as the reply already depends on both lookups.
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl cat quorvance", "systemctl cat quorvance-serve"}));
  // The running daemon still describes, and serves, what it runs, not the
  // file now at its path.
  EXPECT_EQ(request(c, Op::kMachineInfo, "")["binSha"], original);
  // The path now holds the script, whose first bytes are "#!/b". Getting the ELF magic back shows
  // that the bytes come from the running image.
  auto piece = request(c, Op::kArtifactPull, json{{"sha256", original}, {"len", 4}}.dump());
  // The literal is split because a hex escape takes every hex digit that follows, so "\x7fELF"
  // would read the E as part of the number.
  EXPECT_EQ(*base::Base64Decode(piece.value("chunk", "")), "\x7f" "ELF");
  // Compared with the backup's size, since the original binary is now at that path and no longer
  // at exe.
  EXPECT_EQ(piece.value("total", int64_t{0}), static_cast<int64_t>(std::filesystem::file_size(d.exe + ".bak")));

  ASSERT_EQ(d.Stop(), 0) << d.Log();
  testing::Runner run;
  // Uses testing::kBinary, because d.exe is now the pushed script and has no audit command. The
  // daemon was stopped first, so the log no longer grows while it is checked.
  auto verify = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "audit", "verify", "--log", d.dir.Join("state/audit.log")},
      .env = std::map<std::string, std::string>{{"QUORVANCE_STATE_DIR", d.dir.Join("state")},
                                                {"HOME", d.dir.Join("home")},
                                                {"PATH", "/usr/bin:/bin"}},
      .timeout = 60s});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exit_code, 0) << verify->out << verify->err;
  auto log = *base::ReadFile(d.dir.Join("state/audit.log"));
  EXPECT_NE(log.find(R"("kind":"machine.update")"), std::string::npos);
  EXPECT_NE(log.find(crypto::Sha256Hex(body)), std::string::npos);
}

TEST(DaemonUpdate, RestartAndRollbackThroughTheUnit) {
  testing::Console c;
  // Just the second of the two names is known, so the lookup of quorvance has to fail and fall
  // through to quorvance-serve.
  Daemon d({.units = "quorvance-serve", .prepare = [&](const std::string& state) { testing::Pin(state, c, "ops"); }});
  ASSERT_TRUE(c.Dial(d.Addr(), d.id.public_key));
  const std::string original = d.sha;

  // Nothing has been swapped yet, so there is no .bak, and the refusal comes without a prompt.
  auto none = request(c, Op::kDaemonRollback, "");
  EXPECT_EQ(none["error"], "no backup binary to roll back to");

  // With no_restart the unit is not even looked up.
  const std::string first = "#!/bin/sh\necho first\n";
  auto [p0, kept] = confirmed(c, Op::kDaemonUpdate, frame("r0", first, 0, first.size(), true, true), "approve");
  EXPECT_EQ(kept.dump(), R"({"ok":true,"stage":"swapped","update_id":"r0"})");
  EXPECT_EQ(*base::ReadFile(d.exe), first);
  EXPECT_EQ(crypto::Sha256Hex(*base::ReadFile(d.exe + ".bak")), original);
  EXPECT_TRUE(d.Calls().empty());

  // This second swap replaces the script first, not the original binary, so .bak now holds first.
  // The rollback below depends on that.
  auto [p1, restarting] = confirmed(c, Op::kDaemonUpdate, frame("r1", kNewBinary, 0, kNewBinary.size(), true), "approve");
  EXPECT_EQ(restarting.dump(), R"({"ok":true,"stage":"restarting","update_id":"r1"})");
  EXPECT_EQ(*base::ReadFile(d.exe), kNewBinary);
  // The reply says "restarting", so the restart command may be recorded after it arrives; hence
  // the wait for the third record.
  ASSERT_TRUE(Eventually([&] { return d.Calls().size() >= 3; })) << base::Join(d.Calls(), "\n");
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"systemctl cat quorvance", "systemctl cat quorvance-serve",
                                                 "systemctl restart quorvance-serve"}));

  auto [p2, declined] = confirmed(c, Op::kDaemonRollback, "", "deny");
  EXPECT_EQ(p2["title"], "roll back daemon binary");
  // The prompt describes the backup that would be installed, not the binary now at the path.
  EXPECT_EQ(p2["detail"], "sha256 " + crypto::Sha256Hex(first) + " size " + std::to_string(first.size()));
  EXPECT_EQ(declined["error"], "operator declined approval");
  EXPECT_EQ(*base::ReadFile(d.exe), kNewBinary);

  auto [p3, rolled] = confirmed(c, Op::kDaemonRollback, "", "approve");
  EXPECT_EQ(rolled.dump(), R"({"ok":true,"stage":"restarting","update_id":""})");
  EXPECT_EQ(*base::ReadFile(d.exe), first);
  // Three records came from the update, and the approved rollback is expected to add another
  // three.
  ASSERT_TRUE(Eventually([&] { return d.Calls().size() >= 6; })) << base::Join(d.Calls(), "\n");
  EXPECT_EQ(d.Calls().back(), "systemctl restart quorvance-serve");

  // The recorder does not really restart anything, so this is still the process started at the top
  // of the test.
  ASSERT_EQ(d.Stop(), 0) << d.Log();
  auto log = *base::ReadFile(d.dir.Join("state/audit.log"));
  EXPECT_NE(log.find(R"("kind":"machine.rollback")"), std::string::npos);
  auto verify = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "audit", "verify", "--log", d.dir.Join("state/audit.log")},
      .env = std::map<std::string, std::string>{{"QUORVANCE_STATE_DIR", d.dir.Join("state")},
                                                {"HOME", d.dir.Join("home")},
                                                {"PATH", "/usr/bin:/bin"}},
      .timeout = 60s});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exit_code, 0) << verify->out << verify->err;
}

TEST(DaemonUpdate, TwoMachinesServeAndFetch) {
  // One roster for both daemons and for a test machine that pulls from B.
  org::testing::OrgFixture org;
  // Keys and ports are chosen before either daemon exists, because the roster names both machines
  // and has to be complete when prepare writes it into each state directory.
  auto a_id = *transport::noise::GenerateIdentity(), b_id = *transport::noise::GenerateIdentity();
  testing::Console machine, console;
  int a_port = testing::FreePort(), b_port = testing::FreePort();
  auto add = [&](const std::string& label, const std::string& key, int port) {
    auto m = org.MakeMachine(label, key, org.admin);
    m.addr = "127.0.0.1:" + std::to_string(port);
    // Signed after addr is set, so the signature is made over the record as it goes into the
    // roster.
    ASSERT_TRUE(org::Sign(m, org.admin.private_key));
    org.roster.machines->push_back(m);
  };
  add("a", a_id.public_key, a_port);
  add("b", b_id.public_key, b_port);
  add("tester", machine.key(), 1);
  auto write = [&](const std::string& state) {
    org::store::RosterStore store(state + "/org-roster.cbor");
    ASSERT_TRUE(store.Merge(org.roster));
  };
  Daemon b({.noise_port = b_port, .prepare = write, .identity = b_id});
  Daemon a({.noise_port = a_port,
            .prepare =
                [&](const std::string& state) {
                  write(state);
                  testing::Pin(state, console, "ops");
                },
            .identity = a_id});

  // Serving: the test machine pulls pieces of B's running executable.
  ASSERT_TRUE(machine.Dial(b.Addr(), b.id.public_key));
  // Digests are compared without regard to case, which the probe below and the later fetch check
  // with this form.
  std::string upper = b.sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(b.exe));
  auto head = base::ReadFile(b.exe)->substr(0, 40960);
  // A probe gives the total without bytes. A len of 100000 is cut to 40960, so a puller has to
  // loop. An offset equal to the size still answers "have" with an empty chunk, while an unknown
  // or malformed digest gives "have" false, not an error.
  struct Serve {
    json req;
    bool have;
    std::string chunk;
  } serves[] = {
      {{{"sha256", upper}, {"probe", true}}, true, ""},
      {{{"sha256", b.sha}, {"len", 7}}, true, head.substr(0, 7)},
      {{{"sha256", b.sha}, {"len", 100000}}, true, head},
      {{{"sha256", b.sha}, {"offset", size}}, true, ""},
      {{{"sha256", crypto::Sha256Hex("other")}}, false, ""},
      {{{"sha256", "abc"}, {"offset", -1}}, false, ""},
  };
  for (const auto& sv : serves) {
    auto r = request(machine, Op::kArtifactPull, sv.req.dump());
    EXPECT_EQ(r.value("have", false), sv.have) << sv.req.dump() << " " << r.dump();
    EXPECT_EQ(*base::Base64Decode(r.value("chunk", "")), sv.chunk) << sv.req.dump();
    if (sv.have) {
      EXPECT_EQ(r.value("total", int64_t{0}), size);
    }
  }
  // A machine that is not an operator console may not start fetches.
  auto refused = request(machine, Op::kPeerFetch, json{{"sha256", b.sha}}.dump());
  EXPECT_EQ(refused["code"], "forbidden") << refused.dump();

  // Fetching: the console asks A to pull from B.
  ASSERT_TRUE(console.Dial(a.Addr(), a.id.public_key));
  const std::string b_key = base::Base64Encode(b.id.public_key);
  // A and B run copies of one binary, so A's own digest matches. It answers "done" without a
  // prompt, and the upper-case digest matches too.
  auto done = request(console, Op::kPeerFetch, json{{"sha256", upper}, {"fromKey", b_key}}.dump());
  EXPECT_EQ(done.dump(), R"({"ok":true,"stage":"done","update_id":""})") << "A already runs that binary";
  // The digest is one A already runs, yet the 31-byte key is refused: the arguments are checked
  // before the "already runs" answer.
  auto short_key = request(console, Op::kPeerFetch,
                           json{{"sha256", b.sha}, {"fromKey", base::Base64Encode(std::string(31, 'k'))}}.dump());
  EXPECT_EQ(short_key["error"], "sha256 and a 32-byte fromKey are required");

  const std::string wanted = crypto::Sha256Hex("a build nobody runs");
  auto [p1, declined] = confirmed(console, Op::kPeerFetch, json{{"sha256", wanted}, {"fromKey", b_key}}.dump(), "deny");
  EXPECT_EQ(p1["title"], "fetch daemon binary from peer");
  EXPECT_EQ(declined["error"], "operator declined approval");
  // "started" is sent before the outcome is known, so the failure can be seen in A's log and not
  // in the reply.
  auto [p2, started] = confirmed(console, Op::kPeerFetch, json{{"sha256", wanted}, {"fromKey", b_key}}.dump(), "approve");
  EXPECT_EQ(started.dump(), R"({"ok":true,"stage":"started","update_id":""})");
  EXPECT_TRUE(a.WaitLog("peer fetch failed")) << a.Log();
  EXPECT_NE(a.Log().find("peer is not running that binary"), std::string::npos) << a.Log();

  // Has the right length of 32 bytes but belongs to no machine in the roster, so the request is
  // accepted and fails when A looks for a route.
  const std::string stranger = base::Base64Encode(std::string(32, 's'));
  auto [p3, started2] =
      confirmed(console, Op::kPeerFetch, json{{"sha256", wanted}, {"fromKey", stranger}}.dump(), "approve");
  EXPECT_EQ(started2["stage"], "started");
  // Waits for this message because "peer fetch failed" is already in the log from the previous
  // fetch and would match at once.
  EXPECT_TRUE(a.WaitLog("no route to org machine (no Passway relay and no direct address)")) << a.Log();
  // Neither failed fetch may have touched A's executable.
  EXPECT_EQ(crypto::Sha256Hex(*base::ReadFile(a.exe)), a.sha);
}

}  // namespace
}  // namespace quorvance::it_daemon_update
