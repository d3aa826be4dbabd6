#pragma once
// The shell's opt-in command history, kept in "shell-history.json" of the
// host-state directory: whether recording is on, the most entries kept, and
// the recorded lines (oldest first). The shell loads it once at start;
// "/history" and the `history` subcommand show and edit it.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorvance::shell {

// A history file larger than this is not read (defaults instead).
inline constexpr int64_t kMaxHistoryFile = 16 << 20;

class ShellHistory {
 public:
  // Defaults: off, cap 0 (limit 100), no entries; saved to `path`.
  explicit ShellHistory(std::string path) : path_(std::move(path)) {}

  bool enabled = false;
  int64_t cap = 0;
  std::vector<std::string> entries;

  // Most entries kept: cap when above 0, else 100.
  int64_t Limit() const { return cap > 0 ? cap : 100; }
  const std::string& Path() const { return path_; }

  // Adds a dispatched line when recording is on (skipping blanks, the
  // history command itself and a repeat of the newest), trims to the limit
  // and saves.
  void Record(const std::string& line);
  struct KeepResult {
    int64_t before = 0;
    int64_t removed = 0;
  };
  // Sets the cap and keeps the newest n (none for n <= 0); saves.
  KeepResult Keep(int64_t n);
  // Removes the newest n; returns how many went. Does not save.
  int64_t Drop(int64_t n);
  // Writes the file whole; failures are ignored (the change stays in memory).
  void Save() const;
  // The file as Save writes it.
  std::string Encode() const;

 private:
  std::string path_;
};

// Reads the file at `path` (paths::File("shell-history.json") by default);
// a missing, unreadable, oversized or invalid file gives the defaults.
ShellHistory LoadShellHistory();
ShellHistory LoadShellHistory(const std::string& path);

// The number in words[1] when it is a decimal integer of 0 or more;
// otherwise the complaint goes to `err` and nothing is returned.
std::optional<int64_t> HistoryN(const std::vector<std::string>& words, std::FILE* err);
void PrintHistoryStatus(const ShellHistory& h, std::FILE* out);
void PrintHistoryTail(const ShellHistory& h, int64_t n, std::FILE* out);
// The history command on a loaded history with the words after "history";
// false after a usage error (the complaint went to err).
bool RunShellHistory(ShellHistory& h, const std::vector<std::string>& words, std::FILE* out = stdout,
                     std::FILE* err = stderr);
// The `history` subcommand: loads the file and runs the command on it.
int RunHistory(const std::vector<std::string>& words);

}  // namespace quorvance::shell
