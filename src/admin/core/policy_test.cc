/*
 * Runs the policy services against a real store and checks both the returned error and the saved
 * document. The target tables build a new Rig for each case, while the other tests run their steps
 * in order on one Rig, so each step depends on the document left by the steps before it.
 */
#include "admin/core/policy.h"

#include <gtest/gtest.h>

#include "admin/core/testing.h"

namespace quorvance::admin::core {
namespace {

using testing::Rig;

const base::Context kCtx = base::Context::Background();

// Exercises the target check and the cleaning through Add. "rel/path.txt" has a dot but is refused
// for its slash, and "a b.com" for its space. The last two cases sit on either side of
// kMaxTargetBytes: a slash with 4095 letters is exactly 4096 bytes and passes, one letter more
// fails.
TEST(TrustTarget, AcceptedRefusedAndCleaned) {
  struct Case {
    std::string in;
    bool ok;
    std::string stored;
  } kCases[] = {
      {"/usr//bin/./git/", true, "/usr/bin/git"},
      {"/opt/x/../../", true, "/"},
      {"/../../etc", true, "/etc"},
      {"api.example.com", true, "api.example.com"},
      {"10.0.0.1:443", true, "10.0.0.1:443"},
      {"[::1]:8080", true, "[::1]:8080"},
      {"https://x.example/p/../q", true, "https://x.example/p/../q"},
      {"", false, ""},
      {"git", false, ""},
      {"a b.com", false, ""},
      {"rel/path.txt", false, ""},
      {":443", false, ""},
      {"..", false, ""},
      {".example.com", false, ""},
      {"example.com.", false, ""},
      {"a..b", false, ""},
      {"/tmp/\nx", false, ""},
      {"/tmp/\x7f", false, ""},
      {"/" + std::string(4095, 'a'), true, "/" + std::string(4095, 'a')},
      {"/" + std::string(4096, 'a'), false, ""},
  };
  for (const auto& c : kCases) {
    // The expectation compares the whole trust list with a single entry, so each case needs an
    // empty store.
    Rig rig;
    auto st = rig.svc.trust->Add(kCtx, c.in);
    EXPECT_EQ(bool(st), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(rig.Doc().Trust, std::vector<std::string>{c.stored});
    } else {
      EXPECT_TRUE(st.error().Is(kErrTrustInvalid)) << c.in;
      EXPECT_FALSE(rig.store->Snapshot().config) << "a refusal saves nothing: " << c.in;
    }
  }
}

// Hosts and URLs have no place here: whatever lacks a leading slash is refused, including "~/x",
// since nothing expands the tilde. The tab in the last case is a control character.
TEST(QuarantinePath, AcceptedRefusedAndCleaned) {
  struct Case {
    std::string in;
    bool ok;
    std::string stored;
  } kCases[] = {
      {"/data//secrets/", true, "/data/secrets"},
      {"/a/b/../c", true, "/a/c"},
      {"", false, ""},
      {"data", false, ""},
      {"~/x", false, ""},
      {"/x\ty", false, ""},
  };
  for (const auto& c : kCases) {
    Rig rig;
    auto st = rig.svc.quarantine_paths->Add(kCtx, c.in);
    EXPECT_EQ(bool(st), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(rig.Doc().Quarantine, std::vector<std::string>{c.stored});
    } else {
      EXPECT_TRUE(st.error().Is(kErrQuarantineNotAbsolute));
    }
  }
}

// Walks one store through the sources a trusted target can have: a flag, a profile and the
// document itself. The order matters, as later expectations include the untrust entries written
// earlier.
TEST(Trust, UntrustMovesAndCliProvenance) {
  Rig rig({"/cli/only"});
  const auto& t = *rig.svc.trust;
  auto list = t.List(kCtx);
  // Stops the test here on a wrong size, because the next lines index the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/cli/only");
  EXPECT_EQ(list[0].sources, std::vector<std::string>{"cli-flag"});

  // A flag-only target is hidden through untrust; it then leaves the list.
  ASSERT_TRUE(t.Remove(kCtx, "/cli/only"));
  EXPECT_EQ(rig.Doc().Untrust, std::vector<std::string>{"/cli/only"});
  EXPECT_TRUE(t.List(kCtx).empty());

  // A profile-only target: removing writes untrust, a second remove fails.
  ASSERT_TRUE(rig.svc.profiles->Add(kCtx, "claude-code"));
  // The path comes from the claude-code profile, not from the document, so there is no entry to
  // drop and Untrust grows instead.
  ASSERT_TRUE(t.Remove(kCtx, "/usr/bin/git"));
  EXPECT_EQ(rig.Doc().Untrust, (std::vector<std::string>{"/cli/only", "/usr/bin/git"}));
  EXPECT_TRUE(t.Remove(kCtx, "/usr/bin/git").error().Is(kErrTrustAbsent));

  // Adding an untrusted target moves it back.
  ASSERT_TRUE(t.Add(kCtx, "/usr/bin/git/"));
  EXPECT_EQ(rig.Doc().Trust, std::vector<std::string>{"/usr/bin/git"});
  EXPECT_EQ(rig.Doc().Untrust, std::vector<std::string>{"/cli/only"});
  EXPECT_TRUE(t.Add(kCtx, "/usr/bin/git").error().Is(kErrTrustPresent));

  // Removing a document entry drops it; the profile still trusts it.
  ASSERT_TRUE(t.Remove(kCtx, "/usr/bin/git"));
  EXPECT_TRUE(rig.Doc().Trust.empty());
  // The profile also supplies "/bin/sh", so the entry is searched for by path instead of expected
  // at a fixed position.
  bool still = false;
  for (const auto& e : t.List(kCtx)) still |= e.path == "/usr/bin/git";
  EXPECT_TRUE(still);

  // Everything survives a fresh store on the same file.
  auto reopened =
      std::move(*config::Store::New(rig.config_path, testing::kTrustProfiles, testing::kQuarantineProfiles));
  // The second store reads the file afresh, so equality shows that the edits reached the disk and
  // not just the first store's memory.
  EXPECT_EQ(*reopened->Snapshot().config, rig.Doc());
}

TEST(QuarantinePaths, RemoveAndUnquarantine) {
  Rig rig;
  const auto& q = *rig.svc.quarantine_paths;
  EXPECT_TRUE(q.Remove(kCtx, "/root/.ssh").error().Is(kErrQuarantineAbsent));
  // The secrets profile supplies "/root/.ssh", which turns the refusal above into a removal that
  // must be recorded in Unquarantine.
  ASSERT_TRUE(rig.svc.profiles->Add(kCtx, "secrets"));
  ASSERT_TRUE(q.Remove(kCtx, "/root/.ssh/"));
  EXPECT_EQ(rig.Doc().Unquarantine, std::vector<std::string>{"/root/.ssh"});
  EXPECT_TRUE(q.List(kCtx).empty());
  // Succeeds although the profile lists the path too, because just the document's own list counts
  // as a duplicate.
  ASSERT_TRUE(q.Add(kCtx, "/root/.ssh"));
  EXPECT_TRUE(rig.Doc().Unquarantine.empty());
  EXPECT_TRUE(q.Add(kCtx, "/root/.ssh").error().Is(kErrQuarantinePresent));
}

TEST(Profiles, TablesDecideTheList) {
  Rig rig;
  const auto& p = *rig.svc.profiles;
  struct Case {
    bool add;
    const char* name;
    // Null means the call must succeed.
    const base::Sentinel* err;
  } kCases[] = {
      {true, "nope", &kErrProfileUnknown},
      {false, "nope", &kErrProfileNotLoaded},
      {true, "claude-code", nullptr},
      {true, "claude-code", &kErrProfileLoaded},
      {true, "both", nullptr},
      {false, "claude-code", nullptr},
      {false, "claude-code", &kErrProfileNotLoaded},
  };
  // The rows share one store and build on each other: the second add of claude-code fails because
  // the row before it loaded the profile.
  for (const auto& c : kCases) {
    auto st = c.add ? p.Add(kCtx, c.name) : p.Remove(kCtx, c.name);
    if (c.err) {
      // Must stop on failure, since the next line reads the error of st.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.err)) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name;
    }
  }
  // A name in both tables is a quarantine profile.
  EXPECT_TRUE(rig.Doc().Profiles.empty());
  EXPECT_EQ(rig.Doc().QuarantineProfiles, std::vector<std::string>{"both"});
}

TEST(PolicyFleet, SplitsHostsFromPaths) {
  Rig rig;
  const auto& f = *rig.svc.policy_fleet;
  // The quarantine list holds nothing but a host, so it ends up in Deny and FleetQuarantine stays
  // empty.
  ASSERT_TRUE(f.Sync(kCtx, {"/opt/tool", "api.example.com"}, {"evil.example:22"}));
  auto d = rig.Doc();
  EXPECT_EQ(d.FleetTrust, std::vector<std::string>{"/opt/tool"});
  EXPECT_TRUE(d.FleetQuarantine.empty());
  ASSERT_TRUE(d.FleetNetwork);
  EXPECT_EQ(d.FleetNetwork->Allow, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(d.FleetNetwork->Deny, std::vector<std::string>{"evil.example:22"});
  EXPECT_EQ(d.FleetNetwork->Default, "");
  // Empty lists are a full replacement, not a no-op: they clear the paths and remove the network
  // policy.
  ASSERT_TRUE(f.Sync(kCtx, {}, {}));
  d = rig.Doc();
  EXPECT_TRUE(d.FleetTrust.empty());
  EXPECT_FALSE(d.FleetNetwork);
  // A default PolicyFleet has a null store and must report that instead of dereferencing it.
  EXPECT_EQ(PolicyFleet{}.Sync(kCtx, {}, {}).error().message(), "PolicyFleet: config store not wired");
}

}  // namespace
}  // namespace quorvance::admin::core
