/*
 * Runs Resolve on small documents and compares the paths, their recorded sources, the warnings and
 * the errors it returns. The profile tables are passed in by the tests. Files that must exist are
 * made in a temporary directory, and patterns that must match nothing start at /nonexistent-qv.
 * Expected paths are in sorted order, whereas the sources of a path run from profiles through the
 * user's entries to the fleet's.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"
#include "config/config.h"

namespace quorvance::config {
namespace {

using List = std::vector<std::string>;
using Prov = std::map<std::string, List>;

// /bin/sh is in both profiles, so one path can gain two sources. The map sorts its names, which is
// why the unknown-profile error lists claude-code before pi.
const ProfileTable kProfiles = {{"pi", {"/usr/bin/pi", "/bin/sh"}}, {"claude-code", {"/bin/sh", "/usr/bin/git"}}};
const ProfileTable kQuarantine = {{"dev-quarantine", {"/nonexistent-qv/*/.aws/credentials"}}};

TEST(Resolve, TrustUntrustAndProvenance) {
  base::TempDir tmp;
  ASSERT_TRUE(base::MakeDirs(tmp.Join("fleet/sub"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("fleet/sub/a.bin"), "x"));
  const std::string fleet_glob = tmp.Join("fleet/**.bin");
  const std::string fleet_file = tmp.Join("fleet/sub/a.bin");

  // Untrust removes a path that only a profile brought in, without a warning. Against a trust
  // entry of the user's or the fleet's it loses: the path leaves the untrust list and a warning is
  // given. User trust entries stay as typed, ~/bin/x and /p* included, while fleet patterns are
  // expanded. The fleet file's place between /opt/literal and /usr/bin/git relies on where the
  // temporary directory's path sorts.
  struct Case {
    const char* name;
    Config doc;
    List trust, untrust;
    Prov provenance;
    List warnings;
  } cases[] = {
      {"profile path untrusted quietly",
       {.Profiles = {"claude-code"}, .Untrust = {"/bin/sh"}},
       {"/usr/bin/git"},
       {"/bin/sh"},
       {{"/usr/bin/git", {"profile:claude-code"}}},
       {}},
      {"explicit trust beats untrust",
       {.Profiles = {"pi"}, .Trust = {"/bin/sh"}, .Untrust = {"/bin/sh"}},
       {"/bin/sh", "/usr/bin/pi"},
       {},
       {{"/bin/sh", {"profile:pi", "user-added"}}, {"/usr/bin/pi", {"profile:pi"}}},
       {"path \"/bin/sh\" is in both trust and untrust; trust wins. Remove from one list to silence this warning."}},
      {"untrust of nothing is recorded once, sorted",
       {.Untrust = {"/z", "/a", "/z"}},
       {},
       {"/a", "/z"},
       {},
       {}},
      {"trust entries are literal; repeats add sources",
       {.Trust = {"~/bin/x", "/p*", "~/bin/x"}},
       {"/p*", "~/bin/x"},
       {},
       {{"/p*", {"user-added"}}, {"~/bin/x", {"user-added", "user-added"}}},
       {}},
      {"profiles in order, fleet expanded",
       {.Profiles = {"pi", "claude-code"}, .FleetTrust = {fleet_glob, "/opt/literal", "/nonexistent-qv/**/x"}},
       {"/bin/sh", "/opt/literal", fleet_file, "/usr/bin/git", "/usr/bin/pi"},
       {},
       {{"/bin/sh", {"profile:pi", "profile:claude-code"}},
        {"/opt/literal", {"fleet"}},
        {fleet_file, {"fleet"}},
        {"/usr/bin/git", {"profile:claude-code"}},
        {"/usr/bin/pi", {"profile:pi"}}},
       {"trust pattern \"/nonexistent-qv/**/x\" (fleet) matched no file on this machine; nothing installed"}},
      {"fleet trust beats untrust",
       {.Untrust = {fleet_file}, .FleetTrust = {fleet_glob}},
       {fleet_file},
       {},
       {{fleet_file, {"fleet"}}},
       {"path \"" + fleet_file + "\" is in both trust and untrust; trust wins. Remove from one list to silence this warning."}},
  };
  for (const auto& c : cases) {
    auto r = Resolve(&c.doc, kProfiles, kQuarantine);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->TrustPaths, c.trust) << c.name;
    EXPECT_EQ(r->Untrust, c.untrust) << c.name;
    EXPECT_EQ(r->Provenance, c.provenance) << c.name;
    EXPECT_EQ(r->Warnings, c.warnings) << c.name;
  }
}

TEST(Resolve, Quarantine) {
  base::TempDir tmp;
  for (auto f : {"home/u/.aws/credentials", "home/v/.aws/credentials", "keys/id_rsa"}) {
    ASSERT_TRUE(base::MakeDirs(base::DirName(tmp.Join(f)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(tmp.Join(f), "k"));
  }
  const ProfileTable quarantine = {{"dev-quarantine", {tmp.Join("home/*/.aws/credentials"), "/nonexistent-qv/*"}}};
  const std::string u = tmp.Join("home/u/.aws/credentials"), v = tmp.Join("home/v/.aws/credentials");
  const std::string key = tmp.Join("keys/id_rsa");

  Config doc{.QuarantineProfiles = {"dev-quarantine"},
             .Quarantine = {tmp.Join("keys/*"), "/nonexistent-qv/*", "/literal/file"},
             .Unquarantine = {v, "/not/quarantined"},
             .FleetQuarantine = {key, "/nonexistent-qv/?"}};
  auto r = Resolve(&doc, kProfiles, quarantine);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->QuarantinePaths, (List{"/literal/file", u, key}));
  EXPECT_EQ(r->QuarantineProvenance,
            (Prov{{"/literal/file", {"user-added"}}, {key, {"user-added", "fleet"}}, {u, {"profile:dev-quarantine"}}}));
  // A profile pattern without matches is normal on most hosts: no warning.
  EXPECT_EQ(r->Warnings,
            (List{"quarantine pattern \"/nonexistent-qv/*\" (user-added) matched no file on this machine; nothing installed",
                  "quarantine pattern \"/nonexistent-qv/?\" (fleet) matched no file on this machine; nothing installed"}));
}

TEST(Resolve, ErrorsNetworkAndEmpty) {
  // One unknown name fails the whole call, even after a valid one. The two tables are separate: pi
  // is a trust profile, so it is unknown as a quarantine profile.
  struct Case {
    Config doc;
    std::string want;
  } cases[] = {
      {{.Profiles = {"pi", "nope"}}, "unknown profile \"nope\" (available: [claude-code pi])"},
      {{.QuarantineProfiles = {"pi"}}, "unknown quarantine profile \"pi\" (available: [dev-quarantine])"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(&c.doc, kProfiles, kQuarantine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }

  // A null document is accepted and resolves to nothing.
  auto none = Resolve(nullptr, kProfiles, kQuarantine);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->TrustPaths.empty() && none->Provenance.empty() && !none->Network);

  // The local default wins when it is set (prompt over deny), otherwise the fleet's is used. The
  // lists are merged without repeats, so A, B with B, C gives A, B, C. Two blank policies resolve
  // to no policy.
  struct NetCase {
    std::optional<NetworkPolicy> local, fleet, want;
  } net_cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {NetworkPolicy{}, NetworkPolicy{}, std::nullopt},
      {std::nullopt, NetworkPolicy{"deny", {}, {}}, NetworkPolicy{"deny", {}, {}}},
      {NetworkPolicy{"", {"A", "B"}, {"x"}}, NetworkPolicy{"allow", {"B", "C"}, {"x", "y"}},
       NetworkPolicy{"allow", {"A", "B", "C"}, {"x", "y"}}},
      {NetworkPolicy{"prompt", {}, {}}, NetworkPolicy{"deny", {}, {}}, NetworkPolicy{"prompt", {}, {}}},
  };
  for (const auto& c : net_cases) {
    Config doc{.Policy = {{"n", "exec", "/x", "deny", "low"}}, .FleetNetwork = c.fleet, .Network = c.local};
    auto r = Resolve(&doc, kProfiles, kQuarantine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Network, c.want);
    EXPECT_EQ(r->Policy, doc.Policy);
  }
}

// A quarantine list the kernel's table can hold resolves; one path more is
// refused with the limit named, fleet and unquarantined entries counted as
// they resolve.
TEST(Resolve, QuarantineListBeyondTheKernelsTableIsRefused) {
  List paths;
  for (size_t i = 0; i < kMaxQuarantinePaths; i++) paths.push_back("/q/" + std::to_string(i));
  // The 15,000 entries lose /q/0 and gain /fleet/x, while /q/1 is already there, so the total is
  // 15,000 again. The limit therefore applies to the final set, not to the 15,002 entries listed.
  Config doc{.Quarantine = paths, .Unquarantine = {"/q/0"}, .FleetQuarantine = {"/q/1", "/fleet/x"}};
  auto fits = Resolve(&doc, kProfiles, kQuarantine);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->QuarantinePaths.size(), kMaxQuarantinePaths);
  // One more new path gives 15,001, the first count to be refused.
  doc.FleetQuarantine.push_back("/fleet/y");
  auto over = Resolve(&doc, kProfiles, kQuarantine);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "quarantine list resolves to 15001 paths, more than the 15000 the kernel's quarantine table holds (each "
            "path and its resolved link take a name of its 32768): quarantine fewer files");
  // The table holds each path with its link, the sessions' logs and the
  // daemon's own files.
  static_assert(2 * kMaxQuarantinePaths + 2048 + 512 <= kQuarantineTableNames);
}

}  // namespace
}  // namespace quorvance::config
