#include "bpfload/bpfload.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "bpfcap/testing.h"

namespace quorvance::bpfload {
namespace {

using bpfcap::ProgReport;
using bpfcap::Report;

const char* kDenyAllNote =
    "deny-by-default: no profile is loaded, so nothing is permitted to load (bring-your-own-eBPF is allow-nothing "
    "until a profile loosens it)";

Report observe(std::vector<ProgReport> progs) { return Report{"observe", std::move(progs)}; }
ProgReport prog(std::string name, std::string section, std::string type) {
  return ProgReport{name, section, type, "observe", {}};
}

TEST(Gate, Decide) {
  Profile readers{"trace-readers", true, {"kprobe", "tracepoint"}, {"kprobe/*", "tp/syscalls/*"}, false};
  Profile unnamed{"", true, {}, {"*"}, false};
  Profile no_hooks{"h", true, {}, {}, false};
  Profile mutator{"m", true, {"kprobe"}, {}, true};
  Profile closed{"c", false, {}, {"*"}, false};
  Profile raw{"r", true, {"RAW_TRACEPOINT"}, {"*"}, false};
  Report mutating{"mutate", {ProgReport{"x", "xdp", "XDP", "mutate", {"r"}}}};
  struct Case {
    std::string name;
    const Profile* p;
    Report r;
    std::string decision, note;
  };
  const std::vector<Case> cases = {
      {"no profile", nullptr, observe({}), "deny", "deny-by-default: no profile"},
      {"within", &readers, observe({prog("k", "kprobe/do_sys_openat2", "Kprobe"), prog("t", "tp/syscalls/sys_enter_execve", "TracePoint")}),
       "allow", "observe-class within \"trace-readers\""},
      {"wrong type", &readers, observe({prog("r", "raw_tp/x", "RawTracepoint")}), "deny",
       "program \"r\" (type RawTracepoint) is not in \"trace-readers\"'s allowed types [kprobe tracepoint]"},
      {"outside hooks", &readers, observe({prog("k", "kprobe2/x", "Kprobe")}), "deny",
       "program \"k\" hook \"kprobe2/x\" is outside \"trace-readers\"'s allowed hooks [kprobe/* tp/syscalls/*]"},
      {"unnamed", &unnamed, observe({prog("k", "kprobe/x", "Kprobe")}), "allow", "observe-class within \"profile\""},
      {"empty hooks", &no_hooks, observe({prog("k", "kprobe/x", "Kprobe")}), "deny",
       "program \"k\" hook \"kprobe/x\" is outside \"h\"'s allowed hooks []"},
      {"empty hooks, no programs", &no_hooks, observe({}), "allow", "observe-class within \"h\""},
      {"mutate permitted", &mutator, mutating, "hold-for-tap",
       "mutate-class: \"m\" permits requesting a tap; held for hardware approval (a file never auto-loads a mutator)"},
      {"mutate refused", &readers, mutating, "deny",
       "mutate-class denied: \"trace-readers\" does not permit programs that can change the kernel or write the "
       "machine"},
      {"observe off", &closed, observe({}), "deny", "observe denied: \"c\" does not enable observe-class loading"},
      {"type spelling", &raw, observe({prog("r", "raw_tp/x", "RawTracepoint")}), "allow", "observe-class within \"r\""},
  };
  for (const auto& c : cases) {
    Verdict v = Decide(c.p, c.r);
    EXPECT_EQ(v.decision, c.decision) << c.name;
    EXPECT_EQ(v.note, c.note) << c.name;
  }
  EXPECT_EQ(CapabilityPolicy()(mutating).note, "mutate-class: held for a hardware tap");
  EXPECT_EQ(CapabilityPolicy()(observe({})).decision, "allow");
  EXPECT_EQ(DenyAll()(observe({})).note, kDenyAllNote);
  EXPECT_EQ(AllowAll()(mutating).note, "forced: capability gate bypassed (UNSAFE)");
}

TEST(Gate, GlobMatch) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"kprobe/*", "kprobe/do_sys_openat2", true}, {"kprobe/*", "kprobe/", true},
      {"tp/*/sys_enter_*", "tp/syscalls/sys_enter_execve", true}, {"*", "anything/at/all", true},
      {"**", "x", true}, {"Kprobe/*", "kprobe/x", false}, {"kprobe", "kprobe", true},
      {"kprobe", "kprobe/x", false}, {"*/x", "a/b/x", true}, {"a*b*c", "abc", true}, {"a*b*c", "acb", false},
      {"a*a", "a", false}, {"", "", true}, {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  EXPECT_TRUE(TypeAllowed({"trace_point"}, "TracePoint"));
  EXPECT_TRUE(TypeAllowed({"tracing"}, "Tracing"));
  EXPECT_FALSE(TypeAllowed({"fentry"}, "Tracing"));
}

TEST(Gate, Profiles) {
  auto p = ParseProfile(R"({"NAME":"r","Observe":true,"types":["kprobe"],"hooks":["kprobe/*"],"other":1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "r");
  EXPECT_TRUE(p->observe);
  EXPECT_EQ(p->hooks, std::vector<std::string>{"kprobe/*"});
  for (const char* bad : {"[]", "\"x\"", "{", R"({"observe":"yes"})", R"({"types":"kprobe"})", R"({"hooks":[1]})",
                          R"({"name":5})"}) {
    EXPECT_FALSE(ParseProfile(bad)) << bad;
  }
  base::TempDir dir;
  auto missing = LoadProfile(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read profile " + dir.Join("none.json") + ": "));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("p.json"), "[1]"));
  auto bad = LoadProfile(dir.Join("p.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse profile " + dir.Join("p.json") + ": "));
}

TEST(Gate, Helpers) {
  EXPECT_EQ(NormalizeRingbufSize(0), 4096u);
  EXPECT_EQ(NormalizeRingbufSize(1), 4096u);
  EXPECT_EQ(NormalizeRingbufSize(4096), 4096u);
  EXPECT_EQ(NormalizeRingbufSize(5000), 8192u);
  EXPECT_EQ(NormalizeRingbufSize(3000000000ull), 2147483648u);
  EXPECT_EQ(AfterFirstSlash("kprobe"), "kprobe");
  EXPECT_EQ(AfterFirstSlash("raw_tp/sched_switch"), "sched_switch");
  auto tp = ParseTracepointSEC("tp/a/b/c");
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->first, "a");
  EXPECT_EQ(tp->second, "b/c");
  EXPECT_TRUE(ParseTracepointSEC("tracepoint/syscalls/sys_enter_openat"));
  EXPECT_FALSE(ParseTracepointSEC("tp/sched"));
  EXPECT_FALSE(ParseTracepointSEC("raw_tp/a/b"));
}

TEST(Gate, PrepareDecidesBeforeLoading) {
  base::TempDir dir;
  auto lsm = bpfcap::testing::CompileFixture(dir.path(), "lsm");
  auto none = Prepare(lsm, nullptr);
  ASSERT_TRUE(none.status);
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.result->decision, "deny");
  EXPECT_EQ(none.result->note, kDenyAllNote);
  EXPECT_FALSE(none.result->held);
  auto cap = Prepare(lsm, CapabilityPolicy());
  EXPECT_EQ(cap.result->decision, "hold-for-tap");
  EXPECT_FALSE(cap.result->held);
  auto unread = Prepare(dir.Join("missing.o"), AllowAll());
  EXPECT_FALSE(unread.result);
  EXPECT_FALSE(unread.status);
}

// The kernel parts: loading needs CAP_BPF and a kernel that takes the program.
TEST(Gate, LoadsHeldAndAttaches) {
  base::TempDir dir;
  auto r = Prepare(bpfcap::testing::CompileFixture(dir.path(), "ringbuf"), AllowAll());
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.result->held);
  EXPECT_EQ(r.result->note,
            "forced: capability gate bypassed (UNSAFE) — loaded + verifier-checked, held inert (NOT attached): 1 "
            "program(s)");
  // A ring buffer declared with one byte is created with a page.
  auto* rb = dynamic_cast<RingbufLister*>(r.result->held.get());
  ASSERT_TRUE(rb);
  auto fds = rb->Ringbufs();
  ASSERT_EQ(fds.size(), 1u);
  bpf_map_info info{};
  uint32_t len = sizeof info;
  ASSERT_EQ(bpf_obj_get_info_by_fd(fds[0], &info, &len), 0);
  EXPECT_EQ(info.max_entries, 4096u);
  EXPECT_EQ(bpfcap::testing::InTracefs([&]() -> std::string {
              auto att = r.result->held->Attach();
              if (!att) return att.error().message();
              if (!(*att)->Detach()) return "detach failed";
              return "";
            }),
            "");
  EXPECT_TRUE(r.result->held->Close());
}

TEST(Gate, UnwiredTypeAttachesNothing) {
  base::TempDir dir;
  auto r = Prepare(bpfcap::testing::CompileFixture(dir.path(), "xdp_redirect"), AllowAll());
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto att = r.result->held->Attach();
  ASSERT_FALSE(att);
  EXPECT_EQ(att.error().message(),
            "attach bounce (xdp): attach not wired for program type XDP (observe types: "
            "tracepoint/kprobe/raw_tracepoint/fentry)");
}

TEST(Gate, VerifierRejectionCarriesTheLog) {
  base::TempDir dir;
  auto r = Prepare(bpfcap::testing::CompileFixture(dir.path(), "rejected"), AllowAll());
  ASSERT_FALSE(r.status);
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(r.result->held);
  EXPECT_EQ(r.result->decision, "allow");
  const std::string& m = r.status.error().message();
  EXPECT_TRUE(m.starts_with("verifier rejected the object:\n")) << m;
  EXPECT_NE(m.find("invalid mem access"), std::string::npos) << m;
}

}  // namespace
}  // namespace quorvance::bpfload
