// The nine "Bpf." methods: decode the record, call the eBPF program service,
// encode its result within one mux frame.

#include "admin/core/bpf_methods.h"

#include <fmt/format.h>

#include "admin/core/bpf.h"
#include "admin/core/internal.h"
#include "base/encoding.h"
#include "base/json.h"

namespace quorvance::admin::core {

// Walks the log once, adding up a worst-case encoded cost, and keeps the longest prefix within the
// budget. Plain text such as 100,000 'x' bytes keeps 32,768 of them; a log made only of control
// bytes keeps 5,461, since each is charged six.
std::string CutCompileLog(const std::string& log) {
  // Budget by encoded size: a byte that needs an escape costs up to six.
  size_t cost = 0, keep = 0;
  for (; keep < log.size(); ++keep) {
    auto c = static_cast<unsigned char>(log[keep]);
    // Printable ASCII costs one, a quote or backslash two, and the rest six. This is an upper
    // bound: a newline is charged six although JSON has a two-character escape for it.
    size_t k = (c >= 0x20 && c < 0x7f) ? (c == '"' || c == '\\' ? 2 : 1) : 6;
    // Tested before the byte is counted, so a log costing exactly the limit passes whole and keep
    // is the number of bytes that fit.
    if (cost + k > kMaxCompileLogReply) break;
    cost += k;
  }
  // An uncut log comes back byte for byte, with no marker.
  if (keep == log.size()) return log;
  return log.substr(0, keep) + fmt::format("\n[compile log cut: the first {} of {} bytes shown]\n", keep, log.size());
}

namespace bpfmethods {
namespace {

using detail::Request;

constexpr std::string_view kNotWired = "Bpf service not wired on this daemon";
// An error's text in a reply: a verifier log can run to megabytes.
constexpr size_t kMaxErrorText = 32 << 10;
// What a trace reply leaves for its envelope and the fixed fields.
constexpr size_t kTraceEnvelope = 512;

std::string notWired() { return ReplyError("not_implemented", kNotWired); }
std::string badParams(const base::Error& e) { return ReplyError("bad_request", "decode params: " + e.message()); }
// Turns a service error into the reply. The limit counts bytes of the message itself, not encoded
// bytes as CutCompileLog does, so a 100,000-byte message keeps its first 32,768 bytes and gains
// the cut mark.
std::string internal(const base::Error& e) {
  const std::string& m = e.message();
  if (m.size() <= kMaxErrorText) return ReplyError("internal_error", m);
  return ReplyError("internal_error", m.substr(0, kMaxErrorText) + "\n[cut]");
}

// Runs before the field getters in each handler that takes params, so that they look names up in a
// real object. Absent params and params of another type, such as [1], both fail here.
base::Status requireParams(const Request& r) {
  if (!r.has_params) return base::Fail(std::string(detail::kNoParams));
  return detail::RequireObject(r.params);
}

// A missing or null list succeeds and leaves out empty. On a bad element the files already decoded
// stay in out, so callers must drop the whole params record when this fails, as Build and Save do.
base::Status getFiles(const nlohmann::json& j, std::vector<BpfFile>& out) {
  auto it = j.find("files");
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail("field \"files\": want a list of files");
  for (const auto& f : *it) {
    // A null element becomes a file with empty name and data, so the number and order of files
    // match the request.
    if (f.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!f.is_object()) return base::Fail("field \"files\": want a list of files");
    BpfFile file;
    std::string data;
    base::Status st = detail::GetString(f, "name", file.name);
    // Each step runs only while the status is still good, so the first failure is the one
    // reported. The handlers chain their getters the same way.
    if (st) st = detail::GetString(f, "data", data);
    if (!st) return st;
    // Decoding here means the service receives raw bytes. Text such as "@@@" fails and reaches the
    // client as a bad_request, before any service call.
    auto bytes = base::Base64Decode(data);
    if (!bytes) return base::Fail("field \"data\": illegal base64 data: " + bytes.error().message());
    file.data = std::move(*bytes);
    out.push_back(std::move(file));
  }
  return base::Ok();
}

void strings(base::JsonWriter& w, const std::vector<std::string>& v, bool null_when_empty) {
  if (v.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// An empty list is written as [], unlike files(), which writes null; clients can tell the two
// apart. Reasons are left out altogether when there are none.
void programs(base::JsonWriter& w, const std::vector<BpfProgram>& v) {
  w.BeginArray();
  for (const auto& p : v) {
    w.BeginObject().Member("name", p.name).Member("section", p.section).Member("type", p.type).Member("class", p.cls);
    if (!p.reasons.empty()) {
      w.Key("reasons");
      strings(w, p.reasons, false);
    }
    w.EndObject();
  }
  w.EndArray();
}

// Used for the Build reply and for the nested "build" of Save, so a change here alters both. The
// fields compileOk, compileLog, summary and programs are written in each case; the others appear
// only when they hold something, and linked only when true.
void buildResult(base::JsonWriter& w, const BpfBuildResult& b) {
  w.BeginObject().Member("compileOk", b.compile_ok).Member("compileLog", CutCompileLog(b.compile_log));
  if (!b.object_path.empty()) w.Member("objectPath", b.object_path);
  if (!b.units.empty()) {
    w.Key("units");
    strings(w, b.units, false);
  }
  if (b.linked) w.Member("linked", true);
  w.Member("summary", b.summary);
  if (!b.cls.empty()) w.Member("class", b.cls);
  if (!b.decision.empty()) w.Member("decision", b.decision);
  if (!b.note.empty()) w.Member("note", b.note);
  w.Key("programs");
  programs(w, b.programs);
  w.EndObject();
}

// An empty list is null on the wire: a Get for an unknown name answers "files":null next to
// "found":false.
void files(base::JsonWriter& w, const std::vector<BpfFile>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& f : v) w.BeginObject().Member("name", f.name).Member("data", base::Base64Encode(f.data)).EndObject();
  w.EndArray();
}

// False when the entry could not be written.
bool audit(const Service& s, const base::Context& ctx, const char* kind, const std::string& name,
           std::string reason) {
  // Without a writer there is nothing that can fail, so Load and Detach go ahead and leave no
  // entry. Only a failed append stops them.
  if (!s.audit_writer) return true;
  audit::Entry e;
  e.kind = kind;
  e.target = name;
  // The callback is optional; without it the entry is written with an empty actor.
  e.actor = s.actor_from_ctx ? s.actor_from_ctx(ctx) : std::string();
  e.reason = std::move(reason);
  return s.audit_writer->Append(std::move(e)).has_value();
}

std::string unrecorded() {
  return ReplyError("internal_error", "audit log cannot be written; refusing changes unrecorded");
}

// Merges the two ways a name can fail to decode into one result, so Get, Delete and Detach hand
// either error to badParams unchanged.
base::Result<std::string> nameParam(const Request& r) {
  std::string name;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "name", name);
  if (!st) return std::unexpected(st.error());
  return name;
}

}  // namespace

std::string Get(const Service& s, const base::Context& ctx, const Request& r) {
  // Comes before decoding in each handler, so a daemon without the service answers not_implemented
  // even when the params are malformed.
  if (!s.bpf) return notWired();
  auto name = nameParam(r);
  if (!name) return badParams(name.error());
  auto g = s.bpf->Get(ctx, BpfGetParams{*name});
  if (!g) return internal(g.error());
  base::JsonWriter w;
  w.BeginObject().Member("found", g->found).Member("name", g->name);
  if (!g->entry.empty()) w.Member("entry", g->entry);
  w.Key("files");
  files(w, g->files);
  if (!g->summary.empty()) w.Member("summary", g->summary);
  if (!g->cls.empty()) w.Member("class", g->cls);
  if (!g->decision.empty()) w.Member("decision", g->decision);
  w.EndObject();
  // Despite the name, this is the success path: it wraps the encoded object as "data". Errors go
  // through internal() above.
  return internalReply(w.str());
}

std::string List(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.bpf) return notWired();
  auto l = s.bpf->List(ctx);
  if (!l) return internal(l.error());
  base::JsonWriter w;
  w.BeginObject().Member("total", l->total).Key("programs");
  // No programs at all is null here, while an entry's empty files list further down is [].
  if (l->programs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : l->programs) {
      w.BeginObject().Member("name", e.name);
      if (!e.entry.empty()) w.Member("entry", e.entry);
      w.Key("units");
      if (e.units_null) {
        w.Null();
      } else {
        strings(w, e.units, false);
      }
      w.Key("files");
      strings(w, e.files, false);
      w.Member("summary", e.summary).Member("class", e.cls).Member("decision", e.decision);
      w.Member("builtAt", e.built_at).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return internalReply(w.str());
}

// Takes no params and ignores the request. The attached and streaming flags are written even when
// false, so a client need not treat a missing flag as false; class, source and since are left out
// when empty.
std::string Live(const Service& s, const base::Context& ctx, const Request&) {
  if (!s.bpf) return notWired();
  auto l = s.bpf->Live(ctx);
  if (!l) return internal(l.error());
  base::JsonWriter w;
  w.BeginObject().Member("total", l->total).Key("programs");
  if (l->programs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : l->programs) {
      w.BeginObject().Member("name", e.name);
      if (!e.cls.empty()) w.Member("class", e.cls);
      w.Member("attached", e.attached).Member("streaming", e.streaming);
      if (!e.source.empty()) w.Member("source", e.source);
      if (!e.since.empty()) w.Member("since", e.since);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return internalReply(w.str());
}

// Asks the service for lines, then encodes as many from the front as one frame holds. The trimming
// relies on the service giving lines oldest first, with seq rising.
std::string Trace(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.bpf) return notWired();
  BpfTraceParams p;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "name", p.name);
  if (st) st = detail::GetInt(r.params, "since", p.since);
  if (!st) return badParams(st.error());
  auto t = s.bpf->Trace(ctx, p);
  if (!t) return internal(t.error());
  // The oldest lines that fit one frame; "latest" is then the last line
  // sent, so a client that follows it loses none.
  size_t budget = kMaxReplyBytes - kTraceEnvelope - t->name.size() * 6 - t->source.size() * 6 - t->caveat.size() * 6;
  // The budget above charges name, source and caveat six bytes for each byte, the worst case for
  // escaping. Lines are encoded one by one and joined by hand, so their exact size is known before
  // each is added.
  std::string lines;
  size_t n = 0;
  int64_t latest = t->latest;
  for (const auto& l : t->lines) {
    base::JsonWriter lw;
    lw.BeginObject().Member("seq", l.seq).Member("ts", l.ts).Member("text", l.text).EndObject();
    // The first line skips the test, so an oversized line cannot leave a client asking for the
    // same position forever. The extra one is the comma that joins the next line.
    if (n > 0 && lines.size() + 1 + lw.str().size() > budget) {
      // Here n counts the lines already added, so n - 1 is the last one sent. With 500 lines of
      // which two fit, latest becomes the seq of the second, not the service's 500.
      latest = t->lines[n - 1].seq;
      break;
    }
    if (n) lines += ',';
    lines += lw.str();
    ++n;
  }
  base::JsonWriter w;
  w.BeginObject().Member("name", t->name).Member("streaming", t->streaming);
  if (!t->source.empty()) w.Member("source", t->source);
  if (!t->caveat.empty()) w.Member("caveat", t->caveat);
  w.Key("lines");
  if (n == 0) {
    w.Null();
  } else {
    // The lines are JSON already; writing them as a string would escape them a second time.
    w.Raw("[" + lines + "]");
  }
  w.Member("latest", latest).EndObject();
  return internalReply(w.str());
}

std::string Build(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.bpf) return notWired();
  BpfBuildParams p;
  base::Status st = requireParams(r);
  if (st) st = getFiles(r.params, p.files);
  if (st) st = detail::GetString(r.params, "entry", p.entry);
  if (st) st = detail::GetString(r.params, "arch", p.arch);
  if (st) st = detail::GetString(r.params, "profileJson", p.profile_json);
  if (!st) return badParams(st.error());
  auto b = s.bpf->Build(ctx, p);
  // Only an error return takes this way out. A result with compile_ok false is ordinary data, so
  // the client still gets the compile log.
  if (!b) return internal(b.error());
  base::JsonWriter w;
  buildResult(w, *b);
  return internalReply(w.str());
}

// Decodes the same fields as Build plus the name, and returns the saved flag beside the nested
// build result. Like Build, it adds no audit entry.
std::string Save(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.bpf) return notWired();
  BpfSaveParams p;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "name", p.name);
  if (st) st = getFiles(r.params, p.files);
  if (st) st = detail::GetString(r.params, "entry", p.entry);
  if (st) st = detail::GetString(r.params, "arch", p.arch);
  if (st) st = detail::GetString(r.params, "profileJson", p.profile_json);
  if (!st) return badParams(st.error());
  auto res = s.bpf->Save(ctx, p);
  if (!res) return internal(res.error());
  base::JsonWriter w;
  w.BeginObject().Member("name", res->name).Member("saved", res->saved).Key("build");
  buildResult(w, res->build);
  w.EndObject();
  return internalReply(w.str());
}

// Order matters: decode, record, load, then record again if the load did not take. Moving the load
// before the first entry would let a program run in the kernel with no trace of who asked for it.
std::string Load(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.bpf) return notWired();
  BpfLoadParams p;
  base::Status st = requireParams(r);
  if (st) st = detail::GetString(r.params, "name", p.name);
  if (st) st = detail::GetBool(r.params, "stream", p.stream);
  if (!st) return badParams(st.error());
  // A program in the kernel is on record before it is loaded; one that
  // then fails or is not loaded is recorded again.
  if (!audit(s, ctx, "bpf.load", p.name, "operator: load eBPF program")) return unrecorded();
  auto l = s.bpf->Load(ctx, p);
  // The outcome of this second entry is ignored, because the client is told of the failure either
  // way and the attempt is already on record.
  if (!l) {
    (void)audit(s, ctx, "admin.failed", p.name, "load eBPF program: " + l.error().message());
    return internal(l.error());
  }
  // Not an error for the client: the reply is still data, with attached false. A decision of
  // "deny" would be recorded as "load eBPF program: not loaded (deny)".
  if (!l->attached) {
    (void)audit(s, ctx, "admin.failed", p.name,
                fmt::format("load eBPF program: not loaded ({})", l->decision));
  }
  base::JsonWriter w;
  w.BeginObject().Member("name", l->name).Member("attached", l->attached);
  if (!l->cls.empty()) w.Member("class", l->cls);
  if (!l->decision.empty()) w.Member("decision", l->decision);
  w.Member("note", l->note).Key("programs");
  programs(w, l->programs);
  // Written only when true, unlike in the Live and Trace replies, so a client must read its
  // absence as false.
  if (l->streaming) w.Member("streaming", true);
  if (!l->source.empty()) w.Member("source", l->source);
  if (!l->caveat.empty()) w.Member("caveat", l->caveat);
  w.EndObject();
  return internalReply(w.str());
}

std::string Delete(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.bpf) return notWired();
  auto name = nameParam(r);
  if (!name) return badParams(name.error());
  auto d = s.bpf->Delete(ctx, BpfDeleteParams{*name});
  if (!d) return internal(d.error());
  base::JsonWriter w;
  // A removed flag of false goes out as a normal reply, not as an error.
  w.BeginObject().Member("name", d->name).Member("removed", d->removed).EndObject();
  return internalReply(w.str());
}

std::string Detach(const Service& s, const base::Context& ctx, const Request& r) {
  if (!s.bpf) return notWired();
  auto name = nameParam(r);
  if (!name) return badParams(name.error());
  // Recorded before the service is called, as in Load; if the entry cannot be written the program
  // stays attached.
  if (!audit(s, ctx, "bpf.detach", *name, "operator: detach eBPF program")) return unrecorded();
  auto d = s.bpf->Detach(ctx, BpfDetachParams{*name});
  // An error adds an admin.failed entry. A result with detached false, such as for a name that is
  // not live, adds none and is returned as data.
  if (!d) {
    (void)audit(s, ctx, "admin.failed", *name, "detach eBPF program: " + d.error().message());
    return internal(d.error());
  }
  base::JsonWriter w;
  w.BeginObject().Member("name", d->name).Member("detached", d->detached).EndObject();
  return internalReply(w.str());
}

}  // namespace bpfmethods
}  // namespace quorvance::admin::core
