#pragma once
// The telemetry stream service: sources (Adapter) file their records under a
// name in a Registry; one bidirectional gRPC call (telemetry.Telemetry/Stream)
// carries any number of subscriptions to them, each told apart by its sub_id,
// with back-pressure from the client's reading down to every source instead
// of loss.

#include <google/protobuf/struct.pb.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvance::telemetry {

// One item of a source. ts_unix_nano 0: the source knows no time and the
// server stamps the event when it sends it.
struct Record {
  std::string schema;
  int64_t ts_unix_nano = 0;
  google::protobuf::Struct data;
};

using Params = std::map<std::string, std::string>;

// The bounded queue from a source to its subscription. A source blocked on a
// full queue is woken once half of it has been taken, not for every record,
// and a side is only signalled while it waits: with a fast source and a slow
// client every record would otherwise cost a thread switch each way.
class RecordQueue {
 public:
  explicit RecordQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Blocks while full. False when the queue is closed or ctx ends first.
  bool Send(const base::Context& ctx, Record r);
  // The next record; nothing once the queue is closed and drained, ctx has
  // ended, or (RecvFor) the time has passed.
  std::optional<Record> Recv(const base::Context& ctx);
  std::optional<Record> RecvFor(const base::Context& ctx, base::Duration d);
  // Wakes both sides; what is queued can still be received.
  void Close();
  // The receiver is about to wait elsewhere (a full queue further on): a
  // sender held until half the queue is free may fill it up meanwhile, so
  // that a held source stands at the full bound.
  void Release();
  size_t Size() const;

 private:
  std::optional<Record> recv(const base::Context& ctx, std::optional<base::Clock::time_point> until);
  void wakeAll();

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Record> q_;        // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  size_t recv_waiting_ = 0;     // guarded by mu_
  size_t send_waiting_ = 0;     // guarded by mu_
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string Name() const = 0;
  // Sends records into out until ctx ends or the source is exhausted; returns
  // no error on a normal end (ctx ending included), an error when the source
  // fails. Never closes out.
  virtual base::Status Stream(const base::Context& ctx, const Params& params, RecordQueue& out) = 0;
};

class Registry {
 public:
  // Files a under its name; a second adapter of one name is a wiring defect
  // of the daemon and stops the process.
  void Register(std::shared_ptr<Adapter> a);
  std::shared_ptr<Adapter> Lookup(const std::string& name) const;
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Adapter>, std::less<>> adapters_;  // guarded by mu_
};

// The process's registry, written once at start-up before the peer listener
// that reads it starts.
void Publish(std::shared_ptr<const Registry> r);
std::shared_ptr<const Registry> Published();

// Limits of one call: events waiting for the client, records waiting per
// subscription, and open subscriptions (each holds two threads).
inline constexpr size_t kEventQueue = 256;
inline constexpr size_t kRecordQueue = 64;
inline constexpr size_t kMaxSubscriptions = 64;

}  // namespace quorvance::telemetry
