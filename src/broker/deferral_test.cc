/*
 * Drives DeferralConfig and DeferralStore through their public calls, with no real waiting. The
 * config tests go from launch text to raw values to defaults and per-scope answers. The store
 * tests create requests through a fixture whose clock they move by hand, then read back the state
 * and reason after a resolve, a cancel, a claim, an expiry or a sweep. Since time stands still
 * between explicit steps, the tests can check expiry and retention to the second.
 */
#include "broker/deferral.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;

// Fn's closure holds a pointer to this object, so a later change of t is seen at once by whoever
// holds the function. The Clock must therefore stay in place and outlive its users.
struct Clock {
  base::Time t = base::FromUnixNanos(1'800'000'000'000'000'000);
  std::function<base::Time()> Fn() {
    return [this] { return t; };
  }
};

// Zero and negative durations both count as unset, so -1s becomes 5s just as 0s does, while
// positive values pass through.
TEST(DeferralConfig, DefaultsAndScopes) {
  struct Case {
    base::Duration sync, ttl;
    base::Duration want_sync, want_ttl;
  } cases[] = {
      {0s, 0s, 5s, 300s},
      {-1s, -10min, 5s, 300s},
      {2s, 30s, 2s, 30s},
  };
  for (const auto& c : cases) {
    DeferralConfig d = DeferralConfig{c.sync, c.ttl, std::nullopt}.WithDefaults();
    EXPECT_EQ(d.sync_window, c.want_sync);
    EXPECT_EQ(d.max_pending_ttl, c.want_ttl);
    EXPECT_FALSE(d.defer_scopes.has_value());
  }
  // An absent scope map defers everything, even an empty scope name. That differs from the present
  // but empty map below, which defers nothing.
  DeferralConfig all;
  EXPECT_TRUE(all.canDefer("exec"));
  EXPECT_TRUE(all.canDefer(""));
  DeferralConfig some{0s, 0s, std::map<std::string, bool>{{"exec", true}, {"file.open", false}}};
  EXPECT_TRUE(some.canDefer("exec"));
  EXPECT_FALSE(some.canDefer("file.open"));
  // A scope missing from a present map is treated like one set to false.
  EXPECT_FALSE(some.canDefer("ptrace"));
  DeferralConfig none{0s, 0s, std::map<std::string, bool>{}};
  EXPECT_FALSE(none.canDefer("exec"));
}

// Text that does not parse yields 0s rather than an error: "10m" is read, "5 minutes" is not. A
// negative value such as -3s is kept as parsed but does not count as an override.
TEST(DeferralConfig, FromLaunchSettings) {
  struct Case {
    const char* sync;
    const char* ttl;
    std::vector<std::string> scopes;
    base::Duration want_sync, want_ttl;
    bool scoped;
    bool override;
  } cases[] = {
      {"", "", {}, 0s, 0s, false, false},
      {"garbage", "5 minutes", {}, 0s, 0s, false, false},
      {"2s", "", {}, 2s, 0s, false, true},
      {"", "10m", {}, 0s, 10min, false, true},
      {"", "", {"exec"}, 0s, 0s, true, true},
      {"-3s", "0s", {}, -3s, 0s, false, false},
  };
  for (const auto& c : cases) {
    DeferralConfig d = DeferralFromConfig(c.sync, c.ttl, c.scopes);
    EXPECT_EQ(d.sync_window, c.want_sync) << c.sync;
    EXPECT_EQ(d.max_pending_ttl, c.want_ttl) << c.ttl;
    EXPECT_EQ(d.defer_scopes.has_value(), c.scoped);
    // The guard also protects scopes[0], which would be undefined on the rows with an empty list.
    if (c.scoped) {
      EXPECT_TRUE(d.canDefer(c.scopes[0]));
    }
    EXPECT_EQ(IsDeferralOverride(d), c.override) << c.sync << "|" << c.ttl;
  }
}

// clock is declared before store so that it is built first and destroyed last; the store keeps a
// function that points into it.
struct StoreFixture {
  Clock clock;
  DeferralStore store;
  StoreFixture(size_t cap = kDeferralSessionCap) : store(cap) { store.setClock(clock.Fn()); }
  // Returns the store's copy, not r, because the id and the timestamps are filled in by create.
  // Later status and cancel calls must present "thumb-a" to reach the request.
  PendingRequest Make(base::Duration ttl, std::string session = "s1") {
    PendingRequest r;
    r.agent_subject = "agent-1";
    r.agent_thumbprint = "thumb-a";
    r.scope = "exec";
    r.target = "/opt/x";
    r.session_id = std::move(session);
    auto got = store.create(ttl, r);
    EXPECT_TRUE(got.has_value());
    return *got;
  }
};

TEST(DeferralStore, ExpiryResolveAndCancel) {
  StoreFixture f;
  PendingRequest r = f.Make(10s);
  EXPECT_EQ(r.id.size(), 22u);
  EXPECT_EQ(r.id.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(r.expires_at - r.created_at, 10s);
  EXPECT_EQ(r.State(), DeferralState::kPending);

  // The limit is inclusive: 9s into a 10s lifetime the request is pending, at exactly 10s it is
  // denied.
  f.clock.t += 9s;
  EXPECT_EQ(f.store.status(r.id, "thumb-a")->State(), DeferralState::kPending);
  f.clock.t += 1s;  // nobody swept: the read itself expires it
  auto s = f.store.status(r.id, "thumb-a");
  EXPECT_EQ(s->State(), DeferralState::kDenied);
  EXPECT_EQ(s->Reason(), "pending-expired");
  // Expiry is a final outcome too: a late approval or cancel returns false and leaves the reason
  // untouched.
  EXPECT_FALSE(f.store.resolve(r.id, true, "approved"));
  EXPECT_FALSE(f.store.cancel(r.id, "thumb-a"));
  EXPECT_EQ(f.store.status(r.id, "thumb-a")->Reason(), "pending-expired");

  PendingRequest a = f.Make(60s);
  EXPECT_TRUE(f.store.resolve(a.id, true, "allow-once"));
  EXPECT_FALSE(f.store.resolve(a.id, false, "deny-once"));  // first outcome wins
  EXPECT_FALSE(f.store.cancel(a.id, "thumb-a"));
  EXPECT_EQ(f.store.status(a.id, "thumb-a")->State(), DeferralState::kApproved);
  EXPECT_EQ(f.store.status(a.id, "thumb-a")->Reason(), "allow-once");
  EXPECT_FALSE(f.store.resolve("no-such-id", true, "x"));

  // Another agent's thumbprint cannot tell the request from a missing one.
  PendingRequest c = f.Make(60s);
  EXPECT_FALSE(f.store.cancel(c.id, "thumb-b"));
  EXPECT_FALSE(f.store.status(c.id, "thumb-b").has_value());
  EXPECT_EQ(f.store.status(c.id, "thumb-a")->State(), DeferralState::kPending);
  EXPECT_TRUE(f.store.cancel(c.id, "thumb-a"));
  EXPECT_EQ(f.store.status(c.id, "thumb-a")->State(), DeferralState::kDenied);
  EXPECT_EQ(f.store.status(c.id, "thumb-a")->Reason(), "pending-cancelled");
}

// Between beginResolve and finishResolve the claimant alone may settle the request. Plain resolve
// is turned away as well, and the state reads as pending until the finish.
TEST(DeferralStore, AClaimedResolutionHoldsOffCancelAndExpiry) {
  struct Case {
    const char* name;
    bool approved;
    DeferralState want;
  } cases[] = {{"approved", true, DeferralState::kApproved}, {"refused", false, DeferralState::kDenied}};
  for (const auto& c : cases) {
    StoreFixture f;
    PendingRequest r = f.Make(10s);
    ASSERT_TRUE(f.store.beginResolve(r.id)) << c.name;
    EXPECT_FALSE(f.store.beginResolve(r.id)) << c.name << ": claimed once";
    EXPECT_FALSE(f.store.cancel(r.id, "thumb-a")) << c.name;
    EXPECT_FALSE(f.store.resolve(r.id, false, "x")) << c.name;
    // At 20s a 10s request would be expired by the status read itself, were it not for the claim.
    // The finish that follows still counts.
    f.clock.t += 20s;  // past its expiry while being settled
    EXPECT_EQ(f.store.status(r.id, "thumb-a")->State(), DeferralState::kPending) << c.name;
    f.store.finishResolve(r.id, c.approved, "why");
    EXPECT_EQ(f.store.status(r.id, "thumb-a")->State(), c.want) << c.name;
    EXPECT_EQ(f.store.status(r.id, "thumb-a")->Reason(), "why") << c.name;
  }
  StoreFixture f;
  PendingRequest gone = f.Make(10s);
  EXPECT_TRUE(f.store.cancel(gone.id, "thumb-a"));
  EXPECT_FALSE(f.store.beginResolve(gone.id));
  f.store.finishResolve(gone.id, true, "late");  // without a claim: nothing changes
  EXPECT_EQ(f.store.status(gone.id, "thumb-a")->Reason(), "pending-cancelled");
  PendingRequest expired = f.Make(10s);
  // Nothing reads or sweeps after this step, so beginResolve must check the expiry itself.
  f.clock.t += 10s;
  EXPECT_FALSE(f.store.beginResolve(expired.id));
}

TEST(DeferralStore, SweepKeepsFinishedRequestsFiveMinutes) {
  StoreFixture f;
  PendingRequest early = f.Make(10s);  // expires at T
  PendingRequest open = f.Make(3600s);
  PendingRequest resolved = f.Make(10s);
  ASSERT_TRUE(f.store.resolve(resolved.id, false, "deny-once"));
  // Retention runs from the expiry time, even for a request resolved earlier. Both expire at 10s
  // and are kept until 310s: at 309s they are still there, at 311s they are gone.
  f.clock.t += 10s + 299s;
  f.store.sweep();
  EXPECT_TRUE(f.store.status(early.id, "thumb-a").has_value());
  EXPECT_TRUE(f.store.status(resolved.id, "thumb-a").has_value());
  f.clock.t += 2s;
  f.store.sweep();
  EXPECT_FALSE(f.store.status(early.id, "thumb-a").has_value());
  EXPECT_FALSE(f.store.status(resolved.id, "thumb-a").has_value());
  EXPECT_TRUE(f.store.status(open.id, "thumb-a").has_value());
  EXPECT_EQ(f.store.size(), 1u);
}

TEST(DeferralStore, IdsAreUniqueAndOneSessionIsCapped) {
  StoreFixture f(4);
  std::set<std::string> ids;
  std::vector<PendingRequest> mine;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(f.Make(60s));
    ids.insert(mine.back().id);
    // Spaces out the creation times. After four steps only 4s of each 60s lifetime have passed at
    // most, so all four are still open when the cap is tested.
    f.clock.t += 1s;
  }
  EXPECT_EQ(ids.size(), 4u);
  PendingRequest extra;
  extra.session_id = "s1";
  auto refused = f.store.create(60s, extra);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrTooManyDeferred));
  // Other sessions are not affected.
  PendingRequest other;
  other.session_id = "s2";
  EXPECT_TRUE(f.store.create(60s, other).has_value());
  // A finished request makes room; the oldest finished one goes, open ones stay.
  ASSERT_TRUE(f.store.resolve(mine[2].id, true, "ok"));
  // Room is made by dropping mine[2], the only finished request, although mine[0] and mine[1] are
  // older.
  ASSERT_TRUE(f.store.create(60s, extra).has_value());
  EXPECT_FALSE(f.store.status(mine[2].id, "thumb-a").has_value());
  for (int i : {0, 1, 3}) EXPECT_TRUE(f.store.status(mine[i].id, "thumb-a").has_value()) << i;
}

TEST(DeferralState, Names) {
  EXPECT_EQ(String(DeferralState::kPending), "pending");
  EXPECT_EQ(String(DeferralState::kApproved), "approved");
  EXPECT_EQ(String(DeferralState::kDenied), "denied");
  // A value outside the enum reads as undecided, never as an approval.
  EXPECT_EQ(String(DeferralState{7}), "pending");
}

}  // namespace
}  // namespace quorvance::broker
