#pragma once
// The rows recorded since the last push to operator consoles, per program,
// and the task that hands them on at a steady pace.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvance::duzodata {

// Receives one program's rows (encoded JSON objects, oldest first).
using PublishFn = std::function<void(const std::string& program, const std::vector<std::string>& rows)>;

class PushBuf {
 public:
  // Appends row to program's list; with a positive bound only the newest
  // bound rows stay.
  void Add(const std::string& program, size_t bound, std::string row);
  // Everything pending, leaving the buffer empty; empty when nothing is.
  std::map<std::string, std::vector<std::string>> Drain();

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> rows_;  // guarded by mu_
};

}  // namespace quorvance::duzodata
