/*
 * Turns a line of JSON printed by a data program into a Row, and a Row into the JSON sent on. Each
 * parser hands decodeLine its wrapper keys and a lambda; decodeLine screens, repairs and parses
 * the line and picks the record, while the lambda reads its members through a RecordReader and
 * lets finish refuse it if a read failed. The parser then chooses name, peer and extras, gives no
 * row when the name would be empty, and ends in finishRow, which cuts the texts.
 */
#include "duzodata/rows.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace quorvance::duzodata {
namespace {

using Json = nlohmann::json;

// Nesting deeper than any program prints is refused before parsing.
constexpr int kMaxRowNesting = 32;

// Cuts s to at most kMaxRowText bytes without splitting a character, so the
// text stays valid UTF-8.
std::string cutRowText(std::string s) {
  if (s.size() <= kMaxRowText) return s;
  // s[n] is the first byte to go. While it is a continuation byte the cut would fall inside a
  // character, so n moves back to the lead byte. A three-byte character starting at kMaxRowText -
  // 1 is dropped whole, leaving kMaxRowText - 1 bytes.
  size_t n = kMaxRowText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Invalid UTF-8 bytes become U+FFFD, so a line with a stray byte still gives
// its row and every text of it can be written as JSON.
std::string validUtf8Line(std::string_view in) {
  if (base::ValidUtf8(in)) return std::string(in);
  std::string out;
  // A replaced byte grows from one to three, so the spare 16 bytes cover eight of them before the
  // string has to grow.
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size();) {
    char32_t c = 0;
    size_t n = base::DecodeUtf8(in, i, &c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character right after a stray byte is still read.
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Takes off all quotes at both ends, matched or not: ""5" gives 5. Quotes inside the text stay.
std::string stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Reads the named members of one record with the decoding rules of the
// programs' lines: a missing or null member reads as zero or empty; a
// member of the wrong type (a text for an integer, a fraction or exponent
// for an integer, an integer beyond 64 bits) fails the whole record.
class RecordReader {
 public:
  // Keeps a reference, so the object must outlive the reader; the lambdas below use a reader only
  // within one call.
  explicit RecordReader(const Json& obj) : obj_(obj) {}

  // Stays false after the first bad read. Reads go on and return zero or empty, so this has to be
  // asked after the last one, as finish does.
  bool ok() const { return ok_; }

  int64_t Int(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return 0;
    // The library also calls unsigned numbers integers and stores non-negative ones it parses as
    // unsigned. This line therefore takes the negative ones, and the next branch the rest.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      // 9223372036854775807 still fits; one more fails the record instead of wrapping to a
      // negative number.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    ok_ = false;
    return 0;
  }

  std::string Str(const char* key) {
    const Json* v = member(key);
    if (v == nullptr) return {};
    if (v->is_string()) return v->get<std::string>();
    ok_ = false;
    return {};
  }

  // The member's value as text, whatever its type: a text as it stands, any
  // other value as JSON; "null" for null and empty when missing.
  std::string Raw(const char* key) {
    // Looks the member up itself, because member() treats null and missing alike and the two
    // differ here.
    auto it = obj_.find(key);
    if (it == obj_.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Compact output, so 1500 becomes "1500"; the replace handler keeps invalid UTF-8 from
    // throwing.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

 private:
  // Gives a pointer into obj_, or nullptr for both a missing and a null member.
  const Json* member(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const Json& obj_;
  bool ok_ = true;
};

// Common first steps: the trimmed line must be a JSON object; a record
// wrapped under one of the keys (first present one wins) is used when every
// present wrapper member decodes, else the whole line as the bare record.
template <typename Record, typename Decode>
std::optional<Record> decodeLine(std::string_view line, std::initializer_list<const char*> wrappers, Decode decode) {
  line = base::TrimSpace(line);
  // Banners, blank lines and arrays end here without the cost of a parse.
  if (line.empty() || line.front() != '{') return std::nullopt;
  if (!base::JsonNestingWithin(line, kMaxRowNesting)) return std::nullopt;
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  Json doc = Json::parse(validUtf8Line(line), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  std::optional<Record> chosen;
  bool wrapper_ok = true;
  for (const char* key : wrappers) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_object()) {
      wrapper_ok = false;
      break;
    }
    auto rec = decode(*it);
    if (!rec) {
      wrapper_ok = false;
      break;
    }
    // The loop goes on after a hit, because a later bad wrapper undoes the choice. With a good
    // "process" and "processes" an array, the whole line is decoded instead; it has no comm or
    // cmdline at the top, so ParseSysgraphRow gives no row.
    if (!chosen) chosen = std::move(rec);
  }
  if (wrapper_ok && chosen) return chosen;
  return decode(doc);
}

template <typename Record>
std::optional<Record> finish(RecordReader& r, Record rec) {
  // The reader's verdict covers all members because the caller's argument, with its reads, is
  // complete before this body runs.
  if (!r.ok()) return std::nullopt;
  return rec;
}

// Latency text in nanoseconds to milliseconds; anything that is not a
// finite number reads as 0 (JSON has no NaN or infinity).
double latencyMs(const std::string& raw) {
  std::string s = stripQuotes(raw);
  std::string_view v = s;
  // from_chars takes no leading plus, so one is removed. "+-5" keeps its plus and so reads as 0,
  // not as -5.
  if (v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
  if (v.empty()) return 0;
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The number must use up the whole text: "12ms" gives 0, and so does the "null" that Raw returns
  // for a null member.
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return 0;
  // "2500000" gives 2.5.
  return d / 1e6;
}

// Port 0, also what a missing port reads as, leaves the bare address. Family 10, labelled tcp6
// below, gets brackets to keep the port apart from the address's own colons: "::1" with 443 gives
// "[::1]:443".
std::string endpoint(const std::string& addr, int64_t family, int64_t port) {
  if (addr.empty()) return {};
  if (port == 0) return addr;
  if (family == 10) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

// Runs last, so the bound holds for the finished texts, such as an address with its port added.
// Extra keys are fixed names and are left alone.
Row finishRow(Row row) {
  row.comm = cutRowText(std::move(row.comm));
  row.name = cutRowText(std::move(row.name));
  row.peer = cutRowText(std::move(row.peer));
  for (auto& [k, v] : row.extra) v = cutRowText(std::move(v));
  return row;
}

// latency_ns is text because the member may come as a number or a quoted number; latencyMs reads
// both.
struct DNSRecord {
  std::string command;
  int64_t pid = 0;
  std::string domain_name, remote_ip, latency_ns;
};

struct DialoutRecord {
  std::string comm, pcomm;
  int64_t pid = 0, ppid = 0, uid = 0, ret = 0, family = 0;
  std::string daddr, saddr;
  int64_t dport = 0, sport = 0;
};

// One record serves all kinds of event. Members a kind does not send read as zero or empty, and
// kind decides which are used.
struct VarnletRecord {
  int64_t kind = 0, pid = 0, ppid = 0;
  std::string comm, filename, cmdline;
  int64_t exit_code = 0, sig = 0;
  std::string duration_ns;
  int64_t flags = 0, family = 0;
  std::string addr;
  int64_t port = 0;
};

struct GraphProcRecord {
  int64_t pid = 0;
  std::string comm;
  int64_t ppid = 0, uid = 0;
  std::string state, cmdline;
};

}  // namespace

// The ordered type writes members in the order they are set here, so moving a line changes the
// output.
nlohmann::ordered_json RowJson(const Row& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ts"] = row.ts;
  j["comm"] = row.comm;
  j["pid"] = row.pid;
  j["name"] = row.name;
  j["peer"] = row.peer;
  // A whole number is written without a fraction, as the consoles read it.
  double lat = std::isfinite(row.lat_ms) ? row.lat_ms : 0;
  // Below 2^53 a whole double converts to int64_t exactly. 3.0 is written as 3, while 2.5 stays a
  // fraction.
  if (lat == std::trunc(lat) && std::fabs(lat) < 9007199254740992.0) {
    j["latMs"] = static_cast<int64_t>(lat);
  } else {
    j["latMs"] = lat;
  }
  // The member is left out altogether when there are no extras, rather than written as an empty
  // object.
  if (!row.extra.empty()) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    for (const auto& [k, v] : row.extra) extra[k] = v;  // std::map: keys sorted
    j["extra"] = std::move(extra);
  }
  return j;
}

std::optional<Row> ParseDNSRow(std::string_view line, int64_t now) {
  auto rec = decodeLine<DNSRecord>(line, {"dns_query"}, [](const Json& o) {
    RecordReader r(o);
    return finish(r, DNSRecord{.command = r.Str("command"),
                               .pid = r.Int("pid"),
                               .domain_name = r.Str("domain_name"),
                               .remote_ip = r.Str("remote_ip"),
                               .latency_ns = r.Raw("latency_ns")});
  });
  if (!rec) return std::nullopt;
  // "example.com." becomes "example.com"; a lone "." becomes empty and gives no row.
  std::string name = rec->domain_name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  return finishRow(Row{.ts = now,
                       .comm = rec->command,
                       .pid = rec->pid,
                       .name = std::move(name),
                       .peer = rec->remote_ip,
                       .lat_ms = latencyMs(rec->latency_ns)});
}

std::optional<Row> ParseDialoutRow(std::string_view line, int64_t now) {
  auto rec = decodeLine<DialoutRecord>(line, {"conn_event"}, [](const Json& o) {
    RecordReader r(o);
    return finish(r, DialoutRecord{.comm = r.Str("comm"),
                                   .pcomm = r.Str("pcomm"),
                                   .pid = r.Int("pid"),
                                   .ppid = r.Int("ppid"),
                                   .uid = r.Int("uid"),
                                   .ret = r.Int("ret"),
                                   .family = r.Int("family"),
                                   .daddr = r.Str("daddr"),
                                   .saddr = r.Str("saddr"),
                                   .dport = r.Int("dport"),
                                   .sport = r.Int("sport")});
  });
  // The address is both the peer and the base of the name, so without one there is nothing to
  // show.
  if (!rec || rec->daddr.empty()) return std::nullopt;
  Row row{.ts = now,
          .comm = rec->comm,
          .pid = rec->pid,
          .name = endpoint(rec->daddr, rec->family, rec->dport),
          .peer = rec->daddr};
  // Extras are texts, so numbers are converted. Any family but 10 is labelled tcp4, including the
  // 0 of a missing member.
  row.extra = {{"proto", rec->family == 10 ? "tcp6" : "tcp4"},
               {"dport", std::to_string(rec->dport)},
               {"ppid", std::to_string(rec->ppid)},
               {"pcomm", rec->pcomm},
               {"ret", std::to_string(rec->ret)}};
  return finishRow(std::move(row));
}

std::optional<Row> ParseVarnletRow(std::string_view line, int64_t now) {
  auto rec = decodeLine<VarnletRecord>(line, {"event"}, [](const Json& o) {
    RecordReader r(o);
    return finish(r, VarnletRecord{.kind = r.Int("kind"),
                                   .pid = r.Int("pid"),
                                   .ppid = r.Int("ppid"),
                                   .comm = r.Str("comm"),
                                   .filename = r.Str("filename"),
                                   .cmdline = r.Str("cmdline"),
                                   .exit_code = r.Int("exit_code"),
                                   .sig = r.Int("sig"),
                                   .duration_ns = r.Raw("duration_ns"),
                                   .flags = r.Int("flags"),
                                   .family = r.Int("family"),
                                   .addr = r.Str("addr"),
                                   .port = r.Int("port")});
  });
  if (!rec) return std::nullopt;
  // The name stays empty until the switch sets it; the check after the switch drops an event that
  // gave none.
  Row row{.ts = now, .comm = rec->comm, .pid = rec->pid};
  row.extra["ppid"] = std::to_string(rec->ppid);
  // A missing kind reads as 0 and is therefore handled as an exec.
  switch (rec->kind) {
    case 0:
      row.extra["event"] = "exec";
      row.name = rec->cmdline.empty() ? rec->filename : rec->cmdline;
      if (!rec->filename.empty()) row.extra["file"] = rec->filename;
      break;
    case 1: {
      row.extra["event"] = "exit";
      // A signal takes the name over the exit code: sig 9 gives "signal=9", sig 0 with code 1
      // gives "exit code=1". The code goes into the extras either way.
      if (rec->sig != 0) {
        row.name = "signal=" + std::to_string(rec->sig);
        row.extra["sig"] = std::to_string(rec->sig);
      } else {
        row.name = "exit code=" + std::to_string(rec->exit_code);
      }
      row.extra["exit_code"] = std::to_string(rec->exit_code);
      std::string dur = stripQuotes(rec->duration_ns);
      // Raw gives "" for a missing duration and "null" for a null one; both leave the key out.
      if (!dur.empty() && dur != "null") row.extra["duration_ns"] = std::move(dur);
      break;
    }
    case 2: {
      row.extra["event"] = "open";
      row.name = rec->filename;
      std::string mode;
      // The low two bits choose the letters and bit 64 adds the plus: flags 65 give "w+", flags 2
      // give "rw".
      switch (rec->flags & 3) {
        case 1: mode = "w"; break;
        case 2: mode = "rw"; break;
        default: mode = "r"; break;
      }
      if (rec->flags & 64) mode += "+";
      row.extra["mode"] = std::move(mode);
      break;
    }
    case 3:
    case 4:
      row.extra["event"] = rec->kind == 3 ? "conn" : "listen";
      row.name = endpoint(rec->addr, rec->family, rec->port);
      row.peer = rec->addr;
      row.extra["port"] = std::to_string(rec->port);
      row.extra["proto"] = rec->family == 10 ? "tcp6" : "tcp4";
      break;
    default:
      // A kind not listed gives no row, so a new one needs its own case here.
      return std::nullopt;
  }
  if (row.name.empty()) return std::nullopt;
  return finishRow(std::move(row));
}

std::optional<Row> ParseSysgraphRow(std::string_view line, int64_t now) {
  auto rec = decodeLine<GraphProcRecord>(line, {"process", "processes"}, [](const Json& o) {
    RecordReader r(o);
    return finish(r, GraphProcRecord{.pid = r.Int("pid"),
                                     .comm = r.Str("comm"),
                                     .ppid = r.Int("ppid"),
                                     .uid = r.Int("uid"),
                                     .state = r.Str("state"),
                                     .cmdline = r.Str("cmdline")});
  });
  if (!rec) return std::nullopt;
  // A command line of blanks counts as empty, so the row falls back to comm for its name.
  std::string name(base::TrimSpace(rec->cmdline));
  if (name.empty()) name = rec->comm;
  if (name.empty()) return std::nullopt;
  Row row{.ts = now, .comm = rec->comm, .pid = rec->pid, .name = std::move(name)};
  row.extra = {{"ppid", std::to_string(rec->ppid)},
               {"uid", std::to_string(rec->uid)},
               {"state", rec->state}};
  return finishRow(std::move(row));
}

}  // namespace quorvance::duzodata
