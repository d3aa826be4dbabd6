#pragma once
// Hands each appended audit entry to every sink without ever blocking the
// append: one bounded queue and one delivering worker per sink.

#include <memory>
#include <vector>

#include "audit/entry.h"
#include "audit/sink/sink.h"
#include "base/context.h"
#include "base/log.h"

namespace quorvance::audit::sink {

class Dispatcher {
 public:
  static constexpr size_t kQueueCapacity = 4096;
  static constexpr int kAttempts = 4;

  // Starts one worker per sink; no sinks gives null (no dispatcher).
  static std::unique_ptr<Dispatcher> New(const base::Logger& logger, std::vector<std::shared_ptr<Sink>> sinks);

  // Closes (with the bounded drain) if the owner did not.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Offers the entry to every sink's queue; never waits. A full queue drops
  // the record for that sink alone, counted and logged. Not to be called
  // after Close. The sinks share one record, copied from the entry given into
  // storage recycled from earlier records.
  void Commit(const Entry& entry, const std::string& pub_key);
  void Commit(Entry&& entry, const std::string& pub_key) { Commit(static_cast<const Entry&>(entry), pub_key); }

  // Stops accepting records, lets the workers drain their queues for up to
  // 3 s, abandons what is left (logged) and closes the sinks. A worker still
  // inside a sink's Emit a moment after the cancellation is abandoned with a
  // warning: it owns what it touches and closes its sink itself once Emit
  // returns. Always returns no error; later calls do nothing.
  base::Status Close();

 private:
  struct Slot;
  class Pool;
  struct Worker;
  Dispatcher(const base::Logger& logger, std::vector<std::shared_ptr<Sink>> sinks);
  static void run(const std::shared_ptr<Worker>& w);
  static void deliver(Worker& w, const Record& rec);

  base::Logger log_;
  std::shared_ptr<Pool> pool_;  // shared with the workers, which may outlive the dispatcher
  base::Context stop_ctx_;  // cancelled when the drain bound has passed
  base::CancelFunc stop_;
  std::vector<std::shared_ptr<Worker>> workers_;
  bool closed_ = false;  // touched only by the owner's thread in Close
};

}  // namespace quorvance::audit::sink
