// `quorvance memory`: an agent's own memories, from inside a run the daemon
// bound to memory pools. Everything comes from the environment; a run whose
// environment lost the variables asks the broker for them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/jsonlib.h"

#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/commands.h"
#include "memory/curate.h"
#include "memory/memory.h"
#include "memory/runenv.h"
#include "net/http_client.h"
#include "supervisor/broker_end.h"

namespace quorvance::cmd {

namespace {

// A memory is a short text; more than this is refused, not sealed.
constexpr size_t kMaxMemoryText = size_t{1} << 20;

// The hex escapes are the UTF-8 bytes of an ellipsis. The test keeps its own copy and compares
// byte for byte, so a change here needs the same change there.
constexpr std::string_view kMemoryUsage =
    "usage: quorvance memory <save|recall|forget|curate|export|status> [flags] [text]\n"
    "\n"
    "  save   [--kind fact] [text\xe2\x80\xa6]     seal + store a memory (text from args or stdin)\n"
    "  recall [--k 5] [--json] query\xe2\x80\xa6   the k memories nearest the query\n"
    "  forget [--all]                   drop this scope's memory (or --all for the agent)\n"
    "  curate [--json] [--log]          vornikctl health over an in-scope vornik projection of the pool\n"
    "  export [--json]                  decrypt + list the pool's memories\n"
    "  status                           on or off: whether this run has a memory pool\n"
    "\n"
    "Flags may follow the text; put -- before text that begins with a dash.\n"
    "pool config comes from the environment (QUORVANCE_MEMORY_STORE / _KEY / _SCOPE,\n"
    "QUORVANCE_AGENT), set by the daemon when a run is bound to an agent with memory.\n";

// An unset variable and an empty one both come back as an empty string, so the checks below treat
// a variable set to nothing as missing.
std::string memEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void memOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void memErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }
void memErrLine(std::string_view prefix, std::string_view msg) {
  std::string line(prefix);
  line.append(" ").append(msg).append("\n");
  memErr(line);
}

// The run's memory environment as the broker holds it for this process's
// session; nothing on any failure.
std::vector<std::string> fetchMemoryRunEnv() {
  std::string base = memEnv("QUORVANCE_BROKER");
  if (base.empty()) {
    clicfg::ServeConfig sc;
    std::string fallback;
    if (clicfg::LoadServe(&sc).status) fallback = sc.BrokerAddr;
    if (fallback.empty()) fallback = "127.0.0.1:7421";
    clicfg::BrokerTarget t = clicfg::ClientBroker("", false, fallback);
    // Has to come before the request, because CheckBrokerEnd runs as its before_send hook.
    supervisor::ExpectBrokerOwner(t.owner);
    base = "http://" + t.addr;
  }
  // Keys and the store come from this answer: only the daemon's broker may
  // give it, never a user who took its port.
  auto resp = net::Do(net::HttpRequest{.url = base + "/v0/memory-config?pid=" + std::to_string(::getpid()),
                                       .timeout = std::chrono::seconds(2),
                                       .before_send = supervisor::CheckBrokerEnd});
  // A refused connection, a timeout or another status all end as an empty list, so a run that
  // cannot reach the broker goes on as one without memory instead of failing.
  if (!resp || resp->status != 200) return {};
  try {
    auto j = nlohmann::json::parse(resp->body);
    std::vector<std::string> list;
    // All or nothing: a missing env entry or one item that is not a string throws, and the strings
    // already collected are dropped.
    for (const auto& v : j.at("env")) list.push_back(v.get<std::string>());
    return list;
  } catch (const std::exception&) {
    return {};
  }
}

// Only the agent and the memory variables are taken from the broker: its
// answer must not steer anything else of this process (PATH, LD_*, ...).
bool importable(std::string_view name) {
  return name == "QUORVANCE_AGENT" || name.starts_with("QUORVANCE_MEMORY_");
}

// What openMemoryService found, with three outcomes. exit_code >= 0 means the caller returns that
// status at once; otherwise a set svc is ready to use, and a null svc means memory is off, which
// each subcommand answers in its own way. Callers test exit_code first, because svc is null after
// a failure too.
struct Opened {
  std::unique_ptr<memory::Service> svc;
  std::string agent, scope;
  int exit_code = -1;  // >= 0: stop with this status (the message is out)
};

Opened openMemoryService() {
  Opened o;
  // Only a missing key triggers the fetch. A run that has a key but lacks its store or agent is
  // not completed from the broker; it ends as off below.
  if (memEnv("QUORVANCE_MEMORY_KEYS").empty() && memEnv("QUORVANCE_MEMORY_KEY").empty()) {
    for (const auto& item : fetchMemoryRunEnv()) {
      // Cut at the first '=' only, so a value may hold more of them, as a base64 key with padding
      // does.
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string name = item.substr(0, eq);
      // What the run already has wins: with QUORVANCE_MEMORY_SCOPE=mine set, a brokered scope is
      // ignored. If the answer names a variable twice, the first non-empty value stays.
      if (!importable(name) || !memEnv(name.c_str()).empty()) continue;
      ::setenv(name.c_str(), item.c_str() + eq + 1, 1);
    }
  }
  std::string store_path = memEnv("QUORVANCE_MEMORY_STORE");
  std::string cluster = memEnv("QUORVANCE_MEMORY_RQLITE_URL");
  std::string keys = memEnv("QUORVANCE_MEMORY_KEYS");
  if (keys.empty()) keys = memEnv("QUORVANCE_MEMORY_KEY");
  o.agent = memEnv("QUORVANCE_AGENT");
  o.scope = memEnv("QUORVANCE_MEMORY_SCOPE");
  // Tested after the import, since the broker may supply the flag or the cluster address, and
  // before the return for memory that is off, so that a missing required cluster is an error and
  // not a quiet off. A local store path does not satisfy it.
  if (memEnv("QUORVANCE_MEMORY_REQUIRED") == "1" && cluster.empty()) {
    memErr("quorvance memory: this org requires the shared memory cluster, but no cluster is configured on this "
        "machine\n");
    o.exit_code = 1;
    return o;
  }
  if (keys.empty() || o.agent.empty() || (store_path.empty() && cluster.empty())) return o;
  std::vector<std::string> decoded;
  for (auto piece : base::Split(keys, ",")) {
    auto t = base::TrimSpace(piece);
    // Blank pieces are skipped, so "K , ," yields the one key K; a piece that does not decode
    // stops the command even when others are good.
    if (t.empty()) continue;
    auto k = memory::DecodeKey(t);
    if (!k) {
      memErrLine("quorvance memory:", k.error().message());
      o.exit_code = 1;
      return o;
    }
    decoded.push_back(std::move(*k));
  }
  if (decoded.empty()) return o;
  base::Result<std::unique_ptr<memory::Store>> store = base::Fail("memory: no store");
  if (!cluster.empty()) {
    std::vector<std::string> more;
    for (auto piece : base::Split(memEnv("QUORVANCE_MEMORY_RQLITE_URLS"), ",")) {
      auto t = base::TrimSpace(piece);
      // The list may repeat the primary address, which is passed on separately. The comparison is
      // on the text alone, so the same host spelled another way stays in.
      if (!t.empty() && t != cluster) more.emplace_back(t);
    }
    store = memory::OpenRqlite(cluster, memEnv("QUORVANCE_MEMORY_RQLITE_USER"), memEnv("QUORVANCE_MEMORY_RQLITE_PASS"),
                               more, memEnv("QUORVANCE_MEMORY_RQLITE_CA"));
  } else {
    store = memory::OpenLocal(store_path);
  }
  if (!store) {
    memErrLine("quorvance memory:", store.error().message());
    o.exit_code = 1;
    return o;
  }
  auto svc = memory::Service::New(std::move(*store), memory::EmbedderFromEnv(), std::move(decoded));
  if (!svc) {
    memErrLine("quorvance memory:", svc.error().message());
    o.exit_code = 1;
    return o;
  }
  if (auto origin = memEnv("QUORVANCE_MEMORY_ORIGIN"); !origin.empty()) (*svc)->SetOrigin(origin);
  o.svc = std::move(*svc);
  return o;
}

// The text of save and recall: the arguments joined by blanks, else all of
// standard input; nullopt when longer than a memory may be.
std::optional<std::string> memText(const std::vector<std::string>& rest) {
  std::string t;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i) t.push_back(' ');
    t += rest[i];
    // Checked on each round so that joining stops early. The size is taken before trimming, so
    // outer blanks in the arguments count towards the limit.
    if (t.size() > kMaxMemoryText) return std::nullopt;
  }
  t = std::string(base::TrimSpace(t));
  // Arguments that are empty or only blanks count as none, and the text is then read from standard
  // input.
  if (!t.empty()) return t;
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal during the read must not pass for the end of the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // Bounds the buffer while reading, with 4096 bytes of slack for outer blanks that trimming
    // removes: 1048576 bytes of text plus a newline are accepted, while 1048577 bytes of text pass
    // here and are refused by the exact check after the trim.
    if (in.size() > kMaxMemoryText + 4096) return std::nullopt;
  }
  in = std::string(base::TrimSpace(in));
  if (in.size() > kMaxMemoryText) return std::nullopt;
  return in;
}

const base::Context& memBg() {
  static base::Context c = base::Context::Background();
  return c;
}

// The text is read and checked before the service is opened, so a bad invocation gives status 2
// whatever the run's memory configuration; failures after that give 1.
int memorySave(const Args& args) {
  base::FlagSet fs("quorvance memory save");
  std::string kind;
  fs.String(&kind, "kind", "note", "memory kind tag (fact|summary|note)");
  fs.ParseOrExit(args);
  auto text = memText(fs.Args());
  if (!text) {
    memErr("quorvance memory save: text too long\n");
    return 2;
  }
  if (text->empty()) {
    memErr("quorvance memory save: nothing to remember\n");
    return 2;
  }
  auto o = openMemoryService();
  if (o.exit_code >= 0) return o.exit_code;
  if (!o.svc) {
    // Nothing was kept: a caller must not take the text for remembered.
    memErr("quorvance memory save: memory is not enabled for this run (no pool configured) \xe2\x80\x94 nothing "
           "saved; memory works inside a run the daemon binds to an agent with a memory pool\n");
    return 1;
  }
  auto id = o.svc->Remember(memBg(), o.agent, o.scope, kind, *text);
  if (!id) {
    memErrLine("quorvance memory save:", id.error().message());
    return 1;
  }
  memOut("remembered " + *id + "\n");
  (void)o.svc->Close();
  return 0;
}

// Without a pool this succeeds with an empty result, unlike save, where the caller's text would be
// lost. An empty query is not refused here but passed on to Recall.
int memoryRecall(const Args& args) {
  base::FlagSet fs("quorvance memory recall");
  int64_t k = 5;
  bool json = false;
  fs.Int(&k, "k", 5, "how many memories to return");
  fs.Bool(&json, "json", false, "emit JSON");
  fs.ParseOrExit(args);
  auto query = memText(fs.Args());
  if (!query) {
    memErr("quorvance memory recall: query too long\n");
    return 2;
  }
  auto o = openMemoryService();
  if (o.exit_code >= 0) return o.exit_code;
  if (!o.svc) {
    if (json) memOut("[]\n");
    return 0;
  }
  auto r = o.svc->Recall(memBg(), o.agent, o.scope, *query, k, !o.scope.empty());
  if (!r) {
    memErrLine("quorvance memory recall:", r.error().message());
    return 1;
  }
  if (json) {
    memOut(memory::EncodeRecalled(*r) + "\n");
  } else if (r->empty()) {
    memOut("(no relevant memories)\n");
  } else {
    for (const auto& m : *r) memOut("\xc2\xb7 " + m.text + "\n");
  }
  (void)o.svc->Close();
  return 0;
}

int memoryForget(const Args& args) {
  base::FlagSet fs("quorvance memory forget");
  bool all = false;
  fs.Bool(&all, "all", false, "forget ALL of this agent's memory, every scope");
  fs.ParseOrExit(args);
  auto o = openMemoryService();
  if (o.exit_code >= 0) return o.exit_code;
  if (!o.svc) return 0;
  auto n = o.svc->Forget(memBg(), o.agent, all ? memory::kAllScopes : o.scope);
  if (!n) {
    memErrLine("quorvance memory forget:", n.error().message());
    return 1;
  }
  memOut("forgot " + std::to_string(*n) + (*n == 1 ? " memory\n" : " memories\n"));
  (void)o.svc->Close();
  return 0;
}

int memoryCurate(const Args& args) {
  base::FlagSet fs("quorvance memory curate");
  bool json = false, log = false;
  fs.Bool(&json, "json", false, "emit the report as JSON");
  fs.Bool(&log, "log", false, "write the vornik log.md change-log (off by default)");
  fs.ParseOrExit(args);
  auto o = openMemoryService();
  if (o.exit_code >= 0) return o.exit_code;
  if (!o.svc) {
    // Standard output still gets valid JSON, while the reason goes to standard error. The status
    // is 1, so a report that could not be made is not taken for one without findings.
    if (json) memOut("null\n");
    memErr("quorvance memory curate: memory is off for this run\n");
    return 1;
  }
  auto rep = memory::Curate(memBg(), *o.svc, o.agent, "", log);
  if (!rep) {
    memErrLine("quorvance memory curate:", rep.error().message());
    return 1;
  }
  if (json) {
    memOut(memory::EncodeReport(*rep) + "\n");
  } else {
    memOut("nodes=" + std::to_string(rep->nodes) + "  dangling=" + std::to_string(rep->dangling) +
           "  thin=" + std::to_string(rep->thin) + "  uncited=" + std::to_string(rep->uncited) +
           "  stale=" + std::to_string(rep->stale) + "  (log.md=" + (rep->log_md ? "true" : "false") +
           ", skipped=" + std::to_string(rep->skipped) + ")\n");
  }
  (void)o.svc->Close();
  return 0;
}

int memoryExport(const Args& args) {
  base::FlagSet fs("quorvance memory export");
  bool json = false;
  fs.Bool(&json, "json", false, "emit the memories as JSON");
  fs.ParseOrExit(args);
  auto o = openMemoryService();
  if (o.exit_code >= 0) return o.exit_code;
  // Off is a failure here, unlike in recall: an empty array with status 0 would read as a pool
  // that holds nothing.
  if (!o.svc) {
    if (json) memOut("[]\n");
    memErr("quorvance memory export: memory is off for this run\n");
    return 1;
  }
  auto items = o.svc->Export(memBg(), o.agent, "");
  if (!items) {
    memErrLine("quorvance memory export:", items.error().message());
    return 1;
  }
  if (json) {
    memOut(memory::EncodeExported(*items) + "\n");
  } else if (items->empty()) {
    memOut("(no memories)\n");
  } else {
    for (const auto& m : *items) {
      memOut("\xc2\xb7 [" + m.kind + "] " + m.text + "  (session " + (m.origin.empty() ? "unknown" : m.origin) + ")\n");
    }
  }
  (void)o.svc->Close();
  return 0;
}

}  // namespace

// The first argument picks the subcommand and the rest goes to that subcommand's own flag set.
// remember and search are aliases that the usage text does not list.
int RunMemory(const Args& args) {
  if (!args.empty() && IsHelpWord(args[0])) {
    PrintUsage(kMemoryUsage);
    return 0;
  }
  std::string sub = args.empty() ? "" : args[0];
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (sub == "save" || sub == "remember") return memorySave(rest);
  if (sub == "recall" || sub == "search") return memoryRecall(rest);
  if (sub == "forget") return memoryForget(rest);
  if (sub == "export") return memoryExport(rest);
  if (sub == "curate") return memoryCurate(rest);
  if (sub == "status") {
    // status has no flag set, so its help flag is handled by hand; other arguments are ignored.
    if (rest.size() == 1 && IsHelpFlag(rest[0])) {
      PrintUsage(kMemoryUsage);
      return 0;
    }
    auto o = openMemoryService();
    if (o.exit_code >= 0) return o.exit_code;
    // On and off both end with status 0, so a caller has to read the word; a non-zero status means
    // the configuration or the store failed.
    memOut(o.svc ? "on\n" : "off\n");
    if (o.svc) (void)o.svc->Close();
    return 0;
  }
  memErr(kMemoryUsage);
  return 2;
}

}  // namespace quorvance::cmd
