/*
 * Checks the classifier at three levels: compiled fixtures go through Classify, hand-built specs
 * and reports through ClassifySpec and Summarize, and generated ELF bytes through ElfCode. The
 * refusal tests start from the bytes of a good object, change or cut them, write the result to a
 * temporary directory and expect an error that starts with "parse" and the path. Expected reasons
 * and summaries are compared as whole strings, so a change of wording in the classifier has to be
 * made here too. The tests share no changing state and can run in any order.
 */
#include "bpfcap/bpfcap.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/fs.h"
#include "bpfcap/link.h"
#include "bpfcap/synthetic.h"
#include "bpfcap/testing.h"

namespace quorvance::bpfcap {
namespace {

// The reason expected of four programs in the reach fixture, which get to the same helper by
// different routes.
const std::string kSignal = "calls FnSendSignal (sends a signal to a process)";

// Runs each fixture from source to report and summary. Programs are compared by position, so the
// expected ones must be listed in name order, as the report gives them.
TEST(Classify, Fixtures) {
  base::TempDir dir;
  struct Prog {
    std::string name, section, type, cls;
    std::vector<std::string> reasons;
  };
  struct Case {
    std::string fixture, cls, summary;
    std::vector<Prog> progs;
  };
  // One mutating program makes the whole object mutate: reach expects that class although its
  // program quiet is observe. An object without programs is observe. In write_user three reasons
  // yield only two phrases in the summary.
  const std::vector<Case> cases = {
      {"lsm", "mutate", "Hooks the file_open LSM security checkpoint and can deny the operation.",
       {{"deny_open", "lsm/file_open", "LSM", "mutate", {"an LSM hook that can return a deny verdict"}}}},
      {"xdp_redirect", "mutate", "Processes packets at the XDP hook and can drop or redirect packets and can redirects a packet via a map.",
       {{"bounce", "xdp", "XDP", "mutate",
         {"an XDP program that can drop or redirect packets", "calls FnRedirectMap (redirects a packet via a map)"}}}},
      {"kprobe", "observe",
       "2 programs: traces the sys_enter_execve tracepoint; probes the do_sys_openat2 kernel function.",
       {{"on_exec", "tp/syscalls/sys_enter_execve", "TracePoint", "observe", {}},
        {"trace_open", "kprobe/do_sys_openat2", "Kprobe", "observe", {}}}},
      {"kretprobe", "observe", "Probes the return of the do_exit kernel function.",
       {{"exit_ret", "kretprobe/do_exit", "Kprobe", "observe", {}}}},
      {"empty", "observe", "Empty object: no eBPF programs.", {}},
      {"ringbuf", "observe", "Traces the sys_enter_execve tracepoint.",
       {{"exec_event", "tp/syscalls/sys_enter_execve", "TracePoint", "observe", {}}}},
      // A modify-return hook overrides the hooked function's result.
      {"fmod_ret", "mutate",
       "Attaches a BTF tracing hook on security_file_open and a modify-return hook that can override a kernel "
       "function's return value.",
       {{"block_open", "fmod_ret/security_file_open", "Tracing", "mutate",
         {"a modify-return hook that can override a kernel function's return value"}}}},
      {"write_user", "mutate",
       "Probes the do_sys_openat2 kernel function and can write user memory and can send signals.",
       {{"poke", "kprobe/do_sys_openat2", "Kprobe", "mutate",
         {"calls FnProbeWriteUser (writes user memory)", "calls FnSendSignal (sends a signal to a process)",
          "calls FnSendSignalThread (sends a signal to a thread)"}}}},
      // The code the loader joins to a program is classified with it: a
      // sub-program, its own sub-program, a callback; a kernel function is
      // judged by its name. Harmless code reached the same ways stays observe.
      {"reach", "mutate",
       "6 programs: probes the __x64_sys_getppid kernel function and can send signals; probes the "
       "__x64_sys_getppid kernel function and can call kernel functions not known to be read-only; probes the "
       "__x64_sys_getppid kernel function and can send signals; probes the __x64_sys_getppid kernel function and "
       "can send signals; probes the __x64_sys_getppid kernel function; probes the __x64_sys_getppid kernel "
       "function and can send signals.",
       {{"inline_kill", "kprobe/__x64_sys_getppid", "Kprobe", "mutate", {kSignal}},
        {"kfunc_kill", "kprobe/__x64_sys_getppid", "Kprobe", "mutate",
         {"calls kernel function bpf_send_signal_task (not known to be read-only)"}},
        {"loop_kill", "kprobe/__x64_sys_getppid", "Kprobe", "mutate", {kSignal}},
        {"nested_kill", "kprobe/__x64_sys_getppid", "Kprobe", "mutate", {kSignal}},
        {"quiet", "kprobe/__x64_sys_getppid", "Kprobe", "observe", {}},
        {"sub_kill", "kprobe/__x64_sys_getppid", "Kprobe", "mutate", {kSignal}}}},
  };
  for (const auto& c : cases) {
    std::string obj = testing::CompileFixture(dir.path(), c.fixture);
    // An empty path means the fixture did not compile. ASSERT leaves the whole test, so later
    // fixtures are not tried, while the EXPECT checks below let the loop go on.
    ASSERT_FALSE(obj.empty());
    auto r = Classify(obj);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->cls, c.cls) << c.fixture;
    EXPECT_EQ(Summarize(*r), c.summary) << c.fixture;
    // Must be an ASSERT: the loop below indexes the report by the expected count and would run
    // past the end of a shorter one.
    ASSERT_EQ(r->programs.size(), c.progs.size()) << c.fixture;
    for (size_t i = 0; i < c.progs.size(); ++i) {
      const auto& got = r->programs[i];
      const auto& want = c.progs[i];
      EXPECT_EQ(got.name, want.name) << c.fixture;
      EXPECT_EQ(got.section, want.section) << c.fixture;
      EXPECT_EQ(got.type, want.type) << c.fixture;
      EXPECT_EQ(got.cls, want.cls) << c.fixture;
      EXPECT_EQ(got.reasons, want.reasons) << c.fixture;
    }
  }
}

TEST(Classify, ReportJSON) {
  base::TempDir dir;
  auto r = Classify(testing::CompileFixture(dir.path(), "kretprobe"));
  ASSERT_TRUE(r);
  // Comparing the dumped text, not parsed JSON, also pins the order of the keys and the absence of
  // "reasons" for a program that has none.
  EXPECT_EQ(ToJSON(*r).dump(),
            R"({"class":"observe","programs":[{"name":"exit_ret","section":"kretprobe/do_exit","type":"Kprobe","class":"observe"}]})");
  // Built by hand, since an empty list of programs must come out as null and not as [].
  EXPECT_EQ(ToJSON(Report{"observe", {}}).dump(), R"({"class":"observe","programs":null})");
  EXPECT_EQ(Summarize(Report{"observe", {}}), "Empty object: no eBPF programs.");
}

TEST(Classify, UnreadableObjects) {
  base::TempDir dir;
  std::string good = testing::CompileFixture(dir.path(), "lsm");
  std::string bytes = *base::ReadFile(good);
  struct Case {
    std::string name, content;
  };
  // The last two cases begin like a real object. The 64-byte cut is exactly the size of an
  // Elf64_Ehdr, so the header is whole but the sections it points to are gone.
  const std::vector<Case> cases = {
      {"text", "not an object at all"},
      {"empty", ""},
      {"truncated", bytes.substr(0, bytes.size() / 3)},
      {"header only", bytes.substr(0, 64)},
  };
  for (const auto& c : cases) {
    std::string p = dir.Join(c.name + ".o");
    ASSERT_TRUE(base::WriteFileAtomic(p, c.content));
    auto r = Classify(p);
    ASSERT_FALSE(r) << c.name;
    // Only the prefix is pinned; the cause after it may differ from case to case.
    EXPECT_TRUE(r.error().message().starts_with("parse " + p + ": ")) << r.error().message();
  }
  EXPECT_FALSE(Classify(dir.Join("missing.o")));
}

// Where a section's bytes lie in an ELF object.
struct Span {
  // The offset counts from the start of the file. Both stay zero when the section is not found.
  size_t off = 0, size = 0;
};
// Walks the section header table and returns the first section of that name. It follows the
// header's offsets as they stand, so it must be given a complete 64-bit object, here one that has
// just been compiled.
Span sectionSpan(const std::string& elf, const std::string& name) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  auto header = [&](size_t i) {
    Elf64_Shdr sh;
    // Copied out because the string's bytes need not be aligned for an Elf64_Shdr; reading them
    // through a cast pointer would be undefined.
    std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  // The section at e_shstrndx holds the names of the others; sh_name is an offset into it.
  const Elf64_Shdr names = header(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = header(i);
    // The comparison covers the whole NUL-terminated name, so "kprobe/x" does not match its
    // relocation section ".relkprobe/x".
    if (elf.c_str() + names.sh_offset + sh.sh_name == name) return {sh.sh_offset, sh.sh_size};
  }
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
  // empty span returned.
  ADD_FAILURE() << "no section " << name;
  return {};
}

// Code whose calls cannot all be followed is refused, naming the call; a
// kernel function already resolved to a number is judged unknown.
TEST(Classify, CallsThatCannotBeFollowed) {
  base::TempDir dir;
  std::string good = testing::CompileFixture(dir.path(), "callback");
  ASSERT_FALSE(good.empty());
  const std::string bytes = *base::ReadFile(good);
  // Offsets found in the good object hold for each patched copy too, because a patch replaces
  // bytes without moving the rest.
  auto [off, size] = sectionSpan(bytes, "kprobe/do_sys_openat2");
  // Its relocations: the callback's load, then the sub-program's call.
  const size_t second_rel = sectionSpan(bytes, ".relkprobe/do_sys_openat2").off + sizeof(Elf64_Rel);
  // spin: the callback's 64-bit load, the bpf_loop helper call, then the
  // relocated call of its sub-program.
  auto find = [&](uint8_t code, uint8_t regs) {
    // Instructions are 8 bytes, so the search moves by 8 and cannot match in the middle of one.
    // The first byte is the opcode, the second the registers, with the source in the high nibble.
    for (size_t at = off; at + 8 <= off + size; at += 8) {
      if (uint8_t(bytes[at]) == code && uint8_t(bytes[at + 1]) == regs) return at;
    }
    ADD_FAILURE() << "no instruction " << int(code) << "/" << int(regs);
    return off;
  };
  // Both are calls, opcode 0x85. Source 0 is a helper call and source 1 a call of a sub-program,
  // hence register bytes 0x00 and 0x10.
  const size_t helper = find(0x85, 0x00), sub = find(0x85, 0x10);
  struct Case {
    std::string name;
    size_t at;
    std::string insn;  // the new bytes there
    std::string error;  // part of the refusal; empty: classified
    std::vector<std::string> reasons;
  };
  // Each patch is 8 bytes; the explicit length keeps the NUL bytes, at which a plain literal would
  // end. An instruction reads as opcode, registers, 16-bit offset and 32-bit little-endian
  // immediate: in "call to no function" the immediate is 0x00010000, or 65536, far beyond .text.
  // The relocation patch overwrites the offset field of the second entry with 8, and 8 / 8 is
  // instruction 1, where the first entry already applies.
  const std::vector<Case> cases = {
      {"call without relocation", helper, std::string("\x85\x10\0\0\x02\0\0\0", 8),
       "cannot classify program \"spin\": call at instruction " + std::to_string((helper - off) / 8) +
           " of kprobe/do_sys_openat2 has no relocation"},
      {"unknown call kind", helper, std::string("\x85\x30\0\0\xb5\0\0\0", 8), "is of unknown kind 3"},
      {"call to no function", sub, std::string("\x85\x10\0\0\0\0\x01\0", 8), "leads to no function of .text"},
      // The loader itself refuses a relocation on a plain instruction.
      {"relocation on a move", sub, std::string("\xb7\x01\0\0\0\0\0\0", 8), "parse "},
      // Which of two relocations the loader applies is its own choice.
      {"two relocations at one instruction", second_rel, std::string("\x08\0\0\0\0\0\0\0", 8),
       "cannot classify the object: two relocations at instruction 1 of kprobe/do_sys_openat2"},
      {"resolved kernel function", helper, std::string("\x85\x20\0\0\x10\0\0\0", 8), "",
       {"calls an unnamed kernel function (not known to be read-only)"}},
  };
  for (const auto& c : cases) {
    std::string patched = bytes;
    // Old and new bytes have the same length, so section offsets and relocations stay valid and
    // the patch is the only difference.
    patched.replace(c.at, c.insn.size(), c.insn);
    std::string p = dir.Join(c.name + ".o");
    ASSERT_TRUE(base::WriteFileAtomic(p, patched));
    auto r = Classify(p);
    // An empty error marks the case that must classify: a kernel function known only by number is
    // no obstacle to following the code, but counts as mutate.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->cls, "mutate") << c.name;
      EXPECT_EQ(r->programs.at(0).reasons, c.reasons) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("parse " + p + ": ")) << r.error().message();
    // The table holds only the telling part of each message, so it is searched for and not
    // compared whole.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// A 64-bit load that names a map, a map value, a kernel object or code by
// its own number, with no relocation the loader applies, reaches whatever
// the loading process holds under that number: the object is refused,
// naming the load, whatever the kind; a plain constant stays one.
TEST(Classify, LoadsWithoutRelocation) {
  base::TempDir dir;
  std::string good = testing::CompileFixture(dir.path(), "raw_map_fd");
  ASSERT_FALSE(good.empty());
  const std::string bytes = *base::ReadFile(good);
  const std::string section = "tp/syscalls/sys_enter_getppid";
  auto [off, size] = sectionSpan(bytes, section);
  // Looks for a 64-bit load (0x18) into register 1 with source 1 and immediate 0x64, which is
  // descriptor 100 written straight into the code. The search starts at the section, so an equal
  // pattern earlier in the file is not taken.
  const size_t at = bytes.find(std::string("\x18\x11\0\0\x64\0\0\0", 8), off);
  // Also fails when nothing was found, since npos is the largest size_t.
  ASSERT_LT(at, off + size);
  // The byte distance from the section's start divided by 8 gives the instruction number that the
  // message must name.
  const std::string where = " at instruction " + std::to_string((at - off) / 8) + " of " + section;
  struct Case {
    uint8_t src;
    std::string kind;  // empty: classified
  };
  // Source 0 makes the same immediate a plain constant and must pass. 7 has no named kind, and 15
  // is the largest value the four bits hold; both must be refused like the named ones.
  const std::vector<Case> cases = {
      {0, ""},
      {1, "64-bit load of a map by descriptor"},
      {2, "64-bit load of a map value by descriptor"},
      {3, "64-bit load of a kernel object by BTF id"},
      {4, "64-bit load of a function's address"},
      {5, "64-bit load of a map by index"},
      {6, "64-bit load of a map value by index"},
      {7, "64-bit load of pseudo kind 7"},
      {15, "64-bit load of pseudo kind 15"},
  };
  for (const auto& c : cases) {
    std::string patched = bytes;
    // Replaces the source nibble and keeps destination register 1: source 5 gives 0x51, source 15
    // gives 0xf1.
    patched[at + 1] = static_cast<char>((c.src << 4) | 1);
    std::string p = dir.Join("src" + std::to_string(c.src) + ".o");
    ASSERT_TRUE(base::WriteFileAtomic(p, patched));
    auto r = Classify(p);
    if (c.kind.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->cls, "observe");
      continue;
    }
    ASSERT_FALSE(r) << int(c.src);
    // The whole message is compared, so the program, the kind, the source number and the place
    // must all be right.
    EXPECT_EQ(r.error().message(), "parse " + p + ": cannot classify program \"poke\": " + c.kind + " (source " +
                                       std::to_string(c.src) + ")" + where + " has no relocation");
  }
}

// A map pinned by name is the one already pinned under that name, whoever
// pinned it: the object is refused before anything classifies it as
// observe-only, naming the map.
TEST(Classify, MapsPinnedByNameAreRefused) {
  base::TempDir dir;
  std::string obj = testing::CompileFixture(dir.path(), "pinned_map");
  ASSERT_FALSE(obj.empty());
  auto r = Classify(obj);
  // The streamed text is evaluated only if the assertion fails, which is when r holds a report, so
  // reading r->cls there is valid.
  ASSERT_FALSE(r) << "classified " << r->cls;
  EXPECT_EQ(r.error().message(), "parse " + obj +
                                     ": map \"qv_shared\" asks to be pinned by name, which would share another "
                                     "component's map: an object may use only maps of its own");
}

// Call instructions by their fields: code 0x85 is BPF_JMP|BPF_CALL, 0x86 the
// 32-bit jump class.
Insn call(uint8_t regs, int32_t imm, uint8_t code = 0x85) { return Insn{code, regs, 0, imm}; }

// Judges instructions and program types without an ELF file. The type numbers are the kernel's,
// and a program with no instructions shows what its type alone brings.
TEST(Classify, HelperCallsAndSpecs) {
  struct Case {
    std::string name;
    uint32_t type;
    std::string section;
    std::vector<Insn> insns;
    std::string cls;
    std::vector<std::string> reasons;
  };
  // A call's target is its own index plus one plus the immediate. In the "within" case 0 + 1 + 0 =
  // 1 is the second instruction, inside the program; with 36 the target is 37 in a program of one.
  // The callback's load at 0 with -5 points to -4, before the start, and the empty Insn after it
  // is the second half of the 64-bit load. The other cases with 36 use a helper that does give a
  // reason, so an empty list shows that the instruction was not taken for a helper call.
  const std::vector<Case> cases = {
      // An eBPF function the program does not hold, and a kernel function
      // whose name is unknown, are code that was never judged.
      {"eBPF function call", 2, "kprobe/x", {call(0x10, 36)}, "mutate",
       {"calls an eBPF function outside the program (code that was not classified)"}},
      {"eBPF function call within", 2, "kprobe/x", {call(0x10, 0), call(0, 1)}, "observe", {}},
      {"kernel function call", 2, "kprobe/x", {call(0x20, 36)}, "mutate",
       {"calls an unnamed kernel function (not known to be read-only)"}},
      {"callback outside", 2, "kprobe/x", {Insn{0x18, 0x42, 0, -5}, Insn{}}, "mutate",
       {"calls an eBPF function outside the program (code that was not classified)"}},
      {"32-bit jump class", 2, "kprobe/x", {call(0, 36, 0x86)}, "observe", {}},
      {"destination register set", 2, "kprobe/x", {call(0x01, 36)}, "observe", {}},
      {"helper outside the table", 2, "kprobe/x", {call(0, 1)}, "observe", {}},
      {"repeated helper", 2, "kprobe/x", {call(0, 36), call(0, 36)}, "mutate",
       {"calls FnProbeWriteUser (writes user memory)"}},
      {"struct_ops", 27, "struct_ops/x", {}, "mutate", {"a struct_ops program that replaces kernel functions"}},
      {"extension", 28, "freplace/x", {}, "mutate", {"an extension program that replaces an eBPF function"}},
      // Every type that can refuse, redirect or change a call or a packet,
      // and every type whose powers are not known; tracing stays observe.
      {"cgroup sockopt", 25, "cgroup/setsockopt", {}, "mutate",
       {"a cgroup sockopt hook that can block or rewrite socket options"}},
      {"sk_reuseport", 21, "sk_reuseport", {}, "mutate",
       {"an sk_reuseport hook that can drop connections or steer them to another socket"}},
      {"sk_lookup", 30, "sk_lookup", {}, "mutate", {"an sk_lookup hook that can steer socket selection"}},
      {"netfilter", 32, "netfilter", {}, "mutate", {"a netfilter hook that can drop packets"}},
      {"syscall", 31, "syscall", {}, "mutate", {"a syscall program that can make system calls (bpf) itself"}},
      {"socket filter", 1, "socket", {}, "mutate", {"a socket filter that can drop or trim a socket's packets"}},
      {"lightweight-tunnel input", 10, "lwt_in", {}, "mutate", {"a lightweight-tunnel input hook that can drop packets"}},
      {"lightweight-tunnel output", 11, "lwt_out", {}, "mutate",
       {"a lightweight-tunnel output hook that can drop packets"}},
      {"infrared decoder", 20, "lirc_mode2", {}, "mutate", {"an infrared decoder that can inject input events"}},
      {"writable tracepoint", 24, "raw_tp.w/x", {}, "mutate",
       {"a writable tracepoint that can change the traced call's arguments"}},
      {"unspecified type", 0, "x", {}, "mutate", {"an unspecified program type whose powers are not known"}},
      {"unknown type", 99, "x", {}, "mutate", {"a program type (99) whose powers are not known"}},
      {"tracepoint", 5, "tp/x/y", {}, "observe", {}},
      {"raw tracepoint", 17, "raw_tp/x", {}, "observe", {}},
      {"perf event", 7, "perf_event", {}, "observe", {}},
      {"BTF tracing", 26, "fentry/x", {}, "observe", {}},
  };
  for (const auto& c : cases) {
    CollectionSpec s;
    // The list of kernel function names stays empty, so the immediate 36 of the kernel function
    // call finds no name there and the call is reported as unnamed.
    s.programs.push_back(ProgramSpec{"p", c.section, c.type, 0, c.insns});
    Report r = ClassifySpec(s);
    EXPECT_EQ(r.cls, c.cls) << c.name;
    EXPECT_EQ(r.programs.at(0).reasons, c.reasons) << c.name;
  }
  // A number beyond the table keeps its value in the name, so an unknown type can still be
  // identified.
  EXPECT_EQ(TypeName(99), "ProgramType(99)");
  EXPECT_EQ(TypeName(32), "Netfilter");
}

TEST(Classify, SummaryPhrases) {
  // Summarizes a report of one program, giving the program and the report the same class.
  auto one = [](std::string type, std::string section, std::string cls = "observe",
                std::vector<std::string> reasons = {}) {
    return Summarize(Report{cls, {ProgReport{"p", section, type, cls, reasons}}});
  };
  // The section's prefix is recognised whatever its letter case, and the part after the slash is
  // the target.
  EXPECT_EQ(one("Kprobe", "KRETPROBE/do_exit"), "Probes the return of the do_exit kernel function.");
  EXPECT_EQ(one("Kprobe", "kretsyscall/openat"), "Probes the return of the openat kernel function.");
  // A type without a phrase of its own gets the general wording with the type's name. A section of
  // blanks, as in the next check, names no target and the "on" part is dropped.
  EXPECT_EQ(one("LWTIn", "lwt_in"), "Runs a LWTIn program on lwt_in.");
  EXPECT_EQ(one("LWTIn", "  "), "Runs a LWTIn program.");
  EXPECT_EQ(one("XDP", "xdp"), "Processes packets at the XDP hook.");
  // A reason that is not a helper call follows "and" as it stands; one of the form "calls X (Y)"
  // contributes "can" and the text in brackets.
  EXPECT_EQ(one("CGroupSKB", "cgroup_skb/egress", "mutate", {"a cgroup packet hook that can drop traffic"}),
            "Controls cgroup activity at egress and a cgroup packet hook that can drop traffic.");
  // Only the first two of the three reasons reach the sentence; "c" is left out.
  EXPECT_EQ(one("SkSKB", "sk_skb/x", "mutate", {"calls FnRedirect (redirects a packet)", "b", "c"}),
            "Runs a SkSKB program on x and can redirects a packet and b.");
  // A mutating program without reasons must still be described as one, so a general ending is
  // used.
  EXPECT_EQ(one("SkSKB", "sk_skb/x", "mutate", {}), "Runs a SkSKB program on x and can change kernel behaviour.");
  // The description has brackets of its own: it must run from the first opening bracket to the
  // last closing one, not stop after "bprm".
  EXPECT_EQ(one("Kprobe", "kprobe/x", "mutate", {"calls FnBprmOptsSet (sets exec (bprm) options)"}),
            "Probes the x kernel function and can sets exec (bprm) options.");
  // Reports come out in name order whatever the object's order.
  CollectionSpec s;
  s.programs.push_back(ProgramSpec{"zeta", "kprobe/a", 2, 0, {}});
  s.programs.push_back(ProgramSpec{"alpha", "kprobe/b", 2, 0, {}});
  EXPECT_EQ(ClassifySpec(s).programs[0].name, "alpha");
}

// Classifying an object costs in proportion to its size: the lookups that
// find each program's code and sub-programs stay a fixed number per
// program, whether the programs share one section or each has its own.
TEST(Classify, WorkGrowsLinearlyWithPrograms) {
  struct Case {
    std::string shape;
    size_t per_section;  // 0: all in one section
  };
  // The shapes differ in what could become slow: many programs to tell apart in one section, many
  // sections to tell apart, and a mix of both.
  const std::vector<Case> shapes = {{"one section", 0}, {"a section each", 1}, {"ten a section", 10}};
  // The sizes grow eightfold in all, so a scan over all programs for each one would raise the
  // figure per program about eightfold, far beyond the allowed margin.
  const std::vector<size_t> sizes = {500, 1000, 2000, 4000};
  for (const auto& c : shapes) {
    std::vector<double> per_program;
    for (size_t n : sizes) {
      auto code = ElfCode::Parse(testing::ManyPrograms(n, c.per_section ? c.per_section : n));
      ASSERT_TRUE(code) << c.shape << ": " << code.error().message();
      const size_t per = c.per_section ? c.per_section : n;
      for (size_t i = 0; i < n; ++i) {
        // Names follow the generator's numbering: with ten to a section, p25 is looked up in
        // kprobe/s2, as 25 / 10 is 2.
        auto l = code->Link("p" + std::to_string(i), "kprobe/s" + std::to_string(i / per));
        ASSERT_TRUE(l) << c.shape << " p" << i << ": " << l.error().message();
        ASSERT_EQ(l->insns.size(), 4u);  // the program, then its sub-program
      }
      // Counts lookups and not time, so the result does not depend on the machine or its load.
      per_program.push_back(static_cast<double>(code->Lookups()) / static_cast<double>(n));
    }
    for (size_t k = 1; k < sizes.size(); ++k) {
      // Each larger size is held against the smallest with 5% to spare: 2.0 lookups a program at
      // 500 would allow at most 2.1 at 4000.
      EXPECT_LE(per_program[k], per_program[0] * 1.05)
          << c.shape << ": " << per_program[k] << " lookups a program at " << sizes[k] << " programs, "
          << per_program[0] << " at " << sizes[0];
    }
  }
  // libbpf reads the same bytes as the classifier does.
  base::TempDir dir;
  // With seven to a section, 30 programs fill four sections and leave two for a fifth, so an
  // uneven last section is covered as well.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("many.o"), testing::ManyPrograms(30, 7)));
  auto r = Classify(dir.Join("many.o"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cls, "observe");
  EXPECT_EQ(r->programs.size(), 30u);
}

}  // namespace
}  // namespace quorvance::bpfcap
