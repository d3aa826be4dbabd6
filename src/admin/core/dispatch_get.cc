// The read methods.

#include <fmt/format.h>

#include <map>

#include "admin/core/bpf_methods.h"
#include "admin/core/codec.h"
#include "admin/core/core.h"
#include "admin/core/internal.h"
#include "audit/log.h"
#include "base/json.h"
#include "base/strings.h"

namespace quorvance::admin::core {
namespace {

using detail::Request;

// The detail helpers return a status that tests true on success, but these three wrappers return a
// finished reply string, so a handler can return one directly. Each fixes the error code the
// client sees: not_implemented for an unset service, internal_error for a failed service call,
// bad_request for undecodable params.
std::string notWired(std::string_view text) { return ReplyError("not_implemented", text); }
std::string internal(std::string_view text) { return ReplyError("internal_error", text); }
std::string badParams(const base::Error& e) { return ReplyError("bad_request", "decode params: " + e.message()); }

// Counts the decimal digits of n by dividing by ten until one digit is left: 1234 gives 4, and 0
// gives 1. It has to agree with the length of std::to_string, because the audit size formulas
// below rely on it.
size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Writes a complete array value, so the caller must already have written the key or be at a value
// position. An empty vector comes out as [], not null; callers that want null have to choose it
// themselves.
void stringArray(base::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Params are optional here: without them the limit stays 0, both time bounds stay unset and the
// kind stays empty. Those values go to the audit service as they are.
std::string auditRead(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.audit) return notWired("Audit service not wired");
  int64_t limit = 0;
  std::string from_text, to_text, kind;
  if (r.has_params) {
    base::Status st = detail::RequireObject(r.params);
    // Each step runs only while the status is still good, so the first failure skips the remaining
    // fields and its message is the one reported. The other handlers that decode several fields
    // use the same chain.
    if (st) st = detail::GetInt(r.params, "limit", limit);
    if (st) st = detail::GetString(r.params, "from", from_text);
    if (st) st = detail::GetString(r.params, "to", to_text);
    if (st) st = detail::GetString(r.params, "kind", kind);
    if (!st) return badParams(st.error());
  }
  // An empty optional means no bound. A text that does not parse as RFC 3339 also leaves its bound
  // empty and produces no error reply, unlike a field that fails to decode.
  std::optional<base::Time> from, to;
  if (!from_text.empty()) {
    if (auto t = base::ParseRFC3339(from_text)) from = *t;
  }
  if (!to_text.empty()) {
    if (auto t = base::ParseRFC3339(to_text)) to = *t;
  }
  // Clamps to the range 0 to kAuditReadMaxLimit while the value is still 64 bits wide, so the
  // narrowing cast only sees a number within that range. A limit of -3 becomes 0, and anything
  // above the maximum becomes the maximum.
  int lim = limit > kAuditReadMaxLimit ? kAuditReadMaxLimit : limit < 0 ? 0 : static_cast<int>(limit);
  auto entries = s.audit->Read(ctx, from, to, kind, lim, "");
  if (!entries) return internal(entries.error().message());
  return internalReply(EncodeAuditRead(*entries));
}

// Offset and max_bytes default to 0 and reach the audit service unclamped, negative values
// included. The next_offset in the reply marks where the returned entries end, which lets a caller
// continue from there.
std::string auditTail(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.audit) return notWired("Audit service not wired");
  int64_t offset = 0, max_bytes = 0;
  if (r.has_params) {
    base::Status st = detail::RequireObject(r.params);
    if (st) st = detail::GetInt(r.params, "offset", offset);
    if (st) st = detail::GetInt(r.params, "max_bytes", max_bytes);
    if (!st) return badParams(st.error());
  }
  auto t = s.audit->Tail(ctx, offset, max_bytes);
  if (!t) return internal(t.error().message());
  return internalReply(EncodeAuditTail(*t));
}

std::string auditSinkGet(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.audit_sink) return notWired("AuditSink service not wired");
  AuditSinkView v = s.audit_sink->Get(ctx);
  base::JsonWriter w;
  w.BeginObject().Key("sinks");
  // The sinks key is written in either case, with null when there is no configuration, so clients
  // can count on the key being present. The secrets are reported only as has_ flags.
  if (v.sinks) {
    WriteAuditSinks(w, *v.sinks);
  } else {
    w.Null();
  }
  w.Member("has_s3_secret", v.has_s3_secret).Member("has_otlp_token", v.has_otlp_token).EndObject();
  return internalReply(w.str());
}

// Passes the raw service pointer and a label to readJSONReader and returns its string as the whole
// reply. There is no null check in this handler, and the four handlers below follow the same
// pattern.
std::string blockList(const Service& s, const base::Context& ctx, const Request&) {
  return readJSONReader(ctx, s.block.get(), "Block");
}
std::string configGet(const Service& s, const base::Context& ctx, const Request&) {
  return readJSONReader(ctx, s.config.get(), "Config");
}
std::string pendingList(const Service& s, const base::Context& ctx, const Request&) {
  return readJSONReader(ctx, s.pending.get(), "Pending");
}
std::string quarantineList(const Service& s, const base::Context& ctx, const Request&) {
  return readJSONReader(ctx, s.quarantine.get(), "Quarantine");
}
std::string sessionsList(const Service& s, const base::Context& ctx, const Request&) {
  return readJSONReader(ctx, s.sessions.get(), "Sessions");
}

std::string deferralGet(const Service& s, const base::Context&, const Request&) {
  if (!s.deferral) return notWired("deferred-decision tuning not wired on this daemon");
  return internalReply(EncodeDeferral(s.deferral->GetDeferral()));
}

std::string diagResolve(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.diag) return notWired("Diag service not wired on this daemon");
  std::string name;
  // Unlike most handlers here, this one cannot run without params, so their absence is itself a
  // bad_request.
  if (!r.has_params) return badParams(base::Error(std::string(detail::kNoParams)));
  base::Status st = detail::RequireObject(r.params);
  if (st) st = detail::GetString(r.params, "name", name);
  if (!st) return badParams(st.error());
  auto ips = s.diag->Resolve(ctx, name);
  if (!ips) return internal(ips.error().message());
  base::JsonWriter w;
  w.BeginObject().Member("name", name).Key("ips");
  stringArray(w, *ips);
  w.EndObject();
  return internalReply(w.str());
}

std::string levelGet(const Service& s, const base::Context&, const Request&) {
  if (!s.enforcement_level) return notWired("enforcement level not wired on this daemon");
  auto l = s.enforcement_level->GetLevel();
  base::JsonWriter w;
  w.BeginObject().Member("level", l.level).Member("sshBlocked", l.ssh_blocked).EndObject();
  return internalReply(w.str());
}

std::string machineDoctor(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.doctor) return notWired("Doctor service not wired on this daemon");
  auto d = s.doctor->Doctor(ctx);
  if (!d) return internal(d.error().message());
  return ReplyData(*d);
}

std::string monitorStats(const Service& s, const base::Context&, const Request&) {
  if (!s.host_stats) return notWired("host stats not wired on this daemon");
  auto d = s.host_stats->Stats();
  if (!d) return internal(d.error().message());
  return ReplyData(*d);
}

// Params are only a hint in this handler: if they are absent, not an object, or hold a program
// that fails to decode, the name stays empty and the general data is returned instead of an error.
std::string duzoData(const Service& s, const base::Context&, const Request& r) {
  if (!s.duzo_data) return notWired("duzo data not wired on this daemon");
  std::string program;
  if (r.has_params && detail::RequireObject(r.params)) {
    if (!detail::GetString(r.params, "program", program)) program.clear();
  }
  // Trimming only decides which call to make. A program of nothing but spaces selects Data(),
  // while " x " reaches DataFor with its spaces intact.
  auto d = base::TrimSpace(program).empty() ? s.duzo_data->Data() : s.duzo_data->DataFor(program);
  if (!d) return internal(d.error().message());
  return ReplyData(*d);
}

using RunnerRead = base::Result<std::string> (AgentRunner::*)(const base::Context&, std::string_view);

// The member function is a template argument, so each instantiation is an ordinary function that
// fits the GetFn table. Params are forwarded as raw text without decoding, which means a failure
// from the runner, whatever its cause, is answered as internal_error.
template <RunnerRead fn>
std::string runnerRead(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.agent_runner) return notWired("agent runner not wired");
  // The ->* operator is applied to the raw pointer from get(), which is non-null because of the
  // check above.
  auto d = (s.agent_runner.get()->*fn)(ctx, r.params_raw);
  if (!d) return internal(d.error().message());
  return ReplyData(*d);
}

std::string ollamaModels(const Service& s, const base::Context& ctx, const Request&) {
  // This service is a callable rather than an object, so it is tested and then invoked directly.
  if (!s.ollama_models) return notWired("Ollama not wired on this daemon");
  auto m = s.ollama_models(ctx);
  if (!m) return internal(m.error().message());
  base::JsonWriter w;
  w.BeginObject().Key("models");
  stringArray(w, *m);
  w.EndObject();
  return internalReply(w.str());
}

std::string profilePreview(const Service& s, const base::Context&, const Request& r) {
  if (!s.profiles) return notWired("Profiles service not wired");
  std::string name;
  if (r.has_params) {
    base::Status st = detail::RequireObject(r.params);
    if (st) st = detail::GetString(r.params, "name", name);
    if (!st) return badParams(st.error());
  }
  if (name.empty()) return ReplyError("bad_request", "missing name");
  std::vector<std::string> paths;
  std::string kind;
  // A name may exist in both built-in maps, so both are searched. Trust paths come first and
  // quarantine paths are appended, with duplicates kept; kind then reads "trust+quarantine". A
  // name found only in the second map gives "quarantine".
  if (auto it = s.profiles->builtin.find(name); it != s.profiles->builtin.end()) {
    kind = "trust";
    paths = it->second;
  }
  if (auto it = s.profiles->builtin_quarantine.find(name); it != s.profiles->builtin_quarantine.end()) {
    paths.insert(paths.end(), it->second.begin(), it->second.end());
    kind = kind.empty() ? "quarantine" : "trust+quarantine";
  }
  // An empty kind means neither map had the name. Testing paths instead would wrongly reject a
  // profile that exists but lists no paths.
  if (kind.empty()) return ReplyError("not_found", "no built-in profile named " + name);
  base::JsonWriter w;
  w.BeginObject().Member("name", name).Member("kind", kind).Key("paths");
  stringArray(w, paths);
  w.EndObject();
  return internalReply(w.str());
}

std::string profilesList(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.profiles) return notWired("Profiles service not wired");
  ProfilesList l = s.profiles->List(ctx);
  // The metadata keys are left out entirely when their vector is empty, whereas "loaded" and "all"
  // are written even as empty arrays. Clients must treat the metadata as optional.
  auto meta = [](base::JsonWriter& w, const char* key, const std::vector<ProfileMeta>& v) {
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& m : v) w.BeginObject().Member("name", m.name).Member("kind", m.kind).EndObject();
    w.EndArray();
  };
  base::JsonWriter w;
  w.BeginObject().Key("loaded");
  stringArray(w, l.loaded);
  w.Key("all");
  stringArray(w, l.all);
  meta(w, "loaded_meta", l.loaded_meta);
  meta(w, "all_meta", l.all_meta);
  w.EndObject();
  return internalReply(w.str());
}

// Shared by the trust and quarantine path lists, so a change of shape affects both methods. The
// total counts entries, not sources: two paths with three sources each give 2.
std::string pathList(const std::vector<TrustEntry>& entries) {
  base::JsonWriter w;
  w.BeginObject().Member("total", static_cast<int64_t>(entries.size())).Key("paths").BeginArray();
  for (const auto& e : entries) {
    w.BeginObject().Member("path", e.path).Key("sources");
    stringArray(w, e.sources);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string quarantinePathsList(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.quarantine_paths) return notWired("QuarantinePaths service not wired");
  return internalReply(pathList(s.quarantine_paths->List(ctx)));
}

std::string trustList(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.trust) return notWired("Trust service not wired");
  return internalReply(pathList(s.trust->List(ctx)));
}

std::string queryRun(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.query) return notWired("Query service not wired on this daemon");
  QueryRunParams p;
  if (r.has_params) {
    base::Status st = detail::RequireObject(r.params);
    if (st) st = detail::GetString(r.params, "report", p.report);
    if (st) st = detail::GetString(r.params, "file", p.file);
    if (!st) return badParams(st.error());
  }
  // Failure shows up at two levels. If Run itself fails the reply is internal_error, but a result
  // that carries ok and error text is still sent as normal data.
  auto res = s.query->Run(ctx, p);
  if (!res) return internal(res.error().message());
  base::JsonWriter w;
  w.BeginObject().Member("report", res->report).Member("ok", res->ok);
  // Optional members appear only when they hold something, so an absent duckdbMissing means false
  // and an absent error means empty text.
  if (!res->output.empty()) w.Member("output", res->output);
  if (res->duckdb_missing) w.Member("duckdbMissing", true);
  if (!res->install.empty()) w.Member("install", res->install);
  if (!res->error.empty()) w.Member("error", res->error);
  w.EndObject();
  return internalReply(w.str());
}

using GetFn = std::string (*)(const Service&, const base::Context&, const Request&);

// Maps the method name on the wire to its handler. The table is built once, on the first call, and
// C++ makes that initialization thread-safe; afterwards it is only read. A new read method needs
// an entry here to be reachable, and its handler must match GetFn.
const std::map<std::string, GetFn, std::less<>>& getTable() {
  static const std::map<std::string, GetFn, std::less<>> kTable = {
      {"Agent.Installed", &runnerRead<&AgentRunner::AgentInstalled>},
      {"Audit.Read", &auditRead},
      {"Audit.Tail", &auditTail},
      {"AuditSink.Get", &auditSinkGet},
      {"Block.List", &blockList},
      {"Config.Get", &configGet},
      {"Deferral.Get", &deferralGet},
      {"Diag.Resolve", &diagResolve},
      {"EnforcementLevel.Get", &levelGet},
      {"Machine.Doctor", &machineDoctor},
      {"Monitor.Stats", &monitorStats},
      {"Monitor.DuzoData", &duzoData},
      {"Ollama.BenchStatus", &runnerRead<&AgentRunner::OllamaBenchStatus>},
      {"Ollama.HostInfo", &runnerRead<&AgentRunner::OllamaHostInfo>},
      {"Ollama.Inspect", &runnerRead<&AgentRunner::InspectRemoteGGUF>},
      {"Ollama.ListModels", &ollamaModels},
      {"Ollama.PullStatus", &runnerRead<&AgentRunner::OllamaPullStatus>},
      {"Ollama.Show", &runnerRead<&AgentRunner::OllamaShow>},
      {"Pending.List", &pendingList},
      {"Profile.Preview", &profilePreview},
      {"Profiles.List", &profilesList},
      {"Quarantine.List", &quarantineList},
      {"QuarantinePaths.List", &quarantinePathsList},
      {"Query.Run", &queryRun},
      {"Sessions.List", &sessionsList},
      {"Trust.List", &trustList},
      {"Duzo.Installed", &runnerRead<&AgentRunner::AgentInstalled>},
      // Operators' eBPF programs.
      {"Bpf.Get", &bpfmethods::Get},
      {"Bpf.List", &bpfmethods::List},
      {"Bpf.Live", &bpfmethods::Live},
      {"Bpf.Trace", &bpfmethods::Trace},
  };
  return kTable;
}

}  // namespace

// Encodes every entry first, then drops from the front until the result fits kMaxAuditResultBytes.
// The total is the number of entries kept, not the number passed in.
std::string EncodeAuditRead(const std::vector<audit::Entry>& entries) {
  std::vector<std::string> enc;
  enc.reserve(entries.size());
  size_t sum = 0;
  for (const auto& e : entries) {
    enc.push_back(audit::EncodeEntry(e));
    sum += enc.back().size();
  }
  // {"total":N,"entries":[e1,...]}: the size is known without encoding, so
  // dropping the oldest entries costs one pass.
  size_t first = 0;
  // The constants are the lengths of the fixed text: 9 for {"total":, 12 for ,"entries":[ and 2
  // for the closing ]}. Commas add n - 1. Two entries of 100 and 50 bytes give 9 + 1 + 12 + 150 +
  // 1 + 2 = 175. Any change to the output format must be matched here.
  auto size = [&](size_t n) { return 9 + digits(n) + 12 + sum + (n ? n - 1 : 0) + 2; };
  // At least one entry is kept, so a single huge entry can still exceed the limit. The sum must
  // shrink with each drop because the size lambda reads it by reference.
  while (enc.size() - first > 1 && size(enc.size() - first) > kMaxAuditResultBytes) {
    sum -= enc[first].size();
    ++first;
  }
  size_t n = enc.size() - first;
  std::string out;
  out.reserve(size(n));
  out.append("{\"total\":").append(std::to_string(n)).append(",\"entries\":[");
  for (size_t i = first; i < enc.size(); ++i) {
    if (i > first) out += ',';
    out += enc[i];
  }
  out += "]}";
  return out;
}

std::string EncodeAuditTail(const TailResult& t) {
  std::vector<std::string> enc;
  enc.reserve(t.entries.size());
  size_t sum = 0;
  for (const auto& e : t.entries) {
    enc.push_back(audit::EncodeEntry(e));
    sum += enc.back().size();
  }
  size_t n = enc.size();
  int64_t next = t.next_offset;
  // {"entries":[...],"next_offset":N,"total":n}: the newest entries go first,
  // and the next offset follows the last one kept so none is lost.
  auto size = [&](size_t k, int64_t nx) {
    // Fixed text again: 12 for {"entries":[, 16 for ],"next_offset":, 9 for ,"total": and 1 for
    // the last brace. One 50-byte entry with offset 400 gives 12 + 50 + 0 + 16 + 3 + 9 + 1 + 1 =
    // 92. The offset is a parameter because its digit count can change as entries are dropped.
    return 12 + sum + (k ? k - 1 : 0) + 16 + std::to_string(nx).size() + 9 + digits(k) + 1;
  };
  while (n > 1 && size(n, next) > kMaxAuditResultBytes) {
    --n;
    sum -= enc[n].size();
    // Requires t.ends to run parallel to t.entries. With ends 100, 250 and 400, dropping the third
    // entry leaves n at 2 and moves next from 400 back to 250. The loop stops at one entry, so n -
    // 1 stays a valid index.
    next = t.ends[n - 1];
  }
  std::string out;
  out.append("{\"entries\":[");
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += enc[i];
  }
  out.append("],\"next_offset\":").append(std::to_string(next)).append(",\"total\":").append(std::to_string(n));
  out += '}';
  return out;
}

std::string EncodeDeferral(const DeferralConfigJSON& d) {
  base::JsonWriter w;
  w.BeginObject().Member("syncWindowSec", d.sync_window_sec).Member("maxPendingTtlSec", d.max_pending_ttl_sec);
  w.Key("deferScopes");
  // An empty scope list is sent as null, not as the [] that stringArray would write.
  if (d.defer_scopes.empty()) {
    w.Null();
  } else {
    stringArray(w, d.defer_scopes);
  }
  w.Member("inherit", d.inherit).EndObject();
  return w.Take();
}

// Splices the data in verbatim, so the argument must already be one complete JSON value. The
// wrapper adds 9 bytes, which the reserve of 10 covers.
std::string internalReply(std::string_view data_json) {
  std::string out;
  out.reserve(data_json.size() + 10);
  out.append("{\"data\":").append(data_json).append("}");
  return out;
}

std::string FinishReply(std::string reply) {
  // An oversized reply is replaced whole, since JSON cut off at the limit would no longer parse.
  if (reply.size() > kMaxReplyBytes) return std::string(kReplyTooLarge);
  return reply;
}

// Decodes the request, looks up its method and runs the handler, which checks for its own service.
// Handler replies, errors included, pass through FinishReply; the two error replies made here do
// not.
std::string Service::DispatchGet(const base::Context& ctx, std::string_view request) const {
  auto req = detail::DecodeRequest(request);
  if (!req) return ReplyError("bad_request", "decode request: " + req.error().message());
  const auto& table = getTable();
  auto it = table.find(req->method);
  if (it == table.end()) return ReplyError("method_not_found", "no GET method: " + req->method);
  return FinishReply(it->second(*this, ctx, *req));
}

}  // namespace quorvance::admin::core
