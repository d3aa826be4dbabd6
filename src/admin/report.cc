/*
 * Turns the audit log, or a time slice of it, into newline-delimited JSON, CSV or an HTML page,
 * and answers the HTTP request for it. Server::report settles status and headers first, then hands
 * an open Source to a chunked provider, where Write walks the log and sends text through Buffered
 * to the connection. Source::Each is the one reading path, used by Count and by each format in
 * Write. It rewinds the descriptor it shares with earlier walks, so two walks of one Source must
 * not overlap.
 */
#include "admin/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "admin/internal.h"
#include "audit/log.h"
#include "audit/stream.h"

namespace quorvance::admin {

namespace report {

namespace {

// 131072 bytes: rows gather up to this size before the writer is called, so a small row does not
// cost a write of its own.
constexpr size_t kFlushBytes = 128 << 10;

// The styles are inline because the page stands alone and its Content-Security-Policy lets nothing
// be loaded. The names after "tr." must match what rowClass yields; a kind with another first word
// simply gets the plain row look.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>quorvance audit report</title>
<style>
body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif; margin: 2em; color: #222; }
table { width: 100%; border-collapse: collapse; font-size: 13px; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #e5e5e5; vertical-align: top; }
th { background: #f3f3f3; color: #555; }
tr.approved { background: #f0faf0; }
tr.denied { background: #fdf2f2; }
.note { color: #888; }
.summary { background: #f5f5f5; border-radius: 8px; padding: 10px 14px; margin: 1em 0; }
code { font-family: ui-monospace, "SFMono-Regular", Menlo, monospace; }
</style>
</head>
<body>
<h1>quorvance audit report</h1>
)";

// Row style by the kind's first dotted word: "approved.once" reads as approved.
std::string rowClass(std::string_view kind) { return std::string(kind.substr(0, kind.find('.'))); }

// Keeps the first failed write in failed_, after which the writer is not called again. The writer
// is held by reference and must outlive this object.
class Buffered {
 public:
  // The extra 4096 bytes leave room for the row that crosses the threshold, so one of ordinary
  // length does not make the buffer grow.
  explicit Buffered(const Writer& w) : w_(w) { buf_.reserve(kFlushBytes + 4096); }
  bool Put(std::string_view s) {
    buf_.append(s);
    // Below the threshold, true means only that the text was taken; a failed write shows on the
    // Put that reaches it.
    return buf_.size() < kFlushBytes || Flush();
  }
  bool Flush() {
    if (buf_.empty() || failed_) return !failed_;
    failed_ = !w_(buf_);
    buf_.clear();
    return !failed_;
  }
  // For building a row in place. It skips the size check, so a Put must follow for the threshold
  // to be seen.
  std::string& raw() { return buf_; }

 private:
  const Writer& w_;
  std::string buf_;
  bool failed_ = false;
};

}  // namespace

std::optional<Format> ParseFormat(std::string_view text) {
  if (text.empty() || text == "json") return Format::kJSON;
  if (text == "csv") return Format::kCSV;
  if (text == "html") return Format::kHTML;
  return std::nullopt;
}

base::Result<Source> Source::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The -1 makes Each end at once without error, so a log not yet written gives an empty report.
    if (errno == ENOENT) return Source(-1);
    return base::ErrnoError("open " + path, errno);
  }
  struct stat st;
  // A read-only open succeeds on a directory as well, so the type has to be checked on the open
  // descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(path + " is not a regular file");
  }
  return Source(fd);
}

Source::~Source() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Source::Each(const Bounds& b,
                          const std::function<bool(const audit::Entry&, std::string_view raw)>& fn) const {
  if (fd_ < 0) return {};
  // Count may have read this descriptor to its end already, so each walk starts over.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return base::ErrnoError("seek", errno);
  audit::EntryStream stream(fd_);
  // One entry serves the whole walk and is overwritten by the next step; fn must copy what it
  // wants to keep.
  audit::Entry e;
  base::Error err;
  for (;;) {
    switch (stream.Next(&e, &err)) {
      case audit::EntryStream::Step::kEntry:
        // An entry outside the bounds is skipped and reading goes on, so the times need not be in
        // order. A false from fn is a normal end, not an error.
        if (b.Contains(e.at) && !fn(e, stream.Raw())) return {};
        break;
      case audit::EntryStream::Step::kEnd:
        return {};
      case audit::EntryStream::Step::kError:
        return base::Fail(err);
    }
  }
}

base::Result<uint64_t> Count(const Source& src, const Bounds& b) {
  uint64_t n = 0;
  auto st = src.Each(b, [&](const audit::Entry&, std::string_view) {
    ++n;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

void AppendCSVField(std::string& out, std::string_view v) {
  // Targets and reasons are the agent's own text: a cell a spreadsheet would
  // read as a formula is marked as text with a leading quote.
  const bool formula = !v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos;
  // Besides separators, quotes and line breaks, a leading blank asks for quoting: " lead" is
  // quoted while "trail " stays bare.
  bool quote = !v.empty() && (v.front() == ' ' || v.find_first_of(",\"\r\n") != std::string_view::npos);
  if (!quote) {
    if (formula) out += '\'';
    out.append(v);
    return;
  }
  out += '"';
  // The mark goes inside the quotes, as part of the cell's text: =a,b becomes "'=a,b".
  if (formula) out += '\'';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string CSVField(std::string_view v) {
  std::string out;
  AppendCSVField(out, v);
  return out;
}

// Both kinds of quote are escaped too, so the result fits an attribute value as well as text;
// Write needs that for the row class.
std::string HTMLEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FmtTime(base::Time t) {
  std::string s = base::FormatRFC3339(t);  // "2026-12-14T13:00:00Z"
  // Only the whole-second UTC form has 20 characters, with the T at index 10 and the Z last. Any
  // other length is returned unchanged.
  if (s.size() == 20) {
    s[10] = ' ';
    s.pop_back();
  }
  return s;
}

void Write(const Source& src, Format f, const Bounds& b, uint64_t count, const Writer& out) {
  Buffered w(out);
  switch (f) {
    case Format::kJSON:
      // Stored lines are already the entry's JSON with <, > and & escaped;
      // a line that is not (an edited file) is encoded afresh.
      (void)src.Each(b, [&](const audit::Entry& e, std::string_view raw) {
        if (raw.find_first_of("<>&\n") == std::string_view::npos && raw.starts_with("{\"seq\":")) {
          w.raw().append(raw);
        } else {
          w.raw().append(audit::EncodeEntry(e));
        }
        return w.Put("\n");
      });
      break;
    case Format::kCSV: {
      // The names must stay in step with the rows below: seq and at first, then the seven text
      // fields in the order of the list.
      w.Put("seq,at,kind,agent_id,scope,target,reason,auth_kind,hash\n");
      (void)src.Each(b, [&](const audit::Entry& e, std::string_view) {
        std::string& r = w.raw();
        fmt::format_to(std::back_inserter(r), "{},{}", e.seq, base::FormatRFC3339Nano(e.at));
        for (const std::string* s : {&e.kind, &e.agent_id, &e.scope, &e.target, &e.reason, &e.auth_kind, &e.hash}) {
          r += ',';
          AppendCSVField(r, *s);
        }
        return w.Put("\n");
      });
      break;
    }
    case Format::kHTML: {
      w.Put(kHead);
      std::string summary = fmt::format("<div class=\"summary\"><b>{}</b> entries", count);
      if (b.from) summary += " from " + FmtTime(*b.from);
      if (b.to) summary += " to " + FmtTime(*b.to);
      summary += "</div>\n";
      w.Put(summary);
      if (count == 0) {
        w.Put("<p class=\"note\">No entries in this range.</p>\n");
      } else {
        w.Put("<table>\n<tr><th>seq</th><th>at (UTC)</th><th>kind</th><th>scope</th><th>target</th><th>reason</th>"
              "<th>auth</th></tr>\n");
        (void)src.Each(b, [&](const audit::Entry& e, std::string_view) {
          // The class is cut from the raw kind and then escaped. Only seq and the time go in
          // unescaped, being digits and punctuation.
          return w.Put(fmt::format(
              "<tr class=\"{}\"><td>{}</td><td><code>{}</code></td><td>{}</td><td>{}</td><td><code>{}</code></td>"
              "<td>{}</td><td>{}</td></tr>\n",
              HTMLEscape(rowClass(e.kind)), e.seq, FmtTime(e.at), HTMLEscape(e.kind), HTMLEscape(e.scope),
              HTMLEscape(e.target), HTMLEscape(e.reason), HTMLEscape(e.auth_kind)));
        });
        w.Put("</table>\n");
      }
      w.Put("</body>\n</html>\n");
      break;
    }
  }
  // Sends what is left below the threshold; a short report goes out in this one write.
  w.Flush();
}

}  // namespace report

void Server::report(const httplib::Request& req, httplib::Response& res) {
  if (opt_.audit_log_path.empty()) return WriteError(res, 503, "no audit log configured");
  auto src = report::Source::Open(opt_.audit_log_path);
  if (!src) return WriteError(res, 500, "read audit log: " + src.error().message());
  report::Bounds b{ParseBound(req.get_param_value("from")), ParseBound(req.get_param_value("to"))};
  auto fmt = report::ParseFormat(req.get_param_value("format"));
  // The HTML summary comes before the rows, so its count is a first pass;
  // a log that does not decode is reported before any byte is sent.
  uint64_t count = 0;
  // An unknown format takes this pass too, so a log that cannot be decoded answers 500 before the
  // format can answer 400.
  if (fmt == report::Format::kHTML || !fmt) {
    auto n = report::Count(*src, b);
    if (!n) return WriteError(res, 500, "read audit log: " + n.error().message());
    count = *n;
  }
  if (!fmt) return WriteError(res, 400, "unknown format: must be html, csv, or json");
  const char* type = "application/x-ndjson";
  if (*fmt == report::Format::kCSV) {
    type = "text/csv; charset=utf-8";
    res.set_header("Content-Disposition", "attachment; filename=quorvance-audit.csv");
  } else if (*fmt == report::Format::kHTML) {
    type = "text/html; charset=utf-8";
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.status = 200;
  if (req.method == "HEAD") return res.set_content("", type);
  // The provider runs after this function has returned, so it must own the descriptor. Source can
  // only be moved, while the provider is kept in a copyable std::function, hence the shared
  // pointer.
  auto shared = std::make_shared<report::Source>(std::move(*src));
  res.set_chunked_content_provider(type, [shared, f = *fmt, b, count](size_t, httplib::DataSink& sink) {
    report::Write(*shared, f, b, count, [&](std::string_view s) { return sink.write(s.data(), s.size()); });
    sink.done();
    return true;
  });
}

}  // namespace quorvance::admin
