/*
 * Checks the host-name rules, the trust book and the DNS answer parser without a kernel. Fixed
 * tables pin the edge cases, and seeded random input compares the daemon's glob matching with a
 * small model of the kernel's lookup, so the two cannot drift apart unnoticed. The parser tests
 * assemble messages byte by byte with a chaining builder, which lets them declare counts, lengths
 * and pointers that disagree with the actual data.
 */
#include "enforcer/linux/egress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "enforcer/linux/dns_answers.h"
#include "enforcer/linux/siphash.h"
#include "enforcer/linux/targets.h"

namespace quorvance::enforcer::linux {
namespace {

TEST(Egress, NormalizeHostGlob) {
  struct Case {
    const char* in;
    const char* want;
  } const kCases[] = {
      {"x://Host.A.B:8443/p", "host.a.b"},
      {"10.0.0.1", ""},
      {"[::1]:53", ""},
      {"  ", ""},
      {"host:", "host:"},
      {"a:b:c", "a:b:c"},
      {"*.B.C.", "*.b.c"},
      {"[name]", "name"},
      {"[open", "[open"},
      {"https://10.0.0.1/x", ""},
      {"DENIED.TEST", "denied.test"},
      {"::ffff:1.2.3.4", ""},
      {"\x01\xff", "\x01\xff"},
  };
  // Names are compared after the whole normalisation, so one row can cover several cuts at once,
  // as the URL with scheme, port and path does.
  for (const auto& c : kCases) EXPECT_EQ(NormalizeHostGlob(c.in), c.want) << c.in;
  // Any text normalises without fault; the result never carries a scheme.
  std::mt19937 rng(7);
  const std::string alphabet = "ab.:/[]*?% \t\x00\xffAZ09";
  // Cutting at the first slash left after the scheme removes every later "://" as well. The fixed
  // seed makes a failing text come up again on the next run.
  for (int i = 0; i < 2000; i++) {
    std::string t;
    for (size_t n = rng() % 40; n > 0; n--) t.push_back(alphabet[rng() % alphabet.size()]);
    EXPECT_EQ(NormalizeHostGlob(t).find("://"), std::string::npos) << t;
  }
}

TEST(Egress, HostGlobsMatch) {
  struct Case {
    std::vector<std::string> globs;
    const char* name;
    bool want;
  } const kCases[] = {
      {{"*.b.c"}, "a.b.c", true},   {{"*.b.c"}, "x.a.b.c", true}, {{"*.b.c"}, "b.c", false},
      {{"*.b.c"}, "ab.c", false},   {{"a.b.c"}, "a.b.c", true},   {{"a.b.c"}, "x.a.b.c", false},
      {{"x", "*.b.c"}, "q.b.c", true}, {{}, "a", false},         {{"*"}, "a", false},
  };
  // The "*.b.c" rows cover both sides of the boundary: "a.b.c" and deeper names match, while the
  // bare "b.c" and the undotted "ab.c" do not. A lone "*" is an ordinary text here and does not
  // match "a".
  for (const auto& c : kCases) EXPECT_EQ(HostGlobsMatch(c.globs, c.name), c.want) << c.name;
}

// The kernel's lookup of a name (the server-name gate's, and that of a DNS
// answer's question): the name whole, then each suffix from a dot, from the
// right, until depth of them were looked up.
bool kernelDenies(const SniEntries& e, const std::string& name) {
  std::set<std::string> keys(e.keys.begin(), e.keys.end());
  if (keys.contains(name)) return true;
  uint32_t dots = 0;
  // The body sees positions from the last byte down to 1, so a dot at the very start is not tried
  // as a suffix, just as HostGlobsMatch wants a byte before its suffix. With depth 2, "p.q.b.c" is
  // looked up as ".c" and then ".b.c".
  for (size_t pos = name.size(); pos-- > 1 && dots < e.depth;) {
    if (name[pos] != '.') continue;
    if (keys.contains(name.substr(pos))) return true;
    dots++;
  }
  return false;
}

// Builds names of a chosen depth: head "*", 2 labels and tail ".test" give "*.l0.l1.test".
std::string deepName(const std::string& head, int labels, const std::string& tail) {
  std::string n = head;
  for (int i = 0; i < labels; i++) n += ".l" + std::to_string(i);
  return n + tail;
}

// Every entry some host name matches is in the table, whatever its form or
// depth, and nothing stands for the bare name of a wildcard.
TEST(Egress, SniEntriesHoldEveryEntryAHostNameCanMatch) {
  // Its key is 155 bytes long, under the 256 limit, and has 41 dots, so only depth can be a
  // concern and not size.
  const std::string deep = deepName("*", 40, ".test");
  auto e = SniEntriesFor({"denied.test", "*.b.c", "DENIED.TEST", "https://x.y/z", "a?b", "10.0.0.1", deep, ".lead",
                          "x[1].test", "f*o.test", "*", "a", "*.*.w.test", "*.", "*.."});
  // "DENIED.TEST" folds onto the first entry and adds no second key. The address normalises to
  // empty text and appears in neither list.
  EXPECT_EQ(e.keys, (std::vector<std::string>{"denied.test", ".b.c", "x.y", "a?b", deep.substr(1), "x[1].test",
                                              "f*o.test", "*", "a", ".*.w.test"}));
  // ".lead" (its key would be a wildcard's) and "*.." (a wildcard over
  // nothing); "*." is the name "*" again.
  EXPECT_EQ(e.skipped, (std::vector<std::string>{".lead", "*."}));
  for (const auto& k : e.keys) EXPECT_NE(k, "b.c");
  // An exact name of 300 bytes is over the key limit and yields no key.
  EXPECT_EQ(SniEntriesFor({std::string(300, 'a')}).keys.size(), 0u);
}

// The kernel's walk over the table denies exactly the names the daemon's
// matching denies: a table of cases, then random lists and names.
TEST(Egress, KernelLookupMatchesTheDaemonsGlobs) {
  // These globs are already in canonical form, so the same list can go to SniEntriesFor and
  // straight to HostGlobsMatch. The 40-label exact name checks that a whole-name lookup does not
  // depend on depth.
  const std::vector<std::string> globs = {"denied.test",  "*.b.c",        "a?b.test", "x[1].test",
                                          "f*o.test",     "*",            "a",        "*.*.w.test",
                                          deepName("*", 20, ".test"), deepName("top", 40, ".test")};
  auto e = SniEntriesFor(globs);
  const std::vector<std::string> names = {
      "denied.test", "x.denied.test", "b.c", "q.b.c", "p.q.b.c", "ab.c", "a?b.test", "axb.test", "x[1].test",
      "x1.test", "f*o.test", "foo.test", "*", "a", "b", "*.w.test", "v.*.w.test", "w.test",
      deepName("q", 20, ".test"), deepName("q.r", 20, ".test"), deepName("l", 19, ".test"),
      deepName("top", 40, ".test"), deepName("x.top", 40, ".test"), deepName("top", 39, ".test")};
  for (const auto& n : names) EXPECT_EQ(kernelDenies(e, n), HostGlobsMatch(globs, n)) << n;
  // Agreement alone would also hold if both sides missed this name. Its wildcard key has 21 dots
  // and is found on the 21st lookup, so a depth one lower would fail here.
  EXPECT_TRUE(kernelDenies(e, deepName("q", 20, ".test"))) << "a wildcard 21 labels deep";

  std::mt19937 rng(11);
  // So few characters make random names collide often, and the three glob characters show that
  // they are matched as plain text inside a name.
  const std::string alphabet = "ab*?[";
  auto name = [&](int max_labels) {
    std::string n;
    // Every label has one or two characters, so no name has an empty label, and 24 labels stay far
    // below the key limit.
    for (int l = 1 + static_cast<int>(rng() % max_labels); l > 0; l--) {
      if (!n.empty()) n += '.';
      for (size_t c = 1 + rng() % 2; c > 0; c--) n += alphabet[rng() % alphabet.size()];
    }
    return n;
  };
  for (int round = 0; round < 300; round++) {
    std::vector<std::string> list;
    // About half of the entries are wildcards, in lists of one to six.
    for (size_t i = 1 + rng() % 6; i > 0; i--) list.push_back(rng() % 2 ? "*." + name(24) : name(24));
    auto entries = SniEntriesFor(list);
    std::vector<std::string> normalised;
    for (const auto& g : list) normalised.push_back(NormalizeHostGlob(g));
    for (int j = 0; j < 40; j++) {
      // Names near the list's entries as well as random ones.
      std::string n = j % 2 ? name(30) : name(3) + "." + normalised[rng() % normalised.size()];
      ASSERT_EQ(kernelDenies(entries, n), HostGlobsMatch(normalised, n)) << n << " against " << list[0];
    }
  }
}

TEST(Egress, HostResolversAndClamp) {
  // Covers an indented line, an unreadable address that is dropped, and a mapped address that is
  // stored as 9.9.9.9. With the three loopback resolvers that makes five.
  auto set = HostResolvers("# c\n nameserver 8.8.8.8 \nnameserver bogus\nnameserver ::ffff:9.9.9.9\nsearch x\n");
  for (const char* want : {"127.0.0.53", "127.0.0.1", "::1", "8.8.8.8", "9.9.9.9"}) {
    EXPECT_TRUE(set.contains(*ParseIpAddr(want))) << want;
  }
  EXPECT_EQ(set.size(), 5u);
  EXPECT_EQ(HostResolvers("").size(), 3u);
  // One value below the range, one above and one inside it.
  EXPECT_EQ(ClampTtl(30).count(), 300);
  EXPECT_EQ(ClampTtl(86400).count(), 3600);
  EXPECT_EQ(ClampTtl(1000).count(), 1000);
  EXPECT_EQ(PublicResolvers().size(), 16u);
}

TEST(Egress, VerdictKeyFoldsMappedAddresses) {
  auto a = VerdictKeyFor(*ParseIpAddr("::ffff:10.0.0.5"));
  auto b = VerdictKeyFor(*ParseIpAddr("10.0.0.5"));
  EXPECT_EQ(a.family, 2u);
  // Comparing the whole key also proves that the bytes a v4 address leaves unused agree.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(VerdictKeyFor(*ParseIpAddr("::1")).family, 10u);
  EXPECT_EQ(IpPortText(*ParseIpAddr("::1"), "443"), "[::1]:443");
  EXPECT_EQ(IpPortText(*ParseIpAddr("::ffff:1.2.3.4"), "80"), "1.2.3.4:80");
}

TEST(Egress, AllowTrustBookExpiresWithdrawsAndCaps) {
  using C = AllowTrustBook::Clock;
  // A fixed start keeps the test independent of the real clock, and the hour puts every expiry
  // after the default time that a new name begins with.
  auto t0 = C::time_point{} + std::chrono::hours(1);
  AllowTrustBook book(2);
  EXPECT_EQ(book.Add(1, "a.test", t0 + std::chrono::seconds(300)), AllowTrustBook::Note::kNew);
  EXPECT_EQ(book.Add(1, "a.test", t0 + std::chrono::seconds(600)), AllowTrustBook::Note::kRenewed);
  // A second name on a known hash counts as a renewal, so the book still has room for hash 2 and
  // is full for hash 3.
  EXPECT_EQ(book.Add(1, "b.test", t0 + std::chrono::seconds(100)), AllowTrustBook::Note::kRenewed);
  EXPECT_EQ(book.Add(2, "c.test", t0 + std::chrono::seconds(300)), AllowTrustBook::Note::kNew);
  EXPECT_EQ(book.Add(3, "d.test", t0 + std::chrono::seconds(300)), AllowTrustBook::Note::kFull);
  auto all = [](const std::string&) { return true; };
  // The renewal keeps entry 1 past its first expiry; entry 2 ends.
  EXPECT_EQ(book.Prune(t0 + std::chrono::seconds(400), all), std::vector<uint64_t>{2});
  EXPECT_TRUE(book.Holds(1));
  // A name no longer allowed gives up its share; the entry goes with the last.
  EXPECT_TRUE(book.Prune(t0, [](const std::string& n) { return n != "b.test"; }).empty());
  // At t0 nothing has expired, so only the refusal by keep can remove the entry.
  EXPECT_EQ(book.Prune(t0, [](const std::string& n) { return n != "a.test"; }), std::vector<uint64_t>{1});
  EXPECT_EQ(book.size(), 0u);
  // Once the last entry is gone, the hash refused earlier fits.
  EXPECT_EQ(book.Add(3, "d.test", t0), AllowTrustBook::Note::kNew);
}

// ---- DNS answers -----------------------------------------------------------

struct Msg {
  std::vector<uint8_t> b;
  // Writes the high byte first, the order the parser reads. Returning the object lets a record be
  // written as one chain in field order.
  Msg& u16(uint16_t v) {
    b.push_back(v >> 8);
    b.push_back(v & 0xff);
    return *this;
  }
  Msg& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
  // Writes the uncompressed form: "a.test" becomes 1, a, 4, t, e, s, t, 0. Lengths are not
  // checked, so a test can build a name that is too long.
  Msg& name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      b.push_back(static_cast<uint8_t>(dot - start));
      b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
      start = dot + 1;
    }
    b.push_back(0);
    return *this;
  }
  // The two top bits mark a pointer and the other 14 hold the offset, so 12 is written as 0xc00c.
  Msg& ptr(uint16_t off) { return u16(0xc000 | off); }
  Msg& raw(std::initializer_list<uint8_t> x) {
    b.insert(b.end(), x);
    return *this;
  }
};

// Twelve bytes with the last two counts zero, which puts the first question at offset 12. Flags
// 0x8180 have the response bit set and 0x0100 do not.
Msg header(uint16_t flags, uint16_t qd, uint16_t an) { return Msg{}.u16(0x1234).u16(flags).u16(qd).u16(an).u16(0).u16(0); }

TEST(DnsAnswers, CnameChainCarriesTheAskedName) {
  // www.ok.test CNAME edge.cdn.test; edge.cdn.test A 10.1.2.3; AAAA ::1
  Msg m = header(0x8180, 1, 3);
  size_t q = m.b.size();
  m.name("WWW.ok.test").u16(1).u16(1);
  m.ptr(q).u16(5).u16(1).u32(60);
  // Built apart because the record's length, 15 bytes here, has to be written before the name
  // itself.
  Msg target;
  target.name("edge.cdn.test");
  m.u16(static_cast<uint16_t>(target.b.size()));
  // Remembers where the name lies inside the CNAME's data, so that the address records can point
  // back to it as their owner.
  size_t edge = m.b.size();
  m.b.insert(m.b.end(), target.b.begin(), target.b.end());
  m.ptr(edge).u16(1).u16(1).u32(30).u16(4).raw({10, 1, 2, 3});
  m.ptr(edge).u16(28).u16(1).u32(7200).u16(16).raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Both addresses come back under the lower-cased question name and not under edge.cdn.test, and
  // the TTL of 30 is passed on unclamped.
  auto got = ParseDnsAnswers(m.b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "www.ok.test");
  EXPECT_TRUE(got[0].v4);
  EXPECT_EQ(got[0].addr[0], 10);
  EXPECT_EQ(got[0].ttl, 30u);
  EXPECT_EQ(got[1].name, "www.ok.test");
  EXPECT_FALSE(got[1].v4);
}

TEST(DnsAnswers, BadInputStopsAtTheFirstBadRecord) {
  // Appends a valid A record whose owner points to the name at offset 12, which is the question in
  // these messages.
  auto good = [](Msg m) { return m.ptr(12).u16(1).u16(1).u32(60).u16(4).raw({1, 2, 3, 4}); };
  auto base = [] {
    Msg m = header(0x8180, 1, 2);
    m.name("a.test").u16(1).u16(1);
    return m;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    // The number of answers kept: 0 when the header or the question already fails, 1 when the
    // first record is good and the second is not used.
    size_t want;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated header", {0x12, 0x34, 0x81}, 0});
  cases.push_back({"a query, not a response", [&] {
                     Msg m = header(0x0100, 1, 1);
                     m.name("a.test").u16(1).u16(1);
                     return good(m).b;
                   }(), 0});
  cases.push_back({"compression loop in a question", [&] {
                     Msg m = header(0x8180, 1, 1);
                     // The pointer sits at offset 12 and names offset 12; a target has to lie
                     // before its pointer, so it is refused at once.
                     m.ptr(12).u16(1).u16(1);
                     return good(m).b;
                   }(), 0});
  cases.push_back({"pointer outside the message", [&] {
                     Msg m = good(base());
                     m.ptr(0x3fff).u16(1).u16(1).u32(60).u16(4).raw({5, 6, 7, 8});
                     return m.b;
                   }(), 1});
  cases.push_back({"rdata past the end", [&] {
                     Msg m = good(base());
                     m.ptr(12).u16(1).u16(1).u32(60).u16(400).raw({5, 6, 7, 8});
                     return m.b;
                   }(), 1});
  cases.push_back({"oversized answer count", [&] {
                     // The count promises 65535 records but the bytes hold one, so the walk ends
                     // when the next owner name cannot be read.
                     Msg m = header(0x8180, 1, 0xffff);
                     m.name("a.test").u16(1).u16(1);
                     return good(m).b;
                   }(), 1});
  cases.push_back({"A record of the wrong size", [&] {
                     Msg m = good(base());
                     m.ptr(12).u16(1).u16(1).u32(60).u16(5).raw({5, 6, 7, 8, 9});
                     return m.b;
                   }(), 1});
  cases.push_back({"label with a dot", [&] {
                     Msg m = header(0x8180, 1, 1);
                     // Joined as text, this single label would look the same as the two labels "a"
                     // and "b".
                     m.raw({3, 'a', '.', 'b', 0}).u16(1).u16(1);
                     return good(m).b;
                   }(), 0});
  cases.push_back({"answer for a name nobody asked", [&] {
                     Msg m = good(base());
                     // This record is well formed, so it is skipped and does not end the walk.
                     m.name("other.test").u16(1).u16(1).u32(60).u16(4).raw({5, 6, 7, 8});
                     return m.b;
                   }(), 1});
  cases.push_back({"oversized name", [&] {
                     Msg m = header(0x8180, 1, 1);
                     std::string n;
                     // Each label is within the 63-byte limit, so only the total fails: four
                     // labels make 243 bytes, and the fifth would pass 255.
                     for (int i = 0; i < 5; i++) n += std::string(60, 'x') + ".";
                     m.name(n + "test").u16(1).u16(1);
                     return good(m).b;
                   }(), 0});
  for (auto& c : cases) {
    std::vector<uint8_t> exact(c.msg);  // exact size: ASan sees any overread
    EXPECT_EQ(ParseDnsAnswers(exact).size(), c.want) << c.what;
  }
  // Every prefix of a good message parses without reading past it.
  Msg full = good(good(base()));
  // The cuts fall inside the header, the question and both records, so each read meets the end of
  // the message at some length.
  for (size_t n = 0; n <= full.b.size(); n++) {
    std::vector<uint8_t> cut(full.b.begin(), full.b.begin() + n);
    EXPECT_LE(ParseDnsAnswers(cut).size(), 2u);
  }
}

}  // namespace
}  // namespace quorvance::enforcer::linux
