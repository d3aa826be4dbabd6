// Policies: the three built in and the operator's load profile.

#include <fmt/format.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/strings.h"
#include "bpfload/bpfload.h"

namespace quorvance::bpfload {
namespace {

// A Go-style quoted string: double quotes, backslash escapes for quotes,
// backslashes and control bytes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, fail the c < 0x20
  // test and pass through unchanged. As signed chars they would be negative and come out as hex
  // escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Joins with single spaces and adds no quotes: {"kprobe", "xdp"} gives [kprobe xdp], and an empty
// list gives [].
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// Both sides of a type comparison go through here, so "Raw_Tracepoint" and "rawtracepoint" both
// become "rawtracepoint" and count as equal.
std::string normType(std::string_view t) {
  std::string out;
  for (char c : base::ToLower(t)) {
    if (c != '_') out += c;
  }
  return out;
}

// An empty hook list matches nothing and so refuses every section, unlike an empty type list,
// which Decide takes as no restriction.
bool hookAllowed(const std::vector<std::string>& hooks, std::string_view section) {
  for (const auto& h : hooks) {
    if (GlobMatch(h, section)) return true;
  }
  return false;
}

Verdict fixed(std::string_view decision, std::string note) { return Verdict{std::string(decision), std::move(note)}; }

}  // namespace

Policy DenyAll() {
  return [](const bpfcap::Report&) {
    return fixed(kDeny,
                 "deny-by-default: no profile is loaded, so nothing is permitted to load (bring-your-own-eBPF is "
                 "allow-nothing until a profile loosens it)");
  };
}

// Reads just the report's overall class. Program types and sections play no part here; those are
// checked in Decide, under a profile.
Policy CapabilityPolicy() {
  return [](const bpfcap::Report& r) {
    if (r.cls == bpfcap::kMutate) return fixed(kHoldForTap, "mutate-class: held for a hardware tap");
    return fixed(kAllow, "observe-class: read-only");
  };
}

Policy AllowAll() {
  return [](const bpfcap::Report&) { return fixed(kAllow, "forced: capability gate bypassed (UNSAFE)"); };
}

Policy Profile::AsPolicy() const {
  // The closure holds its own copy of the profile, so the policy stays valid after this Profile is
  // changed or destroyed. The pointer given to Decide refers to that copy.
  return [p = *this](const bpfcap::Report& r) { return Decide(&p, r); };
}

// Returns false for an empty list, so a caller that means "no restriction" has to test for
// emptiness first, as Decide does.
bool TypeAllowed(const std::vector<std::string>& types, std::string_view type) {
  std::string want = normType(type);
  for (const auto& t : types) {
    if (normType(t) == want) return true;
  }
  return false;
}

// The checks run from broad to narrow and the first that fails supplies the note: no profile, then
// the mutate class, then the observe switch, then each program's type and hook. One program
// outside the profile denies the whole report.
Verdict Decide(const Profile* p, const bpfcap::Report& r) {
  if (!p) return fixed(kDeny, "deny-by-default: no profile");
  std::string n = p->name.empty() ? "profile" : p->name;
  // Both outcomes return here, so a mutate-class report never reaches the type and hook lists, and
  // the best it can get is a hold.
  if (r.cls == bpfcap::kMutate) {
    if (p->mutate) {
      return fixed(kHoldForTap, fmt::format("mutate-class: {} permits requesting a tap; held for hardware approval (a "
                                            "file never auto-loads a mutator)",
                                            quote(n)));
    }
    return fixed(kDeny, fmt::format("mutate-class denied: {} does not permit programs that can change the kernel or "
                                    "write the machine",
                                    quote(n)));
  }
  if (!p->observe) return fixed(kDeny, fmt::format("observe denied: {} does not enable observe-class loading", quote(n)));
  for (const auto& prog : r.programs) {
    if (!p->types.empty() && !TypeAllowed(p->types, prog.type)) {
      return fixed(kDeny, fmt::format("program {} (type {}) is not in {}'s allowed types {}", quote(prog.name),
                                      prog.type, quote(n), list(p->types)));
    }
    if (!hookAllowed(p->hooks, prog.section)) {
      return fixed(kDeny, fmt::format("program {} hook {} is outside {}'s allowed hooks {}", quote(prog.name),
                                      quote(prog.section), quote(n), list(p->hooks)));
    }
  }
  return fixed(kAllow, fmt::format("observe-class within {}", quote(n)));
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
  if (pattern == text) return true;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  // Without a star only equality can match, and that was ruled out above.
  if (pieces.size() == 1) return false;
  if (!text.starts_with(pieces.front())) return false;
  // Matched text is cut away so that no two pieces can share characters: "ab*ba" does not match
  // "aba", because only "a" is left for the suffix.
  text.remove_prefix(pieces.front().size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Taking the leftmost hit leaves the longest rest for later pieces, so no backtracking is
    // needed. The empty piece from "**" is found at 0 and consumes nothing.
    size_t at = text.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + pieces[i].size());
  }
  return text.ends_with(pieces.back());
}

// Fields that are absent or null keep the defaults of Profile, and unknown keys are ignored. A
// field of the wrong type fails the whole parse.
base::Result<Profile> ParseProfile(std::string_view json) {
  // The final false turns exceptions off, so bad input comes back as a discarded value, tested
  // next.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("want a JSON object, got " + std::string(j.type_name()));
  Profile p;
  // Exact keys win over keys that differ only in case, as the profile
  // format has always matched them.
  auto find = [&](std::string_view key) -> const nlohmann::json* {
    if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
    const nlohmann::json* found = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
      // There is no break, so the last match in the object's sorted key order wins: with "HOOKS"
      // and "Hooks" both present, "Hooks" is used.
      if (base::ToLower(it.key()) == key) found = &it.value();
    }
    return found;
  };
  auto str = [&](std::string_view key, std::string& out) -> base::Status {
    const auto* v = find(key);
    if (!v || v->is_null()) return base::Ok();
    if (!v->is_string()) return base::Fail(fmt::format("field \"{}\": want a string, got {}", key, v->type_name()));
    out = v->get<std::string>();
    return base::Ok();
  };
  auto boolean = [&](std::string_view key, bool& out) -> base::Status {
    const auto* v = find(key);
    if (!v || v->is_null()) return base::Ok();
    if (!v->is_boolean()) return base::Fail(fmt::format("field \"{}\": want a boolean, got {}", key, v->type_name()));
    out = v->get<bool>();
    return base::Ok();
  };
  auto strings = [&](std::string_view key, std::vector<std::string>& out) -> base::Status {
    const auto* v = find(key);
    if (!v || v->is_null()) return base::Ok();
    if (!v->is_array()) return base::Fail(fmt::format("field \"{}\": want a list of strings, got {}", key, v->type_name()));
    for (const auto& e : *v) {
      if (!e.is_string()) return base::Fail(fmt::format("field \"{}\": want a list of strings, got an element of type {}", key, e.type_name()));
      out.push_back(e.get<std::string>());
    }
    return base::Ok();
  };
  base::Status st = str("name", p.name);
  // Each step runs only if the one before succeeded, so the error reported is the first in this
  // order.
  if (st) st = boolean("observe", p.observe);
  if (st) st = strings("types", p.types);
  if (st) st = strings("hooks", p.hooks);
  if (st) st = boolean("mutate", p.mutate);
  if (!st) return std::unexpected(st.error());
  return p;
}

base::Result<Profile> LoadProfile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "read profile " + path);
  auto p = ParseProfile(*data);
  if (!p) return base::Wrap(p.error(), "parse profile " + path);
  return p;
}

}  // namespace quorvance::bpfload
