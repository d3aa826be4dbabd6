#pragma once
// Reads a file as a stream of JSON values, one audit Entry each, telling a
// clean end apart from a value cut short.

#include <cstdint>
#include <string>
#include <string_view>

#include "audit/entry.h"
#include "base/error.h"

namespace quorvance::audit {

// The canonical text up to and including the prev_hash member; the hashed
// text is this followed by kUnsignedTail.
void AppendPrefix(std::string& out, const Entry& e);
inline constexpr std::string_view kUnsignedTail = ",\"hash\":\"\",\"sig\":\"\"}";

// Writes "<log>.pub" whole, through "<log>.pub.tmp".
base::Status WritePubKey(const std::string& log_path, std::string_view pub);

// Decodes one JSON object into an entry; members it does not define are ignored.
base::Result<Entry> DecodeEntry(std::string_view json);

class EntryStream {
 public:
  // Reads fd from its current position; offsets below count from there.
  explicit EntryStream(int fd) : fd_(fd) {}

  enum class Step { kEntry, kEnd, kError };
  Step Next(Entry* out, base::Error* err);

  // Just past the last value returned (the line feed after it not included).
  int64_t End() const { return end_; }
  // Where the value that failed starts (after a kError).
  int64_t ErrorStart() const { return err_start_; }

 private:
  bool fill(base::Error* err);
  size_t scanValue(size_t i) const;  // npos when the value runs past the buffer

  int fd_;
  std::string buf_;
  size_t pos_ = 0;        // first unconsumed byte of buf_
  int64_t buf_base_ = 0;  // stream offset of buf_[0]
  bool eof_ = false;
  int64_t end_ = 0;
  int64_t err_start_ = 0;
};

}  // namespace quorvance::audit
