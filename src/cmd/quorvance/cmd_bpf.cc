// `quorvance bpf`: an operator's own eBPF program from the terminal, without
// the daemon: build, classify, load through the gate, or run attached for a
// while with its trace output streamed.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>
#include "base/jsonlib.h"

#include "base/context.h"
#include "base/flags.h"
#include "base/fs.h"
#include "bpfbuild/bpfbuild.h"
#include "bpfcap/bpfcap.h"
#include "bpfload/bpfload.h"
#include "cmd/quorvance/commands.h"

namespace quorvance::cmd {
namespace {

// Builds, classifies, loads and runs eBPF programs for one command line, picking the handler from
// its first word. Load and run share one path: choose a gate policy, obtain an object (given or
// compiled), pass both to bpfload::Prepare, then print the decision and act on it. Run also
// attaches the program, copies the trace pipe to stdout until a deadline, then detaches. An object
// compiled for load or run belongs to an ObjectArg, which deletes it on return; one made by build
// stays on disk. Status 2 means wrong usage, 1 a failure or a refusal by the gate.
constexpr const char* kBpfUsage =
    "usage:\n"
    "  quorvance bpf classify <object.bpf.o> [--json]\n"
    "  quorvance bpf build [--out o.bpf.o] [--entry e.c] <file.c ...>\n"
    "  quorvance bpf load [--profile p.json] [--entry e.c] [--force] <object.bpf.o | file.c ...>\n"
    "  quorvance bpf run  [--profile p.json] [--entry e.c] [--seconds N] [--force] <object.bpf.o | file.c ...>\n"
    "\n"
    "load/run take EITHER a prebuilt .bpf.o OR source files (.c/.h), which are compiled\n"
    "on this Linux target first (CO-RE needs the target's clang + BTF). loading is\n"
    "allow-nothing by default; pass a --profile to permit observe-class programs within\n"
    "a declared scope. --force bypasses the gate (UNSAFE).\n";

// Writes by length, so a compiler log or trace line is never taken as a format string and an
// embedded NUL does not cut it short. stdout may be buffered while stderr is not, so callers flush
// where the order of the two matters.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// Joins with single spaces inside brackets: a.c and b.c give "[a.c b.c]", an empty list gives
// "[]".
std::string listOf(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += v[i];
  }
  return s + "]";
}

// Names and types are padded to 24 and 14 columns but not cut, so a longer one pushes the rest of
// its line to the right. With reasons set, each program is followed by the classifier's grounds
// for its class.
void programLines(const bpfcap::Report& r, bool reasons) {
  for (const auto& p : r.programs) {
    out(fmt::format("  {:<24} {:<14} {}\n", p.name, p.type, p.cls));
    if (!reasons) continue;
    for (const auto& why : p.reasons) out(fmt::format("      - {}\n", why));
  }
}

// Reads everything into memory and stops at the first file that fails, so the builder is not
// handed a partial set. Only the base name is kept: src/probe.c enters the build as probe.c.
base::Result<std::vector<bpfbuild::SourceFile>> readSourceFiles(const std::vector<std::string>& paths) {
  std::vector<bpfbuild::SourceFile> files;
  for (const auto& p : paths) {
    auto data = base::ReadFile(p);
    if (!data) return std::unexpected(data.error());
    files.push_back({base::BaseName(p), std::move(*data)});
  }
  return files;
}

// Force is tested first, so with --force the profile is not even opened and a bad path to one goes
// unreported. With neither option the result is the deny-all policy; a profile that fails to load
// is an error, not a fall back to that default.
base::Result<bpfload::Policy> bpfPolicyFrom(const std::string& profile, bool force) {
  if (force) return bpfload::AllowAll();
  if (profile.empty()) return bpfload::DenyAll();
  auto p = bpfload::LoadProfile(profile);
  if (!p) return std::unexpected(p.error());
  return p->AsPolicy();
}

// The object to load: the one prebuilt file, or one compiled from sources
// (a temporary file the clean-up removes, at the latest when this goes, so
// that no exit path leaves it behind). Exit status set when it failed.
struct ObjectArg {
  std::string path;
  bool temporary = false;
  // -1 means the path is usable and the caller goes on; 0 or more is the status the command must
  // return at once.
  int exit = -1;
  ObjectArg(std::string p, bool temp, int status) : path(std::move(p)), temporary(temp), exit(status) {}
  // Takes over the duty to delete: the source's flag is cleared, or its destructor would remove
  // the file the new object still names. Declaring this move also rules out copies, so one
  // ObjectArg at a time owns the file.
  ObjectArg(ObjectArg&& o) noexcept
      : path(std::move(o.path)), temporary(std::exchange(o.temporary, false)), exit(o.exit) {}
  ObjectArg& operator=(ObjectArg&&) = delete;
  ~ObjectArg() { Cleanup(); }
  void Cleanup() {
    if (!temporary) return;
    // Cleared before the removal, so an explicit Cleanup followed by the destructor deletes once.
    temporary = false;
    // The error_code form keeps a failed removal from throwing out of the destructor; the failure
    // itself is ignored.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

ObjectArg objectFromArgs(const std::string& verb, const std::vector<std::string>& args, const std::string& entry) {
  bool sources = false;
  // One .c or .h name is enough to treat the whole list as sources. For example, "a.bpf.o" alone
  // is a prebuilt object, while "a.c b.h" is compiled; two .o files match neither form and give
  // status 2.
  for (const auto& a : args) sources = sources || a.ends_with(".c") || a.ends_with(".h");
  if (!sources) {
    if (args.size() != 1) {
      err(fmt::format("{}: expected one prebuilt <object.bpf.o> or a set of source files\n", verb));
      return ObjectArg{"", false, 2};
    }
    return ObjectArg{args[0], false, -1};
  }
  auto files = readSourceFiles(args);
  if (!files) {
    err(fmt::format("{}: {}\n", verb, files.error().message()));
    return ObjectArg{"", false, 1};
  }
  std::string log;
  // The empty output path leaves the object in a temporary file, which is why the result below is
  // marked temporary.
  auto built = bpfbuild::Build(base::Context::Background(), *files, entry, "", "", &log);
  if (!built) {
    // For a compile error the useful text is the compiler's log; other failures carry their cause
    // in the error message.
    if (built.error().Is(bpfbuild::kCompileError)) {
      err(fmt::format("{}: compilation failed:\n{}\n", verb, log));
    } else {
      err(fmt::format("{}: {}\n", verb, built.error().message()));
    }
    return ObjectArg{"", false, 1};
  }
  // A build that succeeds can still have compiler output; it goes to stderr, apart from the result
  // on stdout.
  if (!built->compile_log.empty()) err(built->compile_log);
  out(fmt::format("compiled {} -> {}\n", listOf(built->units), built->object_path));
  return ObjectArg{built->object_path, true, -1};
}

// Reads and compiles the sources, then classifies the finished object, so the class reported is
// that of the file on disk. Nothing is loaded here, and the object is kept even when its path is a
// temporary one, since that path is the command's result.
int bpfBuild(const Args& args) {
  base::FlagSet fs("quorvance bpf build");
  std::string out_path, entry;
  bool json = false;
  fs.String(&out_path, "out", "", "write the compiled object here (default: a temp .bpf.o)");
  fs.String(&entry, "entry", "", "which .c is the entry compilation unit (default: deduce; the only .c, or link all)");
  fs.Bool(&json, "json", false, "emit the build result (summary, classification) as JSON");
  fs.ParseOrExit(args);
  if (fs.Args().empty()) {
    err("usage: quorvance bpf build [--out o.bpf.o] [--entry e.c] <file.c ...>\n");
    return 2;
  }
  auto files = readSourceFiles(fs.Args());
  if (!files) {
    err(fmt::format("build: {}\n", files.error().message()));
    return 1;
  }
  std::string log;
  auto built = bpfbuild::Build(base::Context::Background(), *files, entry, out_path, "", &log);
  if (!built) {
    if (built.error().Is(bpfbuild::kCompileError)) {
      err(fmt::format("build failed:\n{}\n", log));
    } else {
      err(fmt::format("build: {}\n", built.error().message()));
    }
    return 1;
  }
  // A failure here returns 1 although the compile succeeded; the message names the object, which
  // remains in place.
  auto report = bpfcap::Classify(built->object_path);
  if (!report) {
    err(fmt::format("build: classify {}: {}\n", built->object_path, report.error().message()));
    return 1;
  }
  if (json) {
    nlohmann::ordered_json j;
    j["object"] = built->object_path;
    j["units"] = built->units;
    j["linked"] = built->linked;
    j["summary"] = bpfcap::Summarize(*report);
    j["report"] = bpfcap::ToJSON(*report);
    // The replace handler substitutes invalid UTF-8 in names or reasons; the default handler would
    // throw instead. This branch returns before the compile log is written.
    out(j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return 0;
  }
  if (!built->compile_log.empty()) err(built->compile_log);
  out(fmt::format("built:   {}\n", built->object_path));
  out(fmt::format("units:   {} (linked: {})\n", listOf(built->units), built->linked ? "true" : "false"));
  out(fmt::format("summary: {}\n", bpfcap::Summarize(*report)));
  out(fmt::format("class:   {}\n\n", report->cls));
  programLines(*report, true);
  return 0;
}

int bpfClassify(const Args& args) {
  base::FlagSet fs("quorvance bpf classify");
  bool json = false;
  fs.Bool(&json, "json", false, "emit the classification as JSON");
  fs.ParseOrExit(args);
  if (fs.Args().size() != 1) {
    err("usage: quorvance bpf classify <object.bpf.o> [--json]\n");
    return 2;
  }
  auto report = bpfcap::Classify(fs.Args()[0]);
  if (!report) {
    err(fmt::format("classify: {}\n", report.error().message()));
    return 1;
  }
  if (json) {
    out(bpfcap::ToJSON(*report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return 0;
  }
  // kMutate selects the first wording; any other class value gets the second.
  out(fmt::format("object class: {}\n\n", report->cls == bpfcap::kMutate
                                               ? "mutate - can change the kernel, load needs a hardware tap"
                                               : "observe - read-only, safe to load without a tap"));
  programLines(*report, true);
  return 0;
}

// The kernel's trace pipe for the given number of seconds; the deadline ends
// the read even when nothing arrives.
void tailTracePipe(int64_t seconds) {
  // tracefs has its own mount point on newer systems and sits under debugfs on older ones. When
  // neither exists, the second path is tried and named in the error.
  std::string path = base::FileExists("/sys/kernel/tracing/trace_pipe") ? "/sys/kernel/tracing/trace_pipe"
                                                                         : "/sys/kernel/debug/tracing/trace_pipe";
  // A steady clock keeps changes of the wall clock from moving the deadline. A negative count is
  // raised to 0, so -5 returns on the first pass without reading.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(seconds, 0));
  // Non-blocking because the pipe's data is consumed by whoever reads it first: another reader may
  // empty it between poll and read, and a blocking read could then outlast the deadline.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err(fmt::format("(cannot read trace_pipe at {}: {}; the program is still attached)\n", path,
                    base::ErrnoText(errno)));
    // Waits out the full time anyway, so the program stays attached as long as it would with a
    // readable pipe.
    base::Context::Background().WaitUntil(deadline);
    return;
  }
  base::UniqueFd f(fd);
  std::string buf;
  char chunk[65536];
  while (true) {
    // Worked out anew on each pass, so neither data nor signals extend the run: with 10 seconds
    // asked and a line arriving at 4, the next poll waits about 6000 ms. Less than one millisecond
    // left rounds to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the timeout, a negative value a poll error other than an interruption; both end the
    // tail.
    if (n <= 0) return;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return;
    buf.append(chunk, static_cast<size_t>(r));
    size_t start = 0;
    // Prints complete lines and keeps the rest for the next read: "ab\ncd" prints "ab", sets start
    // to 3 and leaves "cd" in the buffer. An unfinished line still held at the deadline is not
    // printed.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      out("  " + buf.substr(start, nl - start) + "\n");
    }
    buf.erase(0, start);
    // Shows the lines as they arrive even when stdout is a pipe or a file.
    std::fflush(stdout);
    if (buf.size() >= 65536) return;  // a line longer than the tail takes
  }
}

// A load the gate refused loaded nothing: the command failed, and says so
// where a script looks.
int refused(const std::string& verb, const std::string& decision) {
  // Puts the summary and decision ahead of the refusal when both streams go to the same place.
  std::fflush(stdout);
  err(fmt::format("{}: refused by the load gate (decision: {}); nothing was loaded\n", verb, decision));
  return 1;
}

// Both verbs run the same steps up to Prepare and differ in what follows: load reports and closes
// what it holds, run attaches it. Returns between those steps need no clean-up of their own,
// because obj removes a compiled object when it is destroyed.
int bpfLoadOrRun(const Args& args, bool run) {
  std::string verb = run ? "run" : "load";
  base::FlagSet fs("quorvance bpf " + verb);
  std::string profile, entry;
  bool force = false;
  int64_t seconds = 10;
  fs.String(&profile, "profile", "",
            "path to a JSON profile that loosens the allow-nothing default (permits observe-class programs within a "
            "declared scope)");
  fs.String(&entry, "entry", "", "when passing source files, which .c is the entry compilation unit (default: deduce)");
  if (run) {
    fs.Bool(&force, "force", false,
            "bypass the gate (UNSAFE; stands in for an out-of-band authorization until the tap gates a mutate-class "
            "load)");
    fs.Int(&seconds, "seconds", 10, "keep the program(s) attached and stream bpf_printk output for this many seconds");
  } else {
    fs.Bool(&force, "force", false,
            "bypass the gate and load even a mutate-class object (UNSAFE; stands in for an out-of-band authorization "
            "until the hardware tap gates this)");
  }
  fs.ParseOrExit(args);
  if (fs.Args().empty()) {
    err(run ? "usage: quorvance bpf run [--profile p.json] [--entry e.c] [--seconds N] [--force] <object.bpf.o | "
              "file.c ...>\n"
            : "usage: quorvance bpf load [--profile p.json] [--entry e.c] [--force] <object.bpf.o | file.c ...>\n");
    return 2;
  }
  // Settled before any source is compiled, so an unreadable profile fails early.
  auto policy = bpfPolicyFrom(profile, force);
  if (!policy) {
    err(fmt::format("{}: {}\n", verb, policy.error().message()));
    return 1;
  }
  ObjectArg obj = objectFromArgs(verb, fs.Args(), entry);
  if (obj.exit >= 0) return obj.exit;
  auto prep = bpfload::Prepare(obj.path, *policy);
  if (!prep.status) {
    err(fmt::format("{}: {}\n", verb, prep.status.error().message()));
    return 1;
  }
  // Refers into prep, which therefore has to stay alive until the last use of res.
  auto& res = *prep.result;
  if (!run) {
    out(fmt::format("summary:  {}\n", bpfcap::Summarize(res.report)));
    out(fmt::format("class:    {}\n", res.cls));
    out(fmt::format("decision: {}\n", res.decision));
    out(fmt::format("note:     {}\n", res.note));
    if (!res.report.programs.empty()) {
      out("programs:\n");
      programLines(res.report, false);
    }
    // held is set when the gate let the load through. Closing it does not empty the handle, so the
    // return below can still use it to tell loaded from refused.
    if (res.held) {
      (void)res.held->Close();
      out("\n(held programs unloaded; persistent hold + tap-gated attach is the next step)\n");
    }
    obj.Cleanup();
    return res.held ? 0 : refused(verb, res.decision);
  }
  out(fmt::format("summary: {}\n", bpfcap::Summarize(res.report)));
  out(fmt::format("class: {}   decision: {}\n", res.cls, res.decision));
  if (!res.held) {
    out(res.note + "\n");
    obj.Cleanup();
    return refused(verb, res.decision);
  }
  auto att = res.held->Attach();
  if (!att) {
    err(fmt::format("attach: {}\n", att.error().message()));
    return 1;
  }
  out(fmt::format("attached + LIVE: {}  (streaming trace_pipe for {}s, then detach + unload)\n",
                  listOf(res.held->Programs()), seconds));
  // The tail can sit silent for the whole period, so the notice has to be out before it starts.
  std::fflush(stdout);
  tailTracePipe(seconds);
  // Said only once it is true: the links closed and the object unloaded.
  auto detached = (*att)->Detach();
  (void)res.held->Close();
  obj.Cleanup();
  // Tested only after the close and the file removal, so a failed detach still gets both before
  // the command returns 1.
  if (!detached) {
    err(fmt::format("detach: {}\n", detached.error().message()));
    return 1;
  }
  out("detached + unloaded.\n");
  return 0;
}

}  // namespace

// Missing and unknown subcommands print the usage to stderr with status 2; asking for help gives
// 0.
int RunBPF(const Args& args) {
  if (args.empty()) {
    err(kBpfUsage);
    return 2;
  }
  if (IsHelpWord(args[0])) {
    PrintUsage(kBpfUsage);
    return 0;
  }
  // libbpf's diagnostics go to the debug log: each failure is told once,
  // by this command's own message.
  bpfcap::RouteLibbpfLog();
  // Drops the subcommand word, so each handler's flag set sees only its own arguments.
  Args rest(args.begin() + 1, args.end());
  const std::string& sub = args[0];
  if (sub == "build") return bpfBuild(rest);
  if (sub == "classify") return bpfClassify(rest);
  if (sub == "load") return bpfLoadOrRun(rest, false);
  if (sub == "run") return bpfLoadOrRun(rest, true);
  err(fmt::format("unknown bpf subcommand: {}\n{}", sub, kBpfUsage));
  return 2;
}

}  // namespace quorvance::cmd
