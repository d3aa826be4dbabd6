/*
 * Runs the built quorvance binary as a child process and checks the exit status, output and error
 * text of its memory command against a local file, a fake rqlite server and a stub broker. memRun
 * starts each command with an environment map from the test, so a test changes the setup by
 * editing that map. Memories pass from one command to the next through the store, which makes the
 * order of the save, recall and forget runs inside a test part of what it checks.
 */
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::cmd {
namespace {

const std::string kMemBinary = std::string(QV_BINARY_DIR) + "/quorvance";
// 64 hex digits are 32 bytes, the key size the command asks for. The two keys differ so that one
// can fail to open what the other sealed.
const std::string kKeyA(64, 'a');  // hex
const std::string kKeyB(64, 'b');

// emplace leaves an entry already in env alone, so a test may name its own broker. Otherwise the
// address points at a port where no broker is expected, and a run without keys ends with memory
// off.
base::RunResult memRun(std::vector<std::string> args, std::map<std::string, std::string> env,
                       std::string in = "") {
  args.insert(args.begin(), {kMemBinary, "memory"});
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("QUORVANCE_BROKER", "http://127.0.0.1:1");
  auto r = base::RunProcess(
      base::RunOptions{.argv = args, .env = env, .stdin_data = in, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(base::RunResult{});
}

const char kUsage[] =
    "usage: quorvance memory <save|recall|forget|curate|export|status> [flags] [text]\n"
    "\n"
    "  save   [--kind fact] [text…]     seal + store a memory (text from args or stdin)\n"
    "  recall [--k 5] [--json] query…   the k memories nearest the query\n"
    "  forget [--all]                   drop this scope's memory (or --all for the agent)\n"
    "  curate [--json] [--log]          vornikctl health over an in-scope vornik projection of the pool\n"
    "  export [--json]                  decrypt + list the pool's memories\n"
    "  status                           on or off: whether this run has a memory pool\n"
    "\n"
    "Flags may follow the text; put -- before text that begins with a dash.\n"
    "pool config comes from the environment (QUORVANCE_MEMORY_STORE / _KEY / _SCOPE,\n"
    "QUORVANCE_AGENT), set by the daemon when a run is bound to an agent with memory.\n";

TEST(MemoryCommand, ExitCodesAndMessages) {
  base::TempDir dir;
  std::string store = dir.Join("m/a.json");
  std::string bad = dir.Join("bad.json");
  ASSERT_TRUE(base::WriteFileAtomic(bad, "{\"not\":\"an array\"}").has_value());
  using Env = std::map<std::string, std::string>;
  // The blank pieces after the key must be skipped, or the cases that use this environment would
  // fail on a key that does not decode.
  Env on{{"QUORVANCE_AGENT", "a"}, {"QUORVANCE_MEMORY_KEYS", kKeyA + " , ,"}, {"QUORVANCE_MEMORY_STORE", store}};
  // 64 characters, not hex, valid base64 of 48 bytes.
  std::string b64_48(64, 'Q');
  // An empty err means standard error is not compared. The long save case joins eleven arguments
  // of 100000 bytes with ten blanks to 1100010 bytes, over the limit of 1048576; it takes several
  // because Linux caps a single argument at 128 KiB. The oversized standard input is one byte
  // over, so it passes the looser check made while reading and fails the one after trimming.
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string in, out, err;
    int status;
  } cases[] = {
      {{}, {}, "", "", kUsage, 2},
      {{"bogus"}, {}, "", "", kUsage, 2},
      {{"status"}, {}, "", "off\n", "", 0},
      {{"save", "x"},
       {},
       "",
       "",
       "quorvance memory save: memory is not enabled for this run (no pool configured) — nothing saved; memory works "
       "inside a run the daemon binds to an agent with a memory pool\n",
       1},
      {{"--help"}, {}, "", kUsage, "", 0},
      {{"status", "-h"}, {}, "", kUsage, "", 0},
      {{"recall", "--json", "--k", "3", "q"}, {}, "", "[]\n", "", 0},
      {{"recall", "q", "--json"}, {}, "", "[]\n", "", 0},
      {{"recall", "q"}, {}, "", "", "", 0},
      {{"forget"}, {}, "", "", "", 0},
      {{"export"}, {}, "", "", "quorvance memory export: memory is off for this run\n", 1},
      {{"export", "--json"}, {}, "", "[]\n", "quorvance memory export: memory is off for this run\n", 1},
      {{"curate"}, {}, "", "", "quorvance memory curate: memory is off for this run\n", 1},
      {{"curate", "--json"}, {}, "", "null\n", "quorvance memory curate: memory is off for this run\n", 1},
      {{"save"}, on, "  \n", "", "quorvance memory save: nothing to remember\n", 2},
      {{"save"}, on, std::string((1 << 20) + 1, 'x'), "", "quorvance memory save: text too long\n", 2},
      {{"save", std::string(100000, 'x'), std::string(100000, 'y'), std::string(100000, 'z'), std::string(100000, 'w'),
        std::string(100000, 'v'), std::string(100000, 'u'), std::string(100000, 't'), std::string(100000, 's'),
        std::string(100000, 'r'), std::string(100000, 'q'), std::string(100000, 'p')},
       on, "", "", "quorvance memory save: text too long\n", 2},
      {{"status"},
       {{"QUORVANCE_MEMORY_REQUIRED", "1"}, {"QUORVANCE_MEMORY_STORE", store}},
       "",
       "",
       "quorvance memory: this org requires the shared memory cluster, but no cluster is configured on this "
       "machine\n",
       1},
      {{"status"},
       {{"QUORVANCE_AGENT", "a"}, {"QUORVANCE_MEMORY_KEY", b64_48}, {"QUORVANCE_MEMORY_STORE", store}},
       "",
       "",
       "quorvance memory: QUORVANCE_MEMORY_KEY must be a 32-byte key (hex or base64)\n",
       1},
      {{"status"},
       {{"QUORVANCE_AGENT", "a"}, {"QUORVANCE_MEMORY_KEY", kKeyA}, {"QUORVANCE_MEMORY_STORE", bad}},
       "",
       "",
       "",
       1},
      {{"status"}, on, "", "on\n", "", 0},
      {{"forget"}, on, "", "forgot 0 memories\n", "", 0},
  };
  // No case stores a memory, so the closing forget, which has a working pool, finds 0.
  for (const auto& c : cases) {
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    auto r = memRun(c.args, c.env, c.in);
    EXPECT_EQ(r.exit_code, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err) << what;
  }
  // A store that does not parse is reported and left as it was.
  auto r = memRun({"save", "x"}, {{"QUORVANCE_AGENT", "a"}, {"QUORVANCE_MEMORY_KEY", kKeyA},
                                  {"QUORVANCE_MEMORY_STORE", bad}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("quorvance memory: memory: parse store: ", 0), 0u) << r.err;
  EXPECT_EQ(*base::ReadFile(bad), "{\"not\":\"an array\"}");
  // A bad flag prints its error and the usage; -h only the usage.
  r = memRun({"save", "--bogus", "x"}, on);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("memory save"), std::string::npos) << r.err;
  EXPECT_EQ(memRun({"forget", "-h"}, on).exit_code, 0);
}

TEST(MemoryCommand, SaveRecallForgetExportOnTheLocalFile) {
  base::TempDir dir;
  std::string store = dir.Join("memory/a.json");
  using Env = std::map<std::string, std::string>;
  Env a{{"QUORVANCE_AGENT", "a"}, {"QUORVANCE_MEMORY_KEYS", kKeyA}, {"QUORVANCE_MEMORY_STORE", store},
        {"QUORVANCE_MEMORY_ORIGIN", "sess-1"}};
  auto r = memRun({"save", "Hello,", "hello!"}, a);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), std::string("remembered \n").size() + 32) << r.out;
  EXPECT_EQ(r.out.rfind("remembered ", 0), 0u);
  r = memRun({"save", "--kind", "fact"}, a, "  the build uses meson \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Sealing is checked on the file itself: a word of the saved text must not be readable there.
  EXPECT_EQ(base::ReadFile(store)->find("meson"), std::string::npos);

  r = memRun({"recall", "--json", "hello"}, a);
  EXPECT_EQ(r.out.rfind(R"([{"text":"Hello, hello!","kind":"note","createdAt":)", 0), 0u) << r.out;
  // The query hello gets a full score against "Hello, hello!", so case, punctuation and repetition
  // do not weaken the match.
  EXPECT_NE(r.out.find(R"("score":1})"), std::string::npos) << r.out;
  // Two memories are stored by now; --k 1 must keep the nearer one and drop the greeting. The
  // output also shows that the outer blanks of the input were trimmed.
  r = memRun({"recall", "--k", "1", "meson"}, a);
  EXPECT_EQ(r.out, "· the build uses meson\n");

  Env ba = a;
  // Key A stands second in the list and still opens what it sealed, so a new key can be put in
  // front without losing older memories.
  ba["QUORVANCE_MEMORY_KEYS"] = kKeyB + "," + kKeyA;
  EXPECT_EQ(memRun({"recall", "--k", "1", "meson"}, ba).out, "· the build uses meson\n");
  Env b = a;
  // With key B alone the memories cannot be opened: they are left out of the result, not reported
  // as an error.
  b["QUORVANCE_MEMORY_KEYS"] = kKeyB;
  EXPECT_EQ(memRun({"recall", "--json", "meson"}, b).out, "[]\n");
  EXPECT_EQ(memRun({"recall", "meson"}, b).out, "(no relevant memories)\n");

  r = memRun({"export"}, a);
  EXPECT_NE(r.out.find("· [fact] the build uses meson  (session sess-1)\n"), std::string::npos) << r.out;
  EXPECT_EQ(memRun({"export"}, b).out, "(no memories)\n");

  // Curate prints the tool's counts.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("report.json"),
                                    R"({"summary":{"nodes":2},"coverage_gaps":{"dangling_links":[1]}})"));
  Env c = a;
  // The counts come from the report written above, by way of the fake vornikctl; those the report
  // does not name come out as 0.
  c["QUORVANCE_VORNIKCTL"] = std::string(QV_SOURCE_DIR) + "/tests/fakes/vornikctl/vornikctl";
  c["VORNIK_REPORT"] = dir.Join("report.json");
  r = memRun({"curate", "--log"}, c);
  EXPECT_EQ(r.out, "nodes=2  dangling=1  thin=0  uncited=0  stale=0  (log.md=true, skipped=0)\n") << r.err;
  r = memRun({"curate", "--json"}, c);
  EXPECT_EQ(r.out,
            R"({"nodes":2,"internal_links":0,"dangling":1,"thin":0,"uncited":0,"stale":0,"log_md":false,"skipped":0})"
            "\n");

  // A session run forgets its own scope only; --all takes everything.
  Env s = a;
  s["QUORVANCE_MEMORY_SCOPE"] = "sess-2";
  ASSERT_EQ(memRun({"save", "session note"}, s).exit_code, 0);
  EXPECT_EQ(memRun({"recall", "--k", "9", "--json", "x"}, s).out.find("session note") != std::string::npos, true);
  // Only the session note carries the scope sess-2, so 1 goes. The two saved earlier without a
  // scope are left for --all: 3 - 1 = 2.
  EXPECT_EQ(memRun({"forget"}, s).out, "forgot 1 memory\n");
  EXPECT_EQ(memRun({"forget", "--all"}, s).out, "forgot 2 memories\n");
}

TEST(MemoryCommand, UsesTheClusterWhenOneIsConfigured) {
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("users.json"), R"([{"username":"u","password":"p","perms":["all"]}])"));
  // The server runs as a child so that the test can kill it at the end. If exec fails, _exit ends
  // the child without running the test program's exit handlers a second time.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string bin = std::string(QV_BINARY_DIR) + "/tests/fakes/rqlited/rqlited";
    std::string users = dir.Join("users.json"), data = dir.Join("data");
    ::execl(bin.c_str(), bin.c_str(), "-http-addr", "127.0.0.1:0", "-auth", users.c_str(), data.c_str(), nullptr);
    ::_exit(127);
  }
  // Port 0 lets the system choose, and the port it gave is read from this file. The wait lasts at
  // most 6000 x 10 ms, one minute.
  for (int i = 0; i < 6000 && !base::FileExists(dir.Join("data/http.port")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string url = "http://127.0.0.1:" + base::ReadFile(dir.Join("data/http.port")).value_or("0");
  // No local store is set and the cluster is required, so the runs can only work through the
  // server. The address list repeats the primary one, which the command drops, and adds one where
  // nothing is expected to answer.
  std::map<std::string, std::string> env{{"QUORVANCE_AGENT", "a"},
                                         {"QUORVANCE_MEMORY_KEYS", kKeyA},
                                         {"QUORVANCE_MEMORY_REQUIRED", "1"},
                                         {"QUORVANCE_MEMORY_RQLITE_URL", url},
                                         {"QUORVANCE_MEMORY_RQLITE_URLS", url + ",http://127.0.0.1:1"},
                                         {"QUORVANCE_MEMORY_RQLITE_USER", "u"},
                                         {"QUORVANCE_MEMORY_RQLITE_PASS", "p"}};
  EXPECT_EQ(memRun({"status"}, env).out, "on\n");
  auto r = memRun({"save", "cluster memory"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(memRun({"recall", "cluster"}, env).out, "· cluster memory\n");
  // The rejected login shows while the store is being opened, so even status fails with 1 instead
  // of printing off.
  env["QUORVANCE_MEMORY_RQLITE_PASS"] = "wrong";
  r = memRun({"status"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quorvance memory: memory: rqlite schema: rqlite /db/execute?transaction: 401 Unauthorized\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(MemoryCommand, TakesOnlyMemoryVariablesFromTheBroker) {
  base::TempDir dir;
  std::string store = dir.Join("a.json");
  httplib::Server srv;
  // Written on a server thread and read on the test's, hence the lock on both sides.
  std::string seen_pid;
  std::mutex mu;
  srv.Get("/v0/memory-config", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      seen_pid = req.get_param_value("pid");
    }
    // A mix of entries: usable ones, a scope that competes with the run's own, a name outside the
    // memory variables, and an item without '=' that must be skipped without spoiling the rest.
    std::string body = R"({"env":["QUORVANCE_AGENT=a","QUORVANCE_MEMORY_KEYS=)" + kKeyA +
                       R"(","QUORVANCE_MEMORY_STORE=)" + store +
                       R"(","QUORVANCE_MEMORY_SCOPE=brokered","QUORVANCE_BROKER=http://127.0.0.1:2","no-equals"]})";
    res.set_content(body, "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::map<std::string, std::string> env{{"QUORVANCE_BROKER", "http://127.0.0.1:" + std::to_string(port)},
                                         {"QUORVANCE_MEMORY_SCOPE", "mine"}};
  auto r = memRun({"save", "from the broker"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The run's own scope wins over the brokered one, while agent, key and store came from the
  // answer.
  EXPECT_NE(base::ReadFile(store)->find(R"("scope":"mine")"), std::string::npos);
  {
    std::lock_guard lk(mu);
    EXPECT_GT(std::stoi(seen_pid), 0);
  }
  // Keys in the environment stop the fetch even with the rest missing.
  env["QUORVANCE_MEMORY_KEY"] = kKeyA;
  // Off because agent and store are still missing; a fetch would have supplied them and turned it
  // on.
  EXPECT_EQ(memRun({"status"}, env).out, "off\n");
  // listen_after_bind returns only once the server is stopped, so joining first would hang.
  srv.stop();
  th.join();
}

}  // namespace
}  // namespace quorvance::cmd
