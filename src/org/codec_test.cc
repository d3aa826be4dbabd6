/*
 * Pins the roster codec at byte level: exact encodings, the input the decoder tolerates or
 * refuses, content identifiers, and what ends up on disk. fullRoster builds one densely filled
 * roster that several tests send through Encode and DecodeRoster, and results are compared as
 * encodings, so a field lost on the way back shows up as a byte difference. Signed records are
 * filled first and signed last, since a change after signing would break the signature. The last
 * test hands saved files to a separate Python checker, so the codec is not judged only by itself.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/sign.h"
#include "org/testing.h"

namespace quorvance::org {
namespace {

using testing::KeyFromSeed;
using testing::OrgFixture;

std::string hex(std::string_view s) { return base::HexEncode(s); }
std::string unhex(std::string_view s) { return *base::HexDecode(s); }

// A roster holding every record kind with its optional fields filled, and
// the three list states side by side.
Roster fullRoster() {
  OrgFixture f;
  auto member_key = KeyFromSeed(1);
  Roster r = f.roster;
  // A negative time makes the encoder use CBOR's separate negative integer type.
  r.org.created_at = -5;
  auto cert = f.Cert(KeyFromSeed(101), std::vector<std::string>{}, 4000000000, "empty-scope");
  r.admins->push_back(cert);
  AdminCert null_scope = f.Cert(KeyFromSeed(102), {}, 0, "null-scope");
  null_scope.scope.reset();
  // The id and signatures that Cert produced cover the earlier scope, so both are dropped before a
  // root signs the certificate with a null scope.
  null_scope.id.clear();
  null_scope.sigs.reset();
  (void)AddSignature(null_scope, f.roots[0].private_key);
  r.admins->push_back(null_scope);
  r.grants->push_back(f.MakeGrant({member_key.public_key}, {"machine:web", "pi:openai"}, "t1", "policy:apply", 99));
  Grant nulls = f.MakeGrant({}, {});
  nulls.subject.reset();
  nulls.resources.reset();
  nulls.issued_by.reset();
  nulls.sig.clear();
  // With no issuer there is nobody to sign, so the id is computed by hand from the signing bytes.
  nulls.id = IDOf(SigningBytes(nulls));
  r.grants->push_back(nulls);
  r.members->push_back(f.MakeMember("m1", member_key, testing::Transport(1)));
  Member m2 = f.MakeMember("m2", KeyFromSeed(2), "");
  m2.email = "m2@example.org";
  // A null key and an empty key are different values inside one list; the first encodes as null,
  // the second as a zero-length byte string.
  m2.keys = std::vector<Bytes>{std::nullopt, std::string()};
  (void)Sign(m2, f.admin.private_key);
  r.members->push_back(m2);
  Team t;
  t.id = "t1";
  t.name = "Team one";
  // The second entry is one character of two UTF-8 bytes; CBOR text lengths count bytes, so its
  // length is 2.
  t.members = std::vector<std::string>{"m1", "\xc3\xa9"};
  t.updated_at = 7;
  t.updated_by = f.admin.public_key;
  (void)Sign(t, f.admin.private_key);
  r.teams->push_back(t);
  Machine mc = f.MakeMachine("web", testing::Transport(9), f.admin);
  mc.name = "Web";
  mc.relay_url = "https://relay";
  // The explicit length keeps the leading NUL byte, which would otherwise end the string at once.
  mc.relay_cert = std::string("\x00\x01", 2);
  mc.relay_leader = true;
  mc.vault_url = "https://vault";
  mc.inference_models = {"llama"};
  mc.companion_inference = {"gpu"};
  mc.inference_pool = {"p"};
  mc.inference_name = "n";
  mc.pending = true;
  (void)Sign(mc, f.admin.private_key);
  r.machines->push_back(mc);
  r.tombs->push_back(f.MakeTomb("member", "m9", 100, f.admin));
  Agent a;
  a.id = "a1";
  a.org = "acme";
  a.name = "agent";
  a.owner = "m1";
  a.agent_key = std::string();
  a.disabled = true;
  a.memory = "team";
  a.memory_teams = {"t1"};
  a.created_at = 3;
  a.updated_at = 4;
  a.updated_by = f.admin.public_key;
  (void)Sign(a, f.admin.private_key);
  r.agents.push_back(a);
  Device d;
  d.id = "d1";
  d.member = "m1";
  d.transport = testing::Transport(3);
  d.label = "phone";
  d.os = "ios";
  d.approval_route = true;
  d.approval_method = "pin";
  d.revoked = true;
  d.added_at = 5;
  d.updated_at = 6;
  d.updated_by = f.admin.public_key;
  (void)Sign(d, f.admin.private_key);
  r.devices.push_back(d);
  OrgPolicy p;
  p.org = "acme";
  p.require_unlock_after_quit = true;
  p.require_pinned_mofn = true;
  p.deferral_sync_window_sec = 30;
  p.deferral_max_pending_sec = 600;
  p.deferral_scopes = {"x"};
  // Map values cover a filled, a null and an empty list. The key lengths differ because
  // deterministic order compares encoded keys, whose first byte holds the length: "z" (1) precedes
  // "longer-name" (11) and "agent-action" (12), unlike alphabetical order.
  p.approval_methods = {{"agent-action", std::vector<std::string>{"pin"}}, {"z", std::nullopt}, {"longer-name", std::vector<std::string>{}}};
  p.capability_methods = {{"deploy-vault", std::vector<std::string>{"key", "key", "pin"}}};
  p.sign_in_methods = {"key"};
  p.roster_mesh = true;
  p.issued_at = 50;
  p.issued_by = f.admin.public_key;
  (void)Sign(p, f.admin.private_key);
  r.policies.push_back(p);
  PolicyBaseline b;
  b.org = "acme";
  b.entries = {BaselineEntry{"v", "deny", "c", "s", "locked", "admin"}, BaselineEntry{"w", "allow"}};
  b.profiles = {"dev"};
  b.issued_at = 51;
  b.issued_by = f.admin.public_key;
  (void)Sign(b, f.admin.private_key);
  r.baselines.push_back(b);
  PolicyRule rule;
  rule.org = "acme";
  rule.value = "curl";
  rule.verdict = "deny";
  rule.category = "exec";
  rule.scope = "org:*";
  rule.lock = "pinned";
  rule.deleted = false;
  rule.issued_at = 52;
  rule.issued_by = f.admin.public_key;
  rule.proposed = true;
  (void)Sign(rule, f.admin.private_key);
  (void)AddRootSignature(rule, f.roots[0].private_key);
  r.rules.push_back(rule);
  return r;
}

TEST(Codec, FixedEncodings) {
  Org o;
  o.id = "a";
  o.name = "b";
  o.root.threshold = 1;
  // id, name, root, createdAt; keys written as null when absent.
  EXPECT_EQ(hex(Encode(o)), "a46269646161646e616d6561626472" "6f6f74a2646b657973f6697468726573686f6c6401" "69637265617465644174" "00");
  // An empty roster leaves out agents and policies altogether but writes admins as null. The 8
  // bytes searched for are the text header 0x66, six letters and 0xf6; the literal is split
  // because the "a" would otherwise be read as part of the hex escape.
  Roster r;
  std::string enc = Encode(r);
  EXPECT_EQ(enc.find("agents"), std::string::npos);
  EXPECT_EQ(enc.find("policies"), std::string::npos);
  EXPECT_NE(enc.find(std::string("\x66" "admins\xf6", 8)), std::string::npos);

  Grant g;
  // An unsigned grant omits its sig key, while a certificate without signatures keeps sigs as
  // null.
  EXPECT_EQ(Encode(g).find(std::string("\x63sig", 4)), std::string::npos);
  AdminCert c;
  EXPECT_NE(Encode(c).find(std::string("\x64sigs\xf6", 6)), std::string::npos);

  // The published tomb vector: at, kind, sigs (null), target.
  Tomb t;
  t.target = "m1";
  t.kind = "member";
  t.at = 100;
  // The filled signature list must not reach the signing bytes, which carry null there, so one
  // signer's signature does not depend on another's.
  t.sigs = std::vector<Sig>{Sig{std::string(32, 'a'), std::string(64, 'b')}};
  EXPECT_EQ(hex(SigningBytes(t)), "a462617418646" "46b696e64666d656d62657264736967" "73f666746172676574626d31");
  // The sum is 1 for the map header, 5 for at with 100 (18 64), 12 for kind, 6 for the null sigs
  // and 10 for target, which makes 34.
  EXPECT_EQ(SigningBytes(t).size(), 34u);
}

TEST(Codec, ThreeStatesSurviveRoundTrip) {
  struct Case {
    const char* name;
    List<std::string> scope;
  } cases[] = {{"absent", std::nullopt}, {"empty", std::vector<std::string>{}}, {"one", std::vector<std::string>{"x"}}};
  // An absent list and an empty one compare unequal as optionals, so a decoder that merged the two
  // states would fail here.
  for (auto& c : cases) {
    Roster r;
    AdminCert a;
    a.scope = c.scope;
    r.admins = std::vector<AdminCert>{a};
    auto back = DecodeRoster(Encode(r));
    ASSERT_TRUE(back) << c.name << back.error().message();
    EXPECT_EQ(back->admins->at(0).scope, c.scope) << c.name;
  }
  Roster full = fullRoster();
  std::string enc = Encode(full);
  auto back = DecodeRoster(enc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Encode(*back), enc);
  auto gz = EncodeRosterGz(full);
  ASSERT_TRUE(gz);
  // The same entry point takes both forms and picks gzip by the leading magic bytes.
  auto back_gz = DecodeRoster(*gz);
  ASSERT_TRUE(back_gz);
  EXPECT_EQ(Encode(*back_gz), enc);
  // Signatures verify over bytes re-derived from the decoded records.
  AdminMap admins = CertifiedAdmins(*back);
  EXPECT_TRUE(Verify(back->members->at(0), admins));
  EXPECT_TRUE(Verify(back->machines->at(0), admins));
  EXPECT_TRUE(Verify(back->policies.at(0), admins));
}

TEST(Codec, ContentIDs) {
  for (std::string in : {std::string(), std::string("a"), std::string(1000, 'x')}) {
    std::string id = IDOf(in);
    // Sixteen bytes are 128 bits; at 5 bits a character that needs 26 characters, the last holding
    // 3 data bits and 2 zero bits. For the empty input the final bits 100 become 10000, which is
    // 16, or "q".
    ASSERT_EQ(id.size(), 26u);
    for (char ch : id) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7')) << id;
  }
  // SHA-256("") starts e3b0c442 98fc1c14 9afbf4c8 996fb924.
  EXPECT_EQ(IDOf(""), "4oymiquy7qobjgx36tejs35zeq");
}

// Compresses in a single call: deflateBound, asked after the stream is set up, gives a buffer
// large enough for one Z_FINISH to complete. Adding 16 to the window bits selects the gzip wrapper
// instead of the zlib one.
std::string gzipOf(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // avail_out is the unused tail of the buffer, so subtracting it leaves the compressed length.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

TEST(Codec, DecoderAcceptsPermissiveInput) {
  // Indefinite-length map, array and text; an unknown key; a tag.
  std::string in = unhex(
      "bf"                          // map (indefinite)
      "636f7267" "bf626964" "7f6261636163ff" "ff"  // org: {id: "ac"+"c"}
      "65746f6d6273" "9f" "a2626174" "c10a" "64776861740a" "ff"  // tombs: [{at: tag(10), what: 10}]
      "ff");
  auto r = DecodeRoster(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->org.id, "acc");
  ASSERT_EQ(Items(r->tombs).size(), 1u);
  // The tag in front of the number is dropped and the plain value kept.
  EXPECT_EQ(r->tombs->at(0).at, 10);
  // A key missing from the input leaves its list absent, not empty.
  EXPECT_FALSE(r->admins.has_value());
}

TEST(Codec, DecoderRefusesBadInput) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "\x81";
  // Appended as a char, because a string literal holding only NUL would append nothing. The result
  // is 40 nested one-element arrays around a zero, placed later under an unknown key, so skipped
  // values are depth-limited too.
  deep += '\x00';
  std::string big_array = unhex("a16661646d696e739a00020001");  // admins: array of 131073
  // The header announces 0x20001 = 131073 elements, one above 2^17, and all of them are supplied
  // as empty maps, so the refusal cannot come from truncated input.
  big_array += std::string(131073, '\xa0');
  // One byte over the cap once decompressed, though the compressed input is far smaller.
  std::string huge_gz = gzipOf(std::string(kMaxRosterBytes + 1, '\0'));
  // want is a fragment of the error text, so each input must fail for its own reason. For example,
  // the overflow case stores 2^64-1 in createdAt, beyond a signed 64-bit integer, and in the bad
  // UTF-8 case 0xc3 is followed by 0x28, which is no continuation byte.
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"one byte", "\xa1", "EOF"},
      {"random", unhex("ffee0102"), "break"},
      {"truncated", Encode(fullRoster()).substr(0, 300), "EOF"},
      {"wrong type", unhex("a1636f726705"), "cannot unmarshal"},
      {"int overflow", unhex("a1636f7267a169637265617465644174" "1bffffffffffffffff"), "overflows"},
      {"nesting", unhex("a1627878") + deep, "nested level"},
      {"array too long", big_array, "max number of elements"},
      {"bad utf8", unhex("a1636f7267a1626964" "62c328"), "UTF-8"},
      {"bad utf8 key", unhex("a162c328" "00"), "UTF-8"},
      {"trailing", unhex("a0" "00"), "extraneous"},
      {"bad gzip", std::string("\x1f\x8b\x08\x00garbage", 11), "gzip"},
      {"gzip bomb", huge_gz, "exceeds"},
      {"reserved info", unhex("1c"), "additional information"},
  };
  for (auto& c : cases) {
    auto r = DecodeRoster(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(Codec, SaveAndLoad) {
  base::TempDir dir;
  // The sub directory does not exist yet, so loading reports a missing file and saving has to
  // create the parent.
  std::string path = dir.Join("sub/org-roster.cbor");
  auto missing = LoadRoster(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  Roster r = fullRoster();
  ASSERT_TRUE(SaveRoster(path, r));
  auto back = LoadRoster(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(Encode(*back), Encode(r));
  // The file holds the plain canonical bytes, not the gzip form.
  EXPECT_EQ(*base::ReadFile(path), Encode(r));
}

TEST(Codec, SliceRequest) {
  auto k = KeyFromSeed(7);
  SliceRequest s;
  s.member = k.public_key;
  s.at = 1234;
  ASSERT_TRUE(s.Sign(k.private_key));
  EXPECT_TRUE(s.Verify());
  auto back = DecodeSliceRequest(*s.Encode());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Verify());
  // The time is covered by the signature, so moving it by one second invalidates the request.
  back->at = 1235;
  EXPECT_TRUE(back->Verify().error().Is(kErrBadSignature));
  // The time is still altered here, yet the error names the signer: a key of 31 bytes is rejected
  // before the signature is checked.
  back->member = std::string(31, 'x');
  EXPECT_TRUE(back->Verify().error().Is(kErrMalformedSigner));
}

// cbor2 and the cryptography package, from Debian, recheck the canonical
// bytes, the content identifiers and every signature of a written file.
TEST(Codec, IndependentCheckWithPython) {
  const std::string python = "/usr/bin/python3";
  // A machine without this interpreter fails the test instead of skipping it.
  ASSERT_TRUE(base::FileExists(python));
  base::TempDir dir;
  std::string path = dir.Join("org-roster.cbor");
  // Two files are checked: the roster as built, including records that cannot verify, and its
  // merged form, where Reconcile has dropped those and sorted the rest.
  Roster r = Normalize(fullRoster());
  Roster full = fullRoster();
  ASSERT_TRUE(SaveRoster(path, full));
  std::string merged = dir.Join("merged.cbor");
  ASSERT_TRUE(SaveRoster(merged, r));
  base::RunOptions opts;
  opts.argv = {python, std::string(QV_SOURCE_DIR) + "/src/org/testdata/cbor_check.py", path, merged};
  opts.timeout = std::chrono::seconds(120);
  auto res = base::RunProcess(opts);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 0) << res->out << res->err;
  // A zero exit code alone is not enough; the script must also have printed its confirmation.
  EXPECT_NE(res->out.find("ok"), std::string::npos) << res->out;
}

}  // namespace
}  // namespace quorvance::org
