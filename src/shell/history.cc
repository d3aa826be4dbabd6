/*
 * Loads, edits, prints and saves the shell's recorded commands. A load starts from defaults and
 * overlays whatever a bounded read and a tolerant JSON decode can supply, so a bad file costs the
 * saved state but raises no error. Commands then change that in-memory ShellHistory through
 * RunShellHistory, and Record appends to it. Record and Keep save by themselves, while Drop and
 * direct changes to the enabled flag need a Save from the caller.
 */
#include "shell/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "paths/paths.h"

namespace quorvance::shell {

namespace {

constexpr std::string_view kHistoryUsage =
    "quorvance history — opt-in command history for the interactive shell\n\n"
    "USAGE (in the shell, or as `quorvance history ...`):\n"
    "    /history                show status + the last few commands\n"
    "    /history on | off       turn recording on/off (default off)\n"
    "    /history keep <n>       keep only the latest n (drops the earliest)\n"
    "    /history drop <n>       remove the latest n commands\n\n"
    "When on, ↑/↓ at an empty prompt walk back through recorded commands.";

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// An entry as printed: recorded lines never hold control characters, but
// the file may have been written by something else, and its text must not
// drive the terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(s, i, &cp);
    // Escapes control characters, DEL and the range 0x80 to 0x9f, which terminals may also obey. A
    // length of 0 is escaped as one byte so the loop still advances. Bytes are shown, not the code
    // point: U+0085 is stored as c2 85 and prints as \xc2\x85.
    if (n == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      for (size_t k = 0; k < std::max<size_t>(n, 1); k++)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
      i += std::max<size_t>(n, 1);
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The file's bytes when it is a regular file of bounded size.
std::optional<std::string> readBounded(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands at the path; the
  // regular-file test below then turns it away.
  auto opened = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  base::UniqueFd fd(*opened);
  struct stat st{};
  // fstat looks at the descriptor already open, so the file checked is the file read. A file of
  // exactly kMaxHistoryFile bytes still passes.
  if (::fstat(*opened, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxHistoryFile) return std::nullopt;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(*opened, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxHistoryFile) return std::nullopt;  // grew while read
  }
  return data;
}

// Keys match without regard to case; a value of the wrong type leaves its
// field at the default.
void decodeInto(ShellHistory& h, std::string_view text) {
  // Depth is checked before parsing, so thousands of nested brackets are refused without reaching
  // the parser.
  if (!base::JsonNestingWithin(text, 16)) return;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // Keys are visited in byte order, where capitals come first, so if both "CAP" and "cap" are
  // present the lower-case one is applied last and wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = base::ToLower(it.key());
    const auto& v = it.value();
    if (key == "enabled" && v.is_boolean()) {
      h.enabled = v.get<bool>();
    } else if (key == "cap" && (v.is_number_integer())) {
      // An unsigned value above INT64_MAX does not fit the field, so it becomes 0, which Limit()
      // turns into 100. Numbers beyond 64 bits parse as floating point and do not reach this
      // branch.
      h.cap = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? 0 : v.get<int64_t>();
    } else if (key == "entries" && (v.is_array() || v.is_null())) {
      // Null empties the list as [] does. Elements that are not strings are passed over: ["a", 3,
      // "b"] gives a and b.
      h.entries.clear();
      if (v.is_array())
        for (const auto& e : v)
          if (e.is_string()) h.entries.push_back(e.get<std::string>());
    }
  }
}

}  // namespace

void ShellHistory::Record(const std::string& line) {
  if (!enabled) return;
  std::string l(base::TrimSpace(line));
  if (l.empty() || l.starts_with("history")) return;
  if (!entries.empty() && entries.back() == l) return;
  entries.push_back(std::move(l));
  // Trimming after the append means the newest line survives: with limit 100 and 101 entries, the
  // first goes. A list loaded above the limit is also cut down here, not at load time.
  int64_t limit = Limit();
  if (static_cast<int64_t>(entries.size()) > limit)
    entries.erase(entries.begin(), entries.end() - limit);
  Save();
}

// With 10 entries and n 3, removed is 7 and the last three stay; an n above the count changes just
// the cap. A cap of 0 makes Limit() fall back to 100, so keep 0 empties the list but later
// recording can refill it.
ShellHistory::KeepResult ShellHistory::Keep(int64_t n) {
  KeepResult r;
  r.before = static_cast<int64_t>(entries.size());
  cap = n;
  if (n <= 0) {
    r.removed = r.before;
    entries.clear();
  } else if (n < r.before) {
    r.removed = r.before - n;
    entries.erase(entries.begin(), entries.begin() + r.removed);
  }
  Save();
  return r;
}

int64_t ShellHistory::Drop(int64_t n) {
  int64_t before = static_cast<int64_t>(entries.size());
  if (n <= 0) return 0;
  // Entries run oldest first, so shrinking from the back removes the newest: 5 entries and n 2
  // leave the first three.
  if (n < before) {
    entries.resize(static_cast<size_t>(before - n));
    return n;
  }
  entries.clear();
  return before;
}

std::string ShellHistory::Encode() const {
  std::string out = "{\n  \"enabled\": ";
  out += enabled ? "true" : "false";
  out += ",\n  \"cap\": " + std::to_string(cap) + ",\n  \"entries\": ";
  if (entries.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < entries.size(); i++) {
      out += i == 0 ? "\n    " : ",\n    ";
      base::AppendJsonString(out, entries[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

void ShellHistory::Save() const {
  // The host-state directory may not exist yet on a fresh machine.
  std::string dir = base::DirName(path_);
  if (!base::IsDir(dir) && !base::MakeDirs(dir, 0750)) return;
  (void)base::WriteFileAtomic(path_, Encode(), 0600);
}

ShellHistory LoadShellHistory() { return LoadShellHistory(paths::File("shell-history.json")); }

ShellHistory LoadShellHistory(const std::string& path) {
  ShellHistory h(path);
  if (auto data = readBounded(path)) decodeInto(h, *data);
  return h;
}

std::optional<int64_t> HistoryN(const std::vector<std::string>& words, std::FILE* err) {
  if (words.size() < 2) {
    put(err, fmt::format("  history: this takes a number, e.g. `/history {} 10`\n", words.empty() ? "" : words[0]));
    return std::nullopt;
  }
  const std::string& w = words[1];
  std::string_view digits = w;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  // from_chars stops at the first character that is not part of the number, so end must have
  // reached the end of the text: "1e3" stops at the e and is refused. Overflow shows in ec. The
  // sign is taken off beforehand because from_chars does not accept '+'; "-0" passes as 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && (!neg || v == 0);
  if (!ok) {
    put(err, fmt::format("  history: {} is not a non-negative number.\n", base::Quote(w)));
    return std::nullopt;
  }
  return v;
}

void PrintHistoryTail(const ShellHistory& h, int64_t n, std::FILE* out) {
  if (h.entries.empty()) {
    put(out, "  (no commands recorded yet)\n");
    return;
  }
  // Clamps n between 0 and the entry count, so the unsigned start index below cannot wrap: 2
  // entries and n 5 start at 0.
  int64_t count = std::min<int64_t>(std::max<int64_t>(n, 0), static_cast<int64_t>(h.entries.size()));
  put(out, fmt::format("  last {}:\n", count));
  for (size_t i = h.entries.size() - static_cast<size_t>(count); i < h.entries.size(); i++)
    put(out, fmt::format("    {}\n", printable(h.entries[i])));
}

void PrintHistoryStatus(const ShellHistory& h, std::FILE* out) {
  put(out, fmt::format("  history: {} · {} kept · cap {}\n", h.enabled ? "on" : "off", h.entries.size(), h.Limit()));
  PrintHistoryTail(h, 5, out);
  if (!h.enabled) put(out, "  turn it on with `/history on`.\n");
  put(out, "  `/history keep <n>` keeps the latest n · `/history drop <n>` removes the latest n.\n");
}

bool RunShellHistory(ShellHistory& h, const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    PrintHistoryStatus(h, out);
    return true;
  }
  // A request for the usage, wherever it stands, changes nothing.
  for (const auto& w : words) {
    if (w == "help" || w == "-h" || w == "-help" || w == "--help") {
      put(out, kHistoryUsage);
      put(out, "\n");
      return true;
    }
  }
  std::string sub = base::ToLower(words[0]);
  if (sub == "on") {
    h.enabled = true;
    h.Save();
    put(out, "  history: on — commands you run are now saved across sessions.\n");
    PrintHistoryTail(h, 5, out);
    put(out, "  keep the last N with `/history keep <n>`, drop the latest N with `/history drop <n>`.\n");
  } else if (sub == "off") {
    h.enabled = false;
    h.Save();
    put(out, fmt::format("  history: off — no new commands saved ({} kept, still browsable with ↑/↓).\n",
                         h.entries.size()));
  } else if (sub == "keep") {
    // A bad number returns before Keep runs, leaving entries, cap and file untouched.
    auto n = HistoryN(words, err);
    if (!n) return false;
    auto r = h.Keep(*n);
    if (r.removed == 0) {
      put(out, fmt::format("  history: cap set to {} ({} kept).\n", *n, h.entries.size()));
    } else {
      put(out, fmt::format("  history: was {} kept; now keeping the latest {} — dropped the earliest {}.\n", r.before,
                           h.entries.size(), r.removed));
    }
    PrintHistoryTail(h, 5, out);
  } else if (sub == "drop") {
    auto n = HistoryN(words, err);
    if (!n) return false;
    // Taken before Drop shrinks the list, as the message reports both sizes.
    int64_t before = static_cast<int64_t>(h.entries.size());
    int64_t removed = h.Drop(*n);
    h.Save();
    put(out, fmt::format("  history: dropped the latest {} (was {}, {} remain).\n", removed, before, h.entries.size()));
    PrintHistoryTail(h, 5, out);
  } else {
    put(err, kHistoryUsage);
    put(err, "\n");
    return false;
  }
  return true;
}

int RunHistory(const std::vector<std::string>& words) {
  ShellHistory h = LoadShellHistory();
  // A usage error exits 2, as every command's does.
  return RunShellHistory(h, words) ? 0 : 2;
}

}  // namespace quorvance::shell
