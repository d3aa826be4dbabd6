#pragma once
// Rows of the duzo data programs: each program prints one JSON object per
// line, and its parser turns one line into one row, the record the data
// service keeps, answers with and pushes. Parsers are pure functions of the
// line and the time it was read; a line that does not fit gives no row.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonlib.h"

namespace quorvance::duzodata {

// Texts of a row are cut to this many bytes (on a character boundary): any
// local user shapes the command lines and file names the programs report.
inline constexpr size_t kMaxRowText = 4096;

struct Row {
  int64_t ts = 0;        // Unix seconds at which the daemon read the line
  std::string comm;      // command name of the event's process
  int64_t pid = 0;
  std::string name;      // the row's main text, per parser
  std::string peer;      // remote address, or empty
  double lat_ms = 0;     // latency in milliseconds (dnssnoop), else 0
  std::map<std::string, std::string> extra;  // further fields per parser

  bool operator==(const Row&) const = default;
};

// The row as a JSON object: "ts", "comm", "pid", "name", "peer", "latMs",
// then "extra" only when it holds anything. Ordered, so the keys keep this
// order when dumped.
nlohmann::ordered_json RowJson(const Row& row);

std::optional<Row> ParseDNSRow(std::string_view line, int64_t now);
std::optional<Row> ParseDialoutRow(std::string_view line, int64_t now);
std::optional<Row> ParseVarnletRow(std::string_view line, int64_t now);
std::optional<Row> ParseSysgraphRow(std::string_view line, int64_t now);

}  // namespace quorvance::duzodata
