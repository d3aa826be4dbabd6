/*
 * Exercises the daemon's self-update from both ends, with shell scripts as the executables so that
 * a trial run really starts a process. Pushed bytes go as frames into Updater::Step, which stages,
 * verifies, trial-runs and swaps them; the checks then read the installed file, its backup, the
 * audit entries and the log. The pull tests add a second machine on a loopback Noise link whose
 * replies a callback decides, and PullBinaryFromPeer feeds what it receives into the same kind of
 * updater. The last test covers how a machine's key is turned into a connection through the
 * roster.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include "base/jsonlib.h"
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "transport/dial/dial.h"
#include "transport/listener/testing.h"
#include "transport/mux/router.h"
#include "org/store/store.h"
#include "org/testing.h"
#include "update/daemon/orgdial.h"
#include "update/daemon/service.h"
#include "update/daemon/transfer.h"
#include "update/daemon/updater.h"

namespace quorvance::update::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using transport::mux::Op;

const base::Context kCtx = base::Context::Background();

// Keeps audit entries in memory. Both methods take the mutex, and Got returns a copy, so a test
// can inspect the list while an append may still come from elsewhere.
class Entries : public audit::Appender {
 public:
  base::Status Append(audit::Entry e) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(e));
    return base::Ok();
  }
  std::vector<audit::Entry> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<audit::Entry> got_;
};

// The shebang line makes the text executable by itself once the file has mode 0755, so the exit
// status and output of body are what a trial run sees.
std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// An installed "daemon" (a script) in a temp dir with an updater over it.
struct Rig {
  // Members are destroyed in reverse order, so the directory outlives the updater that works
  // inside it, as do the counter and flag its restart callback uses.
  base::TempDir dir;
  std::shared_ptr<Entries> audit = std::make_shared<Entries>();
  std::shared_ptr<base::MemoryLogSink> logs = std::make_shared<base::MemoryLogSink>();
  std::atomic<int> restarts{0};
  // Read when the restart callback runs and not when the updater is built, so a test may change it
  // after constructing the Rig.
  bool restart_ok = true;
  std::unique_ptr<Updater> u;
  std::string exe;

  explicit Rig(base::Duration trial = 20s) {
    exe = dir.Join("bin/quorvance");
    EXPECT_TRUE(base::MakeDirs(dir.Join("bin"), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(exe, script("echo old"), 0755));
    // The restart callback holds this, so a Rig has to stay where it was built; the atomic member
    // already rules out copying and moving it.
    u = std::make_unique<Updater>(UpdaterOptions{.staging_dir = dir.Join("state/update"),
                                                 .exe_path = exe,
                                                 .trial_timeout = trial,
                                                 .audit = audit,
                                                 .restart = [this]() -> base::Status {
                                                   ++restarts;
                                                   if (restart_ok) return base::Ok();
                                                   return base::Fail("no quorvance or quorvance-serve unit");
                                                 },
                                                 .log = base::Logger(logs, base::Level::kDebug)});
  }
  // Sends body in frames of n bytes; the last carries eof and sha.
  DaemonUpdateResult push(const std::string& id, const std::string& body, size_t n, std::string sha,
                          bool no_restart = false) {
    DaemonUpdateResult last;
    // A 19-byte body with n = 4 goes out at offsets 0, 4, 8, 12 and 16; at 16 the sum 20 reaches
    // the size, so that 3-byte frame is the last. The >= also marks the final full frame when the
    // size is a multiple of n. An empty body sends nothing and returns a default result.
    for (size_t off = 0; off < body.size(); off += n) {
      DaemonUpdate f{.update_id = id, .chunk = body.substr(off, n), .offset = static_cast<int64_t>(off)};
      f.eof = off + n >= body.size();
      if (f.eof) {
        f.sha256 = sha;
        f.no_restart = no_restart;
      }
      last = u->Step(kCtx, f, "alice:m1", "test");
      // A failure resets the transfer, so a further frame would be answered as part of a new one
      // and hide the first error.
      if (last.stage == "error") break;
    }
    return last;
  }
  // An unreadable file turns into a text that matches no script, so the comparison fails with a
  // message and no missing value is dereferenced.
  std::string installed() { return base::ReadFile(exe).value_or("<none>"); }
};

// The daemon digests its own executable on a task at start; a stop ends
// that read at once, and a later caller still gets the whole digest. In a
// child, since the digest is kept once per process.
TEST(Updater, SelfDigestGivenUpOnAStopIsTakenAgainLater) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the first call, so the digest is asked for under a context that has already
    // ended and has to come back empty.
    cancel();
    if (!SelfBinSha(&ctx).empty()) _exit(1);
    auto whole = Sha256File("/proc/self/exe");
    if (!whole || whole->size() != 64) _exit(2);
    // Both forms must now give the whole digest: the abandoned attempt was not kept as the answer,
    // and once the digest is known an ended context no longer matters.
    if (SelfBinSha() != *whole || SelfBinSha(&ctx) != *whole) _exit(3);
    // The child leaves through _exit so that it doesn't run the exit handlers and buffered output
    // it inherited from the test process. Codes 1 to 3 tell the parent which step failed.
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // WEXITSTATUS means something only after a normal exit, hence the order; a child killed by a
  // signal fails here too.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
}

TEST(Updater, FramesDecodeStrictly) {
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {R"({"update_id":"a","chunk":"aGk=","offset":3,"eof":true,"sha256":"x","no_restart":true})", true},
      {"not json", false},
      {R"({"update_id":"a","chunk":"%%%"})", false},
      {R"({"update_id":1})", false},
      {R"({"offset":"3"})", false},
      {"[]", false},
  };
  // Besides text that isn't JSON, the refused payloads cover bad base64, a number where a string
  // belongs, a string where a number belongs, and an array in place of the object.
  for (const auto& c : cases) {
    auto u = DecodeUpdate(c.payload);
    EXPECT_EQ(u.has_value(), c.ok) << c.payload;
  }
  auto u = DecodeUpdate(cases[0].payload);
  EXPECT_EQ(u->chunk, "hi");
  EXPECT_EQ(u->offset, 3);
  // The error field is empty and is left out of the encoding; comparing whole strings also fixes
  // the order of the fields.
  EXPECT_EQ(Encode(DaemonUpdateResult{.update_id = "a", .stage = "have", .ok = true, .have = 5}),
            R"({"update_id":"a","stage":"have","ok":true,"have":5})");
}

TEST(Updater, ProbeAndResumeThenSwapWithBackup) {
  Rig rig;
  // The script is 27 bytes and exits before the shell gets to the 5000 bytes of padding. That
  // makes 5027 bytes, enough to cut at 3000 and still leave 2027 for the resumed frame.
  const std::string body = script("echo new; exit 0") + std::string(5000, '#');
  const std::string sha = crypto::Sha256Hex(body);

  auto probe = [&](const std::string& id) { return rig.u->Step(kCtx, {.update_id = id, .probe = true}, "", ""); };
  // With nothing received yet, have is 0 and is omitted from the JSON, so a sender has to read a
  // missing have as offset 0.
  EXPECT_EQ(Encode(probe("t1")), R"({"update_id":"t1","stage":"have","ok":true})");
  auto r = rig.u->Step(kCtx, {.update_id = "t1", .chunk = body.substr(0, 3000)}, "", "");
  EXPECT_EQ(r.stage, "received");
  EXPECT_EQ(probe("t1").have, 3000);
  // Progress belongs to one update id. Asking about another id reports 0 and leaves the partial
  // transfer alone, since t1 resumes at 3000 just below.
  EXPECT_EQ(probe("other").have, 0);
  // Resumed where the probe said, with the digest in upper case.
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = rig.u->Step(kCtx, {.update_id = "t1", .chunk = body.substr(3000), .offset = 3000, .eof = true,
                         .sha256 = upper, .no_restart = true},
                  "alice:m1", "pushed");
  EXPECT_EQ(Encode(r), R"({"update_id":"t1","stage":"swapped","ok":true})");
  EXPECT_EQ(rig.installed(), body);
  EXPECT_EQ(*base::ReadFile(rig.exe + ".bak"), script("echo old"));
  struct stat st{};
  ASSERT_EQ(stat(rig.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(rig.restarts, 0);
  // The staged file must not remain once the swap is done.
  EXPECT_FALSE(base::FileExists(rig.dir.Join("state/update/quorvance.new")));
  auto entries = rig.audit->Got();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "machine.update");
  // The entry holds the digest in lower case although the frame gave it in upper case, and the
  // actor is the one passed with the final frame, as the first frame had none.
  EXPECT_EQ(entries[0].target, sha);
  EXPECT_EQ(entries[0].actor, "alice:m1");
  EXPECT_EQ(probe("t1").have, 0) << "the transfer is over";
}

TEST(Updater, RestartOutcomes) {
  struct Case {
    bool restart_ok;
    std::string want;
  } cases[] = {
      {true, R"({"update_id":"r","stage":"restarting","ok":true})"},
      {false, R"({"update_id":"r","stage":"swapped","ok":true,"error":"restart: no quorvance or quorvance-serve unit"})"},
  };
  // A failed restart doesn't undo the swap: the result stays ok with stage swapped and carries the
  // restart error beside it, and the new file is installed in both cases.
  for (const auto& c : cases) {
    Rig rig;
    rig.restart_ok = c.restart_ok;
    std::string body = script("echo new");
    EXPECT_EQ(Encode(rig.push("r", body, 4, crypto::Sha256Hex(body))), c.want);
    // The callback counts before it decides its outcome, so this is the number of attempts and is
    // 1 for the failing case as well.
    EXPECT_EQ(rig.restarts, 1);
    EXPECT_EQ(rig.installed(), body);
  }
}

TEST(Updater, RefusalsLeaveTheExecutableAlone) {
  const std::string good = script("echo new");
  // The message goes to stderr so the case can show that the trial run's output is appended to its
  // exit status in the error.
  const std::string bad_run = script("echo broken >&2; exit 3");
  struct Case {
    const char* name;
    std::string body;
    std::string sha;
    // The limit is 536870912 bytes. One case starts at 536870913, already past it; the other
    // starts at 536870910, which is in range, but its 19 bytes would end at 536870929. Both the
    // start and the end of a chunk therefore have to be checked.
    int64_t offset;
    std::string err;
  } cases[] = {
      {"no digest", good, "", 0, "verify: sha256 required"},
      {"wrong digest", good, crypto::Sha256Hex("other"), 0, "verify: hash mismatch — transfer corrupted"},
      {"version fails", bad_run, crypto::Sha256Hex(bad_run), 0,
       "validate: the pushed binary did not run: exit status 3: broken"},
      {"negative offset", good, crypto::Sha256Hex(good), -1, "write: offset out of range"},
      {"offset past 512 MiB", good, crypto::Sha256Hex(good), (int64_t{512} << 20) + 1, "write: offset out of range"},
      {"chunk past 512 MiB", good, crypto::Sha256Hex(good), (int64_t{512} << 20) - 2, "write: offset out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    DaemonUpdate f{.update_id = "x", .chunk = c.body, .offset = c.offset, .eof = true, .sha256 = c.sha};
    // The whole body travels in a single frame with eof set, so the write, verify and validate
    // steps can each be the one that refuses it.
    auto r = rig.u->Step(kCtx, f, "", "");
    EXPECT_EQ(r.stage, "error");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.err);
    EXPECT_EQ(rig.installed(), script("echo old"));
    // No backup exists because each of these refusals comes before the swap begins.
    EXPECT_FALSE(base::FileExists(rig.exe + ".bak"));
    EXPECT_TRUE(rig.audit->Got().empty());
    EXPECT_TRUE(rig.logs->Contains("daemon update failed")) << rig.logs->Text();
    EXPECT_EQ(rig.u->Step(kCtx, {.update_id = "x", .probe = true}, "", "").have, 0) << "reset after a failure";
  }
}

TEST(Updater, HangingTrialRunIsKilled) {
  Rig rig(1s);
  // The child holds the output pipe too: the whole group is killed.
  std::string body = script("sleep 300 & yes | head -c 200000; wait");
  // The script writes 200000 bytes, more than the 65536 a Linux pipe holds by default, so it gets
  // as far as wait only if its output is being drained. There it would stay for the 300 seconds of
  // the sleep, and the 1s trial limit has to end it. The frame size exceeds the body, so one frame
  // carries it all.
  auto r = rig.push("h", body, 1 << 20, crypto::Sha256Hex(body));
  EXPECT_TRUE(r.error.starts_with("validate: the pushed binary did not run: ")) << r.error;
  // Only the start and the end of the message are checked, which leaves open what stands between
  // them.
  EXPECT_TRUE(r.error.ends_with("timed out")) << r.error;
  EXPECT_EQ(rig.installed(), script("echo old"));
}

TEST(Updater, BackupFailureStopsTheSwap) {
  Rig rig;
  ASSERT_TRUE(base::MakeDirs(rig.exe + ".bak.tmp", 0755));  // the backup's temporary cannot be made
  // The file inside matters: an empty directory could be cleared away with a plain rmdir or
  // replaced by renaming another directory onto it.
  ASSERT_TRUE(base::WriteFileAtomic(rig.exe + ".bak.tmp/keep", "x"));
  std::string body = script("echo new");
  auto r = rig.push("b", body, 100, crypto::Sha256Hex(body));
  EXPECT_TRUE(r.error.starts_with("swap: backup: ")) << r.error;
  EXPECT_EQ(rig.installed(), script("echo old"));
}

TEST(Updater, Rollback) {
  Rig rig;
  auto none = rig.u->Rollback(kCtx, "alice");
  EXPECT_EQ(Encode(none), R"({"update_id":"","stage":"error","ok":false,"error":"no backup binary to roll back to"})");

  // This backup exits with 9, so the rollback has to try it before swapping; the installed script
  // must survive a bad backup.
  ASSERT_TRUE(base::WriteFileAtomic(rig.exe + ".bak", script("exit 9"), 0755));
  auto broken = rig.u->Rollback(kCtx, "alice");
  EXPECT_EQ(broken.error, "the backup binary did not run: exit status 9");
  EXPECT_EQ(rig.installed(), script("echo old"));

  std::string body = script("echo new");
  // The push replaces the broken backup with a copy of the installed "echo old" script, which is
  // what the next rollback restores.
  ASSERT_EQ(rig.push("n", body, 100, crypto::Sha256Hex(body), true).stage, "swapped");
  auto back = rig.u->Rollback(kCtx, "alice");
  EXPECT_EQ(Encode(back), R"({"update_id":"","stage":"restarting","ok":true})");
  EXPECT_EQ(rig.installed(), script("echo old"));
  auto entries = rig.audit->Got();
  // One entry for the push and one for the successful rollback; the two refused rollbacks left
  // none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, "machine.rollback");
  EXPECT_EQ(entries[1].target, crypto::Sha256Hex(script("echo old")));
  EXPECT_EQ(entries[1].actor, "alice");
}

TEST(Updater, MachineInfoDescribesTheRunningExecutable) {
  auto j = json::parse(MachineInfo("v3.13.1"));
  // /proc/self/exe is the test program itself, so the expected digest is taken from the bytes of
  // the process that answers.
  auto self = base::ReadFile("/proc/self/exe");
  ASSERT_TRUE(self);
  EXPECT_EQ(MachineInfo("v3.13.1"),
            R"({"arch":"amd64","binSha":")" + crypto::Sha256Hex(*self) + R"(","version":"v3.13.1"})");
}

TEST(Transfer, ServingEdgeCases) {
  base::TempDir dir;
  // With chunks of at most 40960 bytes, 100000 bytes make two full chunks and a tail of 18080
  // starting at 81920. Random content makes a chunk read from the wrong offset show up.
  std::string body = crypto::RandomBytes(100000);
  std::string path = dir.Join("exe");
  ASSERT_TRUE(base::WriteFileAtomic(path, body));
  std::string sha = crypto::Sha256Hex(body), upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto req = [&](json j) { return json::parse(ServeArtifactPull(j.dump(), path, sha)); };
  struct Case {
    const char* name;
    json request;
    bool have;
    // Where to look in body for the expected chunk. It is used only when chunk is not 0, so the
    // rows that expect no bytes leave it at 0 whatever offset they request.
    int64_t offset;
    // A len that is absent, zero, negative or above 40960 gives 40960, and a smaller one such as 7
    // is honoured. An offset at or past the end is no error: the reply has the total and no bytes.
    size_t chunk;
    std::string error;
  } cases[] = {
      {"probe upper case", {{"sha256", upper}, {"probe", true}}, true, 0, 0, ""},
      {"len absent", {{"sha256", sha}}, true, 0, 40960, ""},
      {"len 0", {{"sha256", sha}, {"len", 0}}, true, 0, 40960, ""},
      {"len negative", {{"sha256", sha}, {"len", -5}}, true, 0, 40960, ""},
      {"len 100000", {{"sha256", sha}, {"len", 100000}}, true, 0, 40960, ""},
      {"len 7", {{"sha256", sha}, {"len", 7}, {"offset", 99}}, true, 99, 7, ""},
      {"tail", {{"sha256", sha}, {"offset", 81920}}, true, 81920, 100000 - 81920, ""},
      {"at end", {{"sha256", sha}, {"offset", 100000}}, true, 0, 0, ""},
      {"past end", {{"sha256", sha}, {"offset", 1 << 30}}, true, 0, 0, ""},
      {"negative offset", {{"sha256", sha}, {"offset", -1}}, true, 0, 0, "read self: negative offset"},
      {"other hash", {{"sha256", crypto::Sha256Hex("x")}}, false, 0, 0, ""},
      {"odd hash", {{"sha256", sha.substr(1)}}, false, 0, 0, ""},
      {"empty hash", {{"offset", 3}}, false, 0, 0, ""},
      {"odd len type", {{"sha256", sha}, {"len", "big"}}, false, 0, 0, "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = req(c.request);
    EXPECT_EQ(r.value("have", false), c.have) << r.dump();
    EXPECT_EQ(r.value("error", ""), c.error);
    // A reply without a chunk field decodes to an empty string, so probes and refusals go through
    // the same size check.
    std::string chunk = *base::Base64Decode(r.value("chunk", ""));
    EXPECT_EQ(chunk.size(), c.chunk);
    if (c.chunk) {
      EXPECT_EQ(chunk, body.substr(c.offset, c.chunk));
    }
    if (c.have && c.error.empty()) {
      EXPECT_EQ(r.value("total", 0), 100000);
    }
  }
  EXPECT_EQ(ServeArtifactPull("not json", path, sha), R"({"sha256":"","have":false,"error":"bad request"})");
  // The reply repeats the hash as the requester spelled it, not in the server's lower case form.
  EXPECT_EQ(json::parse(ServeArtifactPull(json{{"sha256", upper}}.dump(), path, sha))["sha256"], upper);
}

// A source machine on a real Noise link; behave decides each reply.
struct Source {
  using Behave = std::function<std::optional<std::string>(const json& req)>;
  transport::noise::Identity id = *transport::noise::GenerateIdentity();
  std::unique_ptr<transport::dial::Listener> ln;
  std::unique_ptr<transport::mux::Router> router;
  // Accepts a single connection and then ends; the router created there goes on handling its
  // frames.
  std::jthread accept;
  std::atomic<int> requests{0};
  std::atomic<bool> ready{false};
  Behave behave;

  explicit Source(Behave b) : behave(std::move(b)) {
    // Port 0 lets the kernel pick a free port, so tests don't collide; ln->Addr() tells which one
    // it was.
    auto l = transport::dial::Listen("tcp", "127.0.0.1:0", id, [] { return transport::noise::AllowedKeys{}; });
    EXPECT_TRUE(l) << l.error().message();
    ln = std::move(*l);
    accept = std::jthread([this] {
      auto a = ln->Accept();
      // Reached when the listener closes before anyone has connected, which lets the destructor
      // join the thread.
      if (!a) return;
      // Frames may arrive before NewRouter has returned.
      router = transport::mux::NewRouter(transport::mux::New(std::move(a->conn)), [this](transport::mux::Frame f) {
        ++requests;
        auto reply = behave(json::parse(f.payload));
        // The handler uses router, which the accepting thread assigns only after NewRouter
        // returns. Waiting for ready keeps a very early frame from finding it still null.
        base::testing::Eventually([&] { return ready.load(); });
        // An empty optional sends nothing, which leaves the requester waiting until its own
        // timeout.
        if (reply) (void)router->Reply(f.stream_id, f.op, *reply);
      });
      // Set after the assignment to router; the atomic store and load also make that assignment
      // visible to the handler's thread.
      ready = true;
    });
  }
  ~Source() {
    (void)ln->Close();
    // The listener is closed first because the thread may still be blocked in Accept. Only after
    // the join is router certain to have its final value, so it is examined last.
    accept.join();
    if (router) (void)router->Close();
  }
  OrgDialFn dialer(const transport::noise::Identity& local) {
    // The local identity is copied into the function, but the Source is held by pointer and must
    // outlive it.
    return [this, local](const base::Context& ctx, std::string_view key) {
      return transport::dial::Dial(ctx, ln->Addr(), local, key);
    };
  }
};

// Serves a file as a daemon serves its executable.
Source::Behave serving(const std::string& path, const std::string& sha) {
  return [path, sha](const json& req) -> std::optional<std::string> {
    return ServeArtifactPull(req.dump(), path, sha);
  };
}

TEST(Transfer, PullsInstallWholeChunks) {
  // 81920 is exactly two chunks of 40960, and 50001 is one full chunk and 9041 bytes more, so both
  // an even end and a short tail are covered.
  for (size_t size : {size_t{81920}, size_t{50001}}) {
    SCOPED_TRACE(size);
    Rig rig;
    // The script exits before the shell reaches the random bytes, and their number is reduced by
    // the script's length so that the file has exactly the wanted size.
    std::string body = script("echo pulled; exit 0") + crypto::RandomBytes(size - script("echo pulled; exit 0").size());
    std::string path = rig.dir.Join("source-exe"), sha = crypto::Sha256Hex(body);
    ASSERT_TRUE(base::WriteFileAtomic(path, body));
    Source src(serving(path, sha));
    auto local = *transport::noise::GenerateIdentity();
    auto st = PullBinaryFromPeer(kCtx, *rig.u,
                                 PullOptions{.dial = src.dialer(local), .sha256 = sha, .from_key = src.id.public_key,
                                             .actor = "alice", .log = base::Logger(rig.logs, base::Level::kDebug)});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(rig.installed(), body);
    // Rounding up gives 2 chunks for both sizes, as 122879 / 40960 and 90960 / 40960 both truncate
    // to 2; with the probe that is 3 requests.
    EXPECT_EQ(src.requests, 1 + static_cast<int>((size + 40959) / 40960)) << "a probe, then one request a chunk";
    EXPECT_EQ(rig.restarts, 1);
    ASSERT_EQ(rig.audit->Got().size(), 1u);
    EXPECT_EQ(rig.audit->Got()[0].target, sha);
  }
}

TEST(Transfer, PullFailures) {
  const std::string sha = crypto::Sha256Hex("wanted");
  auto reply = [](json j) { return std::optional<std::string>(j.dump()); };
  struct Case {
    const char* name;
    Source::Behave behave;
    // Compared as a prefix, because the decoding and timeout cases end in text from a lower layer.
    std::string err;
  } cases[] = {
      {"not running it", [&](const json&) { return reply({{"sha256", sha}, {"have", false}}); },
       "peer is not running that binary"},
      {"huge", [&](const json&) { return reply({{"sha256", sha}, {"have", true}, {"total", int64_t{1} << 30}}); },
       "peer announced 1073741824 bytes, over the 536870912 byte limit"},
      {"more than asked",
       [&](const json& r) {
         if (r.value("probe", false)) return reply({{"sha256", sha}, {"have", true}, {"total", 10}});
         // The chunk has 11 bytes although the probe announced 10, so the puller has to check what
         // arrives against what it asked for.
         return reply({{"sha256", sha}, {"have", true}, {"total", 10}, {"chunk", base::Base64Encode(std::string(11, 'x'))}});
       },
       "peer sent more than asked at 0"},
      {"no bytes",
       [&](const json& r) {
         if (r.value("probe", false)) return reply({{"sha256", sha}, {"have", true}, {"total", 10}});
         // Have is true and bytes are still due, yet none are sent; without an error the offset
         // would never advance.
         return reply({{"sha256", sha}, {"have", true}, {"total", 10}});
       },
       "peer returned no bytes at 0"},
      {"peer error", [&](const json&) { return reply({{"sha256", sha}, {"have", true}, {"error", "read self: EIO"}}); },
       "read self: EIO"},
      {"garbage", [&](const json&) { return std::optional<std::string>("[1,2"); }, "decode probe: "},
      {"silent", [&](const json&) { return std::optional<std::string>(); }, "probe peer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Source src(c.behave);
    auto local = *transport::noise::GenerateIdentity();
    // The 2s request timeout bounds the silent case, where no reply ever comes.
    auto st = PullBinaryFromPeer(kCtx, *rig.u,
                                 PullOptions{.dial = src.dialer(local), .sha256 = sha, .from_key = src.id.public_key,
                                             .request_timeout = 2s, .log = base::Logger(rig.logs, base::Level::kDebug)});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    EXPECT_EQ(rig.installed(), script("echo old"));
  }
  Rig rig;
  auto st = PullBinaryFromPeer(kCtx, *rig.u,
                               PullOptions{.dial = [](const base::Context&, std::string_view) {
                                             return base::Result<std::unique_ptr<transport::noise::Conn>>(
                                                 base::Fail("no route to org machine (no Passway relay and no direct address)"));
                                           },
                                           .sha256 = sha});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dial peer: no route to org machine (no Passway relay and no direct address)");
  // No dial function is set, so success shows that equal digests end the pull before any
  // connection is attempted.
  EXPECT_TRUE(PullBinaryFromPeer(kCtx, *rig.u, PullOptions{.sha256 = sha, .self_sha = sha})) << "already running it";
}

TEST(OrgDial, FindsMachinesThroughTheRoster) {
  base::TempDir dir;
  Source target([](const json&) { return std::optional<std::string>("{}"); });
  org::testing::OrgFixture f;
  auto direct = f.MakeMachine("direct", target.id.public_key, f.admin);
  // The address is filled in before Sign is called, so that the signature is made over the entry
  // as it enters the roster.
  direct.addr = target.ln->Addr();
  (void)org::Sign(direct, f.admin.private_key);
  f.roster.machines->push_back(direct);
  auto no_addr = f.MakeMachine("no-addr", std::string(32, 'n'), f.admin);
  no_addr.addr = "";
  (void)org::Sign(no_addr, f.admin.private_key);
  f.roster.machines->push_back(no_addr);
  org::store::RosterStore roster(dir.Join("org-roster.cbor"));
  ASSERT_TRUE(roster.Merge(f.roster));
  auto local = *transport::noise::GenerateIdentity();

  auto c = DialOrgMachine(kCtx, &roster, local, target.id.public_key);
  ASSERT_TRUE(c) << c.error().message();
  const std::string no_route = "no route to org machine (no Passway relay and no direct address)";
  // The first key is in the roster without an address and the second is not in it at all; the
  // caller gets the same error for both.
  for (const std::string& key : {std::string(32, 'n'), std::string(32, 'u')}) {
    auto none = DialOrgMachine(kCtx, &roster, local, key);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), no_route);
  }
  EXPECT_EQ(DialOrgMachine(kCtx, nullptr, local, target.id.public_key).error().message(), "roster unavailable");

  // A named relay is tried first; its failure falls back to the address.
  auto relay = f.MakeMachine("relay", std::string(32, 'r'), f.admin);
  relay.relay_url = "wss://relay.example:443";
  relay.relay_leader = true;
  (void)org::Sign(relay, f.admin.private_key);
  f.roster.machines->push_back(relay);
  ASSERT_TRUE(roster.Merge(f.roster));
  std::vector<std::string> tried;
  // The hook is shared by later dials and captures tried by reference. It always fails, so each
  // attempt is recorded and the dial has to go on to the address.
  SetRelayDialer([&](const base::Context&, const org::Machine& r, const transport::noise::Identity&,
                     std::string_view key) -> base::Result<std::unique_ptr<transport::noise::Conn>> {
    tried.push_back(r.label + ">" + std::string(key.substr(0, 1)));
    return base::Fail("relay down");
  });
  auto viaRelay = DialOrgMachine(kCtx, &roster, local, std::string(32, 'n'));
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the hook
  // pointing at a destroyed vector.
  SetRelayDialer(nullptr);
  ASSERT_FALSE(viaRelay);
  // This machine has no address to fall back to, so the result is the general no-route error and
  // not the relay's own message.
  EXPECT_EQ(viaRelay.error().message(), no_route);
  // Exactly one attempt, through the machine labelled relay and for the key beginning with n,
  // which shows that the relay was given the target's key and not its own.
  EXPECT_EQ(tried, std::vector<std::string>{"relay>n"});
}

}  // namespace
}  // namespace quorvance::update::daemon
