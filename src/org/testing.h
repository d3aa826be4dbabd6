/*
 * Makes rosters whose records carry real signatures, from keys that come out the same on each run.
 * The OrgFixture constructor sets up the root keys and one admin certificate; the Make methods
 * then sign with the fixture's admin or a signer passed in. They return the record and leave the
 * roster alone, so the caller pushes it. A field changed afterwards needs a new signature.
 */
#pragma once
// Builders of signed rosters for tests and benchmarks: fixed keys from
// seeds, and records signed the way an authoring client signs them.

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "org/records.h"
#include "org/sign.h"

namespace quorvance::org::testing {

// The low 16 bits of n go into the seed, so n and n + 65536 give the same key. For 300 the first
// two bytes are 44 and 1.
inline crypto::Ed25519KeyPair KeyFromSeed(int n) {
  std::string seed(32, '\0');
  seed[0] = static_cast<char>(n);
  seed[1] = static_cast<char>(n >> 8);
  seed[31] = 'k';
  return *crypto::Ed25519FromSeed(seed);
}

// Not half of a key pair, just 32 bytes, the length the views require. The low byte of n fills
// bytes 1 to 31, so 1 and 257 collide.
inline std::string Transport(int n) {
  std::string k(32, static_cast<char>(n));
  k[0] = 'T';
  return k;
}

// Records carry updated_at in nanoseconds but tombs carry plain seconds: the default 100 * kSec
// outlives a tomb at 50 and loses to one at 150.
constexpr int64_t kSec = 1'000'000'000;

struct OrgFixture {
  std::vector<crypto::Ed25519KeyPair> roots;
  crypto::Ed25519KeyPair admin = KeyFromSeed(100);
  Roster roster;

  explicit OrgFixture(int n_roots = 1, int64_t threshold = 1, std::string org_id = "acme") {
    roster.org.id = org_id;
    roster.org.name = "Acme";
    roster.org.created_at = 1;
    roster.org.root.threshold = threshold;
    roster.org.root.keys.emplace();
    for (int i = 0; i < n_roots; ++i) {
      roots.push_back(KeyFromSeed(200 + i));
      roster.org.root.keys->push_back(roots.back().public_key);
    }
    roster.admins.emplace();
    roster.grants.emplace();
    roster.tombs.emplace();
    roster.members.emplace();
    roster.teams.emplace();
    roster.machines.emplace();
    // Has to follow the loop above, because Cert signs with the roots and copies the org id.
    roster.admins->push_back(Cert(admin, {}));
  }

  AdminCert Cert(const crypto::Ed25519KeyPair& who, std::vector<std::string> scope, int64_t not_after = 0,
                 std::string name = "admin") const {
    AdminCert c;
    c.org = roster.org.id;
    c.admin = who.public_key;
    c.name = std::move(name);
    c.scope = std::move(scope);
    c.issued_at = 10;
    c.not_after = not_after;
    // Signs with as many roots as the threshold asks for, at least one, but stops when the roots
    // run out: threshold 3 with two roots yields two signatures.
    int64_t need = std::max<int64_t>(roster.org.root.threshold, 1);
    for (int64_t i = 0; i < need && i < static_cast<int64_t>(roots.size()); ++i) {
      (void)AddSignature(c, roots[i].private_key);
    }
    return c;
  }

  Member MakeMember(std::string id, const crypto::Ed25519KeyPair& key, std::string transport,
                    int64_t updated_at = 100 * kSec) const {
    Member m;
    m.id = std::move(id);
    // Reads m.id because id has just been moved from.
    m.name = m.id;
    m.keys = std::vector<Bytes>{key.public_key};
    m.transport = std::move(transport);
    m.updated_at = updated_at;
    m.updated_by = admin.public_key;
    (void)Sign(m, admin.private_key);
    return m;
  }

  Grant MakeGrant(std::vector<std::string> subject_keys, std::vector<std::string> resources, std::string team = "",
                  std::string role = "", int64_t not_after = 0) const {
    Grant g;
    g.org = roster.org.id;
    g.subject.emplace();
    for (auto& k : subject_keys) g.subject->push_back(k);
    g.team = std::move(team);
    g.role = std::move(role);
    g.resources = std::move(resources);
    g.assurance = "standard";
    g.issued_at = 20;
    g.not_after = not_after;
    g.issued_by = admin.public_key;
    (void)Sign(g, admin.private_key);
    return g;
  }

  Machine MakeMachine(std::string label, std::string key, const crypto::Ed25519KeyPair& signer,
                      int64_t updated_at = 100 * kSec, bool pending = false) const {
    Machine m;
    m.label = std::move(label);
    m.key = std::move(key);
    m.addr = "127.0.0.1:1";
    m.pending = pending;
    m.updated_at = updated_at;
    m.updated_by = signer.public_key;
    (void)Sign(m, signer.private_key);
    return m;
  }

  // Here at is in seconds. A "resign" tomb is judged against the target member's own keys, so pass
  // that member's key as signer.
  Tomb MakeTomb(std::string kind, std::string target, int64_t at, const crypto::Ed25519KeyPair& signer) const {
    Tomb t;
    t.kind = std::move(kind);
    t.target = std::move(target);
    t.at = at;
    (void)AddSignature(t, signer.private_key);
    return t;
  }
};

}  // namespace quorvance::org::testing
