// Classification and the plain-language summary.

#include <fmt/format.h>
#include <linux/bpf.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "bpfcap/bpfcap.h"
#include "bpfcap/link.h"

namespace quorvance::bpfcap {
namespace {

// Decides whether eBPF programs merely observe or can change the system they run on, and puts that
// verdict into words. ClassifySpec hands each program to classifyProgram, which gathers reasons
// from the program type, the attach type and a walk over the instructions; one reason is enough to
// make the program, and with it the whole report, mutating. Summarize and ToJSON then render the
// finished report as a sentence or as JSON. The two halves are coupled by text, since shortReasons
// searches the reason strings for fixed phrases. The walk expects linked code, where
// kernel-function calls carry an index into the program's kfuncs.
const std::vector<std::string>& typeNames() {
  // The position in the list is the type number, so new names go at the end. The size, 33, is also
  // the bound from which classifyProgram treats a type as unknown: adding a name here without an
  // entry in mutatingTypes makes that type stop counting as mutating by itself.
  static const std::vector<std::string> kNames = {
      "UnspecifiedProgram", "SocketFilter",   "Kprobe",        "SchedCLS",
      "SchedACT",           "TracePoint",     "XDP",           "PerfEvent",
      "CGroupSKB",          "CGroupSock",     "LWTIn",         "LWTOut",
      "LWTXmit",            "SockOps",        "SkSKB",         "CGroupDevice",
      "SkMsg",              "RawTracepoint",  "CGroupSockAddr", "LWTSeg6Local",
      "LircMode2",          "SkReuseport",    "FlowDissector", "CGroupSysctl",
      "RawTracepointWritable", "CGroupSockopt", "Tracing",     "StructOps",
      "Extension",          "LSM",            "SkLookup",      "Syscall",
      "Netfilter"};
  return kNames;
}

// Types that change kernel behaviour by what they are: each can refuse,
// redirect or change a call or a packet. StructOps and Extension replace
// kernel or eBPF functions outright. Only the tracing and sampling types
// are absent; a type not in the table of names is one whose powers are not
// known, and counts as mutating too.
const std::map<uint32_t, std::string>& mutatingTypes() {
  // Keyed by type number, so the order of entries has no effect. The wording does: shortReasons
  // looks for "deny verdict", "drop or redirect packets" and "block" in these texts.
  static const std::map<uint32_t, std::string> kTypes = {
      {0, "an unspecified program type whose powers are not known"},
      {1, "a socket filter that can drop or trim a socket's packets"},
      {10, "a lightweight-tunnel input hook that can drop packets"},
      {11, "a lightweight-tunnel output hook that can drop packets"},
      {20, "an infrared decoder that can inject input events"},
      {21, "an sk_reuseport hook that can drop connections or steer them to another socket"},
      {24, "a writable tracepoint that can change the traced call's arguments"},
      {25, "a cgroup sockopt hook that can block or rewrite socket options"},
      {31, "a syscall program that can make system calls (bpf) itself"},
      {32, "a netfilter hook that can drop packets"},
      {29, "an LSM hook that can return a deny verdict"},
      {6, "an XDP program that can drop or redirect packets"},
      {3, "a tc classifier that can drop or redirect packets"},
      {4, "a tc action that can drop or redirect packets"},
      {8, "a cgroup packet hook that can drop traffic"},
      {9, "a cgroup socket hook that can block sockets"},
      {18, "a cgroup address hook that can rewrite/block connect"},
      {23, "a cgroup sysctl hook that can block sysctl writes"},
      {15, "a cgroup device hook that can block device access"},
      {13, "a sockops hook that can steer TCP connections"},
      {14, "an sk_skb hook that can redirect socket data"},
      {16, "an sk_msg hook that can redirect socket messages"},
      {30, "an sk_lookup hook that can steer socket selection"},
      {22, "a flow-dissector hook that can alter flow parsing"},
      {12, "a lightweight-tunnel hook that can redirect packets"},
      {19, "a segment-routing hook that can rewrite packets"},
      {27, "a struct_ops program that replaces kernel functions"},
      {28, "an extension program that replaces an eBPF function"},
  };
  return kTypes;
}

// Both parts end up in one reason, "calls name (phrase)". The phrase in parentheses is what
// trimHelperWrapper cuts out when no short form fits.
struct Helper {
  const char* name;
  const char* phrase;
};

// Keyed by the helper id found in a call's immediate. A helper missing here adds no reason, the
// reverse of kernel functions, where a missing name counts as mutating.
const std::map<int32_t, Helper>& mutatingHelpers() {
  static const std::map<int32_t, Helper> kHelpers = {
      {36, {"FnProbeWriteUser", "writes user memory"}},
      {58, {"FnOverrideReturn", "overrides a syscall's return value"}},
      {187, {"FnSetRetval", "sets the hook's return value"}},
      {109, {"FnSendSignal", "sends a signal to a process"}},
      {117, {"FnSendSignalThread", "sends a signal to a thread"}},
      {159, {"FnBprmOptsSet", "sets exec (bprm) options"}},
      {9, {"FnSkbStoreBytes", "rewrites packet bytes"}},
      {190, {"FnXdpStoreBytes", "rewrites XDP packet bytes"}},
      {202, {"FnDynptrWrite", "writes through a dynptr"}},
      {23, {"FnRedirect", "redirects a packet"}},
      {51, {"FnRedirectMap", "redirects a packet via a map"}},
      {152, {"FnRedirectNeigh", "redirects a packet to a neighbour"}},
      {155, {"FnRedirectPeer", "redirects a packet to a peer device"}},
      {13, {"FnCloneRedirect", "clones and redirects a packet"}},
      {60, {"FnMsgRedirectMap", "redirects a socket message via a map"}},
      {71, {"FnMsgRedirectHash", "redirects a socket message via a hash"}},
      {124, {"FnSkAssign", "reassigns a packet to a socket"}},
  };
  return kHelpers;
}

// Kernel functions (kfuncs) known only to read, or to take and drop
// references and locks the verifier balances. Any other, or a call that
// names none, may change the kernel: its name is matched exactly, so a
// flavoured or look-alike name is not let through.
const std::set<std::string, std::less<>>& readOnlyKfuncs() {
  // The transparent comparator allows lookups by other string types without building a
  // std::string. The empty name is not in the set, so an unnamed call is never taken as read-only.
  static const std::set<std::string, std::less<>> kNames = {
      "bpf_rcu_read_lock",   "bpf_rcu_read_unlock", "bpf_task_acquire",     "bpf_task_release",
      "bpf_task_from_pid",   "bpf_cgroup_acquire",  "bpf_cgroup_release",   "bpf_cgroup_ancestor",
      "bpf_cgroup_from_id",  "bpf_iter_num_new",    "bpf_iter_num_next",    "bpf_iter_num_destroy",
  };
  return kNames;
}

// shortReasons recognises this text by "outside the program"; keep those words when rewording it.
constexpr const char* kUnlinked = "calls an eBPF function outside the program (code that was not classified)";

// The position of "Tracing" in typeNames.
constexpr uint32_t kTracing = 26;
constexpr const char* kModifyReturn = "a modify-return hook that can override a kernel function's return value";

// BPF_JMP | BPF_CALL: the 64-bit jump class with the call operation.
bool isCall(const Insn& in) { return (in.code & 0x07) == 0x05 && (in.code & 0xf0) == 0x80; }

// Returns the class with its reasons, and the class is mutating exactly when there is a reason.
// Reasons from the type come first, then those from the code; the order matters because the
// summary uses only the first two.
std::pair<std::string, std::vector<std::string>> classifyProgram(const ProgramSpec& p) {
  std::vector<std::string> reasons;
  if (auto it = mutatingTypes().find(p.type); it != mutatingTypes().end()) {
    // Type 0 has a name in typeNames but is listed as mutating too, so it is caught here and not
    // by the range test below.
    reasons.push_back(it->second);
  } else if (p.type >= typeNames().size()) {
    reasons.push_back(fmt::format("a program type ({}) whose powers are not known", p.type));
  }
  // A modify-return hook is a Tracing program by type, yet on a security
  // hook its return value denies the operation host-wide.
  if (p.type == kTracing && p.attach_type == BPF_MODIFY_RETURN) reasons.push_back(kModifyReturn);
  // One walk over the linked code, reasons in the order of their calls.
  std::set<int32_t> seen;
  // Names already reported. Unnamed calls share the empty string, so several of them give one
  // reason.
  std::set<std::string> seen_kfuncs;
  // Keeps calls that leave the program to a single reason, however many there are.
  bool unlinked = false;
  const auto n = static_cast<int64_t>(p.insns.size());
  for (int64_t i = 0; i < n; ++i) {
    const Insn& in = p.insns[static_cast<size_t>(i)];
    // The source register sits in the high four bits and tells the kinds of call apart: regs 0x20
    // gives source 2, a kernel function.
    const int src = in.regs >> 4;
    if (isCall(in) && in.regs == 0) {
      auto it = mutatingHelpers().find(in.imm);
      // Unlisted helpers and repeats add nothing. Leaving early skips the two-slot step at the end
      // of the loop, which concerns loads and not calls.
      if (it == mutatingHelpers().end() || !seen.insert(in.imm).second) continue;
      reasons.push_back(fmt::format("calls {} ({})", it->second.name, it->second.phrase));
    } else if (isCall(in) && src == kPseudoKfuncCall) {
      std::string name;
      // The immediate is an index into kfuncs, as ElfCode::Link writes it. A negative or too large
      // index leaves the name empty, and the call is then reported as unnamed instead of being
      // passed over.
      if (in.imm >= 0 && static_cast<size_t>(in.imm) < p.kfuncs.size()) name = p.kfuncs[static_cast<size_t>(in.imm)];
      if (readOnlyKfuncs().contains(name) || !seen_kfuncs.insert(name).second) continue;
      reasons.push_back(name.empty() ? "calls an unnamed kernel function (not known to be read-only)"
                                     : fmt::format("calls kernel function {} (not known to be read-only)", name));
    } else if ((isCall(in) && src == kPseudoCall) || (in.code == kLdImm64 && src == kPseudoFunc)) {
      // Code reached but not in the program is code never classified.
      int64_t target = i + in.imm + 1;
      // Offsets count from the following instruction: a call at 4 with immediate 5 leads to 10,
      // which is inside a program of 11 instructions but outside one of 10. The sum is taken in 64
      // bits so that extreme immediates cannot wrap back into range.
      if ((target < 0 || target >= n) && !unlinked) {
        unlinked = true;
        reasons.push_back(kUnlinked);
      }
    }
    // A 64-bit load fills two slots, and the second holds the upper half of its constant. Stepping
    // over it keeps that data from being read as an instruction.
    if (in.code == kLdImm64) ++i;
  }
  if (reasons.empty()) return {std::string(kObserve), {}};
  return {std::string(kMutate), std::move(reasons)};
}

// Takes what follows the last slash: "tracepoint/syscalls/sys_enter_openat" gives
// "sys_enter_openat". A section without a slash is returned whole, and one that ends in a slash
// gives an empty string.
std::string hookTarget(std::string_view section) {
  std::string t(base::TrimSpace(section));
  if (t.empty()) return t;
  auto slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Compares against the spellings in typeNames, so renaming a type there sends it to the general
// wording at the end. That ending also serves numbers without a name, such as "ProgramType(40)".
std::string hookPhrase(const std::string& type, const std::string& section) {
  std::string t = hookTarget(section);
  // Lowercased for the return-probe search only; the target keeps its case in the output.
  std::string lower = base::ToLower(section);
  if (type == "LSM") return "hooks the " + t + " LSM security checkpoint";
  if (type == "XDP") return "processes packets at the XDP hook";
  if (type == "Kprobe") {
    // Entry and return probes share one program type, so the section name has to tell them apart:
    // "kretprobe/do_exit" becomes "probes the return of the do_exit kernel function".
    if (lower.find("kretprobe") != std::string::npos || lower.find("kretsyscall") != std::string::npos) {
      return "probes the return of the " + t + " kernel function";
    }
    return "probes the " + t + " kernel function";
  }
  if (type == "SockOps" || type == "CGroupSKB" || type == "CGroupSock" || type == "CGroupDevice" ||
      type == "CGroupSysctl" || type == "CGroupSockAddr") {
    return "controls cgroup activity at " + t;
  }
  if (type == "Tracing") return "attaches a BTF tracing hook on " + t;
  if (type == "SchedACT" || type == "SchedCLS") return "classifies/acts on packets in the tc pipeline";
  if (type == "PerfEvent") return "samples perf events on " + t;
  if (type == "TracePoint" || type == "RawTracepoint" || type == "RawTracepointWritable") {
    return "traces the " + t + " tracepoint";
  }
  if (type == "SocketFilter") return "filters packets on a socket";
  if (!t.empty()) return "runs a " + type + " program on " + t;
  return "runs a " + type + " program";
}

// Takes the text between the first opening and the last closing parenthesis, so nested pairs stay
// intact. A reason without such a pair comes back unchanged.
std::string trimHelperWrapper(const std::string& reason) {
  auto open = reason.find('(');
  auto close = reason.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return reason;
  return "can " + reason.substr(open + 1, close - open - 1);
}

std::vector<std::string> shortReasons(const std::vector<std::string>& reasons) {
  // Searched from top to bottom, and the first phrase found wins. "block" is last because it is
  // the loosest: a kernel function with "block" in its name must match "not known to be read-only"
  // before it.
  static const std::vector<std::pair<std::string, std::string>> kShort = {
      {"deny verdict", "can deny the operation"},
      {"drop or redirect packets", "can drop or redirect packets"},
      {"overrides a syscall", "can override a syscall return"},
      {"sets the hook's return", "can set the hook's return value"},
      {"writes user memory", "can write user memory"},
      {"sends a signal", "can send signals"},
      {"not known to be read-only", "can call kernel functions not known to be read-only"},
      {"outside the program", "can run code that was not classified"},
      {"block", "can block the operation"},
  };
  std::vector<std::string> out;
  for (const auto& r : reasons) {
    // Two clauses at most, to keep the sentence short; the full list remains in the report and its
    // JSON.
    if (out.size() == 2) break;
    std::string clause;
    for (const auto& [needle, text] : kShort) {
      if (r.find(needle) != std::string::npos) {
        clause = text;
        break;
      }
    }
    out.push_back(clause.empty() ? trimHelperWrapper(r) : clause);
  }
  return out;
}

// Three items a, b and c give "a, b and c": the loop writes those before the last with commas, and
// the last follows "and".
std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

// A program that only observes gets the hook phrase alone; a mutating one has its shortened
// reasons added.
std::string describeProg(const ProgReport& p) {
  std::string phrase = hookPhrase(p.type, p.section);
  if (p.cls != kMutate) return phrase;
  auto s = shortReasons(p.reasons);
  // classifyProgram gives a reason with each mutating verdict, so this wording serves reports that
  // were put together some other way.
  if (s.empty()) return phrase + " and can change kernel behaviour";
  return phrase + " and " + joinAnd(s);
}

// Changes ASCII letters only, without regard to the locale; an empty string passes through.
std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// The inverse lookup never fails: 6 gives "XDP", while 33, one past the last name, gives
// "ProgramType(33)".
std::string TypeName(uint32_t type) {
  if (type < typeNames().size()) return typeNames()[type];
  return "ProgramType(" + std::to_string(type) + ")";
}

// Lists calls in code order with repeats kept, including helpers that mutatingHelpers does not
// list.
std::vector<int32_t> HelperCalls(const std::vector<Insn>& insns) {
  std::vector<int32_t> out;
  for (const auto& in : insns) {
    // BPF_JMP | BPF_CALL with both registers 0: a built-in helper (source 1
    // calls an eBPF function, source 2 a kernel function).
    if (isCall(in) && in.regs == 0) out.push_back(in.imm);
  }
  return out;
}

Report ClassifySpec(const CollectionSpec& spec) {
  Report r;
  // Starts as observing and is only ever raised, so one mutating program decides for the
  // collection and an empty collection counts as observing.
  r.cls = std::string(kObserve);
  for (const auto& p : spec.programs) {
    auto [cls, reasons] = classifyProgram(p);
    if (cls == kMutate) r.cls = std::string(kMutate);
    r.programs.push_back(ProgReport{p.name, p.section, TypeName(p.type), cls, std::move(reasons)});
  }
  // Makes the output independent of the order in the object. std::sort does not preserve the order
  // of programs with equal names.
  std::sort(r.programs.begin(), r.programs.end(),
            [](const ProgReport& a, const ProgReport& b) { return a.name < b.name; });
  return r;
}

// Several programs give "2 programs: first phrase; second phrase.", in the name order set by
// ClassifySpec. Only a lone phrase opens the sentence and needs its first letter raised.
std::string Summarize(const Report& r) {
  if (r.programs.empty()) return "Empty object: no eBPF programs.";
  if (r.programs.size() == 1) return upperFirst(describeProg(r.programs[0])) + ".";
  std::string joined;
  for (size_t i = 0; i < r.programs.size(); ++i) {
    if (i) joined += "; ";
    joined += describeProg(r.programs[i]);
  }
  return fmt::format("{} programs: {}.", r.programs.size(), joined);
}

nlohmann::ordered_json ToJSON(const ProgReport& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["section"] = p.section;
  j["type"] = p.type;
  j["class"] = p.cls;
  // The key is left out when there are no reasons, so readers must not expect an empty array.
  if (!p.reasons.empty()) j["reasons"] = p.reasons;
  return j;
}

nlohmann::ordered_json ToJSON(const Report& r) {
  nlohmann::ordered_json j;
  j["class"] = r.cls;
  if (r.programs.empty()) {
    // An empty report has null here rather than an empty array.
    j["programs"] = nullptr;
  } else {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& p : r.programs) arr.push_back(ToJSON(p));
    j["programs"] = std::move(arr);
  }
  return j;
}

}  // namespace quorvance::bpfcap
