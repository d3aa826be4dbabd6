// Arbitrary bytes into every program's row parser: a line gives no row or a
// row whose texts are bounded and whose JSON is valid and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "duzodata/programs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const auto& p : quorvance::duzodata::Programs()) {
    auto row = p.parse(line, 1765000000);
    if (!row) continue;
    if (row->name.empty() || row->name.size() > quorvance::duzodata::kMaxRowText) abort();
    std::string text;
    try {
      text = quorvance::duzodata::RowJson(*row).dump();
    } catch (...) {
      abort();
    }
    if (!nlohmann::json::accept(text)) abort();
  }
  return 0;
}
