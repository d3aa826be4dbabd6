#pragma once
// Runs of the duzo data programs: one `duzo run` as the user duzo on a
// pseudo-terminal of its own, read line by line, and the clean-up of runs
// duzo still lists from before (after a restart or an ended watch).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::duzodata {

// A line longer than this ends the run: no program prints one.
inline constexpr size_t kMaxRunLine = 1 << 20;

// The output of one run. Read and Close may be called from different
// threads; Close wakes a Read in progress.
class RunStream {
 public:
  virtual ~RunStream() = default;
  // Reads up to n bytes; 0 at the end of the output (also once closed).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the run if it still goes and waits for it; safe to call again.
  virtual base::Status Close() = 0;
};

using SpawnFunc =
    std::function<base::Result<std::unique_ptr<RunStream>>(const base::Context& ctx, std::string_view program)>;

// Starts one run of the program: its consumer script written to the work
// directory first (mode 0644, every time), or its run directory entered.
// Cancelling ctx kills the run.
base::Result<std::unique_ptr<RunStream>> SpawnDuzoData(const base::Context& ctx, std::string_view program);

// Ends the program's runs that `duzo ps` still lists; reports nothing. The
// commands are not bound by ctx, which may have ended already (the clean-up
// after a watch), but each by a deadline of its own.
void ReconcileDuzoPrograms(const base::Context& ctx, std::string_view program);

// The run identifiers of the program in the output of `duzo ps`: only
// decimal ones, in the order of the lines.
std::vector<std::string> StaleDuzoIDs(std::string_view ps_output, std::string_view program);

// Splits a run's output into lines.
class LineReader {
 public:
  explicit LineReader(RunStream& stream) : stream_(stream) {}
  // The next line without its "\n" (nor a "\r" before it); none at the end
  // of the output. An error for a line over kMaxRunLine or a failed read;
  // the caller then closes the stream, which ends the run.
  base::Result<std::optional<std::string>> Next();

 private:
  RunStream& stream_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool eof_ = false;
};

}  // namespace quorvance::duzodata
