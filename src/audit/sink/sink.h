#pragma once
// An export target for audit entries and the record it is handed.

#include <string>

#include "audit/entry.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvance::audit::sink {

struct Record {
  Entry entry;          // as appended: seq, hash and sig set
  std::string pub_key;  // 32-byte Ed25519 public key of the log that signed it
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Releases the sink's resources, flushing what it buffers.
  virtual base::Status Close() = 0;
  // Delivers one record; ctx bounds this one attempt, and Emit must return
  // once ctx is done.
  virtual base::Status Emit(const base::Context& ctx, const Record& record) = 0;
  // Short fixed name for logs ("s3", "otlp", "webhook").
  virtual std::string Name() const = 0;
  // True when Emit only adds the record to the sink's own bounded buffer and
  // returns at once, so an attempt needs no deadline of its own.
  virtual bool Buffers() const { return false; }
};

}  // namespace quorvance::audit::sink
