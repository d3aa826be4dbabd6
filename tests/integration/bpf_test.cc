// Operators' eBPF programs through the real binary: the `bpf` command, and
// the "Bpf." methods of a running daemon asked by a paired console. Whatever
// attaches runs in a mount namespace of its own with a tracefs of its own,
// whether or not the host mounts one.

#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <functional>
#include "base/jsonlib.h"
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "bpfcap/testing.h"
#include "console.h"
#include "org_daemon.h"
#include "runner.h"

namespace quorvance::it_bpf {
namespace {

using namespace std::chrono_literals;
using testing::Console;
using testing::kBinary;
using testing::Runner;
using transport::mux::Op;

// Compiles, classifies, gates, loads and traces small eBPF programs, first through the command
// line and then through a daemon driven by JSON requests from a console. Sources come from the
// fixture directory or are written inline, and land in temporary directories. Command tests that
// get as far as loading go through runTraced, which keeps exec events coming; daemon tests build a
// BpfDaemon, dial its console and then use Get for reads and Mutate for changes. Success is judged
// by output and replies, and also by what remains: temporary files, programs in the kernel, audit
// entries and the value in a map.
const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/src/bpfcap/testdata";
// The shell's first argument after the script is $0, here the binary, and the rest are its
// arguments. A failed umount is ignored, since there may be nothing to unmount, but a failed mount
// stops the script before the binary runs. The exec replaces the shell, so the exit status is the
// binary's own.
const std::string kTracefs =
    "umount -l /sys/kernel/tracing 2>/dev/null; mount -t tracefs tracefs /sys/kernel/tracing && exec \"$0\" \"$@\"";

// A fixture that cannot be read gives empty text, so a wrong name shows up later, as a failed
// build or comparison.
std::string fixture(const std::string& name) { return base::ReadFile(kFixtures + "/" + name).value_or(""); }

// Runs the binary in a mount namespace with tracefs, execs /bin/true until it
// ends (so an exec tracepoint fires while it is attached), and returns it.
base::RunResult runTraced(const Runner& run, std::vector<std::string> args, const std::string& dir) {
  // `unshare -m` gives the shell a private mount namespace, so the umount and mount in kTracefs do
  // not change the mounts the test process sees.
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", kTracefs, kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Set by the thread as its last step, after r is filled in, and polled by the loop that runs
  // /bin/true. It has to be atomic because both threads touch it.
  std::atomic<bool> done = false;
  base::RunResult r;
  std::thread t([&] {
    // The timeout also bounds the exec loop, which has no limit of its own. If the run gives no
    // result, r keeps its default values.
    auto res = base::RunProcess(base::RunOptions{.argv = argv, .env = run.env(), .dir = dir, .timeout = 60s});
    if (res) r = *res;
    done = true;
  });
  while (!done) (void)base::RunProcess(base::RunOptions{.argv = {"/bin/true"}});
  // r may be read only after the join, and a std::thread destroyed while still joinable would end
  // the test process.
  t.join();
  return r;
}

TEST(BpfCommand, UsageAndStatuses) {
  Runner run;
  base::TempDir dir;
  // Not an object: libbpf's own complaint stays out of the command's output.
  const std::string text = dir.Join("hostname");
  ASSERT_TRUE(base::WriteFileAtomic(text, "a-host\n"));
  // The full usage text is taken from the binary and reused in the cases below. Checking its
  // beginning and end first keeps those comparisons from passing on just any text.
  std::string usage = base::RunProcess({.argv = {kBinary, "bpf"}})->err;
  ASSERT_TRUE(usage.starts_with("usage:\n  quorvance bpf classify <object.bpf.o> [--json]\n"));
  ASSERT_TRUE(usage.ends_with("a declared scope. --force bypasses the gate (UNSAFE).\n"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"bpf"}, 2, usage},
      {{"bpf", "frob"}, 2, "unknown bpf subcommand: frob\n" + usage},
      {{"bpf", "classify", "a.o", "b.o"}, 2, "usage: quorvance bpf classify <object.bpf.o> [--json]\n"},
      {{"bpf", "build"}, 2, "usage: quorvance bpf build [--out o.bpf.o] [--entry e.c] <file.c ...>\n"},
      {{"bpf", "load", "a.o", "b.o"}, 2, "load: expected one prebuilt <object.bpf.o> or a set of source files\n"},
      {{"bpf", "run"}, 2,
       "usage: quorvance bpf run [--profile p.json] [--entry e.c] [--seconds N] [--force] <object.bpf.o | file.c "
       "...>\n"},
      {{"bpf", "classify", "/nonexistent.o"}, 1, "classify: parse /nonexistent.o: No such file or directory\n"},
      {{"bpf", "classify", text}, 1, "classify: parse " + text + ": BPF object format invalid\n"},
      {{"bpf", "load", text}, 1, "load: parse " + text + ": BPF object format invalid\n"},
  };
  // Status 2 marks a command line the binary cannot accept, status 1 a well-formed command whose
  // object could not be parsed.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args.back();
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // Help that was asked for goes to stdout with status 0; the same kind of text after an unknown
  // flag goes to stderr with status 2.
  auto help = run({"bpf", "run", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage of quorvance bpf run:\n")) << help.out;
  EXPECT_EQ(help.err, "");
  auto bad = run({"bpf", "load", "--nope", "x.o"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("Usage of quorvance bpf load:"), std::string::npos);
}

TEST(BpfCommand, ClassifyBuildAndLoad) {
  Runner run;
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("lsm.c"), fixture("lsm.bpf.c")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("common.h"), fixture("common.h")));
  // The header is passed along with the source so that the include can be resolved, but it is no
  // compile unit: the output lists only lsm.c and reports that nothing was linked.
  auto built = run({"bpf", "build", "--out", dir.Join("lsm.o"), dir.Join("lsm.c"), dir.Join("common.h")});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.out, "built:   " + dir.Join("lsm.o") +
                           "\nunits:   [lsm.c] (linked: false)\nsummary: Hooks the file_open LSM security checkpoint "
                           "and can deny the operation.\nclass:   mutate\n\n  deny_open                LSM            "
                           "mutate\n      - an LSM hook that can return a deny verdict\n");
  auto cls = run({"bpf", "classify", dir.Join("lsm.o")});
  EXPECT_EQ(cls.exit_code, 0);
  EXPECT_EQ(cls.out,
            "object class: mutate - can change the kernel, load needs a hardware tap\n\n"
            "  deny_open                LSM            mutate\n      - an LSM hook that can return a deny verdict\n");
  // A flag after the object is a flag, not a second object.
  auto cls_json = run({"bpf", "classify", dir.Join("lsm.o"), "--json"});
  ASSERT_EQ(cls_json.exit_code, 0) << cls_json.err;
  EXPECT_EQ(nlohmann::json::parse(cls_json.out).at("class"), "mutate");
  // Without --out the command chooses where the object goes and reports the path in "object". The
  // file outlives the command, so the test removes it below.
  auto json = run({"bpf", "build", "--json", dir.Join("lsm.c"), dir.Join("common.h")});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j.at("linked"), false);
  EXPECT_EQ(j.at("report").at("class"), "mutate");
  std::filesystem::remove(j.at("object").get<std::string>());

  // No profile: nothing loads. A profile that permits taps holds a mutator.
  // Either way nothing was loaded, and the command fails.
  auto deny = run({"bpf", "load", dir.Join("lsm.o")});
  EXPECT_EQ(deny.exit_code, 1) << deny.err;
  EXPECT_NE(deny.out.find("decision: deny\nnote:     deny-by-default: no profile is loaded"), std::string::npos);
  EXPECT_EQ(deny.err, "load: refused by the load gate (decision: deny); nothing was loaded\n");
  // `run` has to pass the same gate as `load`. Besides the status, the output must not contain the
  // word "attached", which a run that went live prints.
  auto runDeny = run({"bpf", "run", "--seconds", "0", dir.Join("lsm.o")});
  EXPECT_EQ(runDeny.exit_code, 1) << runDeny.err;
  EXPECT_NE(runDeny.out.find("   decision: deny\n"), std::string::npos) << runDeny.out;
  EXPECT_EQ(runDeny.out.find("attached"), std::string::npos) << runDeny.out;
  EXPECT_EQ(runDeny.err, "run: refused by the load gate (decision: deny); nothing was loaded\n");
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("p.json"), R"({"name":"taps","observe":true,"mutate":true})"));
  // Given sources instead of an object, `load` compiles first and then asks the gate. The profile
  // permits mutate programs, so the answer changes from deny to hold-for-tap, which still loads
  // nothing and still exits with 1.
  auto hold = run({"bpf", "load", "--profile", dir.Join("p.json"), dir.Join("lsm.c"), dir.Join("common.h")});
  EXPECT_EQ(hold.exit_code, 1) << hold.err;
  EXPECT_NE(hold.out.find("decision: hold-for-tap\n"), std::string::npos) << hold.out;
  EXPECT_NE(hold.err.find("load: refused by the load gate (decision: hold-for-tap); nothing was loaded\n"),
            std::string::npos)
      << hold.err;
  EXPECT_EQ(hold.out.find("held programs unloaded"), std::string::npos);
  EXPECT_TRUE(hold.out.starts_with("compiled [lsm.c] -> ")) << hold.out;
  // "compiled [lsm.c] -> " is 20 characters long (9 for "compiled ", 7 for "[lsm.c]", 4 for " ->
  // "), so the path runs from offset 20 to the end of that line. The object compiled for this load
  // must be gone once the command has ended.
  std::string temp = hold.out.substr(20, hold.out.find('\n') - 20);
  EXPECT_FALSE(base::FileExists(temp)) << temp;
  // The profile is valid JSON, but "observe" holds a string where the other profiles here hold a
  // boolean. That has to fail as a parse error rather than count as true or false.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("bad.json"), R"({"observe":"yes"})"));
  auto badp = run({"bpf", "load", "--profile", dir.Join("bad.json"), dir.Join("lsm.o")});
  EXPECT_EQ(badp.exit_code, 1);
  EXPECT_TRUE(badp.err.starts_with("load: parse profile " + dir.Join("bad.json") + ": ")) << badp.err;
}

// A refused compile leaves nothing behind in the temporary directory.
TEST(BpfCommand, RefusedCompileLeavesNothingBehind) {
  Runner run;
  base::TempDir dir, tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);  // as /tmp: the tools pass through it
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("bad.c"), "int x = ;\n"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"bpf", "load", dir.Join("bad.c")}, "load: compilation failed:\n"},
      {{"bpf", "run", "--seconds", "0", dir.Join("bad.c")}, "run: compilation failed:\n"},
      {{"bpf", "build", dir.Join("bad.c")}, "build failed:\n"},
  };
  for (const auto& c : cases) {
    // TMPDIR points the command at a directory that starts empty, so anything found there
    // afterwards was left by the command. The cases share it, and the check after each one shows
    // which command left something.
    auto r = run(c.args, {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.args[1];
  }
}

TEST(BpfCommand, RunStreamsThenDetaches) {
  Runner run;
  base::TempDir dir;
  // The odd program name doubles as a marker: it is looked for in the command's output and later
  // in the kernel's program list, where an ordinary name could belong to something else.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("t.c"), R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
SEC("tp/syscalls/sys_enter_execve") int qvrun51(void *ctx) { bpf_printk("qvrun51 saw an exec"); return 0; }
char LICENSE[] SEC("license") = "GPL";
)"));
  // The hook pattern covers both tracepoint programs in this test, sys_enter_execve and
  // sys_enter_reboot, so one profile serves both runs.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("p.json"), R"({"observe":true,"hooks":["tp/syscalls/*"]})"));
  // The program fires on entry to execve, and the /bin/true loop in runTraced supplies those calls
  // while it is attached.
  auto r = runTraced(run, {"bpf", "run", "--seconds", "1", "--profile", dir.Join("p.json"), dir.Join("t.c")},
                     dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("attached + LIVE: [qvrun51]  (streaming trace_pipe for 1s, then detach + unload)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("qvrun51 saw an exec"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("detached + unloaded.\n")) << r.out;
  // Loaded programs belong to the whole kernel, not to a mount namespace, so bpftool run from here
  // would list one left over from the namespace above. The PATH includes the sbin directories,
  // where bpftool is often installed.
  auto progs = base::RunProcess({.argv = {"bpftool", "prog", "show"}, .extra_env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}});
  ASSERT_TRUE(progs);
  EXPECT_EQ(progs->out.find("qvrun51"), std::string::npos);

  // A program that never prints still ends at its time, not at the first line.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("quiet.c"), R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
SEC("tp/syscalls/sys_enter_reboot") int qvquiet51(void *ctx) { return 0; }
char LICENSE[] SEC("license") = "GPL";
)"));
  // The exec loop does not fire a reboot tracepoint, so the trace stays silent and only the
  // requested second can end the run.
  auto start = std::chrono::steady_clock::now();
  auto quiet = runTraced(run, {"bpf", "run", "--seconds", "1", "--profile", dir.Join("p.json"), dir.Join("quiet.c")},
                         dir.path());
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.ends_with("detached + unloaded.\n")) << quiet.out;
  // A hang bound, far above the second asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // An XDP program under --force loads, then cannot attach.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("x.c"), fixture("xdp_redirect.bpf.c")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("common.h"), fixture("common.h")));
  // --force stands in for a profile here, so the refusal comes from the attach step and not from
  // the gate. The error must name the program and its type, without libbpf's own messages around
  // it.
  auto xdp = runTraced(run, {"bpf", "run", "--force", "--seconds", "0", dir.Join("x.c"), dir.Join("common.h")},
                       dir.path());
  EXPECT_EQ(xdp.exit_code, 1);
  EXPECT_EQ(xdp.err.find("libbpf:"), std::string::npos) << xdp.err;
  EXPECT_NE(xdp.err.find("attach: attach bounce (xdp): attach not wired for program type XDP (observe types: "
                         "tracepoint/kprobe/raw_tracepoint/fentry)\n"),
            std::string::npos)
      << xdp.err;
}

// A daemon in a mount namespace with tracefs, its console pinned; before
// runs in its process before the exec.
class BpfDaemon {
 public:
  // The order matters: the console is pinned and the config written before the spawn, so the
  // daemon finds both when it starts. In the child, tracefs is mounted first and the caller's hook
  // runs second; status 124 means that the mount failed. The constructor returns once the log says
  // the noise listener is up, or after 60 seconds with a test failure recorded. That check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a constructor; the tests stop at their
  // ASSERT on Dial instead.
  explicit BpfDaemon(std::function<void()> before = {}) {
    state = dir.Join("state");
    (void)base::MakeDirs(state, 0750);
    testing::Pin(state, console, "admin");
    noise = "127.0.0.1:" + std::to_string(testing::FreePort());
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), "enforcer: noop\nnoise_listen: " + noise + "\n", 0644);
    pid = testing::Spawn(
        {kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(testing::FreePort()), "--sleepable", "off"},
        {{"QUORVANCE_STATE_DIR", state},
         {"HOME", dir.Join("home")},
         {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
        dir.Join("stderr"), {.before_exec = [before] {
          if (!bpfcap::testing::MountOwnTracefs()) _exit(124);
          if (before) before();
        }});
    EXPECT_TRUE(testing::Eventually([&] { return Log().find("noise listener up") != std::string::npos; }, 60s))
        << Log();
  }
  ~BpfDaemon() { Stop(); }
  // May be called more than once: pid becomes -1 after the first call, so the destructor does not
  // signal a process number that may by then belong to something else.
  void Stop() {
    if (pid > 0) testing::Terminate(pid);
    pid = -1;
  }
  // Reads the daemon's stderr afresh on each call, which lets the constructor poll it. A file that
  // does not exist yet counts as empty.
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  // Reads and changes travel under different operations, kAdminGet and kAdminMutate, so a request
  // has to go through the method that fits it.
  nlohmann::json Get(const nlohmann::json& req) { return testing::Ask(console, Op::kAdminGet, req.dump()); }
  nlohmann::json Mutate(const nlohmann::json& req) { return testing::Ask(console, Op::kAdminMutate, req.dump()); }

  // The destructor body runs before members are destroyed, so the daemon is stopped while this
  // directory object still exists.
  base::TempDir dir;
  std::string state, noise;
  Console console;
  pid_t pid = -1;
};

// Builds the "files" parameter: one object per file, with the content in base64, so that the text
// "hi" travels as "aGk=". Starting from an explicit array makes an empty list [] rather than null.
nlohmann::json files(std::vector<std::pair<std::string, std::string>> fs) {
  auto a = nlohmann::json::array();
  for (auto& [n, d] : fs) a.push_back({{"name", n}, {"data", base::Base64Encode(d)}});
  return a;
}

TEST(BpfDaemon, ConsoleSavesLoadsTracesAndRemoves) {
  BpfDaemon d;
  ASSERT_TRUE(d.console.Dial(d.noise, testing::DaemonKey(d.state))) << d.Log();
  auto ringbuf = files({{"events.c", fixture("ringbuf.bpf.c")}, {"common.h", fixture("common.h")}});

  // Saving also builds and classifies the program. The build reports the decision "deny", yet the
  // save succeeds and the load below is allowed, so that field does not predict what the daemon
  // will do.
  auto saved = d.Mutate({{"method", "Bpf.Save"}, {"params", {{"name", "execs"}, {"files", ringbuf}}}});
  // The fallback given to value() is the opposite of the expected answer, here and in most checks
  // below, so a reply without the field fails instead of passing by accident.
  ASSERT_EQ(saved["data"].value("saved", false), true) << saved;
  EXPECT_EQ(saved["data"]["build"].value("decision", ""), "deny");
  EXPECT_EQ(saved["data"]["build"].value("summary", ""), "Traces the sys_enter_execve tracepoint.");

  auto load = d.Mutate({{"method", "Bpf.Load"}, {"params", {{"name", "execs"}, {"stream", true}}}});
  ASSERT_EQ(load["data"].value("attached", false), true) << load << d.Log();
  EXPECT_EQ(load["data"].value("note", ""), "attached + live: [exec_event]");
  EXPECT_EQ(load["data"].value("source", ""), "ringbuf");
  EXPECT_EQ(load["data"].value("decision", ""), "allow");

  // An exec fires the program; its ring buffer record arrives as line 1.
  auto firstLine = [&](nlohmann::json& got) {
    // Each attempt runs another exec, because the first may come before the program is ready to
    // record it. Asking with since 0 requests the trace from its start, and a missing or null
    // "lines" counts as not yet.
    return testing::Eventually([&] {
      (void)base::RunProcess(base::RunOptions{.argv = {"/bin/true"}});
      got = d.Get({{"method", "Bpf.Trace"}, {"params", {{"name", "execs"}, {"since", 0}}}});
      return got["data"]["lines"].is_array() && !got["data"]["lines"].empty();
    });
  };
  nlohmann::json trace;
  ASSERT_TRUE(firstLine(trace)) << trace;
  EXPECT_EQ(trace["data"]["lines"][0].value("seq", 0), 1);
  // A record is shown as its length, its bytes in hex and then as text: 68 69 are "hi", while the
  // newline 0a and the zero byte 00 cannot be printed and appear as dots.
  EXPECT_EQ(trace["data"]["lines"][0].value("text", ""), "  4B  68 69 0a 00  |hi..|");
  EXPECT_EQ(trace["data"].value("streaming", false), true);
  auto live = d.Get({{"method", "Bpf.Live"}});
  EXPECT_EQ(live["data"].value("total", 0), 1) << live;
  EXPECT_EQ(live["data"]["programs"][0].value("source", ""), "ringbuf");

  // A reload keeps one live entry; its trace starts again at 1.
  auto again = d.Mutate({{"method", "Bpf.Load"}, {"params", {{"name", "execs"}, {"stream", true}}}});
  ASSERT_EQ(again["data"].value("attached", false), true) << again;
  EXPECT_EQ(d.Get({{"method", "Bpf.Live"}})["data"].value("total", 0), 1);
  ASSERT_TRUE(firstLine(trace)) << trace;
  EXPECT_EQ(trace["data"]["lines"][0].value("seq", 0), 1);

  // A mutate-class program is saved but never loaded by the daemon.
  auto lsm = d.Mutate({{"method", "Bpf.Save"},
                       {"params", {{"name", "denier"}, {"files", files({{"l.c", fixture("lsm.bpf.c")}, {"common.h", fixture("common.h")}})}}}});
  EXPECT_EQ(lsm["data"].value("saved", false), true) << lsm;
  auto held = d.Mutate({{"method", "Bpf.Load"}, {"params", {{"name", "denier"}}}});
  // The saved program stays in the store, but the load is answered with attached false and a
  // decision, not with an error code. The live count below must still be 1, for execs alone.
  EXPECT_EQ(held["data"].value("attached", true), false) << held;
  EXPECT_EQ(held["data"].value("decision", ""), "hold-for-tap");
  EXPECT_EQ(d.Get({{"method", "Bpf.Live"}})["data"].value("total", 0), 1);

  // The compiler cannot read what the daemon can.
  auto shadow = d.Mutate({{"method", "Bpf.Build"}, {"params", {{"files", files({{"s.c", "#include \"/etc/shadow\"\n"}})}}}});
  EXPECT_EQ(shadow["data"].value("compileOk", true), false) << shadow;
  // A compiler that could open the file would quote its offending line in the error, so the log is
  // searched for the first line of /etc/shadow. If the test itself cannot read that file, it looks
  // for "root:" instead.
  std::string shadow_text = base::ReadFile("/etc/shadow").value_or("root:");
  EXPECT_EQ(shadow["data"].value("compileLog", "").find(shadow_text.substr(0, shadow_text.find('\n'))),
            std::string::npos);

  auto got = d.Get({{"method", "Bpf.Get"}, {"params", {{"name", "execs"}}}});
  EXPECT_EQ(got["data"].value("found", false), true);
  EXPECT_EQ(got["data"]["files"][0].value("data", ""), base::Base64Encode(fixture("ringbuf.bpf.c")));
  // An unknown name is an ordinary answer with found false, not an error. The exact comparison
  // works because nlohmann::json writes object keys in sorted order by default, and it also pins
  // "files" to null rather than an empty array.
  EXPECT_EQ(d.Get({{"method", "Bpf.Get"}, {"params", {{"name", "never"}}}}).dump(),
            R"({"data":{"files":null,"found":false,"name":"never"}})");
  auto list = d.Get({{"method", "Bpf.List"}});
  EXPECT_EQ(list["data"].value("total", 0), 2) << list;

  // A program's name becomes a directory under bpf/programs in the state directory, so ".." would
  // lead out of its place and is refused by name.
  auto refused = d.Mutate({{"method", "Bpf.Load"}, {"params", {{"name", ".."}}}});
  EXPECT_EQ(refused.value("code", ""), "internal_error");
  EXPECT_EQ(refused.value("error", ""), "program name \"..\" must be a single path segment");
  // "%" is not in the base64 alphabet. Undecodable input is the caller's mistake and gets
  // bad_request, unlike the name above, which gets internal_error.
  auto bad64 = d.Mutate({{"method", "Bpf.Build"}, {"params", {{"files", {{{"name", "a.c"}, {"data", "%%"}}}}}}});
  EXPECT_EQ(bad64.value("code", ""), "bad_request") << bad64;

  auto det = d.Mutate({{"method", "Bpf.Detach"}, {"params", {{"name", "execs"}}}});
  EXPECT_EQ(det["data"].value("detached", false), true);
  // Detaching empties the live list but leaves the stored program alone: after denier is deleted,
  // the list below still counts execs.
  EXPECT_EQ(d.Get({{"method", "Bpf.Live"}}).dump(), R"({"data":{"programs":null,"total":0}})");
  auto del = d.Mutate({{"method", "Bpf.Delete"}, {"params", {{"name", "denier"}}}});
  EXPECT_EQ(del["data"].value("removed", false), true);
  EXPECT_EQ(d.Get({{"method", "Bpf.List"}})["data"].value("total", 0), 1);

  // The daemon is stopped before its audit log is read, so no entry can be added while the test
  // counts and verifies.
  d.Stop();
  size_t loads = 0, detaches = 0;
  for (auto line : base::Split(base::ReadFile(d.state + "/audit.log").value_or(""), "\n")) {
    if (line.empty()) continue;
    auto e = nlohmann::json::parse(line);
    if (e.value("kind", "") == "bpf.load") ++loads;
    if (e.value("kind", "") == "bpf.detach") ++detaches;
  }
  // The four are the first load of execs, its reload, the held denier and the refused "..". The
  // single detach is the one asked for by name; the reload did not record another.
  EXPECT_EQ(loads, 4u);  // recorded before each load, the refused one too
  EXPECT_EQ(detaches, 1u);
  auto verify = base::RunProcess({.argv = {kBinary, "audit", "verify", "--log", d.state + "/audit.log"}});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exit_code, 0) << verify->out << verify->err;
}

// A one-slot array map of the test's own, through the system call itself.
long bpfCall(int cmd, bpf_attr& a) { return syscall(SYS_bpf, cmd, &a, sizeof a); }
// Returns a descriptor the caller must close, or -1 with errno set. Zeroing the attributes matters
// because the kernel reads unset fields too, and an array map requires 4-byte keys.
int newSlotMap() {
  bpf_attr a{};
  a.map_type = BPF_MAP_TYPE_ARRAY;
  a.key_size = 4;
  a.value_size = 8;
  a.max_entries = 1;
  return static_cast<int>(bpfCall(BPF_MAP_CREATE, a));
}
// Serves both directions: an update reads *value and a lookup writes it. Key 0 is the only slot
// there is, and key and value must stay alive through the call because the kernel is handed their
// addresses.
bool slotOp(int cmd, int fd, uint64_t* value) {
  uint32_t key = 0;
  bpf_attr a{};
  a.map_fd = static_cast<uint32_t>(fd);
  a.key = reinterpret_cast<uintptr_t>(&key);
  a.value = reinterpret_cast<uintptr_t>(value);
  return bpfCall(cmd, a) == 0;
}

// The descriptor number the raw_map_fd fixture names.
constexpr int kNamedFd = 100;

// An object whose program names a map by a raw descriptor number would
// write whatever map its loader holds there: the command and the daemon
// refuse it, nothing of it loads, and a map the daemon holds under that
// number keeps its value through the getppid calls that would fire it.
TEST(BpfDaemon, MapNamedByDescriptorIsRefused) {
  Runner run;
  base::TempDir objs;
  const std::string raw = bpfcap::testing::CompileFixture(objs.path(), "raw_map_fd");
  ASSERT_FALSE(raw.empty());
  // One text for all three ways in: classify on the command line, a save that builds from source,
  // and a load of an object already stored.
  const std::string refusal =
      "cannot classify program \"poke\": 64-bit load of a map by descriptor (source 1) at instruction 0 of "
      "tp/syscalls/sys_enter_getppid has no relocation";
  auto cls = run({"bpf", "classify", raw});
  EXPECT_EQ(cls.exit_code, 1);
  EXPECT_EQ(cls.err, "classify: parse " + raw + ": " + refusal + "\n");

  base::UniqueFd standin(newSlotMap());
  ASSERT_GE(standin.get(), 0) << strerror(errno);
  // A new array map holds zero, so a nonzero pattern shows both that the update took effect and
  // that nothing overwrote it later.
  uint64_t before = 0x1122334455667788;
  ASSERT_TRUE(slotOp(BPF_MAP_UPDATE_ELEM, standin.get(), &before));
  const int fd = standin.get();
  // Runs in the child before the exec. dup2 leaves close-on-exec off on the new descriptor, so the
  // daemon starts with the map open as number 100. Status 123 tells this failure from the failed
  // tracefs mount, which exits with 124.
  BpfDaemon d([fd] {
    if (dup2(fd, kNamedFd) != kNamedFd) _exit(123);
  });
  ASSERT_TRUE(d.console.Dial(d.noise, testing::DaemonKey(d.state))) << d.Log();

  // Saving builds and classifies it: refused, nothing saved.
  auto source = files({{"poke.c", fixture("raw_map_fd.bpf.c")}, {"common.h", fixture("common.h")}});
  auto saved = d.Mutate({{"method", "Bpf.Save"}, {"params", {{"name", "poke"}, {"files", source}}}});
  EXPECT_EQ(saved.value("code", ""), "internal_error") << saved;
  EXPECT_NE(saved.value("error", "").find(refusal), std::string::npos) << saved;
  EXPECT_EQ(d.Get({{"method", "Bpf.List"}})["data"].value("total", -1), 0);

  // The same object in the store (as an earlier build saved it) is refused
  // by the load.
  auto ringbuf = files({{"events.c", fixture("ringbuf.bpf.c")}, {"common.h", fixture("common.h")}});
  // Saving a harmless program under the same name creates a normal store entry; only its object
  // file is then replaced, so the load meets the raw descriptor without the check made when
  // saving.
  auto benign = d.Mutate({{"method", "Bpf.Save"}, {"params", {{"name", "poke"}, {"files", ringbuf}}}});
  ASSERT_EQ(benign["data"].value("saved", false), true) << benign;
  ASSERT_TRUE(base::WriteFileAtomic(d.state + "/bpf/programs/poke/program.bpf.o", *base::ReadFile(raw)));
  auto load = d.Mutate({{"method", "Bpf.Load"}, {"params", {{"name", "poke"}}}});
  EXPECT_EQ(load.value("code", ""), "internal_error") << load;
  EXPECT_NE(load.value("error", "").find(refusal), std::string::npos) << load;
  EXPECT_EQ(d.Get({{"method", "Bpf.Live"}}).dump(), R"({"data":{"programs":null,"total":0}})");

  // The raw system call enters the kernel each time, so a program attached to sys_enter_getppid
  // would have ten chances to write to the map.
  for (int i = 0; i < 10; ++i) (void)syscall(SYS_getppid);
  uint64_t after = 0;
  ASSERT_TRUE(slotOp(BPF_MAP_LOOKUP_ELEM, standin.get(), &after));
  EXPECT_EQ(after, before);
  auto progs = base::RunProcess(
      {.argv = {"bpftool", "prog", "show"}, .extra_env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}});
  ASSERT_TRUE(progs);
  // The spaces around the name keep a longer program name that merely starts with "poke" from
  // matching.
  EXPECT_EQ(progs->out.find(" name poke "), std::string::npos) << progs->out;
}

}  // namespace
}  // namespace quorvance::it_bpf
