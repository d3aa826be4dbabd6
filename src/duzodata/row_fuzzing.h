#pragma once
// The check every row parser's fuzz target makes: a line gives no row, or a
// row with a name within the text bound whose JSON is valid and reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "duzodata/rows.h"

namespace quorvance::duzodata {

inline int FuzzRowParser(std::optional<Row> (*parse)(std::string_view, int64_t), const uint8_t* data, size_t size) {
  auto row = parse(std::string_view(reinterpret_cast<const char*>(data), size), 1765000000);
  if (!row) return 0;
  if (row->name.empty() || row->name.size() > kMaxRowText || row->comm.size() > kMaxRowText) abort();
  std::string text;
  try {
    text = RowJson(*row).dump();
  } catch (...) {
    abort();
  }
  if (!nlohmann::json::accept(text)) abort();
  return 0;
}

}  // namespace quorvance::duzodata
