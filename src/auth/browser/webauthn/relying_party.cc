/*
 * Runs the server side of WebAuthn registration and login. A Begin call makes a random challenge
 * and returns it twice: raw in the session that the caller keeps, and encoded in the options for
 * the browser. The browser's answer is first parsed into plain fields, which proves nothing yet,
 * and a Finish call then checks it against the same session and user before it yields a
 * credential. Both ceremonies share the client data and authenticator data checks. The object
 * holds just its configuration; storing sessions and credentials is left to the caller.
 */
#include "auth/browser/webauthn/relying_party.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/browser/webauthn/cose.h"
#include "base/encoding.h"
#include "crypto/crypto.h"

namespace quorvance::auth::browser::webauthn {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr size_t kChallengeSize = 32;
// The WebAuthn limit in bytes. It is applied both to the id in the browser's body and to the one
// inside the authenticator data.
constexpr size_t kMaxCredentialIdSize = 1023;
// Five minutes, in the milliseconds that the browser's options use.
constexpr int kTimeoutMs = 300000;

// Two encodings that must not be mixed: unpadded base64url for what the browser exchanges, padded
// standard base64 for stored records.
std::string b64u(std::string_view b) { return base::Base64Encode(b, base::Base64::kRawUrl); }
std::string b64(std::string_view b) { return base::Base64Encode(b, base::Base64::kStd); }

// A required unpadded base64url member of obj.
base::Result<std::string> bytesMember(const Json& obj, const char* key, bool optional = false) {
  auto it = obj.find(key);
  // JSON null is treated like an absent member. With optional set both give an empty string, so
  // the caller cannot tell them from an empty value; a value of the wrong type fails either way.
  if (it == obj.end() || it->is_null()) {
    if (optional) return std::string();
    return base::Fail(fmt::format("{}: missing", key));
  }
  if (!it->is_string()) return base::Fail(fmt::format("{}: not a string", key));
  auto d = base::Base64Decode(it->get<std::string>(), base::Base64::kRawUrl);
  if (!d) return base::Fail(fmt::format("{}: malformed base64url", key));
  return std::move(*d);
}

// The returned pointer refers into obj, so obj must outlive it.
base::Result<const Json*> objectMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return base::Fail(fmt::format("{}: missing or not an object", key));
  return &*it;
}

// id, rawId and type of a credential body.
base::Result<std::string> credentialId(const Json& body) {
  if (!body.is_object()) return base::Fail("body is not a JSON object");
  auto raw = bytesMember(body, "rawId");
  if (!raw) return raw;
  auto id = bytesMember(body, "id");
  if (!id) return id;
  // Both members carry the same id in the WebAuthn JSON form, and they are compared after
  // decoding. A mismatch would leave it unclear which credential is meant.
  if (*id != *raw) return base::Fail("id and rawId differ");
  auto t = body.find("type");
  // A type that is not a string compares unequal too, so it needs no check of its own.
  if (t == body.end() || *t != "public-key") return base::Fail("type is not \"public-key\"");
  if (raw->empty() || raw->size() > kMaxCredentialIdSize) return base::Fail("credential id length out of range");
  return raw;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Lists credentials in the form that both excludeCredentials and allowCredentials take.
OJson descriptors(const std::vector<Credential>& creds) {
  OJson list = OJson::array();
  for (auto& c : creds) list.push_back({{"type", "public-key"}, {"id", b64u(c.id)}});
  return list;
}

}  // namespace

// Splits the binary authenticator data: 32 bytes of relying party hash, 1 of flags and 4 of
// big-endian counter make the fixed 37. The flags then tell whether a credential and an extension
// map follow, in that order. This checks the structure alone; the hash, the flags and the
// signature are judged by the Finish calls.
base::Result<AuthData> ParseAuthData(std::string_view raw) {
  if (raw.size() < 37) return base::Fail("authenticator data: truncated");
  AuthData a;
  // The original bytes are kept because the signature covers them exactly; data encoded again from
  // the fields might differ.
  a.raw.assign(raw);
  a.rp_id_hash.assign(raw.substr(0, 32));
  a.flags = static_cast<uint8_t>(raw[32]);
  a.counter = base::GetBE32(raw.data() + 33);
  size_t pos = 37;
  if (a.flags & kFlagAT) {
    // 16 bytes of AAGUID and 2 of id length must be there before either is read.
    if (raw.size() - pos < 18) return base::Fail("authenticator data: truncated attested credential data");
    a.aaguid.assign(raw.substr(pos, 16));
    // Big-endian length: bytes 01 02 give 258. The casts keep bytes above 0x7f from turning
    // negative where char is signed.
    size_t n = (static_cast<uint8_t>(raw[pos + 16]) << 8) | static_cast<uint8_t>(raw[pos + 17]);
    pos += 18;
    if (n == 0 || n > kMaxCredentialIdSize) return base::Fail("authenticator data: credential id length out of range");
    if (raw.size() - pos < n) return base::Fail("authenticator data: credential id past the end");
    a.cred_id.assign(raw.substr(pos, n));
    pos += n;
    size_t used = 0;
    // The key carries no length field, so the decoder reports where it ends. Exactly that slice is
    // kept, and pos moves on to where extensions may start.
    auto key = cbor::DecodePrefix(raw.substr(pos), &used);
    if (!key) return base::Wrap(key.error(), "authenticator data: credential key");
    a.cose_key.assign(raw.substr(pos, used));
    pos += used;
  }
  // pos is 37 when there was no credential, or just past its key otherwise.
  if (a.flags & kFlagED) {
    size_t used = 0;
    auto ext = cbor::DecodePrefix(raw.substr(pos), &used);
    if (!ext) return base::Wrap(ext.error(), "authenticator data: extensions");
    if (ext->type != cbor::Item::Type::kMap) return base::Fail("authenticator data: extensions are not a map");
    a.extensions = std::move(*ext);
    pos += used;
  }
  // Both optional parts have been consumed by now, so leftover bytes mean that the flags and the
  // content disagree.
  if (pos != raw.size()) return base::Fail("authenticator data: trailing bytes");
  return a;
}

// Writes the record that CredentialFromJSON reads back. Empty strings, zero counters and false
// warnings are left out, and the reader's defaults restore them. The ordered JSON type keeps the
// members in the order written here.
nlohmann::ordered_json CredentialToJSON(const Credential& c) {
  OJson j;
  j["id"] = b64(c.id);
  j["publicKey"] = b64(c.public_key);
  if (!c.attestation_type.empty()) j["attestationType"] = c.attestation_type;
  if (!c.attestation_format.empty()) j["attestationFormat"] = c.attestation_format;
  if (!c.transport.empty()) j["transport"] = c.transport;
  j["flags"] = {{"userPresent", c.flags.user_present},
                {"userVerified", c.flags.user_verified},
                {"backupEligible", c.flags.backup_eligible},
                {"backupState", c.flags.backup_state}};
  OJson au = OJson::object();
  if (!c.authenticator.aaguid.empty()) au["AAGUID"] = b64(c.authenticator.aaguid);
  if (c.authenticator.sign_count) au["signCount"] = c.authenticator.sign_count;
  if (c.authenticator.clone_warning) au["cloneWarning"] = true;
  if (!c.authenticator.attachment.empty()) au["attachment"] = c.authenticator.attachment;
  j["authenticator"] = au;
  OJson at = OJson::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) at[k] = b64(v);
  };
  put("clientDataJSON", c.attestation.client_data_json);
  put("clientDataHash", c.attestation.client_data_hash);
  put("authenticatorData", c.attestation.authenticator_data);
  if (c.attestation.public_key_algorithm) at["publicKeyAlgorithm"] = c.attestation.public_key_algorithm;
  put("object", c.attestation.object);
  j["attestation"] = at;
  if (c.secret_capable) j["hmacSecret"] = true;
  return j;
}

// Reads one stored record. Only id and publicKey are required; other absent members keep their
// defaults, while a present member of the wrong type is mostly an error. The key bytes are not
// parsed here, which happens when FinishLogin uses them.
base::Result<Credential> CredentialFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("credential: not an object");
  Credential c;
  auto bytes = [](const Json& o, const char* k, std::string* dst) -> base::Status {
    auto it = o.find(k);
    // Absent and null succeed and leave *dst as it was; the check for the required members comes
    // after the loop.
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(fmt::format("credential: {}: not a string", k));
    auto d = base::Base64Decode(it->get<std::string>(), base::Base64::kStd);
    if (!d) return base::Fail(fmt::format("credential: {}: malformed base64", k));
    *dst = std::move(*d);
    return {};
  };
  auto text = [](const Json& o, const char* k, std::string* dst) -> base::Status {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(fmt::format("credential: {}: not a string", k));
    *dst = it->get<std::string>();
    return {};
  };
  // Conversions such as get and value throw when a member has the wrong type. They are caught here
  // so that a bad record becomes an ordinary error for the caller.
  try {
    // The list is built before the loop starts, so each field is read even if an earlier one
    // failed; the first error in list order is returned.
    for (auto st : {bytes(j, "id", &c.id), bytes(j, "publicKey", &c.public_key),
                    text(j, "attestationType", &c.attestation_type),
                    text(j, "attestationFormat", &c.attestation_format)}) {
      if (!st) return std::unexpected(st.error());
    }
    if (c.id.empty() || c.public_key.empty()) return base::Fail("credential: id or publicKey missing");
    if (auto it = j.find("transport"); it != j.end() && !it->is_null()) c.transport = it->get<std::vector<std::string>>();
    if (auto it = j.find("flags"); it != j.end() && it->is_object()) {
      c.flags.user_present = it->value("userPresent", false);
      c.flags.user_verified = it->value("userVerified", false);
      c.flags.backup_eligible = it->value("backupEligible", false);
      c.flags.backup_state = it->value("backupState", false);
    }
    if (auto it = j.find("authenticator"); it != j.end() && it->is_object()) {
      if (auto st = bytes(*it, "AAGUID", &c.authenticator.aaguid); !st) return std::unexpected(st.error());
      c.authenticator.sign_count = it->value("signCount", uint32_t{0});
      c.authenticator.clone_warning = it->value("cloneWarning", false);
      c.authenticator.attachment = it->value("attachment", std::string());
    }
    if (auto it = j.find("attestation"); it != j.end() && it->is_object()) {
      for (auto st : {bytes(*it, "clientDataJSON", &c.attestation.client_data_json),
                      bytes(*it, "clientDataHash", &c.attestation.client_data_hash),
                      bytes(*it, "authenticatorData", &c.attestation.authenticator_data),
                      bytes(*it, "object", &c.attestation.object)}) {
        if (!st) return std::unexpected(st.error());
      }
      c.attestation.public_key_algorithm = it->value("publicKeyAlgorithm", int64_t{0});
    }
    // A non-boolean value is ignored here and leaves the flag false, unlike the cloneWarning
    // member above, where it would throw.
    if (auto it = j.find("hmacSecret"); it != j.end() && it->is_boolean()) c.secret_capable = it->get<bool>();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("credential: {}", e.what()));
  }
  // The older record form names the format in attestationType only.
  if (c.attestation_format.empty() && (c.attestation_type == "none" || c.attestation_type == "packed")) {
    c.attestation_format = c.attestation_type;
  }
  return c;
}

RelyingParty::RelyingParty(Config cfg) : cfg_(std::move(cfg)) {}

// The returned session must be kept until FinishRegistration, which compares the browser's answer
// with its challenge and user id.
base::Result<Begun> RelyingParty::BeginRegistration(const User& user, const nlohmann::json& extensions) const {
  Begun b;
  // The session keeps the 32 raw bytes; the browser gets them as 43 base64url characters and
  // echoes them in its client data.
  b.session.challenge = crypto::RandomBytes(kChallengeSize);
  b.session.user_id = user.id;
  OJson pk;
  pk["rp"] = {{"name", cfg_.rp_name}, {"id", cfg_.rp_id}};
  pk["user"] = {{"name", user.name}, {"displayName", user.display_name}, {"id", b64u(user.id)}};
  pk["challenge"] = b64u(b.session.challenge);
  // The two algorithms that ParseCOSEKey accepts, with ES256 listed first as the preferred one. An
  // algorithm added here needs support there too.
  pk["pubKeyCredParams"] = OJson::array({{{"type", "public-key"}, {"alg", kAlgES256}},
                                         {{"type", "public-key"}, {"alg", kAlgEdDSA}}});
  pk["timeout"] = kTimeoutMs;
  // Asks the browser not to register an authenticator that already holds one of these credentials.
  // FinishRegistration checks for a duplicate id again, since this is only a request.
  pk["excludeCredentials"] = descriptors(user.credentials);
  pk["authenticatorSelection"] = {{"userVerification", "preferred"}};
  // Although none is requested, FinishRegistration also verifies a packed statement if one
  // arrives.
  pk["attestation"] = "none";
  if (!extensions.is_null() && !extensions.empty()) pk["extensions"] = extensions;
  b.options = {{"publicKey", pk}};
  return b;
}

base::Result<Begun> RelyingParty::BeginLogin(const User& user, const nlohmann::json& extensions) const {
  // Without credentials the allow list would be empty, which WebAuthn reads as leave to offer any
  // discoverable credential.
  if (user.credentials.empty()) return base::Fail("no credentials registered");
  Begun b;
  b.session.challenge = crypto::RandomBytes(kChallengeSize);
  b.session.user_id = user.id;
  // Remembers which ids were offered. FinishLogin demands that the credential is in this list and
  // still in the user's, so one added after this point cannot answer this session.
  for (auto& c : user.credentials) b.session.allowed.push_back(c.id);
  OJson pk;
  pk["challenge"] = b64u(b.session.challenge);
  pk["timeout"] = kTimeoutMs;
  pk["rpId"] = cfg_.rp_id;
  pk["allowCredentials"] = descriptors(user.credentials);
  pk["userVerification"] = "preferred";
  if (!extensions.is_null() && !extensions.empty()) pk["extensions"] = extensions;
  b.options = {{"publicKey", pk}};
  return b;
}

// Decodes the browser's answer without judging it. The same authenticator data ends up in p.auth,
// its only copy apart from the one inside attestation_object; the challenge, origin and signature
// are left to FinishRegistration.
base::Result<ParsedRegistration> RelyingParty::ParseRegistration(const nlohmann::json& body) {
  ParsedRegistration p;
  auto id = credentialId(body);
  if (!id) return std::unexpected(id.error());
  p.raw_id = std::move(*id);
  auto resp = objectMember(body, "response");
  if (!resp) return std::unexpected(resp.error());
  auto cdj = bytesMember(**resp, "clientDataJSON");
  if (!cdj) return std::unexpected(cdj.error());
  auto ao = bytesMember(**resp, "attestationObject");
  if (!ao) return std::unexpected(ao.error());
  p.client_data_json = std::move(*cdj);
  p.attestation_object = std::move(*ao);
  auto obj = cbor::Decode(p.attestation_object);
  if (!obj) return base::Wrap(obj.error(), "attestationObject");
  const cbor::Item* fmt = obj->Find("fmt");
  const cbor::Item* stmt = obj->Find("attStmt");
  const cbor::Item* ad = obj->Find("authData");
  // Presence and type are tested together, so the members can be used below without further
  // checks. Find gives null when the outer item is not a map, which ends here as well.
  if (!fmt || fmt->type != cbor::Item::Type::kText || !stmt || stmt->type != cbor::Item::Type::kMap || !ad ||
      ad->type != cbor::Item::Type::kBytes) {
    return base::Fail("attestationObject: fmt, attStmt or authData missing");
  }
  p.fmt = fmt->s;
  p.att_stmt = *stmt;
  auto auth = ParseAuthData(ad->s);
  if (!auth) return std::unexpected(auth.error());
  p.auth = std::move(*auth);
  if (auto t = (*resp)->find("transports"); t != (*resp)->end() && t->is_array()) {
    for (auto& e : *t) {
      // Transports are optional hints, so an unsuitable entry is skipped instead of failing the
      // registration. At most 8 are kept, of at most 32 bytes each, which bounds what reaches the
      // stored record.
      if (e.is_string() && e.get<std::string>().size() <= 32 && p.transports.size() < 8) p.transports.push_back(e);
    }
  }
  // An attachment other than these two values is dropped without an error.
  if (auto a = body.find("authenticatorAttachment"); a != body.end() && a->is_string() &&
                                                     (*a == "platform" || *a == "cross-platform")) {
    p.attachment = *a;
  }
  return p;
}

// Decodes a login answer in the same way; nothing in the result is proven until FinishLogin has
// checked the signature.
base::Result<ParsedAssertion> RelyingParty::ParseAssertion(const nlohmann::json& body) {
  ParsedAssertion p;
  auto id = credentialId(body);
  if (!id) return std::unexpected(id.error());
  p.raw_id = std::move(*id);
  auto resp = objectMember(body, "response");
  if (!resp) return std::unexpected(resp.error());
  // The table pairs each required member with its destination, so the three share one path for
  // decoding and errors.
  std::pair<const char*, std::string*> fields[] = {{"clientDataJSON", &p.client_data_json},
                                                   {"authenticatorData", &p.authenticator_data},
                                                   {"signature", &p.signature}};
  for (auto& [k, dst] : fields) {
    auto v = bytesMember(**resp, k);
    if (!v) return std::unexpected(v.error());
    *dst = std::move(*v);
  }
  // An authenticator may leave out the user handle, so absence gives an empty string, and
  // FinishLogin then skips the comparison.
  auto uh = bytesMember(**resp, "userHandle", true);
  if (!uh) return std::unexpected(uh.error());
  p.user_handle = std::move(*uh);
  auto auth = ParseAuthData(p.authenticator_data);
  if (!auth) return std::unexpected(auth.error());
  p.auth = std::move(*auth);
  return p;
}

// Checks what the browser says about the ceremony: its type, challenge and origin. The type keeps
// a registration answer from being used as a login and the reverse. The signature covers a hash of
// this same text, so cdj must be the bytes received and not JSON written anew.
base::Status RelyingParty::checkClientData(std::string_view cdj, std::string_view type, const Session& s) const {
  Json c = Json::parse(cdj, nullptr, false);
  if (c.is_discarded() || !c.is_object()) return base::Fail("clientDataJSON is not a JSON object");
  // A missing or non-string member reads as empty, which then fails the comparison it is used in.
  auto str = [&](const char* k) -> std::string {
    auto it = c.find(k);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("type") != type) return base::Fail(fmt::format("client data type is not {}", type));
  auto ch = base::Base64Decode(str("challenge"), base::Base64::kRawUrl);
  // A session without a challenge is refused first, as an empty answer would otherwise equal it.
  // The sizes are compared before the contents, so ConstantTimeEqual gets two strings of equal
  // length.
  if (s.challenge.empty() || !ch || ch->size() != s.challenge.size() ||
      !crypto::ConstantTimeEqual(*ch, s.challenge)) {
    return base::Fail("challenge does not match the one issued for this session");
  }
  // The whole origin string must match an entry exactly; there is no prefix or subdomain matching.
  if (!contains(cfg_.origins, str("origin"))) return base::Fail(fmt::format("origin {} not allowed", str("origin")));
  // An absent crossOrigin is accepted; just an explicit true is refused.
  if (auto it = c.find("crossOrigin"); it != c.end() && it->is_boolean() && it->get<bool>()) {
    return base::Fail("cross-origin ceremony refused");
  }
  return {};
}

// Checks shared by registration and login. The authenticator signs a SHA-256 of the relying party
// id, so an answer made for another id fails here. User presence is mandatory, while user
// verification is recorded by the Finish calls and not required.
base::Status RelyingParty::checkAuthData(const AuthData& a) const {
  if (!crypto::ConstantTimeEqual(a.rp_id_hash, crypto::Sha256(cfg_.rp_id))) {
    return base::Fail("rpIdHash does not match the relying party");
  }
  if (!(a.flags & kFlagUP)) return base::Fail("user presence flag not set");
  return {};
}

// Turns a parsed answer into a credential to store, with the cheap comparisons first and the
// signature last. Neither user nor any store is changed; the caller must save the result.
base::Result<Credential> RelyingParty::FinishRegistration(const User& user, const Session& s,
                                                          const ParsedRegistration& p) const {
  if (auto st = checkClientData(p.client_data_json, "webauthn.create", s); !st) return std::unexpected(st.error());
  if (s.user_id != user.id) return base::Fail("session belongs to another user");
  if (auto st = checkAuthData(p.auth); !st) return std::unexpected(st.error());
  if (!(p.auth.flags & kFlagAT)) return base::Fail("no attested credential data");
  // The outer id comes from the browser's JSON and the inner one from the authenticator data. They
  // must agree, or the key would be filed under another credential's id.
  if (p.auth.cred_id != p.raw_id) return base::Fail("credential id differs from the attested one");
  for (auto& c : user.credentials) {
    if (c.id == p.raw_id) return base::Fail("credential already registered");
  }
  // Parsed even for format none, so a key that a later login could not use is refused at
  // registration.
  auto key = ParseCOSEKey(p.auth.cose_key);
  if (!key) return std::unexpected(key.error());

  std::string cdh = crypto::Sha256(p.client_data_json);
  // A packed signature covers the raw authenticator data followed by the SHA-256 of the client
  // data, in this order.
  std::string signed_data = p.auth.raw + cdh;
  std::string att_type;
  if (p.fmt == "none") {
    // Format none has no signature to check, so a statement that carries entries contradicts it.
    if (!p.att_stmt.map.empty()) return base::Fail("attestation \"none\" with a statement");
    att_type = "none";
  } else if (p.fmt == "packed") {
    const cbor::Item* alg = p.att_stmt.Find("alg");
    const cbor::Item* sig = p.att_stmt.Find("sig");
    const cbor::Item* x5c = p.att_stmt.Find("x5c");
    if (!alg || alg->type != cbor::Item::Type::kInt || !sig || sig->type != cbor::Item::Type::kBytes) {
      return base::Fail("packed attestation: alg or sig missing");
    }
    // The presence of x5c decides who signed: with it, the key of the first certificate; without
    // it, the new credential key itself.
    if (x5c) {
      if (x5c->type != cbor::Item::Type::kArray || x5c->arr.empty() ||
          x5c->arr[0].type != cbor::Item::Type::kBytes) {
        return base::Fail("packed attestation: x5c malformed");
      }
      if (auto st = VerifyWithCertificate(x5c->arr[0].s, alg->i, p.auth.aaguid, signed_data, sig->s); !st) {
        return base::Wrap(st.error(), "packed attestation");
      }
      // No attestation roots are configured, so the chain is not trusted.
      att_type = "basic";
    } else {
      // Self attestation is signed with the credential key, so the statement must name that key's
      // algorithm.
      if (alg->i != key->alg) return base::Fail("packed self attestation: alg differs from the credential key");
      if (auto st = Verify(*key, signed_data, sig->s); !st) return base::Wrap(st.error(), "packed self attestation");
      att_type = "self";
    }
  } else {
    return base::Fail(fmt::format("unsupported attestation format {}", p.fmt));
  }

  Credential c;
  c.id = p.raw_id;
  // The key is stored as the encoded COSE bytes, which FinishLogin parses again at each login.
  c.public_key = p.auth.cose_key;
  c.attestation_type = att_type;
  c.attestation_format = p.fmt;
  c.transport = p.transports;
  // User presence is simply true because checkAuthData has already refused answers without it. The
  // others are read from the flag bits, in the member order user present, verified, backup
  // eligible, backup state.
  c.flags = {true, (p.auth.flags & kFlagUV) != 0, (p.auth.flags & kFlagBE) != 0, (p.auth.flags & kFlagBS) != 0};
  c.authenticator.aaguid = p.auth.aaguid;
  c.authenticator.sign_count = p.auth.counter;
  c.authenticator.attachment = p.attachment;
  // The raw inputs are kept with the record; DerivesSecret later reads the extensions from this
  // authenticator data.
  c.attestation = {p.client_data_json, cdh, p.auth.raw, key->alg, p.attestation_object};
  return c;
}

// Checks a login answer and returns the credential with its new counter and flags. *touched is set
// on success and also when the counter check fails, so that the caller can save the warning
// although the login is refused; after other errors it is left alone. It must not be null.
base::Result<Credential> RelyingParty::FinishLogin(const User& user, const Session& s, const ParsedAssertion& p,
                                                   std::optional<Credential>* touched) const {
  if (auto st = checkClientData(p.client_data_json, "webauthn.get", s); !st) return std::unexpected(st.error());
  if (s.user_id != user.id) return base::Fail("session belongs to another user");
  if (auto st = checkAuthData(p.auth); !st) return std::unexpected(st.error());
  if (!p.user_handle.empty() && p.user_handle != user.id) return base::Fail("user handle does not match");
  const Credential* stored = nullptr;
  for (auto& c : user.credentials) {
    if (c.id == p.raw_id) stored = &c;
  }
  // The id must be known to the user now and have been offered in this session; either one missing
  // gives the same message.
  if (!stored || !contains(s.allowed, p.raw_id)) return base::Fail("credential not registered");
  auto key = ParseCOSEKey(stored->public_key);
  if (!key) return std::unexpected(key.error());
  // Uses the stored public key, never one from the answer. The counter and flags below are acted
  // on only after this, so an unsigned answer cannot mark a credential as cloned.
  if (auto st = Verify(*key, p.authenticator_data + crypto::Sha256(p.client_data_json), p.signature); !st) {
    return std::unexpected(st.error());
  }
  Credential updated = *stored;
  // Two zeros mean that the authenticator keeps no counter, and the check is skipped. Otherwise
  // the new value must be higher: stored 5 and received 6 passes, while 5 again, or 0 after 5, is
  // refused.
  if ((p.auth.counter != 0 || stored->authenticator.sign_count != 0) &&
      p.auth.counter <= stored->authenticator.sign_count) {
    // The stored counter is left unchanged in this copy, so a refused login does not move the
    // threshold for the next one.
    updated.authenticator.clone_warning = true;
    *touched = updated;
    return base::Fail(fmt::format("signature counter {} not above the stored {}: possible cloned authenticator",
                                  p.auth.counter, stored->authenticator.sign_count));
  }
  updated.authenticator.sign_count = p.auth.counter;
  // These two flags describe the latest login and are overwritten each time. A clone warning set
  // earlier is carried over from the stored record and not cleared here.
  updated.flags.user_verified = (p.auth.flags & kFlagUV) != 0;
  updated.flags.backup_state = (p.auth.flags & kFlagBS) != 0;
  *touched = updated;
  return updated;
}

}  // namespace quorvance::auth::browser::webauthn
