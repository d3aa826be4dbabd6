#pragma once
// The audit trail for admin front ends: a bounded, filtered read of the
// newest entries, an incremental tail by byte offset, and the audit sink
// settings of the configuration document.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/entry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "config/store.h"

namespace quorvance::admin::core {

inline constexpr int kAuditReadDefaultLimit = 200;
inline constexpr int kAuditReadMaxLimit = 5000;
inline constexpr int64_t kAuditTailMaxWindow = 50000;

struct TailResult {
  std::vector<audit::Entry> entries;
  std::vector<int64_t> ends;  // per entry: the offset just past it
  int64_t next_offset = 0;
};

struct Audit {
  std::string log_path;  // empty: no audit log

  // The newest `limit` entries within [from, to] of the given kind and
  // session (empty filters accept all), oldest first. Reads the file from
  // its end, so the cost follows the entries returned, not the log's size.
  base::Result<std::vector<audit::Entry>> Read(const base::Context& ctx, std::optional<base::Time> from,
                                               std::optional<base::Time> to, const std::string& kind, int limit,
                                               const std::string& session_id) const;
  // Whole entries from offset (a negative one reads from 0) while they fit
  // in the window; the first entry is returned whatever its size, so a
  // poller always makes progress.
  base::Result<TailResult> Tail(const base::Context& ctx, int64_t offset, int64_t window) const;
};

inline constexpr base::Sentinel kErrSinkSecretUnsealed{
    "audit sink: refusing to store an S3 secret while the daemon config is unsealed — register a passkey "
    "(quorvance register) so it is encrypted at rest, or use operator-relayed delivery"};
inline constexpr base::Sentinel kErrSinkNotConfigured{"audit sink: not configured"};
inline constexpr base::Sentinel kErrSinkUnknown{"audit sink: unknown sink"};

struct AuditSinkView {
  std::optional<config::AuditSinks> sinks;  // credentials blanked
  bool has_s3_secret = false;
  bool has_otlp_token = false;
};

struct AuditSink {
  std::shared_ptr<config::Store> store;
  std::function<void()> on_change;  // after every successful change

  AuditSinkView Get(const base::Context& ctx) const;
  base::Status SetS3(const base::Context& ctx, const config::S3SinkSettings& s) const;
  base::Status SetOTLP(const base::Context& ctx, const config::OTLPSinkSettings& s) const;
  base::Status SetWebhook(const base::Context& ctx, const config::WebhookSinkSettings& s) const;
  base::Status SetEnabled(const base::Context& ctx, const std::string& which, bool enabled) const;
};

// JSON of the sink settings, keys as in the configuration file, empty
// optional members left out.
void WriteAuditSinks(base::JsonWriter& w, const config::AuditSinks& s);

}  // namespace quorvance::admin::core
