#pragma once
// The audit report: the log, or a time slice of it, as CSV, newline-
// delimited JSON or one standalone HTML page. Entries stream from the file
// to the writer; nothing holds the slice in memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/error.h"
#include "base/time.h"

namespace quorvance::admin::report {

enum class Format { kJSON, kCSV, kHTML };

// "", "json", "csv", "html" (exact, lower case); anything else is none.
std::optional<Format> ParseFormat(std::string_view text);

struct Bounds {
  std::optional<base::Time> from, to;  // inclusive; absent: open
  bool Contains(base::Time t) const { return (!from || t >= *from) && (!to || t <= *to); }
};

// Takes output bytes; false stops the report (the reader went away).
using Writer = std::function<bool(std::string_view)>;

// An open log file (or none, when the file does not exist).
class Source {
 public:
  // A missing file gives an empty source; anything else unreadable fails.
  static base::Result<Source> Open(const std::string& path);
  Source(Source&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Source& operator=(Source&&) = delete;
  ~Source();
  // Calls fn for each entry within the bounds, from the start of the file,
  // until fn returns false or the entries end; a decoding failure ends the
  // walk with that error.
  // raw is the entry's text as stored.
  base::Status Each(const Bounds& b, const std::function<bool(const audit::Entry&, std::string_view raw)>& fn) const;

 private:
  explicit Source(int fd) : fd_(fd) {}
  int fd_ = -1;  // -1: no file
};

// Entries within the bounds (the HTML summary needs them first).
base::Result<uint64_t> Count(const Source& src, const Bounds& b);

// Writes the whole report; failures after the first byte are not reported.
void Write(const Source& src, Format f, const Bounds& b, uint64_t count, const Writer& out);

// Pieces, for tests.
std::string CSVField(std::string_view v);
void AppendCSVField(std::string& out, std::string_view v);
std::string HTMLEscape(std::string_view v);
std::string FmtTime(base::Time t);

}  // namespace quorvance::admin::report
