/*
 * Answers whether a process is, or descends from, a marked one by climbing parent links in /proc
 * and testing each pid against a set. Both sets are instances of one class, each with its own
 * lock, and the free functions only pick the set. Each check reads /proc afresh, so no parent link
 * is cached.
 */
#include "terminal/exempt.h"

#include <charconv>
#include <mutex>
#include <set>
#include <string>

#include "base/fs.h"

namespace quorvance::terminal {
namespace {

class PidSet {
 public:
  void Mark(int64_t pid) {
    if (pid < 1) return;
    std::lock_guard lock(mu_);
    pids_.insert(pid);
  }
  void Clear(int64_t pid) {
    std::lock_guard lock(mu_);
    pids_.erase(pid);
  }
  // Held for the whole walk, so a clear waits for a check under way.
  bool Covers(int64_t pid) {
    std::lock_guard lock(mu_);
    if (pids_.empty()) return false;
    int64_t p = pid;
    // Pid 1 ends the climb untested. A step is counted once a parent has been read, so at most 24
    // pids are compared: the process and 23 ancestors.
    for (int steps = 0; p > 1 && steps < kExemptWalk;) {
      if (pids_.contains(p)) return true;
      int64_t q = ProcPPID(p);
      // A stat file that cannot be read gives 0, and the process then counts as not covered.
      if (q <= 0) break;
      ++steps;
      if (q == p) break;
      p = q;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::set<int64_t> pids_;  // guarded by mu_
};

PidSet& adminSet() {
  static PidSet s;
  return s;
}
PidSet& wrapperSet() {
  static PidSet s;
  return s;
}

}  // namespace

void MarkAdminExempt(int64_t pid) { adminSet().Mark(pid); }
void ClearAdminExempt(int64_t pid) { adminSet().Clear(pid); }
bool IsAdminExempt(int64_t pid) { return adminSet().Covers(pid); }
void MarkWrapperGoverned(int64_t pid) { wrapperSet().Mark(pid); }
void ClearWrapperGoverned(int64_t pid) { wrapperSet().Clear(pid); }
bool IsWrapperGoverned(int64_t pid) { return wrapperSet().Covers(pid); }
bool IsTerminalExempt(int64_t pid) { return IsAdminExempt(pid) || IsWrapperGoverned(pid); }

int64_t ParseStatPPID(std::string_view stat) {
  // The command name may itself hold spaces and ")": in "42 (a) b) S 7 1" the last ")" leaves " S
  // 7 1", whose second field gives 7.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = stat.substr(close + 1);
  auto field = [&rest]() -> std::string_view {
    size_t b = rest.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) return {};
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \t\n");
    std::string_view f = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return f;
  };
  if (field().empty()) return 0;  // the state letter
  std::string_view pp = field();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(pp.data(), pp.data() + pp.size(), v);
  if (pp.empty() || ec != std::errc() || end != pp.data() + pp.size()) return 0;
  return v;
}

int64_t ProcPPID(int64_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat ? ParseStatPPID(*stat) : 0;
}

}  // namespace quorvance::terminal
