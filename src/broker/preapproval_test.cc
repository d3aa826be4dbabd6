/*
 * Checks the permission store against a hand-driven clock and the path functions against real
 * symbolic links in a temporary directory. Time moves when a test changes the fixture's t, so
 * expiry is tested to the second without sleeping. The path tests mostly run tables of cases, with
 * expected values built from a root that is already resolved.
 */
#include "broker/preapproval.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;

// The store's clock captures this, so a copied or moved Fixture would still read the time of the
// old object. Tests use it in place.
struct Fixture {
  base::Time t = base::FromUnixNanos(1'800'000'000'000'000'000);
  PreApprovalStore store;
  explicit Fixture(size_t cap = kPreApprovalSessionCap) : store(cap) {
    store.setClock([this] { return t; });
  }
};

TEST(PreApprovals, SingleUseWithGrace) {
  Fixture f;
  f.store.add("S", "/w");
  EXPECT_FALSE(f.store.consume("T", "/w"));  // another session
  EXPECT_FALSE(f.store.consume("S", "/w2"));
  EXPECT_TRUE(f.store.consume("S", "/w"));
  f.t += 5s;
  EXPECT_TRUE(f.store.consume("S", "/w"));  // within 10 s of the use
  // Now 15 s after the use, past the 10 s of grace. The refused consume also erases the grace
  // entry, which is why the count below is 0.
  f.t += 10s;
  EXPECT_FALSE(f.store.consume("S", "/w"));
  EXPECT_EQ(f.store.sessionCount("S"), 0u);

  f.store.add("S", "/late");
  f.t += 121s;
  EXPECT_FALSE(f.store.consume("S", "/late"));
  f.store.add("S", "/edge");
  f.t += 120s;
  EXPECT_FALSE(f.store.consume("S", "/edge"));  // expired from exactly 120 s on

  // The count for "S" is 0 here because the refused consumes above already erased "/late" and
  // "/edge"; add ignores the empty texts.
  for (auto [s, target] : {std::pair{"", "/w"}, std::pair{"S", ""}}) {
    f.store.add(s, target);
    EXPECT_FALSE(f.store.consume(s, target));
    EXPECT_EQ(f.store.sessionCount(s), 0u);
  }
}

TEST(PreApprovals, OneSessionCannotGrowWithoutLimit) {
  Fixture f(4);
  for (int i = 0; i < 10; ++i) {
    f.store.add("S", "/t" + std::to_string(i));
    // One second apart, the entries have distinct expiries, so the evictions are predictable:
    // "/t0" to "/t5" go and "/t6" to "/t9" stay.
    f.t += 1s;
  }
  EXPECT_EQ(f.store.sessionCount("S"), 4u);
  // The ones closest to expiry went; the latest remain usable.
  EXPECT_FALSE(f.store.consume("S", "/t0"));
  EXPECT_TRUE(f.store.consume("S", "/t9"));
  f.store.add("T", "/x");
  EXPECT_EQ(f.store.sessionCount("T"), 1u);
  // Expired entries of every session go at the next add.
  f.t += 200s;
  // 200 s outlasts both the 120 s of the open entries and the 10 s of grace left by "/t9", so this
  // add for "U" empties the other two sessions.
  f.store.add("U", "/y");
  EXPECT_EQ(f.store.sessionCount("S"), 0u);
  EXPECT_EQ(f.store.sessionCount("T"), 0u);
}

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"}, {"a/../../b", "../b"}, {"./a", "a"}, {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// A temp tree: real/ with a file, link -> real, filelink -> real/f.
struct Tree {
  base::TempDir dir;
  std::string real, link;
  Tree() {
    // The temp dir itself may sit behind a link (/tmp on some hosts).
    char buf[4096];
    std::string root = realpath(dir.path().c_str(), buf);
    real = root + "/real";
    link = root + "/link";
    EXPECT_TRUE(base::MakeDirs(real, 0700).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(real + "/f", "x").has_value());
    EXPECT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(symlink((real + "/f").c_str(), (root + "/filelink").c_str()), 0);
  }
};

TEST(ResolvePath, FollowsLinks) {
  Tree t;
  // The root comes from the resolved path; an unresolved one could make even the plain cases
  // differ.
  std::string root = base::DirName(t.real);
  struct Case {
    std::string in;
    std::string resolved;
    bool differs;
  } cases[] = {
      {"relative/x", "relative/x", false},
      {"", "", false},
      {t.real + "/f", t.real + "/f", false},
      {t.real + "//f", t.real + "/f", false},  // only spelling differs
      {t.link + "/f", t.real + "/f", true},
      {root + "/filelink", t.real + "/f", true},
      {t.link + "/new-file", t.real + "/new-file", true},  // not there yet: its directory's links
      {t.real + "/new-file", t.real + "/new-file", false},
      {root + "/missing/dir/file", root + "/missing/dir/file", false},
  };
  for (const auto& c : cases) {
    ResolvedPath r = resolvePath(c.in);
    EXPECT_EQ(r.target, c.in);
    EXPECT_EQ(r.resolved, c.resolved) << c.in;
    EXPECT_EQ(r.differs, c.differs) << c.in;
  }
}

TEST(ResolvePath, TrustFastPathAndDivergenceNote) {
  Tree t;
  auto trusted = [&](const std::string& p) { return p.starts_with(t.real + "/"); };
  struct Case {
    std::vector<std::string> targets;
    bool ok;
  } cases[] = {
      {{}, false},
      {{t.real + "/f"}, true},
      {{t.real + "/f", t.real + "/g"}, true},
      {{t.real + "/f", t.link + "/f"}, false},  // same file, reached through a link
      {{"/etc/hostname"}, false},
  };
  // "/g" is not created, so its case passes through the directory lookup.
  for (const auto& c : cases) EXPECT_EQ(trustFastPathOK(c.targets, trusted), c.ok) << c.targets.size();
  // nullptr becomes an empty std::function, which is refused before it could be called.
  EXPECT_FALSE(trustFastPathOK({t.real + "/f"}, nullptr));

  EXPECT_EQ(divergenceNote({t.real + "/f", "relative"}), "");
  EXPECT_EQ(divergenceNote({t.real + "/f", t.link + "/f"}),
            "\n⚠ resolves elsewhere: " + t.link + "/f → " + t.real + "/f");
  // One newline leads the whole note and one separates the entries; none trails.
  EXPECT_EQ(divergenceNote({t.link + "/a", t.link + "/b"}),
            "\n⚠ resolves elsewhere: " + t.link + "/a → " + t.real + "/a\n⚠ resolves elsewhere: " + t.link +
                "/b → " + t.real + "/b");
}

}  // namespace
}  // namespace quorvance::broker
