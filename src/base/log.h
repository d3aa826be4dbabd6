#pragma once
// Structured key/value logging on standard error:
//   time=2026-12-14T13:00:00.000Z level=INFO msg="broker listening" component=broker addr=127.0.0.1:7421
// Each long-lived component logs through a child logger carrying `component`;
// errors go under the key `err`. Never log a secret, key, token or PIN.

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quorvance::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Parses "debug", "info", "warn"/"warning", "error" (any case).
Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level l);

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
};

// Shorthand for the error attribute.
inline Attr ErrAttr(const Error& e) { return Attr("err", e); }

// Where log lines go. The default sink writes whole lines to standard error.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger on the process-wide sink and level.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, Level level);

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::string_view key, std::string_view value) const;
  Logger Component(std::string_view name) const { return With("component", name); }

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  bool Enabled(Level level) const;

 private:
  std::shared_ptr<LogSink> sink_;  // null: the process-wide sink
  std::shared_ptr<const Level> level_;  // null: the process-wide level
  std::string prefix_;             // pre-rendered " k=v" pairs of With()
};

// Process-wide settings used by default-constructed loggers.
void SetLogLevel(Level level);
Level GetLogLevel();
void SetLogSink(std::shared_ptr<LogSink> sink);  // null restores standard error

// Renders one value as the text format writes it (quoted when needed).
void AppendLogValue(std::string& out, std::string_view v);

// Log lines for a terminal. A thread of the sink's own writes them, so a
// terminal that takes nothing (its output stopped with Ctrl-S, a pipe no one
// reads) holds up no thread that logs. At most kMaxQueuedBytes wait; lines
// past that are dropped and counted, and the count is said in a line of its
// own once the terminal takes lines again. While a TerminalLogHold lives,
// lines wait (a question is on the terminal and must stay whole).
class TerminalLogSink : public LogSink {
 public:
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;
  // fd is not owned and must outlive the sink.
  explicit TerminalLogSink(int fd);
  ~TerminalLogSink() override { Stop(); }
  TerminalLogSink(const TerminalLogSink&) = delete;
  TerminalLogSink& operator=(const TerminalLogSink&) = delete;
  void Write(std::string_view line) override;
  // Writes what waits as far as the terminal takes it within a short bound,
  // then ends the writer. Lines written later are dropped. Idempotent.
  void Stop();
  // Lines dropped so far.
  uint64_t Dropped() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// While one lives, every TerminalLogSink keeps its lines back.
class TerminalLogHold {
 public:
  TerminalLogHold();
  ~TerminalLogHold();
  TerminalLogHold(const TerminalLogHold&) = delete;
  TerminalLogHold& operator=(const TerminalLogHold&) = delete;
};

// A sink that keeps lines in memory, for tests.
class MemoryLogSink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace quorvance::base
