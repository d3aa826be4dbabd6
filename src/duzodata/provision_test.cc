/*
 * Runs provisioning and the validity test against a host of the test's own: each test returns
 * early unless InsideOwnHost() holds, then calls PrivateHost before it adds users, files or
 * repositories. Local git repositories from makeRepo serve as program sources, and their stub
 * Makefiles write objects whose text tells which commit was built. The build tests put the
 * repository and commit settings into the process environment, call ProvisionDuzoObjectFor, then
 * read back the object, its marker and its owner. Steps within a test build on the state left by
 * earlier ones, so their order matters.
 */
#include "duzodata/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "duzo/bundle.h"
#include "duzodata/host_testing.h"

namespace quorvance::duzodata {
namespace {

using testing::InsideOwnHost;
using testing::PrivateHost;
using testing::Sh;
using testing::StatOf;

const std::string kWork = duzo::kWorkDir;

// A git repository owned by duzo (git refuses another user's) holding a
// stub build; gives the first commit's id. A second commit moves the branch
// on, so only a build of the pinned commit gives "v1".
std::string makeRepo(const std::string& dir, const std::string& makefile,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // EXPECT rather than ASSERT throughout: a fatal assertion returns without a value, which a
  // function returning a string does not allow.
  EXPECT_TRUE(base::MakeDirs(dir, 0755));
  EXPECT_TRUE(base::WriteFileAtomic(dir + "/Makefile", makefile, 0644));
  EXPECT_TRUE(base::WriteFileAtomic(dir + "/version", "v1\n", 0644));
  // A name may hold a directory, as "include/dnssnoop.h" does, so its parent is made before the
  // file is written.
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(base::MakeDirs(base::DirName(dir + "/" + name), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/" + name, text, 0644));
  }
  // The identity is given on the command line, so the commits need no git configuration of the
  // user running the test.
  std::string git = "git -C " + dir + " -c user.email=t@t -c user.name=t ";
  Sh("git init -q " + dir + " && " + git + "add -A && " + git + "commit -qm one");
  // Read between the two commits, while HEAD is still the "v1" one; after the next command it
  // would name "v2".
  std::string first = Sh("git -C " + dir + " rev-parse HEAD");
  // The owner changes last, because the git commands above run as the test's own user. From here
  // on the repository has to be read as duzo.
  Sh("echo v2 >" + dir + "/version && " + git + "commit -qam two && chown -R duzo: " + dir);
  return first;
}

// sysgraph has no object, so provisioning it makes the user, the profile and a work directory that
// stays empty. Names are matched exactly, and both entry points refuse an unknown one with the
// same text.
TEST(DuzoProvision, SysgraphOnAFreshHostAndUnknownNames) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  PrivateHost(dir);
  // The group exists before duzo is made; otherwise the later check that duzo is not in it would
  // pass for want of a group.
  Sh("groupadd -f docker");
  EXPECT_EQ(DuzoObjectValidFor("sysgraph"),
            std::make_pair(false, std::string("the duzo OS user is missing - the collector cannot drop privileges "
                                              "to run duzo")));
  ASSERT_TRUE(ProvisionDuzoObjectFor(base::Context::Background(), "sysgraph"));
  // The credential supplies the uid that the work directory's owner is compared with; ASSERT stops
  // the test before an empty one is dereferenced.
  auto cred = duzo::RunAsCredential(duzo::kUser);
  ASSERT_TRUE(cred);
  EXPECT_EQ(Sh("id -nG duzo").find("docker"), std::string::npos);
  EXPECT_EQ(StatOf(kWork).mode, 0750u);
  EXPECT_EQ(StatOf(kWork).uid, cred->uid);
  // A failed read becomes "", so a missing profile shows up as a mismatch with the expected text.
  EXPECT_EQ(base::ReadFile(duzo::kSeedProfilePath).value_or(""), duzo::SeedProfileText());
  EXPECT_EQ(StatOf(duzo::kSeedProfilePath).mode, 0644u);
  EXPECT_EQ(DuzoObjectValidFor("sysgraph"), std::make_pair(true, std::string()));
  // Nothing was built.
  EXPECT_EQ(Sh("ls -A " + kWork), "");

  for (const char* name : {"foo", "Sysgraph", ""}) {
    EXPECT_EQ(DuzoObjectValidFor(name), std::make_pair(false, "unknown duzo data program: " + std::string(name)));
    auto st = ProvisionDuzoObjectFor(base::Context::Background(), name);
    // ASSERT because error() is read next, which needs a failed status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown duzo data program: " + std::string(name));
  }
  // sysgraph is a known name, so asking to build it gives its own message, not the one for unknown
  // programs.
  EXPECT_EQ(BuildDuzoObjectFor(base::Context::Background(), "sysgraph").error().message(),
            "no eBPF object in duzo-src/sysgraph - nothing to build");
  // The path comes from the name alone: morvix has not been provisioned on this host.
  EXPECT_EQ(DuzoObjectPathFor("morvix"), kWork + "/morvix-src/morvix.bpf.o");
  EXPECT_EQ(DuzoObjectPathFor("sysgraph"), "");
}

// The validity outcomes in their order, each from a host state the step
// before it left.
TEST(DuzoProvision, ValidityMessages) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  PrivateHost(dir);
  // The steps write object and marker by hand, so the test needs no repository and no build.
  const std::string obj = kWork + "/dialout.bpf.o", marker = obj + ".kernel";
  const std::string user_missing = "the duzo OS user is missing - the collector cannot drop privileges to run duzo";
  const std::string unreachable =
      "the duzo work dir is not reachable by the duzo user (a parent lacks o+x) - cd into it fails";
  const std::string not_built = "dialout.bpf.o is not provisioned - the collector has no eBPF object to load";
  const std::string other_kernel =
      "dialout.bpf.o was built for a different kernel than the one now running - rebuild it for this kernel";
  // The steps write this text into the marker file; an empty one would make the valid marker the
  // same as the "empty marker" case.
  ASSERT_FALSE(CurrentKernelMarker().empty());
  // The first space must come right after the release: a release of "6.1.0", five characters long,
  // puts it at index 5.
  EXPECT_EQ(CurrentKernelMarker().find(' '), base::TrimSpace(base::ReadFile("/proc/sys/kernel/osrelease").value_or(""))
                                                 .size());
  // A step's change runs just before its check and is not undone. A step with an empty change
  // therefore asks about another program on the same host.
  struct Step {
    const char* why;
    std::function<void()> change;
    std::string program;
    std::string message;  // empty: valid
  } steps[] = {
      {"object and marker in place, no user",
       [&] {
         // The parent is closed to others as well, yet the expected message is about the user:
         // with both wrong, the missing user is reported first.
         Sh("mkdir -p -m 0700 /var/lib/quorvance-duzo && mkdir -m 0755 " + kWork + " && echo obj >" + obj);
         // The same form that provisioning writes, marker and newline. A failed ASSERT here leaves
         // only the lambda, not the test.
         ASSERT_TRUE(base::WriteFileAtomic(marker, CurrentKernelMarker() + "\n", 0644));
       },
       "dialout", user_missing},
      {"sysgraph needs the user too", [] {}, "sysgraph", user_missing},
      {"a parent without others-execute", [] { Sh("useradd -r -m duzo"); }, "dialout", unreachable},
      {"sysgraph needs the way in too", [] {}, "sysgraph", unreachable},
      {"reachable, built for this kernel", [] { Sh("chmod 0711 /var/lib/quorvance-duzo"); }, "dialout", ""},
      {"marker of another kernel", [&] { Sh("echo '0.0.1 0123456789abcdef' >" + marker); }, "dialout", other_kernel},
      {"empty marker", [&] { Sh(": >" + marker); }, "dialout", other_kernel},
      {"no marker", [&] { Sh("rm " + marker); }, "dialout", other_kernel},
      {"marker a link to the right text",
       [&] {
         // The link's target holds the right text, so only the marker being a link can account for
         // the refusal.
         ASSERT_TRUE(base::WriteFileAtomic("/root/m", CurrentKernelMarker() + "\n", 0644));
         Sh("ln -s /root/m " + marker);
       },
       "dialout", other_kernel},
      {"object a link", [&] { Sh("rm " + marker + " " + obj + " && echo x >/root/o && ln -s /root/o " + obj); },
       "dialout", not_built},
      {"no object", [&] { Sh("rm " + obj); }, "dialout", not_built},
      {"morvix without its directory", [] {}, "morvix",
       "morvix-src/morvix.bpf.o is not provisioned - the collector has no eBPF object to load"},
      {"sysgraph", [] {}, "sysgraph", ""},
  };
  for (const auto& s : steps) {
    // All steps fail on the same line below, so the trace names the one that did.
    SCOPED_TRACE(s.why);
    s.change();
    // The expected flag follows from the text: "" stands for (true, ""), any other message for
    // (false, message).
    EXPECT_EQ(DuzoObjectValidFor(s.program), std::make_pair(s.message.empty(), s.message));
  }
}

constexpr const char* kDialoutMakefile =
    "all:\n"
    "\ttest -s include/vmlinux.h\n"
    "\tprintf 'obj %s %s %s\\n' \"$$(id -un)\" '$(BPFTOOL)' \"$$(cat version)\" >dialout.bpf.o\n"
    "\tenv >build.env\n";

// dialout built as duzo from the pinned commit of a local repository, with
// the marker after it; a repository whose history no longer holds the
// commit fails and leaves the last object and marker; a marker name duzo
// turned into a link is refused.
TEST(DuzoProvision, BuildsDialoutAsDuzoFromThePinnedCommit) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  PrivateHost(dir);
  // The user has to exist before makeRepo, whose last command gives the repository to duzo.
  ASSERT_TRUE(duzo::EnsureDuzoUser());
  auto cred = duzo::RunAsCredential(duzo::kUser);
  ASSERT_TRUE(cred);
  const std::string repo = "/home/src/dialout";
  // pinned is the "v1" commit while the branch already stands at "v2".
  std::string pinned = makeRepo(repo, kDialoutMakefile, {});
  ::setenv("QV_LEAK", "daemon-secret", 1);
  const base::Context bg = base::Context::Background();

  // Without the settings nothing is fetched.
  ::unsetenv("QUORVANCE_DUZO_DIALOUT_REPO");
  auto none = ProvisionDuzoObjectFor(bg, "dialout");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("build dialout.bpf.o: : no pinned source: QUORVANCE_DUZO_DIALOUT_REPO"))
      << none.error().message();
  ::setenv("QUORVANCE_DUZO_DIALOUT_REPO", repo.c_str(), 1);
  ::setenv("QUORVANCE_DUZO_DIALOUT_COMMIT", "master", 1);
  EXPECT_FALSE(ProvisionDuzoObjectFor(bg, "dialout"));  // a branch is no pin
  ::setenv("QUORVANCE_DUZO_DIALOUT_COMMIT", pinned.c_str(), 1);

  auto st = ProvisionDuzoObjectFor(bg, "dialout");
  ASSERT_TRUE(st) << st.error().message();
  const std::string obj = kWork + "/dialout.bpf.o";
  // "duzo" shows who ran make, "bpftool" what the build was given as BPFTOOL, and "v1" that the
  // pin was built and not the branch's tip.
  EXPECT_EQ(base::ReadFile(obj).value_or(""), "obj duzo bpftool v1\n");
  EXPECT_EQ(StatOf(obj).uid, cred->uid);
  EXPECT_EQ(base::ReadFile(obj + ".kernel").value_or(""), CurrentKernelMarker() + "\n");
  EXPECT_EQ(StatOf(obj + ".kernel").mode, 0644u);
  EXPECT_EQ(DuzoObjectValidFor("dialout"), std::make_pair(true, std::string()));
  // The file lies in the checkout, where make ran. HOME and BPFTOOL must be there, while QV_LEAK,
  // set in this process before provisioning, must not have been passed on.
  std::string env = base::ReadFile(kWork + "/dialout-src/build.env").value_or("");
  EXPECT_NE(env.find("HOME=/home/duzo\n"), std::string::npos) << env;
  EXPECT_NE(env.find("BPFTOOL=bpftool\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QV_LEAK"), std::string::npos) << env;

  // The pinned commit gone from the repository's history.
  Sh("cd " + repo + " && runuser -u duzo -- env -i PATH=/usr/bin:/bin HOME=/home/duzo sh -ec '"
     "git checkout -q --orphan other && git -c user.email=t@t -c user.name=t commit -qm again && "
     "git branch -D master && git reflog expire --expire=now --all && git gc -q --prune=now'");
  // The settings are the same as in the build that worked; only the repository changed. Dropping
  // the branch, the reflog and the loose history together removes the commit, since any one of
  // them could keep it.
  auto moved = ProvisionDuzoObjectFor(bg, "dialout");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message().starts_with("build dialout.bpf.o: ")) << moved.error().message();
  // The failed attempt must leave the earlier object in place, and its marker still has to match.
  EXPECT_EQ(base::ReadFile(obj).value_or(""), "obj duzo bpftool v1\n");
  EXPECT_EQ(DuzoObjectValidFor("dialout"), std::make_pair(true, std::string()));

  // Rebuilt from a new pin, but duzo turned the marker into a link to a
  // file of root's: the write is refused and the file untouched.
  std::string again = makeRepo("/home/src/dialout2", kDialoutMakefile, {});
  ::setenv("QUORVANCE_DUZO_DIALOUT_REPO", "/home/src/dialout2", 1);
  ::setenv("QUORVANCE_DUZO_DIALOUT_COMMIT", again.c_str(), 1);
  // Known text, mode and owner, so that a write through the link would show in at least one of the
  // three checks at the end.
  ASSERT_TRUE(base::WriteFileAtomic("/root/shadow", "root:secret\n", 0600));
  Sh("rm " + obj + ".kernel && ln -s /root/shadow " + obj + ".kernel");
  // Only the marker stands in the way here: the new repository and its pin are set up as in the
  // first build.
  EXPECT_FALSE(ProvisionDuzoObjectFor(bg, "dialout"));
  EXPECT_EQ(base::ReadFile("/root/shadow").value_or(""), "root:secret\n");
  EXPECT_EQ(StatOf("/root/shadow").mode, 0600u);
  EXPECT_EQ(StatOf("/root/shadow").uid, 0u);
}

// morvix builds in a scratch copy and swaps the object into its run
// directory; a second pin updates the checkout in place.
TEST(DuzoProvision, BuildsMorvixAndUpdatesItsCheckoutInPlace) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  PrivateHost(dir);
  ASSERT_TRUE(duzo::EnsureDuzoUser());
  const std::string repo = "/home/src/morvix";
  // The stub build copies the version file, so the object's text names the commit: "v1" for the
  // first, "v2" for the second.
  std::string first = makeRepo(repo, "all:\n\tcp version morvix.bpf.o\n", {});
  // makeRepo returns the first commit, so the second is read from HEAD, as duzo because the
  // repository now belongs to that user.
  std::string second = Sh("runuser -u duzo -- git -C " + repo + " rev-parse HEAD");
  ::setenv("QUORVANCE_DUZO_MORVIX_REPO", repo.c_str(), 1);
  const std::string obj = kWork + "/morvix-src/morvix.bpf.o";
  struct Step {
    // The second step meets the checkout, object and marker the first one left, which makes it an
    // update rather than a fresh clone.
    std::string commit, object;
  } steps[] = {{first, "v1\n"}, {second, "v2\n"}};
  for (const auto& s : steps) {
    ::setenv("QUORVANCE_DUZO_MORVIX_COMMIT", s.commit.c_str(), 1);
    auto st = ProvisionDuzoObjectFor(base::Context::Background(), "morvix");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(base::ReadFile(obj).value_or(""), s.object);
    EXPECT_EQ(base::ReadFile(obj + ".kernel").value_or(""), CurrentKernelMarker() + "\n");
    // The checkout itself must stand at the pin, not just the object built from it.
    EXPECT_EQ(Sh("runuser -u duzo -- git -C " + kWork + "/morvix-src rev-parse HEAD"), s.commit);
    // Neither the scratch copy nor the object's temporary name may remain after a successful
    // build.
    EXPECT_FALSE(base::FileExists(kWork + "/morvix-build"));
    EXPECT_FALSE(base::FileExists(kWork + "/morvix-src/.morvix.bpf.o.new"));
    EXPECT_EQ(DuzoObjectValidFor("morvix"), std::make_pair(true, std::string()));
  }
}

// The container steps of dnssnoop run as root on a copy duzo cannot
// change, with the image tagged by the pinned commit; the object comes
// back owned by duzo; duzo stays out of the docker group.
TEST(DuzoProvision, DnssnoopContainerStepsRunAsRoot) {
  if (!InsideOwnHost()) return;
  base::TempDir dir;
  PrivateHost(dir);
  // As in the sysgraph test, the group must exist for the final membership check to mean anything.
  Sh("groupadd -f docker");
  ASSERT_TRUE(duzo::EnsureDuzoUser());
  auto cred = duzo::RunAsCredential(duzo::kUser);
  ASSERT_TRUE(cred);
  // The fake is linked under the name docker, and the calls it logs are what the test compares
  // below.
  ASSERT_EQ(::symlink((std::string(QV_SOURCE_DIR) + "/tests/fakes/fake-docker").c_str(),
                      (std::string(testing::kFakeDir) + "/docker").c_str()),
            0);
  const std::string repo = "/home/src/dnssnoop";
  // The Makefile copies the DNS_MAX_SEGMENTS line into the object, so the object shows the value
  // the build saw. The header has 4 with uneven blanks around it, which tests that the line is
  // found whatever its spacing.
  std::string pinned =
      makeRepo(repo,
               "all:\n\tmkdir -p bin\n\tprintf 'dns %s\\n' \"$$(id -un)\" >bin/dnssnoop\n"
               "\tgrep DNS_MAX_SEGMENTS include/dnssnoop.h >>bin/dnssnoop\n\ttest -s include/vmlinux.h\n",
               {{"include/dnssnoop.h", "#pragma once\n#define  DNS_MAX_SEGMENTS\t 4\n"}});
  ::setenv("QUORVANCE_DUZO_DNSSNOOP_REPO", repo.c_str(), 1);
  ::setenv("QUORVANCE_DUZO_DNSSNOOP_COMMIT", pinned.c_str(), 1);
  ::setenv("QV_FAKE_LOG", "/root/docker.log", 1);
  ::setenv("QV_FAKE_FAIL", "docker image inspect", 1);  // no image yet

  // The fake is told to fail the image lookup, so the image has to be built before the object is.
  auto st = ProvisionDuzoObjectFor(base::Context::Background(), "dnssnoop");
  ASSERT_TRUE(st) << st.error().message();
  const std::string obj = kWork + "/dnssnoop.bpf.o";
  // "root" shows who ran make, and the header's 4 has become 16 in the copy that was built.
  EXPECT_EQ(base::ReadFile(obj).value_or(""), "dns root\n#define DNS_MAX_SEGMENTS 16\n");
  // Built by root, yet the object in the work directory belongs to duzo.
  EXPECT_EQ(StatOf(obj).uid, cred->uid);
  EXPECT_EQ(StatOf(obj).mode, 0644u);
  EXPECT_EQ(DuzoObjectValidFor("dnssnoop"), std::make_pair(true, std::string()));
  // One call per line; trimming the last newline first keeps Split from adding an empty fourth
  // entry.
  auto calls = base::Split(std::string(base::TrimSpace(base::ReadFile("/root/docker.log").value_or(""))), "\n");
  // ASSERT, because the three entries are indexed below.
  ASSERT_EQ(calls.size(), 3u) << base::Join(calls, "\n");
  const std::string image = "dnssnoop:" + pinned;
  EXPECT_EQ(calls[0], "docker image inspect " + image);
  // Only the prefix is compared, as the rest of the directory's name is not known here.
  EXPECT_TRUE(calls[1].starts_with("docker build -t " + image + " /var/lib/quorvance-duzo/.dnssnoop-build-"))
      << calls[1];
  EXPECT_TRUE(calls[2].starts_with("docker run --rm -v /var/lib/quorvance-duzo/.dnssnoop-build-")) << calls[2];
  EXPECT_TRUE(calls[2].ends_with("/src:/opt/dnssnoop -w /opt/dnssnoop " + image + " make")) << calls[2];
  // The root-owned copy is gone; duzo is still outside the docker group.
  EXPECT_EQ(Sh("ls -A /var/lib/quorvance-duzo"), "duzo");
  EXPECT_EQ(Sh("id -nG duzo").find("docker"), std::string::npos);
}

}  // namespace
}  // namespace quorvance::duzodata
