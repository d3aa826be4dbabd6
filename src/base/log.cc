/*
 * Turns log calls into lines of key=value text and hands them to a sink. A Logger checks the level
 * first, then joins time, level, message, its pre-rendered prefix and the call's attributes, and
 * writes to its own sink or, having none, to the process-wide one. The sinks write to standard
 * error at once, queue lines for a thread that writes them to a terminal, or keep them in memory.
 * The terminal sinks and the holds share one process-wide mutex and condition, so no queue is
 * taken until the last hold ends.
 */
#include "base/log.h"

#include "base/strings.h"
#include "base/syncfile.h"
#include "base/term_out.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvance::base {
namespace {

class StderrSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    (void)WriteAll(STDERR_FILENO, line);
  }

 private:
  std::mutex mu_;  // keeps lines whole across threads
};

struct Global {
  std::mutex mu;  // guards sink
  std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>();
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

Global& global() {
  static Global* g = new Global();  // never destroyed: loggers may run during exit
  return *g;
}

// Copies the pointer under the lock, so the write itself happens outside it and a sink that
// SetLogSink replaces meanwhile lives until that write is done.
std::shared_ptr<LogSink> currentSink() {
  auto& g = global();
  std::lock_guard lock(g.mu);
  return g.sink;
}

// A backslash alone does not call for quotes: a\b is written bare, and its backslash is doubled
// only when something else in the value forces the quotes.
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
    if (c < 0x80) continue;
    // Past ASCII: a C1 or bidirectional control, or a byte that is not
    // UTF-8, is shown escaped, within quotes.
    char32_t cp;
    size_t n = DecodeUtf8(v, i, &cp);
    if (n == 0 || TerminalText(v.substr(i, n)) != v.substr(i, n)) return true;
    // The loop's own ++i steps over the last byte: for a two-byte character i moves by 1 here and
    // by 1 there.
    i += n - 1;
  }
  return false;
}

void appendTime(std::string& out) {
  auto now = std::chrono::system_clock::now();
  // Cut to whole seconds, so what remains of now is the milliseconds: 12.345 s splits into 12 and
  // 345.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ms);
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  std::string t;
  // Without the cast a byte past ASCII could reach std::tolower as a negative value, for which its
  // behaviour is undefined.
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "debug") return Level::kDebug;
  // Empty text counts as info, not as an error.
  if (t == "info" || t.empty()) return Level::kInfo;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  return Fail("unknown log level " + Quote(text));
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators, which a cast from int can produce.
  return "INFO";
}

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

void AppendLogValue(std::string& out, std::string_view v) {
  if (!needsQuote(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      // What a value names may come from an agent: on a terminal nothing
      // in it steers what is shown (TerminalText's escapes).
      char32_t cp;
      size_t n = DecodeUtf8(v, i, &cp);
      // A byte that does not decode is taken alone: TerminalText shows it as \xNN and decoding
      // resumes at the next byte.
      size_t len = n == 0 ? 1 : n;
      out += TerminalText(v.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

Logger::Logger() = default;

// A level given here is fixed for this logger and the children made from it; SetLogLevel does not
// reach them.
Logger::Logger(std::shared_ptr<LogSink> sink, Level level)
    : sink_(std::move(sink)), level_(std::make_shared<const Level>(level)) {}

// The copy starts with the parent's prefix, so the parent's pairs come first. Values are rendered
// once, here, and not again at each log call. Keys are appended unquoted, so they must be plain
// words.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const auto& a : attrs) {
    l.prefix_.push_back(' ');
    l.prefix_.append(a.key).push_back('=');
    AppendLogValue(l.prefix_, a.value);
  }
  return l;
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  return With({Attr(key, value)});
}

// Levels compare by number: with a minimum of kWarn (4), kInfo (0) is refused and kError (8)
// passes.
bool Logger::Enabled(Level level) const {
  int min = level_ ? static_cast<int>(*level_) : global().level.load(std::memory_order_relaxed);
  return static_cast<int>(level) >= min;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  line += "time=";
  appendTime(line);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogValue(line, msg);
  line += prefix_;
  for (const auto& a : attrs) {
    line.push_back(' ');
    line.append(a.key).push_back('=');
    AppendLogValue(line, a.value);
  }
  // Line feeds within the message and the values were escaped above, so this one marks the end of
  // the record.
  line.push_back('\n');
  if (sink_) {
    sink_->Write(line);
  } else {
    currentSink()->Write(line);
  }
}

void SetLogLevel(Level level) { global().level.store(static_cast<int>(level)); }
Level GetLogLevel() { return static_cast<Level>(global().level.load()); }

void SetLogSink(std::shared_ptr<LogSink> sink) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  // The old sink may be destroyed here, with g.mu held. Its destructor must not log through the
  // process-wide sink, as currentSink would lock the same mutex again.
  g.sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

namespace {

// The holds, and the wake-up of the writers waiting for their end.
struct Holds {
  std::mutex mu;
  // The _any kind is needed because only it can wait with a stop_token.
  std::condition_variable_any cv;
  int count = 0;  // guarded by mu
};

Holds& holds() {
  static Holds* h = new Holds();  // never destroyed, as the sink
  return *h;
}

}  // namespace

TerminalLogHold::TerminalLogHold() {
  std::lock_guard lock(holds().mu);
  ++holds().count;
}

TerminalLogHold::~TerminalLogHold() {
  std::lock_guard lock(holds().mu);
  // Every sink's writer waits on this one condition, so the end of the last hold must wake them
  // all.
  if (--holds().count == 0) holds().cv.notify_all();
}

struct TerminalLogSink::State {
  explicit State(int fd) : out(fd) {}
  NonBlockingOut out;
  int wake = -1;  // eventfd: the stop, for a writer waiting for room
  // Guarded by holds().mu, whose condition the writer waits on.
  std::deque<std::string> queue;
  // The sum of the sizes of the lines in queue; change both together, under the lock.
  size_t queued_bytes = 0;
  uint64_t dropped = 0;
  uint64_t unsaid = 0;  // dropped and not yet said
  bool stopped = false;
  // Declared last, so it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread writer;
};

TerminalLogSink::TerminalLogSink(int fd) : st_(std::make_shared<State>(fd)) {
  st_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread gets a plain pointer: State owns the thread, and Stop joins it before the sink lets
  // State go.
  st_->writer = std::jthread([st = st_.get()](std::stop_token stop) {
    Holds& h = holds();
    for (;;) {
      std::string batch;
      {
        // The batch is gathered under the lock and written after its release, so a slow terminal
        // does not block Write or the holds.
        std::unique_lock lock(h.mu);
        h.cv.wait(lock, stop, [&] { return !st->queue.empty() && h.count == 0; });
        // Stop takes the queued lines out before it requests the stop, so leaving here loses none
        // of them.
        if (stop.stop_requested()) return;
        // A drop does not wake the writer by itself; the count goes out ahead of the next batch of
        // queued lines.
        if (st->unsaid > 0) {
          batch += "time=";
          appendTime(batch);
          batch += fmt::format(" level=WARN msg=\"log lines dropped: the terminal did not take them\" count={}\n",
                               st->unsaid);
          st->unsaid = 0;
        }
        while (!st->queue.empty()) {
          batch += st->queue.front();
          st->queued_bytes -= st->queue.front().size();
          st->queue.pop_front();
        }
      }
      // A terminal that takes nothing holds this thread only; the stop
      // wakes it. What is not out by then is lost with the stop.
      (void)st->out.WriteAll(batch, std::chrono::steady_clock::time_point::max(), st->wake);
    }
  });
}

void TerminalLogSink::Write(std::string_view line) {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  // The limit is 262144 bytes: with 262100 queued, a line of 44 bytes still fits and one of 45 is
  // dropped. A batch the writer has already taken no longer counts.
  if (st_->stopped || st_->queued_bytes + line.size() > kMaxQueuedBytes) {
    ++st_->dropped;
    ++st_->unsaid;
    return;
  }
  st_->queue.emplace_back(line);
  st_->queued_bytes += line.size();
  h.cv.notify_all();
}

void TerminalLogSink::Stop() {
  // After a first Stop the thread has been joined, so a second call, such as the destructor's,
  // ends here.
  if (!st_->writer.joinable()) return;
  std::string rest;
  {
    std::lock_guard lock(holds().mu);
    // Set under the same lock that empties the queue, so no line can be queued after the last ones
    // were taken.
    st_->stopped = true;
    for (auto& l : st_->queue) rest += l;
    st_->queue.clear();
    st_->queued_bytes = 0;
  }
  st_->writer.request_stop();
  // request_stop ends the wait on the condition; the eventfd is for a writer that is inside
  // WriteAll.
  if (st_->wake >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(st_->wake, &one, sizeof one);
  }
  // Joined before the rest is written, so only one thread uses out at a time and the earlier batch
  // stays ahead.
  st_->writer.join();
  // The last lines (why the daemon stops) go out if the terminal takes them soon.
  (void)st_->out.WriteAll(rest, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  // Closed only after the join, since the writer hands this descriptor to WriteAll.
  if (st_->wake >= 0) ::close(st_->wake);
  st_->wake = -1;
}

uint64_t TerminalLogSink::Dropped() const {
  std::lock_guard lock(holds().mu);
  return st_->dropped;
}

void MemoryLogSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemoryLogSink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// Searches the joined text, so a needle may run across the end of one line into the next.
bool MemoryLogSink::Contains(std::string_view needle) const {
  return Text().find(needle) != std::string::npos;
}

}  // namespace quorvance::base
