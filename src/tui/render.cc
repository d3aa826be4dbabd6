/*
 * Builds the bytes that draw a frame over the previous one: move up to its first row, rewrite each
 * line and erase what is left over. rows_ carries the height from one call to the next, and Final
 * resets it so that a later frame starts at the cursor.
 */
#include "tui/render.h"

#include <vector>

#include "tui/style.h"

namespace quorvance::tui {

std::string Renderer::draw(std::string_view view, int width, int height) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = view.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(view.substr(start));
      break;
    }
    lines.push_back(view.substr(start, nl - start));
    start = nl + 1;
  }
  if (height > 0 && static_cast<int>(lines.size()) > height)
    lines.erase(lines.begin(), lines.end() - height);

  std::string out = "\r";
  // The cursor rests on the last row, so a frame of 3 rows moves up 2. One row needs no move, and
  // a count of 0 would still move up one.
  if (rows_ > 1) out += "\x1b[" + std::to_string(rows_ - 1) + "A";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += "\r\n";
    if (width > 0) {
      out += TruncateLine(lines[i], width);
    } else {
      out += lines[i];
    }
    out += "\x1b[K";
  }
  int rows = static_cast<int>(lines.size());
  if (rows < rows_) out += "\x1b[J";
  rows_ = rows;
  last_.assign(view);
  last_valid_ = true;
  return out;
}

std::string Renderer::Frame(std::string_view view, int width, int height) {
  if (last_valid_ && view == last_) return "";
  return draw(view, width, height);
}

std::string Renderer::Final(std::string_view view, int width, int height) {
  std::string out = draw(view, width, height);
  if (!view.empty() && !view.ends_with('\n')) out += "\r\n";
  if (view.empty()) out += "\x1b[J";
  rows_ = 0;
  last_.clear();
  last_valid_ = false;
  return out;
}

}  // namespace quorvance::tui
