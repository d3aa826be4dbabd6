/*
 * Runs an interactive prompt loop that turns each committed line into one command. RunShell builds
 * one Shell, then repeatedly shows a fresh ShellModel, splits its result into words and hands them
 * to DispatchShellCommand. That function picks a built-in hook, the help or history listing, or
 * falls back to run_self, which is set to RunSelf and starts the same executable as a child
 * process. The Shell lives across prompts, so its history carries what earlier lines recorded.
 */
#include "shell/shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/strings.h"
#include "fmt/format.h"
#include "shell/palette.h"
#include "shell/prompt.h"
#include "tui/program.h"
#include "tui/style.h"

extern char** environ;

namespace quorvance::shell {

namespace {

// Flushes after each write, so text sent to stdout and stderr reaches a shared terminal in the
// order of the calls.
void putText(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Splits on runs of blanks only; quotes and backslashes are ordinary characters. "  logs  -f "
// gives {"logs", "-f"}, and a blank line gives no words.
Words splitWords(std::string_view line) {
  Words out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) i++;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty word.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Yields an empty list when from is at or past the end, so a bare "logs" passes no arguments to
// its hook.
Words rest(const Words& w, size_t from) { return from < w.size() ? Words(w.begin() + static_cast<long>(from), w.end()) : Words{}; }

void notBuilt(Shell& sh, std::string_view command) { putText(sh.err, fmt::format("  {}: not built yet\n", command)); }

// An unset hook prints the "not built yet" message instead of being invoked, so ShellActions may
// be filled in partly.
template <class F, class... A>
void call(Shell& sh, const F& hook, std::string_view command, A&&... args) {
  if (hook) {
    hook(std::forward<A>(args)...);
  } else {
    notBuilt(sh, command);
  }
}

}  // namespace

void PrintShellHelp(std::FILE* out) {
  std::string text;
  for (const auto& row : PaletteCommands())
    text += fmt::format("  {}  {}\n", tui::AccentStyle().Render("/" + row.name), tui::MutedStyle().Render(row.short_));
  text += "\n";
  text += tui::HintStyle().Render("  serve / bridge serve are long-running — run those in dedicated terminals.");
  text += "\n";
  putText(out, text);
}

std::string ShellBanner(std::string_view version) {
  return tui::BrandStyle().Render("quorvance ") + tui::MutedStyle().Render(std::string(version) + " — interactive shell") +
         "\n" + tui::HintStyle().Render("type / for commands · esc to quit") + "\n\n";
}

// The first matching branch wins, and words that no branch claims go to run_self. Thus "pair"
// alone uses the hook, while "pair x" fails the size test and runs the executable with both words.
void DispatchShellCommand(Shell& sh, std::string_view line) {
  Words w = splitWords(line);
  if (w.empty()) return;
  const std::string& first = w[0];
  const ShellActions& a = sh.actions;
  bool newline = true;
  if (first == "logs") {
    call(sh, a.logs, "logs", rest(w, 1));
  } else if (first == "pair" && w.size() == 1) {
    call(sh, a.pair, "pair");
  } else if (first == "stop") {
    call(sh, a.stop, "stop", rest(w, 1));
  } else if (first == "fido") {
    call(sh, a.fido, "fido");
  } else if (first == "help") {
    putText(sh.out, "\n");
    PrintShellHelp(sh.out);
  } else if (first == "peers") {
    call(sh, a.peers, "peers");
  } else if (first == "serve") {
    call(sh, a.serve, "serve", rest(w, 1));
  } else if (first == "status") {
    call(sh, a.status, "status");
  } else if (first == "unpair") {
    call(sh, a.unpair, "unpair");
  } else if (first == "history") {
    putText(sh.out, "\n");
    std::fflush(sh.err);
    RunShellHistory(sh.history, rest(w, 1), sh.out, sh.err);
  } else if (first == "bridge" && w.size() >= 2 && w[1] == "serve") {
    Words args = {"bridge", "serve"};
    // A word containing "@" that is not already a flag becomes a connect option: "bridge serve a@b
    // -v" passes {"bridge", "serve", "--connect=a@b", "-v"}. Unlike "serve", this hook also
    // receives the command words themselves.
    for (size_t i = 2; i < w.size(); i++) {
      const std::string& word = w[i];
      args.push_back(!word.starts_with('-') && word.find('@') != std::string::npos ? "--connect=" + word : word);
    }
    call(sh, a.bridge_serve, "bridge serve", args);
  } else if (first == "bridge" && w.size() >= 2 && w[1] == "unpair") {
    call(sh, a.bridge_unpair, "bridge unpair");
  } else if (first == "bridge" && w.size() >= 2 && w[1] == "pair") {
    call(sh, a.bridge_pair, "bridge pair", base::Join(rest(w, 2), " "));
  } else if (sh.run_self) {
    if (auto st = sh.run_self(w); !st) {
      putText(sh.err, fmt::format("  shell: locate self: {}\n", st.error().message()));
      // Only a failure to locate the executable suppresses the closing blank line; a failed spawn
      // is reported inside RunSelf, which still returns Ok.
      newline = false;
    }
  }
  if (newline) putText(sh.out, "\n");
}

base::Status RunSelf(const Words& words) {
  char path[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the NUL written below.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return base::ErrnoError("readlink /proc/self/exe", errno);
  path[n] = '\0';
  std::vector<char*> argv;
  argv.push_back(path);
  // argv borrows the strings' buffers, so words must stay unchanged until the spawn; posix_spawn
  // does not modify them.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  // As system(3) does: the terminal's Ctrl+C and Ctrl+\ are the child's.
  struct sigaction ign{}, old_int{}, old_quit{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGQUIT, &ign, &old_quit);
  // Ignored signals stay ignored across exec. Resetting both to their defaults in the child lets
  // Ctrl+C end it while the shell keeps ignoring them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Empties the shell's own buffers first, so its earlier output appears above the child's.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path, nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) {
    int status = 0;
    // A signal handled during the wait can interrupt it, so EINTR retries until the child is
    // reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    std::string msg = fmt::format("  shell: run {}: {}\n", words.empty() ? "" : words[0], base::ErrnoText(rc));
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  return base::Ok();
}

int RunShell(ShellActions actions, std::string_view version) {
  putText(stdout, ShellBanner(version));
  Shell sh;
  sh.actions = std::move(actions);
  sh.history = LoadShellHistory();
  sh.run_self = RunSelf;
  while (true) {
    std::fflush(stdout);  // a command's buffered output lands above the prompt
    // The model is rebuilt for each prompt, from entries that include the lines recorded so far.
    ShellModel m(sh.history.entries);
    if (auto st = tui::Run(m); !st) {
      putText(stderr, fmt::format("shell: {}\n", st.error().message()));
      return 1;
    }
    if (m.quitting) return 0;
    if (m.result.empty()) continue;
    if (m.result == "exit" || m.result == "quit") return 0;
    DispatchShellCommand(sh, m.result);
    // Recorded after dispatch, so a "history" command runs before its own line is added; empty
    // lines and "exit" or "quit" never get here.
    sh.history.Record(m.result);
  }
}

}  // namespace quorvance::shell
