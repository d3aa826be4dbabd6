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
  // The bytes of the last value returned, valid until the next call.
  std::string_view Raw() const { return raw_; }
  // The white space skipped before the last value (or, after kEnd, before the
  // end): its length and up to its first kGapHead bytes.
  static constexpr size_t kGapHead = 4;
  size_t GapLength() const { return gap_len_; }
  std::string_view GapHead() const { return gap_head_; }
  // The gap is exactly one line feed, as between two canonical lines.
  bool GapIsLineFeed() const { return gap_len_ == 1 && gap_head_ == "\n"; }
  // The next byte after the last value returned is a line feed (also true on
  // a read error, which the next call reports). Invalidates Raw().
  bool PeekLineFeed();
  // The gap ends with a line feed: the value starts a line.
  bool GapEndsLine() const { return gap_len_ > 0 && gap_last_ == '\n'; }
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
  std::string_view raw_;
  size_t gap_len_ = 0;
  std::string gap_head_;
  char gap_last_ = 0;
};

}  // namespace quorvance::audit
