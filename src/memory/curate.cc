/*
 * Turns an agent's stored memories into a temporary folder of Markdown files, runs vornikctl on it
 * and condenses the tool's JSON into counts. Curate drives it all: it finds the tool, lists the
 * entries, opens each one, and writes a node file and an index line for it. DeriveTitle,
 * VornikType and YamlScalar shape the text that ProjectNode puts together. The folder holds opened
 * memory text, so its removal is tied to scope and not left to the individual return paths.
 */
#include "memory/curate.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <filesystem>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace quorvance::memory {

namespace {

// The tool's report is a few counts; more output than this is refused.
constexpr size_t kMaxVornikOutput = size_t{16} << 20;

std::string utcDate(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0: 86400 gives 70, 0 and 2, printed as 1970-01-02.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Newlines are not trimmed. Carriage returns are, so lines ending in CRLF come out clean. The
// result points into the caller's text and must not outlive it.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Removes the bundle with everything in it however Curate returns.
struct BundleDir {
  std::string path;
  // The path stays empty until mkdtemp has succeeded, so an earlier return deletes nothing. The
  // error_code overload reports failure without throwing, which a destructor must not do.
  ~BundleDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// An absent object, an absent list and null all count as 0, so a report may leave out sections. A
// value of another type throws, and Curate turns that into a parse error.
int64_t listLength(const nlohmann::json& j, const char* obj, const char* list) {
  auto o = j.find(obj);
  if (o == j.end() || !o->is_object()) return 0;
  auto l = o->find(list);
  if (l == o->end() || l->is_null()) return 0;
  if (!l->is_array()) throw std::runtime_error(std::string(obj) + "." + list + " is not a list");
  return static_cast<int64_t>(l->size());
}

int64_t reportCount(const nlohmann::json& j, const char* obj, const char* key) {
  auto o = j.find(obj);
  if (o == j.end() || !o->is_object()) return 0;
  auto v = o->find(key);
  if (v == o->end() || v->is_null()) return 0;
  // A count of 3 is accepted, but 3.0 is parsed as a floating-point number and refused.
  if (!v->is_number_integer()) throw std::runtime_error(std::string(obj) + "." + key + " is not an integer");
  return v->get<int64_t>();
}

}  // namespace

// Looks in three places in turn: the variable, the folder of the running executable, then PATH. A
// variable that names a missing file is an error and does not fall through, so a mistyped setting
// is noticed and no other copy runs in its place.
base::Result<std::string> VornikctlPath() {
  if (const char* v = std::getenv("QUORVANCE_VORNIKCTL"); v && *v) {
    if (base::FileExists(v)) return std::string(v);
    return base::Fail("memory: QUORVANCE_VORNIKCTL=" + base::JsonString(v) + " not found");
  }
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    // readlink adds no terminating NUL, so the string is built from the returned length.
    std::string beside = base::JoinPath(base::DirName(std::string(exe, static_cast<size_t>(n))), "vornikctl");
    if (base::FileExists(beside)) return beside;
  }
  if (auto p = base::LookPath("vornikctl"); !p.empty()) return p;
  return base::Fail(
      "memory: vornikctl not found (set QUORVANCE_VORNIKCTL, install it beside the daemon, or add it to PATH)");
}

// Takes the first line that still has text once leading heading and list marks are gone: "## -
// Plan" gives "Plan", and a line of only dashes is passed over. Without such a line the title is
// "memory " and up to eight bytes of the id.
std::string DeriveTitle(std::string_view text, std::string_view id) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == '#' || line.front() == '-' || line.front() == ' ' ||
                             line.front() == '\t')) {
      line.remove_prefix(1);
    }
    line = trimSpaces(line);
    if (!line.empty()) {
      if (line.size() <= 80) return std::string(line);
      // The limit is 80 bytes, not characters, and the cut moves back off UTF-8 continuation
      // bytes. With 79 letters followed by a two-byte "é", byte 80 is the second half of "é", so
      // the cut falls to 79 and the whole character goes. The ellipsis added below takes three
      // more bytes.
      size_t cut = 80;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      std::string title(trimSpaces(line.substr(0, cut)));
      return title + "\xe2\x80\xa6";
    }
    start = end + 1;
  }
  return "memory " + std::string(id.substr(0, 8));
}

// Kinds are matched without regard to ASCII case, and an empty kind counts as a note. Any other
// kind gets its first character raised: "DECISION" becomes "Decision".
std::string VornikType(std::string_view kind) {
  std::string k(trimSpaces(kind));
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (k.empty() || k == "note") return "Note";
  if (k == "fact") return "Fact";
  if (k == "summary") return "Summary";
  const auto* s = reinterpret_cast<const uint8_t*>(k.data());
  int32_t i = 0, len = static_cast<int32_t>(k.size());
  UChar32 c;
  U8_NEXT(s, i, len, c);
  // U8_NEXT gives a negative value for malformed UTF-8; the lowercased text is then returned
  // unchanged.
  if (c < 0) return k;
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, u_toupper(c));
  // i is the number of bytes the old first character took and n the number its capital takes; the
  // two may differ, so the tail is cut at i.
  return std::string(buf, static_cast<size_t>(n)) + k.substr(static_cast<size_t>(i));
}

// Returns the text bare where it can and in double quotes otherwise: "a: b" has to be quoted, or
// YAML would see a nested key. Empty text becomes a pair of quotes, since a bare nothing reads as
// null.
std::string YamlScalar(std::string_view text) {
  if (text.empty()) return "\"\"";
  bool quote = text.find_first_of(":#\"'") != std::string_view::npos || text.front() == ' ' ||
               text.front() == '\t' || text.back() == ' ' || text.back() == '\t';
  // Indicators that open a flow collection, an alias, a tag, a block scalar
  // or a directive, and control characters, would change what YAML reads.
  if (std::string_view("[]{}*&!|>%@`").find(text.front()) != std::string_view::npos) quote = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) quote = true;
  }
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The title appears twice: as a YAML value, where it may need quotes, and as a Markdown heading,
// where it is written as it is. A creation time of zero or less counts as unknown and gets no
// line.
std::string ProjectNode(std::string_view title, std::string_view text, const Entry& e) {
  std::string out = "---\n";
  out += "type: " + YamlScalar(VornikType(e.kind)) + "\n";
  out += "title: " + YamlScalar(title) + "\n";
  if (e.created_at > 0) out += "created: " + utcDate(e.created_at) + "\n";
  out += "---\n\n";
  out += "# " + std::string(title) + "\n\n" + std::string(text) + "\n";
  return out;
}

std::string EncodeReport(const CurationReport& r) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("nodes", r.nodes)
      .Member("internal_links", r.internal_links)
      .Member("dangling", r.dangling)
      .Member("thin", r.thin)
      .Member("uncited", r.uncited)
      .Member("stale", r.stale)
      .Member("log_md", r.log_md)
      .Member("skipped", r.skipped)
      .EndObject();
  return w.Take();
}

base::Result<CurationReport> Curate(const base::Context& ctx, Service& svc, std::string_view agent_id,
                                    std::string_view scope, bool write_log) {
  if (agent_id.empty()) return base::Fail("memory: agent id required");
  // Listing is an optional ability of a store, so it is asked for at run time; a store without it
  // ends the call before anything is written.
  auto* lister = dynamic_cast<Lister*>(&svc.store());
  if (!lister) return base::Fail("memory: this store does not support curation");
  auto tool = VornikctlPath();
  if (!tool) return base::Fail(tool.error());
  auto entries = lister->List(ctx, agent_id, scope);
  if (!entries) return base::Wrap(entries.error(), "memory: list pool");

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = base::JoinPath(tmp && *tmp ? tmp : "/tmp", "vornik-proj-XXXXXX");
  BundleDir bundle;
  // mkdtemp replaces the X's inside tmpl itself and creates the folder for this user alone. Only
  // after that does bundle take the path and with it the duty to delete.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("memory: temp bundle", errno);
  bundle.path = tmpl;

  CurationReport rep;
  rep.log_md = write_log;
  std::string nodes = base::JoinPath(bundle.path, "nodes");
  if (::mkdir(nodes.c_str(), 0700) != 0) return base::ErrnoError("memory: bundle dir", errno);
  std::string index = "# " + std::string(agent_id) + " memory\n\n";
  int64_t projected = 0;
  for (const auto& e : *entries) {
    auto text = svc.OpenEntry(e.sealed, agent_id);
    // The id becomes a file name, so an empty one or one with a slash cannot be used. These
    // entries and those that do not open are counted and left out: with five entries of which two
    // do not open, skipped is 2 and the log speaks of 3 nodes. A failed write, by contrast, ends
    // the whole run.
    if (!text || e.id.empty() || e.id.find('/') != std::string::npos) {
      ++rep.skipped;
      continue;
    }
    std::string title = DeriveTitle(*text, e.id);
    if (auto st = base::WriteFileAtomic(base::JoinPath(nodes, e.id + ".md"), ProjectNode(title, *text, e), 0600);
        !st) {
      return base::Wrap(st.error(), "memory: write node");
    }
    index += "- [" + title + "](nodes/" + e.id + ".md)\n";
    ++projected;
  }
  if (auto st = base::WriteFileAtomic(base::JoinPath(bundle.path, "index.md"), index, 0600); !st) {
    return base::Wrap(st.error(), "memory: write index");
  }
  if (write_log) {
    std::string log = "# Log\n\n- " + utcDate(static_cast<int64_t>(::time(nullptr))) + " curation (" +
                      std::to_string(projected) + " nodes)\n";
    if (auto st = base::WriteFileAtomic(base::JoinPath(bundle.path, "log.md"), log, 0600); !st) {
      return base::Wrap(st.error(), "memory: write log");
    }
  }
  auto run = base::RunProcess(ctx, base::RunOptions{.argv = {*tool, "analyze", "--json", bundle.path},
                                                    .max_output = kMaxVornikOutput});
  if (!run) return base::Wrap(run.error(), "memory: vornikctl analyze");
  if (run->exit_code != 0) {
    // A negative exit code marks a process ended by a signal, so the signal number is reported
    // instead.
    std::string why = run->exit_code < 0 ? "signal: " + std::to_string(run->signal)
                                         : "exit status " + std::to_string(run->exit_code);
    return base::Fail("memory: vornikctl analyze: " + why);
  }
  // Output that just reaches the cap is refused as well, because a full buffer does not show
  // whether more was to come.
  if (run->out.size() >= kMaxVornikOutput) return base::Fail("memory: parse vornikctl report: report too large");
  try {
    if (!base::JsonNestingWithin(run->out, 64)) throw std::runtime_error("nesting too deep");
    auto j = nlohmann::json::parse(run->out);
    if (!j.is_object()) throw std::runtime_error("report is not an object");
    // These counts are the tool's own findings; nodes is not taken from the number of files
    // written above.
    rep.nodes = reportCount(j, "summary", "nodes");
    rep.internal_links = reportCount(j, "summary", "total_internal_links");
    rep.dangling = listLength(j, "coverage_gaps", "dangling_links");
    rep.thin = listLength(j, "coverage_gaps", "thin_nodes");
    rep.uncited = listLength(j, "coverage_gaps", "uncited");
    rep.stale = listLength(j, "freshness", "stale");
  } catch (const std::exception& ex) {
    return base::Fail(std::string("memory: parse vornikctl report: ") + ex.what());
  }
  return rep;
}

}  // namespace quorvance::memory
