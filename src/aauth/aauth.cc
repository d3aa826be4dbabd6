/*
 * Makes and checks Ed25519-signed agent tokens and HTTP message signatures. A token is a compact
 * JWS signed with the very key it carries in cnf.jwk: MintAgentToken builds it through
 * SignCompact, and VerifyAgentToken takes it apart with ParseCompact. For requests, SignRequest
 * signs the text that SignatureBase lays out; on the receiving side ParseSignatureHeaders returns
 * the signature with a parameter text to pass to SignatureBase again, and leaves the verification
 * to its caller. ReplayCache, which remembers used nonces under a mutex, is the only state kept
 * between calls.
 */
#include "aauth/aauth.h"

#include <fmt/format.h>

#include <algorithm>
#include "base/jsonlib.h"
#include <set>

#include "base/encoding.h"
#include "base/json.h"

namespace quorvance::aauth {

using Json = nlohmann::json;

// The encoding of token parts and JWK members. The digest and signature fields further down use
// the default base64 variant instead, so the two must not be swapped.
std::string B64Url(std::string_view data) { return base::Base64Encode(data, base::Base64::kRawUrl); }

base::Result<std::string> B64UrlDecode(std::string_view text) {
  return base::Base64Decode(text, base::Base64::kRawUrl);
}

// The members stand in alphabetical order without spaces, as RFC 7638 requires. The thumbprint is
// a hash of these exact bytes, so a change of order or spacing would give every key a new
// thumbprint. The encoded key needs no JSON escaping.
std::string JwkThumbprintInput(std::string_view public_key) {
  return R"({"crv":"Ed25519","kty":"OKP","x":")" + B64Url(public_key) + R"("})";
}

std::string Thumbprint(std::string_view public_key) {
  return B64Url(crypto::Sha256(JwkThumbprintInput(public_key)));
}

// header_members is JSON text without braces that is pasted in after alg, so it must be well
// formed and must not repeat alg: "typ":"x" gives {"alg":"EdDSA","typ":"x"}. The signature covers
// the encoded header.claims text, not the JSON itself.
base::Result<std::string> SignCompact(std::string_view header_members, std::string_view claims_json,
                                      std::string_view private_key) {
  std::string header = R"({"alg":"EdDSA")";
  if (!header_members.empty()) header += "," + std::string(header_members);
  header += "}";
  std::string input = B64Url(header) + "." + B64Url(claims_json);
  auto sig = crypto::Ed25519Sign(private_key, input);
  if (!sig) return base::Wrap(sig.error(), "sign");
  return input + "." + B64Url(*sig);
}

// Splits and decodes only; the signature is not checked here, so nothing in the result may be
// relied on until it has been.
base::Result<ParsedJWS> ParseCompact(std::string_view token) {
  // Tested before any decoding, which bounds the work that an oversized token can cause.
  if (token.size() > kMaxAgentTokenBytes) {
    return base::Fail(fmt::format("token is larger than {} bytes", kMaxAgentTokenBytes));
  }
  size_t a = token.find('.');
  // Without a first dot the second search is skipped, since npos + 1 would wrap to 0 and search
  // from the start.
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return base::Fail("token is not three base64url parts");
  }
  ParsedJWS p;
  auto h = B64UrlDecode(token.substr(0, a));
  auto c = B64UrlDecode(token.substr(a + 1, b - a - 1));
  auto s = B64UrlDecode(token.substr(b + 1));
  // a == 0 is an empty header and b == a + 1 an empty claims part. In "aa.bb.cc", a is 2 and b is
  // 5.
  if (!h || !c || !s || a == 0 || b == a + 1) return base::Fail("token is not three base64url parts");
  p.header_json = std::move(*h);
  p.claims_json = std::move(*c);
  p.signature = std::move(*s);
  // Cut from the token as received, not encoded again, so that verification sees the same bytes
  // that were signed.
  p.signing_input = std::string(token.substr(0, b));
  return p;
}

namespace {

base::Result<Json> parseObject(const std::string& text, std::string_view what) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(fmt::format("{} is not a JSON object", what));
  return j;
}

// A missing member and one of another type both come back as an empty string, so callers have to
// treat empty as absent.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Strings and floating-point numbers count as missing: 1.0 is refused where 1 is taken.
std::optional<int64_t> num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

// The agent issues the token to itself: iss and sub are the same id, as VerifyAgentToken demands,
// and the key in cnf.jwk belongs to the pair that signs.
base::Result<std::string> MintAgentToken(const AgentIdentity& id, base::Time now, base::Duration ttl) {
  const int64_t iat = base::UnixSeconds(now);
  base::JsonWriter w;
  w.BeginObject().Member("iss", id.id).Member("sub", id.id).Member("ps", id.person_server);
  // Left out when empty; the verifier reads a missing parent_agent as an empty string.
  if (!id.parent_agent.empty()) w.Member("parent_agent", id.parent_agent);
  w.Key("cnf").BeginObject().Key("jwk").BeginObject();
  w.Member("kty", "OKP").Member("crv", "Ed25519").Member("x", B64Url(id.key.public_key));
  w.EndObject().EndObject();
  // The cast drops fractions of a second, so a ttl of 90.5 s sets exp to iat + 90.
  w.Member("iat", iat).Member("exp", iat + std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  w.EndObject();
  return SignCompact(R"("typ":"aa-agent+jwt")", w.Take(), id.key.private_key);
}

// The key is inside the claims, so they have to be parsed before the signature can be checked, but
// nothing is copied from them into the result until it holds. Success shows that the holder of the
// embedded key signed the token. Whether that key is a known one is for the caller to decide, for
// instance by its thumbprint.
base::Result<AgentClaims> VerifyAgentToken(std::string_view token, std::string_view issuer, base::Time now) {
  auto p = ParseCompact(token);
  if (!p) return std::unexpected(p.error());
  auto header = parseObject(p->header_json, "token header");
  if (!header) return std::unexpected(header.error());
  // Only EdDSA: "none" and the HMAC family would let anyone forge a token.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "EdDSA") return base::Fail("token alg is not EdDSA");
  // Keeps a JWT that was signed for another purpose from passing as an agent token.
  if (str(*header, "typ") != kAgentTokenType) return base::Fail("token typ is not aa-agent+jwt");
  // crit lists extensions that a verifier must understand or else reject the token. None is
  // understood here, so its mere presence is enough to refuse.
  if (header->contains("crit")) return base::Fail("token has critical header parameters");
  auto claims = parseObject(p->claims_json, "token claims");
  if (!claims) return std::unexpected(claims.error());

  AgentClaims c;
  auto cnf = claims->find("cnf");
  // Points into claims, so claims must stay alive and unchanged while it is used.
  const Json* jwk = nullptr;
  if (cnf != claims->end() && cnf->is_object()) {
    auto it = cnf->find("jwk");
    if (it != cnf->end() && it->is_object()) jwk = &*it;
  }
  if (!jwk || str(*jwk, "kty") != "OKP" || str(*jwk, "crv") != "Ed25519") {
    return base::Fail("token cnf.jwk is not an Ed25519 key");
  }
  auto x = B64UrlDecode(str(*jwk, "x"));
  // The length is checked before the key is used, so the verify call gets a key of the right size.
  if (!x || x->size() != crypto::kEd25519PublicKeySize) return base::Fail("token cnf.jwk is not an Ed25519 key");
  if (!crypto::Ed25519Verify(*x, p->signing_input, p->signature)) return base::Fail("token signature is invalid");

  c.public_key = std::move(*x);
  c.thumbprint = Thumbprint(c.public_key);
  c.iss = str(*claims, "iss");
  c.sub = str(*claims, "sub");
  c.ps = str(*claims, "ps");
  c.parent_agent = str(*claims, "parent_agent");
  if (c.sub.empty() || c.sub.size() > kMaxSubjectBytes) return base::Fail("token sub is missing or too long");
  if (c.parent_agent.size() > kMaxSubjectBytes) return base::Fail("token parent_agent is too long");
  // Tokens are self-issued, so an issuer other than the subject has no meaning here.
  if (c.iss != c.sub) return base::Fail("token iss is not its sub");
  auto iat = num(*claims, "iat");
  auto exp = num(*claims, "exp");
  if (!iat || !exp) return base::Fail("token iat or exp is missing");
  c.iat = *iat;
  c.exp = *exp;
  const int64_t t = base::UnixSeconds(now);
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kClockSkew).count();
  // No clock skew is granted on expiry: with t at 1000, an exp of 1000 has expired and 1001 has
  // not. Only iat below may run ahead, by at most skew seconds.
  if (c.exp <= t) return base::Fail("token has expired");
  if (c.iat > t + skew) return base::Fail("token iat is in the future");
  // Ties the token to one person server, so that a token made for another is not accepted here.
  if (c.ps != issuer) return base::Fail("token ps is not this person server");
  return c;
}

// Writes the digest as a structured-field byte sequence, base64 between colons, which is the form
// CheckContentDigest reads back.
std::string ContentDigest(std::string_view body) {
  return "sha-256=:" + base::Base64Encode(crypto::Sha256(body)) + ":";
}

namespace {

// A small strict reader of RFC 8941 structured fields: dictionaries whose
// members are items or inner lists, each with parameters.
struct Item {
  // Says which field counts: s for strings, tokens and decoded bytes, i for integers, b for
  // booleans. The default is boolean true, which is what RFC 8941 gives a key or parameter without
  // a value.
  enum Type { kString, kToken, kInteger, kBytes, kBool } type = kBool;
  std::string s;
  int64_t i = 0;
  bool b = true;
};
using Params = std::vector<std::pair<std::string, Item>>;
// With inner set, list holds the value and item is unused; otherwise it is the other way round.
// params belongs to the member as a whole in both cases.
struct Member {
  std::string key;
  bool inner = false;
  Item item;
  std::vector<std::pair<Item, Params>> list;
  Params params;
};

// A cursor over text it does not own, so the text must outlive the reader. Each private parser
// starts at pos_ and leaves it just behind what it consumed; a failure ends the whole parse, with
// no going back.
class SFReader {
 public:
  explicit SFReader(std::string_view t) : t_(t) {}

  // Reads the whole field, or fails. A key without "=" keeps the default item, so "a, b=2" gives a
  // as true and b as 2.
  base::Result<std::vector<Member>> Dictionary() {
    std::vector<Member> out;
    skipSP();
    if (eof()) return base::Fail("empty dictionary");
    std::set<std::string> keys;
    for (;;) {
      Member m;
      auto k = key();
      if (!k) return std::unexpected(k.error());
      m.key = *k;
      if (!eof() && peek() == '=') {
        ++pos_;
        if (!eof() && peek() == '(') {
          m.inner = true;
          auto st = innerList(m.list);
          if (!st) return std::unexpected(st.error());
        } else {
          auto it = bareItem();
          if (!it) return std::unexpected(it.error());
          m.item = *it;
        }
      }
      auto ps = params(m.params);
      if (!ps) return std::unexpected(ps.error());
      // RFC 8941 lets the last duplicate win. Refusing it instead means that two readers cannot
      // disagree on which value counts.
      if (!keys.insert(m.key).second) return base::Fail("duplicate dictionary key " + m.key);
      out.push_back(std::move(m));
      skipOWS();
      if (eof()) return out;
      if (peek() != ',') return base::Fail("expected a comma");
      ++pos_;
      skipOWS();
      if (eof()) return base::Fail("trailing comma");
    }
  }

 private:
  bool eof() const { return pos_ >= t_.size(); }
  // Has no bounds check of its own, so callers test eof() first.
  char peek() const { return t_[pos_]; }
  void skipSP() {
    while (!eof() && peek() == ' ') ++pos_;
  }
  void skipOWS() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  base::Result<std::string> key() {
    // The cast is needed because islower is undefined for negative values, which a plain char may
    // hold for bytes above 0x7f.
    if (eof() || !(std::islower(static_cast<unsigned char>(peek())) || peek() == '*')) return base::Fail("bad key");
    std::string k;
    while (!eof()) {
      char c = peek();
      if (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
          c == '-' || c == '.' || c == '*') {
        k += c;
        ++pos_;
      } else {
        break;
      }
    }
    return k;
  }

  base::Status params(Params& out) {
    while (!eof() && peek() == ';') {
      ++pos_;
      skipSP();
      auto k = key();
      if (!k) return std::unexpected(k.error());
      Item v;
      if (!eof() && peek() == '=') {
        ++pos_;
        auto it = bareItem();
        if (!it) return std::unexpected(it.error());
        v = *it;
      }
      // A linear search is enough for short lists and keeps the parameters in the order received,
      // which serializeInner depends on.
      for (const auto& [pk, pv] : out) {
        if (pk == *k) return base::Fail("duplicate parameter " + *k);
      }
      out.emplace_back(*k, v);
    }
    return base::Ok();
  }

  // Must be entered with pos_ on the opening parenthesis. An empty list is accepted.
  base::Status innerList(std::vector<std::pair<Item, Params>>& out) {
    ++pos_;  // '('
    for (;;) {
      skipSP();
      if (eof()) return base::Fail("unterminated inner list");
      if (peek() == ')') {
        ++pos_;
        return base::Ok();
      }
      auto it = bareItem();
      if (!it) return std::unexpected(it.error());
      Params ps;
      if (auto st = params(ps); !st) return st;
      out.emplace_back(*it, std::move(ps));
      // Items need a space between them, so ("a""b") is refused.
      if (eof() || (peek() != ' ' && peek() != ')')) return base::Fail("bad inner list");
    }
  }

  // The first character alone decides the type: a quote, a minus or digit, a colon, a question
  // mark, or a letter or asterisk. Anything else fails.
  base::Result<Item> bareItem() {
    if (eof()) return base::Fail("missing item");
    char c = peek();
    Item it;
    if (c == '"') {
      ++pos_;
      it.type = Item::kString;
      for (;;) {
        if (eof()) return base::Fail("unterminated string");
        char d = t_[pos_++];
        if (d == '\\') {
          if (eof()) return base::Fail("bad escape");
          char e = t_[pos_++];
          // A backslash may stand only before a quote or another backslash, and serializeString
          // writes just these two escapes.
          if (e != '"' && e != '\\') return base::Fail("bad escape");
          it.s += e;
        } else if (d == '"') {
          return it;
        } else if (d < 0x20 || d > 0x7e) {
          // Only printable ASCII passes. Bytes from 0x80 up fail whether char is signed, where
          // they are below 0x20, or unsigned, where they are above 0x7e.
          return base::Fail("bad string character");
        } else {
          it.s += d;
        }
      }
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      it.type = Item::kInteger;
      bool neg = c == '-';
      if (neg) ++pos_;
      std::string digits;
      while (!eof() && std::isdigit(static_cast<unsigned char>(peek())) && digits.size() < 16) digits += t_[pos_++];
      // The loop stops at 16 digits, and a digit still waiting after them is an error, so stoll
      // below cannot overflow.
      if (digits.empty() || (!eof() && std::isdigit(static_cast<unsigned char>(peek())))) {
        return base::Fail("bad integer");
      }
      if (!eof() && peek() == '.') return base::Fail("decimals are not accepted");
      it.i = std::stoll(digits) * (neg ? -1 : 1);
      return it;
    }
    if (c == ':') {
      ++pos_;
      // The colon is not a base64 character, so the next one must be the end of the sequence.
      size_t end = t_.find(':', pos_);
      if (end == std::string_view::npos) return base::Fail("unterminated byte sequence");
      auto raw = base::Base64Decode(t_.substr(pos_, end - pos_));
      if (!raw) return base::Fail("bad byte sequence");
      pos_ = end + 1;
      it.type = Item::kBytes;
      it.s = std::move(*raw);
      return it;
    }
    if (c == '?') {
      ++pos_;
      if (eof() || (peek() != '0' && peek() != '1')) return base::Fail("bad boolean");
      it.type = Item::kBool;
      it.b = t_[pos_++] == '1';
      return it;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '*') {
      it.type = Item::kToken;
      while (!eof()) {
        char d = peek();
        if (std::isalnum(static_cast<unsigned char>(d)) || std::string_view("!#$%&'*+-.^_`|~:/").find(d) !=
                                                              std::string_view::npos) {
          it.s += d;
          ++pos_;
        } else {
          break;
        }
      }
      return it;
    }
    return base::Fail("bad item");
  }

  std::string_view t_;
  size_t pos_ = 0;
};

std::string serializeString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the signer's parameters in a fixed order, such as
// ("@method");created=5;keyid="k";alg="ed25519";nonce="n". SignRequest puts this one text both in
// the header and under the signature.
std::string serializeParams(const SignatureParams& p) {
  std::string out = "(";
  for (size_t i = 0; i < p.components.size(); ++i) {
    if (i) out += ' ';
    out += serializeString(p.components[i]);
  }
  out += ")";
  out += fmt::format(";created={}", p.created);
  if (p.expires) out += fmt::format(";expires={}", *p.expires);
  out += ";keyid=" + serializeString(p.keyid);
  out += ";alg=" + serializeString(p.alg);
  out += ";nonce=" + serializeString(p.nonce);
  return out;
}

// The canonical text of an inner list with its parameters, as the
// signature base's last line carries it.
std::string serializeInner(const Member& m) {
  // Parameters keep the order received, while extra spaces vanish: ( "a"  "b" ); created=5 becomes
  // ("a" "b");created=5. Items are written as plain strings, which holds because
  // ParseSignatureHeaders has already refused other types and parameters on items.
  std::string out = "(";
  for (size_t i = 0; i < m.list.size(); ++i) {
    if (i) out += ' ';
    out += serializeString(m.list[i].first.s);
  }
  out += ")";
  for (const auto& [k, v] : m.params) {
    out += ";" + k;
    switch (v.type) {
      case Item::kString: out += "=" + serializeString(v.s); break;
      case Item::kToken: out += "=" + v.s; break;
      case Item::kInteger: out += "=" + std::to_string(v.i); break;
      case Item::kBytes: out += "=:" + base::Base64Encode(v.s) + ":"; break;
      case Item::kBool:
        // True is written as the bare key, the canonical form, so only false needs a value.
        if (!v.b) out += "=?0";
        break;
    }
  }
  return out;
}

}  // namespace

// Members for other algorithms are skipped, though the whole field has to parse. The sha-256
// member alone decides, and there can be just one because the reader refuses duplicate keys.
base::Status CheckContentDigest(std::string_view field, std::string_view body) {
  auto d = SFReader(field).Dictionary();
  if (!d) return base::Fail("content-digest: " + d.error().message());
  for (const auto& m : *d) {
    if (m.key != "sha-256") continue;
    if (m.inner || m.item.type != Item::kBytes) return base::Fail("content-digest: sha-256 is not a byte sequence");
    if (!crypto::ConstantTimeEqual(m.item.s, crypto::Sha256(body))) {
      return base::Fail("content-digest does not match the body");
    }
    return base::Ok();
  }
  return base::Fail("content-digest has no sha-256 member");
}

// Gives one line for each component in the order listed, such as "@method": POST, and then the
// parameters without a final newline. Signer and verifier must arrive at identical bytes, so
// params_text is appended untouched.
base::Result<std::string> SignatureBase(const ComponentValues& values, const std::vector<std::string>& components,
                                        std::string_view params_text) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& c : components) {
    if (!seen.insert(c).second) return base::Fail("component " + c + " is covered twice");
    auto it = values.find(c);
    // A listed component without a value is an error; leaving it out quietly would make the
    // signature seem to cover something it does not.
    if (it == values.end()) return base::Fail("component " + c + " is not in the request");
    // A line break inside a value could pass for a further component line, and two different
    // requests could then share one signature base.
    if (it->second.find_first_of("\r\n") != std::string::npos) return base::Fail("component " + c + " has a line break");
    out += serializeString(c) + ": " + it->second + "\n";
  }
  out += "\"@signature-params\": ";
  out += params_text;
  return out;
}

base::Result<SignedHeaders> SignRequest(const ComponentValues& values, const SignatureParams& params,
                                        std::string_view private_key) {
  std::string ptext = serializeParams(params);
  auto base_text = SignatureBase(values, params.components, ptext);
  if (!base_text) return std::unexpected(base_text.error());
  auto sig = crypto::Ed25519Sign(private_key, *base_text);
  if (!sig) return std::unexpected(sig.error());
  // The parameter text that was signed is reused as it is; building it a second time could let
  // header and signature drift apart.
  return SignedHeaders{std::string(kSignatureLabel) + "=" + ptext,
                       std::string(kSignatureLabel) + "=:" + base::Base64Encode(*sig) + ":"};
}

// Checks form only. The caller still has to verify the signature over SignatureBase, compare
// created and expires with the clock, and pass the nonce to ReplayCache.
base::Result<ParsedSignature> ParseSignatureHeaders(std::string_view signature_input, std::string_view signature) {
  if (signature_input.empty() || signature.empty()) return base::Fail("request is not signed");
  auto in = SFReader(signature_input).Dictionary();
  if (!in) return base::Fail("signature-input: " + in.error().message());
  auto sg = SFReader(signature).Dictionary();
  if (!sg) return base::Fail("signature: " + sg.error().message());
  // One label only: a second would be a signature nobody checks.
  if (in->size() != 1 || sg->size() != 1) return base::Fail("more than one signature label");
  const Member& mi = in->front();
  const Member& ms = sg->front();
  if (mi.key != kSignatureLabel || ms.key != kSignatureLabel) return base::Fail("signature label is not sig1");
  if (!mi.inner) return base::Fail("signature-input is not an inner list");
  if (ms.inner || ms.item.type != Item::kBytes) return base::Fail("signature is not a byte sequence");

  ParsedSignature p;
  p.signature = ms.item.s;
  for (const auto& [item, ps] : mi.list) {
    if (item.type != Item::kString) return base::Fail("covered component is not a string");
    // A parameter on a component changes which value it stands for, and SignatureBase looks values
    // up by name alone.
    if (!ps.empty()) return base::Fail("component parameters are not accepted");
    p.params.components.push_back(item.s);
  }
  bool has_created = false;
  // A known name with the wrong type, such as created="5", falls through to the last branch and is
  // refused like an unknown one.
  for (const auto& [k, v] : mi.params) {
    if (k == "created" && v.type == Item::kInteger) {
      p.params.created = v.i;
      has_created = true;
    } else if (k == "expires" && v.type == Item::kInteger) {
      p.params.expires = v.i;
    } else if (k == "keyid" && v.type == Item::kString) {
      p.params.keyid = v.s;
    } else if (k == "alg" && v.type == Item::kString) {
      p.params.alg = v.s;
    } else if (k == "nonce" && v.type == Item::kString) {
      p.params.nonce = v.s;
    } else if (k == "tag" && v.type == Item::kString) {
      // An application tag is covered by the signature and harmless.
    } else {
      return base::Fail("signature parameter " + k + " is not accepted");
    }
  }
  if (!has_created) return base::Fail("signature has no created parameter");
  if (p.params.alg != "ed25519") return base::Fail("signature alg is not ed25519");
  if (p.params.nonce.empty() || p.params.nonce.size() > kMaxNonceBytes) return base::Fail("signature nonce is missing");
  // Built from the parsed member and not from the raw header, so it includes a tag and keeps the
  // sender's order of parameters.
  p.params_text = serializeInner(mi);
  return p;
}

// Entries already held stay even if they exceed the new limits, which are applied from the next
// Insert on.
void ReplayCache::SetLimits(ReplayLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

// Takes the key by value on purpose: Insert passes the string stored in by_expiry_, and that
// string is destroyed by the first erase below. The caller must hold mu_.
void ReplayCache::erase(std::string key) {
  auto it = seen_.find(key);
  if (it == seen_.end()) return;
  // Refers into seen_, so that map's entry has to be erased last, after both iterators and the
  // thumbprint have been used.
  Entry& e = it->second;
  by_expiry_.erase(e.all_at);
  auto u = by_uid_.find(e.uid);
  u->second.erase(e.uid_at);
  if (u->second.empty()) by_uid_.erase(u);
  auto k = by_key_.find(e.thumbprint);
  // Counts that reach zero are removed, so by_key_ holds only keys with live entries and does not
  // grow with every key once seen.
  if (--k->second == 0) by_key_.erase(k);
  seen_.erase(it);
}

// Drops expired entries, then refuses a known nonce, then applies the limits, and records the
// nonce only when all of that passes. A refused request leaves nothing behind.
base::Status ReplayCache::Insert(int64_t uid, std::string_view thumbprint, std::string_view nonce,
                                 base::Time forget_after, base::Time now) {
  // Hashing gives a key of fixed size whatever the nonce's length. The newline separates the
  // parts, so "ab" with "c" differs from "a" with "bc".
  std::string key = crypto::Sha256(std::string(thumbprint) + "\n" + std::string(nonce));
  std::lock_guard lock(mu_);
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) erase(by_expiry_.begin()->second);
  // An entry whose forget_after equals now is still held, as the loop above removes only earlier
  // ones.
  if (seen_.contains(key)) return base::Fail("signature nonce was already used");
  // The limits per uid and per key come before the total, so that a single busy caller is told
  // about its own limit first.
  if (auto u = by_uid_.find(uid); u != by_uid_.end() && u->second.size() >= limits_.per_uid) {
    return base::Fail(fmt::format("too many signed requests from uid {}; try again shortly", uid));
  }
  if (auto k = by_key_.find(std::string(thumbprint)); k != by_key_.end() && k->second >= limits_.per_key) {
    return base::Fail("too many signed requests with this key; try again shortly");
  }
  // When full, the new request is refused and no old entry is evicted, since a forgotten nonce
  // could be used again.
  if (seen_.size() >= limits_.capacity) return base::Fail("too many signed requests at once; try again shortly");
  // The entry keeps its iterators into both expiry indexes, so erase can remove exactly this
  // element even when others share its expiry time.
  Entry e{uid, std::string(thumbprint), by_expiry_.emplace(forget_after, key), {}};
  e.uid_at = by_uid_[uid].emplace(forget_after, key);
  // Has to come before the move below, which empties e.
  ++by_key_[e.thumbprint];
  seen_.emplace(std::move(key), std::move(e));
  return base::Ok();
}

// May include expired entries, because only Insert clears them out.
size_t ReplayCache::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// A uid without entries has no map element, since erase removes empty ones; find is used so that
// asking does not create one.
size_t ReplayCache::SizeOf(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto u = by_uid_.find(uid);
  return u == by_uid_.end() ? 0 : u->second.size();
}

}  // namespace quorvance::aauth
