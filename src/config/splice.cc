#include "config/splice.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/strings.h"

namespace quorvance::config {
namespace {

// One top-level key: its line and the lines under it, without the blank
// lines and margin comments that follow it (those lead into the next
// section).
struct Section {
  std::string key;
  size_t begin = 0, end = 0;  // byte range in the text
};

struct Layout {
  std::vector<Section> sections;
};

bool blankOrComment(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t.empty() || t.front() == '#';
}

// Splits text into its top-level sections; nullopt for any layout that is
// not plain block style with simple keys at column 0.
std::optional<Layout> scan(std::string_view text) {
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  Layout l;
  size_t pos = 0;
  size_t content_end = 0;  // end of the last line that belongs to the open section
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (blankOrComment(line)) {
      // An indented comment reads as part of the section above it; blank
      // lines and comments at the margin lead into the next one.
      if (!l.sections.empty() && !base::TrimSpace(line).empty() && (line.front() == ' ' || line.front() == '\t')) {
        content_end = next;
      }
      pos = next;
      continue;
    }
    char first = line.front();
    if (first == ' ' || first == '\t' || first == '-') {
      // A document marker is no content line.
      if (line.starts_with("---")) return std::nullopt;
      if (l.sections.empty()) return std::nullopt;
      content_end = next;
      pos = next;
      continue;
    }
    if (line.starts_with("...") || first == '%' || std::string_view("\"'{[&*!|>?@`").find(first) != std::string_view::npos) {
      return std::nullopt;
    }
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
        colon = i;
        break;
      }
      if (line[i] == '#' && i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) break;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    if (!l.sections.empty()) l.sections.back().end = content_end;
    l.sections.push_back({std::string(base::TrimSpace(line.substr(0, colon))), pos, next});
    content_end = next;
    pos = next;
  }
  if (!l.sections.empty()) l.sections.back().end = content_end;
  return l;
}

// The document's own keys in order, as the YAML library reads them.
std::optional<std::vector<std::string>> parsedKeys(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    std::vector<std::string> keys;
    if (!root || root.IsNull()) return keys;
    if (!root.IsMap()) return std::nullopt;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) return std::nullopt;
      keys.push_back(kv.first.Scalar());
    }
    return keys;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// Each top-level key of a document this package emitted, with its text.
std::optional<std::vector<std::pair<std::string, std::string>>> blocks(const std::string& emitted) {
  std::vector<std::pair<std::string, std::string>> out;
  if (base::TrimSpace(emitted) == "{}") return out;
  auto l = scan(emitted);
  if (!l) return std::nullopt;
  for (const auto& s : l->sections) {
    std::string b = emitted.substr(s.begin, s.end - s.begin);
    if (!b.ends_with('\n')) b += '\n';
    out.emplace_back(s.key, std::move(b));
  }
  return out;
}

const std::string* find(const std::vector<std::pair<std::string, std::string>>& v, const std::string& key) {
  for (const auto& [k, b] : v) {
    if (k == key) return &b;
  }
  return nullptr;
}

// The lists of texts a section can hold, by key.
const std::vector<std::string>* textListOf(const Config& c, std::string_view key) {
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"profiles", &c.Profiles},       {"trust", &c.Trust},
      {"untrust", &c.Untrust},         {"quarantine_profiles", &c.QuarantineProfiles},
      {"quarantine", &c.Quarantine},   {"unquarantine", &c.Unquarantine},
      {"fleet_trust", &c.FleetTrust},  {"fleet_quarantine", &c.FleetQuarantine},
  };
  for (const auto& [k, v] : lists) {
    if (k == key) return v;
  }
  return nullptr;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The key line has no value of its own on it (a block collection follows).
bool blockKeyLine(std::string_view line) {
  size_t colon = line.find(':');
  std::string_view rest = base::TrimSpace(line.substr(colon + 1));
  return rest.empty() || rest.front() == '#';
}

// "- item" lines: the indentation before the dash, or npos.
size_t itemIndent(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos || line[i] != '-') return std::string_view::npos;
  if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\n') return std::string_view::npos;
  return i;
}

std::string itemLine(size_t indent, const std::string& value) {
  YAML::Emitter e;
  e << value;
  return std::string(indent, ' ') + "- " + e.c_str() + "\n";
}

// A list of texts edited in place, one line per item: removed items lose
// their line, new ones are added after the last item in the same
// indentation, and every other line (comments included) stays.
std::optional<std::string> editTextList(std::string_view section, const std::vector<std::string>& was,
                                        const std::vector<std::string>& now) {
  auto ls = lines(section);
  if (ls.empty() || !blockKeyLine(ls[0])) return std::nullopt;
  std::vector<size_t> item_at;  // line index of each item
  size_t indent = 2;
  for (size_t i = 1; i < ls.size(); i++) {
    if (blankOrComment(ls[i])) continue;
    size_t ind = itemIndent(ls[i]);
    if (ind == std::string_view::npos) return std::nullopt;
    indent = ind;
    item_at.push_back(i);
  }
  if (item_at.size() != was.size()) return std::nullopt;
  // Each line must hold exactly its item.
  for (size_t k = 0; k < item_at.size(); k++) {
    try {
      YAML::Node n = YAML::Load(std::string(base::TrimSpace(ls[item_at[k]])));
      if (!n.IsSequence() || n.size() != 1 || !n[0].IsScalar() || n[0].Scalar() != was[k]) return std::nullopt;
    } catch (const YAML::Exception&) {
      return std::nullopt;
    }
  }
  std::vector<bool> drop(ls.size(), false);
  size_t j = 0;
  for (size_t k = 0; k < was.size(); k++) {
    if (j < now.size() && now[j] == was[k]) {
      j++;
    } else {
      drop[item_at[k]] = true;
    }
  }
  size_t after = item_at.empty() ? 0 : item_at.back();
  std::string out;
  for (size_t i = 0; i < ls.size(); i++) {
    if (!drop[i]) {
      out.append(ls[i]);
      if (!out.ends_with('\n')) out += '\n';
    }
    if (i == after) {
      for (size_t k = j; k < now.size(); k++) out += itemLine(indent, now[k]);
    }
  }
  return out;
}

// Rules appended to the policy list go after its last rule, in its
// indentation; any other change of the list is no edit in place.
std::optional<std::string> appendRules(std::string_view section, const std::vector<PolicyRule>& was,
                                       const std::vector<PolicyRule>& now) {
  if (now.size() <= was.size() || !std::equal(was.begin(), was.end(), now.begin())) return std::nullopt;
  auto ls = lines(section);
  if (ls.empty() || !blockKeyLine(ls[0])) return std::nullopt;
  size_t indent = std::string_view::npos;
  for (size_t i = 1; i < ls.size() && indent == std::string_view::npos; i++) {
    if (!blankOrComment(ls[i])) indent = itemIndent(ls[i]);
  }
  if (indent == std::string_view::npos) return std::nullopt;
  Config added;
  added.Policy.assign(now.begin() + static_cast<std::ptrdiff_t>(was.size()), now.end());
  const std::string doc = MarshalYAML(added);
  auto emitted = lines(doc);
  std::string out(section);
  if (!out.ends_with('\n')) out += '\n';
  // The emitted document is "policy:" then its items at two spaces.
  for (size_t i = 1; i < emitted.size(); i++) {
    std::string_view l = emitted[i];
    if (!l.starts_with("  ")) return std::nullopt;
    l.remove_prefix(2);
    out += std::string(indent, ' ');
    out.append(l);
  }
  return out;
}

std::optional<std::string> editInPlace(const std::string& key, std::string_view section, const Config& was,
                                       const Config& now) {
  if (auto* w = textListOf(was, key)) return editTextList(section, *w, *textListOf(now, key));
  if (key == "policy") return appendRules(section, was.Policy, now.Policy);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SpliceYAML(std::string_view original, const Config& c) {
  auto layout = scan(original);
  if (!layout) return std::nullopt;
  auto keys = parsedKeys(original);
  if (!keys || keys->size() != layout->sections.size()) return std::nullopt;
  for (size_t i = 0; i < keys->size(); i++) {
    if ((*keys)[i] != layout->sections[i].key) return std::nullopt;
  }
  auto before = UnmarshalYAML(original);
  if (!before) return std::nullopt;
  auto old_blocks = blocks(MarshalYAML(*before));
  auto new_blocks = blocks(MarshalYAML(c));
  if (!old_blocks || !new_blocks) return std::nullopt;

  // New sections go after the nearest earlier key (in the emitted order)
  // that the text has; without one, at the end.
  std::map<std::string, std::vector<std::string>> insert_after;  // "" = at the end
  for (size_t i = 0; i < new_blocks->size(); i++) {
    const std::string& key = (*new_blocks)[i].first;
    bool present = false;
    for (const auto& s : layout->sections) present = present || s.key == key;
    if (present) continue;
    std::string anchor;
    for (size_t j = i; j-- > 0;) {
      const std::string& prev = (*new_blocks)[j].first;
      bool has = false;
      for (const auto& s : layout->sections) has = has || s.key == prev;
      if (has) {
        anchor = prev;
        break;
      }
    }
    insert_after[anchor].push_back((*new_blocks)[i].second);
  }

  std::string out;
  size_t at = 0;
  auto ensureLineEnd = [&] {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
  };
  for (const auto& s : layout->sections) {
    out.append(original.substr(at, s.begin - at));
    const std::string* was = find(*old_blocks, s.key);
    const std::string* now = find(*new_blocks, s.key);
    bool known = was || now;
    std::string_view text = original.substr(s.begin, s.end - s.begin);
    if (!known || (was && now && *was == *now)) {
      out.append(text);
    } else if (auto edited = editInPlace(s.key, text, *before, c)) {
      out += *edited;
    } else if (now) {
      out += *now;
    }
    // Otherwise the section is gone from the document.
    at = s.end;
    if (auto it = insert_after.find(s.key); it != insert_after.end()) {
      for (const auto& b : it->second) {
        ensureLineEnd();
        out += b;
      }
    }
  }
  out.append(original.substr(at));
  if (auto it = insert_after.find(""); it != insert_after.end()) {
    for (const auto& b : it->second) {
      ensureLineEnd();
      out += b;
    }
  }
  auto after = UnmarshalYAML(out);
  if (!after || !(*after == c)) return std::nullopt;
  return out;
}

}  // namespace quorvance::config
