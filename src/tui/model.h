#pragma once
// The core of the terminal UI loop: messages, commands and the model
// interface. A screen is a Model whose Update reacts to one message at a time
// and whose View draws the whole frame as text; both are plain functions of
// the model's state, so a screen is tested by feeding it messages (see
// tui/sim.h) and comparing View() strings, with no terminal involved.

#include <any>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvance::tui {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// A key press. `name` is the key's text form used to match keys:
//   - named keys: "enter", "tab", "shift+tab", "esc", "backspace", "delete",
//     "insert", "up", "down", "left", "right", "home", "end", "pgup",
//     "pgdown", "f1".."f12", " " is a rune (see below);
//   - control keys: "ctrl+a".."ctrl+z" (except the ones that are named keys
//     above: ctrl+i is "tab", ctrl+m is "enter", ctrl+[ is "esc"),
//     "ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_";
//   - modified cursor keys: "ctrl+up", "shift+left", "alt+right", ...
//   - typed text: `name` is the text itself ("a", "é", "ab" when several
//     characters arrived in one read), `runes` holds it too;
//   - alt with a character: "alt+a", `runes` "a", `alt` set;
//   - a bracketed paste: `name` "paste", `runes` the pasted text, `paste` set.
// Typed and pasted text is valid UTF-8 without control characters, except
// that a paste keeps its line breaks and tabs as "\n" and "\t".
struct Key {
  std::string name;
  std::string runes;
  bool alt = false;
  bool paste = false;

  // Typed text (no alt, no paste).
  bool IsRunes() const { return !runes.empty() && !alt && !paste; }
  bool operator==(const Key&) const = default;

  // A key from its text form: "enter", "ctrl+p", "alt+x", or any other text
  // as typed runes. Used by tests and by code that synthesises keys.
  static Key Named(std::string_view name);
  static Key Text(std::string_view text);
  static Key Paste(std::string_view text);
};

// The terminal's size; sent once when a program starts and after each
// resize.
struct WindowSize {
  int width = 0;
  int height = 0;
};

// A timer that a command asked for has fired. `id` is the one passed to
// Cmd::After; `at` is the program clock's time of firing.
struct Tick {
  uint64_t id = 0;
  TimePoint at;
};

// Anything else, sent into a running program from another thread through
// an Inbox (tui/program.h), or made up by a test.
struct Custom {
  std::any value;
};

using Msg = std::variant<Key, WindowSize, Tick, Custom>;

// A fresh id for timers, unique within the process; each component that
// schedules ticks takes one so it can tell its ticks from others'.
uint64_t NextTimerId();

// What an update asks the program to do next. Commands compose with Batch
// and with `+=`; the default command does nothing.
struct Cmd {
  struct Timer {
    uint64_t id = 0;
    Duration after{};
  };
  bool quit = false;
  std::vector<Timer> timers;
  // Texts to put on the system clipboard (written as OSC 52).
  std::vector<std::string> clipboard;

  static Cmd None() { return {}; }
  static Cmd Quit() {
    Cmd c;
    c.quit = true;
    return c;
  }
  // A Tick with this id after the given time.
  static Cmd After(Duration after, uint64_t id) {
    Cmd c;
    c.timers.push_back({id, after});
    return c;
  }
  static Cmd Clipboard(std::string text) {
    Cmd c;
    c.clipboard.push_back(std::move(text));
    return c;
  }
  Cmd& operator+=(Cmd other);
  bool Empty() const { return !quit && timers.empty() && clipboard.empty(); }
};

Cmd Batch(std::vector<Cmd> cmds);

// A screen. Start runs once before the first frame; Update handles one
// message; View draws the current frame. The frame is drawn inline below the
// cursor; "\n" separates lines. When Update returns a quitting command the
// program draws View once more and leaves that last frame on the terminal
// (an empty view leaves nothing).
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Start() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// The key in a message, or null.
inline const Key* AsKey(const Msg& m) { return std::get_if<Key>(&m); }

}  // namespace quorvance::tui
