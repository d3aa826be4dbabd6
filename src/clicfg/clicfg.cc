/*
 * Loads the serve and bridge settings from YAML and writes changes back. A load uses a single
 * file, either the one named by an environment variable or the first candidate that exists,
 * decodes it into the caller's struct and then lets Defaults fill what is still empty. Changes
 * take three routes: SaveBridge writes a whole new bridge file, setKey rewrites a serve file's
 * mapping with one key changed, and AddBridgeConnect splices one entry into the existing text. All
 * three end in writeAtomic, which swaps the new file in by rename.
 */
#include "clicfg/clicfg.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syncfile.h"

namespace quorvance::clicfg {
namespace {

// Shared by the whole process and read at each LoadServe, so SetSystemServePath must run before
// the load it is meant to affect.
std::string g_system_serve = "/etc/quorvance/config.yaml";

struct DecodeError {
  std::string msg;
};

// yaml-cpp counts lines from 0, hence the + 1. The exception is caught in decode, so the field
// readers below must run inside a decode call.
[[noreturn]] void typeError(const YAML::Node& n, std::string_view want) {
  throw DecodeError{fmt::format("yaml: line {}: cannot unmarshal into {}", n.Mark().line + 1, want)};
}

void text(const YAML::Node& m, const char* key, std::string* out) {
  // Since m is const, looking up an absent key gives an invalid node and does not add the key. An
  // absent or null key leaves *out as it was.
  YAML::Node n = m[key];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) typeError(n, "text");
  *out = n.Scalar();
}

void boolean(const YAML::Node& m, const char* key, bool* out) {
  YAML::Node n = m[key];
  if (!n || n.IsNull()) return;
  bool b = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) typeError(n, "boolean");
  *out = b;
}

void list(const YAML::Node& m, const char* key, std::vector<std::string>* out) {
  YAML::Node n = m[key];
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) typeError(n, "list of text");
  // A list in the file replaces what was there and is not added to it. A null element becomes an
  // empty string, so the other entries keep their positions.
  out->clear();
  for (const auto& el : n) {
    if (el.IsNull()) {
      out->emplace_back();
      continue;
    }
    if (!el.IsScalar()) typeError(el, "text");
    out->push_back(el.Scalar());
  }
}

// Decodes field by field, so a failure leaves the fields before it set.
template <class Fn>
base::Status decode(const std::string& data, Fn&& fill) {
  if (auto st = base::CheckYamlText(data); !st) return base::Fail(st.error());
  try {
    YAML::Node root = YAML::Load(base::NormaliseLineBreaks(data));
    // An empty document is a success with nothing set; fill is not called.
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) typeError(root, "mapping");
    fill(root);
    return {};
  } catch (const DecodeError& e) {
    return base::Fail(e.msg);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// Keys not named here are ignored without an error. A new setting needs a line here, and one in
// Defaults if empty is not its proper default.
void fillServe(const YAML::Node& m, ServeConfig* c) {
  text(m, "enforcer", &c->Enforcer);
  list(m, "profile", &c->Profiles);
  text(m, "broker_addr", &c->BrokerAddr);
  text(m, "auth_addr", &c->AuthAddr);
  text(m, "bridge_addr", &c->BridgeAddr);
  text(m, "log_level", &c->LogLevel);
  boolean(m, "no_seal", &c->NoSeal);
  boolean(m, "stop_protect", &c->StopProtect);
  text(m, "noise_listen", &c->NoiseListen);
  text(m, "passway_relay", &c->PasswayRelay);
  text(m, "deferral_sync_window", &c->DeferralSyncWindow);
  text(m, "deferral_max_pending_ttl", &c->DeferralMaxPendingTTL);
  list(m, "deferral_scopes", &c->DeferralScopes);
  boolean(m, "ambient_agent_watch", &c->AmbientAgentWatch);
  list(m, "agent_binaries", &c->AgentBinaries);
  text(m, "ambient_sweep_interval", &c->AmbientSweepInterval);
  boolean(m, "ambient_adopt_ttyless", &c->AmbientAdoptTTYless);
  text(m, "enforcement_level", &c->EnforcementLevel);
  boolean(m, "ssh_blocked", &c->SSHBlocked);
}

void fillBridge(const YAML::Node& m, BridgeConfig* c) {
  text(m, "admin_listen", &c->AdminListen);
  text(m, "listen_tcp", &c->ListenTCP);
  list(m, "connect", &c->Connect);
  boolean(m, "notifications", &c->Notifications);
  text(m, "log_level", &c->LogLevel);
}

// Has three outcomes: a failed status, a good status without data when no file was found, and data
// together with the path it came from.
struct Found {
  std::string path;
  std::optional<std::string> data;
  base::Status status;
};

Found find(const char* env_name, const std::vector<std::string>& candidates) {
  Found f;
  // A file named by the environment is the only one tried. If it cannot be read, that is an error
  // and not a reason to go on to the candidates.
  if (const char* v = std::getenv(env_name); v && *v) {
    auto r = base::ReadFile(v);
    if (!r) {
      f.status = base::Wrap(r.error(), fmt::format("read {} (from env override)", v));
      return f;
    }
    f.path = v;
    f.data = std::move(*r);
    return f;
  }
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    auto r = base::ReadFileIfExists(c);
    // A read error ends the search, so a user's unreadable file is reported and not silently
    // passed over for the next candidate. A missing file is a success holding an empty optional.
    if (!r) {
      f.status = base::Wrap(r.error(), "read " + c);
      return f;
    }
    if (!*r) continue;
    f.path = c;
    f.data = std::move(**r);
    return f;
  }
  return f;
}

// Defaults must come after decoding, as it fills only fields that are still empty. After a read
// error the path is empty and the struct has its defaults; after a parse error the path is set,
// the struct keeps the fields decoded so far and Defaults is not run.
template <class Config, class Fill>
PathResult load(Config* c, const char* env_name, const std::vector<std::string>& candidates, Fill&& fill) {
  Found f = find(env_name, candidates);
  if (!f.status) {
    c->Defaults();
    return {"", std::move(f.status)};
  }
  if (!f.data) {
    c->Defaults();
    return {};
  }
  if (auto st = decode(*f.data, [&](const YAML::Node& m) { fill(m, c); }); !st) {
    return {f.path, base::Wrap(st.error(), "parse " + f.path)};
  }
  c->Defaults();
  return {f.path, {}};
}

std::string servePath() { return base::JoinPath(ConfigHome(), "quorvance/serve.yaml"); }
std::string bridgePath() { return base::JoinPath(ConfigHome(), "quorvance/bridge.yaml"); }

base::Status writeAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file sits beside the target so that the rename stays within one filesystem. Its
  // contents are synced before the rename, so the final name should not come to stand for data
  // that never reached the disk.
  std::string tmp = path + ".tmp";
  if (auto st = base::WriteFileSynced(tmp, data, mode); !st) return base::Wrap(st.error(), "write tmp");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("rename", e);
  }
  (void)base::SyncDir(base::DirName(path));
  return {};
}

// Single-key rewrite, made atomic: an interrupted write must not leave a
// truncated serve.yaml behind.
PathResult setKey(std::string path, const char* no_home_msg, const char* key, const YAML::Node& value) {
  // An empty path means the user's own serve.yaml. A missing file is created with just this key;
  // in an existing one the other keys are kept, but comments and key order are lost, since only
  // the decoded mapping is written back.
  if (path.empty()) {
    if (ConfigHome().empty()) return {"", base::Fail(no_home_msg)};
    path = servePath();
  }
  std::map<std::string, YAML::Node> entries;  // sorted, as a generic map is written
  mode_t mode = 0644;
  auto data = base::ReadFileIfExists(path);
  if (!data) return {path, base::Fail(data.error())};
  if (*data) {
    struct stat info;
    // The rename puts a new file in place of the old, so the old permissions have to be carried
    // over by hand.
    if (::stat(path.c_str(), &info) == 0) mode = info.st_mode & 0777;
    auto st = decode(**data, [&](const YAML::Node& m) {
      // A key that cannot be read as text throws here, and decode turns that into an error before
      // anything is written.
      for (const auto& kv : m) entries[kv.first.as<std::string>()] = kv.second;
    });
    if (!st) return {path, base::Wrap(st.error(), "parse " + path)};
  }
  entries[key] = value;
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : entries) out << YAML::Key << k << YAML::Value << v;
  out << YAML::EndMap;
  if (!out.good()) return {path, base::Fail(out.GetLastError())};
  if (auto st = base::MakeDirs(base::DirName(path), 0755); !st) return {path, st};
  return {path, writeAtomic(path, std::string(out.c_str()) + "\n", mode)};
}

}  // namespace

// Empty counts as unset, so an explicit broker_addr: "" also ends up as the default. Fields not
// named here keep their values.
void ServeConfig::Defaults() {
  if (Enforcer.empty()) Enforcer = "auto";
  if (BrokerAddr.empty()) BrokerAddr = "127.0.0.1:7421";
  if (AuthAddr.empty()) AuthAddr = "localhost:7425";
  if (LogLevel.empty()) LogLevel = "info";
  if (NoiseListen.empty()) NoiseListen = "0.0.0.0:7424";
}

void BridgeConfig::Defaults() {
  if (AdminListen.empty()) AdminListen = "127.0.0.1:7422";
  if (LogLevel.empty()) LogLevel = "info";
}

// A variable that is set but empty counts as unset. The result is empty when neither variable
// helps, which setKey tests for before it builds a path.
std::string ConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return base::JoinPath(h, ".config");
  return "";
}

void detail::SetSystemServePath(std::string path) { g_system_serve = std::move(path); }

PathResult LoadServe(ServeConfig* c) {
  // The user's file comes first and hides the system one entirely; the two are not merged.
  return load(c, "QUORVANCE_SERVE_CONFIG", {servePath(), g_system_serve}, fillServe);
}

PathResult LoadBridge(BridgeConfig* c) { return load(c, "QUORVANCE_BRIDGE_CONFIG", {bridgePath()}, fillBridge); }

PathResult SaveBridge(const std::string& admin_listen, const std::string& listen_tcp,
                      const std::vector<std::string>& connect, bool notifications, const std::string& log_level) {
  std::string path = bridgePath();
  // The same override as in LoadBridge, so that the next load reads what is saved here.
  if (const char* v = std::getenv("QUORVANCE_BRIDGE_CONFIG"); v && *v) path = v;
  if (auto st = base::MakeDirs(base::DirName(path), 0700); !st) return {path, base::Wrap(st.error(), "mkdir parent")};
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "admin_listen" << YAML::Value << admin_listen;
  out << YAML::Key << "listen_tcp" << YAML::Value << listen_tcp;
  // Flow style puts the list on one line, as in connect: [a, b]. An empty list comes out as [], a
  // form addConnect can insert into.
  out << YAML::Key << "connect" << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (const auto& c : connect) out << c;
  out << YAML::EndSeq;
  out << YAML::Key << "notifications" << YAML::Value << notifications;
  out << YAML::Key << "log_level" << YAML::Value << log_level;
  out << YAML::EndMap;
  if (!out.good()) return {path, base::Fail("marshal: " + out.GetLastError())};
  return {path, writeAtomic(path, std::string(out.c_str()) + "\n", 0600)};
}

namespace {

// End of the scalar that starts at pos: past its closing quote, or the end
// of a plain one (before a comment, a flow separator or the line's end,
// trailing blanks left out). npos for an unclosed quote.
size_t scalarEnd(std::string_view d, size_t pos, bool flow) {
  const size_t n = d.size();
  if (pos >= n) return pos;
  if (d[pos] == '"') {
    for (size_t i = pos + 1; i < n; ++i) {
      // A backslash takes the next character with it, so \" does not close the text.
      if (d[i] == '\\') {
        ++i;
      } else if (d[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (d[pos] == '\'') {
    for (size_t i = pos + 1; i < n; ++i) {
      if (d[i] != '\'') continue;
      // Two single quotes in a row stand for one: in 'it''s' the pair is skipped and the last
      // quote closes.
      if (i + 1 < n && d[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  for (; i < n && d[i] != '\n'; ++i) {
    const char c = d[i];
    // A # starts a comment only after a blank, so a#b is a single scalar.
    if (c == '#' && i > pos && (d[i - 1] == ' ' || d[i - 1] == '\t')) break;
    if (flow && (c == ',' || c == ']' || c == '}')) break;
    // A colon ends the scalar only before a blank or the end of the line or text. Thus host:7421
    // is read whole, while a scan of the key in "connect: [a]" stops at the colon.
    if (c == ':' && (i + 1 == n || d[i + 1] == ' ' || d[i + 1] == '\t' || d[i + 1] == '\n')) break;
  }
  while (i > pos && (d[i - 1] == ' ' || d[i - 1] == '\t')) --i;
  return i;
}

// entry as a YAML scalar that reads back as itself in a flow or a block
// sequence: plain when it is made of address characters, else quoted.
std::string seqScalar(const std::string& entry) {
  bool plain = !entry.empty() && std::isalnum(static_cast<unsigned char>(entry[0]));
  for (char c : entry) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("._:@/-").find(c) == std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return entry;
  YAML::Emitter out;
  out << YAML::DoubleQuoted << entry;
  return out.c_str();
}

// d with entry added to its connect list (in place of replaces when that is
// listed), every other byte kept.
base::Result<std::string> addConnect(const std::string& d, const std::string& entry, const std::string& replaces) {
  if (d.find('\r') != std::string::npos) return base::Fail("its line breaks are not plain newlines");
  YAML::Node root;
  try {
    // Parsed from d itself, not from a normalised copy as in decode, because the node marks are
    // used below as byte offsets into d. The scans also look only for \n, which is why \r was
    // refused above.
    root = YAML::Load(d);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  const std::string item = seqScalar(entry);
  auto append = [&] {
    std::string out = d;
    // Without this, a last line lacking its newline would run into the new key.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + "connect: [" + item + "]\n";
  };
  if (!root || root.IsNull()) return append();
  if (!root.IsMap()) return base::Fail("it is not a mapping");
  // Held as found: assigning to a yaml-cpp node that holds one rewrites it.
  std::optional<std::pair<YAML::Node, YAML::Node>> kv_found;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "connect") continue;
    // With two connect keys there is no telling which one the edit should change.
    if (kv_found) return base::Fail("it names connect twice");
    kv_found.emplace(kv.first, kv.second);
  }
  if (!kv_found) return append();
  const YAML::Node& key = kv_found->first;
  const YAML::Node& value = kv_found->second;
  std::string out = d;
  if (!value.IsDefined() || value.IsNull()) {
    // "connect:" with nothing, "~" or "null" after it.
    size_t at = scalarEnd(d, key.Mark().pos, false);
    if (at == std::string::npos || at >= d.size() || d[at] != ':') return base::Fail("its connect key is not plain");
    // Covers the blanks after the colon and the null word, if there is one. "connect: ~ # peers"
    // becomes "connect: [x] # peers". In "connect: # peers" the only blank is replaced too, so one
    // is added back to keep the # a comment.
    size_t from = at + 1, to = from;
    while (to < d.size() && (d[to] == ' ' || d[to] == '\t')) ++to;
    size_t end = to;
    while (end < d.size() && d[end] != ' ' && d[end] != '\t' && d[end] != '\n' && d[end] != '#') ++end;
    const std::string_view word(d.data() + to, end - to);
    if (!word.empty() && word != "~" && word != "null" && word != "Null" && word != "NULL") {
      return base::Fail("its connect value is not a list");
    }
    // A comment after it stays one.
    const bool comment = end < d.size() && d[end] == '#';
    return out.replace(from, end - from, " [" + item + "]" + (comment ? " " : ""));
  }
  if (!value.IsSequence()) return base::Fail("its connect value is not a list");
  const bool flow = value.Style() == YAML::EmitterStyle::Flow;
  // The first matching entry is swapped where it stands. If none matches, control falls through
  // and the entry is added at the end.
  if (!replaces.empty()) {
    for (const auto& el : value) {
      if (!el.IsScalar() || el.Scalar() != replaces) continue;
      size_t pos = el.Mark().pos, end = scalarEnd(d, pos, flow);
      if (end == std::string::npos) return base::Fail("an entry of its connect list is not closed");
      return out.replace(pos, end - pos, item);
    }
  }
  if (value.size() == 0) {
    // The mark of a flow list points at its opening bracket, so inserting one byte later turns []
    // into [x].
    size_t pos = value.Mark().pos;
    if (!flow || pos >= d.size() || d[pos] != '[') return base::Fail("its connect list has a layout this edit keeps out of");
    return out.insert(pos + 1, item);
  }
  const YAML::Node last = value[value.size() - 1];
  size_t pos = last.Mark().pos, end = scalarEnd(d, pos, flow);
  if (end == std::string::npos) return base::Fail("an entry of its connect list is not closed");
  // Inserting right after the last entry keeps whatever follows it: [a, b] becomes [a, b, x].
  if (flow) return out.insert(end, ", " + item);
  // A block list: one more item under the last, as it is indented.
  size_t line = pos == 0 ? 0 : d.rfind('\n', pos - 1);
  line = line == std::string::npos ? 0 : line + 1;
  // The nearest dash before the item must be the first thing on its line after spaces. Other
  // layouts are refused because the indentation copied below would not be the list's own.
  size_t dash = pos == 0 ? std::string::npos : d.rfind('-', pos - 1);
  if (dash == std::string::npos || dash < line || d.find_first_not_of(" ", line) != dash) {
    return base::Fail("its connect list has a layout this edit keeps out of");
  }
  // Searched from the end of the last item, so a comment behind that item stays on its line. For "
  // - a # old" the new line is "  - x", with the same two spaces.
  size_t eol = d.find('\n', end);
  std::string add = d.substr(line, dash - line) + "- " + item + "\n";
  // The last line has no newline of its own, so one goes in before the new item.
  if (eol == std::string::npos) return out + "\n" + add;
  return out.insert(eol + 1, add);
}

}  // namespace

PathResult AddBridgeConnect(const std::string& entry, const std::string& replaces) {
  BridgeConfig cfg;
  auto loaded = LoadBridge(&cfg);
  if (!loaded.status) return {loaded.path, base::Wrap(loaded.status.error(), "load bridge config")};
  auto& list = cfg.Connect;
  // An entry already listed is a success, and the file is not touched.
  if (std::find(list.begin(), list.end(), entry) != list.end()) return {loaded.path, {}};
  // From here on list holds the wanted result. It is what SaveBridge writes when there is no file
  // yet, and what the edited text is compared with otherwise.
  if (auto old = replaces.empty() ? list.end() : std::find(list.begin(), list.end(), replaces); old != list.end()) {
    *old = entry;
  } else {
    list.push_back(entry);
  }
  if (loaded.path.empty()) return SaveBridge(cfg.AdminListen, cfg.ListenTCP, list, cfg.Notifications, cfg.LogLevel);

  const std::string& path = loaded.path;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return {path, base::ErrnoError("stat " + path, errno)};
  auto data = base::ReadFile(path);
  if (!data) return {path, base::Fail(data.error())};
  const std::string refused =
      fmt::format("{} keeps its lines as written: add {} to its connect list by hand", path, base::Quote(entry));
  auto edited = addConnect(*data, entry, replaces);
  if (!edited) return {path, base::Fail(refused + " (" + edited.error().message() + ")")};
  // The edit stands only when the file then says what was meant, nothing else.
  BridgeConfig after;
  auto st = decode(*edited, [&](const YAML::Node& m) { fillBridge(m, &after); });
  after.Defaults();
  if (!st || after.Connect != list || after.AdminListen != cfg.AdminListen || after.ListenTCP != cfg.ListenTCP ||
      after.Notifications != cfg.Notifications || after.LogLevel != cfg.LogLevel) {
    return {path, base::Fail(refused)};
  }
  return {path, writeAtomic(path, *edited, info.st_mode & 0777)};
}

PathResult SaveEnforcementLevel(const std::string& path, const std::string& level) {
  // The key must be spelled as in fillServe, or the next load would ignore it. An empty path goes
  // to the user's serve.yaml, whichever file the settings were loaded from.
  return setKey(path, "no config home to persist enforcement level", "enforcement_level", YAML::Node(level));
}

PathResult SaveSSHBlocked(const std::string& path, bool blocked) {
  // The node is made from a bool, so it is written as a YAML boolean that the boolean reader
  // accepts on the next load.
  return setKey(path, "no config home to persist ssh toggle", "ssh_blocked", YAML::Node(blocked));
}

}  // namespace quorvance::clicfg
