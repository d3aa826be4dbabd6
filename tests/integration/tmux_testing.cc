/*
 * Drives a terminal by running short tmux client commands against a server on this object's own
 * socket; the screen, the typed input and the paste buffers live in that server, not in this
 * class. Start has to come first, because it creates the session "pair" that typing, pasting and
 * capturing address. A tmux command that can't be run at all comes back as exit code -1 with empty
 * output.
 */
#include "tmux_testing.h"

#include <atomic>
#include <chrono>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace quorvance::testing {

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_next_tmux{0};

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Tmux::Tmux(const std::string& dir) : sock_(dir + "/tmux-" + std::to_string(g_next_tmux++) + ".sock") {}

Tmux::~Tmux() { (void)tmux({"kill-server"}); }

Tmux::Result Tmux::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-S", sock_});
  auto r = base::RunProcess(base::RunOptions{.argv = args, .timeout = 30s});
  if (!r) return {};
  return {r->exit_code, r->out};
}

bool Tmux::Start(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv, int width,
                 int height) {
  std::string cmd = "env -i";
  // Only the value is quoted; the name goes in as is and must be a plain word.
  for (const auto& [k, v] : env) cmd += " " + k + "=" + shellQuoted(v);
  for (const auto& a : argv) cmd += " " + shellQuoted(a);
  // The sleep keeps the pane, and with it the session, alive for an hour so the status can still
  // be read.
  cmd += "; echo EXIT=$?; sleep 3600";
  return tmux({"new-session", "-d", "-s", "pair", "-x", std::to_string(width), "-y", std::to_string(height), cmd})
             .exit_code == 0;
}

std::string Tmux::Screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "pair"}).out; }

std::string Tmux::StyledScreen() { return tmux({"capture-pane", "-p", "-e", "-t", "pair"}).out; }

bool Tmux::WaitFor(const std::string& text) {
  return base::testing::Eventually([&] { return Screen().find(text) != std::string::npos; }, 60s, 20ms);
}

void Tmux::Type(const std::string& text) {
  Send(text);
  Keys({"Enter"});
}

// Without -l, tmux would press a key for text such as "Enter" instead of typing the word.
void Tmux::Send(const std::string& text) { (void)tmux({"send-keys", "-t", "pair", "-l", text}); }

void Tmux::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "pair"};
  args.insert(args.end(), keys.begin(), keys.end());
  (void)tmux(args);
}

void Tmux::Paste(const std::string& text) {
  // Through a file: a large text does not fit in one argument.
  std::string file = sock_ + ".paste";
  if (!base::WriteFileAtomic(file, text)) return;
  (void)tmux({"load-buffer", "-b", "qvpaste", file});
  (void)tmux({"paste-buffer", "-p", "-b", "qvpaste", "-t", "pair"});
}

std::string Tmux::Buffer() { return tmux({"show-buffer"}).out; }

bool Tmux::ClipboardOn() { return tmux({"set-option", "-s", "set-clipboard", "on"}).exit_code == 0; }

}  // namespace quorvance::testing
