/*
 * Holds this host's vault credentials and answers peers that ask to configure the broker, recover
 * its credential, or release and seal keys. Register binds each operation to a handler:
 * configuration and recovery run inline, while those that log in to the vault run as tasks through
 * spawn. A release handler decodes the payload, checks it against the roster, fetches the item,
 * writes the audit entry and only then replies; sealing writes its entry before the vault is
 * touched. The configuration is an immutable object replaced as a whole under mu_, so a running
 * request keeps the one it started with. Stop must run before the broker goes away, since tasks
 * point back to it.
 */
#include "keybroker/broker.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include "base/jsonlib.h"

#include "audit/log.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "org/access/access.h"
#include "org/roster.h"
#include "vaultclient/vaultclient.h"

namespace quorvance::keybroker {
namespace {

using json = nlohmann::json;
using transport::listener::Request;
using transport::mux::Op;

// The provider is checked against this list before it becomes part of an item name, so text from a
// request cannot select some other item.
constexpr std::array<std::string_view, 4> kProviders = {"openai", "anthropic", "google", "gemini"};
constexpr std::string_view kBadRequest = R"({"error":"bad request"})";

// Goes through the JSON writer because the text can hold quotes, for example the quoted item name
// in ReleaseItem's error.
std::string errorReply(std::string_view text) {
  base::JsonWriter w;
  w.BeginObject().Member("error", text).EndObject();
  return w.Take();
}

// The reply carries the key in clear, which is why spawn overwrites its buffer after sending.
std::string keyReply(std::string_view key) {
  base::JsonWriter w;
  w.BeginObject().Member("key", key).EndObject();
  return w.Take();
}

constexpr std::string_view kOkReply = R"({"ok":true})";
// Nothing is handed out or sealed that the audit log does not hold.
constexpr std::string_view kAuditUnwritable = "audit log cannot be written; refusing to release or seal keys unrecorded";
// A positive nice value gives way to threads at the default of 0. Linux keeps the value per thread
// and spawn passes its own thread id, so the rest of the process keeps its priority.
constexpr int kTaskNice = 10;

// A request object, bounded before it is parsed.
std::optional<json> decodeRequest(std::string_view payload) {
  // Both limits are applied to the raw text, size first, so an oversized payload or one nested
  // deeper than 8 levels never reaches the parser.
  if (payload.size() > kMaxRequestBytes || !base::JsonNestingWithin(payload, 8)) return std::nullopt;
  // With exceptions turned off, a syntax error comes back as a discarded value. Valid JSON that is
  // not an object is refused as well, since members are looked up by name.
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member: absent or null is empty; another type is a bad request.
bool textMember(const json& j, const char* name, std::string* out) {
  const json* it = base::FindMemberFold(j, name);
  // The output is left as it was, so callers must pass in an empty string for an absent member to
  // read as empty. Whether empty is acceptable is for them to decide.
  if (!it || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Checks the type only and does not hand back the value: "admin": true in a request is accepted as
// well formed and grants nothing. Admin rights come from isOrgAdmin.
bool boolMember(const json& j, const char* name) {
  const json* it = base::FindMemberFold(j, name);
  return !it || it->is_null() || it->is_boolean();
}

// "memberKey": standard base64 of exactly 32 bytes.
std::optional<std::string> memberKey(const json& j) {
  std::string text;
  if (!textMember(j, "memberKey", &text)) return std::nullopt;
  auto key = base::Base64Decode(text);
  // This also makes the member mandatory: when it is absent the text is empty and cannot yield 32
  // bytes. A proper key is 44 characters of base64, padding included.
  if (!key || key->size() != 32) return std::nullopt;
  return *key;
}

std::string machineLabel(const org::RosterViews& v, std::string_view peer_key) {
  auto m = org::MachineByKey(v, peer_key);
  return m ? m->label : "unknown-machine";
}

// An organisation admin is a member one of whose signing keys is a live
// admin's: what the requesting machine says about its own peer counts for
// nothing here.
bool isOrgAdmin(const org::RosterViews& v, std::string_view member_key, int64_t now) {
  // Two kinds of key meet here. The request names a member by transport key, and the certificates
  // are matched against that member's own key list. A transport key the roster does not know is
  // simply no admin.
  auto m = org::MemberByTransport(v, member_key);
  if (!m) return false;
  for (auto& cert : org::LiveAdmins(v, now)) {
    if (org::ListHasKey(m->keys, org::View(cert.admin))) return true;
  }
  return false;
}

// For audit entries: the ID goes into the actor field, the name into the reason that people read.
struct Who {
  std::string id;
  std::string name;
};

Who memberOf(const org::RosterViews& v, std::string_view key, std::string_view unknown) {
  auto m = org::MemberByTransport(v, key);
  // An unknown key gives an empty ID and the caller's placeholder. A known member without a name
  // is shown by ID, so ID "m7" with no name gives "m7" for both.
  if (!m) return {"", std::string(unknown)};
  return {m->id, m->name.empty() ? m->id : m->name};
}

// Item names join IDs with ":": an ID holding one would name another item.
bool plainID(std::string_view id) { return id.find(':') == std::string_view::npos; }

}  // namespace

// The text holds the master passwords in clear, so it is meant for install, which seals it when
// there is a sealer. Empty optional members are left out, and FromJSON reads them back as empty.
// The member names must match the table there, or a value would be lost at the next start.
std::string Config::ToJSON() const {
  json j = {{"vaultUrl", vault_url}, {"readEmail", read_email}, {"readMaster", read_master}};
  if (!agent_col_id.empty()) j["agentColID"] = agent_col_id;
  if (!agent_email.empty()) j["agentEmail"] = agent_email;
  if (!agent_master.empty()) j["agentMaster"] = agent_master;
  if (!ca_cert.empty()) j["caCert"] = ca_cert;
  return j.dump(2) + "\n";
}

// Reads both the stored file and the configuration payloads, so the limits of decodeRequest hold
// for the file too. No member is required here: callers check for the ones they need.
base::Result<Config> Config::FromJSON(std::string_view text) {
  auto j = decodeRequest(text);
  if (!j) return base::Fail("not a JSON object");
  Config c;
  struct Field {
    const char* name;
    std::string* out;
  } fields[] = {{"vaultUrl", &c.vault_url},       {"readEmail", &c.read_email},   {"readMaster", &c.read_master},
                {"agentColID", &c.agent_col_id}, {"agentEmail", &c.agent_email}, {"agentMaster", &c.agent_master},
                {"caCert", &c.ca_cert}};
  for (auto& f : fields) {
    // The message names the member, never its value.
    if (!textMember(*j, f.name, f.out)) return base::Fail(fmt::format("member {} is not a text", f.name));
  }
  return c;
}

// Construction does not report failure. Whatever goes wrong with the stored credential leaves cfg_
// null, and requests are then answered as not configured until a new configuration is installed.
// No lock is taken, as no other thread can hold the object yet.
Broker::Broker(const base::Context& root, Deps d) : d_(std::move(d)) {
  // The context of every task descends from root_, so cancel_ reaches all of them at once.
  std::tie(root_, cancel_) = base::WithCancel(root);
  auto data = base::ReadFile(d_.path);
  if (!data) return;
  std::string plain = std::move(*data);
  // The prefix marks a sealed file. Anything else is read as plain JSON, so a file written while
  // there was no sealer still loads once there is one, and the next install writes it back sealed.
  if (plain.starts_with("QVE1")) {
    if (!d_.sealer) {
      d_.log.Warn("vault broker credential is sealed and no key unsealed at start; broker unconfigured");
      return;
    }
    auto opened = d_.sealer->Open(plain);
    // The label must match too: something sealed with the same key for another purpose may open,
    // but is not taken for a broker configuration.
    if (!opened || opened->label != kConfigLabel) {
      d_.log.Warn("vault broker credential does not open; broker unconfigured");
      return;
    }
    plain = std::move(opened->plaintext);
  }
  auto c = Config::FromJSON(plain);
  if (!c || c->vault_url.empty()) return;
  cfg_ = std::make_shared<const Config>(std::move(*c));
  // Only the URL and the email are logged, never a master password.
  d_.log.Info("vault broker credential loaded", {{"url", cfg_->vault_url}, {"email", cfg_->read_email}});
}

// Cancel first, then wait: in the other order the join could last as long as the slowest request's
// budget.
void Broker::Stop() {
  cancel_();
  tasks_.Join();
}

// A clock supplied through the dependencies takes precedence, which lets roster expiry be judged
// at a chosen time.
int64_t Broker::now() const { return d_.now ? d_.now() : base::UnixSeconds(base::Now()); }

// Only the pointer is copied under the lock, so mu_ is not held during slow vault calls. The
// caller gets a URL, email and password that belong together, even if a new configuration is
// installed meanwhile. Null means not configured.
std::shared_ptr<const Config> Broker::Snapshot() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

// mu_ held.
base::Status Broker::install(Config next) {
  // The file is written before cfg_ changes. If sealing or writing fails, the broker goes on with
  // the old configuration, and memory does not get ahead of what a restart would load.
  std::string text = next.ToJSON();
  std::string data = text;
  if (d_.sealer) {
    auto sealed = d_.sealer->Seal(text, kConfigLabel);
    std::fill(text.begin(), text.end(), '\0');
    // With a sealer present, a failed seal ends the install; it does not fall back to writing the
    // passwords in clear.
    if (!sealed) return base::Wrap(sealed.error(), "persist broker config");
    data = std::move(*sealed);
  }
  // Without a sealer the file holds the passwords in clear, so only its owner may read or write
  // it.
  auto st = base::WriteFileAtomic(d_.path, data, 0600);
  std::fill(data.begin(), data.end(), '\0');
  if (!st) return base::Wrap(st.error(), "persist broker config");
  cfg_ = std::make_shared<const Config>(std::move(next));
  return base::Ok();
}

// Replaces the read account and the CA certificate and keeps the agent account. An empty ca_cert
// is accepted and clears an earlier one.
base::Status Broker::Configure(std::string_view url, std::string_view email, std::string_view master,
                               std::string_view ca_cert) {
  if (url.empty() || email.empty() || master.empty()) return base::Fail("broker config: url, email, master all required");
  // The login sends a hash of the master password: never in clear.
  if (!url.starts_with("https://")) return base::Fail("broker config: vaultUrl must be an https URL");
  {
    // The lock spans copy, change and install. Otherwise two configuration calls at the same time
    // could start from the same old copy, and the later one would drop the other's members.
    std::lock_guard lock(mu_);
    // The current object is shared with running requests and const, so the changes go into a copy.
    Config next = cfg_ ? *cfg_ : Config{};
    next.vault_url = url;
    next.read_email = email;
    next.read_master = master;
    next.ca_cert = ca_cert;
    if (auto st = install(std::move(next)); !st) return st;
  }
  d_.log.Info("vault broker configured", {{"url", url}, {"email", email}});
  return base::Ok();
}

// Replaces the agent account and keeps the read account and CA certificate. The URL is optional:
// an empty one keeps the vault URL already set, as both accounts use the same vault.
base::Status Broker::ConfigureAgentKeys(std::string_view url, std::string_view col_id, std::string_view email,
                                        std::string_view master) {
  if (col_id.empty() || email.empty() || master.empty()) {
    return base::Fail("agent-keys broker: colID, email, master all required");
  }
  if (!url.empty() && !url.starts_with("https://")) return base::Fail("agent-keys broker: vaultUrl must be an https URL");
  // Taken while the lock is held and before next is moved away, so the log line can show the URL
  // in effect without reading cfg_ unlocked.
  std::string resulting;
  {
    std::lock_guard lock(mu_);
    Config next = cfg_ ? *cfg_ : Config{};
    if (!url.empty()) next.vault_url = url;
    next.agent_col_id = col_id;
    next.agent_email = email;
    next.agent_master = master;
    resulting = next.vault_url;
    if (auto st = install(std::move(next)); !st) return st;
  }
  d_.log.Info("agent-keys broker configured", {{"url", resulting}, {"email", email}, {"colID", col_id}});
  return base::Ok();
}

namespace {

// A logged-in client with its organisation loaded; login_step and org_step
// are the caller's words for the two failures.
base::Result<std::unique_ptr<vaultclient::Client>> openVault(const base::Context& ctx, const Config& cfg,
                                                             std::string_view email, std::string_view master,
                                                             std::string_view login_step, std::string_view org_step) {
  // Each call makes its own client and logs in anew. No session outlives a request, and new
  // credentials take effect with the next one, at the price of a full login every time.
  auto c = std::make_unique<vaultclient::Client>(
      cfg.vault_url, vaultclient::Transport{.timeout = kRequestBudget, .ca_pem = cfg.ca_cert});
  if (auto st = c->Login(ctx, email, master); !st) return base::Wrap(st.error(), login_step);
  auto loaded = c->LoadOrg(ctx);
  // Loading can fail in two ways, with an error or with a plain false, and the message shows both.
  // A false without an error reads "vault org load: ok=false err=<nil>".
  if (!loaded || !*loaded) {
    return base::Fail(fmt::format("{}: ok={} err={}", org_step, loaded.value_or(false),
                                  loaded ? std::string("<nil>") : loaded.error().message()));
  }
  return c;
}

}  // namespace

// Uses the read account. A missing item and an empty one are both errors, so a successful result
// is never empty.
base::Result<std::string> Broker::ReleaseItem(const base::Context& ctx, std::string_view name) const {
  auto cfg = Snapshot();
  if (!cfg) return base::Fail("vault broker not configured on this host");
  auto c = openVault(ctx, *cfg, cfg->read_email, cfg->read_master, "vault login", "vault org load");
  if (!c) return base::Fail(c.error());
  auto s = (*c)->GetOrgSecret(ctx, name);
  if (!s) return base::Wrap(s.error(), "vault fetch");
  if (s->found && !s->value.empty()) return std::move(s->value);
  return base::Fail("no vault item stocked for " + base::Quote(name));
}

// Uses the agent account. Unlike ReleaseItem, it passes an empty value on as success, so callers
// must test for it: HandleReleaseAgent then tries the read account, and HandleReleaseMemory
// refuses.
base::Result<std::string> Broker::ReleaseAgentItem(const base::Context& ctx, std::string_view name) const {
  auto cfg = Snapshot();
  if (!cfg || cfg->agent_email.empty() || cfg->agent_master.empty()) {
    return base::Fail("agent-keys broker not configured on this host");
  }
  auto c = openVault(ctx, *cfg, cfg->agent_email, cfg->agent_master, "agent vault login", "agent vault org load");
  if (!c) return base::Fail(c.error());
  auto s = (*c)->GetOrgSecret(ctx, name);
  if (!s) return base::Wrap(s.error(), "agent vault fetch");
  return std::move(s->value);
}

// Writing needs the collection ID on top of the agent account, which is all that reading needs.
base::Status Broker::SealAgentItem(const base::Context& ctx, std::string_view name, std::string_view value) const {
  auto cfg = Snapshot();
  if (!cfg || cfg->agent_email.empty() || cfg->agent_master.empty() || cfg->agent_col_id.empty()) {
    return base::Fail("agent-keys broker not configured on this host");
  }
  auto c = openVault(ctx, *cfg, cfg->agent_email, cfg->agent_master, "agent vault login", "agent vault org load");
  if (!c) return base::Fail(c.error());
  if (auto st = (*c)->PutOrgSecretInCollection(ctx, cfg->agent_col_id, name, value); !st) {
    return base::Wrap(st.error(), "agent vault write");
  }
  // Success means the item was read back and equals what was sent, not just that the vault
  // accepted the write. When the check fails, the written item is left in place.
  auto back = (*c)->GetOrgSecret(ctx, name);
  if (back && back->found && back->value == value) return base::Ok();
  return base::Fail(fmt::format("agent key written but verify failed (found={})", back && back->found));
}

// Without an audit log there is nothing to fail, and the result is true. Where this returns false,
// a caller about to release or seal must refuse.
bool Broker::audit(audit::Entry e) const {
  return !d_.audit || d_.audit->Append(std::move(e)).has_value();
}

// The certificate check only looks for the PEM marker; the certificate is not parsed here. Missing
// URL, email or password is left to Configure to report.
std::string Broker::HandleConfig(std::string_view payload) {
  auto c = Config::FromJSON(payload);
  if (!c) return errorReply("bad config: " + c.error().message());
  // Agent-key members of this payload are not used.
  if (!c->ca_cert.empty() && c->ca_cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return errorReply("bad config: caCert is not a PEM certificate");
  }
  if (auto st = Configure(c->vault_url, c->read_email, c->read_master, c->ca_cert); !st) {
    return errorReply(st.error().message());
  }
  return std::string(kOkReply);
}

// Takes only the URL and the three agent members from the payload. A read account or CA
// certificate in it is ignored.
std::string Broker::HandleConfigAgentKeys(std::string_view payload) {
  auto c = Config::FromJSON(payload);
  if (!c) return errorReply("bad config: " + c.error().message());
  if (auto st = ConfigureAgentKeys(c->vault_url, c->agent_col_id, c->agent_email, c->agent_master); !st) {
    return errorReply(st.error().message());
  }
  return std::string(kOkReply);
}

std::string Broker::HandleRecover(std::string_view peer_key) const {
  auto cfg = Snapshot();
  if (!cfg) return errorReply("this machine holds no broker credential");
  std::string member;
  // The roster serves only to name the actor. Without one the actor's member is empty, and the
  // entry still identifies the peer by its key in hex.
  if (d_.roster) {
    if (auto v = d_.roster->Views()) member = memberOf(**v, peer_key, "").id;
  }
  audit::Entry e;
  e.kind = "broker.credential.recovered";
  e.target = base::HexEncode(peer_key);
  e.actor = audit::FormatActor(member, "");
  e.reason = "vault read credential handed back to an admin peer";
  if (!audit(std::move(e))) return errorReply(std::string(kAuditUnwritable));
  // Only the read account goes back; the agent account and the CA certificate are not part of the
  // reply.
  base::JsonWriter w;
  w.BeginObject()
      .Member("vaultUrl", cfg->vault_url)
      .Member("readEmail", cfg->read_email)
      .Member("readMaster", cfg->read_master)
      .EndObject();
  return w.Take();
}

// The checks run from cheap to costly: payload, provider, roster, permission, and only then the
// vault login. A refused request therefore causes no traffic to the vault.
std::string Broker::HandleRelease(const base::Context& ctx, std::string_view payload, std::string_view peer_key) const {
  auto j = decodeRequest(payload);
  std::string provider;
  if (!j || !textMember(*j, "provider", &provider) || !boolMember(*j, "admin")) return std::string(kBadRequest);
  auto member = memberKey(*j);
  if (!member) return std::string(kBadRequest);
  if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end()) {
    return errorReply("unsupported provider");
  }
  // A broker without a roster takes the same path as one whose roster fails to load. The text
  // "none" is not shown to anyone, as the reply below is fixed.
  auto v = d_.roster ? d_.roster->Views() : base::Result<std::shared_ptr<const org::RosterViews>>(base::Fail("none"));
  if (!v) return errorReply("roster unavailable");
  // Read once, so the admin check and the provider check judge expiry at the same instant.
  int64_t t = now();
  if (!isOrgAdmin(**v, *member, t) && !org::MemberMayRunProvider(**v, peer_key, *member, provider, t)) {
    return errorReply("not permitted by roster");
  }
  // The item for provider "openai" is named "pi:openai".
  auto key = ReleaseItem(ctx, "pi:" + provider);
  if (!key) return errorReply(key.error().message());
  Who who = memberOf(**v, *member, "unknown-member");
  audit::Entry e;
  e.kind = "agent.key.released";
  e.scope = provider;
  e.target = machineLabel(**v, peer_key);
  e.actor = audit::FormatActor(who.id, "");
  e.reason = "provider key released to member " + who.name + " for a pi run";
  // Recorded after the fetch, so a failed fetch is not logged as a release, and before the reply,
  // so a key that cannot be recorded is not sent.
  if (!audit(std::move(e))) return errorReply(std::string(kAuditUnwritable));
  return keyReply(*key);
}

std::string Broker::HandleReleaseAgent(const base::Context& ctx, std::string_view payload,
                                       std::string_view peer_key) const {
  auto j = decodeRequest(payload);
  std::string agent_id;
  if (!j || !textMember(*j, "agentID", &agent_id) || !boolMember(*j, "admin")) return std::string(kBadRequest);
  auto member = memberKey(*j);
  if (!member || !plainID(agent_id)) return std::string(kBadRequest);
  auto v = d_.roster ? d_.roster->Views() : base::Result<std::shared_ptr<const org::RosterViews>>(base::Fail("none"));
  if (!v) return errorReply("roster unavailable");
  int64_t t = now();
  auto agent = org::access::ResolveAgentForRun(agent_id, *member, isOrgAdmin(**v, *member, t), t, **v, peer_key);
  if (!agent) return errorReply(agent.error().message());
  // Built from the owner and ID of the resolved agent, not from the request's text. Owner "u1" and
  // agent "a2" give "agent-key:u1:a2", the same shape HandleSeal writes, so the two must change
  // together.
  std::string name = "agent-key:" + agent->owner + ":" + agent->id;
  auto key = ReleaseAgentItem(ctx, name);
  if (!key || key->empty()) {
    // Keys sealed before the agent-key account existed sit with the read account.
    key = ReleaseItem(ctx, name);
    // When both accounts fail, the caller sees the read account's error; the agent account's is
    // dropped.
    if (!key) return errorReply(key.error().message());
  }
  Who who = memberOf(**v, *member, "an admin");
  audit::Entry e;
  e.kind = "agent.identity.released";
  e.agent_id = agent->id;
  e.scope = "agent-key";
  e.target = machineLabel(**v, peer_key);
  e.actor = audit::FormatActor(who.id, agent->id);
  e.reason = "durable agent key released to " + who.name + " for a bound run";
  if (!audit(std::move(e))) return errorReply(std::string(kAuditUnwritable));
  return keyReply(*key);
}

std::string Broker::HandleReleaseMemory(const base::Context& ctx, std::string_view payload,
                                        std::string_view peer_key) const {
  auto j = decodeRequest(payload);
  std::string agent_raw, scope_raw;
  if (!j || !textMember(*j, "agentID", &agent_raw) || !textMember(*j, "scope", &scope_raw) ||
      !boolMember(*j, "admin")) {
    return std::string(kBadRequest);
  }
  auto member = memberKey(*j);
  if (!member) return std::string(kBadRequest);
  // Trimmed before the checks and before the item name is built, so " a1 " and "a1" lead to the
  // same key and blanks alone count as missing.
  std::string agent_id(base::TrimSpace(agent_raw)), scope(base::TrimSpace(scope_raw));
  if (agent_id.empty() || scope.empty()) return errorReply("agentID and scope required");
  // Only the agent ID must be free of colons. The scope is the last part of the name, so a colon
  // in it moves no boundary: "mem-key:a1:team:x" can only mean agent "a1" and scope "team:x".
  if (!plainID(agent_id)) return std::string(kBadRequest);
  auto v = d_.roster ? d_.roster->Views() : base::Result<std::shared_ptr<const org::RosterViews>>(base::Fail("none"));
  if (!v) return errorReply("roster unavailable");
  if (!org::access::MemberMayAccessMemoryPool(*member, scope, isOrgAdmin(**v, *member, now()), **v)) {
    return errorReply("not in this memory pool's scope");
  }
  auto key = ReleaseAgentItem(ctx, "mem-key:" + agent_id + ":" + scope);
  if (!key) return errorReply(key.error().message());
  // An empty value is a success for ReleaseAgentItem. Without this check the caller would receive
  // an empty key, and the log would record a release.
  if (key->empty()) return errorReply("no memory key provisioned for this pool");
  Who who = memberOf(**v, *member, "an admin");
  audit::Entry e;
  e.kind = "agent.memory-key.released";
  e.agent_id = agent_id;
  e.scope = scope;
  e.target = machineLabel(**v, peer_key);
  e.actor = audit::FormatActor(who.id, agent_id);
  e.reason = "memory-pool key released to " + who.name + " for pool " + scope;
  if (!audit(std::move(e))) return errorReply(std::string(kAuditUnwritable));
  return keyReply(*key);
}

// Here the right to act rests on the peer of the link: the payload names no member, and both the
// owner lookup and the audit actor use peer_key.
std::string Broker::HandleSeal(const base::Context& ctx, std::string_view payload, std::string_view peer_key,
                               bool peer_admin) const {
  auto j = decodeRequest(payload);
  std::string agent_raw, priv;
  if (!j || !textMember(*j, "agentID", &agent_raw) || !textMember(*j, "privB64", &priv)) {
    return std::string(kBadRequest);
  }
  if (priv.empty()) return errorReply("no key to seal");
  std::string agent_id(base::TrimSpace(agent_raw));
  if (agent_id.empty()) return errorReply("no agent id");
  if (!plainID(agent_id)) return std::string(kBadRequest);
  auto v = d_.roster ? d_.roster->Views() : base::Result<std::shared_ptr<const org::RosterViews>>(base::Fail("none"));
  if (!v) return errorReply("roster unavailable");
  // The result is the owner the key is to be filed under, or empty when an admin is acting, in
  // which case the owner is looked up below.
  auto owner = org::access::ResolveAgentForSeal(peer_key, peer_admin, now(), **v);
  if (!owner) return errorReply(owner.error().message());
  // An admin seals for the agent's owner: the owner's releases read that name.
  if (owner->empty()) {
    if (auto a = org::AgentByID(**v, agent_id)) *owner = a->owner;
  }
  // The seal is on record before the vault is written; one that then fails
  // is recorded again as failed.
  Who who = memberOf(**v, peer_key, "an admin");
  audit::Entry e;
  e.kind = "agent.identity.sealed";
  e.agent_id = agent_id;
  e.scope = "agent-key";
  e.target = "org-vault";
  e.actor = audit::FormatActor(who.id, agent_id);
  e.reason = "durable agent key sealed on behalf of " + who.name;
  // Copied now because the entry is moved into the log next. The copy keeps agent, scope, target
  // and actor, so a failure record matches the one it follows.
  audit::Entry failed = e;
  if (!audit(std::move(e))) return errorReply(std::string(kAuditUnwritable));
  if (auto st = SealAgentItem(ctx, "agent-key:" + *owner + ":" + agent_id, priv); !st) {
    // Whether this second entry can be written changes nothing for the caller: the seal has failed
    // already, and the reply carries the vault's error.
    failed.kind = "agent.identity.seal_failed";
    failed.reason = "durable agent key not sealed on behalf of " + who.name + ": " + st.error().message();
    (void)audit(std::move(failed));
    return errorReply(st.error().message());
  }
  return std::string(kOkReply);
}

void Broker::spawn(const Request& r, std::function<std::string(const base::Context&, const Request&)> fn) {
  // A request sent as a push gets no answer, so it is not run.
  if (r.frame.stream_id == 0) return;
  // The request is captured by copy, as the task can outlive the call that delivered it. The
  // broker is captured by pointer, which holds because Stop joins the tasks.
  bool started = tasks_.Spawn([this, r, fn = std::move(fn)] {
    // A login is a long key derivation: below the links' read loops, so a
    // busy broker does not slow the frames of its own or other links.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kTaskNice);
    // The budget starts when the task begins to run, not when the request arrived. As a child of
    // root_, the context also ends early when Stop cancels.
    auto [ctx, cancel] = base::WithTimeout(root_, d_.request_budget);
    std::string reply = fn(ctx, r);
    cancel();
    r.Reply(reply);
    // The reply may hold a released key, so the buffer is overwritten as soon as it has been sent.
    std::fill(reply.begin(), reply.end(), '\0');
  });
  // A task that is not accepted still gets an answer, so the peer is not left waiting on its
  // stream.
  if (!started) r.Reply(kBusyReply);
}

// The handlers put into the table capture this, so the table must not dispatch to them once the
// broker is gone.
void Broker::Register(transport::listener::OpTable& t) {
  // For operations that do not log in to the vault and can run on the thread that dispatches them.
  // As in spawn, a push is dropped without being run, so a configuration sent that way has no
  // effect.
  auto inline_op = [&](Op op, std::function<std::string(const Request&)> fn) {
    t.Set(op, [fn = std::move(fn)](const Request& r) {
      if (r.frame.stream_id != 0) r.Reply(fn(r));
    });
  };
  inline_op(Op::kBrokerConfig, [this](const Request& r) { return HandleConfig(r.frame.payload); });
  inline_op(Op::kBrokerConfigAgentKeys, [this](const Request& r) { return HandleConfigAgentKeys(r.frame.payload); });
  inline_op(Op::kBrokerRecover, [this](const Request& r) { return HandleRecover(r.peer.key); });
  // The peer's key comes from the request's peer record, not from the payload, so a payload cannot
  // name another machine. The inner function works on the task's own copy of the request.
  t.Set(Op::kBrokerRelease, [this](const Request& r) {
    spawn(r, [this](const base::Context& ctx, const Request& q) { return HandleRelease(ctx, q.frame.payload, q.peer.key); });
  });
  t.Set(Op::kBrokerReleaseAgent, [this](const Request& r) {
    spawn(r, [this](const base::Context& ctx, const Request& q) {
      return HandleReleaseAgent(ctx, q.frame.payload, q.peer.key);
    });
  });
  t.Set(Op::kBrokerReleaseMemory, [this](const Request& r) {
    spawn(r, [this](const base::Context& ctx, const Request& q) {
      return HandleReleaseMemory(ctx, q.frame.payload, q.peer.key);
    });
  });
  // Sealing is the one operation that also passes the peer's admin flag; the releases work out
  // admin rights from the roster.
  t.Set(Op::kBrokerSealAgent, [this](const Request& r) {
    spawn(r, [this](const base::Context& ctx, const Request& q) {
      return HandleSeal(ctx, q.frame.payload, q.peer.key, q.peer.admin);
    });
  });
}

}  // namespace quorvance::keybroker
