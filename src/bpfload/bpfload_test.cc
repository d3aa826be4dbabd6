/*
 * Tests the load gate from its pure parts to the kernel. Decisions, glob matching, profile parsing
 * and section helpers are checked with tables and fixed inputs. Prepare is then run on compiled
 * fixtures to show that a refusal stops before loading, and that an allowed object is loaded, held
 * and attached as separate steps. The last test builds tiny programs by hand to check the map
 * ownership rule against ids the kernel assigns, so the later tests need the right to load eBPF.
 */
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

// Shared by two tests: the DenyAll policy and Prepare with a null policy must give the same note.
const char* kDenyAllNote =
    "deny-by-default: no profile is loaded, so nothing is permitted to load (bring-your-own-eBPF is allow-nothing "
    "until a profile loosens it)";

// Builds a report whose overall class is observe; with an empty list it stands for an object
// without programs.
Report observe(std::vector<ProgReport> progs) { return Report{"observe", std::move(progs)}; }
// The empty last field is the list of reasons, which the mutating report below fills in.
ProgReport prog(std::string name, std::string section, std::string type) {
  return ProgReport{name, section, type, "observe", {}};
}

// Each row pairs a profile and a report with the exact decision and note, since the note is what
// tells a user which rule refused the object.
TEST(Gate, Decide) {
  // The fields are name, observe, types, hooks and mutate, in that order.
  Profile readers{"trace-readers", true, {"kprobe", "tracepoint"}, {"kprobe/*", "tp/syscalls/*"}, false};
  // An empty type list puts no limit on types, and an empty name is shown as "profile" in the
  // note.
  Profile unnamed{"", true, {}, {"*"}, false};
  // Unlike an empty type list, an empty hook list admits no hook. A report without programs still
  // passes, as there is nothing to match against it.
  Profile no_hooks{"h", true, {}, {}, false};
  Profile mutator{"m", true, {"kprobe"}, {}, true};
  Profile closed{"c", false, {}, {"*"}, false};
  // Spelled with capitals and an underscore, yet it must match the classifier's "RawTracepoint".
  Profile raw{"r", true, {"RAW_TRACEPOINT"}, {"*"}, false};
  // The class of the whole report selects the mutate rules, whatever hooks and types the profile
  // lists.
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
  // With no profile in play, a mutating object is held for a tap and an observing one is allowed.
  // AllowAll lets even the mutating report through and says so in its note.
  EXPECT_EQ(CapabilityPolicy()(mutating).note, "mutate-class: held for a hardware tap");
  EXPECT_EQ(CapabilityPolicy()(observe({})).decision, "allow");
  EXPECT_EQ(DenyAll()(observe({})).note, kDenyAllNote);
  EXPECT_EQ(AllowAll()(mutating).note, "forced: capability gate bypassed (UNSAFE)");
}

// A star matches any run of characters, the empty run and slashes included; the rest is compared
// with case, over the whole text.
TEST(Gate, GlobMatch) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // "a*a" against "a" fails because the two literal letters cannot share one character, and
  // "kprobe" does not match "kprobe/x" because a pattern without a star is no prefix match.
  const std::vector<Case> cases = {
      {"kprobe/*", "kprobe/do_sys_openat2", true}, {"kprobe/*", "kprobe/", true},
      {"tp/*/sys_enter_*", "tp/syscalls/sys_enter_execve", true}, {"*", "anything/at/all", true},
      {"**", "x", true}, {"Kprobe/*", "kprobe/x", false}, {"kprobe", "kprobe", true},
      {"kprobe", "kprobe/x", false}, {"*/x", "a/b/x", true}, {"a*b*c", "abc", true}, {"a*b*c", "acb", false},
      {"a*a", "a", false}, {"", "", true}, {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // Types are compared without case or underscores: "trace_point" equals "TracePoint". A section
  // prefix such as "fentry" is not a type name, so it does not stand for Tracing.
  EXPECT_TRUE(TypeAllowed({"trace_point"}, "TracePoint"));
  EXPECT_TRUE(TypeAllowed({"tracing"}, "Tracing"));
  EXPECT_FALSE(TypeAllowed({"fentry"}, "Tracing"));
}

// Covers key case, an unknown key that is ignored, and input that must be refused instead of
// leaving fields at their defaults.
TEST(Gate, Profiles) {
  auto p = ParseProfile(R"({"NAME":"r","Observe":true,"types":["kprobe"],"hooks":["kprobe/*"],"other":1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "r");
  EXPECT_TRUE(p->observe);
  EXPECT_EQ(p->hooks, std::vector<std::string>{"kprobe/*"});
  // Covers values that are not objects, a cut-off object, and fields of the wrong type, down to a
  // number inside the hooks list.
  for (const char* bad : {"[]", "\"x\"", "{", R"({"observe":"yes"})", R"({"types":"kprobe"})", R"({"hooks":[1]})",
                          R"({"name":5})"}) {
    EXPECT_FALSE(ParseProfile(bad)) << bad;
  }
  base::TempDir dir;
  auto missing = LoadProfile(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read profile " + dir.Join("none.json") + ": "));
  // The file is readable and holds valid JSON, but an array is no profile, so the error must come
  // from parsing and not from reading.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("p.json"), "[1]"));
  auto bad = LoadProfile(dir.Join("p.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse profile " + dir.Join("p.json") + ": "));
}

TEST(Gate, Helpers) {
  // Sizes go up to the next power of two, at least 4096: 5000 gives 8192. 3000000000 would need
  // 2^32, which does not fit 32 bits, so it stops at 2^31.
  EXPECT_EQ(NormalizeRingbufSize(0), 4096u);
  EXPECT_EQ(NormalizeRingbufSize(1), 4096u);
  EXPECT_EQ(NormalizeRingbufSize(4096), 4096u);
  EXPECT_EQ(NormalizeRingbufSize(5000), 8192u);
  EXPECT_EQ(NormalizeRingbufSize(3000000000ull), 2147483648u);
  EXPECT_EQ(AfterFirstSlash("kprobe"), "kprobe");
  EXPECT_EQ(AfterFirstSlash("raw_tp/sched_switch"), "sched_switch");
  // Only the first two slashes split the section, so further ones stay in the name.
  auto tp = ParseTracepointSEC("tp/a/b/c");
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->first, "a");
  EXPECT_EQ(tp->second, "b/c");
  EXPECT_TRUE(ParseTracepointSEC("tracepoint/syscalls/sys_enter_openat"));
  // One form lacks the name; the next has both parts but the wrong prefix.
  EXPECT_FALSE(ParseTracepointSEC("tp/sched"));
  EXPECT_FALSE(ParseTracepointSEC("raw_tp/a/b"));
}

// A refusal is a result and not a failure: status is good, the decision and note are filled in,
// and held is null.
TEST(Gate, PrepareDecidesBeforeLoading) {
  base::TempDir dir;
  auto lsm = bpfcap::testing::CompileFixture(dir.path(), "lsm");
  // A null policy must act as DenyAll.
  auto none = Prepare(lsm, nullptr);
  ASSERT_TRUE(none.status);
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.result->decision, "deny");
  EXPECT_EQ(none.result->note, kDenyAllNote);
  EXPECT_FALSE(none.result->held);
  auto cap = Prepare(lsm, CapabilityPolicy());
  EXPECT_EQ(cap.result->decision, "hold-for-tap");
  EXPECT_FALSE(cap.result->held);
  // Even with AllowAll there is no decision here, because there is no report to decide on.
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
  // The policy's own note is kept and the outcome of the load is added after it.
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
  // Asks the kernel for the size it really used, not libbpf's copy of the declaration.
  ASSERT_EQ(bpf_obj_get_info_by_fd(fds[0], &info, &len), 0);
  EXPECT_EQ(info.max_entries, 4096u);
  // The child inherits the loaded object by fork, attaches and detaches its own links, and leaves
  // the parent's object to be closed below.
  EXPECT_EQ(bpfcap::testing::InTracefs([&]() -> std::string {
              auto att = r.result->held->Attach();
              if (!att) return att.error().message();
              if (!(*att)->Detach()) return "detach failed";
              return "";
            }),
            "");
  EXPECT_TRUE(r.result->held->Close());
}

// The object passes the verifier and is held; the missing attach route shows up only at Attach,
// whose error names the program, its section and its type.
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

// The policy decided before the load, so the decision stays "allow" although status carries the
// failure and nothing is held.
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

// The kernel's account of the maps a program took, against those its object
// declares: a map named any other way is refused whatever named it.
TEST(Gate, ProgramsUseOnlyTheirObjectsMaps) {
  // Array maps with 4-byte keys, 8-byte values and one entry; two are made so that one can play
  // the undeclared map.
  base::UniqueFd own(bpf_map_create(BPF_MAP_TYPE_ARRAY, "qv_own", 4, 8, 1, nullptr));
  base::UniqueFd other(bpf_map_create(BPF_MAP_TYPE_ARRAY, "qv_other", 4, 8, 1, nullptr));
  ASSERT_GE(own.get(), 0);
  ASSERT_GE(other.get(), 0);
  // Ids are assigned by the kernel at creation, so the expected message has to be built at run
  // time.
  auto idOf = [](int fd) {
    bpf_map_info info{};
    uint32_t len = sizeof info;
    EXPECT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
    return info.id;
  };
  // r1 = the map by descriptor (none: a constant); r0 = 0; exit.
  auto load = [](int map_fd) {
    // Loading a 64-bit immediate takes two instruction slots. Index 1 is its second half and stays
    // zero, so the next instruction starts at index 2.
    bpf_insn insns[4] = {};
    insns[0].code = BPF_LD | BPF_IMM | BPF_DW;
    insns[0].dst_reg = BPF_REG_1;
    // The source register field tells the kernel to read the immediate as a map descriptor; with 0
    // it is the plain number 7 and the program uses no map.
    insns[0].src_reg = map_fd >= 0 ? BPF_PSEUDO_MAP_FD : 0;
    insns[0].imm = map_fd >= 0 ? map_fd : 7;
    // Destination and immediate are left at zero, which makes this r0 = 0, the return value the
    // verifier requires before exit.
    insns[2].code = BPF_ALU64 | BPF_MOV | BPF_K;
    insns[3].code = BPF_JMP | BPF_EXIT;
    return bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "qv_maps", "GPL", insns, 4, nullptr);
  };
  base::UniqueFd uses_own(load(own.get())), uses_none(load(-1));
  ASSERT_GE(uses_own.get(), 0);
  ASSERT_GE(uses_none.get(), 0);
  const std::string foreign = "uses map id " + std::to_string(idOf(own.get())) + ", which its object does not declare";
  struct Case {
    std::string name;
    int prog;
    std::vector<int> declared;
    std::string error;  // empty: accepted
  };
  // The declared list may hold maps the program does not use, but each used one must be in it.
  // With no map used, an empty list is enough.
  const std::vector<Case> cases = {
      {"its own map", uses_own.get(), {own.get()}, ""},
      {"its own among others", uses_own.get(), {other.get(), own.get()}, ""},
      {"another map", uses_own.get(), {other.get()}, foreign},
      {"no map declared", uses_own.get(), {}, foreign},
      {"no map used", uses_none.get(), {}, ""},
  };
  for (const auto& c : cases) {
    auto st = UsesOnlyMaps(c.prog, c.declared);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvance::bpfload
