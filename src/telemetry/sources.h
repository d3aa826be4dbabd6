#pragma once
// The telemetry sources: a periodic tick, the audit log's tail, the live
// eBPF traces and the duzo data programs' rows.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/telemetry.h"

namespace quorvance::telemetry {

// One line of a live program's trace; ts in whole Unix seconds.
struct BpfLine {
  std::string program;
  int64_t seq = 0;
  int64_t ts = 0;
  std::string text;
  std::string source;
};

class BpfTraceSource {
 public:
  virtual ~BpfTraceSource() = default;
  // Every line of every live traced program newer than its cursor (a program
  // missing counts as 0), and the cursors to hand back next time.
  virtual std::pair<std::vector<BpfLine>, std::map<std::string, int64_t>> BpfTracePoll(
      const std::map<std::string, int64_t>& cursors) = 0;
};

class DuzoDataSource {
 public:
  virtual ~DuzoDataSource() = default;
  virtual base::Result<std::string> Data() = 0;
  virtual base::Result<std::string> DataFor(const std::string& program) = 0;
  virtual base::Status SetWatch(const std::string& program, bool on) = 0;
};

class TickAdapter : public Adapter {
 public:
  std::string Name() const override { return "tick"; }
  base::Status Stream(const base::Context& ctx, const Params& params, RecordQueue& out) override;
};

// Audit lines longer than this are skipped; they never come from the log's
// own writer.
inline constexpr size_t kMaxAuditLine = 1 << 20;
inline constexpr size_t kAuditReplayLines = 40;
// JSON nesting an audit line may have; deeper lines are skipped.
inline constexpr int kMaxAuditDepth = 100;

class AuditTailAdapter : public Adapter {
 public:
  explicit AuditTailAdapter(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "audit.tail"; }
  base::Status Stream(const base::Context& ctx, const Params& params, RecordQueue& out) override;

 private:
  const std::string path_;
};

class BpfTraceAdapter : public Adapter {
 public:
  explicit BpfTraceAdapter(std::shared_ptr<BpfTraceSource> src) : src_(std::move(src)) {}
  std::string Name() const override { return "bpf.trace"; }
  base::Status Stream(const base::Context& ctx, const Params& params, RecordQueue& out) override;

 private:
  const std::shared_ptr<BpfTraceSource> src_;
};

// Rows of one duzo data program, each sent once per subscription. The
// dnssnoop program's rows carry their own names (domain, dns_server).
class DuzoProgramAdapter : public Adapter {
 public:
  DuzoProgramAdapter(std::shared_ptr<DuzoDataSource> yd, std::string program)
      : yd_(std::move(yd)), program_(std::move(program)) {}
  std::string Name() const override { return "duzo." + program_; }
  base::Status Stream(const base::Context& ctx, const Params& params, RecordQueue& out) override;

 protected:
  DuzoProgramAdapter(std::shared_ptr<DuzoDataSource> yd, std::string program, bool dnssnoop)
      : yd_(std::move(yd)), program_(std::move(program)), dnssnoop_(dnssnoop) {}

 private:
  const std::shared_ptr<DuzoDataSource> yd_;
  const std::string program_;
  const bool dnssnoop_ = false;
};

class DuzoDnssnoopAdapter : public DuzoProgramAdapter {
 public:
  explicit DuzoDnssnoopAdapter(std::shared_ptr<DuzoDataSource> yd)
      : DuzoProgramAdapter(std::move(yd), "dnssnoop", true) {}
};

// How often the sources look again.
inline constexpr std::chrono::milliseconds kAuditFollowPoll{500};
inline constexpr std::chrono::milliseconds kBpfTracePoll{500};
inline constexpr std::chrono::seconds kDuzoPoll{1};
inline constexpr size_t kDuzoSeenKeys = 4096;

// One audit line as a record: a JSON object with at least one member, no
// deeper than kMaxAuditDepth; its "at" as the time. Nothing for other lines.
std::optional<Record> ParseAuditLine(std::string_view line);

}  // namespace quorvance::telemetry
