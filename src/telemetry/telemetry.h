#pragma once
// The telemetry stream service: sources (Adapter) file their records under a
// name in a Registry; one bidirectional gRPC call (telemetry.Telemetry/Stream)
// carries any number of subscriptions to them, each told apart by its sub_id,
// with back-pressure from the client's reading down to every source instead
// of loss.

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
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
using RecordQueue = base::Channel<Record>;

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
