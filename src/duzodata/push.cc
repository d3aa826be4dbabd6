/*
 * Keeps pending rows per program under one mutex: Add drops the oldest beyond the bound, and Drain
 * moves everything out, so a row is handed on once.
 */
#include "duzodata/push.h"

#include <iterator>

namespace quorvance::duzodata {

void PushBuf::Add(const std::string& program, size_t bound, std::string row) {
  std::lock_guard lock(mu_);
  auto& list = rows_[program];
  list.push_back(std::move(row));
  while (bound > 0 && list.size() > bound) list.pop_front();
}

std::map<std::string, std::vector<std::string>> PushBuf::Drain() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [program, list] : rows_) {
    out.emplace(program, std::vector<std::string>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())));
  }
  // Drops the moved-from strings along with their program keys.
  rows_.clear();
  return out;
}

}  // namespace quorvance::duzodata
