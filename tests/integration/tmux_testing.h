#pragma once
// A terminal driven as a user drives it, through tmux: start a command line
// in a pane of a given size, type into it, send named keys, and read the
// screen back as text or with its colours.

#include <map>
#include <string>
#include <vector>

namespace quorvance::testing {

class Tmux {
 public:
  // Each terminal has its own server (socket under dir): a server that is
  // going away does not take the next one's session with it.
  explicit Tmux(const std::string& dir);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs the command line under `env -i` with exactly these variables, in a
  // pane of the given size that stays after it ends; the pane then shows
  // "EXIT=<status>".
  bool Start(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv, int width = 220,
             int height = 80);
  // The pane's text with 200 lines of scrollback, wrapped lines joined.
  std::string Screen();
  // The visible pane with its colours and attributes as escape sequences.
  std::string StyledScreen();
  // Waits up to a minute for the text to show up in Screen().
  bool WaitFor(const std::string& text);
  // Types the text literally, then Enter.
  void Type(const std::string& text);
  // Types the text literally.
  void Send(const std::string& text);
  // Presses tmux-named keys: "Enter", "Escape", "Up", "C-c", ...
  void Keys(const std::vector<std::string>& keys);
  // Pastes text as a bracketed paste (through a tmux buffer).
  void Paste(const std::string& text);
  // The newest tmux paste buffer (where OSC 52 lands with set-clipboard on).
  std::string Buffer();
  // Lets programs in the pane set the clipboard (OSC 52 becomes a buffer).
  bool ClipboardOn();

 private:
  struct Result {
    int exit_code = -1;
    std::string out;
  };
  Result tmux(std::vector<std::string> args);
  std::string sock_;
};

}  // namespace quorvance::testing
