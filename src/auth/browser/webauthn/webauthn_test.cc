/*
 * Checks the CBOR decoder, the COSE key parser and the relying party against bodies made by
 * SoftAuthenticator. The lower layers are tested first with hand-written bytes, then whole
 * ceremonies run through Fixture: begin, let the authenticator answer the challenge, parse,
 * finish. Refusal tests are tables of rows that each bend one valid input, and most also look for
 * a piece of the error text, so a refusal for the wrong reason fails too. Rewording those messages
 * therefore means updating the tables.
 */
#include <gtest/gtest.h>

#include "auth/browser/webauthn/cbor.h"
#include "auth/browser/webauthn/cose.h"
#include "auth/browser/webauthn/relying_party.h"
#include "auth/browser/webauthn/soft_authenticator.h"

namespace quorvance::auth::browser::webauthn {
namespace {

using testing::Cbor;
using testing::SoftAuthenticator;

// Each row breaks one rule. "\x45\x01\x02" announces five bytes and holds two,
// "\x9a\xff\xff\xff\xff" announces 4294967295 items and holds none, and "\xa2\x01\x01\x01\x02"
// uses the key 1 twice. A plain literal ends at its first zero byte, so the float row passes its
// length, 3.
TEST(Cbor, RefusesMalformedInput) {
  std::string deep;
  // 0x81 opens an array of one item, so this nests 17 arrays around a single integer.
  for (int k = 0; k < 17; k++) deep += "\x81";
  deep += "\x01";
  struct Case {
    const char* name;
    std::string data;
    const char* err;
  } kCases[] = {
      {"truncated head", "\x19\x01", "truncated"},
      {"bytes past the end", "\x45\x01\x02", "past the end"},
      {"array count past the end", "\x9a\xff\xff\xff\xff", "past the end"},
      {"indefinite length", "\x5f\x41\x00\xff", "indefinite"},
      {"deeper than 16", deep, "nesting"},
      {"duplicate key", "\xa2\x01\x01\x01\x02", "duplicate"},
      {"tag", "\xc1\x01", "tags"},
      {"float", std::string("\xf9\x3c\x00", 3), "float"},
      {"array key", "\xa1\x80\x01", "neither"},
      {"trailing bytes", "\x01\x02", "trailing"},
      {"empty", "", "truncated"},
  };
  for (auto& c : kCases) {
    auto r = cbor::Decode(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.name << ": " << r.error().message();
  }
  // 16 levels of items are fine, and mixed integer and text keys are read.
  std::string ok;
  // 14 arrays, the map inside them and the map's own values make exactly 16 levels, the deepest
  // input accepted.
  for (int k = 0; k < 14; k++) ok += "\x81";
  // A map of two pairs: 0x20 is the key -1 with the one-byte string 0x07, and 0x61 0x61 is the key
  // "a" with true (0xf5).
  ok += "\xa2\x20\x41\x07\x61\x61\xf5";
  auto r = cbor::Decode(ok);
  ASSERT_TRUE(r) << r.error().message();
  // m points into r, so r must stay alive while the map is read.
  const cbor::Item* m = &*r;
  while (m->type == cbor::Item::Type::kArray) m = &m->arr[0];
  ASSERT_NE(m->Find(-1), nullptr);
  EXPECT_EQ(m->Find(-1)->s, "\x07");
  EXPECT_TRUE(m->Find("a")->b);
}

TEST(Cose, KeysAndSignatures) {
  SoftAuthenticator es, ed(kAlgEdDSA);
  // The second Verify uses a message one letter off, so a verifier that accepts everything would
  // fail here.
  for (SoftAuthenticator* a : {&es, &ed}) {
    auto k = ParseCOSEKey(a->CoseKey());
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_TRUE(Verify(*k, "msg", a->Sign("msg")));
    EXPECT_FALSE(Verify(*k, "msh", a->Sign("msg")));
  }
  // A point off the curve, RS256, and a key with the wrong curve are refused.
  std::string off = Cbor::Map({{Cbor::Int(1), Cbor::Int(2)},
                               {Cbor::Int(3), Cbor::Int(-7)},
                               {Cbor::Int(-1), Cbor::Int(1)},
                               {Cbor::Int(-2), Cbor::Bytes(std::string(32, '\x01'))},
                               {Cbor::Int(-3), Cbor::Bytes(std::string(32, '\x02'))}});
  // Carries no modulus or exponent: the key has to be refused for its algorithm, not for missing
  // fields.
  std::string rsa = Cbor::Map({{Cbor::Int(1), Cbor::Int(3)}, {Cbor::Int(3), Cbor::Int(-257)}});
  // EdDSA with curve 7 and a 57-byte key, where the supported Ed25519 key has curve 6.
  std::string x448 = Cbor::Map({{Cbor::Int(1), Cbor::Int(1)},
                                {Cbor::Int(3), Cbor::Int(-8)},
                                {Cbor::Int(-1), Cbor::Int(7)},
                                {Cbor::Int(-2), Cbor::Bytes(std::string(57, '\x01'))}});
  EXPECT_NE(ParseCOSEKey(off).error().message().find("not on the curve"), std::string::npos);
  EXPECT_NE(ParseCOSEKey(rsa).error().message().find("unsupported"), std::string::npos);
  EXPECT_NE(ParseCOSEKey(x448).error().message().find("unsupported"), std::string::npos);
}

// One relying party and one user per case. Register does not store the credential it returns; a
// test must push it into user.credentials before Login can find it.
struct Fixture {
  // The rp id and the first origin match the defaults in Bend, so an unbent ceremony passes.
  RelyingParty rp{Config{"localhost", "Quorvance", {"http://localhost:7425", "http://127.0.0.1:7425"}}};
  // The user id equals Bend's default user_handle; change both together.
  User user{"quorvance-local", "host", "Quorvance", {}};

  // A parse error is returned the same way as a refusal, so callers see a single result for the
  // whole ceremony.
  base::Result<Credential> Register(SoftAuthenticator& a, const SoftAuthenticator::Bend& b = {}) {
    auto begun = rp.BeginRegistration(user, {});
    auto body = a.MakeCredential(begun->session.challenge, b);
    auto p = RelyingParty::ParseRegistration(body);
    if (!p) return std::unexpected(p.error());
    return rp.FinishRegistration(user, begun->session, *p);
  }
  base::Result<Credential> Login(SoftAuthenticator& a, const SoftAuthenticator::Bend& b = {},
                                 std::optional<Credential>* touched = nullptr) {
    auto begun = rp.BeginLogin(user, {});
    auto body = a.GetAssertion(begun->session.challenge, b);
    auto p = RelyingParty::ParseAssertion(body);
    if (!p) return std::unexpected(p.error());
    // Stands in for the output when the caller passes no touched, so FinishLogin gets a real
    // pointer either way.
    std::optional<Credential> t;
    return rp.FinishLogin(user, begun->session, *p, touched ? touched : &t);
  }
};

TEST(RelyingParty, RegistersAndLogsInWithEachKeyAndFormat) {
  struct Case {
    int64_t alg;
    const char* fmt;
    // The attestation type expected back: "self" when the credential key signs its own
    // attestation, "basic" when a certificate's key does.
    const char* type;
  } kCases[] = {{kAlgES256, "none", "none"},
                {kAlgEdDSA, "none", "none"},
                {kAlgES256, "packed", "self"},
                {kAlgEdDSA, "packed", "self"},
                {kAlgES256, "packed-x5c", "basic"}};
  for (auto& c : kCases) {
    Fixture f;
    SoftAuthenticator a(c.alg);
    SoftAuthenticator::Bend b;
    b.fmt = c.fmt;
    auto cred = f.Register(a, b);
    ASSERT_TRUE(cred) << c.fmt << ": " << cred.error().message();
    EXPECT_EQ(cred->attestation_type, c.type);
    EXPECT_EQ(cred->id, a.id());
    EXPECT_TRUE(cred->flags.user_present);
    // Goes through text, not just a JSON value, so binary fields must survive being dumped and
    // parsed.
    auto round = CredentialFromJSON(nlohmann::json::parse(CredentialToJSON(*cred).dump()));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->public_key, cred->public_key);
    f.user.credentials.push_back(*cred);
    auto got = f.Login(a);
    ASSERT_TRUE(got) << c.fmt << ": " << got.error().message();
    // Registration sent counter 0 and the first login sends 1, which must be stored.
    EXPECT_EQ(got->authenticator.sign_count, 1u);
  }
}

TEST(RelyingParty, RefusesEachForgedCeremony) {
  using Bend = SoftAuthenticator::Bend;
  // err is a part of the expected message. preregistered lets a registration row start with the
  // same credential already stored; login rows get one regardless.
  struct Case {
    const char* name;
    bool login;
    std::function<void(Bend&)> bend;
    const char* err;
    bool preregistered = false;
  } kCases[] = {
      {"register with get type", false, [](Bend& b) { b.type = "webauthn.get"; }, "type"},
      {"login with create type", true, [](Bend& b) { b.type = "webauthn.create"; }, "type"},
      {"register foreign challenge", false, [](Bend& b) { b.challenge = std::string(32, 'x'); }, "challenge"},
      {"login foreign challenge", true, [](Bend& b) { b.challenge = std::string(32, 'x'); }, "challenge"},
      {"register foreign origin", false, [](Bend& b) { b.origin = "http://localhost:8080"; }, "origin"},
      {"login foreign origin", true, [](Bend& b) { b.origin = "http://evil.example"; }, "origin"},
      {"register other rp id", false, [](Bend& b) { b.rp_id = "example.com"; }, "rpIdHash"},
      {"login other rp id", true, [](Bend& b) { b.rp_id = "127.0.0.1"; }, "rpIdHash"},
      {"register without presence", false, [](Bend& b) { b.flags = kFlagUV; }, "presence"},
      {"login without presence", true, [](Bend& b) { b.flags = kFlagUV; }, "presence"},
      {"login unknown credential", true, [](Bend& b) { b.cred_id = "someone-else"; }, "not registered"},
      {"register known credential", false, [](Bend&) {}, "already registered", true},
      {"login bad signature", true, [](Bend& b) { b.corrupt_signature = true; }, "does not verify"},
      {"packed self bad signature", false, [](Bend& b) { b.fmt = "packed", b.corrupt_signature = true; },
       "does not verify"},
      {"packed x5c bad signature", false, [](Bend& b) { b.fmt = "packed-x5c", b.corrupt_signature = true; },
       "does not verify"},
      {"packed x5c CA certificate", false, [](Bend& b) { b.fmt = "packed-x5c-ca"; }, "CA"},
      {"login counter not above stored", true, [](Bend& b) { b.counter = 5; }, "cloned"},
      {"login foreign user handle", true, [](Bend& b) { b.user_handle = "someone"; }, "user handle"},
  };
  for (auto& c : kCases) {
    Fixture f;
    SoftAuthenticator a;
    if (c.login || c.preregistered) {
      auto cred = f.Register(a);
      ASSERT_TRUE(cred) << c.name;
      // Unbent logins send counter 1, which is below 5. A login row expecting another error thus
      // also checks that this error is reported ahead of the counter refusal. The cloned row sends
      // 5 itself, showing that an equal counter is refused as well.
      cred->authenticator.sign_count = 5;
      f.user.credentials.push_back(*cred);
    }
    // Bent after the setup registration, which has to succeed with default values.
    Bend b;
    c.bend(b);
    std::optional<Credential> touched;
    auto r = c.login ? f.Login(a, b, &touched) : f.Register(a, b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.name << ": " << r.error().message();
    // Compared as std::string because == on two char pointers would compare addresses. A cloned
    // counter refuses the login yet still hands back a record to save, with its warning set.
    if (std::string(c.err) == "cloned") {
      ASSERT_TRUE(touched);
      EXPECT_TRUE(touched->authenticator.clone_warning);
    }
  }
}

TEST(RelyingParty, ParseRefusesMalformedBodies) {
  SoftAuthenticator a;
  // Parsing takes no session, so a made-up 32-byte challenge will do.
  auto good = a.GetAssertion(std::string(32, 'c'));
  // "AAAA" is valid base64url for three zero bytes. It gets past decoding and fails on what it
  // holds: an id unlike rawId, or authenticator data shorter than the 37-byte minimum.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> bend;
  } kCases[] = {
      {"padded base64", [](nlohmann::json& j) { j["response"]["signature"] = j["response"]["signature"].get<std::string>() + "="; }},
      {"id differs from rawId", [](nlohmann::json& j) { j["id"] = "AAAA"; }},
      {"no response", [](nlohmann::json& j) { j.erase("response"); }},
      {"truncated authenticator data", [](nlohmann::json& j) { j["response"]["authenticatorData"] = "AAAA"; }},
      {"wrong type", [](nlohmann::json& j) { j["type"] = "password"; }},
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }},
  };
  for (auto& c : kCases) {
    // Each row bends its own copy, so one row's damage does not reach the next.
    auto j = good;
    c.bend(j);
    EXPECT_FALSE(RelyingParty::ParseAssertion(j)) << c.name;
  }
  // The unbent body must parse, or the refusals above would prove nothing.
  EXPECT_TRUE(RelyingParty::ParseAssertion(good));
}

}  // namespace
}  // namespace quorvance::auth::browser::webauthn
