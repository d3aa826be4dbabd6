/*
 * Connects the admin service to the daemon's state: it renders blocked processes, sessions and
 * configuration as JSON, and reads or changes the deferral settings and the enforcement level.
 * BuildAdminService creates the adapters around shared objects, so a request works on the state
 * the daemon itself is using. Changing the enforcement level goes furthest: SetLevel rewrites the
 * serve config through SetYAMLScalars, then updates the level in memory, then applies the SSH
 * block, so a failed write leaves the running daemon as it was. Transport identities are sealed
 * under a fixed label that is compared again on opening.
 */
#include "daemon/admin_adapters.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "admin/core/audit.h"
#include "agentrun/session_stats.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syncfile.h"
#include "base/time.h"
#include "clicfg/clicfg.h"
#include "config/sealed.h"
#include "paths/paths.h"
#include "proc/lineage.h"
#include "proc/sockets.h"
#include "seal/envelope.h"

namespace quorvance::daemon {
namespace {

// An empty list is written as null, not as [], so readers must accept both forms.
void stringsOrNull(base::JsonWriter& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// No policy gives null, while a policy with nothing set gives {}; empty fields are left out rather
// than written as null.
void network(base::JsonWriter& w, const std::optional<config::NetworkPolicy>& n) {
  if (!n) {
    w.Null();
    return;
  }
  w.BeginObject();
  if (!n->Default.empty()) w.Member("default", n->Default);
  // w.Key is evaluated as an argument, before the call, so the key is written ahead of its value.
  if (!n->Allow.empty()) stringsOrNull(w.Key("allow"), n->Allow);
  if (!n->Deny.empty()) stringsOrNull(w.Key("deny"), n->Deny);
  w.EndObject();
}

void rules(base::JsonWriter& w, const std::vector<config::PolicyRule>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : v) {
    w.BeginObject()
        .Member("Name", r.Name)
        .Member("Kind", r.Kind)
        .Member("TargetGlob", r.TargetGlob)
        .Member("Action", r.Action)
        .Member("Tier", r.Tier)
        .EndObject();
  }
  w.EndArray();
}

// Takes the key as a parameter because an empty map leaves out the whole member, key included.
void provenance(base::JsonWriter& w, const char* key, const std::map<std::string, std::vector<std::string>>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) stringsOrNull(w.Key(k), v);
  w.EndObject();
}

// Beyond a century a duration in nanoseconds would overflow; nobody means it.
constexpr int64_t kMaxDeferralSec = int64_t{100} * 365 * 24 * 3600;

// Limits both signs. The bound is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which fits
// below the int64_t maximum of about 9.22e18.
int64_t clampSec(int64_t s) { return std::clamp(s, -kMaxDeferralSec, kMaxDeferralSec); }

}  // namespace

// Without a block list, entries is null; with an empty one it is []. Total is 0 in both cases.
base::Result<std::string> BlockJSON::JSON(const base::Context&) {
  base::JsonWriter w;
  if (!block_) {
    w.BeginObject().Member("total", 0).Key("entries").Null().EndObject();
    return w.Take();
  }
  auto rows = block_->List();
  w.BeginObject().Member("total", static_cast<int64_t>(rows.size())).Key("entries").BeginArray();
  for (const auto& r : rows) {
    w.BeginObject().Member("binary", r.binary).Member("binary_hash", r.binary_hash);
    // A pid of 0 means none is recorded, so the member is left out.
    if (r.pid != 0) w.Member("pid", r.pid);
    w.Member("blocked_at", base::FormatRFC3339(r.blocked_at)).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// Merges two sources: catalog entries come first, then sessions from the registry whose id the
// catalog lacks. An id in both therefore appears once, with the catalog's fields and the state
// worked out here.
base::Result<std::string> SessionsJSON::JSON(const base::Context&) {
  if (!srv_ || !srv_->sessions) return std::string(R"({"total":0,"sessions":[]})");
  std::vector<broker::Session> out;
  std::set<std::string> seen;
  if (srv_->catalog) {
    for (const auto& e : srv_->catalog->List()) {
      broker::Session s;
      s.id = e.id;
      s.label = e.label;
      s.provider = e.provider;
      s.agent_id = e.agent_id;
      s.started_at = e.created_at;
      // Paused is the default; a catalog entry turns live, and gets its root_pid, only through the
      // check below.
      s.state = "paused";
      // A pid alone may by now name an unrelated process: the root counts as
      // running only while its start time is the one recorded with it.
      if (e.root_pid != 0 && e.root_start_time != 0 && proc::processStartTime(e.root_pid) == e.root_start_time) {
        s.state = "live";
        s.root_pid = e.root_pid;
      }
      seen.insert(e.id);
      out.push_back(std::move(s));
    }
  }
  for (auto& s : srv_->sessions->ListIncludingRecent()) {
    if (!seen.contains(s.id)) out.push_back(std::move(s));
  }
  // Runs after the merge, so rows from both sources get their statistics.
  if (stats_) {
    for (auto& s : out) stats_(s);
  }
  std::string j = "{\"total\":" + std::to_string(out.size()) + ",\"sessions\":[";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) j += ',';
    j += out[i].ToJSON();
  }
  j += "]}";
  return j;
}

base::Result<std::string> ConfigJSON::JSON(const base::Context&) {
  // One snapshot serves both halves of the output, so config and resolved describe the same
  // moment.
  auto view = store_->Snapshot();
  base::JsonWriter w;
  // Sealed, the document lives in the bundle: the plain path holds nothing.
  const std::string path = store_->Keychain() ? config::SealedPath(store_->Path()) : store_->Path();
  w.BeginObject().Member("path", path).Key("config");
  if (!view.config) {
    w.Null();
  } else {
    const auto& c = *view.config;
    w.BeginObject();
    stringsOrNull(w.Key("Profiles"), c.Profiles);
    stringsOrNull(w.Key("Trust"), c.Trust);
    stringsOrNull(w.Key("Untrust"), c.Untrust);
    rules(w.Key("Policy"), c.Policy);
    stringsOrNull(w.Key("QuarantineProfiles"), c.QuarantineProfiles);
    stringsOrNull(w.Key("Quarantine"), c.Quarantine);
    stringsOrNull(w.Key("Unquarantine"), c.Unquarantine);
    stringsOrNull(w.Key("FleetTrust"), c.FleetTrust);
    stringsOrNull(w.Key("FleetQuarantine"), c.FleetQuarantine);
    network(w.Key("FleetNetwork"), c.FleetNetwork);
    network(w.Key("Network"), c.Network);
    w.Key("AuditSinks");
    if (c.AuditSinks) {
      // Only the redacted form of the sink settings goes into the output.
      admin::core::WriteAuditSinks(w, c.AuditSinks->Redacted());
    } else {
      w.Null();
    }
    w.EndObject();
  }
  const auto& r = view.resolved;
  w.Key("resolved").BeginObject();
  stringsOrNull(w.Key("TrustPaths"), r.TrustPaths);
  stringsOrNull(w.Key("Untrust"), r.Untrust);
  provenance(w, "provenance", r.Provenance);
  rules(w.Key("Policy"), r.Policy);
  network(w.Key("Network"), r.Network);
  stringsOrNull(w.Key("Warnings"), r.Warnings);
  stringsOrNull(w.Key("QuarantinePaths"), r.QuarantinePaths);
  provenance(w, "quarantine_provenance", r.QuarantineProvenance);
  w.EndObject().EndObject();
  return w.Take();
}

// Reports the settings in effect, inherited or not; inherit tells which. Durations are cut to
// whole seconds, so 1500 ms reads as 1.
admin::core::DeferralConfigJSON DeferralAdapter::GetDeferral() {
  admin::core::DeferralConfigJSON out;
  broker::DeferralConfig eff = srv_->EffectiveDeferral();
  out.sync_window_sec = std::chrono::duration_cast<std::chrono::seconds>(eff.sync_window).count();
  out.max_pending_ttl_sec = std::chrono::duration_cast<std::chrono::seconds>(eff.max_pending_ttl).count();
  if (eff.defer_scopes) {
    for (const auto& [scope, on] : *eff.defer_scopes) {
      // Scopes that are switched off are dropped, since the JSON form is a plain list of active
      // ones.
      if (on) out.defer_scopes.push_back(scope);
    }
  }
  out.inherit = !srv_->DeferralOverridden();
  return out;
}

base::Status DeferralAdapter::SetDeferral(const admin::core::DeferralConfigJSON& c) {
  // With inherit set, the other fields of the request are ignored.
  if (c.inherit) {
    srv_->SetDeferralInherit();
    return base::Ok();
  }
  broker::DeferralConfig d;
  d.sync_window = std::chrono::seconds(clampSec(c.sync_window_sec));
  d.max_pending_ttl = std::chrono::seconds(clampSec(c.max_pending_ttl_sec));
  // An empty list leaves defer_scopes at its default. A list of nothing but blanks still sets it,
  // to an empty map.
  if (!c.defer_scopes.empty()) {
    std::map<std::string, bool> scopes;
    for (const auto& s : c.defer_scopes) {
      auto t = base::TrimSpace(s);
      // Trimming before the insert makes " a" and "a" one scope.
      if (!t.empty()) scopes[std::string(t)] = true;
    }
    d.defer_scopes = std::move(scopes);
  }
  srv_->SetDeferral(std::move(d));
  return base::Ok();
}

admin::core::EnforcementLevelJSON EnforcementLevelAdapter::GetLevel() {
  return {lvl_->Text(), lvl_->ssh_blocked.load()};
}

base::Status EnforcementLevelAdapter::SetLevel(const admin::core::EnforcementLevelJSON& l) {
  std::string level = base::ToLower(base::TrimSpace(l.level));
  // A blank level means "agents", so a request that leaves it out selects the narrower setting.
  if (level.empty()) level = "agents";
  if (level != "agents" && level != "machine") {
    return base::Fail("unknown enforcement level " + base::Quote(l.level) + " (want agents|machine)");
  }
  // A configured path wins; the file under the config home is the fallback. With neither, the
  // change is refused before anything is touched.
  std::string path = cfg_path_;
  if (path.empty()) {
    std::string home = clicfg::ConfigHome();
    if (home.empty()) return base::Fail("persist enforcement level: no config home to persist enforcement level");
    path = base::JoinPath(home, "quorvance/serve.yaml");
  }
  // Both keys in one whole-file write: a refusal or a crash leaves the old
  // file, and the operator's comments and other keys stay as they were.
  auto old = base::ReadFileIfExists(path);
  if (!old) return base::Wrap(old.error(), "persist enforcement level");
  // An existing file keeps its permission bits, such as 0600, since the atomic write would
  // otherwise give it the default 0644.
  mode_t mode = 0644;
  struct stat st;
  if (*old && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // A file that doesn't exist yet counts as empty text, so the result holds just these two keys.
  auto text = SetYAMLScalars(old->value_or(""),
                             {{"enforcement_level", level}, {"ssh_blocked", l.ssh_blocked ? "true" : "false"}});
  if (!text) return base::Wrap(text.error(), "persist enforcement level");
  if (auto s = base::MakeDirs(base::DirName(path), 0755); !s) return base::Wrap(s.error(), "persist enforcement level");
  if (auto s = base::WriteFileAtomic(path, *text, mode); !s) return base::Wrap(s.error(), "persist enforcement level");
  log_.Info("enforcement level persisted", {{"level", level}, {"path", path}});

  // Reached only once the file is written, so the level in memory never runs ahead of the one on
  // disk after a failed write.
  lvl_->machine = level == "machine";
  lvl_->ssh_blocked = l.ssh_blocked;
  if (apply_ssh_) {
    // The block applies at machine level only: with "agents", true is stored but false is passed
    // on. The file and the level have already changed here, so an error reports the failed step
    // without undoing them.
    if (auto s = apply_ssh_(level == "machine" && l.ssh_blocked); !s) return base::Wrap(s.error(), "apply ssh block");
  }
  log_.Warn("enforcement level set", {{"level", level}, {"ssh_blocked", l.ssh_blocked ? "true" : "false"}});
  return base::Ok();
}

namespace {

// Matches top-level keys only, as the line must begin with the key. For "ssh_blocked",
// "ssh_blocked: true" and a bare "ssh_blocked:" match; "ssh_blocked_x: 1" does not, nor does
// "ssh_blocked:true", since YAML wants a blank after the colon.
bool isKeyLine(std::string_view line, std::string_view key) {
  return line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':' &&
         (line.size() == key.size() + 1 || line[key.size() + 1] == ' ' || line[key.size() + 1] == '\t');
}

// Lines that continue the value of the key above them.
bool continues(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '-'); }

}  // namespace

// Edits lines instead of writing out a parsed document, because a YAML emitter would lose comments
// and layout. The parser is used at the end, to check the result.
base::Result<std::string> SetYAMLScalars(std::string_view text,
                                         const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    // A last line without a newline is kept, and a final newline adds no empty line.
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  for (const auto& [key, value] : kv) {
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!isKeyLine(lines[i], key)) continue;
      std::string comment;
      // Keeps a trailing comment: "ssh_blocked: false # note" set to true becomes "ssh_blocked:
      // true # note".
      if (size_t hash = lines[i].find(" #"); hash != std::string::npos) comment = lines[i].substr(hash);
      // The old value may span several lines. Those that continue it are erased next, or they
      // would attach to the new scalar.
      lines[i] = key + ": " + value + comment;
      while (i + 1 < lines.size() && continues(lines[i + 1])) lines.erase(lines.begin() + static_cast<long>(i) + 1);
      found = true;
      break;
    }
    // A missing key goes at the end. Where the text can't take such a line, as with a flow mapping
    // in braces, the check below refuses the result.
    if (!found) lines.push_back(key + ": " + value);
  }
  std::string out;
  for (const auto& l : lines) out.append(l).append("\n");
  // The result must still be a mapping holding exactly these values, or the
  // daemon would not start from it.
  try {
    // Load throws on bad syntax; the handler turns that into an error, and SetLevel then returns
    // before writing the file.
    YAML::Node doc = YAML::Load(out);
    if (!doc.IsMap()) return base::Fail("serve config is not a mapping");
    for (const auto& [key, value] : kv) {
      // Compared as text, so the value must read back as the string that was asked for.
      if (!doc[key] || !doc[key].IsScalar() || doc[key].as<std::string>() != value) {
        return base::Fail("cannot rewrite key " + key + " in place");
      }
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("serve config: ") + e.what());
  }
  return out;
}

TransportIdentitySealer::~TransportIdentitySealer() { std::fill(kek_.begin(), kek_.end(), '\0'); }

base::Result<std::string> TransportIdentitySealer::Seal(std::string_view plain) {
  return seal::Seal(kek_, plain, kTransportIdentityLabel);
}

base::Result<std::string> TransportIdentitySealer::Open(std::string_view sealed) {
  auto o = seal::Open(kek_, sealed);
  if (!o) return base::Fail(o.error());
  // Opening alone is not enough: something sealed with the same key under another label must not
  // pass for a transport identity.
  if (o->label != kTransportIdentityLabel) {
    return base::Fail("transport identity: AAD mismatch — refusing to open ciphertext from a different envelope");
  }
  return std::move(o->plaintext);
}

// Ownership is shared: several adapters hold the same store and broker, while arguments with a
// single user are moved in.
std::shared_ptr<admin::core::Service> BuildAdminService(std::shared_ptr<config::Store> store,
                                                        std::vector<std::string> cli_trust,
                                                        std::shared_ptr<audit::Log> audit_log,
                                                        std::shared_ptr<broker::Server> broker,
                                                        std::shared_ptr<EnforcementLevel> level,
                                                        std::string serve_config_path, base::Logger log,
                                                        std::function<void()> on_sink_change,
                                                        EnforcementLevelAdapter::SSHBlockFn apply_ssh) {
  namespace core = admin::core;
  auto s = std::make_shared<core::Service>();
  s->trust = std::make_shared<core::Trust>(core::Trust{store, std::move(cli_trust)});
  s->profiles = std::make_shared<core::Profiles>(
      core::Profiles{store, store->BuiltinProfiles(), store->BuiltinQuarantineProfiles()});
  s->audit = std::make_shared<core::Audit>(core::Audit{paths::File("audit.log")});
  s->audit_writer = audit_log;
  s->reloader = std::make_shared<core::Reloader>(core::Reloader{store});
  s->quarantine_paths = std::make_shared<core::QuarantinePaths>(core::QuarantinePaths{store});
  s->config = std::make_shared<ConfigJSON>(store);
  s->policy_fleet = std::make_shared<core::PolicyFleet>(core::PolicyFleet{store});
  // The running sinks follow the settings once a sink manager exists.
  s->audit_sink = std::make_shared<core::AuditSink>(core::AuditSink{store, std::move(on_sink_change)});
  // Without a broker, the blocked-process, session, session-end and deferral parts are not set up.
  if (broker) {
    s->block = std::make_shared<BlockJSON>(broker->block);
    // SessionsJSON runs this on each row it lists. When no statistics are found the row keeps the
    // values it had.
    s->sessions = std::make_shared<SessionsJSON>(broker, [](broker::Session& row) {
      auto st = agentrun::ReadSessionStats(row.id);
      if (!st.found) return;
      row.model = st.model;
      row.thinking = st.thinking;
      row.context_tokens = st.total_tokens;
      row.cost = st.cost;
    });
    s->session_end = std::make_shared<SessionEndAdapter>(broker);
    s->deferral = std::make_shared<DeferralAdapter>(broker);
  }
  // An empty serve_config_path is allowed here, as SetLevel then works out the path itself.
  s->enforcement_level = std::make_shared<EnforcementLevelAdapter>(std::move(level), std::move(serve_config_path), log,
                                                                   std::move(apply_ssh));
  return s;
}

}  // namespace quorvance::daemon
