#pragma once
// Signature inputs, content identifiers, the sign operations used by
// authoring tools (and tests) and the verify operations the daemon runs.
// Ed25519 is pure RFC 8032: no pre-hash, no context.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "org/records.h"

namespace quorvance::org {

// The canonical encoding of a copy of the record with its identifier and
// signatures cleared.
std::string SigningBytes(const AdminCert& c);
std::string SigningBytes(const Grant& g);
std::string SigningBytes(const Tomb& t);
std::string SigningBytes(const Member& m);
std::string SigningBytes(const Team& t);
std::string SigningBytes(const Machine& m);
std::string SigningBytes(const Agent& a);
std::string SigningBytes(const Device& d);
std::string SigningBytes(const OrgPolicy& p);
std::string SigningBytes(const PolicyBaseline& b);
std::string SigningBytes(const PolicyRule& r);
std::string SigningBytes(const SliceRequest& s);

// Sign operations: private_key is a 64-byte Ed25519 key (seed, public).
base::Status AddSignature(AdminCert& c, std::string_view private_key);
base::Status AddSignature(Tomb& t, std::string_view private_key);
base::Status AddRootSignature(PolicyRule& r, std::string_view private_key);
base::Status Sign(Grant& g, std::string_view private_key);
base::Status Sign(OrgPolicy& p, std::string_view private_key);
base::Status Sign(PolicyBaseline& b, std::string_view private_key);
base::Status Sign(PolicyRule& r, std::string_view private_key);
base::Status Sign(Member& m, std::string_view private_key);
base::Status Sign(Team& t, std::string_view private_key);
base::Status Sign(Machine& m, std::string_view private_key);
base::Status Sign(Agent& a, std::string_view private_key);
base::Status Sign(Device& d, std::string_view private_key);

// M-of-N: distinct 32-byte keys of the set with valid signatures; bad
// entries are skipped, never errors. A threshold below 1 counts as 1.
bool VerifyMulti(const std::vector<Sig>& sigs, std::string_view input, const KeySet& set);

base::Status Verify(const AdminCert& c, const KeySet& root, int64_t now);
// Content id and root threshold; expiry is not judged.
bool Certified(const AdminCert& c, const KeySet& root);
base::Status Verify(const Grant& g, const AdminMap& admins);
// The checks of Verify(Grant) that do not depend on the admins: content id,
// issuer key and signature.
base::Status VerifySigned(const Grant& g);
base::Status Verify(const OrgPolicy& p, const AdminMap& admins);
base::Status Verify(const PolicyBaseline& b, const AdminMap& admins);
base::Status VerifySigned(const PolicyBaseline& b);
base::Status VerifySigned(const PolicyRule& r);
base::Status Verify(const Member& m, const AdminMap& admins);
base::Status Verify(const Team& t, const AdminMap& admins);
base::Status Verify(const Machine& m, const AdminMap& admins);
base::Status Verify(const Agent& a, const AdminMap& admins);
base::Status Verify(const Device& d, const AdminMap& admins);
base::Status VerifySigned(const Machine& m);
base::Status VerifySigned(const Agent& a);
base::Status VerifySigned(const Device& d);
base::Status Verify(const Tomb& t, const KeySet& root, const AdminMap& admins);
// Ed25519 verifications run by this package since start (tests use it to
// show that cached views check nothing).
uint64_t SignatureChecks();

// A "resign" tomb signed by one of the member's own keys.
bool ResignedBy(const Tomb& t, const std::set<std::string, std::less<>>& member_keys);

}  // namespace quorvance::org
