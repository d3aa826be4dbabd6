#pragma once
// Model, token and cost figures of a coding-agent session, read from the
// agent's own session files ("<home>/.pi/agent/sessions/*/*_<id>.jsonl"),
// for the admin session list.

#include <cstdint>
#include <string>

namespace quorvance::agentrun {

struct SessionStats {
  std::string model;
  std::string thinking;
  int64_t total_tokens = 0;
  double cost = 0;
  bool found = false;
};

// The first session file of the id in byte order of its path, or "" when
// none matches. The home is $HOME, else "/root". Ids holding anything but
// letters, digits, "_", "-" and "." (a pattern character, a "/") match
// nothing.
std::string FindPiSessionFile(const std::string& session_id);
std::string FindPiSessionFileIn(const std::string& home, const std::string& session_id);

// Never fails: a missing or unreadable file and bad lines leave fields
// empty; a line over 16 MiB ends the reading with what was gathered.
SessionStats ReadSessionStats(const std::string& session_id);
SessionStats ReadSessionStatsIn(const std::string& home, const std::string& session_id);

}  // namespace quorvance::agentrun
