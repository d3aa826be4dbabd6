// `quorvance k8s`: classifies a manifest of Kubernetes policy objects and
// applies or revokes it through the policy gate, which refuses anything that
// changes what the kernel does on the cluster's nodes.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "k8s/gate.h"
#include "k8s/manifest.h"

namespace quorvance::cmd {
namespace {

// Classes the objects of a Kubernetes manifest and either reports the outcome or carries out an
// apply or a delete. RunK8s picks the subcommand and hands on the remaining arguments. Both paths
// use k8s::LoadManifest and k8s::Gate, but classify loads leniently and changes nothing, while
// apply and revoke load strictly and pass a plan, a tap and a record sink to k8s::Execute. Status
// 2 means bad usage or, for apply and revoke, a path that cannot be found, 1 a manifest that does
// not load, and 3 a refused or failed run.
constexpr std::string_view kK8sUsage =
    "usage:\n"
    "  quorvance k8s classify <manifest.yaml> [--json]\n"
    "  quorvance k8s apply    <manifest.yaml>\n"
    "  quorvance k8s revoke   <manifest.yaml>\n"
    "\n"
    "classify reports, per object, whether applying it only OBSERVES the cluster\n"
    "(Hubble/observe-only TracingPolicy = free) or MUTATES it (a Tetragon\n"
    "enforcement action, or any CiliumNetworkPolicy drop / L7-DNS block = a tap).\n"
    "apply/revoke run that gate: observe-class flows through to kubectl; mutate-class\n"
    "is held for a hardware tap and refuses fail-closed without one. Every\n"
    "apply/refuse/revoke is recorded.\n";

void k8sOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void k8sErr(std::string_view s) {
  // Flushing standard output first keeps the messages in order when both streams end in the same
  // terminal or file.
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Left-aligned in width columns, counted in characters; longer is not cut.
std::string k8sPad(std::string_view s, size_t width) {
  std::string out(s);
  // Counting bytes would pad non-ASCII names too little: "é" is two bytes but one character, so at
  // width 3 it needs two spaces, not one.
  size_t n = k8s::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Emits the whole report as a single line, so a script can read it as one record. Text fields go
// through QuoteJSON, which supplies their quotes; Policy is written bare. A manifest without
// objects gives an empty array.
void printK8sJSON(const k8s::GateDecision& g, const std::vector<k8s::ObjReport>& reports) {
  std::string line = fmt::format("{{\"decision\":{},\"note\":{},\"objects\":[", k8s::QuoteJSON(g.decision),
                                 k8s::QuoteJSON(g.note));
  for (size_t i = 0; i < reports.size(); i++) {
    const auto& r = reports[i];
    if (i > 0) line += ',';
    line += fmt::format("{{\"kind\":{},\"name\":{},\"class\":{},\"policy\":{}}}", k8s::QuoteJSON(r.Kind),
                        k8s::QuoteJSON(r.Name), k8s::QuoteJSON(r.Class), r.Policy);
  }
  line += "]}\n";
  k8sOut(line);
}

// Options may come before or after the path, and when several paths are given the last one counts.
// A lone "-" is taken as a path, because only longer arguments can be flags.
int runK8sClassify(const Args& args) {
  bool json = false, flags = true;
  std::string path;
  for (const auto& a : args) {
    if (flags && IsHelpFlag(a)) {
      PrintUsage(kK8sUsage);
      return 0;
    }
    if (flags && a == "--") {
      // From here on every argument is a path, so a file named "--json" can still be classified.
      flags = false;
    } else if (flags && (a == "--json" || a == "-json")) {
      json = true;
    } else if (flags && a.size() > 1 && a[0] == '-') {
      k8sErr(fmt::format("flag provided but not defined: {}\n", k8s::EscapeForTerminal(a)));
      k8sErr("usage: quorvance k8s classify <manifest.yaml> [--json]\n");
      return 2;
    } else {
      path = a;
    }
  }
  if (path.empty()) {
    k8sErr("usage: quorvance k8s classify <manifest.yaml> [--json]\n");
    return 2;
  }
  auto m = k8s::LoadManifest(path, k8s::LoadMode::kLenient);
  if (!m) {
    k8sErr(k8s::EscapeForTerminal(m.error().message()) + "\n");
    return 1;
  }
  if (m->stopped_at > 0) {
    // The objects before a broken document are still classified; say so,
    // since kubectl would refuse or act differently on the whole file.
    k8sErr(fmt::format("quorvance k8s classify: classified the first {} document(s); document {} does not decode: {}\n",
                       m->documents_used, m->stopped_at, k8s::EscapeForTerminal(m->stop_error)));
  }
  // The decision covers the objects that were read, even after the warning above. The status is 0
  // whatever the decision says, so scripts that need it must read the output or the JSON.
  auto g = k8s::Gate(m->reports);
  if (json) {
    printK8sJSON(g, m->reports);
    return 0;
  }
  std::string out;
  for (const auto& r : m->reports) {
    // Escaping comes before padding, so the width is measured on the text that is really shown.
    std::string kind = k8sPad(k8s::EscapeForTerminal(r.Kind), 32);
    std::string name = k8sPad(k8s::EscapeForTerminal(r.Name), 24);
    if (!r.Policy) {
      out += fmt::format("  {} {} n/a (not an eBPF-policy object)\n", kind, name);
      continue;
    }
    out += fmt::format("  {} {} {}\n", kind, name, r.Class);
    for (const auto& why : r.Reasons) out += fmt::format("      - {}\n", k8s::EscapeForTerminal(why));
  }
  out += fmt::format("\ndecision: {} ({})\n", g.decision, k8s::EscapeForTerminal(g.note));
  k8sOut(out);
  return 0;
}

// The audit file of the host-state directory; absent when its directory
// cannot be made, and the command goes on without a record.
std::unique_ptr<k8s::Sink> k8sSink() {
  auto s = k8s::FileSink::New(StateFile("k8s-audit.jsonl"));
  if (!s) return nullptr;
  return std::move(*s);
}

// Serves both apply and revoke; the verb changes only the messages and the action given to
// k8s::Execute.
int runK8sGated(const std::string& verb, const Args& args) {
  if (!args.empty() && IsHelpFlag(args[0])) {
    PrintUsage(kK8sUsage);
    return 0;
  }
  if (args.empty()) {
    k8sErr(fmt::format("usage: quorvance k8s {} <manifest.yaml>\n", verb));
    return 2;
  }
  const std::string& path = args[0];
  struct stat st {};
  // This catches a path that does not exist, such as an id passed to revoke, and answers with 2. A
  // file that exists but does not load ends with 1 below.
  if (::stat(path.c_str(), &st) != 0) {
    k8sErr(fmt::format("{}: not a readable manifest file (revoke-by-id is not wired yet; pass the manifest)\n",
                       k8s::EscapeForTerminal(path)));
    return 2;
  }
  // Read once and strictly: kubectl receives these very bytes, so none of
  // them may go unclassified.
  auto m = k8s::LoadManifest(path, k8s::LoadMode::kStrict);
  if (!m) {
    k8sErr(k8s::EscapeForTerminal(m.error().message()) + "\n");
    return 1;
  }
  k8s::Plan plan{.path = path, .bytes = m->bytes};
  for (const auto& r : m->reports) {
    plan.objects.push_back({r.Kind, r.Name, r.Namespace, r.Class == k8s::kClassMutate, r.Reasons});
  }
  auto g = k8s::Gate(m->reports);
  // Only the announcement depends on this test. Both branches go on to k8s::Execute, and its
  // result decides the exit status.
  if (plan.Mutates()) {
    k8sOut(fmt::format("HOLD FOR TAP: {}\nmutate-class manifest — {} requires a hardware tap.\n",
                       k8s::EscapeForTerminal(g.note), verb));
  } else {
    k8sOut(fmt::format("ALLOW: {}\n", g.note));
  }
  auto sink = k8sSink();
  k8s::DenyTap tap;
  std::string action = verb == "revoke" ? "delete" : "apply";
  auto res = k8s::Execute(base::Context::Background(), plan, action, &tap, k8s::KubectlRunner, sink.get());
  if (!res.status) {
    // A refusal stops before kubectl; a kubectl failure may come after it
    // acted on some objects.
    std::string_view after = res.record.Kind == "k8s.refuse" ? "(nothing was changed on the cluster)"
                                                             : "(kubectl failed; the cluster may be partly changed)";
    k8sErr(fmt::format("{}\nrecorded: kind={} outcome={} {}\n", k8s::EscapeLinesForTerminal(res.status.error().message()),
                       res.record.Kind, res.record.Outcome, after));
    return 3;
  }
  std::string outcome = res.record.Outcome;
  // toupper is defined only for unsigned char values and EOF, so a plain char that may be negative
  // has to be cast first.
  for (auto& c : outcome) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = fmt::format("{}: {}\n", outcome, res.record.Kind);
  std::string_view detail = base::TrimSpace(res.record.Detail);
  if (!detail.empty()) out += k8s::EscapeLinesForTerminal(detail) + "\n";
  k8sOut(out);
  return 0;
}

}  // namespace

int RunK8s(const Args& args) {
  // A call without arguments is an error, with the usage on standard error and status 2, whereas
  // help that was asked for returns 0.
  if (args.empty()) {
    k8sErr(kK8sUsage);
    return 2;
  }
  if (IsHelpWord(args[0])) {
    PrintUsage(kK8sUsage);
    return 0;
  }
  Args rest(args.begin() + 1, args.end());
  const std::string& sub = args[0];
  if (sub == "classify") return runK8sClassify(rest);
  if (sub == "apply" || sub == "revoke") return runK8sGated(sub, rest);
  k8sErr(fmt::format("unknown k8s subcommand: {}\n{}", k8s::EscapeForTerminal(sub), kK8sUsage));
  return 2;
}

}  // namespace quorvance::cmd
