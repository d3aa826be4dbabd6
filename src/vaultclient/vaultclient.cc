/*
 * Logs in to a password vault over HTTP and reads or writes encrypted notes of one organisation.
 * Login turns the password into a master key, trades a hash of it for an access token, and unlocks
 * the user key and, when the account has one, the RSA private key. LoadOrg uses that private key
 * to unwrap the organisation key, which the item calls need. Those calls fetch the whole sync
 * reply and decrypt item names one by one until one matches. Requests go through exchange, which
 * applies the deadline, the reply limit and the error text.
 */
#include "vaultclient/vaultclient.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace quorvance::vaultclient {
namespace {

using json = nlohmann::json;

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(s.size(), n))); }

// Member names match regardless of letter case (an exact match first).
const json* field(const json& obj, std::string_view name) {
  // Array elements reach this unchecked; without this exit, it.key() below would throw for an
  // array.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  // Reached only without an exact match. Lengths are compared first, so most keys are never
  // lower-cased; "Key" is also found as "key" or "KEY".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() && base::ToLower(k) == base::ToLower(name)) return &*it;
  }
  return nullptr;
}

// A text member; absent or null reads as empty.
base::Result<std::string> text(const json& obj, std::string_view name, std::string_view where) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(fmt::format("{}: reply member {} is not a text", where, name));
  return v->get<std::string>();
}

// An integer member; absent or null reads as 0, which prelogin takes as kdf 0 and as "no iteration
// count given".
base::Result<int64_t> integer(const json& obj, std::string_view name, std::string_view where) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return 0;
  // The parsed form decides: 1000 passes, while 1000.0 is a floating-point value and is refused.
  if (!v->is_number_integer()) return base::Fail(fmt::format("{}: reply member {} is not an integer", where, name));
  return v->get<int64_t>();
}

// An array member; absent or null reads as empty.
base::Result<json> array(const json& obj, std::string_view name, std::string_view where) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return json::array();
  if (!v->is_array()) return base::Fail(fmt::format("{}: reply member {} is not an array", where, name));
  return *v;
}

// A blank body becomes an empty object, so it surfaces later as missing members: an empty token
// reply ends as Login's "no access token".
base::Result<json> decodeObject(std::string_view body, std::string_view where) {
  if (base::TrimSpace(body).empty()) return json::object();
  // With exceptions off, a syntax error gives a discarded value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(fmt::format("{}: reply is not JSON", where));
  if (!j.is_object()) return base::Fail(fmt::format("{}: reply is not a JSON object", where));
  return j;
}

// Bytes 0 to 31 become enc and 32 to 63 mac. Callers check for exactly 64 bytes first: a 40-byte
// key would give an 8-byte mac, and one under 32 bytes makes substr throw.
Keys split64(std::string_view key) {
  return Keys{.enc = std::string(key.substr(0, 32)), .mac = std::string(key.substr(32, 32))};
}

// Overwrites the bytes but keeps the length. A plain memset on memory that is not read again could
// be optimised away.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// application/x-www-form-urlencoded value.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: isalnum takes no negative char, and c >> 4 must stay within 0 to
  // 15. The "+" of a Base64 hash becomes %2B, since a bare "+" would be read back as a space.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Marks the prelogin failure that Login treats as final, as opposed to those it answers with the
// default count.
constexpr base::Sentinel kErrIterations{"login: kdf iterations out of range"};

}  // namespace

// Paths given to exchange begin with "/", so a slash kept here would put "//" into every URL.
Client::Client(std::string_view base_url, Transport t)
    : base_url_(base_url), transport_(std::move(t)), http_(std::make_unique<net::Client>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// The secrets are wiped here because a string's own destructor releases its memory without
// clearing it.
Client::~Client() {
  if (private_key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(private_key_));
  wipe(access_token_);
  wipe(user_.enc);
  wipe(user_.mac);
  wipe(org_.enc);
  wipe(org_.mac);
}

// Wiping keeps the lengths, so org_ is then replaced by empty Keys: the item calls take an empty
// org_.enc to mean that no organisation is loaded.
void Client::clearOrg() {
  org_id_.clear();
  default_collection_.clear();
  wipe(org_.enc);
  wipe(org_.mac);
  org_ = Keys{};
}

// Sends one request and returns the body of a 2xx reply; any other outcome is an error. Prelogin
// and the token request pass bearer as false, and the calls that follow a login pass true.
base::Result<std::string> Client::exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                                           std::string_view content_type, std::string_view body, bool bearer) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.body = std::string(body);
  if (!content_type.empty()) req.headers["Content-Type"] = std::string(content_type);
  if (bearer) req.headers["Authorization"] = "Bearer " + access_token_;
  req.timeout = transport_.timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*dl - base::Clock::now());
    if (left <= base::Duration::zero()) return base::Fail(base::kDeadlineExceeded);
    // The transport counts whole milliseconds: a limit rounded down would
    // end the transfer just before the deadline, and the failure would not
    // read as the caller's deadline below.
    left = std::chrono::ceil<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
    // With 5 s left the limit becomes 5.001 s; with a minute left the default 20 s stands.
    req.timeout = std::min(req.timeout, left);
  }
  req.ca_pem = transport_.ca_pem;
  req.max_response_bytes = kMaxReplyBytes;
  // ctx is captured by reference, so the callback must not be called after this method has
  // returned.
  req.cancelled = [&ctx] { return ctx.Done(); };
  auto resp = http_->Do(req);
  // The body can hold the password hash, so this copy is cleared on success and failure alike;
  // Login clears its own form separately.
  wipe(req.body);
  if (!resp) {
    // The context is asked before the transport's text is used, so that callers can still
    // recognise a cancel or deadline with Is.
    if (ctx.Done()) return base::Fail(ctx.Err());
    // The transfer's own limit was the context's deadline.
    if (auto dl = ctx.Deadline(); dl && base::Clock::now() >= *dl) return base::Fail(base::kDeadlineExceeded);
    // The transport's text names the whole URL; the path is enough.
    std::string msg = resp.error().message();
    // The + 1 counts the space between method and URL. A message that begins differently is passed
    // on unchanged.
    if (msg.starts_with(req.method + " " + req.url)) {
      msg = req.method + " " + std::string(path) + msg.substr(req.method.size() + 1 + req.url.size());
    }
    return base::Fail(msg);
  }
  // A 3xx status that gets this far is a failure too. The body is trimmed before it is cut, so
  // leading blanks use up none of the 512 bytes.
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(fmt::format("{} {}: HTTP {}: {}", method, path, resp->status,
                                  cut(base::TrimSpace(resp->body), kMaxErrorBody)));
  }
  return std::move(resp->body);
}

// Asks for the account's iteration count. A missing, zero or negative count comes back as 0, and
// Login then keeps its default.
base::Result<int> Client::prelogin(const base::Context& ctx, std::string_view email) {
  constexpr std::string_view kPath = "/identity/accounts/prelogin";
  json req = {{"email", base::ToLower(base::TrimSpace(email))}};
  auto body = exchange(ctx, "POST", kPath, "application/json", req.dump(), false);
  if (!body) return base::Fail(body.error());
  auto j = decodeObject(*body, "POST /identity/accounts/prelogin");
  if (!j) return base::Fail(j.error());
  auto kdf = integer(*j, "kdf", kPath);
  if (!kdf) return base::Fail(kdf.error());
  // This error carries no sentinel, so Login goes on with the default count and leaves the
  // decision to the vault's answer to the token request.
  if (*kdf != 0) return base::Fail(fmt::format("prelogin: unsupported kdf {}", *kdf));
  auto it = integer(*j, "kdfIterations", kPath);
  if (!it) return base::Fail(it.error());
  // Checked on the 64-bit value, before the cast to int: 2000000 passes, 2000001 does not.
  if (*it > kMaxIterations) {
    return base::Fail(base::Error(fmt::format("login: kdf iterations {} out of range", *it), kErrIterations));
  }
  return static_cast<int>(std::max<int64_t>(*it, 0));
}

// The session is replaced only once the new user key has been decrypted and measured. A failure
// before that leaves an earlier login as it was; a private key failure after it leaves the new
// token and user key set, with no private key.
base::Status Client::Login(const base::Context& ctx, std::string_view email, std::string_view master_password) {
  int iterations = kDefaultIterations;
  // An error that matches neither branch below, such as a 404 from prelogin, falls through to the
  // derivation with kDefaultIterations.
  if (auto it = prelogin(ctx, email)) {
    if (*it > 0) iterations = *it;
  } else if (it.error().Is(kErrIterations)) {
    // A vault asking for more would hold the CPU for minutes per login.
    return base::Fail(it.error());
  } else if (ctx.Done()) {
    // The caller has given up: a derivation at the default cost would hold
    // the CPU for a token request that is never made.
    return base::Wrap(it.error(), "login");
  }
  std::string master = DeriveMasterKey(master_password, email, iterations);
  std::string hash = MasterPasswordHash(master, master_password);
  std::string form = "grant_type=password&username=" + formEscape(base::ToLower(base::TrimSpace(email))) +
                     "&password=" + formEscape(hash) + "&scope=" + formEscape("api offline_access") +
                     "&client_id=cli&deviceType=9&deviceIdentifier=" + formEscape(kDeviceIdentifier) +
                     "&deviceName=quorvance";
  // Each secret is wiped right after its last use: hash once it is in the form, form once it is
  // sent, master once it is stretched.
  wipe(hash);
  constexpr std::string_view kPath = "/identity/connect/token";
  auto body = exchange(ctx, "POST", kPath, "application/x-www-form-urlencoded", form, false);
  wipe(form);
  // Error exits must go through fail as long as master is still held; after its wipe below they
  // return directly.
  auto fail = [&](base::Error e) {
    wipe(master);
    return base::Fail(std::move(e));
  };
  if (!body) return fail(base::Wrap(body.error(), "login").error());
  auto j = decodeObject(*body, "POST /identity/connect/token");
  if (!j) return fail(base::Wrap(j.error(), "login").error());
  auto token = text(*j, "access_token", "login");
  auto key = text(*j, "Key", "login");
  auto priv = text(*j, "PrivateKey", "login");
  auto desc = text(*j, "error_description", "login");
  for (auto* r : {&token, &key, &priv, &desc}) {
    if (!*r) return fail(r->error());
  }
  // An absent token also reads as empty text, so both cases end here, with the vault's own
  // description if it sent one.
  if (token->empty()) return fail(base::Error("login: no access token (" + cut(*desc, kMaxErrorBody) + ")"));
  Keys stretched = StretchKey(master);
  wipe(master);
  // The user key arrives encrypted under the stretched master key, which is needed for this one
  // call and wiped before the result is looked at.
  auto user = DecString(*key, stretched);
  wipe(stretched.enc);
  wipe(stretched.mac);
  if (!user) return base::Wrap(user.error(), "login: unlock user key");
  // split64 relies on this length.
  if (user->size() != 64) return base::Fail(fmt::format("login: unexpected user key size {}", user->size()));
  wipe(access_token_);
  access_token_ = std::move(*token);
  user_ = split64(*user);
  wipe(*user);
  if (private_key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(private_key_));
  private_key_ = nullptr;
  public_key_der_.clear();
  // An organisation key from an earlier login must not be paired with the new token, so LoadOrg
  // has to be called again after each Login.
  clearOrg();
  // An account without a private key still logs in; LoadOrg then fails at the unwrap if the
  // account has an organisation.
  if (priv->empty()) return base::Ok();
  auto der = DecString(*priv, user_);
  if (!der) return base::Wrap(der.error(), "login: decrypt private key");
  // The decoder advances the pointer it is given, hence a separate p. EVP_PKEY_NONE names no key
  // type in advance, which is why the type is checked afterwards.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pk = d2i_PrivateKey_ex(EVP_PKEY_NONE, nullptr, &p, static_cast<long>(der->size()), nullptr, nullptr);
  wipe(*der);
  if (!pk) return base::Fail("login: parse private key: not a PKCS#8 private key");
  if (EVP_PKEY_get_base_id(pk) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pk);
    return base::Fail("login: unexpected private key type");
  }
  // From here the client owns pk; the destructor or the next Login frees it.
  private_key_ = pk;
  unsigned char* spki = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it goes back through
  // OPENSSL_free. If encoding fails, the public key stays empty and the login still succeeds.
  int n = i2d_PUBKEY(pk, &spki);
  if (n > 0) public_key_der_.assign(reinterpret_cast<char*>(spki), static_cast<size_t>(n));
  OPENSSL_free(spki);
  return base::Ok();
}

// Takes a prefix, a dot and Base64 ciphertext; the prefix is not looked at.
base::Result<std::string> Client::rsaDecrypt(std::string_view wrapped) const {
  if (!private_key_) return base::Fail("no account private key");
  size_t dot = wrapped.find('.');
  if (dot == std::string_view::npos) return base::Fail("bad enc string");
  auto ct = base::Base64Decode(wrapped.substr(dot + 1));
  if (!ct) return base::Fail(ct.error());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(
      EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(private_key_), nullptr), EVP_PKEY_CTX_free);
  // The padding comes first because OpenSSL accepts the OAEP digests only once OAEP padding is
  // set.
  if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha1()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), EVP_sha1()) != 1) {
    return base::Fail("rsa: cannot set up OAEP");
  }
  size_t n = 0;
  auto* in = reinterpret_cast<const unsigned char*>(ct->data());
  // A null output only asks for the largest possible size; the second call decrypts and sets n to
  // the real length. With a 2048-bit key, out starts at 256 bytes and shrinks to 64 for an
  // organisation key.
  if (EVP_PKEY_decrypt(c.get(), nullptr, &n, in, ct->size()) != 1) return base::Fail("rsa: decryption error");
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, ct->size()) != 1) {
    return base::Fail("rsa: decryption error");
  }
  out.resize(n);
  return out;
}

// Nothing is kept between calls: each lookup fetches the full reply again.
base::Result<std::string> Client::sync(const base::Context& ctx) {
  return exchange(ctx, "GET", "/api/sync", "", "", true);
}

// Returns the id of the first collection with this decrypted name, or empty text if there is none.
// It reads org_id_ and org_, so LoadOrg sets both before calling it. Entries that have wrong types
// or do not decrypt are skipped.
base::Result<std::string> Client::findCollection(const base::Context& ctx, std::string_view name) {
  std::string path = "/api/organizations/" + org_id_ + "/collections";
  auto body = exchange(ctx, "GET", path, "", "", true);
  if (!body) return base::Fail(body.error());
  auto j = decodeObject(*body, "GET " + path);
  if (!j) return base::Fail(j.error());
  auto data = array(*j, "Data", "GET " + path);
  if (!data) return base::Fail(data.error());
  for (auto& c : *data) {
    auto id = text(c, "Id", path);
    auto n = text(c, "Name", path);
    if (!id || !n) continue;
    auto plain = DecString(*n, org_);
    if (plain && *plain == name) return *id;
  }
  return std::string();
}

// Loads the first organisation listed. An earlier one is cleared only after the new key has been
// unwrapped and has the right size.
base::Result<bool> Client::LoadOrg(const base::Context& ctx) {
  auto body = sync(ctx);
  if (!body) return base::Fail(body.error());
  constexpr std::string_view kWhere = "GET /api/sync";
  auto j = decodeObject(*body, kWhere);
  if (!j) return base::Fail(j.error());
  const json* profile = field(*j, "Profile");
  json orgs = json::array();
  if (profile && !profile->is_null()) {
    if (!profile->is_object()) return base::Fail("GET /api/sync: reply member Profile is not an object");
    auto o = array(*profile, "Organizations", kWhere);
    if (!o) return base::Fail(o.error());
    orgs = std::move(*o);
  }
  if (orgs.empty()) return false;
  auto id = text(orgs[0], "Id", kWhere);
  if (!id) return base::Fail(id.error());
  auto wrapped = text(orgs[0], "Key", kWhere);
  if (!wrapped) return base::Fail(wrapped.error());
  auto key = rsaDecrypt(*wrapped);
  if (!key) return base::Wrap(key.error(), "unwrap org key");
  if (key->size() != 64) return base::Fail(fmt::format("unexpected org key size {}", key->size()));
  clearOrg();
  org_id_ = *id;
  org_ = split64(*key);
  wipe(*key);
  // The collection named "provider-keys" is preferred. If it is missing or the lookup fails, the
  // first collection of this organisation in the sync reply is taken. With neither, the default
  // stays empty and the load still succeeds.
  auto found = findCollection(ctx, "provider-keys");
  if (found && !found->empty()) {
    default_collection_ = *found;
  } else if (auto cols = array(*j, "Collections", kWhere)) {
    for (auto& c : *cols) {
      auto oid = text(c, "OrganizationId", kWhere);
      auto cid = text(c, "Id", kWhere);
      if (oid && cid && *oid == org_id_) {
        default_collection_ = *cid;
        break;
      }
    }
  }
  return true;
}

// Returns the id of the first match in reply order, or no value if nothing matches. A null value
// pointer asks for the id alone, as a put does, and the notes are then not decrypted.
base::Result<std::optional<std::string>> Client::findOrgCipher(const base::Context& ctx, std::string_view name,
                                                               std::string* value) {
  auto body = sync(ctx);
  if (!body) return base::Fail(body.error());
  constexpr std::string_view kWhere = "GET /api/sync";
  auto j = decodeObject(*body, kWhere);
  if (!j) return base::Fail(j.error());
  auto ciphers = array(*j, "Ciphers", kWhere);
  if (!ciphers) return base::Fail(ciphers.error());
  for (auto& c : *ciphers) {
    if (!c.is_object()) continue;
    auto oid = text(c, "OrganizationId", kWhere);
    if (!oid || *oid != org_id_) continue;
    auto n = text(c, "Name", kWhere);
    if (!n) continue;
    auto plain = DecString(*n, org_);
    // A name under another key is someone else's item, not an error.
    if (!plain || *plain != name) continue;
    // From here on this is the item asked for, so a bad member is an error and no longer a reason
    // to try the next item.
    auto id = text(c, "Id", kWhere);
    if (!id) return base::Fail(id.error());
    if (value) {
      auto notes = text(c, "Notes", kWhere);
      if (!notes) return base::Fail(notes.error());
      auto v = DecString(*notes, org_);
      if (!v) return base::Fail(v.error());
      *value = std::move(*v);
    }
    return std::optional<std::string>(*id);
  }
  return std::optional<std::string>();
}

// A missing item is a success with found false and an empty value; errors are kept for failed
// requests and unreadable replies.
base::Result<Client::Secret> Client::GetOrgSecret(const base::Context& ctx, std::string_view name) {
  if (org_.enc.empty()) return base::Fail("vaultclient: no org loaded (call LoadOrg)");
  Secret s;
  auto id = findOrgCipher(ctx, name, &s.value);
  if (!id) return base::Fail(id.error());
  s.found = id->has_value();
  return s;
}

// Looks the name up first to choose between update and create. The collection id is required in
// both cases, though only a create sends it.
base::Status Client::PutOrgSecretInCollection(const base::Context& ctx, std::string_view collection_id,
                                              std::string_view name, std::string_view value) {
  if (org_id_.empty() || org_.enc.empty()) return base::Fail("vaultclient: no org loaded (call EnsureOrg/LoadOrg)");
  if (collection_id.empty()) return base::Fail("vaultclient: no collection id");
  auto existing = findOrgCipher(ctx, name, nullptr);
  if (!existing) return base::Fail(existing.error());
  auto n = EncString(name, org_);
  if (!n) return base::Fail(n.error());
  auto v = EncString(value, org_);
  if (!v) return base::Fail(v.error());
  json item = {{"type", 2}, {"name", *n}, {"notes", *v}, {"organizationId", org_id_}, {"secureNote", {{"type", 0}}}};
  // An update sends the bare item under its existing id, without naming a collection; a create
  // wraps the item together with its collection ids.
  if (existing->has_value()) {
    auto r = exchange(ctx, "PUT", "/api/ciphers/" + **existing, "application/json", item.dump(), true);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  json req = {{"cipher", item}, {"collectionIds", json::array({std::string(collection_id)})}};
  auto r = exchange(ctx, "POST", "/api/ciphers/create", "application/json", req.dump(), true);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace quorvance::vaultclient
