/*
 * Decides whether a role's log holds a record whose message matches a pattern since the role's
 * latest start banner. Poll opens the file afresh, places its cursor at the last banner once, then
 * reads forward in blocks, gathering bytes in partial_ until a newline hands the text to line().
 * There a banner clears the seen flags, and other text goes through RecordMessage before the
 * patterns are searched. Cursor, partial line and flags live from one poll to the next, and
 * reset() drops them together when the file shrinks or its inode or device changes.
 */
#include "shell/touch_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"

namespace quorvance::shell {
namespace {

// A record's head (time, level, msg) is short; the rest of a longer line is
// not looked at.
constexpr size_t kTouchMaxKeptLine = 64 << 10;
// Messages are short; a longer one is not one of the lines waited for and
// is not handed to the pattern.
constexpr size_t kTouchMaxMessage = 4 << 10;
constexpr size_t kTouchReadBlock = 64 << 10;

int touchHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offset of the start of the last line that begins with head, searching
// from the end in growing blocks; nullopt when no line does.
std::optional<uint64_t> touchFindLastLineStart(int fd, uint64_t size, std::string_view head) {
  std::string buf;
  uint64_t end = size;
  size_t block = 4 << 10;
  while (end > 0) {
    // Each block overlaps the next one by the head's length, so a head cut
    // by a block edge is still found.
    uint64_t from = end > block ? end - block : 0;
    // Reads past end by the head's length, so a head that starts just before end is whole in buf.
    // With a 10000-byte file the first pass reads 5904 to 10000, the second 0 to 5904 plus the
    // head.
    uint64_t to = std::min<uint64_t>(size, end + head.size());
    buf.resize(static_cast<size_t>(to - from));
    ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from));
    if (got <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(got));
    size_t limit = static_cast<size_t>(end - from);  // heads starting before end
    // Starts at or after end were already tried by the previous pass, so the search begins at
    // limit - 1.
    size_t at = limit == 0 ? std::string::npos : buf.rfind(head, limit - 1);
    while (at != std::string::npos) {
      if ((from == 0 && at == 0) || (at > 0 && buf[at - 1] == '\n')) return from + at;
      at = at == 0 ? std::string::npos : buf.rfind(head, at - 1);
    }
    // A head at the block's first byte needs the byte before it.
    if (from > 0 && buf.compare(0, head.size(), head) == 0) {
      char before;
      if (::pread(fd, &before, 1, static_cast<off_t>(from - 1)) == 1 && before == '\n') return from;
    }
    end = from;
    block = std::min<size_t>(block * 2, 1 << 20);
  }
  return std::nullopt;
}

}  // namespace

// Walks the pairs from the left, so a msg= inside another key's quoted value is consumed with that
// value. The walk stops at the first msg, which is why a line cut after its message still parses.
std::optional<std::string> RecordMessage(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t eq = i;
    while (eq < line.size() && line[eq] != '=' && line[eq] != ' ' && line[eq] != '"') ++eq;
    // One token without a key and '=' rejects the whole line: "argv: /usr" fails at the space
    // after "argv:".
    if (eq >= line.size() || line[eq] != '=' || eq == i) return std::nullopt;
    std::string_view key = line.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        if (i >= line.size()) return std::nullopt;
        char e = line[i++];
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case 'x': {
            // Both digits must be present before either is used; \x41 gives 4 * 16 + 1 = 65, 'A'.
            if (i + 2 > line.size() || touchHexDigit(line[i]) < 0 || touchHexDigit(line[i + 1]) < 0) return std::nullopt;
            value.push_back(static_cast<char>(touchHexDigit(line[i]) * 16 + touchHexDigit(line[i + 1])));
            i += 2;
            break;
          }
          default: value.push_back(e);
        }
      }
      if (!closed) return std::nullopt;
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value.assign(line.substr(i, end - i));
      i = end;
    }
    if (key == "msg") return value;
  }
  return std::nullopt;
}

// The patterns are kept as pointers and not owned, so each regex must outlive the watch. seen_ is
// sized from patterns_, which works because patterns_ is declared first.
LogWatch::LogWatch(std::string path, std::string role, std::vector<const std::regex*> patterns)
    : path_(std::move(path)),
      banner_("--- " + role + " started "),
      patterns_(std::move(patterns)),
      seen_(patterns_.size(), false) {}

void LogWatch::reset() {
  std::fill(seen_.begin(), seen_.end(), false);
  positioned_ = false;
  cursor_ = 0;
  partial_.clear();
  overlong_ = false;
}

void LogWatch::line(std::string_view text) {
  if (text.starts_with(banner_)) {
    std::fill(seen_.begin(), seen_.end(), false);
    return;
  }
  auto msg = RecordMessage(text);
  if (!msg || msg->size() > kTouchMaxMessage) return;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (!seen_[i] && std::regex_search(*msg, *patterns_[i])) seen_[i] = true;
  }
}

void LogWatch::Poll() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  base::UniqueFd own(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < cursor_ || st.st_ino != ino_ || st.st_dev != dev_) reset();
  ino_ = st.st_ino;
  dev_ = st.st_dev;
  if (!positioned_) {
    // Falling back to 0 gives the same answer more slowly, since line() clears the flags at each
    // banner it meets.
    cursor_ = touchFindLastLineStart(fd, size, banner_).value_or(0);
    positioned_ = true;
  }
  std::string buf;
  // size was taken once above, so bytes appended during this poll are left for the next.
  while (cursor_ < size) {
    buf.resize(static_cast<size_t>(std::min<uint64_t>(kTouchReadBlock, size - cursor_)));
    ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(cursor_));
    if (got <= 0) return;
    // The cursor also passes an unfinished line, whose bytes survive in partial_ and are not read
    // again.
    cursor_ += static_cast<uint64_t>(got);
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong_) {
        size_t room = kTouchMaxKeptLine - partial_.size();
        if (piece.size() > room) {
          partial_.append(piece.substr(0, room));
          // From here the line's bytes are dropped up to its newline, which keeps partial_ within
          // kTouchMaxKeptLine.
          overlong_ = true;
        } else {
          partial_.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      std::string_view done(partial_);
      if (!done.empty() && done.back() == '\r') done.remove_suffix(1);
      line(done);
      partial_.clear();
      overlong_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

bool LogHasMatchAfterStart(const std::string& path, std::string_view role, const std::regex& pattern) {
  LogWatch w(path, std::string(role), {&pattern});
  w.Poll();
  return w.Seen(0);
}

}  // namespace quorvance::shell
