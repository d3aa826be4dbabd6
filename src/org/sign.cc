/*
 * Signs and verifies roster records with Ed25519 over a canonical encoding. Both directions start
 * from SigningBytes, which encodes a copy without its signatures and id, so signer and verifier
 * work on the same bytes; a content id is derived from those bytes too. Templates serve the
 * records with one signer, while admin certificates and "admin" tombs need enough distinct signers
 * from a KeySet. Signature checks go through ed25519Verify, which feeds the counter that
 * SignatureChecks reads.
 */
#include "org/sign.h"

#include <atomic>

#include "crypto/crypto.h"
#include "org/codec.h"

namespace quorvance::org {

namespace {

// Length of an Ed25519 public key, and of the public half at the end of a 64-byte private key.
constexpr size_t kKeyBytes = 32;

// Relaxed order is enough: the counter is a plain tally and no other data is published through it.
std::atomic<uint64_t> g_checks{0};

// Counts before it checks, so failed verifications are in the tally as well. A new check that
// called crypto directly would be missing from SignatureChecks.
bool ed25519Verify(std::string_view key, std::string_view input, std::string_view sig) {
  g_checks.fetch_add(1, std::memory_order_relaxed);
  return crypto::Ed25519Verify(key, input, sig);
}

base::Result<std::string> signInput(std::string_view private_key, std::string_view input) {
  return crypto::Ed25519Sign(private_key, input);
}

// Takes the last 32 bytes, so bytes 32 to 63 of a 64-byte key. The size test keeps the subtraction
// from wrapping on short input, which gives an empty string.
std::string publicHalf(std::string_view private_key) {
  return private_key.size() >= kKeyBytes ? std::string(private_key.substr(private_key.size() - kKeyBytes))
                                         : std::string();
}

// Signs before it touches the list, so a failure leaves an absent list absent. It does not look
// for an earlier signature by the same key; VerifyMulti counts such a key once.
base::Status appendSig(List<Sig>& sigs, std::string_view private_key, std::string_view input) {
  auto s = signInput(private_key, input);
  if (!s) return std::unexpected(s.error());
  if (!sigs) sigs.emplace();
  sigs->push_back(Sig{publicHalf(private_key), std::move(*s)});
  return base::Ok();
}

// Issuer-signed records carrying a content id: id check, 32-byte issuer,
// signature, then (for the admin variant) the issuer's live certificate.
template <class T>
base::Status verifyIssued(const T& x, const AdminMap* admins, const AdminCert** cert) {
  std::string input = SigningBytes(x);
  // The id is not part of the signed bytes, so the signature says nothing about it; this
  // comparison is what ties it to the content.
  if (x.id != IDOf(input)) return base::Fail(kErrIDMismatch);
  if (View(x.issued_by).size() != kKeyBytes) return base::Fail(kErrMalformedSigner);
  if (!ed25519Verify(View(x.issued_by), input, x.sig)) return base::Fail(kErrBadSignature);
  // Null admins ends the check at the signature, which is how the VerifySigned overloads call it;
  // cert then stays unset.
  if (admins) {
    auto it = admins->find(View(x.issued_by));
    if (it == admins->end()) return base::Fail(kErrNotLiveAdmin);
    // Points into the caller's map, so it is good only while that entry lives.
    if (cert) *cert = &it->second;
  }
  return base::Ok();
}

// Admin-signed records without a content id: the admin is looked up before
// the signature is checked.
template <class T>
base::Status verifyByAdmin(const T& x, const AdminMap& admins) {
  std::string input = SigningBytes(x);
  if (View(x.updated_by).size() != kKeyBytes) return base::Fail(kErrMalformedSigner);
  // An unknown signer is turned away before any Ed25519 work and leaves the counter alone. A
  // forged record naming a stranger therefore fails here, where verifyIssued would report the bad
  // signature.
  if (admins.find(View(x.updated_by)) == admins.end()) return base::Fail(kErrNotLiveAdmin);
  if (!ed25519Verify(View(x.updated_by), input, x.sig)) return base::Fail(kErrBadSignature);
  return base::Ok();
}

// Shows that the key named in updated_by signed the record, not that this key belongs to an admin.
// Callers who need that use the Verify overload with an AdminMap.
template <class T>
base::Status verifySelf(const T& x) {
  std::string input = SigningBytes(x);
  if (View(x.updated_by).size() != kKeyBytes) return base::Fail(kErrMalformedSigner);
  if (!ed25519Verify(View(x.updated_by), input, x.sig)) return base::Fail(kErrBadSignature);
  return base::Ok();
}

// The caller fills in issued_by first: it stays in the signed bytes and is not taken from
// private_key. Id and signature are written only after signing succeeds, so a failure leaves the
// record as it was.
template <class T>
base::Status signWithID(T& x, std::string_view private_key) {
  std::string input = SigningBytes(x);
  auto s = signInput(private_key, input);
  if (!s) return std::unexpected(s.error());
  x.id = IDOf(input);
  x.sig = std::move(*s);
  return base::Ok();
}

// As with signWithID, every other field, updated_by included, must be final before the call.
template <class T>
base::Status signPlain(T& x, std::string_view private_key) {
  auto s = signInput(private_key, SigningBytes(x));
  if (!s) return std::unexpected(s.error());
  x.sig = std::move(*s);
  return base::Ok();
}

}  // namespace

// The list is reset to absent, not just emptied, so the bytes are the same before the first
// signature and after the last, and co-signers can sign one after another.
std::string SigningBytes(const AdminCert& c) {
  AdminCert x = c;
  x.id.clear();
  x.sigs.reset();
  return Encode(x);
}
std::string SigningBytes(const Grant& g) {
  Grant x = g;
  x.id.clear();
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const Tomb& t) {
  Tomb x = t;
  x.sigs.reset();
  return Encode(x);
}
std::string SigningBytes(const Member& m) {
  Member x = m;
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const Team& t) {
  Team x = t;
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const Machine& m) {
  Machine x = m;
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const Agent& a) {
  Agent x = a;
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const Device& d) {
  Device x = d;
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const OrgPolicy& p) {
  OrgPolicy x = p;
  x.id.clear();
  x.sig.clear();
  return Encode(x);
}
std::string SigningBytes(const PolicyBaseline& b) {
  PolicyBaseline x = b;
  x.id.clear();
  x.sig.clear();
  return Encode(x);
}
// Both sig and sigs are cleared, so the issuer and the root signers sign the same bytes and
// neither invalidates the other by being added later.
std::string SigningBytes(const PolicyRule& r) {
  PolicyRule x = r;
  x.id.clear();
  x.sig.clear();
  x.sigs.clear();
  return Encode(x);
}
std::string SigningBytes(const SliceRequest& s) {
  SliceRequest x = s;
  x.sig.clear();
  return Encode(x);
}

base::Status AddSignature(AdminCert& c, std::string_view private_key) {
  std::string input = SigningBytes(c);
  // The first signer fixes the id and later ones keep it. Changing a signed field afterwards
  // breaks the id check as well as the earlier signatures.
  if (c.id.empty()) c.id = IDOf(input);
  return appendSig(c.sigs, private_key, input);
}

base::Status AddSignature(Tomb& t, std::string_view private_key) {
  return appendSig(t.sigs, private_key, SigningBytes(t));
}

// Leaves id and sig alone; those come from Sign. Here sigs is a plain vector, not the optional
// list that appendSig fills.
base::Status AddRootSignature(PolicyRule& r, std::string_view private_key) {
  auto s = signInput(private_key, SigningBytes(r));
  if (!s) return std::unexpected(s.error());
  r.sigs.push_back(Sig{publicHalf(private_key), std::move(*s)});
  return base::Ok();
}

base::Status Sign(Grant& g, std::string_view k) { return signWithID(g, k); }
base::Status Sign(OrgPolicy& p, std::string_view k) { return signWithID(p, k); }
base::Status Sign(PolicyBaseline& b, std::string_view k) { return signWithID(b, k); }
base::Status Sign(PolicyRule& r, std::string_view k) { return signWithID(r, k); }
base::Status Sign(Member& m, std::string_view k) { return signPlain(m, k); }
base::Status Sign(Team& t, std::string_view k) { return signPlain(t, k); }
base::Status Sign(Machine& m, std::string_view k) { return signPlain(m, k); }
base::Status Sign(Agent& a, std::string_view k) { return signPlain(a, k); }
base::Status Sign(Device& d, std::string_view k) { return signPlain(d, k); }

base::Status SliceRequest::Sign(std::string_view private_key) { return signPlain(*this, private_key); }

// The requester's own key is the signer, so this proves possession of the key, not membership. The
// age of the request is judged by HandleOrgSlice.
base::Status SliceRequest::Verify() const {
  if (View(member).size() != kKeyBytes) return base::Fail(kErrMalformedSigner);
  if (!ed25519Verify(View(member), SigningBytes(*this), sig)) return base::Fail(kErrBadSignature);
  return base::Ok();
}

base::Result<std::string> SliceRequest::Encode() const { return org::Encode(*this); }

bool VerifyMulti(const std::vector<Sig>& sigs, std::string_view input, const KeySet& set) {
  std::set<std::string_view> counted;
  int64_t count = 0;
  for (auto& s : sigs) {
    std::string_view signer = View(s.signer);
    if (signer.size() != kKeyBytes || !set.Contains(signer) || counted.contains(signer)) continue;
    if (!ed25519Verify(signer, input, View(s.sig))) continue;
    // A key is marked only after a valid signature, so a bad entry does not block a later good
    // one. With threshold 2, the entries A good, A good, B bad, B good count A once and B once,
    // and pass.
    counted.insert(signer);
    ++count;
  }
  return count >= std::max<int64_t>(set.threshold, 1);
}

bool Certified(const AdminCert& c, const KeySet& root) {
  std::string input = SigningBytes(c);
  return c.id == IDOf(input) && VerifyMulti(Items(c.sigs), input, root);
}

base::Status Verify(const AdminCert& c, const KeySet& root, int64_t now) {
  std::string input = SigningBytes(c);
  if (c.id != IDOf(input)) return base::Fail(kErrIDMismatch);
  if (!VerifyMulti(Items(c.sigs), input, root)) return base::Fail(kErrRootThreshold);
  // Expiry comes last, so kErrExpired is reported only for a certificate that the root did sign.
  if (c.Expired(now)) return base::Fail(kErrExpired);
  return base::Ok();
}

base::Status Verify(const Grant& g, const AdminMap& admins) {
  const AdminCert* cert = nullptr;
  if (auto s = verifyIssued(g, &admins, &cert); !s) return s;
  // cert is set here, since verifyIssued succeeded with a map. One resource outside the issuer's
  // certificate refuses the whole grant.
  for (auto& res : Items(g.resources)) {
    if (!cert->Covers(res)) return base::Fail(kErrOutsideScope);
  }
  return base::Ok();
}

base::Status Verify(const OrgPolicy& p, const AdminMap& admins) { return verifyIssued(p, &admins, nullptr); }
base::Status Verify(const PolicyBaseline& b, const AdminMap& admins) { return verifyIssued(b, &admins, nullptr); }
base::Status VerifySigned(const PolicyBaseline& b) { return verifyIssued(b, nullptr, nullptr); }
base::Status VerifySigned(const PolicyRule& r) { return verifyIssued(r, nullptr, nullptr); }
base::Status VerifySigned(const Grant& g) { return verifyIssued(g, nullptr, nullptr); }

uint64_t SignatureChecks() { return g_checks.load(std::memory_order_relaxed); }

base::Status Verify(const Member& m, const AdminMap& admins) { return verifyByAdmin(m, admins); }
base::Status Verify(const Team& t, const AdminMap& admins) { return verifyByAdmin(t, admins); }
base::Status Verify(const Machine& m, const AdminMap& admins) { return verifyByAdmin(m, admins); }
base::Status Verify(const Agent& a, const AdminMap& admins) { return verifyByAdmin(a, admins); }
base::Status Verify(const Device& d, const AdminMap& admins) { return verifyByAdmin(d, admins); }
base::Status VerifySigned(const Machine& m) { return verifySelf(m); }
base::Status VerifySigned(const Agent& a) { return verifySelf(a); }
base::Status VerifySigned(const Device& d) { return verifySelf(d); }

// The kind decides who may sign: "admin" needs the root threshold, "resign" is left to ResignedBy,
// and the other known kinds need one valid signature by a live admin or a single root key.
base::Status Verify(const Tomb& t, const KeySet& root, const AdminMap& admins) {
  std::string input = SigningBytes(t);
  if (t.kind == "admin") {
    if (!VerifyMulti(Items(t.sigs), input, root)) return base::Fail(kErrRootThreshold);
    return base::Ok();
  }
  if (t.kind == "resign") return base::Fail(kErrSignerNotAuthorized);
  if (!KnownTombKind(t.kind)) return base::Fail(kErrUnknownTombKind);
  for (auto& s : Items(t.sigs)) {
    std::string_view signer = View(s.signer);
    if (signer.size() != kKeyBytes) continue;
    if (!ed25519Verify(signer, input, View(s.sig))) continue;
    if (admins.contains(signer) || root.Contains(signer)) return base::Ok();
  }
  return base::Fail(kErrSignerNotAuthorized);
}

bool ResignedBy(const Tomb& t, const std::set<std::string, std::less<>>& member_keys) {
  if (t.kind != "resign" || member_keys.empty()) return false;
  std::string input = SigningBytes(t);
  for (auto& s : Items(t.sigs)) {
    std::string_view signer = View(s.signer);
    // Keys that are not the member's are skipped before the costly signature check.
    if (signer.size() != kKeyBytes || !member_keys.contains(signer)) continue;
    if (ed25519Verify(signer, input, View(s.sig))) return true;
  }
  return false;
}

}  // namespace quorvance::org
