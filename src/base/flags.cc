/*
 * Registers typed command flags and parses an argument list into the variables they are bound to.
 * Each typed method writes the default at once, then stores a setter that converts the text and
 * assigns through the caller's pointer, so those variables must outlive the parse. Parse looks
 * each name up in one map, calls its setter and gathers the positional words; the usage text is
 * built from the same map and so comes out sorted by name. Flags must be registered before
 * parsing, since an unknown name is an error.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/strings.h"

namespace quorvance::base {
namespace {

// Base 0 lets strtoll read the prefix: "0x1F" is 31 and "010" is octal 8. The empty string is
// refused first, because strtoll would return 0 for it with end already at the terminator.
Result<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return Fail("invalid syntax");
  std::string str(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  long long v = std::strtoll(str.c_str(), &end, 0);
  if (*end != '\0') return Fail("parse error");
  if (errno == ERANGE) return Fail("value out of range");
  return static_cast<int64_t>(v);
}

// Only these exact spellings count; "yes" or "tRUE" is a parse error.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail("parse error");
}

// A value's name: letters, digits, '-', '_' and '.', nothing else.
bool isPlaceholder(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(Flag f) {
  // The key is copied first because f, name included, is moved from on the next line. Registering
  // a name again replaces the earlier flag.
  std::string n = f.name;
  flags_[n] = std::move(f);
}

void FlagSet::Bool(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  // The three booleans are is_bool, zero_default and quote_default. A false default counts as
  // zero, so the usage leaves it out, while true is printed as "(default true)".
  add({std::string(name), std::string(usage), "", def ? "true" : "false", true, !def, false,
       [p](std::string_view v) -> Status {
         auto b = parseBool(v);
         if (!b) return Fail(b.error());
         *p = *b;
         return {};
       }});
}

void FlagSet::String(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  add({std::string(name), std::string(usage), "string", std::string(def), false, def.empty(), true,
       [p](std::string_view v) -> Status {
         *p = std::string(v);
         return {};
       }});
}

void FlagSet::Int(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  add({std::string(name), std::string(usage), "int", std::to_string(def), false, def == 0, false,
       [p](std::string_view v) -> Status {
         auto i = parseInt(v);
         if (!i) return Fail(i.error());
         *p = *i;
         return {};
       }});
}

void FlagSet::Int(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  add({std::string(name), std::string(usage), "int", std::to_string(def), false, def == 0, false,
       [p](std::string_view v) -> Status {
         auto i = parseInt(v);
         if (!i) return Fail(i.error());
         // The text is parsed as 64 bits first, so 3000000000 gets this far and is refused here
         // instead of being cut to 32 bits. The variable keeps its old value on failure.
         if (*i < INT32_MIN || *i > INT32_MAX) return Fail("value out of range");
         *p = static_cast<int>(*i);
         return {};
       }});
}

void FlagSet::Duration(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage) {
  *p = def;
  add({std::string(name), std::string(usage), "duration", FormatDurationText(def), false,
       def.count() == 0, false, [p](std::string_view v) -> Status {
         auto d = ParseDuration(v);
         if (!d) return Fail(d.error());
         *p = *d;
         return {};
       }});
}

// Unlike the other typed flags this one does not reset the target: entries already in the vector
// stay, and each use adds after them.
void FlagSet::StringList(std::vector<std::string>* p, std::string_view name, std::string_view usage) {
  add({std::string(name), std::string(usage), "value", "", false, true, false,
       [p](std::string_view v) -> Status {
         p->emplace_back(v);
         return {};
       }});
}

void FlagSet::Func(std::string_view name, std::string_view type, std::string_view usage,
                   std::function<Status(std::string_view)> fn, bool is_bool) {
  add({std::string(name), std::string(usage), std::string(type), "", is_bool, true, false, std::move(fn)});
}

bool FlagSet::IsSet(std::string_view name) const { return set_.contains(name); }

// Walks the words once, left to right, and stops at the first error. Flags handled before that
// error keep their new values.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {  // a positional argument ("-" is one too)
      if (!interspersed_) break;
      rest_.push_back(s);
      continue;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Refuses "---x" and "-=x", whose name would start with '-' or '=', before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    // The optional tells "-name=" (an empty value) from "-name" (no value).
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only after the lookup failed, so a command may define its own "h" or "help".
      if (name == "help" || name == "h") return Fail(kErrHelp);
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = it->second;
    // A bool flag takes a value only after '='. In "-v false" the flag becomes true and "false" is
    // handled as the next word.
    if (f.is_bool) {
      if (value) {
        if (auto st = f.set(*value); !st) {
          return Fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": " +
                      st.error().message());
        }
      } else if (auto st = f.set("true"); !st) {
        return Fail("invalid boolean flag " + std::string(name) + ": " + st.error().message());
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
        // The next word is taken whatever it looks like, so "-n -5" passes "-5" to the setter.
        // Advancing i keeps the loop from reading it again.
        value = args[++i];
      }
      if (auto st = f.set(*value); !st) {
        return Fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " +
                    st.error().message());
      }
    }
    // Recorded only after the setter succeeded, so IsSet tells a flag given by the user from one
    // left at its default.
    set_[std::string(name)] = true;
  }
  // Adds what the loop did not reach: the first positional word and all after it when not
  // interspersed, or the words after "--". After a full walk i equals args.size() and nothing is
  // added.
  rest_.insert(rest_.end(), args.begin() + static_cast<long>(i), args.end());
  return {};
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  auto st = Parse(args);
  if (st) return;
  if (st.error().Is(kErrHelp)) {
    std::string u = Usage();
    fwrite(u.data(), 1, u.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  std::string msg = st.error().message() + "\n" + Usage();
  // Pending standard output goes out before the message, so the two keep their order when they
  // share a terminal.
  std::fflush(stdout);
  fwrite(msg.data(), 1, msg.size(), stderr);
  std::exit(2);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string usage = f.usage;
    std::string type = f.is_bool ? "" : f.type;
    // A single name in back quotes inside the usage replaces the type word;
    // quoted text that is not one name (a command line) stays as written.
    if (auto a = usage.find('`'); a != std::string::npos) {
      // "write to `file`" gives the type word "file" and the text "write to file". A bool flag,
      // which has no type word of its own, can gain one this way.
      if (auto b = usage.find('`', a + 1); b != std::string::npos && isPlaceholder(usage.substr(a + 1, b - a - 1))) {
        type = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(b + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // Only a one-letter flag without a type word fits: "  -v" is exactly 4 characters. Longer ones
    // put their description on the next line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string u;
    for (char c : usage) {
      u += c;
      // Indents continuation lines to the column of the first one.
      if (c == '\n') u += "    \t";
    }
    line += u;
    if (!f.zero_default) {
      line += f.quote_default ? " (default " + Quote(f.def_text) + ")" : " (default " + f.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  if (usage_) return usage_();
  return "Usage of " + name_ + ":\n" + Defaults();
}

}  // namespace quorvance::base
