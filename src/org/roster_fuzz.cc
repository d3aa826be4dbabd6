// Arbitrary bytes into the roster decoder and the merge: every input must be
// refused or decoded without a crash, a decoded roster must re-encode to
// bytes that decode to the same encoding, and merging it into a signed
// roster of the same organisation must succeed and be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "org/codec.h"
#include "org/roster.h"
#include "org/testing.h"

using namespace quorvance::org;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Roster base = [] {
    testing::OrgFixture f;
    f.roster.members->push_back(f.MakeMember("alice", testing::KeyFromSeed(1), testing::Transport(1)));
    return Normalize(f.roster);
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = DecodeRoster(in);
  if (!r) return 0;
  std::string enc = Encode(*r);
  auto again = DecodeRosterCbor(enc);
  if (!again || Encode(*again) != enc) abort();
  Roster incoming = *r;
  incoming.org = base.org;
  auto merged = Reconcile(base, incoming);
  if (!merged) abort();
  auto twice = Reconcile(*merged, incoming);
  if (!twice || Encode(*twice) != Encode(*merged)) abort();
  return 0;
}
