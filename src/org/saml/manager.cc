/*
 * Runs a SAML service provider that turns a single sign-on login into a request waiting for an
 * administrator. Reconcile starts or stops the HTTPS listener to match the configuration and the
 * relay role, and Serve routes its requests. loginRoute records an Outstanding login and redirects
 * to the identity provider; acsRoute checks the returned assertion, spends that record and queues
 * a Pending entry; joinStatusRoute lets the device poll until the roster holds its key. Listener,
 * configuration, queue and login records are shared under mu_; where reconcile_mu_ is needed too,
 * it is taken first.
 */
#include "org/saml/manager.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "org/roster.h"

namespace quorvance::org::saml {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The dump throws when the text is not valid UTF-8, which can happen with error text that quotes a
// payload; a constant reply is sent then, so the caller still gets an answer.
std::string errorReply(std::string_view text) {
  try {
    return json{{"error", text}}.dump();
  } catch (...) {
    return std::string(kReplyMarshalFailed);
  }
}

// Same fallback as errorReply, for replies built in insertion order. An indent of -1 gives one
// compact line.
std::string dumpOr(const ojson& j, int indent = -1) {
  try {
    return j.dump(indent);
  } catch (...) {
    return std::string(kReplyMarshalFailed);
  }
}

// Folds ASCII case for e-mail, domain and attribute-name comparison. The cast to unsigned char
// matters: std::tolower is undefined for negative values, which plain char can hold for non-ASCII
// bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// local@domain: one "@", both sides non-empty, no white space.
bool looksLikeEmail(std::string_view v) {
  size_t at = v.find('@');
  // Rejects "@b" (at is 0) and "a@" (at + 1 equals the size); "a@b" passes with at = 1 and size 3.
  if (at == std::string_view::npos || at == 0 || at + 1 == v.size()) return false;
  if (v.find('@', at + 1) != std::string_view::npos) return false;
  return std::none_of(v.begin(), v.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Returns -1 for a character that is not a hex digit, which urlDecode turns into a failure.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space and "%2B" becomes 2 * 16 + 11 = 43, a literal plus. A cut-off or
// non-hex escape fails the whole string instead of passing through as text.
std::optional<std::string> urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: for "%4" the size is 2 and 0 + 2 >= 2 fails, while "%41" has size
      // 3 and is decoded.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Form = std::map<std::string, std::string, std::less<>>;

// The first value of each key; nullopt when an escape is malformed.
std::optional<Form> parseForm(std::string_view q, Form into = {}) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = urlDecode(part.substr(0, eq));
    // A part without "=" is a key with an empty value, so "a&b=1" gives a = "" and b = "1".
    auto v = urlDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    // emplace leaves an existing key alone; this is what makes the first value win, including over
    // values already passed in through into.
    into.emplace(std::move(*k), std::move(*v));
  }
  return into;
}

// An absent key and an empty value look the same to callers, which treat both as missing.
std::string formValue(const Form& f, std::string_view key) {
  auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

// Splits at the first "?" only: "/saml/login?token=a" gives "/saml/login" and "token=a". The query
// is still escaped and goes to parseForm.
std::pair<std::string, std::string> splitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

// Malformed input becomes an empty string, so the routes need only their length checks to refuse a
// bad key or signature.
std::string rawURL64Decode(std::string_view s) {
  auto d = base::Base64Decode(s, base::Base64::kRawUrl);
  return d ? *d : "";
}

HttpResponse text(int status, std::string body) { return {.status = status, .body = std::move(body) + "\n"}; }

// Binary fields travel as base64, since JSON strings must be UTF-8. An absent value becomes null,
// and the std::string overload below treats an empty string the same way.
ojson bytesJ(const Bytes& b) { return b ? ojson(base::Base64Encode(*b)) : ojson(nullptr); }
ojson bytesJ(const std::string& b) { return b.empty() ? ojson(nullptr) : ojson(base::Base64Encode(b)); }
// An absent list becomes null and a present but empty one becomes [], so the two remain distinct
// in the bundle.
ojson keysJ(const List<Bytes>& l) {
  if (!l) return nullptr;
  ojson a = ojson::array();
  for (const auto& k : *l) a.push_back(bytesJ(k));
  return a;
}
ojson strsJ(const List<std::string>& l) {
  if (!l) return nullptr;
  return ojson(*l);
}
// A plain vector has no absent state, so here empty is written as null, unlike a present but empty
// List.
ojson strsJ(const std::vector<std::string>& l) {
  if (l.empty()) return nullptr;
  return ojson(l);
}

// This and the following helpers build the parts of the enrollment bundle. The key spellings are
// what the bundle's reader sees, so renaming one changes the format; ordered_json keeps the fields
// in the order written here.
ojson orgJ(const Org& o) {
  return ojson{{"ID", o.id},
               {"Root", ojson{{"Keys", keysJ(o.root.keys)}, {"Threshold", o.root.threshold}}},
               {"Name", o.name},
               {"CreatedAt", o.created_at}};
}
ojson certJ(const AdminCert& c) {
  // Null unless the signature list is present; a present but empty list becomes [].
  ojson sigs = nullptr;
  if (c.sigs) {
    sigs = ojson::array();
    for (const auto& s : *c.sigs) sigs.push_back(ojson{{"Signer", bytesJ(s.signer)}, {"Sig", bytesJ(s.sig)}});
  }
  return ojson{{"ID", c.id},          {"Org", c.org},           {"Admin", bytesJ(c.admin)},
               {"Name", c.name},      {"Scope", strsJ(c.scope)}, {"IssuedAt", c.issued_at},
               {"NotAfter", c.not_after}, {"Sigs", sigs}};
}
ojson grantJ(const Grant& g) {
  return ojson{{"ID", g.id},
               {"Org", g.org},
               {"Subject", keysJ(g.subject)},
               {"Team", g.team},
               {"Role", g.role},
               {"Resources", strsJ(g.resources)},
               {"Assurance", g.assurance},
               {"IssuedAt", g.issued_at},
               {"NotAfter", g.not_after},
               {"IssuedBy", bytesJ(g.issued_by)},
               {"Sig", bytesJ(g.sig)}};
}
ojson memberJ(const Member& m) {
  return ojson{{"ID", m.id},
               {"Name", m.name},
               {"Email", m.email},
               {"Keys", keysJ(m.keys)},
               {"Transport", bytesJ(m.transport)},
               {"UpdatedAt", m.updated_at},
               {"UpdatedBy", bytesJ(m.updated_by)},
               {"Sig", bytesJ(m.sig)}};
}
ojson teamJ(const Team& t) {
  return ojson{{"ID", t.id},
               {"Name", t.name},
               {"Members", strsJ(t.members)},
               {"UpdatedAt", t.updated_at},
               {"UpdatedBy", bytesJ(t.updated_by)},
               {"Sig", bytesJ(t.sig)}};
}
ojson machineJ(const Machine& m) {
  return ojson{{"Label", m.label},
               {"Name", m.name},
               {"Key", bytesJ(m.key)},
               {"Addr", m.addr},
               {"RelayURL", m.relay_url},
               {"RelayCert", bytesJ(m.relay_cert)},
               {"RelayLeader", m.relay_leader},
               {"VaultURL", m.vault_url},
               {"InferenceModels", strsJ(m.inference_models)},
               {"CompanionInference", strsJ(m.companion_inference)},
               {"InferencePool", strsJ(m.inference_pool)},
               {"InferenceName", m.inference_name},
               {"Pending", m.pending},
               {"UpdatedAt", m.updated_at},
               {"UpdatedBy", bytesJ(m.updated_by)},
               {"Sig", bytesJ(m.sig)}};
}

// Serves both the queue file and the HandlePending reply. Empty optional fields are left out, and
// pendingFromJ restores them as defaults, so a key added here needs its counterpart there.
json pendingJ(const Pending& p) {
  json j{{"email", p.email}, {"name", p.name}, {"nameID", p.name_id}, {"at", p.at}};
  if (p.keyed) j["keyed"] = true;
  if (!p.token.empty()) j["token"] = p.token;
  if (!p.sign_key.empty()) j["signKey"] = base::Base64Encode(p.sign_key);
  if (!p.xport_key.empty()) j["xportKey"] = base::Base64Encode(p.xport_key);
  return j;
}

// A missing field takes its default, while a field of the wrong type makes value() throw and
// yields nullopt. Keys that are not valid base64 also reject the entry.
std::optional<Pending> pendingFromJ(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Pending p;
  try {
    p.email = j.value("email", "");
    p.name = j.value("name", "");
    p.name_id = j.value("nameID", "");
    p.at = j.value("at", int64_t{0});
    p.keyed = j.value("keyed", false);
    p.token = j.value("token", "");
    auto sk = base::Base64Decode(j.value("signKey", ""));
    auto xk = base::Base64Decode(j.value("xportKey", ""));
    if (!sk || !xk) return std::nullopt;
    p.sign_key = *sk;
    p.xport_key = *xk;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return p;
}

// Equal without regard to letter case.
bool sameEmail(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The value of the cookie name in a Cookie header; "" when absent.
std::string cookieValue(std::string_view header, std::string_view name) {
  // Walks the "; "-separated pairs and strips leading spaces from each. The name must match
  // exactly, and the first match wins: for "a=1; b=2" the name "b" returns "2".
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return "";
}

// The identity provider posts the assertion from its own site, so the
// cookie must travel on a cross-site POST (SameSite=None, hence Secure); it
// goes to the assertion route only and is unreadable by scripts.
std::string loginCookie(std::string_view request_id, std::string_view value, int64_t max_age) {
  // The request id is part of the cookie's name, so several logins open in one browser do not
  // overwrite each other's cookie. acsRoute clears one by sending the same name and path with an
  // empty value and a Max-Age of 0.
  return fmt::format("{}{}={}; Path=/saml/acs; Max-Age={}; HttpOnly; Secure; SameSite=None", kLoginCookiePrefix,
                     request_id, value, max_age);
}

}  // namespace

// The first 16 hex digits of the SHA-256, that is 64 bits: short enough for a person to compare.
// The sign-in page and the administrator's queue must both use this function, or the two displays
// would not match.
std::string KeyFingerprint(std::string_view sign_key) { return crypto::Sha256Hex(sign_key).substr(0, 16); }

std::string Config::Base() const {
  std::string b = acs_base_url;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Fields that are absent or null keep the defaults of Config, and unknown keys are ignored. Text
// that does not parse, a top level other than an object, or a field of the wrong type fails the
// whole decode, so no half-read configuration is returned.
base::Result<Config> DecodeConfig(std::string_view text) {
  Config c;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return base::Fail("not a JSON object");
    auto str = [&](const char* k, std::string& out) {
      auto it = j.find(k);
      if (it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) c.enabled = it->get<bool>();
    str("entityID", c.entity_id);
    str("acsBaseURL", c.acs_base_url);
    str("listenAddr", c.listen_addr);
    str("idpMetadataXML", c.idp_metadata_xml);
    str("defaultRole", c.default_role);
    if (auto it = j.find("allowedDomains"); it != j.end() && !it->is_null()) {
      c.allowed_domains = it->get<std::vector<std::string>>();
    }
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
  return c;
}

// Written in the form DecodeConfig reads. The two optional fields are omitted when empty, and
// invalid UTF-8 is replaced instead of throwing, so the dump needs no catch.
std::string EncodeConfig(const Config& c) {
  ojson j{{"enabled", c.enabled},
          {"entityID", c.entity_id},
          {"acsBaseURL", c.acs_base_url},
          {"listenAddr", c.listen_addr},
          {"idpMetadataXML", c.idp_metadata_xml}};
  if (!c.allowed_domains.empty()) j["allowedDomains"] = c.allowed_domains;
  if (!c.default_role.empty()) j["defaultRole"] = c.default_role;
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// Picks e-mail and display name from attributes whose names vary between identity providers. Only
// the first value of an attribute counts, and the first attribute that fits wins. Without an
// e-mail attribute, a NameID that looks like an address is used; without a name, the e-mail stands
// in. The e-mail may still be empty, which acsRoute refuses.
Identity AssertionIdentity(const Assertion& a) {
  Identity id{.name_id = a.name_id};
  bool have_email = false, have_name = false;
  for (const auto& at : a.attributes) {
    if (at.values.empty() || at.values.front().empty()) continue;
    // Name and friendly name are joined with a space so that one search covers both. An attribute
    // named "cn" without a friendly name becomes "cn ", which explains the trailing space in the
    // test below; a friendly name "cn" is found as " cn".
    std::string t = lower(at.name + " " + at.friendly_name);
    const std::string& v = at.values.front();
    if (!have_email && t.find("email") != std::string::npos) {
      // "email_verified" = "true" is not an address: keep walking.
      if (looksLikeEmail(v)) {
        id.email = v;
        have_email = true;
      }
      // Anything with "email" in its name stops here even when its value is no address, so it can
      // never be taken for the person's name.
      continue;
    }
    if (!have_name && (t.find("displayname") != std::string::npos || t.find("givenname") != std::string::npos ||
                       t.find("/name") != std::string::npos || t == "cn " || t.find(" cn") != std::string::npos)) {
      id.name = v;
      have_name = true;
    }
  }
  if (!have_email && looksLikeEmail(a.name_id)) id.email = a.name_id;
  if (!have_name) id.name = id.email;
  return id;
}

// The first non-empty request id, or "" for a login that the identity provider started by itself.
std::string AssertionInResponseTo(const Assertion& a) {
  for (const auto& r : a.in_response_to) {
    if (!r.empty()) return r;
  }
  return "";
}

// Builds what a newly approved device needs to know about the organization: all admin
// certificates, but only the grants that name one of this member's keys, the teams that list the
// member, and the member's own record. Fails only when a field cannot be written as JSON, such as
// a name that is not UTF-8.
base::Result<std::string> AssembleEnrollBundle(const RosterViews& v, const Member& m) {
  const Roster& r = v.roster();
  ojson grants = ojson::array();
  for (const auto& g : Items(r.grants)) {
    for (const auto& sk : Items(g.subject)) {
      for (const auto& mk : Items(m.keys)) {
        // Absent keys are skipped on both sides, so a missing key in a grant cannot match a
        // missing key of the member.
        if (sk && mk && *sk == *mk) grants.push_back(grantJ(g));
      }
    }
  }
  ojson teams = ojson::array();
  for (const auto& t : Items(r.teams)) {
    for (const auto& id : Items(t.members)) {
      if (id == m.id) teams.push_back(teamJ(t));
    }
  }
  ojson admins = ojson::array();
  for (const auto& c : Items(r.admins)) admins.push_back(certJ(c));
  // Stays null when the roster names no relay; otherwise the array holds that one machine.
  ojson machines = nullptr;
  if (auto relay = OrgRelay(v)) machines = ojson::array({machineJ(*relay)});
  ojson b{{"org", orgJ(r.org)},       {"admins", admins},     {"grants", grants},
          {"members", ojson::array({memberJ(m)})}, {"teams", teams}, {"machines", machines},
          {"sealMethods", ojson::array({"key", "pin"})}};
  try {
    return b.dump();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("bundle: {}", e.what()));
  }
}

// The worker runs queued tasks one at a time, so configuration pushes and reconciles posted here
// take effect in the order they were queued. It ends when Stop closes work_ and Recv returns
// nothing.
Manager::Manager(const base::Context& ctx, ManagerOptions o) : o_(std::move(o)), ctx_(ctx) {
  worker_ = std::jthread([this] {
    while (auto fn = work_.Recv(base::Context::Background())) (*fn)();
  });
}

Manager::~Manager() { Stop(); }

std::string Manager::file(std::string_view name) const { return base::JoinPath(o_.state_dir, name); }
// The clock can be replaced through the options; expiry checks in this class go through here so
// that they all follow the same clock.
int64_t Manager::now() const { return o_.now ? o_.now() : base::UnixSeconds(base::Now()); }

// Sets the raw key that IsRelayLeader compares with the relay's. Until it is set, only host_port
// can make this machine the leader.
void Manager::SetIdentity(std::string public_key) {
  std::lock_guard lock(mu_);
  own_key_ = std::move(public_key);
}

// Runs once; later calls do nothing. The queue is closed and the worker joined first, so no queued
// task can start a listener after the one here is taken down. Must not be called from a task on
// the worker, which would then join itself.
void Manager::Stop() {
  std::call_once(stop_once_, [this] {
    work_.Close();
    if (worker_.joinable()) worker_.join();
    std::lock_guard rl(reconcile_mu_);
    std::unique_ptr<HttpsServer> old;
    {
      std::lock_guard lock(mu_);
      old = stopLocked();
    }
    // Shut down after mu_ is released, because requests still in progress may need that lock to
    // finish.
    retire(std::move(old));
  });
}

// Call before the first reconcile and before the queue is changed: the queue is saved as a whole,
// so a save before loading would replace the stored entries. A missing or undecodable
// configuration leaves cfg_ as it was, while the pending queue is loaded in either case.
void Manager::LoadConfig() {
  loadPending();
  auto data = base::ReadFile(file(kConfigFile));
  if (!data) return;
  auto c = DecodeConfig(*data);
  if (!c) return;
  std::lock_guard lock(mu_);
  cfg_ = std::move(*c);
}

// A missing file is normal and leaves the queue empty. One bad entry makes the whole file count as
// unreadable, so the queue is restored completely or not at all.
void Manager::loadPending() {
  std::string path = file(kPendingFile);
  auto data = base::ReadFile(path);
  if (!data) return;
  std::vector<Pending> list;
  bool ok = true;
  try {
    json j = json::parse(*data);
    if (!j.is_array()) ok = false;
    // When the top level is not an array, an empty one is walked instead, and the failure is
    // handled below with the other cases.
    for (const auto& e : ok ? j : json::array()) {
      auto p = pendingFromJ(e);
      if (!p) {
        ok = false;
        break;
      }
      list.push_back(std::move(*p));
    }
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok) {
    // Kept aside rather than overwritten by the next save.
    std::string aside = fmt::format("{}.corrupt-{}", path, now());
    // A rename keeps the content for inspection under a name that carries the time, so a later
    // incident does not normally replace an earlier copy.
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      o_.log.Warn("saml pending queue unreadable; set aside, starting empty", {{"path", aside}});
    } else {
      o_.log.Warn("saml pending queue unreadable; starting empty", {{"path", path}});
    }
    list.clear();
  }
  std::lock_guard lock(mu_);
  pending_ = std::move(list);
}

// Writes the whole queue; the caller holds mu_, so the file matches the memory at that moment.
// Mode 0600 because the entries hold e-mail addresses and join tokens. If an entry cannot be
// written as JSON, the previous file stays in place.
void Manager::savePendingLocked() {
  json a = json::array();
  for (const auto& p : pending_) a.push_back(pendingJ(p));
  std::string text;
  try {
    text = a.dump();
  } catch (...) {
    return;
  }
  // A write failure keeps the queue in memory until the next save.
  (void)base::WriteFileAtomic(file(kPendingFile), text, 0600);
}

// Queues a login for approval. Suppose an e-mail has one request with key A: a login with key A
// replaces it, while key B is added beside it until max_pending_per_email is reached and is
// refused after that. A login without a key can replace only a request without a key, never a
// device's.
base::Status Manager::AddPending(Pending p) {
  std::lock_guard lock(mu_);
  // A later login must not take over the request of another device: only a
  // request holding no key, or the same key, is replaced.
  size_t same_email = 0;
  auto slot = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!sameEmail(it->email, p.email)) continue;
    ++same_email;
    // The first replaceable entry is kept as the slot, but the loop goes on. The count of entries
    // under this e-mail matters only if no slot is found, as a replacement does not lengthen the
    // queue.
    if (slot == pending_.end() && (it->sign_key.empty() || it->sign_key == p.sign_key)) slot = it;
  }
  if (slot != pending_.end()) {
    *slot = std::move(p);
  } else if (same_email >= o_.max_pending_per_email) {
    return base::Fail("too many devices are waiting for approval under this e-mail");
  } else {
    pending_.push_back(std::move(p));
  }
  savePendingLocked();
  return {};
}

// Returns a copy, so callers can walk it without holding mu_.
std::vector<Pending> Manager::PendingList() {
  std::lock_guard lock(mu_);
  return pending_;
}

// Removes all requests of this e-mail, whichever device they came from, and compares without
// regard to case. It grants nothing: approval shows only once the roster holds the device's key,
// as GetJoinStatus checks.
void Manager::ResolvePending(std::string_view email) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Pending& p) { return sameEmail(p.email, email); });
  savePendingLocked();
}

bool Manager::EmailAllowed(std::string_view email) {
  std::lock_guard lock(mu_);
  if (!cfg_ || cfg_->allowed_domains.empty()) return true;
  size_t at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string domain = lower(email.substr(at + 1));
  for (const auto& d : cfg_->allowed_domains) {
    if (lower(trimSpace(d)) == domain) return true;
  }
  return false;
}

// True when host_port reports a value, or when the roster's relay carries this machine's key. A
// roster that is absent or cannot be read counts as not leading, and Reconcile then takes the
// listener down. Takes mu_ itself, so call it without that lock.
bool Manager::IsRelayLeader() {
  if (o_.host_port && o_.host_port()) return true;
  std::string own;
  {
    std::lock_guard lock(mu_);
    own = own_key_;
  }
  if (!o_.roster) return false;
  auto v = o_.roster->Views();
  if (!v) return false;
  auto relay = OrgRelay(**v);
  // The length check keeps an own key that is still empty from matching an empty relay key.
  return relay && relay->key && relay->key->size() == 32 && *relay->key == own;
}

bool Manager::Running() {
  std::lock_guard lock(mu_);
  return srv_ != nullptr;
}

// The port actually bound, which matters when the address asks for port 0; returns 0 while nothing
// is listening.
uint16_t Manager::Port() {
  std::lock_guard lock(mu_);
  return srv_ ? srv_->Port() : 0;
}

// For callers that must not wait: the work is queued, and when the queue is full it is dropped
// with a warning, so nothing is retried until the next call.
void Manager::ReconcileAsync() {
  if (!work_.TrySend([this] { Reconcile(); })) o_.log.Warn("saml reconcile dropped: busy");
}

// Brings the listener in line with the configuration: it runs only when enabled and on the relay
// leader. reconcile_mu_ is held throughout, because mu_ is released several times in between and a
// second run could otherwise start a listener in one of those gaps.
void Manager::Reconcile() {
  std::lock_guard rl(reconcile_mu_);
  std::optional<Config> c;
  {
    std::lock_guard lock(mu_);
    c = cfg_;
  }
  std::unique_ptr<HttpsServer> old;
  if (!c || !c->enabled || !IsRelayLeader()) {
    {
      std::lock_guard lock(mu_);
      old = stopLocked();
    }
    retire(std::move(old));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (srv_ && addr_ == c->listen_addr) return;
    // The old listener goes down before the new one starts, since two different addresses can
    // share a port and the second bind would fail.
    old = stopLocked();
  }
  // Shut down without the lock: its requests may be waiting for it.
  retire(std::move(old));
  std::lock_guard lock(mu_);
  // A failed start is only logged. Running then reports false, and the next Reconcile tries again.
  if (auto s = startLocked(*c); !s) {
    o_.log.Warn("saml SP listener start failed", {{"addr", c->listen_addr}, base::ErrAttr(s.error())});
  }
}

// Needs mu_ held, like the other methods with this ending. Moving srv_ out leaves it null, so
// Running and Port report a stopped listener at once, while the caller shuts the server down after
// releasing the lock. Requests that already copied sp_ keep their copy alive.
std::unique_ptr<HttpsServer> Manager::stopLocked() {
  addr_.clear();
  sp_.reset();
  return std::move(srv_);
}

// Accepts null, so callers need not check whether a listener was running. Must be called without
// mu_, since the routes of requests still in progress take it.
void Manager::retire(std::unique_ptr<HttpsServer> srv) {
  if (srv) srv->Shutdown(std::chrono::seconds(2));
}

// Reuses the stored pair across restarts, so a certificate already given to an identity provider
// keeps matching. If either file is missing or empty, both halves are made anew, because a
// certificate is of no use without its own key.
base::Result<std::pair<std::string, std::string>> Manager::loadOrCreateKeypair() {
  auto cert = base::ReadFile(file(kCertFile));
  auto key = base::ReadFile(file(kKeyFile));
  if (cert && key && !cert->empty() && !key->empty()) return std::pair{*cert, *key};
  auto pair = NewSPKeypair();
  if (!pair) return base::Fail(pair.error());
  if (auto s = base::WriteFileAtomic(file(kCertFile), pair->first, 0600); !s) return base::Fail(s.error());
  if (auto s = base::WriteFileAtomic(file(kKeyFile), pair->second, 0600); !s) return base::Fail(s.error());
  return pair;
}

// Checks everything the service provider needs before a listener is opened: key pair, identity
// provider metadata and assertion URL. It may create the key files on first use, but it touches no
// shared state, so HandleConfigPush can call it without a lock.
base::Result<Manager::SP> Manager::buildSP(const Config& c) {
  auto pair = loadOrCreateKeypair();
  if (!pair) return base::Fail(pair.error());
  {
    // The OpenSSL objects serve only as a check that the PEM text parses and the key is RSA; they
    // are freed at the end of this block, and SP keeps the PEM strings. BIO_new_mem_buf does not
    // copy its input, so pair must outlive the BIOs.
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(
        BIO_new_mem_buf(pair->second.data(), static_cast<int>(pair->second.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(
        BIO_new_mem_buf(pair->first.data(), static_cast<int>(pair->first.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)
                                                        : nullptr,
                                                     X509_free);
    if (!key) return base::Fail("tls: failed to parse private key");
    if (!cert) return base::Fail("x509: failed to parse certificate");
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return base::Fail("sp key is not RSA");
  }
  auto idp = ParseIDPMetadata(c.idp_metadata_xml);
  if (!idp) return base::Wrap(idp.error(), "idp metadata");
  std::string acs = c.ACSURL();
  if (acs.rfind("https://", 0) != 0 && acs.rfind("http://", 0) != 0) {
    return base::Fail(fmt::format("acs url: parse {:?}: missing scheme", acs));
  }
  SP sp;
  // Without a configured entity id the metadata URL serves as the name. loginRoute and acsRoute
  // both work from this same info, so requests and audience checks agree on it.
  sp.info = SPInfo{.entity_id = c.entity_id.empty() ? c.MetadataURL() : c.entity_id,
                   .acs_url = acs,
                   .cert_pem = pair->first,
                   .key_pem = pair->second};
  sp.idp = std::move(*idp);
  return sp;
}

// Called with mu_ held and after stopLocked. A request may arrive as soon as the server starts,
// before sp_ is set; the routes read sp_ under mu_, so they wait until this method is done. On
// failure srv_, addr_ and sp_ stay cleared.
base::Status Manager::startLocked(const Config& c) {
  auto sp = buildSP(c);
  if (!sp) return base::Fail(sp.error());
  // Shared and const: a request copies the pointer under the lock and then works without it, even
  // if the listener is replaced meanwhile.
  auto shared = std::make_shared<const SP>(std::move(*sp));
  auto srv = HttpsServer::Start(c.listen_addr, shared->info.cert_pem, shared->info.key_pem,
                                [this](const HttpRequest& r) { return Serve(r); }, o_.limits);
  if (!srv) return base::Fail(srv.error());
  srv_ = std::move(*srv);
  addr_ = c.listen_addr;
  sp_ = shared;
  o_.log.Info("saml SP listening", {{"addr", c.listen_addr}, {"acs", shared->info.acs_url}});
  return {};
}

// Stores a started login in five indexes: by request, token, age, client and key. Expired records
// go first, so that they neither block a token nor count toward a limit. Fails only when the token
// already belongs to another device; being over a limit evicts older logins instead.
base::Status Manager::addOutstanding(Outstanding rec) {
  std::lock_guard lock(mu_);
  gcOutstandingLocked();
  // The join status is answered under the key the token's login holds; a
  // login by another device must not swap it.
  if (auto it = out_by_tok_.find(rec.token); it != out_by_tok_.end() && it->second->sign_key != rec.sign_key) {
    return base::Fail("this join token belongs to another device");
  }
  // The outstanding record is gone once the login succeeds, so the token's owner must also be
  // looked up among the pending requests.
  for (const auto& p : pending_) {
    if (p.keyed && p.token == rec.token && p.sign_key != rec.sign_key) {
      return base::Fail("this join token belongs to another device");
    }
  }
  if (auto it = out_by_req_.find(rec.request_id); it != out_by_req_.end()) dropOutstandingLocked(it->second);
  // Every login is unauthenticated until its assertion comes back, so the
  // oldest give way: first the client's own, then the key's, then anyone's.
  // One client or one key cannot hold more than its share, and a new login
  // is always taken.
  auto makeRoom = [this](auto& index, const std::string& k, size_t cap) {
    // With a cap of 2 and [A, B] listed, a new C drops A and the list ends as [B, C]. The index is
    // searched again after each drop, because removing the last record of a key erases its entry
    // and invalidates the iterator. A cap of 0 acts as 1.
    for (auto it = index.find(k); it != index.end() && it->second.size() >= std::max<size_t>(cap, 1);
         it = index.find(k)) {
      dropOutstandingLocked(it->second.front());
    }
  };
  makeRoom(out_by_client_, rec.client, o_.max_outstanding_per_client);
  makeRoom(out_by_key_, rec.sign_key, o_.max_outstanding_per_key);
  // The age index starts with the earliest expiry. loginRoute gives each record the same lifetime,
  // so that is also the oldest login.
  while (!out_by_age_.empty() && out_by_age_.size() >= std::max<size_t>(o_.max_outstanding, 1)) {
    dropOutstandingLocked(out_by_age_.begin()->second);
  }
  // Expiry counts in whole seconds, so logins of the same second would collide in the age index;
  // the sequence number keeps their keys apart and in order.
  rec.seq = ++out_seq_;
  auto p = std::make_shared<Outstanding>(std::move(rec));
  out_by_req_[p->request_id] = p;
  // A second login of the same device takes over the token here, while the first record stays
  // reachable by its request id until it is used, expires or is evicted.
  out_by_tok_[p->token] = p;
  out_by_age_[{p->expires, p->seq}] = p;
  out_by_client_[p->client].push_back(p);
  out_by_key_[p->sign_key].push_back(p);
  return {};
}

// Removes a record from all five indexes. The pointer is taken by value on purpose: callers pass
// an element of the very containers changed here, and a reference would dangle once that element
// is erased.
void Manager::dropOutstandingLocked(std::shared_ptr<Outstanding> rec) {
  if (auto it = out_by_req_.find(rec->request_id); it != out_by_req_.end() && it->second == rec) out_by_req_.erase(it);
  // Erased only if the token still leads to this record. After a repeated login it points to the
  // newer one, which must survive the removal of the older.
  if (auto it = out_by_tok_.find(rec->token); it != out_by_tok_.end() && it->second == rec) out_by_tok_.erase(it);
  out_by_age_.erase({rec->expires, rec->seq});
  auto unlist = [&](auto& index, const std::string& k) {
    auto it = index.find(k);
    if (it == index.end()) return;
    std::erase(it->second, rec);
    // Empty lists are erased, so the indexes do not grow with every client ever seen, and
    // addOutstanding may call front() on any list it finds.
    if (it->second.empty()) index.erase(it);
  };
  unlist(out_by_client_, rec->client);
  unlist(out_by_key_, rec->sign_key);
}

// Stops at the first record still valid, as the index is sorted by expiry. The comparison is
// strict: a record expiring at 1000 is kept at 1000 and dropped at 1001, the same limit
// consumeOutstanding applies.
void Manager::gcOutstandingLocked() {
  int64_t t = now();
  while (!out_by_age_.empty() && out_by_age_.begin()->first.first < t) {
    dropOutstandingLocked(out_by_age_.begin()->second);
  }
}

// Finds and removes in one step under mu_, so of two responses to the same request only one gets
// the record. Returns a copy, or nullopt when the id is unknown or expired.
std::optional<Outstanding> Manager::consumeOutstanding(std::string_view request_id) {
  std::lock_guard lock(mu_);
  auto it = out_by_req_.find(request_id);
  if (it == out_by_req_.end() || it->second->expires < now()) return std::nullopt;
  auto rec = it->second;
  dropOutstandingLocked(rec);
  return *rec;
}

// Accepts each assertion id once. Must run after ParseResponse has accepted the assertion, so that
// rejected input cannot fill the record.
base::Status Manager::consumeAssertion(const Assertion& a) {
  std::lock_guard lock(mu_);
  int64_t t = now();
  // Ids are remembered for kClockSkewSeconds beyond the assertion's own end, so one that is still
  // accepted thanks to the clock tolerance is also still recognized as a replay.
  std::erase_if(consumed_, [&](const auto& kv) { return kv.second + kClockSkewSeconds < t; });
  if (consumed_.contains(a.id)) return base::Fail("saml ACS: assertion replayed");
  // Refused rather than forgotten: forgetting would let a replay through.
  if (consumed_.size() >= o_.max_consumed) return base::Fail("saml ACS: replay record full");
  consumed_[a.id] = a.not_on_or_after;
  return {};
}

// Finds the device key bound to a join token, first among logins in progress and then among those
// waiting for approval. Returns "" when neither knows the token, for instance after ResolvePending
// removed the request.
std::string Manager::signKeyForToken(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = out_by_tok_.find(token); it != out_by_tok_.end()) return it->second->sign_key;
  for (const auto& p : pending_) {
    if (p.keyed && p.token == token) return p.sign_key;
  }
  return "";
}

// Covers the time after approval, when the token is no longer stored: the signature itself shows
// which member key made it. Tries the keys of active members in order of member id, so the result
// does not depend on the roster's order.
std::string Manager::activeMemberKeyForSig(std::string_view token, std::string_view sig) {
  if (!o_.roster) return "";
  auto v = o_.roster->Views();
  if (!v) return "";
  auto members = ActiveMembers(**v);
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  for (const auto& m : members) {
    for (const auto& k : Items(m.keys)) {
      if (k && k->size() == 32 && crypto::Ed25519Verify(*k, token, sig)) return *k;
    }
  }
  return "";
}

// Checks the furthest stage first: a member holding the key is approved even if its request is
// still queued. After that come verified (queued for approval), waiting (the login is still open)
// and expired, which also covers unknown tokens. The caller must already have checked that the
// requester holds sign_key.
JoinStatus Manager::GetJoinStatus(std::string_view token, std::string_view sign_key) {
  if (o_.roster) {
    if (auto v = o_.roster->Views()) {
      auto members = ActiveMembers(**v);
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
      for (const auto& m : members) {
        if (!ListHasKey(m.keys, sign_key)) continue;
        auto bundle = AssembleEnrollBundle(**v, m);
        // Without a bundle the device could not enroll, so the answer falls back to the stage
        // found in the queue or among the open logins.
        if (!bundle) break;
        return {.status = "approved", .email = m.email, .name = m.name, .bundle = *bundle};
      }
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& p : pending_) {
    if (p.keyed && p.token == token) return {.status = "verified", .email = p.email, .name = p.name};
  }
  if (out_by_tok_.contains(token)) return {.status = "waiting"};
  return {.status = "expired"};
}

// Called by the HTTPS server for each request. Paths must match exactly, after the query is cut
// off; the routes parse the query themselves from the target.
HttpResponse Manager::Serve(const HttpRequest& r) {
  auto [path, query] = splitTarget(r.target);
  if (path == "/saml/metadata") return metadataRoute();
  if (path == "/saml/login") return loginRoute(r);
  if (path == "/saml/acs") return acsRoute(r);
  if (path == "/saml/join/status") return joinStatusRoute(r);
  return text(404, "404 page not found");
}

// The lock covers only the copy of sp_; the XML is built outside it.
HttpResponse Manager::metadataRoute() {
  std::shared_ptr<const SP> sp;
  {
    std::lock_guard lock(mu_);
    sp = sp_;
  }
  if (!sp) return text(500, "metadata");
  auto md = SPMetadataXML(sp->info);
  if (!md) return text(500, "metadata");
  return {.status = 200, .content_type = "application/samlmetadata+xml", .body = *md};
}

// Starts a keyed join: checks the device's parameters, records the login and redirects the browser
// to the identity provider. Nothing is stored until the redirect request has been built, so a
// failure there leaves no record behind.
HttpResponse Manager::loginRoute(const HttpRequest& r) {
  auto q = parseForm(splitTarget(r.target).second);
  if (!q) return text(400, "bad request");
  std::string token = formValue(*q, "token");
  std::string sign_key = rawURL64Decode(formValue(*q, "signkey"));
  std::string xport_key = rawURL64Decode(formValue(*q, "xportkey"));
  if (token.size() > 256 || xport_key.size() > 64) return text(400, "token or key too long");
  // An Ed25519 public key is 32 bytes. A signkey that is not valid base64 decodes to "" and is
  // refused here as well.
  if (token.empty() || sign_key.size() != 32) return text(400, "token + signkey required");
  std::shared_ptr<const SP> sp;
  {
    std::lock_guard lock(mu_);
    sp = sp_;
  }
  if (!sp) return text(500, "sso unavailable");
  // A keyed join always asks the identity provider to authenticate the
  // person again ("force" is not honoured): a live session there would
  // otherwise answer silently for whoever opened the link.
  auto req = MakeRedirectRequest(sp->info, sp->idp, /*force_authn=*/true, token, now());
  if (!req) {
    o_.log.Warn("saml login: make request failed", {base::ErrAttr(req.error())});
    return text(500, "sso unavailable");
  }
  // 32 random bytes give 43 base64url characters, all of which may stand in a cookie without
  // quoting. acsRoute demands this value back from the browser.
  std::string cookie = base::Base64Encode(crypto::RandomBytes(32), base::Base64::kRawUrl);
  if (auto s = addOutstanding({.request_id = req->id,
                               .token = token,
                               .sign_key = sign_key,
                               .xport_key = xport_key,
                               .expires = now() + kOutstandingSeconds,
                               .client = r.client,
                               .cookie = cookie});
      !s) {
    // addOutstanding refuses only a token held by another device, hence a conflict status.
    return text(409, s.error().message());
  }
  return {.status = 302,
          .content_type = "text/html; charset=utf-8",
          .body = "",
          .location = req->url,
          .set_cookie = loginCookie(req->id, cookie, kOutstandingSeconds)};
}

// Receives the identity provider's answer. The order matters: the assertion is verified, marked as
// used, checked for e-mail and domain, and only then is the login it answers spent. With a
// matching login the request is queued under that device's key; without one it is queued with the
// person's details only.
HttpResponse Manager::acsRoute(const HttpRequest& r) {
  auto form = parseForm(splitTarget(r.target).second);
  if (form && r.content_type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    auto body = parseForm(r.body);
    if (body) {
      // The body's values come before the query's.
      for (auto& [k, v] : *form) body->emplace(k, v);
    }
    // If the body does not parse, form becomes empty here and the request ends in a 400, even when
    // the query was fine.
    form = body;
  }
  if (!form) return text(400, "bad request");
  std::shared_ptr<const SP> sp;
  {
    std::lock_guard lock(mu_);
    sp = sp_;
  }
  if (!sp) return text(403, "invalid SAML assertion");
  auto a = ParseResponse(formValue(*form, "SAMLResponse"), ResponseCheck{.entity_id = sp->info.entity_id,
                                                                         .acs_url = sp->info.acs_url,
                                                                         .idp = sp->idp,
                                                                         .now = now()});
  if (!a) {
    // The two kinds of failure differ only in the log; the client sees the same reply for both.
    if (a.error().Is(kErrInvalidResponse)) {
      o_.log.Warn("saml ACS: assertion rejected", {base::ErrAttr(a.error())});
    } else {
      o_.log.Warn("saml ACS: parse failed", {base::ErrAttr(a.error())});
    }
    return text(403, "invalid SAML assertion");
  }
  // Marked as used before the checks below, so an assertion refused there cannot be sent a second
  // time either.
  if (auto s = consumeAssertion(*a); !s) {
    o_.log.Warn(s.error().message(), {{"assertion", a->id}});
    return text(403, "invalid SAML assertion");
  }
  Identity id = AssertionIdentity(*a);
  if (id.email.empty()) {
    o_.log.Warn("saml ACS: assertion carries no email — can't enroll", {{"nameID", id.name_id}});
    return text(422, "the assertion has no email attribute; SSO enrollment needs one");
  }
  if (!EmailAllowed(id.email)) {
    o_.log.Warn("saml ACS: email domain not in the allowlist", {{"email", id.email}});
    return text(403, "your email domain is not permitted for SSO enrollment");
  }
  std::string req_id = AssertionInResponseTo(*a);
  std::optional<Outstanding> rec;
  // An id that is unknown, expired or already spent leaves rec empty, and the request continues
  // below as one without a device key.
  if (!req_id.empty()) rec = consumeOutstanding(req_id);
  if (rec) {
    // The login is spent either way; its cookie is cleared.
    std::string clear = loginCookie(rec->request_id, "", 0);
    // Only the browser that opened the login carries its cookie: a link
    // to someone else's login, opened in a browser with a live identity
    // provider session, must not attach that person to the other device.
    std::string presented = cookieValue(r.cookie, std::string(kLoginCookiePrefix) + rec->request_id);
    if (presented.empty() || !crypto::ConstantTimeEqual(presented, rec->cookie)) {
      o_.log.Warn("saml ACS: login opened in another browser", {{"email", id.email}});
      HttpResponse out = text(403, "this sign-in was not started in this browser; start again from your device");
      out.set_cookie = clear;
      return out;
    }
    std::string relay = formValue(*form, "RelayState");
    // An absent RelayState is accepted, since the request id already ties the answer to the login;
    // one that is present must equal the token.
    if (!relay.empty() && relay != rec->token) {
      o_.log.Warn("saml ACS: RelayState/InResponseTo mismatch", {{"email", id.email}});
      HttpResponse out = text(403, "correlation mismatch");
      out.set_cookie = clear;
      return out;
    }
    if (auto s = AddPending({.email = id.email,
                             .name = id.name,
                             .name_id = id.name_id,
                             .at = now(),
                             .keyed = true,
                             .token = rec->token,
                             .sign_key = rec->sign_key,
                             .xport_key = rec->xport_key});
        !s) {
      // Reached when too many other devices wait under this e-mail. The login is spent, so the
      // person has to start again once the queue has room.
      o_.log.Warn("saml ACS: enrollment refused", {{"email", id.email}, base::ErrAttr(s.error())});
      HttpResponse out = text(429, s.error().message() + "; ask your org admin");
      out.set_cookie = clear;
      return out;
    }
    o_.log.Info("saml ACS: keyed SSO join (pending admin approval)",
                {{"email", id.email}, {"name", id.name}, {"device", KeyFingerprint(rec->sign_key)}});
    // The device key lets the person compare this login with the device
    // that started it, and the administrator with the queue.
    return {.status = 200,
            .body = fmt::format("Signed in as {}.\nYour device is registered. Waiting for your org admin to "
                                "approve.\nDevice key: {}\n",
                                id.email, KeyFingerprint(rec->sign_key)),
            .set_cookie = clear};
  }
  if (auto s = AddPending({.email = id.email, .name = id.name, .name_id = id.name_id, .at = now()}); !s) {
    o_.log.Warn("saml ACS: enrollment refused", {{"email", id.email}, base::ErrAttr(s.error())});
    return text(429, s.error().message() + "; ask your org admin");
  }
  o_.log.Info("saml ACS: enrollment requested (pending admin approval)", {{"email", id.email}, {"name", id.name}});
  return {.status = 200,
          .body = fmt::format("Signed in as {}.\nYour enrollment request has been sent to an org admin for approval.\n",
                              id.email)};
}

// Polled by the device, which proves itself with an Ed25519 signature over the token. The key
// comes from the login or the queue, and after approval from the roster. Polling changes nothing,
// so it can be repeated freely.
HttpResponse Manager::joinStatusRoute(const HttpRequest& r) {
  auto q = parseForm(splitTarget(r.target).second);
  if (!q) return text(400, "bad request");
  std::string token = formValue(*q, "token");
  std::string sig = rawURL64Decode(formValue(*q, "sig"));
  if (token.empty()) return text(400, "token required");
  // Ed25519 signatures are 64 bytes. A signature of another length, an unknown token and a wrong
  // signature all get the same 401, so the reply does not tell whether a token exists.
  if (sig.size() != 64) return text(401, "unauthorized");
  std::string key = signKeyForToken(token);
  if (key.size() != 32) key = activeMemberKeyForSig(token, sig);
  // The one check both sources of the key pass through; a key found by signKeyForToken has not
  // been tested against the signature until here.
  if (key.size() != 32 || !crypto::Ed25519Verify(key, token, sig)) return text(401, "unauthorized");
  JoinStatus st = GetJoinStatus(token, key);
  json j{{"status", st.status}, {"email", st.email}, {"name", st.name}};
  if (st.status == "approved") j["bundle"] = base::Base64Encode(st.bundle, base::Base64::kRawUrl);
  std::string body;
  try {
    body = j.dump();
  } catch (...) {
    body = std::string(kReplyMarshalFailed);
  }
  return {.status = 200, .content_type = "application/json", .body = body};
}

// The handlers hold this, so the table must not call them after the Manager is gone.
void Manager::RegisterOps(transport::listener::OpTable& table) {
  using transport::mux::Op;
  // Only requests are answered; a push of these ops does nothing. The
  // configuration push may stop and start the listener, so it runs on this
  // manager's task rather than on the connection's read loop.
  table.Set(Op::kSamlConfigPush, [this](const transport::listener::Request& req) {
    if (req.frame.stream_id == 0) return;
    if (!work_.TrySend([this, req] { req.Reply(HandleConfigPush(req.frame.payload)); })) {
      req.Reply(errorReply("saml busy"));
    }
  });
  // Goes through the same queue as the configuration push, so a get sent after a push reports the
  // state that push left behind.
  table.Set(Op::kSamlGet, [this](const transport::listener::Request& req) {
    if (req.frame.stream_id == 0) return;
    if (!work_.TrySend([this, req] { req.Reply(HandleGet()); })) req.Reply(errorReply("saml busy"));
  });
  table.Set(Op::kSamlPending, [this](const transport::listener::Request& req) {
    if (req.frame.stream_id != 0) req.Reply(HandlePending());
  });
  table.Set(Op::kSamlResolve, [this](const transport::listener::Request& req) {
    if (req.frame.stream_id != 0) req.Reply(HandleResolve(req.frame.payload));
  });
}

// Validates, saves, then applies. A configuration that fails a check or cannot be written changes
// neither the file nor the running state. A disabled one skips the checks, so single sign-on can
// be turned off with incomplete settings.
std::string Manager::HandleConfigPush(std::string_view payload) {
  auto c = DecodeConfig(payload);
  if (!c) return errorReply("decode saml config: " + c.error().message());
  if (c->enabled) {
    if (c->acs_base_url.empty()) return errorReply("acsBaseURL is required");
    if (c->idp_metadata_xml.empty()) return errorReply("idpMetadataXML is required");
    if (auto md = ParseIDPMetadata(c->idp_metadata_xml); !md) {
      return errorReply("idp metadata parse: " + md.error().message());
    }
  }
  if (c->listen_addr.empty()) c->listen_addr = std::string(kDefaultListenAddr);
  if (auto s = base::WriteFileAtomic(file(kConfigFile), EncodeConfig(*c), 0600); !s) {
    return errorReply(s.error().message());
  }
  {
    std::lock_guard lock(mu_);
    cfg_ = *c;
  }
  Reconcile();
  ojson out{{"ok", true}, {"leader", IsRelayLeader()}};
  if (c->enabled) {
    // Done on every machine, leader or not, so the administrator gets metadata and certificate to
    // register with the identity provider. If the build fails, the reply simply lacks spMetadata.
    if (auto sp = buildSP(*c)) {
      if (auto md = SPMetadataXML(sp->info)) out["spMetadata"] = *md;
    }
    // Read after buildSP, which creates the file on first use.
    if (auto cert = base::ReadFile(file(kCertFile))) out["spCert"] = *cert;
    out["acsURL"] = c->ACSURL();
  }
  o_.log.Info("saml SP config applied", {{"enabled", c->enabled}, {"leader", IsRelayLeader()}});
  return dumpOr(out);
}

// Reports the state without the metadata XML itself; hasIDP says whether there is any. The
// configuration fields are absent, not empty, when nothing is configured. IsRelayLeader takes mu_,
// so it is called between the two locked blocks.
std::string Manager::HandleGet() {
  std::optional<Config> c;
  bool running = false;
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    c = cfg_;
    running = srv_ != nullptr;
  }
  ojson out{{"leader", IsRelayLeader()}, {"running", running}};
  if (c) {
    out["enabled"] = c->enabled;
    out["entityID"] = c->entity_id;
    out["listenAddr"] = c->listen_addr;
    out["acsBaseURL"] = c->acs_base_url;
    out["hasIDP"] = !c->idp_metadata_xml.empty();
    out["allowedDomains"] = c->allowed_domains.empty() ? ojson(nullptr) : ojson(c->allowed_domains);
    if (!c->acs_base_url.empty()) out["acsURL"] = c->ACSURL();
  }
  {
    std::lock_guard lock(mu_);
    count = pending_.size();
  }
  out["pendingCount"] = count;
  return dumpOr(out);
}

std::string Manager::HandlePending() {
  json list = json::array();
  for (const auto& p : PendingList()) {
    json j = pendingJ(p);
    // Two requests for one e-mail hold different devices: the administrator
    // compares this with the key the person's device shows.
    if (!p.sign_key.empty()) j["signKeyFingerprint"] = KeyFingerprint(p.sign_key);
    list.push_back(std::move(j));
  }
  try {
    return json{{"pending", list}}.dump();
  } catch (...) {
    return std::string(kReplyMarshalFailed);
  }
}

std::string Manager::HandleResolve(std::string_view payload) {
  std::string email;
  try {
    json j = json::parse(payload);
    if (j.is_object() && j.contains("email") && j["email"].is_string()) email = j["email"].get<std::string>();
  } catch (const json::exception&) {
  }
  if (trimSpace(email).empty()) return errorReply("email required");
  ResolvePending(email);
  return R"({"ok":true})";
}

}  // namespace quorvance::org::saml
