/*
 * Turns four kinds of local data into records on a subscriber's queue: a numbered tick, the lines
 * of an audit log, polled trace lines and polled program rows. A stream runs until its context
 * ends, the queue stops taking records or a requested count is reached, and each of these is a
 * success; errors are for a source that cannot start or a log that cannot be read. The audit
 * source replays the file's tail first and then follows from the offset the replay hands over. The
 * polling sources keep what they have already sent in locals, so every subscription starts afresh.
 */
#include "telemetry/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <deque>
#include <limits>
#include "base/jsonlib.h"
#include <set>

#include "base/time.h"
#include "fmt/format.h"

namespace quorvance::telemetry {

namespace {

// A parameter as a positive decimal integer; nothing when it is absent,
// malformed, out of range or not positive.
std::optional<int64_t> positiveParam(const Params& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  const std::string& s = it->second;
  const char* b = s.data();
  if (!s.empty() && s[0] == '+') ++b;  // a sign is allowed, as by any integer reader
  int64_t v = 0;
  // from_chars takes no leading plus and stops at the first character it cannot use, so r.ptr must
  // have reached the end: "5ms" stops at the m and is refused. "+-5" parses as -5 and falls to the
  // v <= 0 test.
  auto r = std::from_chars(b, s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Waits until a periodic tick (the first one interval from now); false once
// ctx has ended. Deadlines saturate instead of overflowing.
class Periodic {
 public:
  explicit Periodic(std::chrono::nanoseconds every) : every_(every), next_(after(base::Clock::now())) {}
  bool Wait(const base::Context& ctx) {
    if (ctx.WaitUntil(next_)) return false;
    auto now = base::Clock::now();
    // Counting from the old deadline keeps the time between calls from adding up as drift. Missed
    // ticks are dropped, not sent in a burst: with 200 ms, a deadline of 1000 noticed at 1450
    // gives 1200, already past, so the next is 1650.
    next_ = after(next_);
    if (next_ <= now) next_ = after(now);
    return true;
  }

 private:
  base::Clock::time_point after(base::Clock::time_point t) const {
    // Subtracts from the limit because t + every_ could itself overflow. This needs a positive
    // every_, which the callers here pass.
    if (t.time_since_epoch().count() > std::numeric_limits<int64_t>::max() - every_.count()) {
      return base::Clock::time_point::max();
    }
    return t + every_;
  }
  // Must stay declared before next_, whose initialiser calls after() and so reads every_.
  std::chrono::nanoseconds every_;
  base::Clock::time_point next_;
};

// Reads errno, so call it before anything else that may change it.
base::Error sysError(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

}  // namespace

base::Status TickAdapter::Stream(const base::Context& ctx, const Params& params, RecordQueue& out) {
  std::chrono::nanoseconds every = std::chrono::milliseconds(200);
  // An interval whose nanoseconds do not fit 64 bits is as good as none.
  if (auto ms = positiveParam(params, "interval_ms"); ms && *ms <= std::numeric_limits<int64_t>::max() / 1000000) {
    // The largest interval taken is 9223372036854 ms; one more would overflow as nanoseconds.
    every = std::chrono::milliseconds(*ms);
  }
  auto limit = positiveParam(params, "count");
  Periodic tick(every);
  // i is both the record's number and the count sent, so a count of 2 sends 1 and 2 and returns
  // without waiting for a third tick.
  for (int64_t i = 1;; ++i) {
    if (!tick.Wait(ctx)) return {};
    Record r{.schema = "tick.v1", .ts_unix_nano = base::UnixNanos(base::Now())};
    (*r.data.mutable_fields())["n"].set_number_value(static_cast<double>(i));
    if (!out.Send(ctx, std::move(r))) return {};
    if (limit && i == *limit) return {};
  }
}

namespace {

class AuditFile {
 public:
  // Takes over an open descriptor and closes it on each return path of Stream; fd must come from a
  // successful open.
  explicit AuditFile(int fd) : fd_(fd) {}
  ~AuditFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Repeats pread over short reads and interruptions by signals. A result below n means the file
// ended first; -1 leaves the cause in errno.
ssize_t preadFull(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

constexpr size_t kReplayChunk = 64 << 10;

// The last kAuditReplayLines non-blank complete lines, oldest first, read
// backwards from the end in chunks; and the offset following continues at
// (after the last newline: an unfinished last line is left to it, so it is
// sent once whole). Lines over kMaxAuditLine come back empty (skipped, but
// counted).
base::Result<std::pair<std::vector<std::string>, off_t>> replayTail(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("stat audit log"));
  off_t pos = st.st_size;
  off_t follow = -1;       // after the last newline
  off_t line_end = -1;     // the newline ending the line being gathered
  std::string line;        // its bytes so far, gathered backwards (reversed)
  bool too_long = false;
  std::vector<std::string> taken;  // newest first
  std::string chunk(kReplayChunk, '\0');
  // Runs when the newline before the gathered line is reached. A blank line uses up none of the
  // replay's places, while an overlong one leaves an empty string, which Stream passes over.
  auto finish = [&] {
    std::string l(line.rbegin(), line.rend());
    if (too_long) {
      taken.emplace_back();
    } else if (!blank(l)) {
      taken.push_back(std::move(l));
    }
    line.clear();
    too_long = false;
  };
  // For "a\nb\nc", c is passed over because no newline has been seen yet, the newline at 3 sets
  // follow to 4, b is finished at the newline at 1, and a after the loop. The result is a, b and
  // offset 4.
  while (pos > 0 && taken.size() < kAuditReplayLines) {
    size_t n = static_cast<size_t>(std::min<off_t>(pos, kReplayChunk));
    pos -= static_cast<off_t>(n);
    if (preadFull(fd, chunk.data(), n, pos) != static_cast<ssize_t>(n)) {
      return std::unexpected(sysError("read audit log"));
    }
    for (size_t i = n; i-- > 0 && taken.size() < kAuditReplayLines;) {
      char c = chunk[i];
      if (c == '\n') {
        if (follow < 0) {
          follow = pos + static_cast<off_t>(i) + 1;
        } else {
          finish();
        }
        line_end = pos + static_cast<off_t>(i);
        continue;
      }
      if (line_end < 0 || too_long) continue;
      if (line.size() >= kMaxAuditLine) {
        too_long = true;
        // Gives back the megabyte gathered so far. The rest of the line is only scanned for its
        // newline, so memory stays bounded.
        line.clear();
        line.shrink_to_fit();
        continue;
      }
      line += c;
    }
  }
  // No newline precedes it to trigger finish(). In a file without any newline line_end is still
  // -1, so nothing is taken and following starts at 0.
  if (pos == 0 && line_end >= 0 && taken.size() < kAuditReplayLines) finish();  // the file's first line
  if (follow < 0) follow = 0;
  std::reverse(taken.begin(), taken.end());
  return std::make_pair(std::move(taken), follow);
}

}  // namespace

base::Status AuditTailAdapter::Stream(const base::Context& ctx, const Params& params, RecordQueue& out) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open " + path_));
  AuditFile file(fd);
  // False only when the queue takes no more, which ends the stream; a line that does not parse
  // counts as handled.
  auto send = [&](std::string_view line) {
    auto r = ParseAuditLine(line);
    return !r || out.Send(ctx, std::move(*r));
  };
  auto from = params.find("from");
  off_t pos = 0;
  if (from != params.end() && from->second == "end") {
    // This moves the descriptor's own offset, which pread leaves alone afterwards; the tests
    // recognise this mode by it.
    pos = ::lseek(fd, 0, SEEK_END);
    if (pos < 0) return std::unexpected(sysError("seek audit log"));
  } else if (from == params.end() || from->second != "start") {
    auto tail = replayTail(fd);
    if (!tail) return std::unexpected(tail.error());
    for (const auto& l : tail->first) {
      if (!l.empty() && !send(l)) return {};
    }
    pos = tail->second;
  }
  // Follow: complete lines as they come; an unfinished one waits for its end.
  std::string pending;
  bool skipping = false;  // inside a line over kMaxAuditLine
  std::string buf(kReplayChunk, '\0');
  for (;;) {
    // Checked on each round, since a log that keeps growing might not reach the wait below.
    if (ctx.Done()) return {};
    ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read audit log"));
    if (n == 0) {
      if (ctx.WaitFor(kAuditFollowPoll)) return {};
      continue;
    }
    pos += n;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      // pending and part together are the line so far, so the limit holds however the reads cut
      // it. Exactly kMaxAuditLine bytes still pass, as in the replay.
      if (!skipping && pending.size() + part.size() > kMaxAuditLine) {
        skipping = true;
        pending.clear();
      }
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(part);
        break;
      }
      data.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      bool ok;
      if (pending.empty()) {
        ok = send(part);
      } else {
        pending.append(part);
        ok = send(pending);
        pending.clear();
      }
      if (!ok) return {};
    }
  }
}

base::Status BpfTraceAdapter::Stream(const base::Context& ctx, const Params&, RecordQueue& out) {
  if (!src_) {
    // With no source the subscription stays open and silent until it is cancelled.
    ctx.Wait();
    return {};
  }
  std::map<std::string, int64_t> cursors;
  Periodic tick(kBpfTracePoll);
  while (tick.Wait(ctx)) {
    auto [lines, next] = src_->BpfTracePoll(cursors);
    for (auto& l : lines) {
      Record r{.schema = "bpf.trace.v1",
               .ts_unix_nano = l.ts > std::numeric_limits<int64_t>::max() / 1000000000 || l.ts < 0
                                   ? 0
                                   : l.ts * 1000000000};
      auto& f = *r.data.mutable_fields();
      f["program"].set_string_value(l.program);
      f["text"].set_string_value(l.text);
      f["source"].set_string_value(l.source);
      f["seq"].set_number_value(static_cast<double>(l.seq));
      if (!out.Send(ctx, std::move(r))) return {};
    }
    // Moves on only after the whole batch is queued. The first poll runs without cursors and so
    // gets the lines already held.
    cursors = std::move(next);
  }
  return {};
}

namespace {

struct DuzoRow {
  int64_t ts = 0;
  std::string comm;
  int64_t pid = 0;
  std::string name;
  std::string peer;
  double lat_ms = 0;
  std::vector<std::pair<std::string, std::string>> extra;
};

// The rows of a DataFor text; nothing when it is not an object whose "rows"
// is a list of rows of the expected shape (absent members are zero).
std::optional<std::vector<DuzoRow>> decodeDuzoRows(const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and is
  // refused by the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<DuzoRow> out;
  auto it = j.find("rows");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& row : *it) {
    if (!row.is_object()) return std::nullopt;
    DuzoRow r;
    // This helper and text() return false only for a value they cannot take; absent or null leaves
    // the default. One bad member refuses the whole text, not just its row.
    auto integer = [&](const char* k, int64_t& v) {
      auto m = row.find(k);
      if (m == row.end() || m->is_null()) return true;
      if (!m->is_number_integer()) return false;
      // nlohmann parses non-negative integers as unsigned, and one above INT64_MAX would turn
      // negative in the conversion.
      if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      v = m->get<int64_t>();
      return true;
    };
    auto text = [&](const char* k, std::string& v) {
      auto m = row.find(k);
      if (m == row.end() || m->is_null()) return true;
      if (!m->is_string()) return false;
      v = m->get<std::string>();
      return true;
    };
    if (!integer("ts", r.ts) || !integer("pid", r.pid) || !text("comm", r.comm) || !text("name", r.name) ||
        !text("peer", r.peer)) {
      return std::nullopt;
    }
    if (auto m = row.find("latMs"); m != row.end() && !m->is_null()) {
      if (!m->is_number()) return std::nullopt;
      r.lat_ms = m->get<double>();
    }
    if (auto m = row.find("extra"); m != row.end() && !m->is_null()) {
      if (!m->is_object()) return std::nullopt;
      for (const auto& [k, v] : m->items()) {
        if (!v.is_string()) return std::nullopt;
        r.extra.emplace_back(k, v.get<std::string>());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

base::Status DuzoProgramAdapter::Stream(const base::Context& ctx, const Params&, RecordQueue& out) {
  if (!yd_) return base::Fail("duzo data source not wired on this daemon");
  if (program_.empty()) return base::Fail("duzo program adapter with no program");
  // The watch stays on after the subscription: the data service keeps it.
  if (auto st = yd_->SetWatch(program_, true); !st) {
    return base::Fail(fmt::format("enable {} watch: {}", program_, st.error().message()));
  }
  // Set iterators stay valid while other elements come and go, so order can hold them instead of
  // second copies of the keys.
  std::set<std::string, std::less<>> seen;
  std::deque<std::set<std::string, std::less<>>::iterator> order;
  const std::string schema = "duzo." + program_ + ".v1";
  Periodic tick(kDuzoPoll);
  while (tick.Wait(ctx)) {
    auto text = yd_->DataFor(program_);
    // A failed or undecodable answer costs one poll; the next tick asks again.
    if (!text) continue;
    auto rows = decodeDuzoRows(*text);
    if (!rows) continue;
    for (auto& row : *rows) {
      auto [it, fresh] = seen.insert(fmt::format("{}|{}|{}|{}", row.ts, row.name, row.pid, row.peer));
      if (!fresh) continue;
      order.push_back(it);
      // The 4097th key pushes out the one that arrived first. A repeat does not refresh a key's
      // place.
      if (order.size() > kDuzoSeenKeys) {
        seen.erase(order.front());
        order.pop_front();
      }
      Record r{.schema = schema,
               .ts_unix_nano = row.ts > INT64_MAX / 1000000000 || row.ts < INT64_MIN / 1000000000
                                   ? 0
                                   : row.ts * 1000000000};
      auto& f = *r.data.mutable_fields();
      f[dnssnoop_ ? "domain" : "name"].set_string_value(row.name);
      f[dnssnoop_ ? "dns_server" : "peer"].set_string_value(row.peer);
      f["comm"].set_string_value(row.comm);
      f["pid"].set_number_value(static_cast<double>(row.pid));
      f["lat_ms"].set_number_value(row.lat_ms);
      if (!dnssnoop_) {
        // Runs last, so an extra member replaces a fixed one of the same name.
        for (auto& [k, v] : row.extra) f[k].set_string_value(v);
      }
      if (!out.Send(ctx, std::move(r))) return {};
    }
  }
  return {};
}

}  // namespace quorvance::telemetry
