#pragma once
// The daemon's eBPF program service behind the "Bpf." admin methods: builds
// operators' sources under a load profile, keeps programs in the saved store,
// loads observe-class programs (never a mutate-class one: the daemon has no
// hardware tap), attaches them and keeps each live program's output as
// numbered lines. Telemetry follows those lines through TracePoll.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/core/bpf.h"
#include "bpfbuild/bpfbuild.h"
#include "bpflines/bpflines.h"
#include "bpfload/bpfload.h"

namespace quorvance::bpfsvc {

// The trace opener: a held object's output as a line stream.
using OpenTrace = std::function<base::Result<bpflines::Opened>(bpfload::Held&)>;

// One line of a live program's trace, for telemetry.
struct BpfLine {
  std::string program;
  int64_t seq = 0;
  int64_t ts = 0;
  std::string text;
  std::string source;
};

struct PollResult {
  std::vector<BpfLine> lines;           // grouped by program, in sequence order within one
  std::map<std::string, int64_t> next;  // per traced live program: its latest sequence number
};

// Lines a live program keeps, and how long one kept line may be.
inline constexpr size_t kTraceLines = 500;
inline constexpr size_t kMaxLineBytes = 8 << 10;
inline constexpr size_t kMaxReadLine = 1 << 20;

class TraceBuffer;
struct LiveBpf;

class Builder : public admin::core::BpfBuilder {
 public:
  // store_root: where saved programs live; open_trace may be empty (no trace).
  Builder(std::string store_root, OpenTrace open_trace);
  ~Builder() override;

  base::Result<admin::core::BpfBuildResult> Build(const base::Context& ctx,
                                                  const admin::core::BpfBuildParams& p) override;
  base::Result<admin::core::BpfDeleteResult> Delete(const base::Context& ctx,
                                                    const admin::core::BpfDeleteParams& p) override;
  base::Result<admin::core::BpfDetachResult> Detach(const base::Context& ctx,
                                                    const admin::core::BpfDetachParams& p) override;
  base::Result<admin::core::BpfGetResult> Get(const base::Context& ctx, const admin::core::BpfGetParams& p) override;
  base::Result<admin::core::BpfListResult> List(const base::Context& ctx) override;
  base::Result<admin::core::BpfLiveResult> Live(const base::Context& ctx) override;
  base::Result<admin::core::BpfLoadResult> Load(const base::Context& ctx, const admin::core::BpfLoadParams& p) override;
  base::Result<admin::core::BpfSaveResult> Save(const base::Context& ctx, const admin::core::BpfSaveParams& p) override;
  base::Result<admin::core::BpfTraceResult> Trace(const base::Context& ctx,
                                                  const admin::core::BpfTraceParams& p) override;

  // The telemetry subscription: every line of every traced live program
  // newer than its cursor (a name missing counts as 0), and the cursors to
  // hand back next time.
  PollResult TracePoll(const std::map<std::string, int64_t>& cursors);

  const bpfbuild::Store& store() const { return store_; }

 private:
  struct Built;
  base::Result<Built> build(const base::Context& ctx, const std::vector<admin::core::BpfFile>& files,
                            const std::string& entry, const std::string& arch, const std::string& profile_json);

  bpfbuild::Store store_;
  OpenTrace open_trace_;
  std::mutex mu_;                                        // guards live_
  std::map<std::string, std::shared_ptr<LiveBpf>> live_;  // attached by this daemon
};

// The daemon's instance: the store under <host state>/bpf/programs and the
// capture of Linux trace output.
std::shared_ptr<Builder> NewBpfBuilder();

}  // namespace quorvance::bpfsvc
