/*
 * Finds a session's JSONL file by globbing under the home directory, then folds its lines one at a
 * time into a single SessionStats. The id is vetted before it enters the glob pattern, and the
 * chosen path is opened and checked as a regular file before a byte is read. Lines are applied in
 * file order, which matters because later models, levels and token counts replace earlier ones
 * while costs add up.
 */
#include "agentrun/session_stats.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/jsonlib.h"

#include "base/fs.h"

namespace quorvance::agentrun {
namespace {

constexpr size_t kMaxStatsLine = 16 << 20;
constexpr size_t kMaxSessionID = 128;

// The id is pasted into a glob pattern, so this filter is what keeps "*" from matching other
// sessions and "/" from leaving the directory.
bool plainSessionID(const std::string& id) {
  if (id.empty() || id.size() > kMaxSessionID) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::string statsHome() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/root";
}

void applyStatsLine(std::string_view line, SessionStats& s) {
  // Parsing without exceptions turns a malformed line into a discarded value, so one bad line is
  // skipped and the rest still count.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto text = [](const nlohmann::json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string type = text(j, "type");
  if (type == "model_change") {
    if (auto m = text(j, "modelId"); !m.empty()) s.model = m;
  } else if (type == "thinking_level_change") {
    if (auto t = text(j, "thinkingLevel"); !t.empty()) s.thinking = t;
  } else if (type == "message") {
    auto msg = j.find("message");
    if (msg == j.end() || !msg->is_object()) return;
    auto usage = msg->find("usage");
    if (usage == msg->end() || !usage->is_object()) return;
    if (auto t = usage->find("totalTokens"); t != usage->end() && t->is_number()) {
      double v = t->get<double>();
      // Casting a double past the int64 range is undefined, so 9e18 and above is pinned to
      // INT64_MAX. Zero or less keeps the earlier count: 100 then 0 stays 100.
      if (v > 0) s.total_tokens = v >= 9e18 ? INT64_MAX : static_cast<int64_t>(v);
    }
    if (auto c = usage->find("cost"); c != usage->end() && c->is_object()) {
      if (auto total = c->find("total"); total != c->end() && total->is_number()) s.cost += total->get<double>();
    }
  }
}

}  // namespace

std::string FindPiSessionFileIn(const std::string& home, const std::string& session_id) {
  if (!plainSessionID(session_id)) return "";
  std::string pattern = home + "/.pi/agent/sessions/*/*_" + session_id + ".jsonl";
  glob_t g{};
  std::vector<std::string> found;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (found.empty()) return "";
  // Glob ran unsorted; the minimum gives one byte-order winner whatever the locale: "B/2_s4.jsonl"
  // beats "b/1_s4.jsonl".
  return *std::min_element(found.begin(), found.end());
}

std::string FindPiSessionFile(const std::string& session_id) { return FindPiSessionFileIn(statsHome(), session_id); }

SessionStats ReadSessionStatsIn(const std::string& home, const std::string& session_id) {
  SessionStats s;
  if (session_id.empty()) return s;
  std::string path = FindPiSessionFileIn(home, session_id);
  if (path.empty()) return s;
  // Never through a link, and never blocked on a pipe put in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return s;
  base::UniqueFd own(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return s;
  std::string line;
  char buf[64 << 10];
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // Checked before appending, so the buffer stays within the limit even for a line spread over
      // many 64 KiB reads.
      if (line.size() + take > kMaxStatsLine) {
        reading = false;
        break;
      }
      line.append(chunk.substr(0, take));
      if (nl == std::string_view::npos) break;
      applyStatsLine(line, s);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts, but not the partial one left by an over-long line.
  if (reading && !line.empty()) applyStatsLine(line, s);
  s.found = !s.model.empty() || s.total_tokens > 0;
  return s;
}

SessionStats ReadSessionStats(const std::string& session_id) { return ReadSessionStatsIn(statsHome(), session_id); }

}  // namespace quorvance::agentrun
