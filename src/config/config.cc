/*
 * Reads, writes and resolves the configuration document. UnmarshalYAML bounds and decodes text
 * into a Config, and MarshalYAML writes one back in a fixed key order that the save path relies on
 * to recognise the daemon's own output. Save and SaveOver both go through saveOnto, which edits
 * the existing text where it can, writes a new file beside the real target and swaps it in,
 * keeping text another writer put there meanwhile. Resolve turns a Config and the profile tables
 * into sorted trust and quarantine paths, with the source of each and warnings.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syncfile.h"
#include "base/time.h"
#include "config/glob.h"
#include "config/splice.h"
#include "config/walk.h"
#include "crypto/crypto.h"
#include "paths/paths.h"

namespace quorvance::config {
namespace {

// ---- YAML decoding -------------------------------------------------------

struct DecodeError {
  std::string msg;
};

// Marks count lines from zero, so the first line is reported as 1. Callers rule out a missing node
// first, because such a node has no mark to read.
[[noreturn]] void typeError(const YAML::Node& n, std::string_view want) {
  throw DecodeError{fmt::format("yaml: line {}: cannot unmarshal into {}", n.Mark().line + 1, want)};
}

// Counts the parser's events of the first document against the bounds, so
// an oversized one is refused before any node is built.
class BoundsCheck : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { node(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override {
    if (++aliases_ > kMaxConfigAliases) {
      throw DecodeError{fmt::format("yaml: line {}: more than {} aliases", m.line + 1, kMaxConfigAliases)};
    }
    // An alias counts as one node, however large the part it refers to; the separate alias limit
    // covers repeated references.
    node(m);
  }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string&) override { node(m); }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(m);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(m);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void node(const YAML::Mark& m) {
    if (++nodes_ > kMaxConfigNodes) {
      throw DecodeError{fmt::format("yaml: line {}: more than {} nodes", m.line + 1, kMaxConfigNodes)};
    }
  }
  // For "a: [1, 2]" the mapping opens at depth 1 and the list at depth 2, and five nodes are
  // counted: two collections, the key and two numbers. A document exactly at a limit passes, since
  // the counter is raised before the comparison. The matching end events lower the depth again, so
  // siblings do not add up.
  void open(const YAML::Mark& m) {
    node(m);
    if (++depth_ > kMaxConfigDepth) {
      throw DecodeError{fmt::format("yaml: line {}: nested deeper than {} levels", m.line + 1, kMaxConfigDepth)};
    }
  }
  size_t nodes_ = 0, aliases_ = 0;
  int depth_ = 0;
};

// A missing key and an explicit null both read as empty text. The scalar is returned as written,
// so an unquoted 5 becomes "5" and is not refused.
std::string text(const YAML::Node& n) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) typeError(n, "text");
  return n.Scalar();
}

// Missing or null reads as false. Callers that must tell "not set" from "false" have to test the
// node first, as sinks does for use_path_style.
bool boolean(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  if (!n.IsScalar()) typeError(n, "boolean");
  bool b = false;
  if (!YAML::convert<bool>::decode(n, b)) typeError(n, "boolean");
  return b;
}

// Missing or null reads as 0. Text that is not a whole number, or one outside the int64_t range,
// fails the decode and is reported as a type error.
int64_t integer(const YAML::Node& n) {
  if (!n || n.IsNull()) return 0;
  if (!n.IsScalar()) typeError(n, "integer");
  int64_t v = 0;
  if (!YAML::convert<int64_t>::decode(n, v)) typeError(n, "integer");
  return v;
}

// A null element becomes an empty string and keeps its place in the list; a nested list or mapping
// is refused by text.
std::vector<std::string> textList(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) typeError(n, "list of text");
  for (const auto& el : n) out.push_back(text(el));
  return out;
}

// Returns false for a missing or null section, so the caller skips it and leaves its optional
// unset. Another kind of value throws, so a section written as a list, say, is an error and is not
// silently ignored.
bool isMap(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  if (!n.IsMap()) typeError(n, "mapping");
  return true;
}

NetworkPolicy network(const YAML::Node& n) {
  NetworkPolicy p;
  p.Default = text(n["default"]);
  p.Allow = textList(n["allow"]);
  p.Deny = textList(n["deny"]);
  return p;
}

::quorvance::config::AuditSinks sinks(const YAML::Node& n) {
  ::quorvance::config::AuditSinks s;
  // The sink is set whenever its mapping is present, even with enabled false, so a disabled sink
  // keeps its other settings through a read and write.
  if (auto w = n["webhook"]; isMap(w)) {
    WebhookSinkSettings v;
    v.Enabled = boolean(w["enabled"]);
    v.URL = text(w["url"]);
    v.Kinds = textList(w["kinds"]);
    s.Webhook = std::move(v);
  }
  if (auto x = n["s3"]; isMap(x)) {
    S3SinkSettings v;
    v.Enabled = boolean(x["enabled"]);
    v.Endpoint = text(x["endpoint"]);
    v.Region = text(x["region"]);
    v.Bucket = text(x["bucket"]);
    v.Prefix = text(x["prefix"]);
    v.RetentionDays = integer(x["retention_days"]);
    v.ObjectLockMode = text(x["object_lock_mode"]);
    // Left unset when the key is absent, so that an explicit false stays distinct from no choice
    // and is written back by emitSinks.
    if (auto u = x["use_path_style"]; u && !u.IsNull()) v.UsePathStyle = boolean(u);
    v.AccessKeyID = text(x["access_key_id"]);
    v.SecretAccessKey = text(x["secret_access_key"]);
    s.S3 = std::move(v);
  }
  if (auto o = n["otlp"]; isMap(o)) {
    OTLPSinkSettings v;
    v.Enabled = boolean(o["enabled"]);
    v.Endpoint = text(o["endpoint"]);
    v.Kinds = textList(o["kinds"]);
    v.Insecure = boolean(o["insecure"]);
    v.Token = text(o["token"]);
    s.OTLP = std::move(v);
  }
  return s;
}

// ---- YAML encoding -------------------------------------------------------

void emitList(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  out << YAML::Key << std::string(key) << YAML::Value << YAML::BeginSeq;
  for (const auto& s : v) out << s;
  out << YAML::EndSeq;
}

// With omit_empty the key is dropped for empty text, which text reads back as the same empty
// value. Passing false keeps the key visible in the document even when it has no value.
void emitText(YAML::Emitter& out, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  out << YAML::Key << std::string(key) << YAML::Value << v;
}

void emitNetwork(YAML::Emitter& out, std::string_view key, const std::optional<NetworkPolicy>& p) {
  // Only an absent policy drops the key. A policy with no fields set is still written as an empty
  // mapping and so reads back as present.
  if (!p) return;
  out << YAML::Key << std::string(key) << YAML::Value << YAML::BeginMap;
  emitText(out, "default", p->Default, true);
  emitList(out, "allow", p->Allow, true);
  emitList(out, "deny", p->Deny, true);
  out << YAML::EndMap;
}

void emitSinks(YAML::Emitter& out, const ::quorvance::config::AuditSinks& s) {
  out << YAML::Key << "audit_sinks" << YAML::Value << YAML::BeginMap;
  if (s.Webhook) {
    out << YAML::Key << "webhook" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << s.Webhook->Enabled;
    emitText(out, "url", s.Webhook->URL, false);
    emitList(out, "kinds", s.Webhook->Kinds, true);
    out << YAML::EndMap;
  }
  if (s.S3) {
    const auto& v = *s.S3;
    out << YAML::Key << "s3" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << v.Enabled;
    emitText(out, "endpoint", v.Endpoint, false);
    emitText(out, "region", v.Region, true);
    emitText(out, "bucket", v.Bucket, false);
    emitText(out, "prefix", v.Prefix, true);
    // Zero is what integer returns for a missing key, so leaving it out loses nothing on the next
    // read.
    if (v.RetentionDays != 0) out << YAML::Key << "retention_days" << YAML::Value << v.RetentionDays;
    emitText(out, "object_lock_mode", v.ObjectLockMode, true);
    if (v.UsePathStyle) out << YAML::Key << "use_path_style" << YAML::Value << *v.UsePathStyle;
    emitText(out, "access_key_id", v.AccessKeyID, true);
    emitText(out, "secret_access_key", v.SecretAccessKey, true);
    out << YAML::EndMap;
  }
  if (s.OTLP) {
    const auto& v = *s.OTLP;
    out << YAML::Key << "otlp" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << v.Enabled;
    emitText(out, "endpoint", v.Endpoint, false);
    emitList(out, "kinds", v.Kinds, true);
    if (v.Insecure) out << YAML::Key << "insecure" << YAML::Value << v.Insecure;
    emitText(out, "token", v.Token, true);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
}

// ---- resolution ----------------------------------------------------------

bool hasGlobChar(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// With HOME as /home/u, "~/bin" becomes /home/u/bin. A form such as "~bob/bin" is returned
// unchanged, and so is the whole input when HOME is unset or empty.
std::string expandTilde(std::string_view p) {
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  std::string home = homeDir();
  if (home.empty()) return std::string(p);
  if (p == "~") return home;
  return paths::Clean(base::JoinPath(home, p.substr(2)));
}

// Go-style %v of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& v) { return "[" + base::Join(v, " ") + "]"; }

// Sorted so that the error text does not depend on the table's own order.
std::string knownNames(const ProfileTable& t) {
  std::vector<std::string> names;
  for (const auto& [k, _] : t) names.push_back(k);
  std::sort(names.begin(), names.end());
  return listText(names);
}

// Merges the local policy l with the fleet policy f. A non-empty local default wins, while the
// lists are joined: local allow [a, b] and fleet allow [b, c] give [a, b, c], local entries first
// and duplicates dropped. Allow and Deny are merged apart, so an entry found in both stays in
// both.
std::optional<NetworkPolicy> mergeNetwork(const std::optional<NetworkPolicy>& l,
                                          const std::optional<NetworkPolicy>& f) {
  if (!l && !f) return std::nullopt;
  NetworkPolicy m;
  m.Default = l && !l->Default.empty() ? l->Default : (f ? f->Default : "");
  auto merge = [](std::vector<std::string>& out, const std::vector<std::string>* a,
                  const std::vector<std::string>* b) {
    std::set<std::string> seen;
    for (auto* src : {a, b}) {
      if (!src) continue;
      for (const auto& s : *src) {
        if (seen.insert(s).second) out.push_back(s);
      }
    }
  };
  merge(m.Allow, l ? &l->Allow : nullptr, f ? &f->Allow : nullptr);
  merge(m.Deny, l ? &l->Deny : nullptr, f ? &f->Deny : nullptr);
  // A merge that yields no setting counts as no policy, even if one of the inputs was present but
  // empty.
  if (m.Default.empty() && m.Allow.empty() && m.Deny.empty()) return std::nullopt;
  return m;
}

// Go's SplitHostPort: succeeds with a non-empty host.
bool splitsAsHostPort(std::string_view s) {
  // The bracketed form is for IPv6 addresses. In "[::1]:443" the closing bracket is at index 4 and
  // a colon must follow at 5; "[]:443" has it at index 1, meaning an empty host, and fails. The
  // port is checked only for stray brackets and colons, not for being a number.
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= s.size() || s[end + 1] != ':') return false;
    std::string_view port = s.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return false;
    return end > 1;
  }
  // Splitting at the last colon and refusing another one before it rejects a bare "::1", while
  // "localhost:8080" gives the host "localhost". An empty port, as in "localhost:", is accepted.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;
  if (s.find_first_of("[]") != std::string_view::npos) return false;
  return !host.empty();
}

}  // namespace

::quorvance::config::AuditSinks AuditSinks::Redacted() const {
  // The secrets are cleared in the clone, leaving this object usable for the real connections.
  // MarshalYAML then omits both keys, since emitSinks drops them when empty. The other settings,
  // AccessKeyID among them, stay.
  auto c = Clone();
  if (c.S3) c.S3->SecretAccessKey.clear();
  if (c.OTLP) c.OTLP->Token.clear();
  return c;
}

// ownOutput compares this result byte for byte with the file. Changing the key order, or which
// empty fields are omitted, makes files written earlier look like the operator's text, and
// saveOnto would then keep a previous copy of them.
std::string MarshalYAML(const Config& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  emitList(out, "profiles", c.Profiles, true);
  emitList(out, "trust", c.Trust, true);
  emitList(out, "untrust", c.Untrust, true);
  if (!c.Policy.empty()) {
    out << YAML::Key << "policy" << YAML::Value << YAML::BeginSeq;
    for (const auto& r : c.Policy) {
      out << YAML::BeginMap;
      emitText(out, "name", r.Name, false);
      emitText(out, "kind", r.Kind, false);
      emitText(out, "target_glob", r.TargetGlob, false);
      emitText(out, "action", r.Action, false);
      emitText(out, "tier", r.Tier, false);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  emitList(out, "quarantine_profiles", c.QuarantineProfiles, true);
  emitList(out, "quarantine", c.Quarantine, true);
  emitList(out, "unquarantine", c.Unquarantine, true);
  emitList(out, "fleet_trust", c.FleetTrust, true);
  emitList(out, "fleet_quarantine", c.FleetQuarantine, true);
  emitNetwork(out, "fleet_network", c.FleetNetwork);
  emitNetwork(out, "network", c.Network);
  if (c.AuditSinks) emitSinks(out, *c.AuditSinks);
  out << YAML::EndMap;
  std::string s = out.c_str();
  // The emitter does not end the document with a line break, so one is added here.
  s += '\n';
  return s;
}

// Checks run from cheap to costly: size, then characters, then the parser's events, and last the
// node tree. Keys that are not looked up below are ignored without an error, and a document that
// is empty or null gives a default Config.
base::Result<Config> UnmarshalYAML(std::string_view in) {
  if (in.size() > kMaxConfigBytes) {
    return base::Fail(fmt::format("yaml: document is {} bytes, over the limit of {} bytes", in.size(), kMaxConfigBytes));
  }
  if (auto st = base::CheckYamlText(in); !st) return base::Fail(st.error());
  try {
    // Both passes read this same normalised text, so the bounds are counted on exactly what is
    // later built into nodes.
    const std::string normalised = base::NormaliseLineBreaks(in);
    {
      std::istringstream events(normalised);
      YAML::Parser parser(events);
      BoundsCheck bounds;
      (void)parser.HandleNextDocument(bounds);
    }
    YAML::Node root = YAML::Load(normalised);
    Config c;
    if (!isMap(root)) return c;
    c.Profiles = textList(root["profiles"]);
    c.Trust = textList(root["trust"]);
    c.Untrust = textList(root["untrust"]);
    if (auto p = root["policy"]; p && !p.IsNull()) {
      if (!p.IsSequence()) typeError(p, "list of policy rules");
      for (const auto& r : p) {
        PolicyRule rule;
        // A null entry is still added, as a rule with its default fields, so the rules keep the
        // positions they have in the document.
        if (isMap(r)) {
          rule.Name = text(r["name"]);
          rule.Kind = text(r["kind"]);
          rule.TargetGlob = text(r["target_glob"]);
          rule.Action = text(r["action"]);
          rule.Tier = text(r["tier"]);
        }
        c.Policy.push_back(std::move(rule));
      }
    }
    c.QuarantineProfiles = textList(root["quarantine_profiles"]);
    c.Quarantine = textList(root["quarantine"]);
    c.Unquarantine = textList(root["unquarantine"]);
    c.FleetTrust = textList(root["fleet_trust"]);
    c.FleetQuarantine = textList(root["fleet_quarantine"]);
    if (auto n = root["fleet_network"]; isMap(n)) c.FleetNetwork = network(n);
    if (auto n = root["network"]; isMap(n)) c.Network = network(n);
    if (auto n = root["audit_sinks"]; isMap(n)) c.AuditSinks = sinks(n);
    return c;
  } catch (const DecodeError& e) {
    // DecodeError does not derive from YAML::Exception, so it needs its own handler. Its message
    // already carries the line number.
    return base::Fail(e.msg);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// Three outcomes: an error when reading or parsing fails, an empty optional when there is no file,
// and a Config otherwise. Callers must test both layers before using the value.
base::Result<std::optional<Config>> Load(const std::string& path) {
  auto data = base::ReadFileIfExists(path);
  if (!data) return base::Wrap(data.error(), "read " + path);
  if (!*data) return std::optional<Config>();
  auto c = UnmarshalYAML(**data);
  if (!c) return base::Wrap(c.error(), "parse " + path);
  return std::optional<Config>(std::move(*c));
}

std::string PreviousPath(const std::string& path) { return path + ".prev"; }

namespace {

// Text exactly as this package writes its document: the daemon's own
// output, nothing of the operator's to keep.
bool ownOutput(std::string_view text) {
  // Comments, unusual quoting or a different key order are lost in the round trip, so text
  // containing them does not compare equal. Text that does not parse is not the daemon's own
  // either.
  auto d = UnmarshalYAML(text);
  return d && MarshalYAML(*d) == text;
}

// The file's text; what cannot be read (a directory in the way) has none.
std::optional<std::string> currentText(const std::string& path) {
  auto r = base::ReadFileIfExists(path);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// The text of a regular file at path, not following a link there.
std::optional<std::string> regularText(const std::string& path) {
  struct stat st {};
  // A link found here yields no text even if its target's content would match, so replaceTarget
  // does not mistake it for the file it expected to displace.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return currentText(path);
}

// Moves what the rename displaced (now at from) to the first free dated
// name beside target.
base::Result<std::string> keepDisplaced(const std::string& from, const std::string& target) {
  // The stamp has a resolution of one second, so displacing twice within a second needs the
  // suffix: the plain name is tried first, then "-1" up to "-99".
  const std::string base_name = target + std::string(kDisplacedInfix) + UTCStamp();
  for (int n = 0; n < 100; n++) {
    std::string to = n == 0 ? base_name : base_name + "-" + std::to_string(n);
    // The no-replace flag makes claiming the name one step, so a copy kept earlier cannot be
    // overwritten.
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // For a file system that refuses the flag: link also fails with EEXIST when the name is taken,
    // and the old name is removed only once the new one exists. After a failed link, errno is the
    // one from link, which the check below uses to choose between the next name and an error.
    if (rc != 0 && errno == EINVAL && ::link(from.c_str(), to.c_str()) == 0) rc = ::unlink(from.c_str());
    if (rc == 0) {
      (void)base::SyncDir(base::DirName(target));
      return to;
    }
    if (errno != EEXIST) return base::ErrnoError("keep displaced " + target + " as " + to, errno);
  }
  return base::Fail("keep displaced " + target + ": no free name");
}

// Puts the synced text at fresh in place of target, which held `existing`
// when the edit started (nullopt: no file). A rename cannot compare, so the
// file is compared just before it, and the rename swaps the two files
// rather than dropping the old one: what another writer put there in the
// moment between is still in hand afterwards and is kept.
base::Result<Saved> replaceTarget(const std::string& fresh, const std::string& target, std::string body,
                                  const std::optional<std::string>& existing, const detail::SaveStepFn& step) {
  if (step) step(detail::SaveStep::kWritten);
  // Two absent values compare equal, so creating a new file passes here. On a mismatch the new
  // file is removed and the target is left as the other writer made it.
  if (currentText(target) != existing) {
    ::unlink(fresh.c_str());
    return base::Fail(kErrChangedOnDisk);
  }
  if (step) step(detail::SaveStep::kCompared);
  // The exchange needs both names to exist and fails with ENOENT if the target has gone; the
  // no-replace form fails with EEXIST if one has appeared. Either way a change made after the
  // comparison shows up in the rename itself.
  unsigned how = existing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), how) != 0) {
    // Saved at once, because the calls below may overwrite errno before it is tested again or
    // reported.
    int e = errno;
    if (e == EINVAL) {
      // A file system without either flag: the compare above is the last
      // check there is.
      if (auto s = base::RenameFresh(fresh, target); !s) return base::Wrap(s.error(), "rename");
      return Saved{std::move(body), ""};
    }
    if (e == EEXIST && !regularText(target)) {
      // No text of anyone's there (a directory in the way): the plain
      // rename reports what stops it.
      if (auto s = base::RenameFresh(fresh, target); !s) return base::Wrap(s.error(), "rename");
      return Saved{std::move(body), ""};
    }
    ::unlink(fresh.c_str());
    // EEXIST: a file appeared where there was none; ENOENT: the file went.
    if (e == EEXIST || e == ENOENT) return base::Fail(kErrChangedOnDisk);
    return base::Wrap(base::ErrnoError("rename " + fresh, e).error(), "rename");
  }
  (void)base::SyncDir(base::DirName(target));
  // Nothing was displaced when the target did not exist, and the rename has used up the fresh
  // name, so there is nothing left to clean up.
  if (!existing) return Saved{std::move(body), ""};
  // fresh now names the file the exchange displaced.
  if (regularText(fresh) == existing) {
    ::unlink(fresh.c_str());
    (void)base::SyncDir(base::DirName(target));
    return Saved{std::move(body), ""};
  }
  // The displaced text is not what the edit started from, so it belongs to another writer. The
  // save still counts as done, and the second member of Saved tells the caller where that text now
  // is. If keeping it fails, the error comes after the exchange, with the new text already at
  // target.
  auto kept = keepDisplaced(fresh, target);
  if (!kept) return base::Fail(kept.error());
  return Saved{std::move(body), std::move(*kept)};
}

// Writes c over the file whose current text is existing (nullopt: none, or
// unreadable).
base::Result<Saved> saveOnto(const Config& c, const std::string& path, const std::optional<std::string>& existing,
                             const detail::SaveStepFn& step) {
  // The operator edits this file too: their text is kept, with only the
  // changed sections rewritten. When it cannot be edited in place, the
  // whole document is written and their text is kept beside it; the
  // daemon's own output is never kept there, so that what is kept stays
  // the operator's last text.
  std::string body;
  bool keep_previous = false;
  // A file of nothing but white space has no text worth preserving, so it is handled like a
  // missing one.
  if (existing && !base::TrimSpace(*existing).empty()) {
    if (auto spliced = SpliceYAML(*existing, c)) {
      body = std::move(*spliced);
    } else {
      body = MarshalYAML(c);
      // A previous copy is needed only when the rewrite really changes the text and that text is
      // not the daemon's own output.
      keep_previous = body != *existing && !ownOutput(*existing);
    }
  } else {
    body = MarshalYAML(c);
  }
  // Resolved before the new file is written, because that file has to lie in the directory of the
  // real target: a rename cannot cross file systems, and a link may lead to another one.
  auto target = EditTarget(path);
  if (!target) return base::Fail(target.error());
  if (keep_previous) {
    // Written before the target is touched, so a failure here ends the save with the operator's
    // file still in place. The name comes from path and not from the resolved target, so the copy
    // lies beside a link, not beside the file it names.
    if (auto s = base::WriteFileAtomic(PreviousPath(path), *existing, 0600); !s) {
      return base::Wrap(s.error(), "keep previous");
    }
  }
  auto fresh = base::WriteFreshBeside(*target, body, 0600);
  if (!fresh) return base::Wrap(fresh.error(), "write tmp");
  return replaceTarget(*fresh, *target, std::move(body), existing, step);
}

}  // namespace

// Gives year, month, day, "T", hours, minutes, seconds and "Z" without separators, 16 characters
// for a four-digit year. The fixed width makes names ending in it sort by time, and the absence of
// colons and slashes lets it stand in a file name.
std::string UTCStamp() {
  std::time_t t = static_cast<std::time_t>(base::UnixSeconds(base::Now()));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

base::Result<std::string> EditTarget(const std::string& path) {
  struct stat st {};
  // A missing path, or one that is not a link, is its own target. Other lstat failures also pass
  // through here and are left for the later write to report.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // The operator's link stays: the file it names is the document.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    int e = errno;
    if (e == ENOENT) {
      return base::Fail(path + " is a symbolic link to a file that does not exist: create that file, or remove the link");
    }
    return base::ErrnoError("resolve link " + path, e);
  }
  std::string out(real);
  // realpath allocates the buffer when given a null one, so it must be freed here once copied.
  std::free(real);
  return out;
}

base::Status Save(const Config& c, const std::string& path) {
  if (auto s = base::MakeDirs(base::DirName(path), 0755); !s) return base::Wrap(s.error(), "mkdir parent");
  // The text is read right here, so a change is noticed only between this read and the swap. An
  // edit based on an earlier read needs SaveOver.
  auto saved = saveOnto(c, path, currentText(path), nullptr);
  if (!saved) return base::Fail(saved.error());
  return {};
}

// The caller passes the text its edit was based on, or nullopt if there was no file. It is
// compared here and again in replaceTarget, so a change made since that read fails with
// kErrChangedOnDisk instead of being lost.
base::Result<Saved> SaveOver(const Config& c, const std::string& path, const std::optional<std::string>& read,
                             const detail::SaveStepFn& step) {
  if (auto s = base::MakeDirs(base::DirName(path), 0755); !s) return base::Wrap(s.error(), "mkdir parent");
  auto existing = currentText(path);
  if (existing != read) return base::Fail(kErrChangedOnDisk);
  auto saved = saveOnto(c, path, existing, step);
  if (saved && step) step(detail::SaveStep::kReplaced);
  return saved;
}

std::vector<std::string> ExpandGlob(std::string_view pattern) {
  std::string p = expandTilde(pattern);
  // A pattern without wildcards is returned whether or not the file exists, so an empty result
  // implies a wildcard pattern. Resolve builds its "matched no file" warnings on this.
  if (!hasGlobChar(p)) return {p};
  if (p.find("**") == std::string::npos) {
    glob_t g{};
    std::vector<std::string> out;
    // GLOB_PERIOD: a wildcard also matches names that begin with a dot.
    if (::glob(p.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        // GLOB_PERIOD also yields the "." and ".." entries, which are no files.
        std::string name = base::BaseName(g.gl_pathv[i]);
        if (name != "." && name != "..") out.emplace_back(g.gl_pathv[i]);
      }
    }
    ::globfree(&g);
    // GLOB_NOSORT leaves the order open, so the names are sorted here by bytes, independent of the
    // locale.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> lead;
  for (const auto& el : base::Split(p, "/")) {
    if (hasGlobChar(el)) break;
    lead.push_back(el);
  }
  std::string base_dir = base::Join(lead, "/");
  if (base_dir.empty() && p.starts_with("/")) base_dir = "/";
  // Never walk the whole file system.
  if (base_dir.empty() || base_dir == "/") return {};
  std::vector<std::string> out;
  WalkFiles(base_dir, [&](const std::string& path) {
    if (MatchDoubleStar(p, path)) out.push_back(path);
  });
  return out;
}

// A null config resolves to an empty result, not an error. An unknown profile name fails the whole
// call, so no partly resolved lists are returned.
base::Result<Resolved> Resolve(const Config* c, const ProfileTable& profiles,
                               const ProfileTable& quarantine_profiles) {
  Resolved r;
  if (!c) return r;
  std::set<std::string> trusted, explicit_trust;
  // The set drops repeated paths while the provenance gains an entry for each grant, in the order
  // profiles, user, fleet. A path from a profile and the user's list appears once in TrustPaths
  // with two sources.
  auto trust = [&](const std::string& path, std::string_view source) {
    trusted.insert(path);
    r.Provenance[path].emplace_back(source);
  };

  for (const auto& name : c->Profiles) {
    auto it = profiles.find(name);
    if (it == profiles.end()) {
      return base::Fail(fmt::format("unknown profile {} (available: {})", base::Quote(name), knownNames(profiles)));
    }
    std::string source = std::string(kSourceProfilePrefix) + name;
    for (const auto& path : it->second) trust(path, source);
  }
  // These paths are taken literally, with no tilde or wildcard expansion, unlike the fleet entries
  // below.
  for (const auto& path : c->Trust) {
    trust(path, kSourceUser);
    explicit_trust.insert(path);
  }
  for (const auto& pattern : c->FleetTrust) {
    auto paths = ExpandGlob(pattern);
    if (paths.empty() && hasGlobChar(expandTilde(pattern))) {
      r.Warnings.push_back(fmt::format("trust pattern {} (fleet) matched no file on this machine; nothing installed",
                                       base::Quote(pattern)));
    }
    for (const auto& path : paths) {
      trust(path, kSourceFleet);
      explicit_trust.insert(path);
    }
  }
  std::set<std::string> untrust;
  // Runs after all grants, so it can take back what a profile added: with /a and /b from a profile
  // and /a in untrust, TrustPaths is [/b] and Untrust is [/a]. An explicit grant, fleet ones
  // included, wins instead, and the path is then left out of Untrust. Paths are compared as exact
  // text.
  for (const auto& path : c->Untrust) {
    if (explicit_trust.contains(path)) {
      r.Warnings.push_back(fmt::format(
          "path {} is in both trust and untrust; trust wins. Remove from one list to silence this warning.",
          base::Quote(path)));
      continue;
    }
    trusted.erase(path);
    r.Provenance.erase(path);
    untrust.insert(path);
  }
  r.Untrust.assign(untrust.begin(), untrust.end());
  r.TrustPaths.assign(trusted.begin(), trusted.end());
  r.Policy = c->Policy;
  r.Network = mergeNetwork(c->Network, c->FleetNetwork);

  std::set<std::string> quarantined;
  auto apply = [&](const std::string& pattern, const std::string& source) {
    auto paths = ExpandGlob(pattern);
    // Profile patterns that match nothing give no warning; those from the user or the fleet do.
    if (paths.empty() && hasGlobChar(expandTilde(pattern)) && !source.starts_with(kSourceProfilePrefix)) {
      r.Warnings.push_back(fmt::format("quarantine pattern {} ({}) matched no file on this machine; nothing installed",
                                       base::Quote(pattern), source));
    }
    for (const auto& path : paths) {
      quarantined.insert(path);
      r.QuarantineProvenance[path].push_back(source);
    }
  };
  for (const auto& name : c->QuarantineProfiles) {
    auto it = quarantine_profiles.find(name);
    if (it == quarantine_profiles.end()) {
      return base::Fail(fmt::format("unknown quarantine profile {} (available: {})", base::Quote(name),
                                    knownNames(quarantine_profiles)));
    }
    for (const auto& pattern : it->second) apply(pattern, std::string(kSourceProfilePrefix) + name);
  }
  for (const auto& pattern : c->Quarantine) apply(pattern, std::string(kSourceUser));
  for (const auto& pattern : c->FleetQuarantine) apply(pattern, std::string(kSourceFleet));
  // Applied last and by exact path, so it lifts a quarantine whichever source set it. A wildcard
  // here is not expanded.
  for (const auto& path : c->Unquarantine) {
    if (quarantined.erase(path)) r.QuarantineProvenance.erase(path);
  }
  // Counted after duplicates and lifted paths are gone, so only paths that would really be
  // installed count towards the limit.
  if (quarantined.size() > kMaxQuarantinePaths) {
    return base::Fail(fmt::format(
        "quarantine list resolves to {} paths, more than the {} the kernel's quarantine table holds (each path and "
        "its resolved link take a name of its {}): quarantine fewer files",
        quarantined.size(), kMaxQuarantinePaths, kQuarantineTableNames));
  }
  r.QuarantinePaths.assign(quarantined.begin(), quarantined.end());
  return r;
}

// The tests run in order of certainty. A scheme decides for host before the leading "/" or "~"
// decides for path. "localhost:8080" then passes as host and port, "example.com" passes by its
// dot, and "src/app.js" fails because of the slash. A bare "localhost" has neither port nor dot
// and counts as a path.
bool ValueIsHost(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty()) return false;
  if (v.find("://") != std::string_view::npos) return true;
  if (v.front() == '/' || v.front() == '~') return false;
  if (splitsAsHostPort(v)) return true;
  return v.find('.') != std::string_view::npos && v.find_first_of("/ ") == std::string_view::npos;
}

SplitValues SplitPolicyValues(const std::vector<std::string>& values) {
  SplitValues out;
  // Values are stored as given, since ValueIsHost trims only its own view, and they keep their
  // order within each list.
  for (const auto& v : values) (ValueIsHost(v) ? out.hosts : out.paths).push_back(v);
  return out;
}

const std::string& UnsealSalt() {
  // Changing the label changes every host's unseal secret.
  static const std::string salt = crypto::Sha256("quorvance:config-unseal:v1");
  return salt;
}

}  // namespace quorvance::config
