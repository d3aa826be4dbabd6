/*
 * Exercises the path functions on temporary directories with a controlled environment: the choice,
 * caching and creation of the host-state directory, the copying of legacy files, and the per-user
 * paths. EnvGuard changes variables and restores them when its scope ends. HostState caches its
 * answer for the whole process, so tests that use it call ResetForTest to make a changed
 * QUORVANCE_STATE_DIR count, and finish by resetting to the system location. Table rows carry a
 * name that is printed when a check fails.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/fs.h"

namespace quorvance::paths {
namespace {

// Returns the permission bits without the file type. A path that cannot be read gives 0, so
// comparing with a non-zero mode also proves that it exists.
mode_t modeOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets or clears variables for one test and puts the old values back.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> v) {
    const char* old = getenv(name);
    // The old value is copied before the change, because the pointer from getenv may not survive
    // setenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Undoing in reverse matters when one variable is set several times. After "state" and then
    // "other", the saved values are the original and "state"; walking backwards restores "state"
    // first and the original last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HostState, ResolutionOrderAndModes) {
  base::TempDir tmp;
  // A regular file used as a parent folder makes creation fail for root too, so the blocked cases
  // do not depend on who runs the test.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("afile"), "x"));
  const std::string writable_sys = tmp.Join("var/lib/quorvance");
  const std::string blocked_sys = tmp.Join("afile/quorvance");  // cannot be created

  // The rows run in order and share one directory tree. Each fallback row therefore expects a
  // folder of its own, which no earlier row has created.
  struct Case {
    const char* name;
    std::optional<std::string> state_dir, xdg, home;
    std::string sys, want;
    mode_t want_mode;  // 0: must not exist
  } cases[] = {
      {"env wins, nothing created", tmp.Join("nowhere/state"), tmp.Join("xdg"), tmp.path(), writable_sys,
       tmp.Join("nowhere/state"), 0},
      {"system dir when writable", std::nullopt, tmp.Join("xdg"), tmp.path(), writable_sys, writable_sys, 0750},
      {"xdg fallback", std::nullopt, tmp.Join("xdg"), tmp.path(), blocked_sys, tmp.Join("xdg/quorvance"), 0755},
      {"home fallback", std::nullopt, "", tmp.Join("home"), blocked_sys, tmp.Join("home/.config/quorvance"),
       0755},
      {"last resort", std::nullopt, std::nullopt, std::nullopt, blocked_sys, ".", 0},
  };
  for (const auto& c : cases) {
    // A guard per row restores the environment before the next row starts.
    EnvGuard env;
    env.Set("QUORVANCE_STATE_DIR", c.state_dir);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(detail::ResolveHostState(c.sys), c.want) << c.name;
    if (c.want_mode) {
      EXPECT_EQ(modeOf(c.want), c.want_mode) << c.name;
    } else if (c.want != ".") {
      // "." is left out because the working directory exists in any case.
      EXPECT_FALSE(base::FileExists(c.want)) << c.name;
    }
  }
  // The second row chose this directory as writable; the check must not have left a probe file in
  // it.
  EXPECT_FALSE(base::FileExists(writable_sys + "/.perm-check"));
}

TEST(HostState, CachedAndEnsured) {
  base::TempDir tmp;
  EnvGuard env;
  env.Set("QUORVANCE_STATE_DIR", tmp.Join("state"));
  detail::ResetForTest(tmp.Join("sys"));
  EXPECT_EQ(HostState(), tmp.Join("state"));
  // Changed without a reset, so the next call must still return the cached directory.
  env.Set("QUORVANCE_STATE_DIR", tmp.Join("other"));
  EXPECT_EQ(HostState(), tmp.Join("state"));
  EXPECT_EQ(File("audit.log"), tmp.Join("state/audit.log"));
  // File cleans the joined path, and a name with ".." can climb out of the state directory:
  // "state/../x/./y" becomes "x/y".
  EXPECT_EQ(File("../x/./y"), tmp.Join("x/y"));

  // The first call creates the directory, and the second must accept the one it finds.
  ASSERT_TRUE(EnsureHostState());
  EXPECT_EQ(modeOf(tmp.Join("state")), 0750u);
  ASSERT_TRUE(EnsureHostState());

  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("plain"), "x"));
  env.Set("QUORVANCE_STATE_DIR", tmp.Join("plain"));
  // Clears the cached "state" so that the next call picks up the plain file as the directory.
  detail::ResetForTest(tmp.Join("sys"));
  auto st = EnsureHostState();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tmp.Join("plain") + " exists but is not a directory");
  // Migrate ensures the state directory before it looks at any source, so the absent legacy folder
  // plays no part in this error.
  auto m = Migrate(tmp.Join("legacy"));
  ASSERT_FALSE(m.status);
  EXPECT_EQ(m.status.error().message(),
            "ensure host state dir: " + tmp.Join("plain") + " exists but is not a directory");
  // This only empties the cache. Nothing is resolved until a later HostState call, by which time
  // env has restored the variables.
  detail::ResetForTest("/var/lib/quorvance");
}

TEST(HostState, MigratesLegacyFiles) {
  base::TempDir tmp;
  EnvGuard env;
  const std::string state = tmp.Join("state"), legacy = tmp.Join("legacy");
  env.Set("QUORVANCE_STATE_DIR", state);
  env.Set("XDG_CONFIG_HOME", tmp.Join("xdg"));
  detail::ResetForTest(tmp.Join("sys"));
  EXPECT_EQ(*LegacyDir(), tmp.Join("xdg/quorvance"));

  ASSERT_TRUE(base::MakeDirs(legacy, 0700));
  ASSERT_TRUE(base::MakeDirs(state, 0750));
  // Each row gives a file's content on both sides before the copy, and the mode of the legacy one.
  // The local name hides the File function within this test.
  struct File {
    const char* name;
    const char* legacy;  // null: absent
    const char* state;
    mode_t mode;
  } files[] = {
      {"config.yaml", "plain", nullptr, 0644},
      {"config.yaml.sealed", "sealed", nullptr, 0600},
      {"config.yaml.sealed.sig", "sig", nullptr, 0600},
      {"config.yaml.pub", nullptr, nullptr, 0644},
      {"audit.log", "old log", "host log", 0600},
      {"audit.log.pub", "pub", nullptr, 0644},
      {"quarantine.json", "q", nullptr, 0640},
  };
  for (const auto& f : files) {
    if (f.legacy) {
      ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(legacy, f.name), f.legacy, f.mode));
    }
    if (f.state) {
      ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(state, f.name), f.state, 0600));
    }
  }
  auto r = Migrate(legacy);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The names come in the order of the list in Migrate. "config.yaml" is not on that list,
  // "config.yaml.pub" has no legacy file, and "audit.log" is already in the state directory.
  EXPECT_EQ(r.copied, (std::vector<std::string>{"config.yaml.sealed", "config.yaml.sealed.sig",
                                                "audit.log.pub", "quarantine.json"}));
  for (const auto& f : files) {
    std::string dst = base::JoinPath(state, f.name);
    if (f.state) {
      // The host's own content must survive, even where a legacy file of the same name exists.
      EXPECT_EQ(*base::ReadFile(dst), f.state) << f.name;
    } else if (f.legacy && std::string_view(f.name) != "config.yaml") {
      EXPECT_EQ(*base::ReadFile(dst), f.legacy) << f.name;
      // The copy is created under the process umask, so this needs one that leaves these bits
      // alone: 022 keeps 0640, while 077 would turn it into 0600.
      EXPECT_EQ(modeOf(dst), f.mode) << f.name;
    } else {
      EXPECT_FALSE(base::FileExists(dst)) << f.name;
    }
  }
  // Nothing left to do; the state directory itself is no legacy source.
  EXPECT_TRUE(Migrate(legacy).copied.empty());
  // With equal source and destination, Migrate returns before it looks at a single file.
  auto same = Migrate(state);
  EXPECT_TRUE(same.status);
  EXPECT_TRUE(same.copied.empty());

  // A legacy path that is a file stops the walk at the first name.
  base::TempDir tmp2;
  // A fresh state directory is needed: in the first one "config.yaml.sealed" already exists and
  // would be skipped, so the error would not come at the first name.
  env.Set("QUORVANCE_STATE_DIR", tmp2.Join("state"));
  detail::ResetForTest(tmp.Join("sys"));
  // Looking below a regular file fails with ENOTDIR rather than ENOENT, so Migrate reports it
  // instead of treating the file as absent.
  auto bad = Migrate(tmp.Join("legacy/quarantine.json"));
  ASSERT_FALSE(bad.status);
  // rfind with position 0 tests for a prefix, which leaves the system's error text after the path
  // open.
  EXPECT_EQ(bad.status.error().message().rfind("stat legacy " + tmp.Join("legacy/quarantine.json/config.yaml.sealed"), 0), 0u)
      << bad.status.error().message();
  detail::ResetForTest("/var/lib/quorvance");
}

// The user's own files never land in the working directory: without HOME
// (a service) the password database names the home, so the daemon finds
// the passkeys that `register` stored.
TEST(UserFiles, AbsoluteWhateverTheEnvironment) {
  // The expected home comes from the database that UserHomeDir falls back on, so the test holds
  // for whichever user runs it.
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // Cleaned because UserHomeDir cleans the entry too; a trailing slash in the database would
  // otherwise break the comparison.
  const std::string db_home = Clean(pw->pw_dir);
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string want_dir;  // the user configuration directory
  } cases[] = {
      {"xdg wins", "/x/cfg", "/h", "/x/cfg"},
      {"home", std::nullopt, "/h/u", "/h/u/.config"},
      {"empty xdg", "", "/h/u", "/h/u/.config"},
      {"relative xdg ignored", "rel/cfg", "/h/u", "/h/u/.config"},
      {"no home: password database", std::nullopt, std::nullopt, db_home + "/.config"},
      {"empty home", std::nullopt, "", db_home + "/.config"},
      {"relative home ignored", std::nullopt, "some/where", db_home + "/.config"},
      {"relative both", "cfg", ".", db_home + "/.config"},
      {"xdg without home", "/x/cfg", std::nullopt, "/x/cfg"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(*UserConfigDir(), c.want_dir) << c.name;
    EXPECT_EQ(CredentialsPath(), c.want_dir + "/quorvance/credentials.json") << c.name;
    EXPECT_EQ(UserFile("seal-cred.json"), c.want_dir + "/quorvance/seal-cred.json") << c.name;
    EXPECT_EQ(*LegacyDir(), c.want_dir + "/quorvance") << c.name;
  }
}

}  // namespace
}  // namespace quorvance::paths
