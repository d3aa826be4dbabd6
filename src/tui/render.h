#pragma once
// The inline renderer: draws a frame below the cursor and rewrites it in
// place for the next one (no alternate screen). Lines are cut to the
// terminal's width so each takes exactly one row, and a frame taller than
// the terminal keeps its bottom rows, so the rows to move back over are
// always known. The output assumes raw mode ("\r\n" between lines).

#include <string>
#include <string_view>

namespace quorvance::tui {

class Renderer {
 public:
  // The bytes that replace the last frame with `view`, or nothing when the
  // view is unchanged. `width`/`height` 0 mean unknown (no cutting).
  std::string Frame(std::string_view view, int width, int height);
  // The bytes of the last frame: `view` replaces the current frame and the
  // cursor ends on the line below it, so the frame stays in the scrollback.
  // An empty view erases the frame and leaves the cursor where it began.
  std::string Final(std::string_view view, int width, int height);
  // Forgets the last frame's text so the next Frame redraws it (resizes).
  void Invalidate() { last_valid_ = false; }

 private:
  std::string draw(std::string_view view, int width, int height);
  std::string last_;
  bool last_valid_ = false;
  int rows_ = 0;  // rows of the frame on screen; the cursor is on its last
};

}  // namespace quorvance::tui
