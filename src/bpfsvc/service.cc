// The eBPF program service and the trace buffer of each live program.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "bpfsvc/bpfsvc.h"
#include "paths/paths.h"

namespace quorvance::bpfsvc {

namespace core = admin::core;

// The output buffer of one live program: the newest kTraceLines lines, each
// numbered from 1 in the order taken in.
class TraceBuffer {
 public:
  TraceBuffer(std::string source, std::string caveat, std::unique_ptr<bpflines::LineStream> rc)
      : source_(std::move(source)), caveat_(std::move(caveat)), rc_(std::move(rc)) {}
  // Closing comes before the join: the reader leaves its loop only when Read fails, gives no bytes
  // or an unfinished line grows too long, so joining first could wait for as long as the program
  // prints nothing. reader_ is not joinable when Start was not called.
  ~TraceBuffer() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }
  void Start() {
    reader_ = std::jthread([this] { run(); });
  }

  // The flag is set under mu_, but the stream is closed after the lock is released, so the reader
  // can still take mu_ in AppendAll meanwhile. A second call, or one after run() has ended,
  // returns at the flag.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    (void)rc_->Close();
  }

  core::BpfTraceResult Snapshot(int64_t since) {
    std::lock_guard lock(mu_);
    core::BpfTraceResult r;
    for (const auto& l : lines_) {
      if (l.seq > since) r.lines.push_back(l);
    }
    r.streaming = !stopped_;
    r.source = source_;
    r.caveat = caveat_;
    r.latest = seq_;
    return r;
  }

  void Append(std::string_view line) { AppendAll({line}); }

  // Takes in a batch of lines under one lock.
  void AppendAll(const std::vector<std::string_view>& batch) {
    int64_t now = base::UnixSeconds(base::Now());
    std::lock_guard lock(mu_);
    for (std::string_view line : batch) {
      // A blank line is skipped before ++seq_, so it leaves no gap in the numbering.
      if (base::TrimSpace(line).empty()) continue;
      // A kept line is cut, so a live program holds a bounded amount.
      if (line.size() > kMaxLineBytes) line = line.substr(0, kMaxLineBytes);
      ++seq_;
      lines_.push_back(core::BpfTraceLine{seq_, now, std::string(line)});
    }
    while (lines_.size() > kTraceLines) lines_.pop_front();
  }

  const std::string& source() const { return source_; }

 private:
  // Splits the stream into lines across reads. A chunk "ab\ncd" yields "ab" and keeps "cd" in buf,
  // where the next chunk completes it.
  void run() {
    std::string buf;
    std::vector<char> chunk(64 << 10);
    while (true) {
      auto n = rc_->Read(chunk.data(), chunk.size());
      if (!n || *n == 0) break;
      buf.append(chunk.data(), *n);
      size_t start = 0;
      std::vector<std::string_view> batch;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        batch.push_back(line);
      }
      // The views in batch point into buf, so AppendAll has to copy them before erase moves the
      // bytes.
      AppendAll(batch);
      buf.erase(0, start);
      // What is left here is one unfinished line. Past kMaxReadLine the reading ends, and clearing
      // buf keeps that piece from being appended after the loop.
      if (buf.size() > kMaxReadLine) {
        buf.clear();
        break;
      }
    }
    // The stream can end without a final line break; the rest then counts as a line.
    if (!buf.empty()) Append(buf);
    (void)rc_->Close();
    // Set however the loop ended, so a later Snapshot reports streaming as false while the lines
    // taken in stay readable.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

  std::mutex mu_;  // guards lines_, seq_, stopped_
  std::deque<core::BpfTraceLine> lines_;
  int64_t seq_ = 0;
  bool stopped_ = false;
  const std::string source_, caveat_;
  std::unique_ptr<bpflines::LineStream> rc_;
  std::jthread reader_;
};

// Held through shared_ptr: the destructor runs when the last holder lets go, which may be a Trace
// or TracePoll call that copied the pointer just before a Detach.
struct LiveBpf {
  std::unique_ptr<bpfload::Held> held;
  std::unique_ptr<bpfload::Attached> att;
  std::unique_ptr<TraceBuffer> trace;
  std::string cls;
  base::Time since{};

  // Trace stopped first, then the links, then the object; errors ignored.
  ~LiveBpf() {
    trace.reset();
    if (att) (void)att->Detach();
    if (held) (void)held->Close();
  }
};

namespace {

// Takes the error_code form of remove, which reports failure without throwing, because a
// destructor calls it. An empty path means there is nothing to remove.
void removeFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The build's temporary object file, removed when the operation ends, on
// every path.
class TempObject {
 public:
  TempObject() = default;
  // The source is left with an empty path, so just one object removes the file after a move.
  TempObject(TempObject&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempObject& operator=(TempObject&&) = delete;
  ~TempObject() { removeFile(path_); }
  void Own(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

}  // namespace

// The object_path in outcome names the file that temp removes, so the path is good only while this
// Built lives.
struct Builder::Built {
  core::BpfBuildResult result;
  bpfbuild::Outcome outcome;
  TempObject temp;
};

namespace {

std::vector<core::BpfProgram> programsOf(const bpfcap::Report& r) {
  std::vector<core::BpfProgram> out;
  for (const auto& p : r.programs) out.push_back(core::BpfProgram{p.name, p.section, p.type, p.cls, p.reasons});
  return out;
}

std::vector<bpfbuild::SourceFile> sourcesOf(const std::vector<core::BpfFile>& files) {
  std::vector<bpfbuild::SourceFile> out;
  for (const auto& f : files) out.push_back(bpfbuild::SourceFile{f.name, f.data});
  return out;
}

// Blank text is not an error: it gives the policy that denies everything. Text that does not parse
// fails the call before a build starts.
base::Result<bpfload::Policy> profilePolicy(const std::string& text) {
  if (base::TrimSpace(text).empty()) return bpfload::DenyAll();
  auto p = bpfload::ParseProfile(text);
  if (!p) return base::Wrap(p.error(), "parse profile JSON");
  return p->AsPolicy();
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

Builder::Builder(std::string store_root, OpenTrace open_trace)
    : store_(std::move(store_root)), open_trace_(std::move(open_trace)) {}

// The map is emptied under the lock but destroyed after it, so the teardown of live programs does
// not run with mu_ held.
Builder::~Builder() {
  std::map<std::string, std::shared_ptr<LiveBpf>> live;
  {
    std::lock_guard lock(mu_);
    live.swap(live_);
  }
}

base::Result<Builder::Built> Builder::build(const base::Context& ctx, const std::vector<core::BpfFile>& files,
                                            const std::string& entry, const std::string& arch,
                                            const std::string& profile_json) {
  auto policy = profilePolicy(profile_json);
  if (!policy) return std::unexpected(policy.error());
  auto g = bpfbuild::BuildAndGate(ctx, sourcesOf(files), entry, "", arch, *policy);
  TempObject temp;
  // The file gets its owner before the status is looked at, so a failed build's object is removed
  // as well.
  if (g.outcome) temp.Own(g.outcome->object_path);
  if (g.outcome && g.outcome->held) {
    // A build never leaves anything loaded.
    (void)g.outcome->held->Close();
    g.outcome->held.reset();
  }
  if (!g.status) return std::unexpected(g.status.error());
  Built b{.temp = std::move(temp)};
  const auto& o = *g.outcome;
  b.result.compile_ok = o.compile_ok;
  b.result.compile_log = o.compile_log;
  b.result.units = o.units;
  b.result.linked = o.linked;
  b.result.summary = o.summary;
  b.result.cls = o.cls;
  b.result.decision = o.decision;
  b.result.note = o.note;
  b.result.programs = programsOf(o.report);
  // Moved last, because o refers to the same outcome and the copies above read from it.
  b.outcome = std::move(*g.outcome);
  return b;
}

base::Result<core::BpfBuildResult> Builder::Build(const base::Context& ctx, const core::BpfBuildParams& p) {
  auto b = build(ctx, p.files, p.entry, p.arch, p.profile_json);
  if (!b) return std::unexpected(b.error());
  return b->result;
}

base::Result<core::BpfSaveResult> Builder::Save(const base::Context& ctx, const core::BpfSaveParams& p) {
  auto b = build(ctx, p.files, p.entry, p.arch, p.profile_json);
  if (!b) return std::unexpected(b.error());
  core::BpfSaveResult r{p.name, false, b->result};
  // Sources that do not compile are a normal answer: the compile log goes back with saved false,
  // and the store is not touched.
  if (!b->result.compile_ok) return r;
  bpfbuild::Meta m;
  m.entry = p.entry;
  m.units = b->outcome.units;
  m.units_null = b->outcome.units.empty();
  m.summary = b->outcome.summary;
  m.cls = b->outcome.cls;
  m.decision = b->outcome.decision;
  m.report = b->outcome.report;
  m.compile_log = b->outcome.compile_log;
  // b is still alive here, and with it the temporary object file the store is handed by path.
  auto st = store_.Save(p.name, sourcesOf(p.files), b->outcome.object_path, std::move(m));
  if (!st) return std::unexpected(st.error());
  r.saved = true;
  return r;
}

base::Result<core::BpfLoadResult> Builder::Load(const base::Context&, const core::BpfLoadParams& p) {
  // The name becomes part of a store path below, so it is checked before that path is built.
  if (auto v = bpfbuild::ValidName(p.name); !v) return std::unexpected(v.error());
  auto prep = bpfload::Prepare(store_.ObjectPath(p.name), bpfload::CapabilityPolicy());
  if (!prep.status) return std::unexpected(prep.status.error());
  auto& res = *prep.result;
  core::BpfLoadResult r;
  r.name = p.name;
  r.cls = res.cls;
  r.decision = res.decision;
  r.note = res.note;
  r.programs = programsOf(res.report);
  // Without a held object there is nothing to attach: the class, decision and note go back as the
  // answer, and live_ keeps what it had.
  if (!res.held) return r;
  auto live = std::make_shared<LiveBpf>();
  live->held = std::move(res.held);
  auto att = live->held->Attach();
  // Returning here destroys live, whose destructor closes the held object.
  if (!att) return base::Wrap(att.error(), "attach " + p.name);
  live->att = std::move(*att);
  live->cls = res.cls;
  live->since = base::Now();
  r.attached = true;
  r.note = "attached + live: " + joinNames(live->held->Programs());
  if (p.stream && open_trace_) {
    auto opened = open_trace_(*live->held);
    // A trace that cannot be opened does not undo the load; the program stays attached and the
    // reason is added to the note.
    if (!opened) {
      r.note += " (live trace unavailable: " + opened.error().message() + ")";
    } else {
      live->trace = std::make_unique<TraceBuffer>(opened->source, opened->caveat, std::move(opened->stream));
      live->trace->Start();
      r.streaming = true;
      r.source = opened->source;
      r.caveat = opened->caveat;
    }
  }
  std::shared_ptr<LiveBpf> earlier;
  {
    std::lock_guard lock(mu_);
    // A name not yet live gets an empty slot, so earlier is then null and its reset does nothing.
    auto& slot = live_[p.name];
    earlier = std::move(slot);
    slot = std::move(live);
  }
  earlier.reset();  // torn down outside the lock, after the new one is attached
  return r;
}

base::Result<core::BpfDetachResult> Builder::Detach(const base::Context&, const core::BpfDetachParams& p) {
  std::shared_ptr<LiveBpf> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(p.name); it != live_.end()) {
      entry = std::move(it->second);
      live_.erase(it);
    }
  }
  // Read before the reset, which empties entry and, when no trace call shares it, tears the
  // program down outside the lock.
  bool was = entry != nullptr;
  entry.reset();
  return core::BpfDetachResult{p.name, was};
}

base::Result<core::BpfDeleteResult> Builder::Delete(const base::Context&, const core::BpfDeleteParams& p) {
  if (auto st = store_.Delete(p.name); !st) return std::unexpected(st.error());
  return core::BpfDeleteResult{p.name, true};
}

base::Result<core::BpfGetResult> Builder::Get(const base::Context&, const core::BpfGetParams& p) {
  if (auto v = bpfbuild::ValidName(p.name); !v) return std::unexpected(v.error());
  core::BpfGetResult r;
  r.name = p.name;
  std::error_code ec;
  // A name without stored metadata is answered with found unset rather than an error; so is a path
  // exists() cannot examine, since it returns false on failure.
  if (!std::filesystem::exists(store_.root() + "/" + p.name + "/meta.json", ec)) return r;
  auto g = store_.Get(p.name);
  if (!g) return std::unexpected(g.error());
  r.found = true;
  r.name = g->first.name;
  r.entry = g->first.entry;
  for (auto& f : g->second) r.files.push_back(core::BpfFile{f.name, std::move(f.data)});
  r.summary = g->first.summary;
  r.cls = g->first.cls;
  r.decision = g->first.decision;
  return r;
}

base::Result<core::BpfListResult> Builder::List(const base::Context&) {
  auto l = store_.List();
  if (!l) return std::unexpected(l.error());
  core::BpfListResult r;
  r.total = static_cast<int64_t>(l->size());
  for (const auto& m : *l) {
    core::BpfListEntry e;
    e.name = m.name;
    e.entry = m.entry;
    e.units = m.units;
    e.units_null = m.units_null;
    e.files = m.files;
    e.summary = m.summary;
    e.cls = m.cls;
    e.decision = m.decision;
    e.built_at = base::FormatRFC3339(m.built_at.value_or(base::Time{}));
    r.programs.push_back(std::move(e));
  }
  return r;
}

base::Result<core::BpfLiveResult> Builder::Live(const base::Context&) {
  std::lock_guard lock(mu_);
  core::BpfLiveResult r;
  r.total = static_cast<int64_t>(live_.size());
  for (const auto& [name, l] : live_) {
    core::BpfLiveEntry e;
    e.name = name;
    e.cls = l->cls;
    e.attached = true;
    // True while a trace buffer exists, even after its reader has ended; Snapshot's streaming
    // tells the two apart.
    e.streaming = l->trace != nullptr;
    e.source = l->trace ? l->trace->source() : "";
    e.since = l->since == base::Time{} ? "" : base::FormatRFC3339(l->since);
    r.programs.push_back(std::move(e));
  }
  return r;
}

base::Result<core::BpfTraceResult> Builder::Trace(const base::Context&, const core::BpfTraceParams& p) {
  std::shared_ptr<LiveBpf> entry;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the buffer alive through Snapshot even if Detach or a new Load
    // takes the entry out of the map.
    if (auto it = live_.find(p.name); it != live_.end()) entry = it->second;
  }
  if (!entry || !entry->trace) {
    core::BpfTraceResult r;
    r.name = p.name;
    return r;
  }
  auto r = entry->trace->Snapshot(p.since);
  r.name = p.name;
  return r;
}

// Collects the traced programs under mu_, then reads their buffers without it. A program missing
// from cursors starts at 0 and gives all it holds. next gets an entry for each traced program,
// also one with no new lines, so it can serve as the following call's cursors.
PollResult Builder::TracePoll(const std::map<std::string, int64_t>& cursors) {
  std::vector<std::pair<std::string, std::shared_ptr<LiveBpf>>> traced;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, l] : live_) {
      if (l->trace) traced.emplace_back(name, l);
    }
  }
  PollResult out;
  for (const auto& [name, l] : traced) {
    auto it = cursors.find(name);
    auto snap = l->trace->Snapshot(it == cursors.end() ? 0 : it->second);
    out.next[name] = snap.latest;
    for (auto& line : snap.lines) {
      out.lines.push_back(BpfLine{name, line.seq, line.ts, std::move(line.text), snap.source});
    }
  }
  return out;
}

std::shared_ptr<Builder> NewBpfBuilder() {
  return std::make_shared<Builder>(paths::HostState() + "/bpf/programs", bpflines::OpenBpfTrace);
}

}  // namespace quorvance::bpfsvc
