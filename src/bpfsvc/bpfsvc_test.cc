/*
 * Exercises Builder from outside, with real compiles and, in the last test, real kernel
 * attachment. The first tests cover what Build, Save, Load and the lookups return, and that the
 * temporary directory ends up empty. The next halts the compiler midway, lets a child process
 * under another uid try to tamper with the build's files, then releases it and checks what was
 * saved. The last feeds trace text through a socket pair and follows the numbered lines through
 * Trace and TracePoll across a reload, a delete and a detach.
 */
#include "bpfsvc/bpfsvc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "bpfcap/testing.h"

namespace quorvance::bpfsvc {
namespace {

namespace core = admin::core;
const base::Context kCtx = base::Context::Background();

const char* kTracepoint = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
SEC("tp/syscalls/sys_enter_execve") int on_exec(void *ctx) { bpf_printk("exec"); return 0; }
char LICENSE[] SEC("license") = "GPL";
)";
// The mutate-class sample: the tests expect it to compile and be saved, but to be held when
// loaded.
const char* kLSM = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
SEC("lsm/file_open") int deny_open(void *ctx) { return -1; }
char LICENSE[] SEC("license") = "GPL";
)";

// A line stream the test writes into through a pipe.
class PipeStream : public bpflines::LineStream {
 public:
  // Takes ownership of fd, which stays open until the destructor.
  explicit PipeStream(int fd) : fd_(fd) {}
  ~PipeStream() override { close(fd_); }
  // A result of 0 means end of stream, as with read itself.
  base::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r = read(fd_, buf, n);
    if (r < 0) return base::ErrnoError("read", errno);
    return static_cast<size_t>(r);
  }
  base::Status Close() override {
    // Shutting down wakes a Read blocked in another thread, while the descriptor number stays
    // reserved until the destructor, so it cannot be reused under that reader. This works on
    // sockets and not on pipes, hence the socket pair in Feeds.
    shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }

 private:
  int fd_;
};

// Opens a fresh socket pair per streamed Load; the test writes to the last.
struct Feeds {
  std::mutex mu;
  std::vector<int> writers;
  // The returned function keeps a pointer to this object, so a Feeds has to outlive the Builder
  // that uses it.
  OpenTrace Opener() {
    return [this](bpfload::Held&) -> base::Result<bpflines::Opened> {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Fail("socketpair");
      std::lock_guard l(mu);
      // The write end stays with Feeds, and the read end goes to the stream returned below.
      writers.push_back(sv[1]);
      return bpflines::Opened{"ringbuf", "", std::make_unique<PipeStream>(sv[0])};
    };
  }
  // Needs at least one earlier streamed Load, since back() on an empty vector is undefined. After
  // a reload the text goes to the new stream, not the replaced one.
  void Write(const std::string& s) {
    std::lock_guard l(mu);
    (void)!write(writers.back(), s.data(), s.size());
  }
  ~Feeds() {
    for (int fd : writers) close(fd);
  }
};

core::BpfFile file(std::string name, std::string data) { return core::BpfFile{std::move(name), std::move(data)}; }

// Points the temporary directory at a fresh one (searchable by all, as /tmp
// is) for the test's life.
class PrivateTmp {
 public:
  // dir_ is declared before old_ and so is created first, while TMPDIR still has its previous
  // value.
  PrivateTmp() : old_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
    chmod(dir_.path().c_str(), 01777);
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmp() {
    // A TMPDIR that was unset and one that was empty look the same here, and both end up unset.
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  base::TempDir dir_;
  std::string old_;
};

// Each name is followed by a space, so an empty result means an empty directory.
std::string entries(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out += e.path().filename().string() + " ";
  return out;
}

// What another local user tries on the files of a build in progress.
enum class Try { kWrite, kCreate, kUnlink, kRename, kChmod };
struct Attempt {
  std::string what;
  Try op;
  // The second path is used by kRename alone.
  std::string path, to;
};

// Makes each attempt as uid (and gid) in a child process; one '1' (it
// worked) or '0' per attempt.
std::string attemptAs(uid_t uid, const std::vector<Attempt>& attempts) {
  static const char kEvil[] = "SEC(\"kprobe/__x64_sys_getppid\") int evil(void *c) { return 0; }\n";
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid have to change before the uid: once the process has given up root it may no
    // longer change them.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    for (const auto& a : attempts) {
      bool ok = false;
      switch (a.op) {
        case Try::kWrite: {
          int fd = open(a.path.c_str(), O_WRONLY | O_TRUNC);
          // The minus one leaves out the terminating NUL of the array. The attempt counts only if
          // bytes were really written, not merely if the open succeeded.
          ok = fd >= 0 && write(fd, kEvil, sizeof kEvil - 1) > 0;
          break;
        }
        case Try::kCreate:
          // O_EXCL makes a file that already exists a failure, so a '1' means that a new one was
          // made.
          ok = open(a.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0;
          break;
        case Try::kUnlink:
          ok = unlink(a.path.c_str()) == 0;
          break;
        case Try::kRename:
          ok = rename(a.path.c_str(), a.to.c_str()) == 0;
          break;
        case Try::kChmod:
          ok = chmod(a.path.c_str(), 0777) == 0;
          break;
      }
      (void)!write(p[1], ok ? "1" : "0", 1);
    }
    // _exit skips the exit handlers and static destructors that the child copied from the test
    // process.
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop below would never see end of file
  // once the child exits.
  close(p[1]);
  std::string out;
  char c;
  while (read(p[0], &c, 1) == 1) out += c;
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return out;
}

// Reads lines from fd up to one "END", or gives up at the deadline.
std::vector<std::string> readUntilEnd(int fd, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::string buf;
  // The marker needs a newline before it, so an END on the very first line does not count. At the
  // deadline the function returns the complete lines received so far.
  while (buf.find("\nEND\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again even when nothing
    // arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  // Splits at newlines and drops an unfinished last line.
  for (size_t start = 0, nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buf.substr(start, nl - start));
  }
  return lines;
}

TEST(BpfService, BuildAndSaveOutcomes) {
  base::TempDir dir;
  Builder b(dir.Join("programs"), nullptr);
  // A profile text of nothing but white space is treated as no profile: the program still compiles
  // and is reported, with the deny-by-default verdict.
  auto denied = b.Build(kCtx, core::BpfBuildParams{{file("t.c", kTracepoint)}, "", "", "  \n"});
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_TRUE(denied->compile_ok);
  EXPECT_EQ(denied->decision, "deny");
  EXPECT_TRUE(denied->note.starts_with("deny-by-default: no profile is loaded"));
  EXPECT_EQ(denied->programs.size(), 1u);

  // A malformed profile is an error of the call, whereas source that does not compile, below, is a
  // successful call with compile_ok false and the log filled in.
  auto bad_profile = b.Build(kCtx, core::BpfBuildParams{{file("t.c", kTracepoint)}, "", "", "{nope"});
  ASSERT_FALSE(bad_profile);
  EXPECT_TRUE(bad_profile.error().message().starts_with("parse profile JSON: ")) << bad_profile.error().message();

  auto broken = b.Build(kCtx, core::BpfBuildParams{{file("t.c", "int x = ;")}, "", "", ""});
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->compile_ok);
  EXPECT_NE(broken->compile_log.find("error"), std::string::npos);
  EXPECT_TRUE(broken->programs.empty());
  auto unsaved = b.Save(kCtx, core::BpfSaveParams{"broken", {file("t.c", "int x = ;")}, "", "", ""});
  ASSERT_TRUE(unsaved);
  EXPECT_FALSE(unsaved->saved);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("programs/broken")));

  // A mutate-class program is saved under deny-all with its decision.
  auto saved = b.Save(kCtx, core::BpfSaveParams{"denier", {file("l.c", kLSM)}, "", "", ""});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->saved);
  EXPECT_EQ(saved->build.cls, "mutate");
  // The verdict at load differs from the one saved: the expected note is the text CapabilityPolicy
  // gives a mutate-class report. The Get below still shows the saved "deny".
  auto load = b.Load(kCtx, core::BpfLoadParams{"denier", true});
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_FALSE(load->attached);
  EXPECT_EQ(load->decision, "hold-for-tap");
  EXPECT_EQ(load->note, "mutate-class: held for a hardware tap");
  EXPECT_EQ(b.Live(kCtx)->total, 0);

  auto got = b.Get(kCtx, core::BpfGetParams{"denier"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->files.at(0).data, kLSM);
  EXPECT_EQ(got->decision, "deny");
  // A well-formed name that is not in the store is a normal answer with found false. The malformed
  // names further down are errors.
  auto never = b.Get(kCtx, core::BpfGetParams{"never"});
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->found);
  EXPECT_EQ(never->name, "never");
  auto list = b.List(kCtx);
  ASSERT_EQ(list->total, 1);
  // For example, "2024-01-02T03:04:05Z" has 20 characters; fractions of a second would make it
  // longer.
  EXPECT_EQ(list->programs[0].built_at.size(), 20u);  // whole seconds, "Z"

  for (const char* bad : {"..", "a/b", ""}) {
    EXPECT_FALSE(b.Load(kCtx, core::BpfLoadParams{bad, false})) << bad;
    EXPECT_FALSE(b.Get(kCtx, core::BpfGetParams{bad})) << bad;
    EXPECT_FALSE(b.Delete(kCtx, core::BpfDeleteParams{bad})) << bad;
  }
  // Detaching or tracing a program that is not live is no error; the result just says so.
  auto gone = b.Detach(kCtx, core::BpfDetachParams{"not-live"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->detached);
  auto trace = b.Trace(kCtx, core::BpfTraceParams{"not-live", 0});
  EXPECT_FALSE(trace->streaming);
  EXPECT_TRUE(trace->lines.empty());
  EXPECT_EQ(trace->latest, 0);
}

// Neither a refused nor a successful Build or Save leaves anything in the
// temporary directory: no staging tree, no object file.
TEST(BpfService, BuildsLeaveNothingInTheTemporaryDirectory) {
  // Created before PrivateTmp switches TMPDIR, so the store's own directory is not among the
  // entries checked below.
  base::TempDir dir;
  PrivateTmp tmp;
  Builder b(dir.Join("programs"), nullptr);
  struct Case {
    std::string name;
    std::function<bool()> run;
  };
  // False both when the call fails and when the compiler refuses the source.
  auto compiled = [&](std::vector<core::BpfFile> files) {
    auto r = b.Build(kCtx, {std::move(files), "", "", ""});
    return r && r->compile_ok;
  };
  auto saves = [&](std::vector<core::BpfFile> files) {
    auto r = b.Save(kCtx, {"execs", std::move(files), "", "", ""});
    return r && r->saved;
  };
  // The case with two units has a good one first, so an object may already exist when the second
  // is refused. All cases share one temporary directory, so anything left behind would show up in
  // the later ones too.
  const std::vector<Case> cases = {
      {"refused build", [&] { return !compiled({file("t.c", "int x = ;")}); }},
      {"refused save", [&] { return !saves({file("t.c", "int x = ;")}); }},
      {"refused second unit", [&] { return !compiled({file("t.c", kTracepoint), file("u.c", "int y = ;")}); }},
      {"build", [&] { return compiled({file("t.c", kTracepoint)}); }},
      {"save", [&] { return saves({file("t.c", kTracepoint)}); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.run()) << c.name;
    EXPECT_EQ(entries(tmp.path()), "") << c.name;
  }
}

// While the compiler runs, another local user (here the shared "nobody")
// finds nothing of the build it can write, remove or rename, the sources are
// root's and read-only to the tools, and the tools' own uid is no one
// else's; what is saved is the operator's program.
TEST(BpfService, AnotherUserCannotRewriteABuildInProgress) {
  if (geteuid() != 0) GTEST_SKIP() << "the tools change identity only when the caller is root";
  std::string real_clang = base::LookPath("clang");
  if (real_clang.empty()) GTEST_SKIP() << "no clang";
  base::TempDir store;
  PrivateTmp tmp;
  // The stand-in compiler tells its arguments and waits for the go ahead
  // before it hands over to the real one.
  base::TempDir meet, bin;
  // Open to everyone, because the tools' uid and the other user both have to work in here. The
  // directory holding the script stays writable by its owner alone.
  ASSERT_EQ(chmod(meet.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  for (const char* f : {"ready", "go"}) {
    ASSERT_EQ(mkfifo(meet.Join(f).c_str(), 0600), 0);
    // The mode given to mkfifo is cut down by the umask; chmod sets it exactly.
    ASSERT_EQ(chmod(meet.Join(f).c_str(), 0666), 0);
  }
  // The script writes its uid, then one argument per line, then END, and blocks on the "go" pipe.
  // Until that is answered the build's files stay in place to be examined.
  ASSERT_TRUE(base::WriteFileAtomic(bin.Join("clang"),
                                    "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo END; } > " +
                                        meet.Join("ready") + "\nread go < " + meet.Join("go") + "\nexec " + real_clang +
                                        " \"$@\"\n",
                                    0755));
  // Opened read-write, so neither end waits for the other.
  base::UniqueFd ready(open(meet.Join("ready").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  base::UniqueFd go(open(meet.Join("go").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(ready.get(), 0);
  ASSERT_GE(go.get(), 0);

  std::string old_path = std::getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  Builder b(store.Join("programs"), nullptr);
  // Starts as an error so that a Save that never ran cannot pass. The thread assigns it, and it is
  // read only after the join.
  base::Result<core::BpfSaveResult> saved = base::Fail("not run");
  // Save blocks until the script is released, so it needs a thread of its own.
  std::jthread build([&] { saved = b.Save(kCtx, {"execs", {file("prog.c", kTracepoint)}, "", "", ""}); });
  auto said = readUntilEnd(ready.get(), std::chrono::seconds(60));

  // The arguments: uid, clang's list (…, "-I" staging sources, "-c", unit, "-o", object), END.
  std::string tool_uid, src, unit, obj;
  // The 14 lines are the uid, 12 arguments and END. Index 8 is the joined "-I" option, whose first
  // two characters are cut off, 10 the unit and 12 the object. With any other shape the strings
  // stay empty, the attempts are skipped, and the test fails after the join.
  if (said.size() == 14 && said.back() == "END") {
    tool_uid = said[0];
    src = said[8].substr(2);
    unit = said[10];
    obj = said[12];
  }
  std::string root = base::DirName(src), out = base::DirName(obj);
  std::string results;
  std::vector<Attempt> attempts;
  if (!unit.empty()) {
    // The first attempt is meant to succeed. It shows that the child can act at all, so that the
    // zeros after it mean refusal and not a broken helper.
    attempts = {
        {"where it may (control)", Try::kCreate, meet.Join("was-here")},
        {"rewrite the source", Try::kWrite, unit},
        {"remove the source", Try::kUnlink, unit},
        {"add a header", Try::kCreate, src + "/bpf_helpers.h"},
        {"plant the object", Try::kCreate, obj},
        {"add to the tools' directory", Try::kCreate, out + "/x"},
        {"move the sources away", Try::kRename, src, meet.Join("src")},
        {"move the tools' directory away", Try::kRename, out, meet.Join("out")},
        {"move the staging tree away", Try::kRename, root, meet.Join("tree")},
        {"open the staging tree", Try::kChmod, root},
    };
    results = attemptAs(65534, attempts);
  }
  // Owner and mode of each part of the tree, as root sees it mid-build.
  auto owned = [](const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::string("missing");
    return fmt::format("{} {:o}", st.st_uid, st.st_mode & 07777);
  };
  // Taken before the script is released, because the tree is gone once the build ends.
  std::string tree = unit.empty() ? "" : owned(root) + ", " + owned(src) + ", " + owned(unit) + ", " + owned(out);
  // The build goes on whatever happened above, and is joined before judging.
  (void)!write(go.get(), "go\n", 3);
  // An assertion that returned before the release would leave the jthread destructor waiting for a
  // compiler that is still blocked.
  build.join();
  // Restored only after the join, so the environment does not change under the running build.
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_FALSE(unit.empty()) << "the compiler never started";
  EXPECT_NE(tool_uid, "0");
  EXPECT_NE(tool_uid, "65534");
  // A find result of 0 makes this a prefix test.
  EXPECT_EQ(root.find(tmp.path() + "/bpfbuild-"), 0u) << root;
  // In order: the staging tree, the sources, the unit and the tools' directory. The first three
  // belong to root with no write bit for the group and nothing for others. The last is the one
  // part the tools' uid owns.
  EXPECT_EQ(tree, fmt::format("0 710, 0 750, 0 440, {} 700", tool_uid));
  ASSERT_EQ(results.size(), attempts.size());
  EXPECT_EQ(results[0], '1') << attempts[0].what;
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_EQ(results[i], '0') << attempts[i].what;

  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->saved) << saved->build.compile_log;
  ASSERT_EQ(saved->build.programs.size(), 1u);
  EXPECT_EQ(saved->build.programs[0].name, "on_exec");
  // Classifies the object in the store itself, so a swapped file would show even if the returned
  // result looked right.
  auto report = bpfcap::Classify(b.store().ObjectPath("execs"));
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->programs.size(), 1u);
  EXPECT_EQ(report->programs[0].name, "on_exec");
  EXPECT_EQ(report->programs[0].section, "tp/syscalls/sys_enter_execve");
  EXPECT_EQ(b.Get(kCtx, {"execs"})->files.at(0).data, kTracepoint);
  // meet and bin were created after TMPDIR was switched, so they live here too and are the only
  // entries expected.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_TRUE(e.path() == meet.path() || e.path() == bin.path()) << e.path();
  }
}

// Loading attaches in the kernel: run inside a mount namespace with tracefs.
TEST(BpfService, LiveProgramsAndTheirTraces) {
  base::TempDir dir;
  // The body returns a string, empty for success, so each failed step returns its own message
  // instead of using an assertion. The comparison with "" then prints it.
  EXPECT_EQ(bpfcap::testing::InTracefs([&]() -> std::string {
              // Declared before the Builder and so destroyed after it, as the opener needs.
              Feeds feeds;
              Builder b(dir.Join("programs"), feeds.Opener());
              auto saved = b.Save(kCtx, core::BpfSaveParams{"execs", {file("t.c", kTracepoint)}, "", "", ""});
              if (!saved || !saved->saved) return "save failed";
              auto l1 = b.Load(kCtx, core::BpfLoadParams{"execs", true});
              if (!l1) return "load: " + l1.error().message();
              if (!l1->attached || l1->note != "attached + live: [on_exec]" || l1->source != "ringbuf") {
                return "load result: " + l1->note;
              }
              std::string many;
              // Each round adds a text line ending in "\r\n", a line of spaces and an empty line.
              // Of these 1800 lines only 600 may be numbered: blank ones use up no number, and the
              // "\r" is removed.
              for (int i = 1; i <= 600; ++i) many += "line " + std::to_string(i) + "\r\n   \n\n";
              feeds.Write(many);
              // Lines are picked up asynchronously, so the test waits for the latest number before
              // it looks at the contents.
              if (!base::testing::Eventually([&] { return b.Trace(kCtx, {"execs", 0})->latest == 600; })) {
                return "600 lines never arrived";
              }
              auto t = *b.Trace(kCtx, {"execs", 0});
              // The buffer keeps kTraceLines, which is 500: of 600 lines the first 100 are
              // dropped, so the oldest one kept is number 101.
              if (t.lines.size() != 500 || t.lines.front().seq != 101 || t.lines.front().text != "line 101") {
                return "kept: " + std::to_string(t.lines.size()) + " first " + t.lines.front().text;
              }
              if (!b.Trace(kCtx, {"execs", 600})->lines.empty()) return "since 600 gave lines";
              // With no cursor the program counts from 0, so every kept line comes back, along
              // with 600 as the next cursor.
              auto poll = b.TracePoll({});
              if (poll.lines.size() != 500 || poll.next["execs"] != 600) return "poll";
              feeds.Write("one more\n");
              // Passing the returned cursors back gives just the new line, number 601. They are
              // not updated between tries, so repeated polls see the same line.
              if (!base::testing::Eventually([&] { return b.TracePoll(poll.next).lines.size() == 1; })) return "poll again";

              // A reload keeps one entry, and its trace counts from 1 again.
              auto l2 = b.Load(kCtx, core::BpfLoadParams{"execs", true});
              if (!l2 || !l2->attached) return "reload";
              if (b.Live(kCtx)->total != 1) return "two live entries";
              // This goes to the socket pair opened by the reload, which is now the last writer.
              feeds.Write("fresh\n");
              if (!base::testing::Eventually([&] { return b.Trace(kCtx, {"execs", 0})->latest == 1; })) {
                return "the reloaded trace did not restart at 1";
              }
              // Delete leaves the live program; Detach ends it.
              if (!b.Delete(kCtx, {"execs"})) return "delete";
              if (b.List(kCtx)->total != 0 || b.Live(kCtx)->total != 1) return "delete touched live";
              // Detach works on the live entry alone, so it still succeeds with the saved program
              // gone.
              auto d = b.Detach(kCtx, {"execs"});
              if (!d || !d->detached || b.Live(kCtx)->total != 0) return "detach";
              return "";
            }),
            "");
}

}  // namespace
}  // namespace quorvance::bpfsvc
