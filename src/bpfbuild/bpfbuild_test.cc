/*
 * Exercises the build pipeline and the program store from outside, running the real clang and
 * bpftool for most builds. Input checks, linking, compile refusals, time limits and gating are
 * each driven through Build or BuildAndGate, and Store is driven through one long save, list, get
 * and delete sequence whose steps build on each other. Several tests change TMPDIR or PATH, which
 * belong to the whole process, so these tests must not run in parallel threads.
 */
#include "bpfbuild/bpfbuild.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/fs.h"

namespace quorvance::bpfbuild {
namespace {

const char* kHeader = R"(#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
)";
// COMMON comes from common.h, so this unit compiles only when the file set supplies that header,
// which shows that staged headers are found.
const std::string kProbe = std::string(kHeader) + R"(#include "common.h"
SEC("kprobe/do_sys_openat2") int trace_open(void *ctx) { return COMMON; }
char LICENSE[] SEC("license") = "GPL";
)";
// Uses another section and function name than kProbe and leaves LICENSE to it, so the two units
// can be linked into one object.
const std::string kOther = std::string(kHeader) + R"(#include "common.h"
SEC("tp/syscalls/sys_enter_execve") int on_exec(void *ctx) { return COMMON; }
)";

// Points the temporary directory at a private one for the test's life, so
// that staging directories left behind can be counted.
class PrivateTmp {
 public:
  // The old value is taken before the body replaces it. An empty old_ stands for an unset
  // variable, and the destructor then unsets it again.
  PrivateTmp() : old_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
    // When the tests run as root, the tools have a uid of their own and must be able to pass
    // through this directory to reach their staging tree.
    chmod(dir_.path().c_str(), 01777);
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmp() {
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  base::TempDir dir_;
  std::string old_;
};

// bpfbuild-* entries of the temporary directory.
std::set<std::string> stagingDirs() {
  std::set<std::string> out;
  // temp_directory_path reads TMPDIR on each call, so this looks into the private directory while
  // a PrivateTmp lives.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    std::string n = e.path().filename().string();
    // Only directories count: an object written to a temporary file also starts with "bpfbuild-"
    // but belongs to the caller.
    if (n.starts_with("bpfbuild-") && e.is_directory()) out.insert(n);
  }
  return out;
}

TEST(Build, RefusesBadInputBeforeAnyTool) {
  std::vector<SourceFile> many;
  for (int i = 0; i < 3000; ++i) many.push_back({"f" + std::to_string(i) + ".c", ""});
  struct Case {
    std::string name;
    std::vector<SourceFile> files;
    std::string entry, arch, err;
  };
  // Build checks the count, the names, the entry and the architecture before it looks for clang,
  // so these cases need no compiler. The NUL case gives its length, 5, because a plain literal
  // would end at "a"; the message shows the NUL as "?". A name over 255 bytes is cut to 64 and an
  // ellipsis in the message.
  const std::vector<Case> cases = {
      {"none", {}, "", "", "no source files provided"},
      {"directory", {{"src/probe.c", ""}}, "", "",
       "source file name \"src/probe.c\" must be a bare base name (no directory)"},
      {"dot dot", {{"..", ""}}, "", "", "source file name \"..\" must be a bare base name (no directory)"},
      {"empty name", {{"", ""}}, "", "", "source file name \"\" must be a bare base name (no directory)"},
      {"NUL", {{std::string("a\0b.c", 5), ""}}, "", "",
       "source file name \"a?b.c\" must be a bare base name (no directory)"},
      {"4 KiB name", {{std::string(4096, 'a'), ""}}, "", "",
       "source file name \"" + std::string(64, 'a') + "…\" must be a bare base name (no directory)"},
      {"thousands", many, "", "", "too many source files (3000; at most 64)"},
      {"header entry", {{"a.c", ""}, {"common.h", ""}}, "common.h", "", "entry \"common.h\" is not a .c source file"},
      {"absent entry", {{"a.c", ""}}, "c.c", "", "entry \"c.c\" is not in the provided fileset"},
      {"headers only", {{"a.h", ""}, {"b.h", ""}}, "", "",
       "no .c source file in the fileset (got 2 file(s)); a build needs at least one .c compilation unit"},
      {"mips", {{"a.c", ""}}, "", "mips", "unsupported target arch \"mips\" for eBPF compilation"},
  };
  for (const auto& c : cases) {
    auto r = Build(base::Context::Background(), c.files, c.entry, "", c.arch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(Build, LinksSeveralUnitsOrCompilesTheEntry) {
  base::TempDir dir;
  PrivateTmp tmp;
  auto before = stagingDirs();
  std::vector<SourceFile> files = {{"a.c", kProbe}, {"b.c", kOther}, {"common.h", "#define COMMON 0\n"}};
  // With no entry, each .c file is a unit, in the order given; two units make Build run the link
  // step.
  auto linked = Build(base::Context::Background(), files, "", dir.Join("out.o"), "");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->units, (std::vector<std::string>{"a.c", "b.c"}));
  EXPECT_TRUE(linked->linked);
  EXPECT_EQ(linked->object_path, dir.Join("out.o"));
  auto rep = bpfcap::Classify(dir.Join("out.o"));
  ASSERT_TRUE(rep) << rep.error().message();
  // One program from each unit shows that the link kept both.
  EXPECT_EQ(rep->programs.size(), 2u);

  // Naming an entry compiles that unit alone, even though b.c is staged too. The empty output path
  // asks for a new temporary file, which the test has to remove.
  auto one = Build(base::Context::Background(), files, "a.c", "", "");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->units, std::vector<std::string>{"a.c"});
  EXPECT_FALSE(one->linked);
  EXPECT_TRUE(std::filesystem::path(one->object_path).filename().string().starts_with("bpfbuild-"));
  EXPECT_TRUE(one->object_path.ends_with(".bpf.o"));
  std::filesystem::remove(one->object_path);
  EXPECT_EQ(stagingDirs(), before);
}

TEST(Build, VmlinuxGeneratedWhenMentioned) {
  // The check is a plain text search, so even a comment that mentions the header counts. A
  // vmlinux.h among the sources takes precedence and nothing is generated.
  EXPECT_TRUE(NeedsVmlinux({{"a.c", "// no vmlinux.h here\n"}}));
  EXPECT_FALSE(NeedsVmlinux({{"a.c", "#include \"vmlinux.h\"\n"}, {"vmlinux.h", ""}}));
  EXPECT_FALSE(NeedsVmlinux({{"a.c", "int x;\n"}}));
  base::TempDir dir;
  std::string src = R"(#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
SEC("kprobe/do_unlinkat") int BPF_KPROBE(on_unlink, int dfd) { return 0; }
char LICENSE[] SEC("license") = "GPL";
)";
  // Needs bpftool and a kernel that exposes its BTF, since the header is generated from the
  // running kernel.
  auto r = Build(base::Context::Background(), {{"probe.c", src}}, "", dir.Join("p.o"), "");
  ASSERT_TRUE(r) << r.error().message();
}

TEST(Build, CompileFailuresAreBoundedAndReadNothingPrivate) {
  PrivateTmp tmp;
  auto before = stagingDirs();
  struct Case {
    std::string name, source;
    // Empty means that only the failure and a non-empty log are checked.
    std::string must_not_contain;
  };
  // This line is not valid C, so the build fails whether or not clang can read the file. Without
  // root the tools run as the caller and may read it, so that case looks for a byte the log is not
  // expected to hold.
  std::string secret = "quorvance-secret-line";
  base::TempDir dir;
  std::string secret_path = dir.Join("secret");
  ASSERT_TRUE(base::WriteFileAtomic(secret_path, secret + "\n", 0600));
  // The tools run unprivileged: a root-only file stays unread when the
  // caller is root.
  const std::vector<Case> cases = {
      {"syntax", "int main( {", ""},
      {"shadow", "#include \"/etc/shadow\"\n", "root:"},
      {"private file", "#include \"" + secret_path + "\"\n", geteuid() == 0 ? secret : std::string("\x01")},
      {"self include", "#include \"a.c\"\n", ""},
  };
  for (const auto& c : cases) {
    std::string log;
    auto r = Build(base::Context::Background(), {{"a.c", c.source}}, "", dir.Join("x.o"), "", &log);
    ASSERT_FALSE(r) << c.name;
    // The error's text carries the log, so the kind is tested with Is and not by comparing
    // messages.
    EXPECT_TRUE(r.error().Is(kCompileError)) << c.name << ": " << r.error().message();
    EXPECT_FALSE(log.empty()) << c.name;
    if (!c.must_not_contain.empty()) {
      EXPECT_EQ(log.find(c.must_not_contain), std::string::npos) << c.name << log;
    }
  }
  EXPECT_EQ(stagingDirs(), before);
}

TEST(Build, DeviceIncludeEnds) {
  PrivateTmp tmp;
  std::string log;
  // Either result is accepted: the point is that Build returns, held by the tool's memory, CPU and
  // time limits, and that its staging tree is gone.
  auto r = Build(base::Context::Background(), {{"a.c", "#include \"/dev/zero\"\n"}}, "", "", "", &log);
  if (r) std::filesystem::remove(r->object_path);
  EXPECT_TRUE(stagingDirs().empty());
}

// A tool that never ends is killed with its process group at the deadline.
TEST(Build, HangingToolIsKilledAtTheDeadline) {
  PrivateTmp tmp;
  base::TempDir bin;
  // The tools' own uid must be able to enter this directory to run the fake clang.
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  // Stands in for the compiler: it writes one line to the captured stderr, then sleeps well past
  // both the 2 second context and the 60 second tool limit. sleep is found through the fixed PATH
  // that runTool passes, not through the one set below.
  ASSERT_TRUE(base::WriteFileAtomic(bin.Join("clang"), "#!/bin/sh\necho started >&2\nsleep 300\n", 0755));
  std::string old_path = std::getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  // runTool takes the earlier of the context's deadline and its own limit, so 2 seconds applies
  // here.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  std::string log;
  auto r = Build(ctx, {{"a.c", "int x;"}}, "", "", "", &log);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would not find clang.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  // A killed tool has no exit status, so its run keeps -1 and counts as a compile refusal.
  EXPECT_TRUE(r.error().Is(kCompileError)) << r.error().message();
  EXPECT_NE(log.find("started"), std::string::npos) << log;
  EXPECT_NE(log.find("clang: stopped: the build's time limit was reached"), std::string::npos) << log;
  EXPECT_TRUE(stagingDirs().empty());
}

TEST(BuildAndGate, Outcomes) {
  base::TempDir dir;
  // The null policy is never consulted: a compile refusal returns before the gate.
  auto bad = BuildAndGate(base::Context::Background(), {{"a.c", "nope"}}, "", "", "", nullptr);
  ASSERT_TRUE(bad.status);
  ASSERT_TRUE(bad.outcome);
  EXPECT_FALSE(bad.outcome->compile_ok);
  EXPECT_NE(bad.outcome->compile_log.find("error"), std::string::npos);
  EXPECT_TRUE(bad.outcome->report.programs.empty());

  std::vector<SourceFile> files = {{"a.c", kProbe}, {"common.h", "#define COMMON 0\n"}};
  auto denied = BuildAndGate(base::Context::Background(), files, "", dir.Join("o.o"), "", bpfload::DenyAll());
  ASSERT_TRUE(denied.status) << denied.status.error().message();
  EXPECT_TRUE(denied.outcome->compile_ok);
  // A denial is a decision and not an error: status is good and the report is filled in, but no
  // program is held.
  EXPECT_EQ(denied.outcome->decision, "deny");
  EXPECT_EQ(denied.outcome->summary, "Probes the do_sys_openat2 kernel function.");
  EXPECT_FALSE(denied.outcome->held);
  EXPECT_TRUE(denied.outcome->note.starts_with("deny-by-default"));
}

std::vector<std::string> names(const std::vector<Meta>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.name);
  return out;
}

TEST(Store, SaveListGetDelete) {
  base::TempDir dir;
  Store s(dir.Join("bpf/programs"));
  // Nothing has been saved under this root yet; that is an empty list, not an error.
  auto empty = s.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Each operation has to refuse these names itself, since the name becomes a path under the root
  // and ".." would lead out of it. The last one holds a single backslash.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(s.Save(bad, {}, "", Meta{})) << bad;
    EXPECT_FALSE(s.Get(bad)) << bad;
    EXPECT_FALSE(s.Delete(bad)) << bad;
  }
  EXPECT_EQ(s.Save("", {}, "", {}).error().message(), "program name is empty");
  EXPECT_EQ(s.Save("..", {}, "", {}).error().message(), "program name \"..\" must be a single path segment");

  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("obj"), "OBJECT"));
  // The half second shows that fractions survive the trip through meta.json.
  base::Time t = *base::ParseRFC3339("2026-01-02T03:04:05.5Z");
  Meta m;
  m.built_at = t;
  m.cls = "observe";
  ASSERT_TRUE(s.Save("trace-open_2", {{"a.c", "A"}, {"b.h", "B"}}, dir.Join("obj"), m));
  EXPECT_EQ(*base::ReadFile(s.ObjectPath("trace-open_2")), "OBJECT");
  auto got = s.Get("trace-open_2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first.files, (std::vector<std::string>{"a.c", "b.h"}));
  EXPECT_EQ(got->second[1].data, "B");
  EXPECT_EQ(base::FormatRFC3339Nano(*got->first.built_at), "2026-01-02T03:04:05.5Z");
  std::string meta = *base::ReadFile(dir.Join("bpf/programs/trace-open_2/meta.json"));
  // The name comes from Save's argument, as m.name is empty, and units is null because units_null
  // starts out true.
  EXPECT_TRUE(meta.starts_with("{\n  \"name\": \"trace-open_2\",\n  \"units\": null,\n  \"files\": [")) << meta;
  EXPECT_FALSE(meta.ends_with("\n"));

  // A re-save without an object keeps the earlier one; no temporary file stays.
  ASSERT_TRUE(s.Save("trace-open_2", {{"c.c", "C"}}, "", Meta{}));
  EXPECT_EQ(*base::ReadFile(s.ObjectPath("trace-open_2")), "OBJECT");
  EXPECT_EQ(s.Get("trace-open_2")->first.files, std::vector<std::string>{"c.c"});
  // The Meta passed to the re-save had no build time, yet the stored record has one.
  EXPECT_TRUE(s.Get("trace-open_2")->first.built_at.has_value());
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Join("bpf"))) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }

  // Listed by the name the records carry.
  ASSERT_TRUE(s.Save("x", {}, "", Meta{}));
  // Overwriting the record makes its name differ from its directory: x now says "b" and, below, y
  // says "a".
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("bpf/programs/x/meta.json"), R"({"name":"b"})"));
  ASSERT_TRUE(s.Save("y", {}, "", Meta{}));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("bpf/programs/y/meta.json"), R"({"name":"a","extra":1})"));
  ASSERT_TRUE(base::MakeDirs(dir.Join("bpf/programs/broken"), 0750));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("bpf/programs/broken/meta.json"), "{"));
  // The result is ordered by recorded name, where directory order would put trace-open_2 first.
  // The unknown key in y is ignored, and the unreadable record in broken is left out without
  // failing the list.
  EXPECT_EQ(names(*s.List()), (std::vector<std::string>{"a", "b", "trace-open_2"}));

  // A source listed but missing is the file system's not-found error.
  std::filesystem::remove(dir.Join("bpf/programs/trace-open_2/src/c.c"));
  auto missing = s.Get("trace-open_2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist)) << missing.error().message();

  // Deleting a program that does not exist succeeds, so a delete can be repeated.
  EXPECT_TRUE(s.Delete("never-saved"));
  EXPECT_TRUE(s.Delete("trace-open_2"));
  EXPECT_FALSE(s.Get("trace-open_2"));
}

}  // namespace
}  // namespace quorvance::bpfbuild
