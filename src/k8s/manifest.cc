/*
 * Turns the bytes of a manifest into one report per Kubernetes object, classed as observe or
 * mutate, and decides from those reports whether the manifest is allowed or held. The bytes are
 * cut into pieces at separator lines, yaml-cpp parses each piece, and its events are assembled
 * into a tree of shared nodes whose size and depth are limited as it grows. Lists are then
 * flattened into their items, and each object is judged by its kind, its API group and, for
 * tracing policies, the actions found in it. Failures inside this path travel as exceptions and
 * become results or a recorded stopping point at the parse entry. The text helpers at the end
 * share one escaping routine.
 */
#include "k8s/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"

namespace quorvance::k8s {
namespace {

// ---- decoded YAML, with aliases shared rather than copied ----

struct YNode;
using YNodeP = std::shared_ptr<const YNode>;

// One decoded value. Only the field matching the type is filled: text for scalars, items for
// sequences, entries for maps, with merged entries after the map's own. Containers do not keep
// their tag. Once finished, a node is reachable only through pointers to const, so an alias can
// share it.
struct YNode {
  enum class Type { kNull, kScalar, kSeq, kMap };
  Type type = Type::kNull;
  std::string tag;  // as yaml-cpp reports it: "?" plain, "!" quoted
  std::string text;
  std::vector<YNodeP> items;
  std::vector<std::pair<std::string, YNodeP>> entries;
  // Nodes a walk visits with aliases expanded, and levels it descends; both
  // bounded when the node is built, so every later walk is bounded too.
  uint64_t weight = 1;
  int height = 1;
};

// Thrown from the event handler straight through yaml-cpp's parser, and from the classifier;
// ParseManifest catches it. It has no position, unlike yaml-cpp's own exceptions.
struct DecodeError {
  std::string message;
};

const char* const kCoreTag = "tag:yaml.org,2002:";

bool allowedScalarTag(const std::string& tag) {
  if (tag == "?" || tag == "!" || tag.empty()) return true;
  if (!tag.starts_with(kCoreTag)) return false;
  std::string_view t = std::string_view(tag).substr(std::string_view(kCoreTag).size());
  // Not binary: kubectl's decoder turns base64 into text the classifier
  // would never have seen.
  return t == "str" || t == "int" || t == "float" || t == "bool" || t == "null" || t == "timestamp";
}

// Takes the short name of the one core tag that fits the container, so a sequence tagged as a map
// is refused, as is a custom tag.
bool allowedContainerTag(const std::string& tag, std::string_view core) {
  return tag == "?" || tag == "!" || tag.empty() || tag == std::string(kCoreTag) + std::string(core);
}

bool isPlain(const YNode& n) { return n.tag == "?" || n.tag.empty(); }

// YAML core schema resolution of a plain scalar: null, bool, int and float
// are not texts.
bool plainIsText(std::string_view v) {
  static const std::set<std::string_view> kWords = {
      "~",     "null",  "Null",  "NULL",  "true", "True",  "TRUE",  "false", "False",
      "FALSE", ".inf",  ".Inf",  ".INF",  "-.inf", "-.Inf", "-.INF", "+.inf", "+.Inf",
      "+.INF", ".nan",  ".NaN",  ".NAN"};
  // An empty plain scalar is null in YAML, so it is not text either.
  if (v.empty() || kWords.contains(v)) return false;
  std::string s(v);
  // Underscores may group digits, so "1_000" is tested as "1000" and counts as a number. A value
  // made only of underscores stays text.
  std::erase(s, '_');
  if (s.empty()) return true;
  const char* b = s.c_str();
  char* end = nullptr;
  errno = 0;
  (void)std::strtoll(b, &end, 0);
  // Base 0 also takes hex and leading-zero octal, so "0x1F" and "010" are numbers. An integer too
  // large for long long is still consumed to its end and so is not text either.
  if (end && *end == '\0' && end != b) return false;
  // The call above stops at the "o" of "0o17", so the digits after the prefix are tried in base 8.
  if (s.starts_with("0o") || s.starts_with("0O")) {
    (void)std::strtoll(b + 2, &end, 8);
    if (end && *end == '\0' && end != b + 2) return false;
  }
  bool digit = false;
  for (char c : s) digit = digit || (c >= '0' && c <= '9');
  // The digit and the restricted alphabet keep strtod from accepting its own words, such as "inf"
  // or "nan". "1e5" is a number, while "1.2.3" leaves a remainder after "1.2" and stays text.
  if (digit && s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
    (void)std::strtod(b, &end);
    if (end && *end == '\0') return false;
  }
  return true;
}

// Quoting decides: "123" in quotes is text, a plain 123 is not. A null pointer gives false, so the
// result of a lookup can be passed in directly.
bool isText(const YNode* n) {
  if (!n || n->type != YNode::Type::kScalar) return false;
  if (n->tag == "!" || n->tag == std::string(kCoreTag) + "str") return true;
  return isPlain(*n) && plainIsText(n->text);
}

// Matches the key exactly. A null or non-map argument gives null, so lookups can be chained; the
// returned pointer is borrowed from the tree.
const YNode* lookup(const YNode* map, std::string_view key) {
  if (!map || map->type != YNode::Type::kMap) return nullptr;
  for (const auto& [k, v] : map->entries) {
    if (k == key) return v.get();
  }
  return nullptr;
}

// Case folding as kubectl's JSON decoder matches field names: ASCII letters,
// and the Kelvin sign and long s that fold to "k" and "s".
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      out += 'k';
      i += 3;
    } else if (s.substr(i).starts_with("\xC5\xBF")) {  // U+017F
      out += 's';
      i += 2;
    } else {
      char c = s[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Stops at the maximum instead of wrapping, since a wrapped sum could look small and pass a limit.
uint64_t satAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Builds one document from yaml-cpp's events. The parser emits a container's
// start before descending into it, so refusing depth here also stops its
// own recursion.
class Builder : public YAML::EventHandler {
 public:
  // The counter belongs to the caller and is shared by successive builders, so the node limit
  // covers the whole manifest and not each document.
  explicit Builder(uint64_t* parsed) : parsed_(parsed) {}

  // Empties the builder. The result is null if no node was delivered at the top level.
  YNodeP Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto n = std::make_shared<YNode>();
    count();
    finish(std::move(n), anchor);
  }

  // An anchor is registered only when its node is finished, so an alias inside the container it
  // names finds nothing and is refused. The alias counts as one parsed node here; what it expands
  // to is added as weight when the enclosing container closes.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw DecodeError{"alias to a node that is not complete (a cycle)"};
    count();
    deliver(it->second);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    if (!allowedScalarTag(tag)) throw DecodeError{fmt::format("unsupported tag {}", base::Quote(tag))};
    auto n = std::make_shared<YNode>();
    n->type = YNode::Type::kScalar;
    n->tag = tag;
    n->text = value;
    count();
    finish(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (!allowedContainerTag(tag, "seq")) throw DecodeError{fmt::format("unsupported tag {}", base::Quote(tag))};
    open(YNode::Type::kSeq, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (!allowedContainerTag(tag, "map")) throw DecodeError{fmt::format("unsupported tag {}", base::Quote(tag))};
    open(YNode::Type::kMap, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // A container still open; the last frame on the stack is the innermost. In a map, a null key
  // means that the next node delivered is a key.
  struct Frame {
    std::shared_ptr<YNode> node;
    YAML::anchor_t anchor = 0;
    YNodeP key;  // maps: the key waiting for its value
    std::vector<YNodeP> merges;  // maps: values of plain "<<" keys
    std::set<std::string> keys;  // maps: keys so far
  };

  void count() {
    if (++*parsed_ > kMaxParsedNodes) {
      throw DecodeError{fmt::format("manifest holds more than {} nodes", kMaxParsedNodes)};
    }
  }

  // Up to kMaxDepth containers may be open at once, and the next is refused before anything is
  // allocated. The new container reaches its parent only in close(), so a parent receives finished
  // children only.
  void open(YNode::Type type, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      throw DecodeError{fmt::format("nesting deeper than {} levels", kMaxDepth)};
    }
    count();
    auto n = std::make_shared<YNode>();
    n->type = type;
    stack_.push_back(Frame{std::move(n), anchor, nullptr});
  }

  void close() {
    // The frame must leave the stack before finish() runs, because finish() delivers to the top
    // frame, which then has to be the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Merging comes first so that the merged entries are included in weight and height.
    if (f.node->type == YNode::Type::kMap) resolveMerges(*f.node, f.merges);
    // Example: a sequence of three scalars has weight 4 and height 2; a map holding one scalar and
    // an alias to that sequence has weight 1 + 1 + 4 = 6 and height 3. Map keys are not weighed.
    uint64_t weight = 1;
    int height = 0;
    auto add = [&](const YNodeP& c) {
      weight = satAdd(weight, c->weight);
      height = std::max(height, c->height);
    };
    for (const auto& c : f.node->items) add(c);
    for (const auto& [k, v] : f.node->entries) add(v);
    f.node->weight = weight;
    f.node->height = height + 1;
    if (f.node->weight > kMaxVisitedNodes) {
      throw DecodeError{fmt::format("document expands to more than {} nodes through aliases", kMaxVisitedNodes)};
    }
    // open() sees only the nesting as written. An alias to a node of height 100, placed inside 40
    // containers, gives height 140 and is caught here. Leaves count as a level too, so a scalar
    // inside 128 nested containers is also refused.
    if (f.node->height > kMaxDepth) throw DecodeError{fmt::format("nesting deeper than {} levels", kMaxDepth)};
    finish(std::move(f.node), f.anchor);
  }

  // "<<" merges the keys of a map (or a list of maps) into this one, as
  // kubectl's decoder does. Which key wins a collision differs between YAML
  // libraries, so a collision is refused rather than guessed.
  static void resolveMerges(YNode& map, const std::vector<YNodeP>& merges) {
    if (merges.empty()) return;
    std::set<std::string> seen;
    // Starting from the map's own keys makes a merged key collide with them as well as with keys
    // from an earlier merge.
    for (const auto& [k, v] : map.entries) seen.insert(k);
    auto take = [&](const YNodeP& src) {
      if (src->type != YNode::Type::kMap) throw DecodeError{"merge key (<<) of something other than a mapping"};
      for (const auto& e : src->entries) {
        if (!seen.insert(e.first).second) {
          throw DecodeError{fmt::format("merge key (<<) collides with key {}", base::Quote(e.first))};
        }
        // The entry is copied but its value stays shared with the source map.
        map.entries.push_back(e);
      }
    };
    for (const auto& v : merges) {
      if (v->type == YNode::Type::kSeq) {
        for (const auto& i : v->items) take(i);
      } else {
        take(v);
      }
    }
  }

  void finish(std::shared_ptr<YNode> n, YAML::anchor_t anchor) {
    YNodeP done = std::move(n);
    // yaml-cpp reports anchor 0 for a node without an anchor.
    if (anchor != 0) anchors_[anchor] = done;
    deliver(done);
  }

  // Hands a finished node to whatever is waiting for it: the document root, the innermost
  // sequence, or the innermost map, where nodes arrive alternately as key and value.
  void deliver(const YNodeP& n) {
    if (stack_.empty()) {
      root_ = n;
      return;
    }
    Frame& f = stack_.back();
    YNode& parent = *f.node;
    if (parent.type == YNode::Type::kSeq) {
      parent.items.push_back(n);
      return;
    }
    if (!f.key) {
      f.key = n;
      return;
    }
    // The key is checked only when its value arrives. Null keys fail here as well as sequences and
    // maps.
    if (f.key->type != YNode::Type::kScalar) throw DecodeError{"mapping key is not a string"};
    std::string key = f.key->text;
    // Only a plain "<<" merges; a quoted one is an ordinary key. Merge keys skip the duplicate
    // check below, so several may stand in one map.
    bool merge = key == "<<" && isPlain(*f.key);
    f.key.reset();
    if (merge) {
      f.merges.push_back(n);
      return;
    }
    // Keys are compared exactly, so "kind" and "Kind" both pass here; uniqueKey refuses such pairs
    // for the fields that matter to it.
    if (!f.keys.insert(key).second) {
      throw DecodeError{fmt::format("mapping key {} already defined", base::Quote(key))};
    }
    parent.entries.emplace_back(std::move(key), n);
  }

  uint64_t* parsed_;
  std::vector<Frame> stack_;
  // Lives for one document, since each document gets a new builder.
  std::map<YAML::anchor_t, YNodeP> anchors_;
  YNodeP root_;
};

// ---- splitting as kubectl splits: at lines of "---" and white space ----

bool goSpace(std::string_view s, size_t i, size_t* len) {
  // The index must be within the text. Callers may use the length only when the result is true, as
  // it is not set for a byte that fails to decode.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
    *len = 1;
    return true;
  }
  char32_t cp;
  size_t n = base::DecodeUtf8(s, i, &cp);
  if (n == 0) return false;
  bool sp = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
            cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  *len = n;
  return sp;
}

// Anything but white space after the dashes, such as "--- # note", leaves the line inside its
// piece, where yaml-cpp handles it as a document start.
bool separatorLine(std::string_view line) {
  if (!line.starts_with("---")) return false;
  for (size_t i = 3; i < line.size();) {
    size_t n = 0;
    if (!goSpace(line, i, &n)) return false;
    i += n;
  }
  return true;
}

bool jsonPrefixed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    if (!goSpace(s, i, &n)) return s[i] == '{';
    i += n;
  }
  return false;
}

// The pieces are views into the caller's bytes, which must outlive them and stay unchanged. For
// "a: 1\n---\nb: 2\n" they are bytes 0 to 5 and 9 to 14, without the separator line.
std::vector<std::string_view> splitDocuments(std::string_view bytes) {
  // kubectl reads a stream that starts with "{" as JSON objects, without
  // separators; yaml-cpp refuses what the JSON reader would split further.
  if (jsonPrefixed(bytes)) return {bytes};
  std::vector<std::string_view> chunks;
  size_t start = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t nl = bytes.find('\n', pos);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (separatorLine(bytes.substr(pos, end - pos))) {
      // Skips the empty piece before a leading separator or between two adjacent ones.
      if (pos > start) chunks.push_back(bytes.substr(start, pos - start));
      start = end;
    }
    pos = end;
  }
  if (start < bytes.size()) chunks.push_back(bytes.substr(start));
  return chunks;
}

// ---- classification ----

const std::map<std::string, std::string>& actionTable() {
  // Keys must be in folded lower case, because actions are folded before the lookup. The map is
  // built on first use and never destroyed.
  static const auto* t = new std::map<std::string, std::string>{
      {"sigkill", "kills the process (SIGKILL) — the cluster analogue of bpf_send_signal"},
      {"signal", "sends a signal to the process"},
      {"override", "overrides the syscall return value — analogue of bpf_override_return"},
      {"notifyenforcer", "hands the event to the enforcer to block"},
  };
  return *t;
}

bool networkPolicyKind(std::string_view k) {
  return k == "NetworkPolicy" || k == "CiliumNetworkPolicy" || k == "CiliumClusterwideNetworkPolicy";
}
bool tracingPolicyKind(std::string_view k) { return k == "TracingPolicy" || k == "TracingPolicyNamespaced"; }

// API groups whose kinds steer, redirect or block traffic or enforcement on
// the nodes: any kind of theirs is mutate unless known to be observe-only,
// so a kind added to them later is held rather than applied unseen.
bool guardedGroup(std::string_view g) {
  for (std::string_view root : {"cilium.io", "networking.k8s.io"}) {
    if (g == root) return true;
    // The dot check accepts "policy.networking.k8s.io" but not "notcilium.io". The size test
    // before it keeps the index in range.
    if (g.size() > root.size() && g.ends_with(root) && g[g.size() - root.size() - 1] == '.') return true;
  }
  return false;
}

// The kinds of a guarded group that may pass as observe: tracing policies,
// which are judged by their actions.
bool observeOnlyKind(std::string_view group, std::string_view kind) {
  // The group must match exactly: a tracing policy kind in a subgroup of cilium.io is still
  // mutate.
  return group == "cilium.io" && tracingPolicyKind(kind);
}

// The group of an apiVersion ("cilium.io/v2" gives "cilium.io", "v1" the
// core group ""), lower-cased so that a spelling variant is not let through.
std::string apiGroup(std::string_view api_version) {
  auto slash = api_version.rfind('/');
  if (slash == std::string_view::npos) return "";
  return base::ToLower(api_version.substr(0, slash));
}

// Collects the text of "action" keys at any depth and in any letter case. The set removes
// duplicates, and the recursion is bounded by the height limit set while building.
void findActions(const YNode& n, std::set<std::string>& out) {
  if (n.type == YNode::Type::kSeq) {
    for (const auto& i : n.items) findActions(*i, out);
  } else if (n.type == YNode::Type::kMap) {
    for (const auto& [k, v] : n.entries) {
      if (base::ToLower(k) == "action" && isText(v.get())) out.insert(v->text);
      findActions(*v, out);
    }
  }
}

ObjReport classifyObject(const std::string& kind, const std::string& group, const YNode& doc) {
  ObjReport r;
  r.Kind = kind;
  const YNode* meta = lookup(&doc, "metadata");
  if (const YNode* n = lookup(meta, "name"); isText(n)) r.Name = n->text;
  if (const YNode* n = lookup(meta, "namespace"); isText(n)) r.Namespace = n->text;
  // The order of the branches matters. Network policy kinds are mutate whatever their group, then
  // guarded groups are caught, and only then are tracing policies judged by their actions.
  if (networkPolicyKind(kind)) {
    r.Class = kClassMutate;
    r.Reasons.push_back(kind + " enforces egress/ingress (drops or L7/DNS-blocks traffic) — mutate by construction");
  } else if (guardedGroup(group) && !observeOnlyKind(group, kind)) {
    r.Class = kClassMutate;
    r.Reasons.push_back(fmt::format(
        "{} ({}) is not known to be observe-only: a policy/networking kind can redirect, block or rewrite traffic — "
        "mutate by construction",
        kind, group));
  } else if (tracingPolicyKind(kind)) {
    std::set<std::string> actions;
    findActions(doc, actions);
    for (const auto& a : actions) {
      // An action missing from the table adds no reason, so a policy with only such actions keeps
      // the default class, observe.
      auto it = actionTable().find(foldKey(a));
      if (it != actionTable().end()) r.Reasons.push_back(fmt::format("matchAction {} {}", base::Quote(a), it->second));
    }
    std::sort(r.Reasons.begin(), r.Reasons.end());
    if (!r.Reasons.empty()) r.Class = kClassMutate;
  } else {
    // Any other kind stays observe and is marked as not being a policy.
    r.Policy = false;
  }
  return r;
}

// The object under a key that kubectl's JSON decoder would find by any
// spelling: refused when two spellings compete or the one there is not the
// canonical one, since the classifier and kubectl could then read different
// values.
const YNode* uniqueKey(const YNode& map, std::string_view canonical) {
  const YNode* found = nullptr;
  int hits = 0;
  bool exact = false;
  const std::string folded = foldKey(canonical);
  for (const auto& [k, v] : map.entries) {
    if (foldKey(k) == folded) {
      hits++;
      // Remembers only the latest match, which is enough because more than one match is refused
      // anyway.
      exact = k == canonical;
      found = v.get();
    }
  }
  if (hits == 0) return nullptr;
  if (hits > 1 || !exact) {
    throw DecodeError{fmt::format("key {} is spelled ambiguously", base::Quote(canonical))};
  }
  return found;
}

// One object of a document, or, for a list, the objects of its items at any
// depth: kubectl applies a list's items, never the list itself.
void collectObjects(const YNode& obj, LoadMode mode, std::vector<ObjReport>& out) {
  if (obj.type != YNode::Type::kMap) throw DecodeError{"not a mapping"};
  if (obj.entries.empty()) return;
  const YNode* kind = uniqueKey(obj, "kind");
  const YNode* items = uniqueKey(obj, "items");
  const YNode* api_version = uniqueKey(obj, "apiVersion");
  std::string kindText = isText(kind) ? kind->text : "";
  bool listKind = kindText.ends_with("List");
  // A sequence under "items" makes the object a list whatever its kind, and the list itself gets
  // no report. Lists within lists recurse, within the height limit.
  if (items && items->type == YNode::Type::kSeq) {
    for (const auto& i : items->items) {
      if (i->type != YNode::Type::kMap) throw DecodeError{"an item of a list is not a mapping"};
      collectObjects(*i, mode, out);
    }
    return;
  }
  // Missing or null items pass this check, so such a list is reported as an object of its own.
  if (listKind && items && items->type != YNode::Type::kNull) {
    throw DecodeError{fmt::format("items of {} is not a list", base::Quote(kindText))};
  }
  if (kindText.empty()) {
    // kubectl refuses such an object, but possibly after acting on others.
    if (mode == LoadMode::kStrict) throw DecodeError{"object without a kind"};
    return;
  }
  // A missing or non-text apiVersion gives the empty group, which is not guarded.
  out.push_back(classifyObject(kindText, isText(api_version) ? apiGroup(api_version->text) : "", obj));
}

void appendEscaped(std::string& out, std::string_view s, bool json, bool keep_lines = false) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      if (json) {
        out += "\\ufffd";
      } else {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      }
      // Moves on by a single byte, so valid text right after a bad byte is still decoded.
      i++;
      continue;
    }
    if (keep_lines && (cp == '\n' || cp == '\t')) {
      out += static_cast<char>(cp);
    } else if (json && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (json && cp == '\n') {
      out += "\\n";
    } else if (json && cp == '\t') {
      out += "\\t";
    } else if (json && cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (json && (cp == 0x2028 || cp == 0x2029))) {
      out += json ? fmt::format("\\u{:04x}", static_cast<unsigned>(cp))
                  : (cp < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(cp))
                               : fmt::format("\\u{:04x}", static_cast<unsigned>(cp)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

base::Result<std::string> ReadManifestFile(const std::string& path) {
  auto out = base::ReadRegularFile(path, kMaxManifestBytes);
  if (!out) return base::Fail(fmt::format("read {}: {}", path, out.error().message()));
  return out;
}

base::Result<Manifest> ParseManifest(std::string_view path, std::string bytes, LoadMode mode) {
  Manifest m;
  // Moved in before splitting, because the pieces point into this string and the line count below
  // depends on their addresses.
  m.bytes = std::move(bytes);
  uint64_t parsed = 0;
  uint64_t visited = 0;
  int docno = 0;
  std::string error;
  for (std::string_view chunk : splitDocuments(m.bytes)) {
    std::string text(chunk);
    std::istringstream in(text);
    bool stop = false;
    try {
      YAML::Parser parser(in);
      // One piece can hold several documents, since yaml-cpp recognises document starts that the
      // splitter leaves in place.
      for (;;) {
        Builder b(&parsed);
        // Counted before parsing so that an error names the document being read; taken back when
        // the piece has no more. Numbering runs on across pieces.
        docno++;
        if (!parser.HandleNextDocument(b)) {
          docno--;
          break;
        }
        YNodeP doc = b.Take();
        if (!doc || doc->type == YNode::Type::kNull) {
          m.documents_used++;
          continue;
        }
        // Each document was bounded as it was built; this bounds their sum.
        visited = satAdd(visited, doc->weight);
        if (visited > kMaxVisitedNodes) {
          throw DecodeError{fmt::format("manifest expands to more than {} nodes", kMaxVisitedNodes)};
        }
        // Collected apart first, so a document that fails halfway contributes none of its objects.
        std::vector<ObjReport> found;
        collectObjects(*doc, mode, found);
        for (auto& r : found) m.reports.push_back(std::move(r));
        m.documents_used++;
      }
    } catch (const DecodeError& e) {
      error = e.message;
      stop = true;
    } catch (const YAML::Exception& e) {
      // yaml-cpp counts lines within the piece it was given; the reader
      // wants them in the file.
      if (e.mark.is_null()) {
        error = e.msg;
      } else {
        auto first = static_cast<size_t>(chunk.data() - m.bytes.data());
        size_t line = static_cast<size_t>(std::count(m.bytes.begin(), m.bytes.begin() + first, '\n'));
        error = fmt::format("line {}, column {}: {}", line + e.mark.line + 1, e.mark.column + 1, e.msg);
      }
      stop = true;
    }
    if (stop) {
      if (mode == LoadMode::kStrict) {
        return base::Fail(fmt::format("decode {}: document {}: {}", path, docno, error));
      }
      m.stopped_at = docno;
      m.stop_error = error;
      // Lenient reading ends here for all later pieces too, keeping the reports gathered so far.
      break;
    }
  }
  // Success therefore means at least one report, in either mode.
  if (m.reports.empty()) {
    if (m.stopped_at > 0) {
      return base::Fail(fmt::format("no Kubernetes objects found in {} (document {} does not decode: {})", path,
                                    m.stopped_at, m.stop_error));
    }
    return base::Fail(fmt::format("no Kubernetes objects found in {}", path));
  }
  return m;
}

base::Result<Manifest> LoadManifest(const std::string& path, LoadMode mode) {
  auto bytes = ReadManifestFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return ParseManifest(path, std::move(*bytes), mode);
}

// The first mutate object decides and is the one named in the note; an empty list is allowed.
GateDecision Gate(const std::vector<ObjReport>& reports) {
  for (const auto& r : reports) {
    if (r.Class == kClassMutate) {
      return {"hold-for-tap", fmt::format("{}/{} is mutate-class: held for a hardware tap", r.Kind, r.Name)};
    }
  }
  return {"allow", "all objects are observe-class"};
}

std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

std::string EscapeLinesForTerminal(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false, true);
  return out;
}

std::string QuoteJSON(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    char32_t cp;
    size_t l = base::DecodeUtf8(s, i, &cp);
    // A bad byte decodes to length 0, so it must be stepped over as 1 or the loop would not end.
    i += l == 0 ? 1 : l;
  }
  return n;
}

}  // namespace quorvance::k8s
