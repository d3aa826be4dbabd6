#pragma once
// Ships audit entries to an S3-compatible store as NDJSON objects, one per
// batch, signed with AWS Signature Version 4, optionally under object lock.

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit/sink/sink.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/time.h"

namespace quorvance::audit::sink {

struct S3Config {
  std::string endpoint;  // [scheme://]host[:port][/]
  std::string region;    // "auto" when empty
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::string prefix;             // "audit/" when empty
  std::string source;             // this host's name
  int batch_max = 0;              // 200 when not above 0
  base::Duration batch_flush{0};  // 15 s when not above 0
  int64_t retention_days = 0;     // above 0: object lock
  std::string object_lock_mode;   // "COMPLIANCE" when empty
  bool use_path_style = true;
  base::Duration request_timeout{0};  // 30 s when not above 0
  base::Duration in_flight_grace{0};     // kInFlightGrace when not above 0
  base::Duration final_upload_bound{0};  // kFinalUploadBound when not above 0
};

// Failed batches are held for the next try up to this many times BatchMax
// records; past it the oldest go.
inline constexpr int kHeldBatches = 50;
// An upload in flight at Close gets this long to finish before it is cut.
inline constexpr base::Duration kInFlightGrace = std::chrono::seconds(3);
// The final upload at Close is cut after this long.
inline constexpr base::Duration kFinalUploadBound = std::chrono::seconds(10);

// One signed PUT, as it goes on the wire.
struct SignedPut {
  std::string url;
  std::string host;           // the Host header
  std::string canonical_uri;  // also the path on the wire
  // Lower-case names in signing order, "host" left out, "authorization" last.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Key of the object holding records first..last whose first record was
// written at t.
std::string ObjectKey(const S3Config& cfg, base::Time first_at, uint64_t first, uint64_t last);
// "20260314T091502Z".
std::string CompactTime(base::Time t);
// Signs a PUT of body under key at time now (cfg with defaults applied).
SignedPut SignPut(const S3Config& cfg, const std::string& key, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& meta, base::Time now);

class S3Sink : public Sink {
 public:
  // Applies the defaults and starts the upload loop. Fails, building nothing,
  // when a value that goes into a header or the host is unusable.
  static base::Result<std::shared_ptr<S3Sink>> New(const base::Logger& logger, S3Config cfg);
  ~S3Sink() override;

  // Ends the loop (an upload in flight gets kInFlightGrace, then is cut and
  // its records kept), then uploads what is held once, bounded by
  // kFinalUploadBound. Later calls do nothing.
  base::Status Close() override;
  // Adds the record to the batch; never waits for the store.
  base::Status Emit(const base::Context& ctx, const Record& record) override;
  std::string Name() const override { return "s3"; }
  bool Buffers() const override { return true; }

  const S3Config& config() const { return cfg_; }
  size_t Held() const;

 private:
  // A record as the batch keeps it: its line already in the object's form,
  // so holding it costs one string rather than a copy of every field.
  struct Pending {
    uint64_t seq = 0;
    base::Time at{};
    std::string line;     // canonical text and line feed
    std::string pub_key;  // of the log that signed it
  };

  S3Sink(const base::Logger& logger, S3Config cfg);
  void loop();
  void uploadPending(const base::Context& ctx);
  base::Status upload(const base::Context& ctx, const std::vector<Pending>& batch);
  void holdLocked(std::vector<Pending>&& front);  // mu_ held

  S3Config cfg_;
  base::Logger log_;
  base::Context loop_ctx_;  // ended by Close: cuts an upload in flight
  base::CancelFunc stop_loop_;

  mutable std::mutex mu_;  // guards batch_, flush_, closed_, uploading_, dropped_
  std::condition_variable cv_;
  std::deque<Pending> batch_;  // arrival order
  bool flush_ = false;
  bool closed_ = false;
  bool uploading_ = false;  // the loop's upload is in flight
  uint64_t dropped_ = 0;

  std::jthread thread_;
};

}  // namespace quorvance::audit::sink
