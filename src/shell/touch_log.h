#pragma once
// Following a role's log for the lines that say it is up. Only records
// written since the role's latest start banner count, and a pattern is
// matched against a record's message alone: text elsewhere in the record
// (a peer's label, an error) can never end a wait.

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvance::shell {

// The msg value of one key=value log record (quotes and escapes undone),
// or nullopt when the line is not such a record or has no msg.
std::optional<std::string> RecordMessage(std::string_view line);

// Reads a role's log incrementally: the first poll starts at the latest
// start banner of the role (found from the end of the file, or the file's
// start when there is none), later polls read only what was added. A new
// banner forgets what was seen before it; a file that shrank or was
// replaced is read anew.
class LogWatch {
 public:
  LogWatch(std::string path, std::string role, std::vector<const std::regex*> patterns);
  // Reads the complete lines added since the last poll; a line still being
  // written waits for the next poll.
  void Poll();
  // Whether pattern i has matched a record since the latest banner.
  bool Seen(size_t i) const { return seen_[i]; }

 private:
  void reset();
  void line(std::string_view text);

  std::string path_, banner_;
  std::vector<const std::regex*> patterns_;
  std::vector<bool> seen_;
  bool positioned_ = false;
  uint64_t cursor_ = 0;
  std::string partial_;
  bool overlong_ = false;
  uint64_t ino_ = 0, dev_ = 0;  // the file read so far
};

// One poll from scratch: whether the pattern matches a record written since
// the role's latest start.
bool LogHasMatchAfterStart(const std::string& path, std::string_view role, const std::regex& pattern);

}  // namespace quorvance::shell
